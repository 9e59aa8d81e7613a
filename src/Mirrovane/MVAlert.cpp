#include "Mirrovane/MVAlert.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
QString Localized(const char *text)
{
    return QCoreApplication::translate("Localizable", text);
}
} // namespace

MVAlert *MVAlert::alertWithType(int32_t type, QWidget *parent)
{
    return new MVAlert(type, parent);
}

MVAlert::MVAlert(int32_t type, QWidget *parent) : QDialog(parent), alertType_(type)
{
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    message_ = new QLabel(this);
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    QFont bold = message_->font();
    bold.setBold(true);
    message_->setFont(bold);
    informative_ = new QLabel(this);
    informative_->setTextFormat(Qt::PlainText);
    informative_->setWordWrap(true);
    informative_->hide();
    layout->addWidget(message_);
    layout->addWidget(informative_);
    accessory_ = new QWidget(this);
    accessory_->hide();
    layout->addWidget(accessory_);
    buttonRow_ = new QHBoxLayout;
    buttonRow_->addStretch(1);
    layout->addLayout(buttonRow_);
    if (type == 1) initPasswordStyle();
}

MVAlert::~MVAlert() = default;

void MVAlert::initPasswordStyle()
{
    addButtonWithTitle(Localized("Ok"));
    addButtonWithTitle(Localized("Cancel"));
    // The accessory view, 200 x 54: the field above the box.
    accessory_->setFixedSize(200, 54);
    passwordField_ = new QLineEdit(accessory_);
    passwordField_->setEchoMode(QLineEdit::Password);
    passwordField_->setGeometry(0, 0, 200, 24);
    saveBox_ = new QCheckBox(QStringLiteral("Save Password"), accessory_);
    saveBox_->setChecked(false);
    saveBox_->setGeometry(0, 36, 200, 18);
    accessory_->show();
    passwordField_->setFocus();
}

QString MVAlert::messageText() const
{
    return message_->text();
}
void MVAlert::setMessageText(const QString &text)
{
    message_->setText(text);
}
QString MVAlert::informativeText() const
{
    return informative_->text();
}
void MVAlert::setInformativeText(const QString &text)
{
    informative_->setText(text);
    informative_->setVisible(!text.isEmpty());
}

QPushButton *MVAlert::addButtonWithTitle(const QString &title)
{
    auto *button = new QPushButton(title, this);
    const int response = kMVAlertFirstButtonReturn + int(buttons_.size());
    button->setAutoDefault(false);
    if (buttons_.empty()) button->setDefault(true);
    connect(button, &QPushButton::clicked, this, [this, response] { done(response); });
    buttonRow_->addWidget(button);
    buttons_.push_back(button);
    return button;
}

int MVAlert::runModal()
{
    if (buttons_.empty()) addButtonWithTitle(Localized("OK"));
    return exec();
}

void MVAlert::reject()
{
    if (buttons_.empty()) {
        done(kMVModalResponseAbort);
        return;
    }
    for (size_t i = 0; i < buttons_.size(); ++i) {
        if (buttons_[i]->text() == Localized("Cancel")) {
            done(kMVAlertFirstButtonReturn + int(i));
            return;
        }
    }
    done(kMVAlertFirstButtonReturn);
}

void MVAlert::abortModal()
{
    done(kMVModalResponseAbort);
}

QString MVAlert::password() const
{
    if (!passwordField_) return QString();
    const QString text = passwordField_->text();
    return text.isNull() ? QString(QLatin1String("")) : text;
}

bool MVAlert::shouldSavePassword() const
{
    return saveBox_ && saveBox_->isChecked();
}

QString hyperlinkFromString(const QString &text, const QUrl &url, const QColor &color)
{
    const QString address = QString::fromUtf8(url.toEncoded()).toHtmlEscaped();
    return QStringLiteral("<a href=\"%1\" style=\"color: %2\">%3</a>")
        .arg(address, color.name(QColor::HexRgb), text.toHtmlEscaped());
}
