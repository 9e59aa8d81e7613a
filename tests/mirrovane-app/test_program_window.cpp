// The program's own status window, as the program builds it (the real engine
// and controller facade behind it), offscreen over a private Xvfb, inside the
// private test network with a sound server of its own: a media file dropped
// on the window becomes the media source and joins the recent media list
// (the drag goes through Qt's own delivery to the window's widgets), a drag
// of text is refused; a sound output added while the program runs appears
// among the receivers once Refresh is pressed, also after the window was
// closed and opened again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <string>

#include "Mirrovane/MVSettingsManager.h"
#include "Mirrovane/MVStatusItemTableViewCell.h"
#include "Mirrovane/MVStatusWindowTableView.h"
#include "app_fixture.h"
#include "apple-common/TWButton.h"
#include "apple-common/TWContextMenu.h"
#include "capture/pulse_test_server.h"
#include "capture/x11_test_env.h"
#include "mirrovane-app/MVAppWiring.h"
#include "test-env/private_network.h"

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
Folder *const g_folder = static_cast<Folder *>(testing::AddGlobalTestEnvironment(new Folder));

const char *kLoopbackSink =
    "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane rate=44100 channels=2";

// The program as main() builds it, launched; without a tray host its status
// window shows by itself as an ordinary window.
struct RunningProgram {
    std::unique_ptr<AppDelegate> delegate = std::make_unique<AppDelegate>(MVAppDefaultFactories());
    RunningProgram() { delegate->applicationDidFinishLaunching(); }
    ~RunningProgram()
    {
        delegate->applicationWillTerminate();
        delegate->stopMainThreadCalls();
        delegate.reset();
    }
    // The status window's content, once the window shows.
    MVStatusWindowTableView *content()
    {
        for (QWidget *widget : QApplication::allWidgets())
            if (auto *view = qobject_cast<MVStatusWindowTableView *>(widget))
                if (view->window()->isVisible()) return view;
        return nullptr;
    }
};

QStringList ReceiverNames(MVStatusWindowTableView *content)
{
    QStringList names;
    for (const auto &row : content->items())
        if (auto *cell = qobject_cast<MVStatusItemTableViewCell *>(row.get())) names << cell->label()->text();
    return names;
}

TWButton *RefreshButton(MVStatusWindowTableView *content)
{
    for (TWButton *button : content->findChildren<TWButton *>())
        if (qttest::ShownToolTip(button->toolTip()) == QStringLiteral("Refresh Device List")) return button;
    return nullptr;
}

// A drag entering the window at the point and dropped there, delivered to
// the window as the platform delivers it: Qt picks the widget under the
// point that takes drops. Whether the drag and the drop were accepted.
std::pair<bool, bool> DragAndDrop(QWidget *window, QPoint at, const QMimeData &data)
{
    QWindow *handle = window->windowHandle();
    if (!handle) return {false, false};
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &enter);
    if (!enter.isAccepted()) {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(handle, &leave);
        return {false, false};
    }
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &drop);
    return {true, drop.isAccepted()};
}

class ProgramWindow : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        ASSERT_NE(std::getenv("MV_XVFB_RUNNING"), nullptr);
        ASSERT_TRUE(pulse.ok());
        // A link with an address, so that the network counts as there (the
        // program lists no receivers without one).
        x11test::Shell("ip link show mvpw0 >/dev/null 2>&1 || (ip link add mvpw0 type veth peer name mvpw1 && "
                       "ip addr add 10.77.0.1/24 dev mvpw0 && ip link set mvpw0 up && ip link set mvpw1 up)");
    }
    PulseTestServer pulse{{kLoopbackSink}};
};

} // namespace

TEST_F(ProgramWindow, MediaFileDroppedOnTheStatusWindowBecomesTheSource)
{
    QTemporaryDir media;
    ASSERT_TRUE(media.isValid());
    const QString movie = media.filePath(QStringLiteral("Holiday.mp4"));
    QFile file(movie);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    RunningProgram program;
    MVStatusWindowTableView *content = nullptr;
    ASSERT_TRUE(qttest::WaitFor([&] { return (content = program.content()) != nullptr; }, 30000));
    QWidget *window = content->window();
    // Over the connection panel at the top, away from the Pin Link field
    // (a text field takes drops of its own).
    const QPoint at = content->mapTo(window, QPoint(content->width() / 2, 20));

    QMimeData text;
    text.setText(QStringLiteral("not a file"));
    EXPECT_FALSE(DragAndDrop(window, at, text).first) << "a drag without a file was offered a copy";

    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(movie)});
    EXPECT_EQ(DragAndDrop(window, at, files), std::make_pair(true, true));

    // The facade stored the file as the source, and it heads the recent
    // media list the Media row offers.
    const QVariantMap source = MVSettingsManager::sharedManager()->recentSource();
    EXPECT_EQ(source.value(QStringLiteral("type")).toInt(), 3);
    EXPECT_EQ(source.value(QStringLiteral("file")).toString(), movie);
    content->refreshMediaCellRecents();
    QStringList recents;
    for (const auto &item : content->mediaMenu()->items())
        if (item->tagObject().isValid()) recents << item->tagObject().toString();
    EXPECT_EQ(recents.value(0), movie) << recents.join(QLatin1Char(' ')).toStdString();
}

// As launched, and after the window was closed with its title bar's button
// and opened again (the program launched a second time).
TEST_F(ProgramWindow, SoundOutputAddedWhileRunningAppearsAfterRefresh)
{
    RunningProgram program;
    MVStatusWindowTableView *content = nullptr;
    ASSERT_TRUE(qttest::WaitFor([&] { return (content = program.content()) != nullptr; }, 30000));
    QWidget *window = content->window();
    TWButton *refresh = RefreshButton(content);
    ASSERT_NE(refresh, nullptr);

    for (const char *output : {"Garden", "Patio"}) {
        SCOPED_TRACE(output);
        const QString name = QString::fromLatin1(output);
        if (name == QLatin1String("Patio")) {
            window->close();
            ASSERT_TRUE(qttest::WaitFor([&] { return !window->isVisible(); }));
            program.delegate->applicationShouldHandleReopen();
            ASSERT_TRUE(qttest::WaitFor([&] { return window->isVisible(); }));
        }
        ASSERT_TRUE(qttest::WaitFor([&] { return refresh->isEnabled(); }, 30000));
        EXPECT_FALSE(ReceiverNames(content).contains(name));

        const std::string sink = name.toLower().toStdString();
        PulseTestServer::Run("pactl load-module module-null-sink sink_name=" + sink +
                             " sink_properties=device.description=" + output + " >/dev/null");
        ASSERT_NE(PulseTestServer::Run("pactl list short sinks").find(sink), std::string::npos);

        refresh->click();
        EXPECT_TRUE(qttest::WaitFor([&] { return ReceiverNames(content).contains(name); }, 30000))
            << ReceiverNames(content).join(QStringLiteral(", ")).toStdString();
        EXPECT_TRUE(qttest::WaitFor([&] { return refresh->isEnabled(); }, 30000)) << "Refresh stays disabled";
    }
}
