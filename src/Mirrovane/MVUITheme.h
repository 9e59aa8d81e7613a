// MVUITheme: the status window's own look, apart from the kit: fonts, colours,
// button drawing attributes and icons, each in its dark variant while the
// shared TWStatusAppearance's dark theme is active. Nothing is cached: a call
// after a theme change gives the other variant. Icons are the application's
// image resources (":/images/<name>.svg"), rendered at 28 x 28 points at the
// application's device pixel ratio; the dark variant is an inverted copy.
// Also the two small decorative views MVHorizontalRule and MVFadeView.
// Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QWidget>

#include <optional>

#include "apple-common/TWDrawing.h"

// The contrast an icon keeps against what lies behind it (3:1 is the least
// a graphic needs; a little more absorbs edge blending).
inline constexpr double kMVIconContrast = 3.2;

class MVUITheme {
  public:
    MVUITheme() = delete;

    static QFont statusFontWithSize(double size);
    // A tooltip that shows the text as it is, on one line: Qt guesses whether
    // a tooltip is rich text, so the text is escaped inside markup that is
    // always taken as such ("Tom & Co" would otherwise show "&amp;"). Empty
    // for empty text (no tooltip).
    static QString toolTipText(const QString &text);
    static QColor statusItemFontColor();
    static QColor separaterColor();
    static TWDrawingAttributes standardButtonDrawingAttributes();

    static QImage refreshIcon();
    static QImage connectIcon();
    static QImage closeConnectionIcon();
    static QImage volumeUpIcon();
    static QImage volumeDownIcon();
    static QImage playIcon();
    static QImage pauseIcon();
    static QImage audioNextIcon();
    static QImage audioPrevIcon();
    static QImage audioPlayIcon();
    static QImage audioPauseIcon();

    // A named image of the application (28 x 28 points unless given), not
    // themed; a null image when there is none.
    static QImage imageNamed(const QString &name, QSizeF size = QSizeF(28, 28));
    // The named image, inverted while the dark theme is active.
    static QImage themedIcon(const QString &name, QSizeF size = QSizeF(28, 28));
    // The named image of a row or toggle; while the dark theme is active its
    // grey line art is lightened, and every mark (a live device's blue too)
    // keeps kMVIconContrast against darkRowBackground, so it reads on the
    // dark tray.
    static QImage statusIcon(const QString &name, QSizeF size = QSizeF(28, 28));
    // The named image of the tray's bottom band (the remote indicator): its
    // line art and coloured marks keep at least kMVIconContrast against the
    // band's fill in either theme.
    static QImage trayBandIcon(const QString &name, QSizeF size);
    // The image with every pixel whose colour has less than `minimum` WCAG
    // contrast against the background moved towards white (or black where
    // white cannot reach it) until it has; hue and alpha are kept as far as
    // that allows.
    static QImage iconOnBackground(const QImage &image, const QColor &background, double minimum);
    // A template image: the image's shape (its alpha) in one colour.
    static QImage templateImage(const QImage &image, const QColor &colour);
    // The lightest ground a row or panel icon has in the dark theme.
    static QColor darkRowBackground();
    // That lightening of an image's neutral pixels (alpha kept).
    static QImage lightenedForDarkTheme(const QImage &image);
};

// A one-point line across the middle of the view, black unless told.
class MVHorizontalRule : public QWidget {
    Q_OBJECT
  public:
    explicit MVHorizontalRule(QWidget *parent = nullptr);
    explicit MVHorizontalRule(const QRect &frame, QWidget *parent = nullptr);
    QColor color() const { return color_; }
    // The colour already held changes nothing; another one repaints.
    void setColor(const QColor &color);

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    void commonInit();
    QColor color_;
};

// A view filled with a gradient of its fade colour at alpha 0.18, 0.1 and 0,
// in the direction given: 0 left to right, 1 right to left, 2 top to bottom,
// 3 bottom to top (any other value as 0).
class MVFadeView : public QWidget {
    Q_OBJECT
  public:
    explicit MVFadeView(const QRect &frame = QRect(), QWidget *parent = nullptr);
    std::optional<QColor> fadeColor() const { return fadeColor_; }
    // The colour already held changes nothing; another one builds a new
    // gradient (none for nullopt) and repaints.
    void setFadeColor(const std::optional<QColor> &color);
    const std::optional<QGradientStops> &gradient() const { return gradient_; }
    // Kept until the next setFadeColor.
    void setGradient(const std::optional<QGradientStops> &gradient) { gradient_ = gradient; }
    int direction() const { return direction_; }
    // Only stored: it shows with the next repaint.
    void setDirection(int direction) { direction_ = direction; }
    // How many times a setter rebuilt the gradient (for tests and logging).
    int gradientBuilds() const { return gradientBuilds_; }

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    std::optional<QColor> fadeColor_;
    std::optional<QGradientStops> gradient_;
    int direction_ = 0;
    int gradientBuilds_ = 0;
};
