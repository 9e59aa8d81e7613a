// The status window's remote indicator in the program over the real engine
// and controller facade, on Xvfb (xcb platform) with openbox and trayer,
// inside the private test network: our remote-control client pairs under a
// name holding markup, the indicator's image turns to "on" (pixels of a
// root-window screenshot) and its tooltip shows the name as text; when the
// client leaves, the indicator shows "off" again.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolTip>

#include <atomic>
#include <cstdlib>
#include <string>

#include "app_fixture.h"
#include "apple-common/TWButton.h"
#include "capture/x11_test_env.h"
#include "mirrovane-app/MVAppWiring.h"
#include "mirrovane-common/MVConnectionControllerRemote.h"
#include "remote/EPRemoteClient.h"
#include "test-env/private_network.h"

extern "C" const char *mv_artefacts_dir(void);  // MV_ARTEFACTS_DIR (the build writes it)

using x11test::Client;
using x11test::Shell;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
Folder *const g_folder = static_cast<Folder *>(testing::AddGlobalTestEnvironment(new Folder));

const QString kPhoneName = QStringLiteral("<b>Phone</b> & Co");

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

// Our remote-control client under the given name.
struct Phone {
    EPRemoteClient *client = EPRemoteClientCreateWithStoreName("com.tarnwick.status-phone");
    std::atomic<int> admitted{0};
    explicit Phone(const QString &name)
    {
        TWString *n = S(name.toUtf8().constData());
        EPRemoteSetRemoteName(client, n);
        TWStringRelease(n);
        EPRemoteClientSetCallbackContext(client, this);
        EPRemoteClientSetConnectedCallback(
            client, [](EPRemoteClient *, void *c) { ++static_cast<Phone *>(c)->admitted; });
    }
    ~Phone() { EPRemoteClientDestroy(client); }
    QString code()
    {
        TWString *code = EPRemoteClientGetPairCode(client);
        return code ? QString::fromUtf8(TWStringCString(code)) : QString();
    }
};

QString Artefact(const QString &name)
{
    const QString dir = QString::fromUtf8(MV_ARTEFACTS_DIR);
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

// The root window as the X server shows it.
QImage ImportRoot(const QString &name)
{
    const QString file = Artefact(name);
    Shell("import -window root '" + file.toStdString() + "'");
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// The indicator: the bottom bar's button whose tooltip speaks of remotes.
TWButton *FindIndicator()
{
    for (QWidget *widget : QApplication::allWidgets()) {
        auto *button = qobject_cast<TWButton *>(widget);
        if (button && qttest::ShownToolTip(button->toolTip()) == QStringLiteral("No remote connected"))
            return button;
    }
    return nullptr;
}

QRect OnScreen(QWidget *widget)
{
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// Pixels of the area that differ clearly between two screenshots.
int Differing(const QImage &a, QRect areaA, const QImage &b, QRect areaB)
{
    int count = 0;
    for (int y = 0; y < areaA.height(); ++y)
        for (int x = 0; x < areaA.width(); ++x)
            if (!qttest::Near(qttest::Pixel(a, areaA.x() + x, areaA.y() + y),
                              qttest::Pixel(b, areaB.x() + x, areaB.y() + y), 40))
                ++count;
    return count;
}

// The root window once the widget shows settled: two screenshots in a row
// agree on its area, and the area is no longer the bare root background. A
// fixed pause is too short for a busy machine to map and paint the window.
QImage SettledShot(QWidget *widget, const QString &name, QRect *area)
{
    const QColor background(0x28, 0x6e, 0x3c);
    QImage last;
    QRect lastArea;
    for (int i = 0; i < 60; ++i) {
        QTest::qWait(200);
        const QRect now = OnScreen(widget);
        const QImage shot = ImportRoot(name);
        int bare = 0;
        for (int y = 0; y < now.height(); ++y)
            for (int x = 0; x < now.width(); ++x)
                if (qttest::Near(qttest::Pixel(shot, now.x() + x, now.y() + y), background, 12)) ++bare;
        if (!last.isNull() && now == lastArea && Differing(last, lastArea, shot, now) == 0 &&
            bare * 2 < now.width() * now.height()) {
            *area = now;
            return shot;
        }
        last = shot;
        lastArea = now;
    }
    *area = lastArea;
    return last;
}

} // namespace

TEST(AppRemoteStatusXcb, IndicatorFollowsTheRemote)
{
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ASSERT_NE(std::getenv("MV_XVFB_RUNNING"), nullptr);
    Shell("xsetroot -solid '#286e3c'");
    x11test::WindowManager wm;
    ASSERT_TRUE(wm.failure.empty()) << wm.failure;
    Client trayHost("trayer --edge top --align right --widthtype request --height 24 --SetDockType true "
                    "--SetPartialStrut true --transparent false --tint 0x303030 --expand false");
    ASSERT_TRUE(qttest::WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30000));

    auto delegate = std::make_unique<AppDelegate>(MVAppDefaultFactories());
    delegate->applicationDidFinishLaunching();
    MVAppEngine *engine = delegate->connectionController();
    ASSERT_NE(engine, nullptr);
    if (!engine->isRemoteEnabled()) engine->setRemoteEnabled(true);
    ASSERT_TRUE(qttest::WaitFor([] { return Listening(kMVConnectionControllerRemotePort); }, 30000));
    MVAppStatusWindow *status = delegate->statusItemWindowController();
    ASSERT_NE(status, nullptr);
    TWButton *indicator = FindIndicator();
    ASSERT_NE(indicator, nullptr);
    auto showStatus = [&] {
        if (!status->isShowing()) status->show();
        return qttest::WaitFor([&] { return status->isShowing() && indicator->isVisible(); }, 30000);
    };

    // Off, before any remote.
    ASSERT_TRUE(showStatus());
    QRect offArea;
    const QImage off = SettledShot(indicator, QStringLiteral("remote-indicator-off.png"), &offArea);
    ASSERT_FALSE(off.isNull());

    // The phone pairs with the code the program asks for.
    Phone phone(kPhoneName);
    ASSERT_EQ(EPRemoteClientConnectToRemote(phone.client, "127.0.0.1", kMVConnectionControllerRemotePort), 0);
    ASSERT_TRUE(qttest::WaitFor([&] { return delegate->remoteCodeWindowController() != nullptr; }, 30000));
    const QString code = phone.code();
    ASSERT_FALSE(code.isEmpty());
    delegate->remoteCodeWindowHasCode(delegate->remoteCodeWindowController(), code);
    ASSERT_TRUE(qttest::WaitFor([&] { return phone.admitted.load() == 1; }, 30000));

    // On: the image changes and the tooltip names the phone as it is.
    const QString connected = QStringLiteral("Remote Connected: ") + kPhoneName;
    EXPECT_TRUE(
        qttest::WaitFor([&] { return qttest::ShownToolTip(indicator->toolTip()) == connected; }, 30000))
        << indicator->toolTip().toStdString();
    ASSERT_TRUE(showStatus());
    QRect onArea;
    const QImage on = SettledShot(indicator, QStringLiteral("remote-indicator-on.png"), &onArea);
    EXPECT_GT(Differing(off, offArea, on, onArea), 30)
        << "the indicator looks the same with the remote connected";

    // A person hovering the indicator reads the name in the tooltip.
    Shell("xdotool mousemove --sync " + std::to_string(onArea.center().x()) + " " +
          std::to_string(onArea.center().y()));
    EXPECT_TRUE(qttest::WaitFor([] { return QToolTip::isVisible(); }, 10000)) << "no tooltip";
    EXPECT_EQ(qttest::ShownToolTip(QToolTip::text()), connected);
    QTest::qWait(300);
    ImportRoot(QStringLiteral("remote-indicator-tooltip.png"));
    Shell("xdotool mousemove --sync 10 600");
    // The tooltip goes before the next screenshot, which it would cover.
    EXPECT_TRUE(qttest::WaitFor([] { return !QToolTip::isVisible(); }, 10000)) << "the tooltip stayed";

    // The phone leaves: off again.
    EPRemoteClientDisconnect(phone.client);
    EXPECT_TRUE(qttest::WaitFor(
        [&] { return qttest::ShownToolTip(indicator->toolTip()) == QStringLiteral("No remote connected"); },
        30000))
        << indicator->toolTip().toStdString();
    ASSERT_TRUE(showStatus());
    QRect againArea;
    const QImage again = SettledShot(indicator, QStringLiteral("remote-indicator-off-again.png"), &againArea);
    EXPECT_LT(Differing(off, offArea, again, againArea), 10) << "the indicator did not go back";
    EXPECT_GT(Differing(on, onArea, again, againArea), 30);

    delegate->applicationWillTerminate();
    delegate->stopMainThreadCalls();
    delegate.reset();
}
