#include "apple-common/TWStatusAppearance.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "twfoundation/logger/TWLog.h"

namespace {
constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kPortalSettings[] = "org.freedesktop.portal.Settings";
constexpr char kAppearanceGroup[] = "org.freedesktop.appearance";
constexpr char kColorSchemeKey[] = "color-scheme";
constexpr int kPortalTimeoutMs = 2000;

TWSystemThemeOverride g_override = TWSystemThemeOverride::None;
bool g_overrideSet = false;

TWSystemThemeOverride OverrideFromEnvironment()
{
    const char *value = std::getenv("MIRROVANE_COLOR_SCHEME");
    if (value == nullptr) return TWSystemThemeOverride::None;
    if (std::strcmp(value, "dark") == 0) return TWSystemThemeOverride::Dark;
    if (std::strcmp(value, "light") == 0) return TWSystemThemeOverride::Light;
    return TWSystemThemeOverride::None;
}

// The portal's colour scheme, unwrapped from however many variants carry it.
bool SchemeIsDark(QVariant value)
{
    for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok && scheme == 1;
}

QColor Grey(int value, double alpha = 1.0)
{
    return QColor::fromRgbF(value / 255.0f, value / 255.0f, value / 255.0f, (float)alpha);
}
QColor White(double white, double alpha = 1.0)
{
    return QColor::fromRgbF((float)white, (float)white, (float)white, (float)alpha);
}
QColor Rgb(double r, double g, double b)
{
    return QColor::fromRgbF((float)r, (float)g, (float)b, 1.0f);
}

QColor SystemDisabledTextColor()
{
    return QGuiApplication::palette().color(QPalette::Disabled, QPalette::ButtonText);
}

template <typename Rewrite> QImage Recolour(const QImage &image, Rewrite rewrite)
{
    if (image.isNull()) return QImage();
    QImage plain = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < plain.height(); ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(plain.scanLine(y));
        for (int x = 0; x < plain.width(); ++x) {
            const QRgb p = row[x];
            int r = qRed(p), g = qGreen(p), b = qBlue(p);
            rewrite(r, g, b);
            row[x] = qRgba(r, g, b, qAlpha(p));
        }
    }
    QImage result = plain.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    result.setDevicePixelRatio(image.devicePixelRatio());
    return result;
}
} // namespace

TWStatusAppearance *TWStatusAppearance::sharedAppearance()
{
    static TWStatusAppearance *const shared = new TWStatusAppearance();
    return shared;
}

TWStatusAppearance::TWStatusAppearance(QObject *parent) : QObject(parent)
{
    hasClassNSEffectView_ = true;
    Observe(true);
    isDark_ = isSystemUIDark();
}

TWStatusAppearance::~TWStatusAppearance()
{
    Observe(false);
}

void TWStatusAppearance::Observe(bool on)
{
    if (on == observing_ || QCoreApplication::instance() == nullptr) return;
    // The slot's argument type must be known by name before the first connect.
    qRegisterMetaType<QDBusVariant>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Any sender's SettingChanged only prompts a fresh Read from the portal's
    // own name, so the signal's sender and value need no trust (and changes in
    // quick succession are read once they have settled).
    const QString path = QLatin1String(kPortalPath), interface = QLatin1String(kPortalSettings),
                  name = QStringLiteral("SettingChanged");
    const char *slot = SLOT(portalSettingChanged(QString, QString, QDBusVariant));
    if (on) {
        observing_ = bus.connect(QString(), path, interface, name, this, slot);
    } else {
        bus.disconnect(QString(), path, interface, name, this, slot);
        observing_ = false;
    }
}

void TWStatusAppearance::setSystemThemeOverride(TWSystemThemeOverride value)
{
    g_override = value;
    g_overrideSet = true;
}

TWSystemThemeOverride TWStatusAppearance::systemThemeOverride()
{
    return g_overrideSet ? g_override : OverrideFromEnvironment();
}

bool TWStatusAppearance::isSystemUIDark()
{
    switch (systemThemeOverride()) {
    case TWSystemThemeOverride::Dark:
        return true;
    case TWSystemThemeOverride::Light:
        return false;
    case TWSystemThemeOverride::None:
        break;
    }
    if (QCoreApplication::instance() == nullptr) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kPortalService), QLatin1String(kPortalPath),
                                       QLatin1String(kPortalSettings), QStringLiteral("Read"));
    call << QLatin1String(kAppearanceGroup) << QLatin1String(kColorSchemeKey);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kPortalTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        TW_LOGD("APPEARANCE", "no colour scheme from the desktop portal: %s",
                reply.errorName().toUtf8().constData());
        return false;
    }
    return SchemeIsDark(reply.arguments().constFirst());
}

void TWStatusAppearance::portalSettingChanged(const QString &group, const QString &key,
                                              const QDBusVariant &value)
{
    (void)value;
    if (group != QLatin1String(kAppearanceGroup) || key != QLatin1String(kColorSchemeKey)) return;
    systemInterfaceUIThemeChangedNotification();
}

void TWStatusAppearance::systemInterfaceUIThemeChangedNotification()
{
    if (forcedLightTheme_) return;
    const bool dark = isSystemUIDark();
    if (dark == isDark_) return;
    isDark_ = dark;
    Q_EMIT TWStatusAppearanceDidChangeNotification();
}

void TWStatusAppearance::forceLightTheme()
{
    forcedLightTheme_ = true;
    isDark_ = false;
    Observe(false);
}

// ---- Colours and names ----

QColor TWStatusAppearance::disabledCellTextColor() const
{
    return isDark_ ? White(1, 0.6) : SystemDisabledTextColor();
}

QColor TWStatusAppearance::disabledCellTextColorInverted() const
{
    return isDark_ ? SystemDisabledTextColor() : White(1, 0.6);
}

double TWStatusAppearance::contrastRatio(const QColor &a, const QColor &b)
{
    auto luminance = [](const QColor &c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor TWStatusAppearance::highlightColorFor(const QColor &highlight, const QColor &text)
{
    QColor fill = highlight;
    fill.setAlphaF(1.0f);
    // The fill moves away from the text (darker under light text, lighter
    // under dark text), keeping its hue, until the text reads on it.
    const bool darken = contrastRatio(text, Qt::black) > contrastRatio(text, Qt::white);
    for (int step = 0; step < 40 && contrastRatio(text, fill) < kTWHighlightedTextContrast; ++step) {
        const float t = 0.06f;
        const QColor towards = darken ? QColor(Qt::black) : QColor(Qt::white);
        fill = QColor::fromRgbF(fill.redF() + (towards.redF() - fill.redF()) * t,
                                fill.greenF() + (towards.greenF() - fill.greenF()) * t,
                                fill.blueF() + (towards.blueF() - fill.blueF()) * t, 1.0f);
    }
    return fill;
}

QColor TWStatusAppearance::menuHighlightColor() const
{
    const QPalette palette = QGuiApplication::palette();
    return highlightColorFor(palette.color(QPalette::Active, QPalette::Highlight),
                             palette.color(QPalette::Active, QPalette::HighlightedText));
}

QColor TWStatusAppearance::cellTextColorIsHighlighted(bool highlighted) const
{
    // On the highlight bar: the system's highlighted-text colour, which the
    // bar's fill is made to carry (menuHighlightColor).
    if (highlighted) {
        QColor text = QGuiApplication::palette().color(QPalette::Active, QPalette::HighlightedText);
        text.setAlphaF(1.0f);
        return text;
    }
    return mainTextColor();
}

QColor TWStatusAppearance::mainTextColor() const
{
    return isDark_ ? White(1) : Grey(64);
}

QColor TWStatusAppearance::cellTextColorIsHighlightedInverted(bool) const
{
    return isDark_ ? White(0) : White(1);
}

QString TWStatusAppearance::cellCheckImageNameIsHighlighted(bool highlighted) const
{
    return isDark_ || highlighted ? QStringLiteral("Status-Check-White") : QStringLiteral("Status-Check");
}

QColor TWStatusAppearance::trayBackgroundFillColor() const
{
    return isDark_ ? Grey(135) : White(1);
}

QColor TWStatusAppearance::trayBackgroundBorderColor() const
{
    return isDark_ ? Grey(115) : White(0.55, 0.9);
}

QColor TWStatusAppearance::clientInfoViewFillColor() const
{
    return isDark_ ? Grey(135, 0.95) : White(1, 0.95);
}

QColor TWStatusAppearance::cellStyleSeparatorColor() const
{
    return isDark_ ? White(1.0, 0.4) : White(0.55, 0.45);
}

QColor TWStatusAppearance::buttonDropDownColor(bool dark, bool highlighted)
{
    if (dark) return highlighted ? Rgb(92 / 255.0, 103 / 255.0, 122 / 255.0) : White(1);
    return highlighted ? White(0) : Grey(64);
}

QColor TWStatusAppearance::buttonDropDownColorIsHighlighted(bool highlighted)
{
    return buttonDropDownColor(sharedAppearance()->isDark(), highlighted);
}

TWDrawingAttributes TWStatusAppearance::buttonDrawingAttributes(bool dark, bool inverted,
                                                                bool noBottomHighlight)
{
    const QColor clear = White(0, 0);
    const QColor slate = Rgb(0.239, 0.255, 0.271);
    const QColor fill = dark ? Grey(135) : White(1);
    const QColor border = dark ? Grey(115) : White(0.55, 0.9);
    auto make = [](QColor top, QColor bottom, QColor inner, QColor stroke, QColor bottomHighlight,
                   QColor highlight, QColor topHighlight, double radius) {
        return TWDrawingAttributes{
            {QLatin1String(kTWButtonTopColorKey), top},
            {QLatin1String(kTWButtonBottomColorKey), bottom},
            {QLatin1String(kTWButtonInnerStrokeKey), inner},
            {QLatin1String(kTWButtonStrokeKey), stroke},
            {QLatin1String(kTWButtonBottomHighlightKey), bottomHighlight},
            {QLatin1String(kTWButtonHighlightKey), highlight},
            {QLatin1String(kTWButtonTopHighlightKey), topHighlight},
            {QLatin1String(kTWButtonRadiusKey), radius},
        };
    };
    if (inverted) {
        if (dark)
            return make(White(1), White(1), White(0.29803921568627), Rgb(0.603922, 0.572549, 0.564706), clear,
                        White(0, 0.2), clear, 3);
        return make(slate, slate, slate, slate, clear, slate, slate, 3);
    }
    if (dark) return make(fill, fill, border, border, border, White(0, 0.2), clear, 6);
    return make(White(1), White(1), White(0.55), White(0.95),
                noBottomHighlight ? White(0, 0) : White(0.85, 0.7), White(0, 0.2), clear, 6);
}

TWDrawingAttributes TWStatusAppearance::standardButtonDrawingAttributes()
{
    return buttonDrawingAttributes(sharedAppearance()->isDark(), false, false);
}

TWDrawingAttributes TWStatusAppearance::standardButtonDrawingAttributesNoBottomHighlight()
{
    return buttonDrawingAttributes(sharedAppearance()->isDark(), false, true);
}

TWDrawingAttributes TWStatusAppearance::standardButtonDrawingAttributesInverted()
{
    return buttonDrawingAttributes(sharedAppearance()->isDark(), true, false);
}

// ---- Image recolouring ----

QImage TWStatusAppearance::NSImageColorReplace(const QImage &image, int red, int green, int blue)
{
    return Recolour(image, [=](int &r, int &g, int &b) {
        r = red & 0xff;
        g = green & 0xff;
        b = blue & 0xff;
    });
}

QImage TWStatusAppearance::NSImageInvertColors(const QImage &image)
{
    return Recolour(image, [](int &r, int &g, int &b) {
        r = r < 127 ? 255 : 0;
        g = g < 127 ? 255 : 0;
        b = b < 127 ? 255 : 0;
    });
}

QImage TWStatusAppearance::NSImageDarkenColors(const QImage &image, int darken)
{
    return Recolour(image, [=](int &r, int &g, int &b) {
        r = std::clamp(r - darken, 0, 255);
        g = std::clamp(g - darken, 0, 255);
        b = std::clamp(b - darken, 0, 255);
    });
}
