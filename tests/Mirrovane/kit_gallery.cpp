// The kit scene as a window, for a look by eye on any X server:
//   kit_gallery [--dark] [--submenu] [--shot FILE]
// --dark draws the dark theme, --submenu opens the connected receiver's
// settings submenu, --shot writes a screenshot of the window (and of the open
// submenu beside it) and quits. QT_SCALE_FACTOR=2 shows it at 2x.
#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <cstdio>

#include "Mirrovane/kit_scene.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    bool dark = false, submenu = false;
    QString shot;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--dark"))
            dark = true;
        else if (args[i] == QLatin1String("--submenu"))
            submenu = true;
        else if (args[i] == QLatin1String("--shot") && i + 1 < args.size())
            shot = args[++i];
        else {
            std::fprintf(stderr, "usage: kit_gallery [--dark] [--submenu] [--shot FILE]\n");
            return 2;
        }
    }
    kitscene::SetDark(dark);
    kitscene::Scene scene;
    scene.background->move(40, 40);
    scene.background->show();
    if (submenu) {
        scene.table->setHighlightedCell(scene.connected.get());
        scene.connected->showSubmenu();
    }
    if (shot.isEmpty()) return app.exec();
    int status = 1;
    QTimer::singleShot(1500, [&] {
        QScreen *screen = scene.background->screen();
        QRect area = scene.background->frameGeometry();
        if (submenu && scene.submenu->isShowing()) area |= scene.submenu->windowRect().toAlignedRect();
        const QImage image = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
        status = image.save(shot) ? 0 : 1;
        app.quit();
    });
    app.exec();
    return status;
}
