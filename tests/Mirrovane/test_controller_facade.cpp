// The controller facade over the real engine, inside the private test network
// and on a private Xvfb with two RandR monitors (LEFT 1920 x 1080, RIGHT
// 1280 x 1024 beside it) and xlogo windows: the stored source round trips with
// its fallbacks, a screen area keeps the window type while the capture
// information says 2, the source's names, the error alerts through a test
// presenter (buttons, the receiver kept alive while its alert is open), the
// password prompt against shairport-sync with a password, now playing,
// reachability, the loopback sink made at construction for Audio Only, the
// cursor and statistics-host settings (the cursor flag as our remote-control
// client is told it), and a delegate cleared while an engine thread is inside
// one of its calls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QRegularExpression>
#include <QUrl>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <fstream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Mirrovane/MVAlert.h"
#include "Mirrovane/MVConnectionControllerFacade.h"
#include "Mirrovane/MVSettingsManager.h"
#include "apple-common/TWStatusAppearance.h"
#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/pulse_source_filler.h"
#include "capture/pulse_test_server.h"
#include "capture/x11_test_env.h"
#include "mirrovane-common/MVConnectionController.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "mirrovane-common/MVConnectionControllerRemote.h"
#include "mirrovane-common/MVPinlink.h"
#include "mirrovane-common/TWStatsTracker.h"
#include "remote/EPRemoteClient.h"
#include "test-env/held.h"
#include "test-env/private_network.h"
#include "test-env/private_session.h"
#include "test-env/shairport.h"
#include "test-env/tone_frequency.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

using namespace std::chrono_literals;
using x11test::Client;
using x11test::Shell;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

struct TwoMonitors {
    TwoMonitors() {
        if (!std::getenv("MV_XVFB_RUNNING") || !std::getenv("MV_NETNS")) return;
        Shell("xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen >/dev/null 2>&1");
        Shell("xrandr --setmonitor RIGHT 1280/339x1024/271+1920+0 none >/dev/null 2>&1");
        // A network of the namespace's own, so that this machine has an address.
        Shell("ip link add mv0 type veth peer name mv1 && ip addr add 10.77.0.1/24 dev mv0 && ip link set mv1 up && "
              "ip link set mv0 up");
    }
} g_twoMonitors;

class Folder : public testing::Environment {
  public:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        qputenv("MIRROVANE_CONFIG_DIR", (dir_.path() + QStringLiteral("/config")).toUtf8());
    }
    QString path() const { return dir_.path(); }

  private:
    QTemporaryDir dir_;
};
Folder *const g_folder = static_cast<Folder *>(testing::AddGlobalTestEnvironment(new Folder));

bool SpinUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Answers every alert at once with the script's answer; records what it saw.
struct TestPresenter : MVConnectionControllerPresenter {
    std::function<int(MVAlert *)> script = [](MVAlert *) { return int(kMVAlertFirstButtonReturn); };
    std::vector<QString> messages;
    std::vector<QStringList> buttons;
    int ended = 0;
    QEventLoop *waiting = nullptr;
    bool endedThis = false;

    int runAlert(MVAlert *alert) override {
        messages.push_back(alert->messageText());
        QStringList titles;
        for (QPushButton *b : alert->buttons()) titles << b->text();
        buttons.push_back(titles);
        return script(alert);
    }
    void endAlert(MVAlert *) override {
        ended++;
        endedThis = true;
        if (waiting) waiting->quit();
    }
    // For a script: runs the loop until the facade ends the alert.
    int waitForEnd(std::chrono::milliseconds limit = 20s) {
        endedThis = false;
        QEventLoop loop;
        waiting = &loop;
        QTimer::singleShot(int(limit.count()), &loop, &QEventLoop::quit);
        loop.exec();
        waiting = nullptr;
        return endedThis ? int(kMVModalResponseAbort) : 0;
    }
};

struct TestDelegate : MVConnectionControllerDelegate {
    std::atomic<int> connects{0}, disconnects{0}, listUpdates{0}, passwordStates{0}, states{0};
    QString track, artist;
    void connectionControllerDeviceDidConnect(MVConnectionControllerFacade *, ::MVDevice *) override { connects++; }
    void connectionControllerDeviceDidDisconnect(MVConnectionControllerFacade *, ::MVDevice *) override {
        disconnects++;
    }
    void connectionControllerDeviceListDidUpdate(MVConnectionControllerFacade *) override { listUpdates++; }
    void connectionControllerDidUpdateStatus(MVConnectionControllerFacade *, bool, bool, bool, double, double,
                                             TWObject *, int32_t) override {}
    void connectionControllerHasStats(MVConnectionControllerFacade *, const QString &) override {}
    void connectionControllerLostContent(MVConnectionControllerFacade *, const QString &) override {}
    void connectionControllerUpdatePasswordState(MVConnectionControllerFacade *, bool state) override {
        EXPECT_FALSE(state);
        passwordStates++;
    }
    void connectionControllerUpdatedVolume(MVConnectionControllerFacade *, double) override {}
    void connectionControllerUpdatedAudioInputDevices(MVConnectionControllerFacade *) override {}
    void connectionControllerUpdatedAudioOutputDevices(MVConnectionControllerFacade *) override {}
    void connectionControllerUpdatedState(MVConnectionControllerFacade *, int32_t, const QString &t,
                                          const QString &a, const QString &, const QImage &) override {
        states++;
        track = t;
        artist = a;
    }
};

MVConnectionControllerFacadeOptions Options(MVConnectionControllerPresenter *presenter) {
    MVConnectionControllerFacadeOptions options;
    options.presenter = presenter;
    options.startMusicMonitor = false;
    return options;
}

TWString *Str(const char *s) { return TWStringWithCString(s, uint32_t(strlen(s))); }

::MVDevice *TypedDevice(const char *name, const char *address) {
    ::MVDevice *d = MVDeviceCreate();
    d->deviceType = kMVDeviceTypeTyped;
    d->supportedProtocols = kMVDeviceProtocolAirPlayAudio;
    TWString *n = Str(name), *a = Str(address);
    MVDeviceSetName(d, n);
    MVDeviceSetAddress(d, a);
    TWStringRelease(n);
    TWStringRelease(a);
    return d;
}

const int kShairportPort = 7004;
const char kPassword[] = "Corvid-7-Lantern";

bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// shairport-sync on 127.0.0.1:7004, with a password when given, playing into
// its own file. Its log (at -vvv, which names its password) tells when it is
// idle.
ShairportOptions FacadeShairport(const std::string &dir, const char *password, int listenPort,
                                 const std::string &metadataPipe) {
    ShairportOptions o;
    o.dir = dir;
    o.port = listenPort;
    o.udpPortBase = 6330;
    o.name = "MV Facade Test";
    o.stdoutPath = dir + "/shairport.raw";
    o.flags = {"-u", "-vvv"};
    if (password) o.arguments = {std::string("--password=") + password};
    if (!metadataPipe.empty())
        o.extraConfig = "metadata = { enabled = \"yes\"; include_cover_art = \"yes\"; pipe_name = \"" +
                        metadataPipe + "\"; cover_art_cache_directory = \"" + dir + "/coverart\"; };\n";
    return o;
}

struct Shairport {
    std::string output, log;
    ShairportPeer peer;
    // With a metadata pipe, what the sender tells of the song (cover art
    // included) is written there.
    Shairport(const std::string &dir, const char *password, int listenPort = kShairportPort,
              const std::string &metadataPipe = {})
        : output(dir + "/shairport.raw"), log(dir + "/shairport.log"),
          peer(FacadeShairport(dir, password, listenPort, metadataPipe)) {}
};

// A receiver record the test holds, released on every way out of the test.
using HeldDevice = Held<::MVDevice, MVDeviceRelease>;

void StartAudio(::MVConnectionController *c) {
    TWString *address = Str("127.0.0.1");
    MVNetworkClientStartAirPlayAudioConnection(MVConnectionControllerGetNetworkClient(c), address, kShairportPort,
                                               TWAudioModeALAC, nullptr);
    TWStringRelease(address);
}

// The files under dir that hold the text.
std::string GrepFolder(const std::string &dir, const std::string &text) {
    return Shell("grep -rlF -- '" + text + "' '" + dir + "' 2>/dev/null");
}

const char *kNullSink =
    "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane format=float32le rate=44100 "
    "channels=2";

uint32_t MonitorId(MVConnectionControllerFacade &facade, const std::string &name) {
    for (const MVDisplay &d : facade.displays())
        if (d.name.find(name) != std::string::npos) return d.displayId;
    return 0;
}

int32_t InfoType(MVConnectionControllerFacade &facade) {
    TWDictionary *info = facade.newCaptureInfo();
    const int32_t type = TWNumberSInt32Value(TWDictionaryObjectForCKey(info, "captureType"));
    TWObjectRelease((TWObject *)info);
    return type;
}

class Facade : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        ASSERT_TRUE(std::getenv("MV_XVFB_RUNNING"));
    }
};

}  // namespace

TEST_F(Facade, StoredSourceRoundTripsWithItsFallbacks) {
    Client logo("xlogo -geometry 120x120+40+40");
    const uint32_t window = x11test::WaitForWindow("xlogo");
    ASSERT_NE(window, 0u);
    const QString media = g_folder->path() + QStringLiteral("/clip.mp4");
    QFile(media).open(QIODevice::WriteOnly);

    TestPresenter presenter;
    MVConnectionControllerFacade facade(Options(&presenter));
    ASSERT_NE(facade.controller(), nullptr);
    const uint32_t left = MonitorId(facade, "1920 x 1080"), right = MonitorId(facade, "1280 x 1024");
    ASSERT_NE(right, 0u);
    uint64_t app = 0;
    for (MVApplication *a : facade.applications())
        if (MVApplicationDoesApplicationContainWindow(a, window)) app = a->identifier;
    ASSERT_NE(app, 0u);
    const uint32_t mainDisplay = facade.activeDisplay();
    EXPECT_EQ(mainDisplay, left) << "the first monitor is the main one";
    // The facade's own start stored the main display.
    EXPECT_EQ(MVSettingsManager::sharedManager()->recentSource().value("type").toInt(), 0);

    using Map = QVariantMap;
    struct Row {
        const char *what;
        Map stored;
        int32_t type;
        uint32_t display;
        bool audioOnly, media;
        Map saved;  // what the facade stores again
    };
    const Map mainOnly{{"type", 0}, {"display", qulonglong(mainDisplay)}};
    const Row rows[] = {
        {"display", {{"type", 0}, {"display", qulonglong(right)}}, 0, right, false, false,
         {{"type", 0}, {"display", qulonglong(right)}}},
        {"gone display", {{"type", 0}, {"display", 77}}, 0, mainDisplay, false, false, mainOnly},
        {"extended", {{"type", 1}}, 1, mainDisplay, false, false, {{"type", 1}}},
        {"audio only", {{"type", 2}}, 0, mainDisplay, true, false, {{"type", 2}}},
        {"media", {{"type", 3}, {"file", media}}, 0, mainDisplay, false, true, {{"type", 3}, {"file", media}}},
        {"gone media", {{"type", 3}, {"file", media + "-gone"}}, 0, mainDisplay, false, false, mainOnly},
        {"application", {{"type", 4}, {"app", qulonglong(app)}}, 4, mainDisplay, false, false,
         {{"type", 4}, {"app", qulonglong(app)}}},
        {"gone application", {{"type", 4}, {"app", 123}}, 0, mainDisplay, false, false, mainOnly},
        {"window", {{"type", 5}, {"app", qulonglong(app)}, {"window", qulonglong(window)}}, 3, mainDisplay, false,
         false, {{"type", 5}, {"app", qulonglong(app)}, {"window", qulonglong(window)}}},
        {"gone window", {{"type", 5}, {"app", qulonglong(app)}, {"window", 456}}, 0, mainDisplay, false, false,
         mainOnly},
        {"unknown type", {{"type", 9}}, 0, mainDisplay, false, false, mainOnly},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        facade.setAudioOnly(false);
        facade.setMedia(false);
        MVSettingsManager::sharedManager()->setRecentSource(row.stored);
        facade.loadRecentSource();
        EXPECT_EQ(facade.activeCaptureType(), row.type);
        EXPECT_EQ(facade.activeDisplay(), row.display);
        EXPECT_EQ(facade.isAudioOnly(), row.audioOnly);
        EXPECT_EQ(facade.isMedia(), row.media);
        facade.saveRecentSource();
        const Map saved = MVSettingsManager::sharedManager()->recentSource();
        EXPECT_EQ(saved.value("type").toInt(), row.saved.value("type").toInt());
        for (const QString &key : {QStringLiteral("display"), QStringLiteral("app"), QStringLiteral("window")})
            EXPECT_EQ(saved.value(key).toULongLong(), row.saved.value(key).toULongLong()) << key.toStdString();
        EXPECT_EQ(saved.value("file").toString(), row.saved.value("file").toString());
    }

    // Media mode while audio-only: audio-only ends, the media file is stored.
    facade.setAudioOnly(true);
    facade.setMedia(true);
    EXPECT_FALSE(facade.isAudioOnly());
    EXPECT_EQ(MVSettingsManager::sharedManager()->recentSource().value("type").toInt(), 3);
    EXPECT_EQ(MVSettingsManager::sharedManager()->recentSource().value("file").toString(), media);
    facade.setMedia(false);
}

TEST_F(Facade, ScreenAreaKeepsTheWindowTypeAndNamesFollowTheSource) {
    // The window titled like its application comes first, so that it is the
    // one window xdotool finds at that point.
    std::optional<Client> titled(std::in_place, "xlogo -title XLogo -geometry 120x120+300+40");
    const uint32_t titledWindow = x11test::WaitForWindow("logo");
    ASSERT_NE(titledWindow, 0u);
    Client logo("xlogo -geometry 120x120+40+40");
    ASSERT_TRUE(SpinUntil([] { return Shell("xdotool search --onlyvisible --name logo").size() > 12; }));

    TestPresenter presenter;
    MVConnectionControllerFacade facade(Options(&presenter));
    const MVApplication *plain = nullptr, *sameName = nullptr;
    for (MVApplication *a : facade.applications()) {
        for (MVApplication *w : a->windows) (w->identifier == titledWindow ? sameName : plain) = w;
    }
    ASSERT_TRUE(plain && sameName);

    facade.mirrorWindow(plain);
    EXPECT_EQ(facade.captureItemName(), QStringLiteral("XLogo - xlogo"));
    EXPECT_EQ(InfoType(facade), 3);
    facade.mirrorRect(QRectF(50, 50, 60, 40));
    EXPECT_EQ(InfoType(facade), 2);
    EXPECT_EQ(facade.activeCaptureType(), 3);
    EXPECT_EQ(MVSettingsManager::sharedManager()->recentSource().value("type").toInt(), 5);
    EXPECT_TRUE(facade.isApplicationSelected(plain->parent));

    // Another window: captured whole, named by its application only.
    facade.mirrorWindow(sameName);
    EXPECT_FALSE(facade.isUsingActiveRect());
    EXPECT_EQ(InfoType(facade), 3);
    EXPECT_EQ(facade.captureItemName(), QStringLiteral("XLogo"));

    // Its application goes away: "<Closed>" until the lists are updated,
    // then the main display.
    const uint64_t app = sameName->parent->identifier;
    titled.reset();
    ASSERT_TRUE(SpinUntil([&] {
        facade.applications();
        return facade.applicationForIdentifier(app) == nullptr;
    }));
    EXPECT_EQ(facade.captureItemName(), QStringLiteral("<Closed>"));
    facade.MVDisplayItemUpdatedDisplays(facade.displayItems());
    EXPECT_EQ(facade.activeCaptureType(), 0);
    EXPECT_EQ(facade.captureItemName(), QStringLiteral("Display 1 (1920 x 1080)"));
}

// The status window's source icon: a connected receiver is what turns it on.
struct ConnectableFacade : MVConnectionControllerFacade {
    using MVConnectionControllerFacade::MVConnectionControllerFacade;
    bool connected = false;
    bool isAnyDeviceConnected() override { return connected; }
};

TEST_F(Facade, SourceIconsAreDrawnInBothThemes) {
    TestPresenter presenter;
    ConnectableFacade facade(Options(&presenter));
    ASSERT_NE(facade.controller(), nullptr);
    const std::vector<std::pair<std::function<void()>, QString>> modes = {
        {[&] { facade.mirrorDisplay(facade.displays().front()); }, QStringLiteral("Desktop")},
        {[&] { facade.extendDisplay(); }, QStringLiteral("Extend")},
        {[&] { facade.setAudioOnly(true); }, QStringLiteral("Audio-Only")},
        {[&] { facade.setMedia(true); }, QStringLiteral("Media")},
    };
    const bool wasDark = TWStatusAppearance::sharedAppearance()->isDarkThemeActive();
    AtScopeEnd restoreTheme([&] { TWStatusAppearance::sharedAppearance()->setIsDark(wasDark); });
    for (const auto &[select, base] : modes) {
        select();
        for (const bool on : {false, true}) {
            facade.connected = on;
            const QString name = base + (on ? QStringLiteral("-On") : QStringLiteral("-Off"));
            ASSERT_EQ(facade.captureItemIconName(), name);
            QImage themed[2];
            for (const bool dark : {false, true}) {
                TWStatusAppearance::sharedAppearance()->setIsDark(dark);
                themed[dark] = facade.captureItemIcon().convertToFormat(QImage::Format_ARGB32);
                ASSERT_FALSE(themed[dark].isNull()) << name.toStdString() << (dark ? " dark" : " light");
                EXPECT_EQ(themed[dark].deviceIndependentSize(), QSizeF(28, 28)) << name.toStdString();
                int drawn = 0;
                for (int y = 0; y < themed[dark].height(); ++y)
                    for (int x = 0; x < themed[dark].width(); ++x) drawn += qAlpha(themed[dark].pixel(x, y)) > 128;
                EXPECT_GT(drawn, themed[dark].width()) << name.toStdString() << " has almost nothing drawn";
            }
            // "Off" icons are grey line art, lighter on the dark tray.
            if (!on) {
                EXPECT_NE(themed[0], themed[1]) << name.toStdString();
            }
        }
        facade.setAudioOnly(false);
        facade.setMedia(false);
    }
}

TEST_F(Facade, ErrorAlertsHoldTheirReceiverUntilAButtonIsPressed) {
    TestPresenter presenter;
    MVConnectionControllerFacade facade(Options(&presenter));
    ::MVConnectionController *engine = facade.controller();

    // Each alert: the engine lets go of the receiver while it is open (the
    // record keeps its own reference), then the test presses a button.
    struct Case {
        int32_t type;
        bool audioOnly;
        bool withInfo;  // displayErrorWithInfo instead of displayErrorType
        const char *press;
        QStringList buttons;  // empty: no alert
        const char *message;
    };
    const Case cases[] = {
        {4,
         false,
         false,
         "Remove it",
         {"Remove it", "Try again"},
         "Could not connect to Den. Would you like to remove it from the list or try again?"},
        {4,
         false,
         false,
         "Try again",
         {"Remove it", "Try again"},
         "Could not connect to Den. Would you like to remove it from the list or try again?"},
        {6, false, false, "Reconnect", {"Ok", "Reconnect"}, "Audio could not be connected to Den."},
        {6, true, false, "Ok", {"Ok"}, "Audio could not be connected to Den."},
        {2, false, false, "Ok", {"Ok"}, "Den is already in use. Please try again later."},
        {5, false, false, "", {}, ""},
        {0, false, false, "", {}, ""},
        // The sound missing beside a picture can be tried again; no capture
        // failed here, so the message has no reason to end with.
        {7,
         false,
         false,
         "Reconnect",
         {"Ok", "Reconnect"},
         "The system's audio could not be recorded for Den."},
        {7, true, false, "Ok", {"Ok"}, "The system's audio could not be recorded for Den."},
        {8, false, false, "", {}, ""},
        {6, true, true, "Ok", {"Ok", "Reconnect"}, "Given text"},
        {4, false, true, "Remove it", {"Remove it", "Try again"}, "Given text"},
        {1, false, true, "Ok", {"Ok"}, "Given text"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << (c.audioOnly ? " audio-only" : "") << (c.withInfo ? " info" : "")
                                        << " " << c.press);
        facade.setAudioOnly(c.audioOnly);
        HeldDevice device(TypedDevice("Den", "127.0.0.9"));
        _MVConnectionControllerAddRecentDevice(engine, device.get());
        ASSERT_TRUE(MVConnectionControllerIsDeviceRecent(engine, device.get()));
        presenter.buttons.clear();
        presenter.messages.clear();
        presenter.script = [&](MVAlert *alert) {
            const bool recorded = c.withInfo && c.type != 4 && c.type != 6 ? false : true;
            EXPECT_EQ(facade.pinlinkFailures().size(), recorded ? 1u : 0u);
            MVConnectionControllerClearRecentDevices(engine);
            device.reset();
            for (QPushButton *b : alert->buttons())
                if (b->text() == QLatin1String(c.press)) b->click();
            return int(kMVAlertFirstButtonReturn);
        };
        const int endedBefore = presenter.ended;
        if (c.withInfo) {
            MVConnectionErrorInfo info;
            info.message = QStringLiteral("Given text");
            info.type = c.type;
            info.device = device.get();
            facade.displayErrorWithInfo(info);
        } else {
            facade.displayErrorType(c.type, device.get());
        }
        device.reset();
        if (c.buttons.isEmpty()) {
            EXPECT_TRUE(presenter.buttons.empty());
            continue;
        }
        ASSERT_EQ(presenter.buttons.size(), 1u);
        EXPECT_EQ(presenter.buttons[0], c.buttons);
        EXPECT_EQ(presenter.messages[0], QString::fromUtf8(c.message));
        EXPECT_TRUE(facade.pinlinkFailures().empty());
        if (!(c.withInfo && c.type == 1)) {
            EXPECT_EQ(presenter.ended, endedBefore + 1) << "the pressed button ends its alert";
        }
    }
    facade.setAudioOnly(false);

    // A button of a record that is gone does nothing.
    QPushButton stray;
    facade.btnFailedPLRemove(&stray);
    EXPECT_EQ(facade.findFailureForButton(&stray), nullptr);
}

TEST_F(Facade, ReachabilityReachesTheEngineOncePerChange) {
    TestPresenter presenter;
    MVConnectionControllerFacade facade(Options(&presenter));
    ::MVConnectionController *engine = facade.controller();
    ASSERT_TRUE(facade.isNetworkReachable()) << "the namespace's own network has an address";
    EXPECT_TRUE(MVConnectionControllerGetIsNetworkReachable(engine));

    Shell("ip link set mv0 down");
    ASSERT_TRUE(SpinUntil([&] { return !MVConnectionControllerGetIsNetworkReachable(engine); }));
    EXPECT_EQ(facade.devices(), nullptr) << "no receivers while the network is gone";
    // The same value again changes nothing.
    facade.reachabilityChanged();
    EXPECT_FALSE(MVConnectionControllerGetIsNetworkReachable(engine));
    Shell("ip link set mv0 up");
    ASSERT_TRUE(SpinUntil([&] { return MVConnectionControllerGetIsNetworkReachable(engine); }));
}

// The settings setters hand the user's level (0 to 3) to the engine, which
// maps it to its encoders: what the engine reads back is what was set.
TEST_F(Facade, SettingsReachTheEngineAsTheUsersLevels) {
    TestPresenter presenter;
    MVConnectionControllerFacade facade(Options(&presenter));
    ::MVConnectionController *engine = facade.controller();
    ASSERT_NE(engine, nullptr);
    for (int32_t level : {0, 1, 2, 3}) {
        SCOPED_TRACE(level);
        facade.setMirroringVideoQuality(level);
        EXPECT_EQ(MVConnectionControllerGetVideoQuality(engine), level);
        facade.setMediaVideoQuality(level);
        EXPECT_EQ(MVConnectionControllerGetMediaVideoQuality(engine), level);
    }
    for (bool stretch : {false, true}) {
        facade.setStretchAppsToFillScreen(stretch);
        EXPECT_EQ(MVConnectionControllerGetStretchAppsToFillScreen(engine), stretch);
    }
    // Nothing plays: no duration to show.
    EXPECT_FALSE(facade.hasMediaDurationAndPosition());
    EXPECT_EQ(facade.mediaDuration(), 0.0);
    EXPECT_EQ(facade.mediaPosition(), 0.0);
}

TEST_F(Facade, PasswordPromptAgainstShairport) {
    PulseTestServer pulse({kNullSink});
    ASSERT_TRUE(pulse.ok());
    // The receiver's folder is its own: its log names the password, which is
    // looked for in the other folders.
    QTemporaryDir receiverDir;
    ASSERT_TRUE(receiverDir.isValid());
    Shairport shairport(receiverDir.path().toStdString(), kPassword);
    ASSERT_TRUE(SpinUntil([] { return Listening(kShairportPort); }));
    TestPresenter presenter;
    TestDelegate delegate;
    MVConnectionControllerFacade facade(Options(&presenter));
    facade.setDelegate(&delegate);
    ::MVConnectionController *engine = facade.controller();
    facade.setAudioOnly(true);

    // Cancel: one prompt even when asked twice; the receiver is disconnected
    // and the interface hears that the prompt ended.
    HeldDevice device(TypedDevice("Shairport", "127.0.0.1"));
    ASSERT_TRUE(MVConnectionControllerAddActiveDevice(engine, device.get()));
    presenter.script = [&](MVAlert *alert) {
        EXPECT_EQ(alert->alertType(), 1);
        EXPECT_FALSE(facade.checkPasswordForDevice(device.get())) << "a second request while the prompt is open";
        return int(kMVAlertSecondButtonReturn);
    };
    StartAudio(engine);
    ASSERT_TRUE(SpinUntil([&] { return delegate.passwordStates.load() == 2; })) << delegate.passwordStates.load();
    ASSERT_EQ(presenter.messages.size(), 1u);
    EXPECT_EQ(presenter.messages[0], QStringLiteral("Please enter the password for Shairport"));
    EXPECT_FALSE(MVConnectionControllerIsDeviceActive(engine, device.get()));
    EXPECT_FALSE(MVConnectionControllerIsDeviceConnected(engine, device.get()));

    // Ok with "Save Password": connected, the password kept sealed only (the
    // refused session never took shairport-sync's player).
    device.reset(TypedDevice("Shairport", "127.0.0.1"));
    ASSERT_TRUE(MVConnectionControllerAddActiveDevice(engine, device.get()));
    presenter.script = [&](MVAlert *alert) {
        alert->passwordField()->setText(QString::fromUtf8(kPassword));
        alert->saveBox()->setChecked(true);
        return int(kMVAlertFirstButtonReturn);
    };
    StartAudio(engine);
    ASSERT_TRUE(SpinUntil([&] { return MVConnectionControllerIsDeviceConnected(engine, device.get()); }));
    EXPECT_EQ(presenter.messages.size(), 2u);
    TWString *saved = MVConnectionControllerGetSavedPasswordForDevice(engine, device.get());
    ASSERT_NE(saved, nullptr);
    EXPECT_STREQ(TWStringCString(saved), kPassword);
    TWStringRelease(saved);
    EXPECT_EQ(GrepFolder(pulse.dir(), kPassword), "");
    EXPECT_EQ(GrepFolder(g_folder->path().toStdString(), kPassword), "");

    // After clearing the saved passwords none is left anywhere.
    facade.clearSavedPasswords();
    saved = MVConnectionControllerGetSavedPasswordForDevice(engine, device.get());
    EXPECT_EQ(saved, nullptr);
    if (saved) TWStringRelease(saved);
    facade.disconnectFromDevice(device.get());
    ASSERT_TRUE(SpinUntil([&] { return !MVConnectionControllerIsDeviceConnected(engine, device.get()); }));

    // The receiver gets its password elsewhere and connects while the prompt
    // is open: the prompt closes and the connection goes ahead. shairport-sync
    // turns the session away until the one before has let go of its player.
    ASSERT_TRUE(SpinUntil([&] { return ShairportIdle(shairport.log); }, 30s)) << ShairportBusy(shairport.log);
    device.reset(TypedDevice("Shairport", "127.0.0.1"));
    ASSERT_TRUE(MVConnectionControllerAddActiveDevice(engine, device.get()));
    const int statesBefore = delegate.passwordStates.load(), connectsBefore = delegate.connects.load();
    int answer = 0;
    presenter.script = [&](MVAlert *) {
        std::thread elsewhere([&] {
            TWString *password = Str(kPassword);
            MVConnectionControllerSetSavedPasswordForDevice(engine, password, device.get(), false);
            TWStringRelease(password);
        });
        elsewhere.join();
        answer = presenter.waitForEnd();
        return answer;
    };
    StartAudio(engine);
    ASSERT_TRUE(SpinUntil([&] { return MVConnectionControllerIsDeviceConnected(engine, device.get()); }));
    ASSERT_TRUE(SpinUntil([&] { return delegate.passwordStates.load() == statesBefore + 1; }));
    EXPECT_EQ(answer, int(kMVModalResponseAbort)) << "ended from outside";
    // The engine marks the receiver connected before it reports it.
    EXPECT_TRUE(SpinUntil([&] { return delegate.connects.load() > connectsBefore; }));
    EXPECT_TRUE(MVConnectionControllerIsDeviceActive(engine, device.get())) << "not disconnected";
    facade.disconnectFromDevice(device.get());
}

TEST_F(Facade, PinlinkCodeConnectsInAudioOnlyMode) {
    PulseTestServer pulse({kNullSink});
    ASSERT_TRUE(pulse.ok());
    // An AirPlay 1 code: the receiver's audio port is 47000.
    Shairport shairport(pulse.dir(), nullptr, 47000);
    ASSERT_TRUE(SpinUntil([] { return Listening(47000); }));
    TestPresenter presenter;
    TestDelegate delegate;
    MVConnectionControllerFacade facade(Options(&presenter));
    facade.setDelegate(&delegate);
    facade.setAudioOnly(true);

    EXPECT_EQ(facade.pinlinkWithCode(QStringLiteral("!2RKF1H/")), nullptr) << "not a code";
    HeldDevice device(facade.pinlinkWithCode(QStringLiteral("!2RKF1HN")));
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(TWStringCString(device->address), "127.0.0.1");
    facade.connectToDevice(device.get());
    ASSERT_TRUE(SpinUntil([&] { return delegate.connects.load() >= 1; }, 30s));
    EXPECT_TRUE(facade.isDeviceConnected(device.get()));
    EXPECT_EQ(facade.deviceAudioState(device.get()), 1);
    EXPECT_EQ(facade.captureDeviceNameDisplay().contains(QStringLiteral("2RKF1HN")), true)
        << facade.captureDeviceNameDisplay().toStdString();

    const std::string tone = pulse.MakeTone(1000, 4.0, 0.5);
    PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(tone));
    // shairport-sync plays about two seconds behind.
    EXPECT_TRUE(SpinUntil([&] { return QFileInfo(QString::fromStdString(shairport.output)).size() > 44100 * 4 * 2; },
                          30s));
    EXPECT_NEAR(HeardToneFrequency(shairport.output), 1000.0, 100.0);

    facade.disconnectFromAllDevices();
    ASSERT_TRUE(SpinUntil([&] { return !facade.isAnyDeviceActive(); }));
}

// The sound server refuses to record the loopback sink (its streams are
// full, as PipeWire refuses while its session manager is not running): the
// receiver that was to play it ends with the error of the system's audio,
// and its alert says why in the server's words.
TEST_F(Facade, ARecordingTheServerRefusesIsShownOnTheReceiverWithTheReason)
{
    PulseTestServer pulse({kNullSink});
    ASSERT_TRUE(pulse.ok());
    SourceFiller filler("Mirrovane.monitor");
    ASSERT_TRUE(filler.full) << "the loopback sink's monitor could not be filled";
    Shairport shairport(pulse.dir(), nullptr, 47000);
    ASSERT_TRUE(SpinUntil([] { return Listening(47000); }));
    TestPresenter presenter;
    TestDelegate delegate;
    MVConnectionControllerFacade facade(Options(&presenter));
    facade.setDelegate(&delegate);
    facade.setAudioOnly(true);
    ::MVDevice *device = facade.pinlinkWithCode(QStringLiteral("!2RKF1HN"));
    ASSERT_NE(device, nullptr);
    facade.connectToDevice(device);
    ASSERT_TRUE(SpinUntil([&] { return delegate.disconnects.load() >= 1; }, 30s));
    EXPECT_FALSE(facade.isDeviceConnected(device));
    // The engine's record, read through a copy taken under its lock.
    ::MVDevice *copy = MVConnectionControllerCopyDevice(facade.controller(), device);
    ASSERT_NE(copy, nullptr);
    const int32_t error = copy->hasError;
    MVDeviceRelease(copy);
    EXPECT_EQ(error, kMVConnectionErrorAudioCapture);
    facade.displayErrorType(error, device);
    ASSERT_EQ(presenter.messages.size(), 1u);
    EXPECT_TRUE(
        presenter.messages[0].startsWith(QStringLiteral("The system's audio could not be recorded for ")))
        << presenter.messages[0].toStdString();
    EXPECT_TRUE(presenter.messages[0].endsWith(
        QStringLiteral(": the sound server did not record Mirrovane.monitor (Too large).")))
        << presenter.messages[0].toStdString();
    EXPECT_EQ(presenter.buttons[0], QStringList{QStringLiteral("Ok")});
    facade.disconnectFromAllDevices();
    MVDeviceRelease(device);
}

TEST_F(Facade, NowPlayingReachesTheReceiversWithTrackAndArtistInPlace) {
    TestPresenter presenter;
    TestDelegate delegate;
    MVConnectionControllerFacade facade(Options(&presenter));
    facade.setDelegate(&delegate);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(facade.controller());
    auto song = [&](const char *key) -> std::string {
        TWDictionary *info = MVNetworkClientCopySongInfo(hub);
        TWObject *value = info ? TWDictionaryObjectForCKey(info, key) : nullptr;
        std::string text = value && TWObjectGetType(value) == kTWObjectTypeString
                               ? TWStringCString((TWString *)value)
                               : (value ? "(data)" : "");
        if (info) TWObjectRelease((TWObject *)info);
        return text;
    };
    auto artwork = [&]() -> QImage {
        TWDictionary *info = MVNetworkClientCopySongInfo(hub);
        TWData *data = info ? (TWData *)TWDictionaryObjectForCKey(info, "artwork") : nullptr;
        QImage image;
        if (data) {
            const QByteArray bytes((const char *)TWDataGetBytes(data), int(TWDataGetLength(data)));
            EXPECT_TRUE(bytes.startsWith("\x89PNG\r\n\x1a\n")) << "receivers are told it is PNG";
            image = QImage::fromData(bytes, "PNG");
        }
        if (info) TWObjectRelease((TWObject *)info);
        return image;
    };

    // What players give: a large JPEG.
    QImage cover(1200, 900, QImage::Format_RGB32);
    cover.fill(QColor(200, 40, 40));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(cover.save(&buffer, "JPEG"));

    facade.musicControllerUpdatedState(nullptr, kMVPlayerStatePlaying, "Song", "Singer", "", cover, jpeg);
    EXPECT_EQ(song("track"), "Song");
    EXPECT_EQ(song("artist"), "Singer");
    EXPECT_EQ(song("album"), "") << "an empty album is sent as none";
    const QImage sent = artwork();
    EXPECT_EQ(sent.size(), QSize(600, 450));
    EXPECT_EQ(delegate.states.load(), 0) << "the interface hears of it only in audio-only mode";

    // Paused: nothing new is sent; stopped: the information is cleared.
    facade.setAudioOnly(true);
    facade.musicControllerUpdatedState(nullptr, kMVPlayerStatePaused, "Other", "Band", "Album", QImage(), {});
    EXPECT_EQ(song("track"), "Song");
    EXPECT_EQ(delegate.states.load(), 1);
    EXPECT_EQ(delegate.track, QStringLiteral("Other"));
    facade.musicControllerUpdatedState(nullptr, kMVPlayerStateStopped, "", "", "", QImage(), {});
    EXPECT_EQ(song("track"), "");
    EXPECT_EQ(song("artwork"), "");
    facade.setAudioOnly(false);
}

// A real player on the session bus, with a JPEG cover as players give it.
TEST_F(Facade, NowPlayingFromAnMprisPlayerSendsItsCoverAsPng) {
    PrivateSession session(false);
    ASSERT_TRUE(session.ok()) << session.error();
    PulseTestServer pulse({kNullSink});
    ASSERT_TRUE(pulse.ok());
    const std::string pipePath = pulse.dir() + "/metadata.pipe";
    ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
    const int pipeFd = open(pipePath.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pipeFd, 0);
    AtScopeEnd closePipe([&] { close(pipeFd); });
    Shairport shairport(pulse.dir(), nullptr, kShairportPort, pipePath);
    ASSERT_TRUE(SpinUntil([] { return Listening(kShairportPort); }));
    QImage cover(800, 800, QImage::Format_RGB32);
    cover.fill(QColor(30, 160, 60));
    const QString coverPath = g_folder->path() + QStringLiteral("/cover.jpg");
    ASSERT_TRUE(cover.save(coverPath, "JPEG"));
    QFile jpeg(coverPath);
    ASSERT_TRUE(jpeg.open(QIODevice::ReadOnly));
    ASSERT_TRUE(jpeg.read(3).startsWith("\xff\xd8\xff"));

    QProcess player;
    player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    player.start(QStringLiteral("/usr/bin/python3"),
                 {QString::fromUtf8(MV_SOURCE_DIR) + QStringLiteral("/tests/Mirrovane/mpris_player.py"),
                  QStringLiteral("facadetest"), QStringLiteral("Playing"), QStringLiteral("Night Song"),
                  QStringLiteral("The Singer"), QStringLiteral("Record"), QUrl::fromLocalFile(coverPath).toString()});
    ASSERT_TRUE(player.waitForStarted(10000));
    ASSERT_TRUE(PrivateSession::waitForName(QStringLiteral("org.mpris.MediaPlayer2.facadetest")));

    TestPresenter presenter;
    MVConnectionControllerFacadeOptions options = Options(&presenter);
    options.startMusicMonitor = true;
    MVConnectionControllerFacade facade(options);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(facade.controller());
    std::string track, artist;
    QByteArray art;
    const bool arrived = SpinUntil([&] {
        TWDictionary *info = MVNetworkClientCopySongInfo(hub);
        if (!info) return false;
        auto text = [&](const char *key) {
            TWObject *v = TWDictionaryObjectForCKey(info, key);
            return v && TWObjectGetType(v) == kTWObjectTypeString ? std::string(TWStringCString((TWString *)v))
                                                                  : std::string();
        };
        track = text("track");
        artist = text("artist");
        TWData *data = (TWData *)TWDictionaryObjectForCKey(info, "artwork");
        art = data ? QByteArray((const char *)TWDataGetBytes(data), int(TWDataGetLength(data))) : QByteArray();
        TWObjectRelease((TWObject *)info);
        return !track.empty() && !art.isEmpty();
    }, 60s);
    ASSERT_TRUE(arrived) << "the player's song never reached the engine";

    // The AirPlay audio receiver gets the cover, as a PNG body.
    ::MVConnectionController *engine = facade.controller();
    HeldDevice device(TypedDevice("Shairport", "127.0.0.1"));
    ASSERT_TRUE(MVConnectionControllerAddActiveDevice(engine, device.get()));
    StartAudio(engine);
    QByteArray stream;
    std::map<QByteArray, QByteArray> told;  // metadata code -> body
    const QRegularExpression item(QStringLiteral(
        "<item><type>([0-9a-f]{8})</type><code>([0-9a-f]{8})</code><length>(\\d+)</length>"
        "(?:\\s*<data encoding=\"base64\">\\s*([^<]*)</data>)?\\s*</item>"));
    const bool received = SpinUntil([&] {
        char chunk[65536];
        for (ssize_t n; (n = read(pipeFd, chunk, sizeof chunk)) > 0;) stream.append(chunk, int(n));
        for (auto m = item.globalMatch(QString::fromLatin1(stream)); m.hasNext();) {
            const auto match = m.next();
            told[QByteArray::fromHex(match.captured(2).toLatin1())] =
                QByteArray::fromBase64(match.captured(4).toLatin1());
        }
        return told.count("PICT") && !QImage::fromData(told["PICT"], "PNG").isNull();
    }, 60s);
    facade.disconnectFromDevice(device.get());
    device.reset();
    player.kill();
    player.waitForFinished(10000);
    closePipe.Now();
    ASSERT_TRUE(received) << "the receiver got no cover";
    EXPECT_TRUE(told["PICT"].startsWith("\x89PNG\r\n\x1a\n")) << "the body is a PNG";
    EXPECT_FALSE(QImage::fromData(told["PICT"], "PNG").isNull());
    EXPECT_EQ(track, "Night Song");
    EXPECT_EQ(artist, "The Singer");
    ASSERT_TRUE(art.startsWith("\x89PNG\r\n\x1a\n")) << "the JPEG cover is sent as PNG";
    const QImage sent = QImage::fromData(art, "PNG");
    ASSERT_FALSE(sent.isNull());
    const QColor middle = sent.pixelColor(sent.width() / 2, sent.height() / 2);
    EXPECT_NEAR(middle.green(), 160, 12);
    EXPECT_NEAR(middle.red(), 30, 12);
}

// A sound server as a fresh login has it, without the loopback sink: the
// facade makes the sink as it starts, and Audio Only reaches shairport-sync
// with the tone the system plays, without the preferences' install button.
TEST_F(Facade, LaunchMakesTheMissingLoopbackSinkAndAudioOnlyPlays) {
    PulseTestServer pulse({"module-null-sink sink_name=speakers"});
    ASSERT_TRUE(pulse.ok());
    PulseTestServer::Run("pactl set-default-sink speakers");
    ASSERT_EQ(PulseTestServer::Run("pactl list short sinks").find("Mirrovane"), std::string::npos);
    Shairport shairport(pulse.dir(), nullptr);
    ASSERT_TRUE(SpinUntil([] { return Listening(kShairportPort); }));
    TestPresenter presenter;
    TestDelegate delegate;
    MVConnectionControllerFacade facade(Options(&presenter));
    facade.setDelegate(&delegate);
    EXPECT_NE(PulseTestServer::Run("pactl list short sinks").find("Mirrovane"), std::string::npos);
    // The capture back end follows the sink that came after it.
    ASSERT_TRUE(SpinUntil([&] { return MVAudioCapturePulseIsOk(facade.audioCapture()); }));

    facade.setAudioOnly(true);
    HeldDevice device(TypedDevice("Shairport", "127.0.0.1"));
    device->audioPort = kShairportPort;
    facade.connectToDevice(device.get());
    ASSERT_TRUE(SpinUntil([&] { return delegate.connects.load() >= 1; }, 30s));
    EXPECT_TRUE(SpinUntil([] { return PulseTestServer::Run("pactl get-default-sink") == "Mirrovane"; }));

    const std::string tone = pulse.MakeTone(1000, 4.0, 0.5);
    PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(tone));
    // shairport-sync plays about two seconds behind: six seconds hold the tone.
    EXPECT_TRUE(SpinUntil([&] { return QFileInfo(QString::fromStdString(shairport.output)).size() > 44100 * 4 * 6; },
                          30s));
    EXPECT_NEAR(HeardToneFrequency(shairport.output), 1000.0, 20.0);
    EXPECT_TRUE(presenter.messages.empty()) << "no alert on the way";

    facade.disconnectFromAllDevices();
    ASSERT_TRUE(SpinUntil([&] { return !facade.isAnyDeviceActive(); }));
}

namespace {

// Our remote-control client, paired through the engine with the code it
// shows; it keeps the cursor flag of the last status the program sent it.
struct Phone {
    EPRemoteClient *client = EPRemoteClientCreateWithStoreName("com.tarnwick.facade-phone");
    std::atomic<int> admitted{0}, statuses{0}, showsCursor{-1};
    Phone() {
        TWString *name = Str("Facade Phone");
        EPRemoteSetRemoteName(client, name);
        TWStringRelease(name);
        EPRemoteClientSetCallbackContext(client, this);
        EPRemoteClientSetConnectedCallback(client, [](EPRemoteClient *, void *c) { static_cast<Phone *>(c)->admitted++; });
        EPRemoteClientSetReceivedRemoteCommandCallback(
            client, [](EPRemoteClient *, TWString *command, TWObject *data, void *c) {
                auto *self = static_cast<Phone *>(c);
                if (!command || std::strcmp(TWStringCString(command), "kMVRemoteStatus") != 0) return;
                TWDictionary *status = data ? TWObjectAsDictionary(data) : nullptr;
                TWObject *cursor = status ? TWDictionaryObjectForCKey(status, "kMVRemoteShowMouseCursor") : nullptr;
                if (!cursor) return;
                self->showsCursor = TWNumberBoolValue(cursor) ? 1 : 0;
                self->statuses++;
            });
    }
    ~Phone() { EPRemoteClientDestroy(client); }
};

// Engine-level pairing: the request is noted on the engine's thread and
// answered from the test's.
std::atomic<int> g_pairingRequests{0};

void PairPhone(::MVConnectionController *engine, Phone &phone) {
    g_pairingRequests = 0;
    MVConnectionControllerSetRemoteCallbacks(
        engine, [](::MVConnectionController *, TWString *, int32_t attempt, void *) {
            if (attempt != -1) g_pairingRequests++;
        },
        nullptr, nullptr, nullptr, nullptr);
    if (!MVConnectionControllerIsRemoteEnabled(engine)) MVConnectionControllerSetRemoteEnabled(engine, true);
    ASSERT_TRUE(SpinUntil([] { return Listening(kMVConnectionControllerRemotePort); }));
    ASSERT_EQ(EPRemoteClientConnectToRemote(phone.client, "127.0.0.1", kMVConnectionControllerRemotePort), 0);
    ASSERT_TRUE(SpinUntil([] { return g_pairingRequests.load() > 0; }));
    TWString *code = nullptr;
    ASSERT_TRUE(SpinUntil([&] { return (code = EPRemoteClientGetPairCode(phone.client)) != nullptr; }));
    MVConnectionControllerVerifyRemoteAuthCode(engine, code);
    ASSERT_TRUE(SpinUntil([&] { return phone.admitted.load() == 1; }));
}

}  // namespace

// The cursor setting reaches the engine: the stored "no" at start and each
// change of the toggle, which the phone's status follows.
TEST_F(Facade, CursorSettingReachesTheEngineAndThePhone) {
    MVSettingsManager::sharedManager()->setShowMouseCursor(false);
    TestPresenter presenter;
    MVConnectionControllerFacade facade(Options(&presenter));
    ::MVConnectionController *engine = facade.controller();
    ASSERT_NE(engine, nullptr);
    EXPECT_FALSE(facade.showMouseCursor());
    EXPECT_FALSE(MVConnectionControllerGetShowMouse(engine)) << "the stored choice did not reach the engine";

    Phone phone;
    PairPhone(engine, phone);
    ASSERT_TRUE(SpinUntil([&] { return phone.statuses.load() > 0; }));
    EXPECT_EQ(phone.showsCursor.load(), 0) << "the phone is told the cursor shows";

    for (bool show : {true, false}) {
        SCOPED_TRACE(show);
        const int before = phone.statuses.load();
        facade.setShowMouseCursor(show);
        EXPECT_EQ(MVConnectionControllerGetShowMouse(engine), show);
        EXPECT_EQ(MVSettingsManager::sharedManager()->showMouseCursor(), show);
        EXPECT_TRUE(SpinUntil([&] { return phone.statuses.load() > before && phone.showsCursor.load() == int(show); }));
    }
    EPRemoteClientDisconnect(phone.client);
    MVConnectionControllerSetRemoteCallbacks(engine, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The statistics hosts stored in the settings reach the engine before the
// tracker starts, and a change reaches the running tracker; with no host the
// tracker has none (nothing is sent).
TEST_F(Facade, StatisticsHostsReachTheEngineAtStartAndWhenChanged) {
    MVSettingsManager *settings = MVSettingsManager::sharedManager();
    settings->setStatsHost(QStringLiteral("http://127.0.0.1:18081"));
    settings->setStatsQAHost(QStringLiteral("http://127.0.0.1:18082"));
    settings->setEnableStatsTracking(true);
    TestPresenter presenter;
    MVConnectionControllerFacade facade(Options(&presenter));
    ::MVConnectionController *engine = facade.controller();
    ASSERT_NE(engine, nullptr);
    auto trackerHost = [engine]() -> std::string {
        TWStatsTracker *tracker = MVConnectionControllerCopyStatsTracker(engine);
        if (!tracker) return "(no tracker)";
        TWString *host = TWStatsTrackerGetDestinationHost(tracker);
        std::string text = host ? TWStringCString(host) : "(no host)";
        TWStatsTrackerRelease(tracker);
        return text;
    };
    EXPECT_EQ(trackerHost(), "127.0.0.1:18081");

    const struct {
        const char *production, *expected;
    } changes[] = {{"http://127.0.0.1:18083", "127.0.0.1:18083"}, {"", "(no host)"}};
    for (const auto &change : changes) {
        SCOPED_TRACE(change.production);
        facade.setStatsHosts(QString::fromLatin1(change.production), QStringLiteral("http://127.0.0.1:18082"));
        EXPECT_EQ(trackerHost(), change.expected);
        EXPECT_EQ(settings->statsHost(), QString::fromLatin1(change.production));
    }
    // Switched off and on again: still the host last set.
    facade.setStatsHosts(QStringLiteral("http://127.0.0.1:18084"), QString());
    facade.setEnableStatTracking(false);
    EXPECT_EQ(trackerHost(), "(no tracker)");
    facade.setEnableStatTracking(true);
    EXPECT_EQ(trackerHost(), "127.0.0.1:18084");
    facade.setEnableStatTracking(false);
    settings->setEnableStatsTracking(false);
    facade.setStatsHosts(QString(), QString());
}

namespace {

// Stands for the status window: it clears the facade's delegate when it goes,
// as the window's content does. One statistics report is held on an engine
// thread from its start until the window has gone (or, when the clearing
// waits for it, a short while), and then counts into the window's memory.
struct Handshake {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, gone = false;
};

struct GoingDelegate : TestDelegate {
    MVConnectionControllerFacade *facade;
    Handshake *handshake;
    std::unique_ptr<int> reports = std::make_unique<int>(0);
    GoingDelegate(MVConnectionControllerFacade *f, Handshake *h) : facade(f), handshake(h) { facade->setDelegate(this); }
    ~GoingDelegate() override {
        if (facade->delegate() == this) facade->setDelegate(nullptr);
        reports.reset();
        std::lock_guard<std::mutex> hold(handshake->lock);
        handshake->gone = true;
        handshake->changed.notify_all();
    }
    void connectionControllerHasStats(MVConnectionControllerFacade *f, const QString &) override {
        int *counter = reports.get();
        Handshake *h = handshake;  // the test's, not the window's
        {
            std::lock_guard<std::mutex> hold(h->lock);
            h->entered = true;
            h->changed.notify_all();
        }
        // Until the window has begun to go: the delegate is cleared.
        while (f->delegate() != nullptr) std::this_thread::sleep_for(1ms);
        std::unique_lock<std::mutex> hold(h->lock);
        h->changed.wait_for(hold, 300ms, [h] { return h->gone; });
        ++*counter;
    }
};

}  // namespace

// The status window going (the program quitting) while an engine thread is
// inside one of its calls: clearing the delegate waits for the call, so the
// call never runs in freed memory.
TEST_F(Facade, DelegateClearedWhileAnEngineCallRunsWaitsForIt) {
    TestPresenter presenter;
    MVConnectionControllerFacade facade(Options(&presenter));
    ::MVConnectionController *engine = facade.controller();
    ASSERT_NE(engine, nullptr);
    Handshake handshake;
    auto window = std::make_unique<GoingDelegate>(&facade, &handshake);
    const MVConnectionControllerCallbacks callbacks = MVConnectionControllerGetCallbacks(engine);
    ASSERT_NE(callbacks.hasStats, nullptr);
    std::thread engineThread([&] {
        TWString *text = Str("fps: 30");
        callbacks.hasStats(engine, text, callbacks.context);
        TWStringRelease(text);
    });
    {
        std::unique_lock<std::mutex> hold(handshake.lock);
        ASSERT_TRUE(handshake.changed.wait_for(hold, 20s, [&] { return handshake.entered; }));
    }
    window.reset();
    engineThread.join();
    EXPECT_TRUE(handshake.gone);
    EXPECT_EQ(facade.delegate(), nullptr);
}
