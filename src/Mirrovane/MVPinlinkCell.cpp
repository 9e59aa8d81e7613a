#include "Mirrovane/MVPinlinkCell.h"

#include <QCoreApplication>
#include <QPixmap>

#include "Mirrovane/MVUITheme.h"
#include "apple-common/TWStatusAppearance.h"

namespace {
constexpr char kMaskProperty[] = "twAutoresizingMask";
constexpr char kFrameProperty[] = "twFrame";

void SetButtonImage(TWButton *button, const QImage &image)
{
    button->setIcon(QIcon(QPixmap::fromImage(image)));
    button->setIconSize(button->size());
    button->setImagePosition(kTWImagePositionOnly);
}
} // namespace

TWDrawingAttributes MVPinlinkCell::fieldDrawingAttributes()
{
    TWStatusAppearance *appearance = TWStatusAppearance::sharedAppearance();
    const bool dark = appearance->isDarkThemeActive();
    // In the dark theme the field is a dark well in the tray's border colour,
    // not a bright box.
    const QColor stroke = dark ? appearance->trayBackgroundBorderColor()
                               : QColor::fromRgbF(0.603922f, 0.572549f, 0.564706f, 1.0f);
    TWDrawingAttributes attributes;
    attributes[kTWTextFieldInsideStrokeKey] = stroke;
    attributes[kTWTextFieldOutsideStrokeKey] = stroke;
    attributes[kTWTextFieldRadiusKey] = 3.0;
    attributes[kTWTextFieldShadowRadiusKey] = 8.0;
    if (dark) attributes[kTWTextFieldFillColorKey] = QColor(44, 44, 44);
    return attributes;
}

void MVPinlinkCell::ApplyFieldTheme()
{
    const bool dark = TWStatusAppearance::sharedAppearance()->isDarkThemeActive();
    const QColor text = dark ? QColor(Qt::white) : QColor(Qt::black);
    QVariantMap placeholder = textField_->placeholderTextAttributes();
    placeholder[kTWForegroundColorAttributeName] = dark ? QColor(160, 160, 160) : QColor(Qt::gray);
    textField_->setPlaceholderTextAttributes(placeholder);
    textField_->setCursorColor(text);
    QPalette palette = textField_->palette();
    palette.setColor(QPalette::Text, text);
    textField_->setPalette(palette);
    textField_->setDrawingAttributes(fieldDrawingAttributes());
    setIcon(MVUITheme::statusIcon(QStringLiteral("Pin-Link-Off")));
}

MVPinlinkCell::MVPinlinkCell(QWidget *parent) : TWTableViewCell(kTWTableViewCellStyleDefault, parent)
{
    setShowsHighlight(false);
    setIcon(MVUITheme::statusIcon(QStringLiteral("Pin-Link-Off")));
    if (QWidget *icon = iconImageView()) icon->setGeometry(10, icon->y() + 2, 28, 28);

    textField_ = TWTextField::textFieldWithStyle(2, this);
    const int y = static_cast<int>(bounds().height() - 29) / 2;
    const QRectF fieldFrame(45, y, 200, 29);
    textField_->setGeometry(fieldFrame.toRect());
    textField_->setProperty(kFrameProperty, fieldFrame);
    textField_->setProperty(kMaskProperty, 8u | 32u);
    QVariantMap placeholder;
    placeholder[kTWFontAttributeName] = MVUITheme::statusFontWithSize(14);
    placeholder[kTWForegroundColorAttributeName] = QColor(Qt::gray);
    textField_->setPlaceholderTextAttributes(placeholder);
    textField_->setPlaceholder(QCoreApplication::translate("Mirrovane", "Pin Link Code\u00ae"));
    textField_->setFont(MVUITheme::statusFontWithSize(14));
    textField_->setTextVerticalOffset(1);
    textField_->setTextHorizontalOffset(8);
    ApplyFieldTheme();
    textField_->show();

    // At the row's bottom edge (y 0 counted upward).
    const QRectF buttonFrame(fieldFrame.right() + 40, bounds().height() - 31, 31, 31);
    btnConnect_ = new TWButton(buttonFrame.toRect(), this);
    btnConnect_->setProperty(kFrameProperty, buttonFrame);
    btnConnect_->setProperty(kMaskProperty, 32u);
    SetButtonImage(btnConnect_, MVUITheme::connectIcon());
    btnConnect_->setToolTip(QCoreApplication::translate("Mirrovane", "Connect").toHtmlEscaped());
    btnConnect_->show();
}

MVPinlinkCell::~MVPinlinkCell() = default;

void MVPinlinkCell::updateThemeInterface()
{
    TWTableViewCell::updateThemeInterface();
    if (btnConnect_ == nullptr) return;
    if (textField_) ApplyFieldTheme();
    btnConnect_->setButtonAttributes(MVUITheme::standardButtonDrawingAttributes());
    SetButtonImage(btnConnect_, MVUITheme::connectIcon());
    btnConnect_->clearCache();
    btnConnect_->update();
}
