// The status window with the real facade and engine, on Xvfb (xcb platform)
// inside the private network, with openbox as window manager and trayer as
// tray host: a click on the icon shows the tray with its rows drawn (a
// receiver published in the private network appears), hovering a display
// row with two monitors outlines it, the gear menu's Quit reaches the
// application, the remote indicator shows a remote's name as text, and a
// Pin Link code typed into the field connects shairport-sync.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <QFileInfo>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "Mirrovane/MVConnectionControllerFacade.h"
#include "Mirrovane/MVDisplayOverlayWindow.h"
#include "Mirrovane/MVPinlinkCell.h"
#include "Mirrovane/MVStatusApplication.h"
#include "Mirrovane/MVStatusItemTableViewCell.h"
#include "Mirrovane/MVStatusItemView.h"
#include "Mirrovane/MVStatusItemWindowController.h"
#include "Mirrovane/MVStatusWindowTableView.h"
#include "capture/pulse_test_server.h"
#include "capture/x11_test_env.h"
#include "qt-test/qt_test_support.h"
#include "test-env/held.h"
#include "test-env/private_network.h"
#include "test-env/shairport.h"
#include "test-env/tone_frequency.h"
#include "twfoundation/logger/TWLog.h"

extern "C" const char *mv_artefacts_dir(void);  // MV_ARTEFACTS_DIR (the build writes it)

using x11test::Client;
using x11test::Shell;

namespace {
const bool g_inPrivateNetwork = reexecInPrivateNetwork();

struct Application : MVStatusApplication {
    MVStatusItemView *view = nullptr;
    int terminated = 0;
    MVStatusItemView *statusView() const override { return view; }
    void terminate() override { ++terminated; }
};

// Answers every alert at once (none is expected).
struct QuietPresenter : MVConnectionControllerPresenter {
    int runAlert(MVAlert *) override { return 1000; }
    void endAlert(MVAlert *) override {}
};

bool Viewable(WId window)
{
    return Shell("xwininfo -id " + std::to_string(window) + " 2>/dev/null").find("IsViewable") !=
           std::string::npos;
}

void Click(QPoint at)
{
    Shell("xdotool mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1");
}

void Move(QPoint at)
{
    Shell("xdotool mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()));
}

QString Artefact(const QString &name)
{
    const QString dir = QString::fromUtf8(MV_ARTEFACTS_DIR);
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

// The root window as the X server shows it (import, as a person's
// screenshot would be taken).
QImage ImportRoot(const QString &name)
{
    const QString file = Artefact(name);
    Shell("import -window root '" + file.toStdString() + "'");
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// Pixels in the area that differ clearly from the colour at its top left
// (the row's background): the icon's line art.
int InkPixels(const QImage &shot, QRect area)
{
    const QColor background = qttest::Pixel(shot, area.left(), area.top());
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (!qttest::Near(qttest::Pixel(shot, x, y), background, 40)) ++count;
    return count;
}

// A second link with an address, so that the network counts as there.
void AddNetworkLink()
{
    Shell("ip link show mvst0 >/dev/null 2>&1 || (ip link add mvst0 type veth peer name mvst1 && "
          "ip addr add 10.77.0.1/24 dev mvst0 && ip link set mvst0 up && ip link set mvst1 up)");
}

TEST(StatusWindowXcb, TrayRowsOutlineGearAndRemote)
{
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    AddNetworkLink();
    Shell("xsetroot -solid '#286e3c'");
    // Two monitors side by side.
    Shell("xrandr --setmonitor LEFT 1600/423x1080/286+0+0 screen 2>/dev/null");
    Shell("xrandr --setmonitor RIGHT 1600/423x1080/286+1600+0 none 2>/dev/null");
    x11test::WindowManager wm;
    ASSERT_TRUE(wm.failure.empty()) << wm.failure;
    Client trayHost("trayer --edge top --align right --widthtype request --height 24 --SetDockType true "
                    "--SetPartialStrut true --transparent false --tint 0x303030 --expand false");
    ASSERT_TRUE(qttest::WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30000));
    // A receiver in the private network.
    Client receiver("avahi-publish -s 'AABBCCDDEEFF@Kitchen' _raop._tcp 5000 txtvers=1 ch=2 cn=0,1 et=0,1 "
                    "sv=false tp=UDP sm=false ss=16 sr=44100 vn=3 am=AudioAccessory1,1");

    QuietPresenter presenter;
    MVConnectionControllerFacadeOptions options;
    options.presenter = &presenter;
    options.startMusicMonitor = false;
    MVConnectionControllerFacade facade(options);
    QSystemTrayIcon icon;
    MVStatusItemView view(&icon);
    Application app;
    app.view = &view;
    MVStatusApplication::setShared(&app);
    AtScopeEnd unshare([] { MVStatusApplication::setShared(nullptr); });
    MVStatusItemWindowController controller(&view, &facade);
    view.setTarget(&controller);
    view.setAction([&controller](TWStatusItemView *sender) {
        if (sender->isHighlighted())
            controller.show();
        else
            controller.hide(false);
    });
    icon.show();
    ASSERT_TRUE(qttest::WaitFor([&] { return icon.geometry().isValid() && icon.geometry().width() > 0; }, 30000))
        << "the icon never docked";
    QTest::qWait(300);

    // A click on the icon maps the tray; the receiver shows up in its list.
    Click(icon.geometry().center());
    ASSERT_TRUE(qttest::WaitFor([&] { return controller.isShowing() && Viewable(controller.panel()->winId()); }));
    MVStatusWindowTableView *content = controller.tableView();
    EXPECT_TRUE(qttest::WaitFor(
        [&] {
            for (const auto &row : content->items()) {
                auto *cell = qobject_cast<MVStatusItemTableViewCell *>(row.get());
                if (cell && cell->label()->text().contains(QStringLiteral("Kitchen"))) return true;
            }
            return false;
        },
        30000))
        << "no receiver row";
    QTest::qWait(400);
    const QImage shot = ImportRoot(QStringLiteral("status-window-xcb.png"));
    ASSERT_FALSE(shot.isNull());
    // Every display row and the receiver row show their icon's line art.
    std::vector<MVStatusItemTableViewCell *> rows;
    for (const auto &row : content->staticItems())
        if (auto *cell = qobject_cast<MVStatusItemTableViewCell *>(row.get())) rows.push_back(cell);
    for (const auto &row : content->items())
        if (auto *cell = qobject_cast<MVStatusItemTableViewCell *>(row.get())) rows.push_back(cell);
    ASSERT_GE(rows.size(), 7u);
    for (MVStatusItemTableViewCell *row : rows) {
        const QRect area(row->iconView()->mapToGlobal(QPoint(0, 0)), row->iconView()->size());
        EXPECT_GT(InkPixels(shot, area), 20) << row->label()->text().toStdString() << " at " << area.x() << ","
                                             << area.y();
    }

    // Hovering a display row with two monitors outlines that display.
    ASSERT_EQ(facade.displays().size(), 2u);
    MVStatusItemTableViewCell *secondDisplay = rows.at(1);
    ASSERT_EQ(secondDisplay->style(), 0);
    Move(secondDisplay->mapToGlobal(secondDisplay->rect().center()));
    EXPECT_TRUE(qttest::WaitFor([&] { return content->displayOverlay() && content->displayOverlay()->isShowing(); }))
        << "no outline";
    if (content->displayOverlay() && content->displayOverlay()->isShowing()) {
        const QRect outline = content->displayOverlay()->controller()->window()->geometry();
        EXPECT_EQ(outline.x(), 1600) << "the second monitor";
    }

    // A remote's name is text in the indicator's tooltip.
    controller.setRemoteCount(1);
    controller.setRemoteName(QStringLiteral("<i>Ann</i>"));
    EXPECT_EQ(controller.remoteIconName(), QStringLiteral("Remote-On"));
    EXPECT_EQ(qttest::ShownToolTip(controller.remoteButton()->toolTip()), QStringLiteral("Remote Connected: <i>Ann</i>"));

    // The gear opens its menu; Quit ends the application.
    Click(controller.btnSettings()->mapToGlobal(controller.btnSettings()->rect().center()));
    ASSERT_TRUE(qttest::WaitFor([&] { return controller.settingsMenu() && controller.settingsMenu()->isShowing(); }));
    TWTableViewCell *quit = controller.settingsMenu()->items().back().get();
    QTest::qWait(300);
    ImportRoot(QStringLiteral("status-window-xcb-gear.png"));
    Click(quit->mapToGlobal(quit->rect().center()));
    EXPECT_TRUE(qttest::WaitFor([&] { return app.terminated == 1; })) << "Quit did not reach the application";
    unshare.Now();
}
// shairport-sync on 127.0.0.1:47000 (the port an AirPlay 1 Pin Link code
// names), writing what it plays into a file.
struct Shairport {
    std::string output;
    ShairportPeer peer;
    explicit Shairport(const std::string &dir) : output(dir + "/shairport.raw"), peer(Options(dir, output)) {}
    static ShairportOptions Options(const std::string &dir, const std::string &output)
    {
        ShairportOptions o;
        o.dir = dir;
        o.port = 47000;
        o.udpPortBase = 6350;
        o.name = "MV Status Test";
        o.stdoutPath = output;
        o.flags = {"-u", "-v"}; // its log says what it did, for a failure
        return o;
    }
};

size_t FileSize(const std::string &path)
{
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    return ignored ? 0 : size_t(size);
}

bool Listening(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// A Pin Link code typed into the field with Return gives a connecting row,
// then a checked one (shairport-sync as the receiver, in audio-only mode);
// a tone played on the system's output then comes out of shairport-sync.
TEST(StatusWindowXcb, TypedCodeConnectsAndPlays)
{
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    // The engine's log goes to the console: ctest shows it when the test fails.
    TWLogEnableConsoleOutput();
    TWLogStart(kTWLogLevelInfo);
    AddNetworkLink();
    PulseTestServer pulse({"module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane "
                           "format=float32le rate=44100 channels=2"});
    ASSERT_TRUE(pulse.ok());
    Shairport shairport(pulse.dir());
    ASSERT_TRUE(qttest::WaitFor([] { return Listening(47000); }, 30000)) << "shairport-sync did not listen";
    x11test::WindowManager wm;
    ASSERT_TRUE(wm.failure.empty()) << wm.failure;
    QuietPresenter presenter;
    MVConnectionControllerFacadeOptions options;
    options.presenter = &presenter;
    options.startMusicMonitor = false;
    MVConnectionControllerFacade facade(options);
    facade.setAudioOnly(true);
    QSystemTrayIcon icon;
    MVStatusItemView view(&icon);
    MVStatusItemWindowController controller(&view, &facade);
    controller.show();
    ASSERT_TRUE(qttest::WaitFor([&] { return Viewable(controller.panel()->winId()); }));
    MVStatusWindowTableView *content = controller.tableView();
    // The code names a receiver the list already shows (shairport-sync
    // announces itself): wait for its row, so that the code connects it.
    ASSERT_TRUE(qttest::WaitFor(
        [&] {
            for (const auto &row : content->items()) {
                auto *cell = qobject_cast<MVStatusItemTableViewCell *>(row.get());
                if (cell && cell->label()->text() == QStringLiteral("MV Status Test")) return true;
            }
            return false;
        },
        30000))
        << "shairport-sync was not listed";
    TWTextField *field = content->pinlinkCell()->textField();
    Click(field->mapToGlobal(field->rect().center()));
    ASSERT_TRUE(qttest::WaitFor([&] { return field->hasFocus(); }, 30000))
        << "the code field never had the focus; the X focus is on "
        << Shell("xdotool getwindowfocus 2>&1") << x11test::DescribeX11("after a click on the code field");
    Shell("xdotool type --delay 30 '!2rkf1hn'");
    ASSERT_TRUE(qttest::WaitFor([&] { return field->text() == QStringLiteral("!2RKF1HN"); }, 30000))
        << "the field shows '" << field->text().toStdString() << "'; the X focus is on "
        << Shell("xdotool getwindowfocus 2>&1") << x11test::DescribeX11("after typing the code");
    Shell("xdotool key Return");
    ASSERT_TRUE(qttest::WaitFor([&] { return field->text().isEmpty(); }, 30000))
        << "the field still shows '" << field->text().toStdString() << "' after Return";
    // A new receiver gets its row at the top; one already listed (shairport-
    // sync also announces itself) is connected by the facade: either way a
    // row shows the connection going up.
    EXPECT_TRUE(qttest::WaitFor([&] {
        for (const auto &row : content->items()) {
            auto *cell = qobject_cast<MVStatusItemTableViewCell *>(row.get());
            if (cell && (cell->isConnecting() || cell->isChecked())) return true;
        }
        return false;
    }));
    EXPECT_TRUE(qttest::WaitFor(
        [&] {
            for (const auto &row : content->items()) {
                auto *cell = qobject_cast<MVStatusItemTableViewCell *>(row.get());
                if (cell && cell->isChecked() && !cell->isConnecting()) return true;
            }
            return false;
        },
        30000))
        << "no checked receiver row: " << [&] {
               std::string rows;
               for (const auto &row : content->items()) {
                   auto *cell = qobject_cast<MVStatusItemTableViewCell *>(row.get());
                   if (!cell) continue;
                   rows += cell->label()->text().toStdString() + (cell->isConnecting() ? " connecting" : "") +
                           (cell->isChecked() ? " checked" : "") + (cell->isError() ? " error" : "") + "; ";
               }
               return rows;
           }();
    {
        std::ifstream log(pulse.dir() + "/shairport.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        if (::testing::Test::HasFailure()) std::cerr << "shairport-sync's log:\n" << text << std::endl;
    }
    QTest::qWait(300);
    ImportRoot(QStringLiteral("status-window-xcb-connected.png"));

    // shairport-sync plays about two seconds behind: a four-second tone
    // leaves more than three seconds of it in the output.
    const std::string tone = pulse.MakeTone(1000, 4.0, 0.5);
    Shell("paplay --latency-msec=20 " + PulseTestServer::Quote(tone) + " >/dev/null 2>&1 &");
    EXPECT_TRUE(qttest::WaitFor([&] { return FileSize(shairport.output) > size_t(44100 * 4 * 3); }, 30000))
        << "shairport-sync's output stayed at " << FileSize(shairport.output) << " bytes";
    QTest::qWait(1500);
    EXPECT_NEAR(HeardToneFrequency(shairport.output), 1000.0, 30.0);

    facade.disconnectFromAllDevices();
}
} // namespace
