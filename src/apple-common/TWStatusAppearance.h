// TWStatusAppearance: the one shared object that knows whether the tray
// interface is drawn light or dark, hands out the colours, check-mark image
// names and button drawing attributes of both themes, recolours template
// images, and announces theme changes with its TWStatusAppearanceDidChange-
// Notification signal (every themed view connects it to its
// updateThemeInterface).
//
// The system's theme is the desktop portal's "color-scheme" in the
// "org.freedesktop.appearance" namespace (1 = prefer dark), read over the
// session bus and followed through the portal's SettingChanged signal. Without
// a session bus or a portal the theme is light. The setting
// MIRROVANE_COLOR_SCHEME ("dark" or "light" in the environment, or
// setSystemThemeOverride) takes the place of the portal's answer.
// Main thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QString>

#include "apple-common/TWButton.h"
#include "apple-common/TWDrawing.h"

class QDBusVariant;

inline constexpr char TWStatusAppearanceDidChangeNotificationName[] =
    "TWStatusAppearanceDidChangeNotification";

// The contrast a highlighted row's text keeps on the highlight bar (with a
// margin over the 4.5:1 that small text needs).
inline constexpr double kTWHighlightedTextContrast = 4.8;

// What overrides the system's theme.
enum class TWSystemThemeOverride { None, Light, Dark };

class TWStatusAppearance : public QObject {
    Q_OBJECT
  public:
    // The shared instance, made on first use (which needs the application
    // object) and never released.
    static TWStatusAppearance *sharedAppearance();
    // A separate instance that follows the system in the same way.
    explicit TWStatusAppearance(QObject *parent = nullptr);
    ~TWStatusAppearance() override;

    // True when the portal (or the override) says dark.
    static bool isSystemUIDark();
    static void setSystemThemeOverride(TWSystemThemeOverride value);
    static TWSystemThemeOverride systemThemeOverride();

    // Recoloured copies (colour channels rewritten on unpremultiplied values,
    // alpha kept, device pixel ratio kept): one colour's silhouette; channels
    // below 127 to 255 and the rest to 0; channels lowered, stopping at 0.
    static QImage NSImageColorReplace(const QImage &image, int red, int green, int blue);
    static QImage NSImageInvertColors(const QImage &image);
    static QImage NSImageDarkenColors(const QImage &image, int darken);

    // Button attributes of the shared instance's theme.
    static TWDrawingAttributes standardButtonDrawingAttributes();
    static TWDrawingAttributes standardButtonDrawingAttributesNoBottomHighlight();
    static TWDrawingAttributes standardButtonDrawingAttributesInverted();
    static QColor buttonDropDownColorIsHighlighted(bool highlighted);
    // The same for a theme given directly.
    static TWDrawingAttributes buttonDrawingAttributes(bool dark, bool inverted, bool noBottomHighlight);
    static QColor buttonDropDownColor(bool dark, bool highlighted);

    bool forcedLightTheme() const { return forcedLightTheme_; }
    bool hasClassNSEffectView() const { return hasClassNSEffectView_; }
    void setHasClassNSEffectView(bool value) { hasClassNSEffectView_ = value; }
    bool isDark() const { return isDark_; }
    void setIsDark(bool dark) { isDark_ = dark; }
    bool isDarkThemeActive() const { return isDark_; }

    // Reads the system's theme; a change is stored and announced once.
    void systemInterfaceUIThemeChangedNotification();
    // Light from now on: no announcement, no more following the system.
    void forceLightTheme();

    QColor disabledCellTextColor() const;
    QColor disabledCellTextColorInverted() const;
    // The text colour of a row; on the highlight bar (highlighted) the
    // system's highlighted-text colour, else the theme's main text colour.
    QColor cellTextColorIsHighlighted(bool highlighted) const;
    // The fill of the highlight bar under the pointer: the system's
    // highlight colour, darkened or lightened as far as the highlighted text
    // needs to keep kTWHighlightedTextContrast on it.
    QColor menuHighlightColor() const;
    // The same for given colours (opaque).
    static QColor highlightColorFor(const QColor &highlight, const QColor &text);
    // WCAG 2 contrast ratio of two opaque colours (1 to 21).
    static double contrastRatio(const QColor &a, const QColor &b);
    QColor mainTextColor() const;
    QColor cellTextColorIsHighlightedInverted(bool highlighted) const;
    QString cellCheckImageNameIsHighlighted(bool highlighted) const;
    QColor trayBackgroundFillColor() const;
    QColor trayBackgroundBorderColor() const;
    QColor clientInfoViewFillColor() const;
    QColor cellStyleSeparatorColor() const;

  Q_SIGNALS:
    void TWStatusAppearanceDidChangeNotification();

  private Q_SLOTS:
    void portalSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

  private:
    void Observe(bool on);

    bool forcedLightTheme_ = false;
    bool hasClassNSEffectView_ = false;
    bool isDark_ = false;
    bool observing_ = false;
};
