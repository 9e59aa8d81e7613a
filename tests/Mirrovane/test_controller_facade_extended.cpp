// The extended desktop chosen through the controller facade, over the real
// engine inside the private test network, on a private Xvfb that starts at
// 3840 x 1080 with its output switched to 1920 x 1080 (Xvfb cannot grow past
// its start size). The monitor "MIRROVANE-EXT" is made by the capture thread
// when capture runs and removed when it stops; a receiver chosen meanwhile
// waits on the active list and connects (shairport-sync takes audio only).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Mirrovane/MVAlert.h"
#include "Mirrovane/MVConnectionControllerFacade.h"
#include "capture/linux/MVX11DisplayItems.h"
#include "capture/pulse_test_server.h"
#include "capture/x11_test_env.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "mirrovane-common/MVConnectionController.h"
#include "test-env/held.h"
#include "test-env/private_network.h"
#include "test-env/shairport.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

using namespace std::chrono_literals;
using x11test::Shell;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

class Folder : public testing::Environment {
  public:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        qputenv("MIRROVANE_CONFIG_DIR", (dir_.path() + QStringLiteral("/config")).toUtf8());
    }

  private:
    QTemporaryDir dir_;
};
testing::Environment *const g_folder = testing::AddGlobalTestEnvironment(new Folder);

bool SpinUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// No alert is expected here; any that comes is answered with its first button.
struct FirstButton : MVConnectionControllerPresenter {
    std::vector<QString> messages;
    int runAlert(MVAlert *alert) override {
        messages.push_back(alert->messageText());
        return int(kMVAlertFirstButtonReturn);
    }
    void endAlert(MVAlert *) override {}
};

const int kShairportPort = 7024;
const char *kNullSink =
    "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane format=float32le rate=44100 "
    "channels=2";

// The monitor's line of `xrandr --listmonitors`, empty without it.
std::string MonitorLine() {
    const std::string monitors = Shell("xrandr --listmonitors");
    const size_t at = monitors.find(kMVExtendedMonitorName);
    if (at == std::string::npos) return "";
    const size_t end = monitors.find('\n', at);
    return monitors.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

uint32_t InfoDisplay(MVConnectionControllerFacade &facade, int32_t *type) {
    TWDictionary *info = facade.newCaptureInfo();
    *type = TWNumberSInt32Value(TWDictionaryObjectForCKey(info, "captureType"));
    const uint32_t display = uint32_t(TWNumberUInt64Value(TWDictionaryObjectForCKey(info, "activeDisplay")));
    TWObjectRelease((TWObject *)info);
    return display;
}

}  // namespace

TEST(FacadeExtended, MonitorComesWithCaptureAndTheWaitingReceiverConnects) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    // The programs register the H.264 encoder at start: without it the capture
    // would end at once, taking the monitor with it.
    ASSERT_TRUE(TWH264X264EncoderRegister());
    ASSERT_TRUE(std::getenv("MV_XVFB_RUNNING"));
    Shell("xrandr --newmode 1920x1080 148.5 1920 2008 2052 2200 1080 1084 1089 1125 2>/dev/null;"
          "xrandr --addmode screen 1920x1080 2>/dev/null;"
          "xrandr --output screen --mode 1920x1080 --fb 1920x1080");
    ASSERT_NE(Shell("xwininfo -root").find("Width: 1920"), std::string::npos);

    PulseTestServer pulse({kNullSink});
    ASSERT_TRUE(pulse.ok());
    ShairportOptions o;
    o.dir = pulse.dir();
    o.port = kShairportPort;
    o.udpPortBase = 6350;
    o.name = "MV Extended Test";
    o.arguments = {"-v"};
    ShairportPeer shairport(o);
    ASSERT_TRUE(SpinUntil([] { return !Shell("ss -ltnH 'sport = :7024'").empty(); }));

    FirstButton presenter;
    MVConnectionControllerFacadeOptions options;
    options.presenter = &presenter;
    options.startMusicMonitor = false;
    MVConnectionControllerFacade facade(options);
    ::MVConnectionController *engine = facade.controller();
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(engine);

    // Chosen, but nothing captures yet: no monitor, and the facade knows none.
    facade.extendDisplay();
    EXPECT_EQ(facade.activeCaptureType(), int32_t(kMVCaptureTypeExtendedDesktop));
    int32_t type = -1;
    InfoDisplay(facade, &type);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(MonitorLine(), "");
    EXPECT_EQ(facade.realExtDisplay(), 0u);

    // A receiver chosen now waits on the active list for the extended desktop;
    // the new capture information starts its connection, which for an
    // audio-only AirPlay receiver is audio alone.
    Held<::MVDevice, MVDeviceRelease> device(MVDeviceCreate());
    device->deviceType = kMVDeviceTypeThirdPartyAirPlay;
    device->supportedProtocols = kMVDeviceProtocolAirPlayAudio;
    device->audioPort = kShairportPort;
    device->isAudioOnly = true;
    TWString *name = TWStringWithCString("Shairport", 9), *address = TWStringWithCString("127.0.0.1", 9);
    MVDeviceSetName(device.get(), name);
    MVDeviceSetAddress(device.get(), address);
    TWStringRelease(name);
    TWStringRelease(address);
    facade.connectToDevice(device.get());
    EXPECT_TRUE(facade.isDeviceActive(device.get()));
    ASSERT_TRUE(SpinUntil([&] { return facade.isDeviceConnected(device.get()); }))
        << "audio to shairport-sync";
    EXPECT_EQ(MonitorLine(), "") << "no capture runs for an audio-only receiver";

    // Capture runs (a remote watching the screen): the capture thread makes
    // the monitor beside the screen, the facade hears of it and mirrors it.
    MVNetworkClientEnableVideoCapture(hub, true);
    ASSERT_TRUE(SpinUntil([] { return !MonitorLine().empty(); }));
    const std::string line = MonitorLine();
    EXPECT_NE(line.find("1920/"), std::string::npos) << line;
    EXPECT_NE(line.find("+1920+0"), std::string::npos) << line;
    ASSERT_TRUE(SpinUntil([&] { return facade.realExtDisplay() != 0; }));
    EXPECT_EQ(facade.activeDisplay(), facade.realExtDisplay());
    EXPECT_EQ(InfoDisplay(facade, &type), facade.realExtDisplay());
    EXPECT_EQ(type, 1);
    for (const MVDisplay &d : facade.displays()) EXPECT_NE(d.displayId, facade.realExtDisplay()) << "not listed";
    EXPECT_EQ(facade.captureItemName(), QStringLiteral("Extending Desktop"));
    EXPECT_TRUE(facade.isDeviceConnected(device.get()));
    EXPECT_TRUE(presenter.messages.empty());

    // Stop: the monitor and the added screen area are gone, and so is the
    // facade's view of them; the source stays the extended desktop.
    facade.disconnectFromAllDevices();
    MVNetworkClientEnableVideoCapture(hub, false);
    EXPECT_TRUE(SpinUntil([] { return MonitorLine().empty(); })) << MonitorLine();
    EXPECT_TRUE(SpinUntil([&] { return facade.realExtDisplay() == 0; }));
    EXPECT_NE(Shell("xwininfo -root").find("Width: 1920"), std::string::npos);
    EXPECT_EQ(facade.activeCaptureType(), int32_t(kMVCaptureTypeExtendedDesktop));
}
