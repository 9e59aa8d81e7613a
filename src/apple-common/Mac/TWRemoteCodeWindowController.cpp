#include "apple-common/Mac/TWRemoteCodeWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>

#include <cmath>

#include "apple-common/Mac/TWLocalizationAdditions.h"
#include "apple-common/TWTextField.h"

namespace {
constexpr int kContentWidth = 420;
constexpr int kButtonWidth = 110, kButtonHeight = 32, kButtonY = 20; // y from the bottom
constexpr int kContainerWidth = 298, kContainerHeight = 70;
constexpr int kLabelMargin = 20;

QString Localized(const char *text)
{
    return QCoreApplication::translate("Localizable", text);
}
} // namespace

TWDrawingAttributes TWRemoteCodeWindowController::defaultTextFieldAttributes()
{
    const QColor grey = QColor::fromRgbF(160 / 255.0, 160 / 255.0, 160 / 255.0, 1);
    return {{kTWTextFieldInsideStrokeKey, grey},
            {kTWTextFieldOutsideStrokeKey, grey},
            {kTWTextFieldRadiusKey, 6.0},
            {kTWTextFieldShadowRadiusKey, 0.0}};
}

TWDrawingAttributes TWRemoteCodeWindowController::highlightTextFieldAttributes()
{
    const QColor blue = QColor::fromRgbF(0, 146 / 255.0, 236 / 255.0, 1);
    return {{kTWTextFieldInsideStrokeKey, blue},
            {kTWTextFieldOutsideStrokeKey, blue},
            {kTWTextFieldRadiusKey, 6.0},
            {kTWTextFieldShadowRadiusKey, 0.0}};
}

TWRemoteCodeWindowController::TWRemoteCodeWindowController(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    // What the interface file holds: the pairing view with the message and
    // the two buttons.
    resize(kContentWidth, 188 + 40);
    mainRemoteParingView_ = new QWidget(this);
    mainRemoteParingView_->setGeometry(rect());
    messageLabel_ = new QLabel(mainRemoteParingView_);
    messageLabel_->setTextFormat(Qt::RichText);
    messageLabel_->setWordWrap(true);
    messageLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    messageLabel_->setTextInteractionFlags(Qt::NoTextInteraction);
    messageLabel_->setGeometry(kLabelMargin, 14, kContentWidth - 2 * kLabelMargin, 40);
    btnDeny_ = new QPushButton(QStringLiteral("Deny"), mainRemoteParingView_);
    btnContinue_ = new QPushButton(QStringLiteral("Continue"), mainRemoteParingView_);
    connect(btnContinue_, &QPushButton::clicked, this, [this] { btnContinuePress(); });
    connect(btnDeny_, &QPushButton::clicked, this, [this] { btnDenyPress(); });
    windowDidLoad();
}

TWRemoteCodeWindowController::~TWRemoteCodeWindowController()
{
    delegate_ = nullptr;
}

void TWRemoteCodeWindowController::windowDidLoad()
{
    // Buttons along the bottom, Continue the default one and off at first.
    const int contentHeight = height();
    btnDeny_->setGeometry(kContentWidth / 2 - kButtonWidth - 5, contentHeight - kButtonY - kButtonHeight,
                          kButtonWidth, kButtonHeight);
    btnContinue_->setGeometry(kContentWidth / 2 + 5, contentHeight - kButtonY - kButtonHeight, kButtonWidth,
                              kButtonHeight);
    btnDeny_->setAutoDefault(false);
    btnContinue_->setAutoDefault(false);
    btnContinue_->setDefault(true);
    btnContinue_->setEnabled(false);

    observing_ = true;
    setWindowTitle(Localized("Mirrovane Remote"));
    recursiveLocalization(btnContinue_);
    recursiveLocalization(btnDeny_);

    containerView_ = new QWidget(this);
    const int containerY = kButtonY + kButtonHeight + 20; // from the bottom
    containerView_->setGeometry((width() - kContainerWidth) / 2,
                                contentHeight - containerY - kContainerHeight, kContainerWidth,
                                kContainerHeight);
    for (int i = 0; i < 4; ++i) {
        TWTextField *field = TWTextField::textFieldWithStyle(kTWTextFieldStyleSingle, containerView_);
        field->setFrame(QRect(76 * i, 0, 70, 70));
        field->setFont(TWFontWithName(QStringLiteral("HelveticaNeue"), 50));
        // Only the text colour changes: the field's own palette keeps its
        // clear base, so its drawn outline and focus colour show.
        QPalette palette = field->palette();
        palette.setColor(QPalette::Text, QColor::fromRgbF(77 / 255.0, 77 / 255.0, 77 / 255.0, 1));
        field->setPalette(palette);
        field->setTextVerticalOffset(7);
        field->setTextHorizontalOffset(20);
        field->setDrawingAttributes(i == 0 ? highlightTextFieldAttributes() : defaultTextFieldAttributes());
        field->installEventFilter(this);
        connect(field, &TWTextField::TWTextFieldDidBecomeFirstResponderNotification, this,
                [this](TWTextField *sender) {
                    if (observing_) controlTextDidBecomeFirstResponder(sender);
                });
        // The text before each change (set in code or typed), for telling a
        // typed digit from a pasted code.
        connect(field, &QLineEdit::textChanged, this, [this, i](const QString &text) {
            previous_[size_t(i)] = current_[size_t(i)];
            current_[size_t(i)] = text;
        });
        connect(field, &QLineEdit::textEdited, this,
                [this, i](const QString &text) { controlTextDidChange(i, text); });
        digits_[size_t(i)] = field;
    }
    btnContinue_->installEventFilter(this);
    btnDeny_->installEventFilter(this);
    digits_[0]->setFocus();
    recursiveLocalization(mainRemoteParingView_);
    updateUI();
}

void TWRemoteCodeWindowController::setDeviceName(const QString &name)
{
    if (name == deviceName_ && name.isNull() == deviceName_.isNull()) return;
    deviceName_ = name;
    if (!name.isNull())
        updateUI();
    else
        messageLabel_->setText(QLatin1String(""));
}

void TWRemoteCodeWindowController::setDeviceAddress(const QString &address)
{
    if (address == deviceAddress_) return;
    deviceAddress_ = address;
    if (!deviceName_.isNull()) updateUI();
}

void TWRemoteCodeWindowController::updateUI()
{
    if (deviceName_.isNull() || !digits_[0]) return;
    // Every part is escaped: the name comes from the phone.
    QString named = deviceName_;
    if (!deviceAddress_.isEmpty())
        named.append(QLatin1String(" (")).append(deviceAddress_).append(QLatin1Char(')'));
    const QString middle = Localized(" has requested to remotely control %@ on this device. To allow this "
                                     "device to serve as a remote, "
                                     "enter the 4-digit code displayed on ")
                               .replace(QLatin1String("%@"), QLatin1String("Mirrovane 3"));
    const QString tail = Localized(" and click \"Continue\".");
    const auto bold = [](const QString &text) {
        return QStringLiteral("<b>%1</b>").arg(text.toHtmlEscaped());
    };
    const QString html =
        QStringLiteral("<span style=\"white-space: pre-wrap\">%1%2%3%4</span>")
            .arg(bold(named), middle.toHtmlEscaped(), bold(deviceName_), tail.toHtmlEscaped());
    messageLabel_->setFont(TWFontWithName(QStringLiteral("HelveticaNeue"), 14));
    messageLabel_->setText(html);

    // The message's height as the label lays it out (the bold font at a
    // width 100 narrower would leave an empty band of several lines under it).
    const int h = messageLabel_->heightForWidth(messageLabel_->width());
    // The window grows to fit the message above the fields; the controls
    // keep their distance from the bottom edge.
    const int newHeight = kContainerHeight + 14 + 90 + 14 + h;
    const int delta = newHeight - height();
    resize(width(), newHeight);
    mainRemoteParingView_->setGeometry(rect());
    for (QWidget *w :
         {static_cast<QWidget *>(btnDeny_), static_cast<QWidget *>(btnContinue_), containerView_})
        w->move(w->x(), w->y() + delta);
    messageLabel_->setGeometry(messageLabel_->x(), 14, messageLabel_->width(), h);
    if (QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

bool TWRemoteCodeWindowController::validateCodeEntry() const
{
    for (const TWTextField *field : digits_)
        if (field->text().isEmpty()) return false;
    return true;
}

void TWRemoteCodeWindowController::btnContinuePress()
{
    if (!delegate_) return;
    delegate_->remoteCodeWindowHasCode(this, digits_[0]->text() + digits_[1]->text() + digits_[2]->text() +
                                                 digits_[3]->text());
}

void TWRemoteCodeWindowController::btnDenyPress()
{
    if (delegate_) delegate_->remoteCodeWindowCancelled(this);
}

int TWRemoteCodeWindowController::indexOf(const QObject *object) const
{
    for (int i = 0; i < 4; ++i)
        if (digits_[size_t(i)] == object) return i;
    return -1;
}

void TWRemoteCodeWindowController::moveToNextTextFieldFrom(QWidget *field)
{
    const int i = indexOf(field);
    if (i >= 0 && i < 3) digits_[size_t(i + 1)]->setFocus(Qt::TabFocusReason);
}

void TWRemoteCodeWindowController::moveToPreviousTextFieldFrom(QWidget *field)
{
    const int i = indexOf(field);
    if (i > 0) digits_[size_t(i - 1)]->setFocus(Qt::BacktabFocusReason);
}

void TWRemoteCodeWindowController::showWindow()
{
    show();
    raise();
    activateWindow();
}

void TWRemoteCodeWindowController::controlTextDidBecomeFirstResponder(TWTextField *field)
{
    for (TWTextField *digit : digits_)
        digit->setDrawingAttributes(digit == field ? highlightTextFieldAttributes()
                                                   : defaultTextFieldAttributes());
}

void TWRemoteCodeWindowController::controlTextDidChange(int index, const QString &text)
{
    TWTextField *field = digits_[size_t(index)];
    // QLineEdit tells of the edit before or after the text change, by version.
    const QString before =
        current_[size_t(index)] == text ? previous_[size_t(index)] : current_[size_t(index)];
    if (!text.isEmpty()) {
        if (!numberRegex_.isValid() || numberRegex_.pattern().isEmpty())
            numberRegex_ =
                QRegularExpression(QStringLiteral("^[0-9]*$"), QRegularExpression::CaseInsensitiveOption);
        if (numberRegex_.match(text).hasMatch()) {
            // One typed digit (after the one shown, if any) replaces it;
            // more than that at once is a pasted code, which fills the fields
            // from this one on (from the first for a whole code).
            const bool typed = text.size() == 1 || (text.size() == 2 && !before.isEmpty());
            if (typed) {
                field->setText(text.right(1));
                moveToNextTextFieldFrom(field);
            } else {
                QString pasted = text;
                if (!before.isEmpty() && text.startsWith(before))
                    pasted = text.mid(before.size());
                else if (!before.isEmpty() && text.endsWith(before))
                    pasted.chop(before.size());
                int first = pasted.size() >= 4 ? 0 : index;
                int last = first;
                for (int k = 0; k < pasted.size() && first + k < 4; ++k) {
                    last = first + k;
                    digits_[size_t(last)]->setText(pasted.mid(k, 1));
                }
                digits_[size_t(last)]->setFocus(Qt::OtherFocusReason);
                moveToNextTextFieldFrom(digits_[size_t(last)]);
            }
        } else {
            field->setText(QLatin1String(""));
        }
    }
    btnContinue_->setEnabled(validateCodeEntry());
}

bool TWRemoteCodeWindowController::doCommand(int index, int key)
{
    TWTextField *field = digits_[size_t(index)];
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (validateCodeEntry()) btnContinuePress();
        return true;
    case Qt::Key_Tab:
        moveToNextTextFieldFrom(field);
        return true;
    case Qt::Key_Backspace:
        if (!field->text().isEmpty()) return false;
        moveToPreviousTextFieldFrom(field);
        return true;
    default:
        return false;
    }
}

bool TWRemoteCodeWindowController::keysGuarded() const
{
    return !shownFor_.isValid() || shownFor_.elapsed() < keyGuard_;
}

bool TWRemoteCodeWindowController::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride && type != QEvent::KeyRelease)
        return QDialog::eventFilter(watched, event);
    if (keysGuarded()) return true;
    const int index = indexOf(watched);
    if (index < 0 || type != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
    return doCommand(index, static_cast<QKeyEvent *>(event)->key());
}

void TWRemoteCodeWindowController::keyPressEvent(QKeyEvent *event)
{
    // The window stays until its owner closes it: Escape does not dismiss it,
    // and no key counts while the guard lasts.
    if (keysGuarded() || event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TWRemoteCodeWindowController::showEvent(QShowEvent *event)
{
    if (!shownFor_.isValid()) shownFor_.start();
    QDialog::showEvent(event);
}

void TWRemoteCodeWindowController::closeEvent(QCloseEvent *event)
{
    // windowWillClose: no more focus notices.
    observing_ = false;
    QDialog::closeEvent(event);
}
