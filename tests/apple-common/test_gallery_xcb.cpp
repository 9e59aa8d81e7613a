// The button gallery on a real X server (Xvfb, the xcb platform), read back
// from the server, matches the same gallery rendered on the offscreen
// platform by a child run of this program.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "apple-common/button_gallery.h"
#include "capture/x11_test_env.h"
#include "qt-test/qt_test_support.h"

// Run as a child with MV_GALLERY_OUT set: writes the offscreen gallery there.
TEST(GalleryDump, Offscreen)
{
    const QByteArray out = qgetenv("MV_GALLERY_OUT");
    if (out.isEmpty()) GTEST_SKIP() << "only run by Gallery.XcbMatchesOffscreen";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    std::unique_ptr<QWidget> window(gallery::MakeGallery());
    ASSERT_TRUE(window->grab().toImage().save(QString::fromUtf8(out)));
}

TEST(Gallery, XcbMatchesOffscreen)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    std::unique_ptr<QWidget> window(gallery::MakeGallery());
    window->move(0, 0);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Read what the X server shows once the gallery has been painted there.
    QImage shown;
    ASSERT_TRUE(qttest::WaitFor([&] {
        shown = window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
        return shown.size() == QSize(gallery::kWidth, gallery::kHeight) &&
               qttest::Pixel(shown, 16, 22) == QColor(255, 255, 255);
    })) << "the gallery never showed";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("offscreen.png"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("MV_GALLERY_OUT"), path);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=GalleryDump.Offscreen")});
    ASSERT_TRUE(child.waitForFinished(60000));
    ASSERT_EQ(child.exitCode(), 0);
    const QImage offscreen = QImage(path).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(offscreen.size(), shown.size());
    qttest::Keep(shown, "gallery-xcb");
    qttest::Keep(offscreen, "gallery-offscreen");

    int different = 0, worst = 0;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            const QColor a = qttest::Pixel(shown, x, y), b = qttest::Pixel(offscreen, x, y);
            const int d = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                    std::abs(a.blue() - b.blue())});
            worst = std::max(worst, d);
            if (d > 2) ++different;
        }
    }
    EXPECT_EQ(different, 0) << "worst channel difference " << worst;
}
