// The kit scene and the remote-code window on a real X server (Xvfb through
// the xcb platform): screenshots of the scene in both themes at 1x and 2x
// (kept under the build folder in artefacts/), the selected tint as the
// server shows it, pointer moves over a row's label, icon and tint (QTest and
// xdotool) that highlight the row and open a connected receiver's settings,
// and the remote-code window's fields, digits and spacing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <string>

#include "Mirrovane/kit_scene.h"
#include "Mirrovane/scene_checks.h"
#include "apple-common/Mac/TWRemoteCodeWindowController.h"
#include "apple-common/TWTextField.h"
#include "capture/x11_test_env.h"
#include "qt-test/qt_test_support.h"
#include "test-env/held.h"

extern "C" const char *mv_artefacts_dir(void);  // MV_ARTEFACTS_DIR (the build writes it)

using x11test::Shell;

namespace {

QImage Grab(QRect area)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

QString Artefact(const QString &name)
{
    const QString dir = QString::fromUtf8(MV_ARTEFACTS_DIR);
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

void XdotoolMove(QPoint global)
{
    Shell("xdotool mousemove --sync " + std::to_string(global.x()) + " " + std::to_string(global.y()));
}

// Shows the scene with the settings submenu open and writes what the server
// shows of it; the selected display row's tint as seen there.
QColor ShootScene(bool dark, const QString &file)
{
    kitscene::SetDark(dark);
    kitscene::Scene scene;
    scene.background->move(40, 40);
    scene.background->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(scene.background.get()));
    scene.table->setHighlightedCell(scene.connected.get());
    scene.connected->showSubmenu();
    EXPECT_TRUE(qttest::WaitFor([&] { return scene.submenu->isShowing(); }));
    QTest::qWait(300);
    const QRect area = scene.background->geometry() | scene.submenu->windowRect().toAlignedRect();
    const QImage shot = Grab(area);
    EXPECT_TRUE(shot.save(file)) << file.toStdString();
    const QRect row = scene.RowRect(scene.display.get()).translated(scene.background->pos() - area.topLeft());
    const double ratio = scene.background->devicePixelRatioF();
    const QColor tint =
        qttest::Pixel(shot, (int)((row.left() + 200) * ratio), (int)((row.top() + 3) * ratio));
    scene.submenu->hide();
    kitscene::SetDark(false);
    return tint;
}

// Run as a child at QT_SCALE_FACTOR=2 by Screenshots: MV_SCENE_SHOT names the
// file, MV_SCENE_DARK the theme.
TEST(KitSceneChild, Shot)
{
    const QByteArray file = qgetenv("MV_SCENE_SHOT");
    if (file.isEmpty()) GTEST_SKIP() << "only run by KitSceneXcb.Screenshots";
    const QColor tint = ShootScene(qgetenv("MV_SCENE_DARK") == "1", QString::fromUtf8(file));
    std::printf("tint %d %d %d\n", tint.red(), tint.green(), tint.blue());
}

TEST(KitSceneXcb, Screenshots)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    for (bool dark : {false, true}) {
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        const QColor expected = dark ? QColor(83, 83, 83) : QColor(212, 212, 212);
        const QColor tint = ShootScene(dark, Artefact(QStringLiteral("kit-scene-%1-1x.png").arg(theme)));
        EXPECT_TRUE(qttest::Near(tint, expected, 4)) << theme.toStdString() << " " << qttest::Describe(tint);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
        env.insert(QStringLiteral("MV_SCENE_SHOT"),
                   Artefact(QStringLiteral("kit-scene-%1-2x.png").arg(theme)));
        env.insert(QStringLiteral("MV_SCENE_DARK"), dark ? QStringLiteral("1") : QStringLiteral("0"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=KitSceneChild.Shot")});
        ASSERT_TRUE(child.waitForFinished(120000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        ASSERT_EQ(child.exitCode(), 0) << out.toStdString();
        const QStringList parts =
            out.section(QStringLiteral("tint "), 1).split(QRegularExpression(QStringLiteral("\\s+")));
        ASSERT_GE(parts.size(), 3) << out.toStdString();
        const QColor tint2(parts[0].toInt(), parts[1].toInt(), parts[2].toInt());
        EXPECT_TRUE(qttest::Near(tint2, expected, 4))
            << theme.toStdString() << " 2x " << qttest::Describe(tint2);
    }
}

// Moves over a row's label, icon and tint (its children) highlight the row;
// resting on a connected receiver opens its settings submenu.
TEST(KitSceneXcb, PointerOverARowsChildren)
{
    kitscene::Scene scene;
    scene.background->move(40, 40);
    scene.background->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(scene.background.get()));
    struct Case {
        const char *name;
        MVStatusItemTableViewCell *row;
        QWidget *over;
    } cases[] = {
        {"label", scene.recent.get(), scene.recent->label()},
        {"icon", scene.plain.get(), scene.plain->iconView()},
        {"tint", scene.display.get(), scene.display->cellSelectedView()},
        {"label", scene.failed.get(), scene.failed->label()},
    };
    for (const Case &c : cases) {
        QTest::mouseMove(c.over, QPoint(5, c.over->height() / 2));
        EXPECT_TRUE(qttest::WaitFor([&] { return scene.table->highlightedCell() == c.row; }))
            << "QTest over the " << c.name << " of " << c.row->label()->text().toStdString();
    }
    for (const Case &c : cases) {
        XdotoolMove(c.over->mapToGlobal(QPoint(6, c.over->height() / 2)));
        EXPECT_TRUE(qttest::WaitFor([&] { return scene.table->highlightedCell() == c.row; }))
            << "xdotool over the " << c.name << " of " << c.row->label()->text().toStdString();
    }
    // The connected receiver: over its name, and its settings open.
    XdotoolMove(scene.connected->label()->mapToGlobal(QPoint(8, 10)));
    EXPECT_TRUE(qttest::WaitFor([&] { return scene.submenu->isShowing(); }));
    EXPECT_EQ(scene.table->highlightedCell(), scene.connected.get());
    // On to the submenu: it stays open and its volume slider is reachable.
    XdotoolMove(scene.settings->audioSlider()->mapToGlobal(QPoint(50, 12)));
    QTest::qWait(300);
    EXPECT_TRUE(scene.submenu->isShowing());
    scene.submenu->hide();
}

// Without a compositor a menu's rounded corners are cut from its window:
// every corner pixel shows either the desktop or the menu, never a dark
// fringe of half-covered pixels.
TEST(KitSceneXcb, MenuCornersWithoutACompositor)
{
    Shell("xsetroot -solid '#286e3c'");
    AtScopeEnd light([] { kitscene::SetDark(false); });
    for (bool dark : {false, true}) {
        kitscene::SetDark(dark);
        kitscene::Scene scene;
        scene.background->move(40, 40);
        scene.background->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(scene.background.get()));
        scene.table->setHighlightedCell(scene.connected.get());
        QTest::qWait(300);
        // What lies under the menu before it opens.
        const QImage under = Grab(QGuiApplication::primaryScreen()->geometry());
        scene.connected->showSubmenu();
        ASSERT_TRUE(qttest::WaitFor([&] { return scene.submenu->isShowing(); }));
        QTest::qWait(300);
        const QRect menu = scene.submenu->windowRect().toAlignedRect();
        const QImage shot = Grab(menu);
        shot.save(Artefact(QStringLiteral("menu-corners-%1.png").arg(dark ? "dark" : "light")));
        const QColor fill = qttest::Pixel(shot, menu.width() / 2, 2);
        int fringe = 0;
        for (QPoint corner : {QPoint(0, 0), QPoint(menu.width() - 5, 0), QPoint(0, menu.height() - 5),
                              QPoint(menu.width() - 5, menu.height() - 5)}) {
            for (int y = corner.y(); y < corner.y() + 5; ++y) {
                for (int x = corner.x(); x < corner.x() + 5; ++x) {
                    const QColor c = qttest::Pixel(shot, x, y);
                    const QColor below = qttest::Pixel(under, menu.x() + x, menu.y() + y);
                    if (!qttest::Near(c, below, 12) && !qttest::Near(c, fill, 12)) ++fringe;
                }
            }
        }
        EXPECT_EQ(fringe, 0) << (dark ? "dark" : "light") << " fill " << qttest::Describe(fill);
        scene.submenu->hide();
    }
}

// The remote-code window: outlined fields with the focus colour on the
// first, four typed digits each whole inside its field, and no band between
// message and fields wider than the layout's spacing.
TEST(KitSceneXcb, RemoteCodeWindow)
{
    TWRemoteCodeWindowController window;
    window.setDeviceName(QStringLiteral("Anna's Phone"));
    window.setKeyGuardMilliseconds(0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QTest::qWait(300);
    TWTextField *fields[4] = {window.digitOne(), window.digitTwo(), window.digitThree(), window.digitFour()};
    auto shoot = [&] { return Grab(QRect(window.mapToGlobal(QPoint(0, 0)), window.size())); };
    auto fieldRect = [&](int i) { return QRect(fields[i]->mapTo(&window, QPoint(0, 0)), fields[i]->size()); };
    QImage shot = shoot();
    qttest::Keep(shot, "remote-code-empty");
    shot.save(Artefact(QStringLiteral("remote-code-empty.png")));
    const QColor blue(0, 146, 236), grey(160, 160, 160);
    for (int i = 0; i < 4; ++i) {
        const QRect f = fieldRect(i);
        const QColor outline = i == 0 ? blue : grey;
        // Along the middle of the left edge: the outline, then the field's inside.
        bool found = false;
        for (int x = f.left(); x < f.left() + 3 && !found; ++x)
            found = qttest::Near(qttest::Pixel(shot, x, f.center().y()), outline, 40);
        EXPECT_TRUE(found) << "field " << i
                           << " outline: " << qttest::Describe(qttest::Pixel(shot, f.left(), f.center().y()));
    }
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(fields[i], char('1' + i * 2));
    ASSERT_TRUE(qttest::WaitFor([&] { return fields[3]->text() == QLatin1String("7"); }));
    QTest::qWait(200);
    shot = shoot();
    shot.save(Artefact(QStringLiteral("remote-code-typed.png")));
    for (int i = 0; i < 4; ++i) {
        const QRect f = fieldRect(i).adjusted(3, 3, -3, -3);
        // The digit's ink (grey 77; the black insertion point left out):
        // dark pixels inside the field, none on the edge band.
        QRect ink;
        for (int y = f.top(); y <= f.bottom(); ++y) {
            for (int x = f.left(); x <= f.right(); ++x) {
                const int l = qttest::Pixel(shot, x, y).lightness();
                if (l > 40 && l < 140) ink |= QRect(x, y, 1, 1);
            }
        }
        ASSERT_FALSE(ink.isEmpty()) << "field " << i << " shows no digit";
        const QRect glyph = QFontMetrics(fields[i]->font()).tightBoundingRect(fields[i]->text());
        EXPECT_GE(ink.height(), glyph.height() - 2) << "field " << i << ": the digit is cut";
        EXPECT_GT(ink.top(), f.top()) << "field " << i;
        EXPECT_LT(ink.bottom(), f.bottom()) << "field " << i;
    }
    // The band between the message's last line and the fields.
    const int fieldsTop = fieldRect(0).top();
    const QRect message(window.messageLabel()->mapTo(&window, QPoint(0, 0)), window.messageLabel()->size());
    int lastInk = -1;
    for (int y = message.top(); y < fieldsTop; ++y)
        for (int x = message.left(); x < message.right(); ++x)
            if (qttest::Pixel(shot, x, y).lightness() < 140) lastInk = y;
    ASSERT_GE(lastInk, 0) << "no message";
    EXPECT_LE(fieldsTop - lastInk, 14 + 32) << "band under the message";
}

} // namespace
