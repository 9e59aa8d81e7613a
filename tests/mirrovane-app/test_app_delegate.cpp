// The application delegate with a stand-in engine and status window: the
// media-file table, the launch (first-launch key, log level, a document
// opened while launching), the unsupported-type alert, the pairing-code
// window (one at a time, 30 s of refusal after a Deny), remote commands run
// on the main thread, and remote callbacks released at quit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

#include "Mirrovane/MVAlert.h"
#include "Mirrovane/MVSettingsManager.h"
#include "Mirrovane/MVStatusWindowTableView.h"
#include "apple-common/TWClock.h"
#include "app_fixture.h"
#include "fakes.h"
#include "mirrovane-app/AppDelegate.h"
#include "qt-test/qt_test_support.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

namespace {

Folder *const g_folder = static_cast<Folder *>(testing::AddGlobalTestEnvironment(new Folder));

// Answers the next modal alert with its first button and keeps its message.
class AlertAnswerer {
  public:
    AlertAnswerer()
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto *alert = qobject_cast<MVAlert *>(QApplication::activeModalWidget())) {
                message = alert->messageText();
                timer_.stop();
                alert->buttons().at(0)->click();
            }
        });
        timer_.start();
    }
    QString message;

  private:
    QTimer timer_;
};

} // namespace

TEST(AppDocuments, TheMediaFileTable)
{
    EXPECT_EQ(MVMediaFileExtensions().size(), 65);
    EXPECT_EQ(MVMediaFileExtensions().first(), QStringLiteral("webm"));
    EXPECT_EQ(MVMediaFileExtensions().last(), QStringLiteral("png"));
    // The status window's open panel offers exactly the files the program accepts.
    EXPECT_EQ(&MVMediaFileExtensions(), &MVStatusWindowTableView::mediaFileExtensions());
    const struct {
        const char *extension;
        bool supported;
    } cases[] = {{"mkv", true}, {"MKV", true}, {"Jpeg", true}, {"m2ts", true}, {"iklax", true},
                 {"txt", false}, {"mkv ", false}, {"", false}, {"mk", false}, {"tiff", false}};
    for (const auto &c : cases)
        EXPECT_EQ(mediaFileExtensionIsSupported(QString::fromLatin1(c.extension)), c.supported) << c.extension;
}

TEST(AppDocuments, ArgumentsBecomeLocalPaths)
{
    EXPECT_EQ(MVAppDocumentPath(QStringLiteral("Movie.MKV")), QDir::current().absoluteFilePath("Movie.MKV"));
    EXPECT_EQ(MVAppDocumentPath(QStringLiteral("file:///tmp/a%20b.mkv")), QStringLiteral("/tmp/a b.mkv"));
    EXPECT_EQ(MVAppDocumentPath(QStringLiteral("https://example.com/a.mkv")), QString());
    EXPECT_EQ(MVAppDocumentPath(QString()), QString());
}

TEST(AppLaunch, LogLevelMapping)
{
    const std::pair<qint64, qint64> cases[] = {{0, 100}, {1, 200}, {2, 300}, {300, 300}, {5, 5}, {100, 100}};
    for (const auto &[stored, mapped] : cases) EXPECT_EQ(MVAppMappedLogLevel(stored), mapped) << stored;
}

TEST(AppLaunch, FirstLaunchParkedDocumentAndStoredLogLevel)
{
    MVUserDefaults::standardUserDefaults().removeObjectForKey(QLatin1String(kMVAppHasLaunchedKey));
    MVSettingsManager::sharedManager()->setLogLevel(2);
    const QString movie = QStringLiteral("/media/films/Movie.MKV");
    {
        App app;
        // Opened while launching: parked until the engine is up.
        EXPECT_TRUE(app.delegate->applicationOpenFile(movie));
        EXPECT_EQ(app.engine, nullptr);
        EXPECT_EQ(app.delegate->openFileAfterLaunch(), movie);
        app.delegate->applicationDidFinishLaunching();
        ASSERT_NE(app.engine, nullptr);
        EXPECT_TRUE(app.delegate->isFirstLaunch());
        EXPECT_TRUE(app.delegate->finishedLaunching());
        EXPECT_EQ(app.engine->calls, QStringList({"setMedia(1)", "setMediaLocation(" + movie + ")"}));
        EXPECT_TRUE(app.status->calls.contains(QStringLiteral("show()")));
        EXPECT_EQ(MVSettingsManager::sharedManager()->logLevel(), 300);
        EXPECT_TRUE(QFileInfo(MVAppLogDirectory()).isDir());
        EXPECT_TRUE(MVAppLogDirectory().startsWith(qEnvironmentVariable("XDG_STATE_HOME")));
    }
    {
        App again;
        again.delegate->applicationDidFinishLaunching();
        EXPECT_FALSE(again.delegate->isFirstLaunch());
        EXPECT_FALSE(again.status->calls.contains(QStringLiteral("show()")));
        EXPECT_TRUE(again.engine->calls.isEmpty());
        EXPECT_EQ(MVSettingsManager::sharedManager()->logLevel(), 300);
    }
}

TEST(AppLaunch, UnsupportedDocumentShowsTheAlertAndKeepsTheSource)
{
    App app;
    app.delegate->applicationDidFinishLaunching();
    AlertAnswerer answerer;
    EXPECT_TRUE(app.delegate->applicationOpenFile(QStringLiteral("/home/user/notes.txt")));
    EXPECT_EQ(answerer.message, QStringLiteral("Mirrovane 3® does not support streaming this file type"));
    EXPECT_TRUE(app.engine->calls.isEmpty());

    // A supported one afterwards goes straight to the engine and shows the window.
    app.delegate->applicationOpenFile(QStringLiteral("/m/song.flac"));
    EXPECT_EQ(app.engine->calls, QStringList({"setMedia(1)", "setMediaLocation(/m/song.flac)"}));
    EXPECT_TRUE(app.status->showing);
    // Reopen shows the status window; losing activity hides it.
    app.delegate->applicationWillResignActive();
    EXPECT_FALSE(app.status->showing);
    app.delegate->applicationShouldHandleReopen();
    EXPECT_TRUE(app.status->showing);
}

TEST(AppRemotePairing, OneWindowAtATimeAndThirtySecondsAfterDeny)
{
    TWScopedManualClock clock;
    App app;
    app.delegate->applicationDidFinishLaunching();
    FakeEngine &engine = *app.engine;

    // The request comes from the remote's thread; the window is the main thread's.
    FromEngineThread([&] { app.delegate->remoteAuth(QStringLiteral("Ann's phone"), 0); });
    QPointer<TWRemoteCodeWindowController> first = app.delegate->remoteCodeWindowController();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->thread(), QThread::currentThread());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->deviceName(), QStringLiteral("Ann's phone"));
    EXPECT_EQ(first->deviceAddress(), QStringLiteral("10.0.0.7"));

    // A second request while it is open opens no second window.
    app.delegate->remoteAuth(QStringLiteral("Bob"), 0);
    EXPECT_EQ(app.delegate->remoteCodeWindowController(), first.data());
    EXPECT_EQ(first->deviceName(), QStringLiteral("Bob"));
    int windows = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (qobject_cast<TWRemoteCodeWindowController *>(widget) && widget->isVisible()) ++windows;
    EXPECT_EQ(windows, 1);

    // A typed code closes the window and reaches the engine; a wrong code
    // brings the request again, in a fresh window.
    first->delegate()->remoteCodeWindowHasCode(first, QStringLiteral("1234"));
    EXPECT_EQ(app.delegate->remoteCodeWindowController(), nullptr);
    EXPECT_EQ(engine.calls.last(), QStringLiteral("verify(1234)"));
    app.delegate->remoteAuth(QStringLiteral("Bob"), 0);
    QPointer<TWRemoteCodeWindowController> fresh = app.delegate->remoteCodeWindowController();
    ASSERT_TRUE(fresh);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull()); // the replaced window is gone, not hidden

    // Deny reaches the engine; the same remote is refused for 30 s.
    fresh->btnDeny()->click();
    EXPECT_EQ(app.delegate->remoteCodeWindowController(), nullptr);
    EXPECT_EQ(engine.calls.last(), QStringLiteral("deny()"));
    clock.clock.advance(29.5);
    engine.calls.clear();
    app.delegate->remoteAuth(QStringLiteral("Bob"), 0);
    EXPECT_EQ(app.delegate->remoteCodeWindowController(), nullptr);
    EXPECT_EQ(engine.calls, QStringList({"deny()"}));

    // Another remote meanwhile is asked; its refusal (-1) closes its window.
    engine.pendingAddress = QStringLiteral("10.0.0.8");
    app.delegate->remoteAuth(QStringLiteral("Cy"), 0);
    ASSERT_NE(app.delegate->remoteCodeWindowController(), nullptr);
    app.delegate->remoteAuth(QStringLiteral("Cy"), -1);
    EXPECT_EQ(app.delegate->remoteCodeWindowController(), nullptr);

    // After 30 s the first remote may ask again; leaving closes the window.
    clock.clock.advance(1.0);
    engine.pendingAddress = QStringLiteral("10.0.0.7");
    app.delegate->remoteAuth(QStringLiteral("Bob"), 0);
    ASSERT_NE(app.delegate->remoteCodeWindowController(), nullptr);
    FromEngineThread([&] { app.delegate->remoteDisconnected(); });
    EXPECT_EQ(app.delegate->remoteCodeWindowController(), nullptr);
    EXPECT_EQ(app.status->remoteCount, 0);
    EXPECT_TRUE(app.status->remoteName.isNull());

    FromEngineThread([&] { app.delegate->remoteConnected(QStringLiteral("Bob")); });
    EXPECT_EQ(app.status->remoteCount, 1);
    EXPECT_EQ(app.status->remoteName, QStringLiteral("Bob"));
}

