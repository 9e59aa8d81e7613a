// MVAlert: the modal prompt for a receiver's password or passcode (type 1: a
// secure field above an unticked "Save Password" box, buttons "Ok" and
// "Cancel"), or a plain alert with the buttons its owner adds. runModal()
// answers 1000 for the first button, 1001 for the second and so on, or
// kMVModalResponseAbort when the owner ended it from outside. The typed text
// is never logged. Main thread only.
#pragma once

#include <QColor>
#include <QDialog>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QHBoxLayout;

enum : int {
    kMVAlertFirstButtonReturn = 1000,
    kMVAlertSecondButtonReturn = 1001,
    kMVAlertThirdButtonReturn = 1002,
    kMVModalResponseAbort = -1001,
};

class MVAlert : public QDialog {
    Q_OBJECT
  public:
    // A new alert of the type (1: password style).
    static MVAlert *alertWithType(int32_t type, QWidget *parent = nullptr);
    explicit MVAlert(int32_t type, QWidget *parent = nullptr);
    ~MVAlert() override;

    void *tagPointer() const { return tagPointer_; }
    void setTagPointer(void *pointer) { tagPointer_ = pointer; }
    int32_t alertType() const { return alertType_; }
    void setAlertType(int32_t type) { alertType_ = type; }

    QString messageText() const;
    void setMessageText(const QString &text);
    QString informativeText() const;
    void setInformativeText(const QString &text);
    // Adds a button after those already there (the first is the default).
    QPushButton *addButtonWithTitle(const QString &title);
    const std::vector<QPushButton *> &buttons() const { return buttons_; }

    // Runs the alert modally and answers the button pressed.
    int runModal();
    // Ends a running alert from outside (the receiver connected or left
    // meanwhile): runModal answers kMVModalResponseAbort.
    void abortModal();

    // The typed text ("" when empty); a null string without a password field.
    QString password() const;
    // True when the box exists and is ticked.
    bool shouldSavePassword() const;
    QLineEdit *passwordField() const { return passwordField_; }
    QCheckBox *saveBox() const { return saveBox_; }

  public Q_SLOTS:
    // Escape: the "Cancel" button's answer when there is one, else the first's.
    void reject() override;

  private:
    void initPasswordStyle();

    void *tagPointer_ = nullptr;
    int32_t alertType_ = 0;
    QLabel *message_ = nullptr, *informative_ = nullptr;
    QLineEdit *passwordField_ = nullptr;
    QCheckBox *saveBox_ = nullptr;
    QWidget *accessory_ = nullptr;
    QHBoxLayout *buttonRow_ = nullptr;
    std::vector<QPushButton *> buttons_;
};

// Rich text of the whole text as a link to the URL in the colour; text and
// address are escaped.
QString hyperlinkFromString(const QString &text, const QUrl &url, const QColor &color);
