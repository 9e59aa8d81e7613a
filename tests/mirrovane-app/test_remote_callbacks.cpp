// Remote callbacks from the engine's threads: source commands reach the
// engine on the main thread, and callbacks waiting for the main thread are
// released at quit (run under ThreadSanitizer too; no window is painted).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include "app_fixture.h"

namespace {
Folder *const g_folder = static_cast<Folder *>(testing::AddGlobalTestEnvironment(new Folder));
} // namespace

TEST(AppRemoteCommands, SourcesReachTheEngineOnTheMainThread)
{
    App app;
    app.delegate->applicationDidFinishLaunching();
    FakeEngine &engine = *app.engine;
    QStringList console;
    static QStringList *sink = nullptr;
    sink = &console;
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &m) {
        if (sink) *sink << m;
    });

    auto source = [](int64_t type, int64_t identifier, int64_t parent) {
        TWDictionary *d = TWDictionaryWithCapacity(3);
        if (type >= 0) Set(d, "kMVRemoteSourceType", N(uint64_t(type)));
        if (identifier >= 0) Set(d, "kMVRemoteSourceIdentifier", N(uint64_t(identifier)));
        if (parent >= 0) {
            TWDictionary *p = TWDictionaryWithCapacity(1);
            Set(p, "kMVRemoteSourceIdentifier", N(uint64_t(parent)));
            Set(d, "kMVRemoteSourceParent", reinterpret_cast<TWObject *>(p));
        }
        return reinterpret_cast<TWObject *>(d);
    };
    const struct {
        int64_t type, identifier, parent;
        QStringList expected;
    } cases[] = {
        {0, 7, -1, {"mirrorDisplay(7)"}},
        {0, 8, -1, {}}, // gone
        {1, -1, -1, {"extendDisplay()"}},
        {3, 99, 4242, {"mirrorWindow(4242,99)"}},
        {3, 99, -1, {}}, // no parent
        {4, 4242, -1, {"mirrorApplication(4242)"}},
        {4, 1, -1, {}}, // quit meanwhile
        {-1, 7, -1, {}}, // no type
        {5, -1, -1, {}}, // the engine's own
    };
    for (const auto &c : cases) {
        engine.calls.clear();
        engine.threads.clear();
        console.clear();
        TWObject *value = source(c.type, c.identifier, c.parent);
        FromEngineThread([&] { app.delegate->remoteCommand(QStringLiteral("kMVRemoteSetSelectedSourceCommand"), value); });
        TWObjectRelease(value);
        EXPECT_EQ(engine.calls, c.expected) << c.type << " " << c.identifier;
        for (QThread *thread : engine.threads) EXPECT_EQ(thread, QThread::currentThread());
        EXPECT_EQ(console.contains(QStringLiteral("tried to set an application that doesn't exist")),
                  c.type == 4 && c.identifier == 1);
    }

    engine.calls.clear();
    TWObject *yes = reinterpret_cast<TWObject *>(TWNumberWithBoolValue(1));
    FromEngineThread([&] { app.delegate->remoteCommand(QStringLiteral("kMVRemoteShowMouseCursor"), yes); });
    FromEngineThread([&] { app.delegate->remoteCommand(QStringLiteral("kMVRemoteStretchApps"), yes); });
    FromEngineThread([&] { app.delegate->remoteCommand(QStringLiteral("kMVRemoteDisconnectFromAllDestinationsCommand"), nullptr); });
    TWObjectRelease(yes);
    EXPECT_EQ(engine.calls, QStringList({"showMouseCursor(1)", "stretchApps(1)"}));
    EXPECT_EQ(app.status->calls.count(QStringLiteral("updateConnectionViewButtonState()")), 2);
    EXPECT_EQ(app.status->calls.count(QStringLiteral("updateStatusViewState()")), 1);
    qInstallMessageHandler(previous);
    sink = nullptr;
}

TEST(AppRemoteCommands, WaitingCallbacksAreReleasedAtQuit)
{
    App app;
    app.delegate->applicationDidFinishLaunching();
    // The main thread is busy (not serving events) when the remote calls and
    // then quits: the remote's thread must not stay blocked, and the work
    // must not run afterwards.
    std::atomic<bool> returned{false};
    std::thread remote([&] {
        app.delegate->remoteConnected(QStringLiteral("late"));
        returned = true;
    });
    QThread::msleep(100);
    EXPECT_FALSE(returned.load());
    app.delegate->applicationWillTerminate();
    remote.join();
    EXPECT_TRUE(returned.load());
    QCoreApplication::processEvents();
    EXPECT_EQ(app.status->remoteCount, -1);
    EXPECT_EQ(app.engine->calls, QStringList({"applicationWillClose()"}));
    // Later callbacks return at once.
    FromEngineThread([&] { app.delegate->remoteAuth(QStringLiteral("x"), 0); });
    EXPECT_EQ(app.delegate->remoteCodeWindowController(), nullptr);
}
