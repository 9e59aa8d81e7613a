#include "Mirrovane/MVUITheme.h"

#include <algorithm>
#include <unordered_map>

#include <QGuiApplication>
#include <QPainter>

#include "apple-common/TWButton.h"
#include "apple-common/TWStatusAppearance.h"

static void InitApplicationResources()
{
    Q_INIT_RESOURCE(mirrovane);
}

static bool IsDark()
{
    return TWStatusAppearance::sharedAppearance()->isDarkThemeActive();
}

QFont MVUITheme::statusFontWithSize(double size)
{
    return TWMenuBarFontOfSize(size);
}

QColor MVUITheme::statusItemFontColor()
{
    return QColor(0, 0, 0);
}

QColor MVUITheme::separaterColor()
{
    return QColor::fromRgbF(0.55f, 0.55f, 0.55f, 0.3f);
}

TWDrawingAttributes MVUITheme::standardButtonDrawingAttributes()
{
    TWDrawingAttributes attributes;
    TWStatusAppearance *appearance = TWStatusAppearance::sharedAppearance();
    if (appearance->isDarkThemeActive()) {
        const QColor fill = appearance->trayBackgroundFillColor();
        const QColor border = appearance->trayBackgroundBorderColor();
        attributes[kTWButtonTopColorKey] = fill;
        attributes[kTWButtonBottomColorKey] = fill;
        attributes[kTWButtonInnerStrokeKey] = border;
        attributes[kTWButtonStrokeKey] = border;
        attributes[kTWButtonBottomHighlightKey] = border;
    } else {
        attributes[kTWButtonTopColorKey] = QColor::fromRgbF(1, 1, 1, 1);
        attributes[kTWButtonBottomColorKey] = QColor::fromRgbF(1, 1, 1, 1);
        attributes[kTWButtonInnerStrokeKey] =
            QColor::fromRgbF(0.29803921568627f, 0.29803921568627f, 0.29803921568627f);
        attributes[kTWButtonStrokeKey] = QColor::fromRgbF(0.603922f, 0.572549f, 0.564706f, 1.0f);
        attributes[kTWButtonBottomHighlightKey] = QColor::fromRgbF(0.603922f, 0.572549f, 0.564706f, 0.7f);
    }
    attributes[kTWButtonHighlightKey] = QColor::fromRgbF(0, 0, 0, 0.2f);
    attributes[kTWButtonTopHighlightKey] = QColor(Qt::transparent);
    attributes[kTWButtonRadiusKey] = 3.0;
    return attributes;
}

QString MVUITheme::toolTipText(const QString &text)
{
    if (text.isEmpty()) return QString();
    return QStringLiteral("<p style=\"white-space: pre\">%1</p>").arg(text.toHtmlEscaped());
}

QImage MVUITheme::imageNamed(const QString &name, QSizeF size)
{
    static const bool once = (InitApplicationResources(), true);
    (void)once;
    const double scale = qApp ? qApp->devicePixelRatio() : 1.0;
    // Rendered at least at 2x so the image stays sharp on either kind of screen.
    return TWImageNamed(name, size, scale < 2 ? 2 : scale);
}

QImage MVUITheme::themedIcon(const QString &name, QSizeF size)
{
    QImage image = imageNamed(name, size);
    if (image.isNull() || !IsDark()) return image;
    return TWStatusAppearance::NSImageInvertColors(image);
}

QImage MVUITheme::lightenedForDarkTheme(const QImage &image)
{
    if (image.isNull()) return image;
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb p = line[x];
            const int r = qRed(p), g = qGreen(p), b = qBlue(p);
            const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
            if (qAlpha(p) == 0 || hi - lo > 40) continue; // transparent or coloured
            // Dark greys become light greys, light ones stay light.
            const int v = 255 - (hi + lo) / 2;
            const int light = std::max(v, (hi + lo) / 2) * 220 / 255 + 20;
            line[x] = qRgba(light, light, light, qAlpha(p));
        }
    }
    out.setDevicePixelRatio(image.devicePixelRatio());
    return out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage MVUITheme::iconOnBackground(const QImage &image, const QColor &background, double minimum)
{
    if (image.isNull()) return image;
    const QColor towards = TWStatusAppearance::contrastRatio(Qt::white, background) >= minimum
                               ? QColor(Qt::white)
                               : QColor(Qt::black);
    // An icon has few colours: each is worked out once.
    std::unordered_map<QRgb, QRgb> done;
    auto raised = [&](QRgb rgb) {
        QColor c = QColor::fromRgb(rgb);
        const QColor from = c;
        for (int step = 1; step <= 20 && TWStatusAppearance::contrastRatio(c, background) < minimum; ++step) {
            const double t = step / 20.0;
            c = QColor::fromRgbF(float(from.redF() + (towards.redF() - from.redF()) * t),
                                 float(from.greenF() + (towards.greenF() - from.greenF()) * t),
                                 float(from.blueF() + (towards.blueF() - from.blueF()) * t));
        }
        return c.rgb();
    };
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb p = line[x];
            if (qAlpha(p) == 0) continue;
            const QRgb rgb = p | 0xff000000u;
            auto it = done.find(rgb);
            if (it == done.end()) it = done.emplace(rgb, raised(rgb)).first;
            line[x] = (it->second & 0x00ffffffu) | (p & 0xff000000u);
        }
    }
    out.setDevicePixelRatio(image.devicePixelRatio());
    return out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage MVUITheme::trayBandIcon(const QString &name, QSizeF size)
{
    return iconOnBackground(imageNamed(name, size),
                            TWStatusAppearance::sharedAppearance()->trayBackgroundFillColor(), kMVIconContrast);
}

QImage MVUITheme::templateImage(const QImage &image, const QColor &colour)
{
    if (image.isNull()) return image;
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), out.size()), colour);
    painter.end();
    out.setDevicePixelRatio(image.devicePixelRatio());
    return out;
}

QColor MVUITheme::darkRowBackground()
{
    // The tray's fill under its 25% black veil, with a chosen row's 10% white
    // tint over it: the lightest ground a row or panel icon has while dark.
    const QColor fill = TWStatusAppearance::sharedAppearance()->trayBackgroundFillColor();
    auto channel = [](int v) { return qRound(v * 0.75 * 0.9 + 255 * 0.1); };
    return QColor(channel(fill.red()), channel(fill.green()), channel(fill.blue()));
}

QImage MVUITheme::statusIcon(const QString &name, QSizeF size)
{
    QImage image = imageNamed(name, size);
    if (image.isNull() || !IsDark()) return image;
    // Grey line art is lightened; coloured marks (a live device's blue) are
    // lightened only as far as they need to stand out on the dark tray.
    return iconOnBackground(lightenedForDarkTheme(image), darkRowBackground(), kMVIconContrast);
}

QImage MVUITheme::refreshIcon()
{
    return themedIcon(QStringLiteral("Refresh"));
}
QImage MVUITheme::connectIcon()
{
    return themedIcon(QStringLiteral("Connect"));
}
QImage MVUITheme::closeConnectionIcon()
{
    return themedIcon(QStringLiteral("Connection-Close-2"));
}
QImage MVUITheme::volumeUpIcon()
{
    return themedIcon(QStringLiteral("Volume-Up"));
}
QImage MVUITheme::volumeDownIcon()
{
    return themedIcon(QStringLiteral("Volume-Down"));
}
QImage MVUITheme::playIcon()
{
    return themedIcon(QStringLiteral("Play"));
}
QImage MVUITheme::pauseIcon()
{
    return themedIcon(QStringLiteral("Pause"));
}
QImage MVUITheme::audioNextIcon()
{
    return themedIcon(QStringLiteral("Audio-Next"));
}
QImage MVUITheme::audioPrevIcon()
{
    return themedIcon(QStringLiteral("Audio-Prev"));
}
QImage MVUITheme::audioPlayIcon()
{
    return themedIcon(QStringLiteral("Audio-Play"));
}
QImage MVUITheme::audioPauseIcon()
{
    return themedIcon(QStringLiteral("Audio-Pause"));
}

// ---- MVHorizontalRule ----

MVHorizontalRule::MVHorizontalRule(QWidget *parent) : QWidget(parent)
{
    commonInit();
}

MVHorizontalRule::MVHorizontalRule(const QRect &frame, QWidget *parent) : QWidget(parent)
{
    setGeometry(frame);
    commonInit();
}

void MVHorizontalRule::commonInit()
{
    color_ = QColor(0, 0, 0);
}

void MVHorizontalRule::setColor(const QColor &color)
{
    if (color == color_) return;
    color_ = color;
    update();
}

void MVHorizontalRule::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF bounds = rect();
    painter.setPen(QPen(color_, 1));
    const double y = bounds.center().y();
    painter.drawLine(QPointF(bounds.left(), y), QPointF(bounds.right() + 1, y));
}

// ---- MVFadeView ----

MVFadeView::MVFadeView(const QRect &frame, QWidget *parent) : QWidget(parent)
{
    setGeometry(frame);
    setFadeColor(QColor(0, 0, 0));
}

void MVFadeView::setFadeColor(const std::optional<QColor> &color)
{
    if (color == fadeColor_) return;
    fadeColor_ = color;
    gradient_.reset();
    if (color) {
        QGradientStops stops;
        const double alphas[3] = {0.18, 0.1, 0.0};
        for (int i = 0; i < 3; ++i) {
            QColor c = *color;
            c.setAlphaF(static_cast<float>(alphas[i]));
            stops.append(QGradientStop(i / 2.0, c));
        }
        gradient_ = stops;
    }
    ++gradientBuilds_;
    update();
}

void MVFadeView::paintEvent(QPaintEvent *)
{
    if (!gradient_) return;
    const QRectF b = rect();
    // Angles as on a y-up canvas: 0 runs left to right, 180 right to left,
    // -90 top to bottom, 90 bottom to top.
    QPointF start = b.topLeft(), end = b.topRight();
    switch (direction_) {
    case 1:
        start = b.topRight();
        end = b.topLeft();
        break;
    case 2:
        start = b.topLeft();
        end = b.bottomLeft();
        break;
    case 3:
        start = b.bottomLeft();
        end = b.topLeft();
        break;
    default:
        break;
    }
    QLinearGradient gradient(start, end);
    gradient.setStops(*gradient_);
    QPainter painter(this);
    painter.fillRect(b, gradient);
}
