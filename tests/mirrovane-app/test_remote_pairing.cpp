// The application delegate over the real engine and controller facade,
// inside the private test network and on Xvfb, driven by our remote-control
// client on 127.0.0.1:7400: a pairing request opens the code window, a wrong
// code opens a fresh one, the right one admits the phone; a phone's source
// commands (display, extended desktop, window, application) reach the
// facade; Deny reaches the engine, and the same phone asking again within
// the refusal time opens no window.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>
#include <QStringList>

#include <cstdlib>
#include <mutex>
#include <string>

#include "app_fixture.h"
#include "capture/linux/MVX11DisplayItems.h"
#include "capture/x11_test_env.h"
#include "mirrovane-app/MVAppWiring.h"
#include "mirrovane-common/MVConnectionControllerRemote.h"
#include "remote/EPRemoteClient.h"
#include "test-env/private_network.h"

using x11test::Client;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
Folder *const g_folder = static_cast<Folder *>(testing::AddGlobalTestEnvironment(new Folder));

bool Listening(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// The real engine, with what the delegate asks of it recorded (main thread).
class RecordingEngine final : public MVAppEngine {
  public:
    explicit RecordingEngine(std::unique_ptr<MVAppEngine> real) : real_(std::move(real)) {}
    QStringList calls;

    void setMirroringVideoQuality(qint64 q) override { real_->setMirroringVideoQuality(q); }
    void setMirroringFrameRate(float f) override { real_->setMirroringFrameRate(f); }
    void setMediaVideoQuality(qint64 q) override { real_->setMediaVideoQuality(q); }
    void setSubtitleState(qint64 s) override { real_->setSubtitleState(s); }
    void setSubtitleLanguage(const QString &c) override { real_->setSubtitleLanguage(c); }
    void setForce720p(bool f) override { real_->setForce720p(f); }
    void setUseHardwareAcceleration(bool u) override { real_->setUseHardwareAcceleration(u); }
    void setEnableStatTracking(bool e) override { real_->setEnableStatTracking(e); }
    bool isRemoteEnabled() override { return real_->isRemoteEnabled(); }
    void setRemoteEnabled(bool e) override { real_->setRemoteEnabled(e); }
    QList<MVPairedRemote> pairedRemotes() override { return real_->pairedRemotes(); }
    void unpairRemote(int id) override { real_->unpairRemote(id); }
    void verifyRemoteAuthCode(const QString &code) override
    {
        calls << QStringLiteral("verify(%1)").arg(code);
        real_->verifyRemoteAuthCode(code);
    }
    void denyRemotePairing() override
    {
        calls << QStringLiteral("deny");
        real_->denyRemotePairing();
    }
    QString pendingRemoteAddress() override { return real_->pendingRemoteAddress(); }
    void restartMDNSService() override { real_->restartMDNSService(); }
    void setMedia(bool m) override { real_->setMedia(m); }
    void setMediaLocation(const QString &p) override { real_->setMediaLocation(p); }
    bool mirrorDisplayWithId(uint32_t id) override
    {
        const bool ok = real_->mirrorDisplayWithId(id);
        calls << QStringLiteral("display(%1)=%2").arg(id).arg(ok);
        return ok;
    }
    void extendDisplay() override
    {
        calls << QStringLiteral("extend");
        real_->extendDisplay();
    }
    bool mirrorWindow(uint64_t app, uint64_t window) override
    {
        const bool ok = real_->mirrorWindow(app, window);
        calls << QStringLiteral("window(%1,%2)=%3").arg(app).arg(window).arg(ok);
        return ok;
    }
    bool mirrorApplication(uint64_t app) override
    {
        const bool ok = real_->mirrorApplication(app);
        calls << QStringLiteral("application(%1)=%2").arg(app).arg(ok);
        return ok;
    }
    void setShowMouseCursor(bool s) override { real_->setShowMouseCursor(s); }
    void setStretchAppsToFillScreen(bool s) override { real_->setStretchAppsToFillScreen(s); }
    bool extendedDesktopNeedsRestart() override { return real_->extendedDesktopNeedsRestart(); }
    void applicationWillClose() override { real_->applicationWillClose(); }

  private:
    std::unique_ptr<MVAppEngine> real_;
};

// Our remote-control client; what it is told, in order.
struct Phone {
    EPRemoteClient *client;
    std::mutex lock;
    std::vector<std::string> got;
    explicit Phone(const char *store) : client(EPRemoteClientCreateWithStoreName(store))
    {
        TWString *name = S("Test Phone");
        EPRemoteSetRemoteName(client, name);
        TWStringRelease(name);
        EPRemoteClientSetCallbackContext(client, this);
        EPRemoteClientSetConnectedCallback(client, [](EPRemoteClient *, void *c) { Of(c)->add("admitted"); });
        EPRemoteClientSetPairingDeniedCallback(client, [](EPRemoteClient *, void *c) { Of(c)->add("denied"); });
    }
    ~Phone() { EPRemoteClientDestroy(client); }
    static Phone *Of(void *c) { return static_cast<Phone *>(c); }
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> hold(lock);
        got.push_back(s);
    }
    int count(const std::string &s)
    {
        std::lock_guard<std::mutex> hold(lock);
        return int(std::count(got.begin(), got.end(), s));
    }
    bool connect() { return EPRemoteClientConnectToRemote(client, "127.0.0.1", kMVConnectionControllerRemotePort) == 0; }
    QString code()
    {
        TWString *code = EPRemoteClientGetPairCode(client);
        return code ? QString::fromUtf8(TWStringCString(code)) : QString();
    }
    void selectSource(int64_t type, int64_t identifier, int64_t parent)
    {
        TWDictionary *d = TWDictionaryWithCapacity(3);
        Set(d, "kMVRemoteSourceType", N(uint64_t(type)));
        if (identifier >= 0) Set(d, "kMVRemoteSourceIdentifier", N(uint64_t(identifier)));
        if (parent >= 0) {
            TWDictionary *p = TWDictionaryWithCapacity(1);
            Set(p, "kMVRemoteSourceIdentifier", N(uint64_t(parent)));
            Set(d, "kMVRemoteSourceParent", reinterpret_cast<TWObject *>(p));
        }
        EPRemoteClientSendRemoteCommand(client, "kMVRemoteSetSelectedSourceCommand", reinterpret_cast<TWObject *>(d));
        TWObjectRelease(reinterpret_cast<TWObject *>(d));
    }
};

// The delegate over the real engine and a stand-in status window.
struct RealApp {
    RecordingEngine *engine = nullptr;
    FakeStatusWindow *status = nullptr;
    std::unique_ptr<AppDelegate> delegate;
    RealApp()
    {
        AppDelegate::Factories factories;
        factories.makeEngine = [this](AppDelegate &app) {
            auto made = std::make_unique<RecordingEngine>(MVAppDefaultFactories().makeEngine(app));
            engine = made.get();
            return std::unique_ptr<MVAppEngine>(std::move(made));
        };
        factories.makeStatusWindow = [this](AppDelegate &) {
            auto made = std::make_unique<FakeStatusWindow>();
            status = made.get();
            return std::unique_ptr<MVAppStatusWindow>(std::move(made));
        };
        delegate = std::make_unique<AppDelegate>(std::move(factories));
    }
    ~RealApp()
    {
        delegate->stopMainThreadCalls();
        delegate.reset();
    }
};

} // namespace

TEST(AppRemotePairing, CodeWindowSourcesAndDenyOverTheRealEngine)
{
    if (!g_inPrivateNetwork || !std::getenv("MV_XVFB_RUNNING"))
        GTEST_SKIP() << "needs the private test network (root) and Xvfb";
    Client xlogo("xlogo -name pairing-logo");
    ASSERT_NE(x11test::WaitForWindow("pairing-logo"), 0u);

    RealApp app;
    app.delegate->applicationDidFinishLaunching();
    ASSERT_NE(app.engine, nullptr);
    if (!app.engine->isRemoteEnabled()) app.engine->setRemoteEnabled(true);
    ASSERT_TRUE(qttest::WaitFor([] { return Listening(kMVConnectionControllerRemotePort); }, 30000));

    // A request opens the code window; a wrong code opens a fresh one.
    Phone phone("com.tarnwick.app-phone");
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(qttest::WaitFor([&] { return app.delegate->remoteCodeWindowController() != nullptr; }, 30000));
    QPointer<TWRemoteCodeWindowController> first = app.delegate->remoteCodeWindowController();
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->deviceAddress(), QStringLiteral("127.0.0.1"));
    const QString code = phone.code();
    ASSERT_FALSE(code.isEmpty());
    const QString wrong = code == QStringLiteral("0000") ? QStringLiteral("1111") : QStringLiteral("0000");
    app.delegate->remoteCodeWindowHasCode(first, wrong);
    ASSERT_TRUE(qttest::WaitFor([&] {
        TWRemoteCodeWindowController *now = app.delegate->remoteCodeWindowController();
        return now && now != first.data() && now->isVisible() && (first.isNull() || !first->isVisible());
    }, 30000));
    EXPECT_EQ(app.engine->calls, QStringList{QStringLiteral("verify(%1)").arg(wrong)});
    EXPECT_EQ(phone.count("admitted"), 0);

    // The right code admits the phone and closes the window.
    app.delegate->remoteCodeWindowHasCode(app.delegate->remoteCodeWindowController(), code);
    ASSERT_TRUE(qttest::WaitFor([&] { return phone.count("admitted") == 1; }, 30000));
    EXPECT_EQ(app.delegate->remoteCodeWindowController(), nullptr);

    // The phone's source commands reach the facade, which knows the X
    // server's monitors and windows.
    MVDisplayItems *items = MVDisplayItemsCreate(nullptr);
    ASSERT_NE(items, nullptr);
    const std::vector<MVDisplay> displays = MVDisplayItemsUpdateDisplays(items);
    std::vector<MVApplication *> applications = MVDisplayItemsUpdateApplications(items);
    MVDisplayItemsDestroy(items);
    uint64_t appId = 0, windowId = 0;
    for (const MVApplication *a : applications)
        for (const MVApplication *w : a->windows)
            if (w->name == "pairing-logo" || (appId == 0 && a->name.find("xlogo") != std::string::npos)) {
                appId = a->identifier;
                windowId = w->identifier;
            }
    MVApplicationListFree(applications);
    ASSERT_FALSE(displays.empty());
    ASSERT_NE(appId, 0u) << "xlogo is not listed";

    const struct {
        int64_t type, identifier, parent;
        QString expected;
    } sources[] = {
        {0, displays.front().displayId, -1, QStringLiteral("display(%1)=1").arg(displays.front().displayId)},
        {1, -1, -1, QStringLiteral("extend")},
        {3, int64_t(windowId), int64_t(appId), QStringLiteral("window(%1,%2)=1").arg(appId).arg(windowId)},
        {4, int64_t(appId), -1, QStringLiteral("application(%1)=1").arg(appId)},
    };
    for (const auto &s : sources) {
        app.engine->calls.clear();
        phone.selectSource(s.type, s.identifier, s.parent);
        EXPECT_TRUE(qttest::WaitFor([&] { return !app.engine->calls.isEmpty(); }, 30000)) << s.type;
        EXPECT_EQ(app.engine->calls, QStringList{s.expected}) << s.type;
    }

    // Deny on another phone's request reaches the engine, which tells the
    // phone; its next request within the refusal time opens no window.
    EPRemoteClientDisconnect(phone.client);
    Phone other("com.tarnwick.app-other");
    app.engine->calls.clear();
    ASSERT_TRUE(other.connect());
    ASSERT_TRUE(qttest::WaitFor([&] { return app.delegate->remoteCodeWindowController() != nullptr; }, 30000));
    app.delegate->remoteCodeWindowCancelled(app.delegate->remoteCodeWindowController());
    EXPECT_EQ(app.engine->calls, QStringList{QStringLiteral("deny")});
    EXPECT_TRUE(qttest::WaitFor([&] { return other.count("denied") == 1; }, 30000));

    EPRemoteClientDisconnect(other.client);
    ASSERT_TRUE(other.connect());
    EXPECT_TRUE(qttest::WaitFor([&] { return app.engine->calls.size() == 2; }, 30000));
    EXPECT_EQ(app.engine->calls, (QStringList{QStringLiteral("deny"), QStringLiteral("deny")}));
    EXPECT_EQ(app.delegate->remoteCodeWindowController(), nullptr);
    EXPECT_TRUE(qttest::WaitFor([&] { return other.count("denied") == 2; }, 30000));
    EXPECT_EQ(other.count("admitted"), 0);

    app.delegate->applicationWillTerminate();
}
