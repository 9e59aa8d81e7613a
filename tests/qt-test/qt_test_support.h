// Pixel helpers for the Qt tests: pixels of rendered widgets and images.
#pragma once

#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QImage>
#include <QString>
#include <QTextDocument>
#include <QWidget>

#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

// Readable QStrings in failure messages.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace qttest {

// The unpremultiplied colour of a pixel (x, y in device pixels, y down).
inline QColor Pixel(const QImage &image, int x, int y)
{
    return QColor::fromRgba(image.pixel(x, y));
}

// True when every channel is within the tolerance.
inline bool Near(const QColor &a, const QColor &b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

inline std::string Describe(const QColor &c)
{
    return "rgba(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
           std::to_string(c.blue()) + "," + std::to_string(c.alpha()) + ")";
}

#define EXPECT_PIXEL(image, x, y, color, tolerance)                                                          \
    EXPECT_TRUE(qttest::Near(qttest::Pixel((image), (x), (y)), (color), (tolerance)))                        \
        << "pixel (" << (x) << ", " << (y) << ") is " << qttest::Describe(qttest::Pixel((image), (x), (y)))  \
        << ", expected " << qttest::Describe(color)

// Processes events until the condition holds or the time is up (generous:
// the machine may be busy); true when it held. QtTest's QTRY_ macros report
// to QtTest, not to GoogleTest, so tests use this instead.
template <typename Condition> bool WaitFor(Condition condition, int milliseconds = 10000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// The text a tooltip shows: Qt takes it as rich text when it looks like
// it (Qt::mightBeRichText), as QToolTip does, and as plain text otherwise.
inline QString ShownToolTip(const QString &tip)
{
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// A widget rendered at a device pixel ratio onto a background colour (the
// parent's), as ARGB32.
inline QImage Render(QWidget *widget, double ratio, QColor background = Qt::transparent)
{
    QImage image(widget->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(background);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Keeps a render for a look by eye when MV_TEST_RENDERS names a folder.
inline void Keep(const QImage &image, const char *name)
{
    const char *folder = std::getenv("MV_TEST_RENDERS");
    if (folder == nullptr || *folder == 0) return;
    image.save(QString::fromUtf8(folder) + QLatin1Char('/') + QString::fromUtf8(name) +
               QStringLiteral(".png"));
}

} // namespace qttest
