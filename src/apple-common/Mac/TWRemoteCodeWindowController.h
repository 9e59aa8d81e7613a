// TWRemoteCodeWindowController: the window in which the user types the 4-digit
// code a phone shows when it asks to become a remote control (which lets it
// move the mouse and type). It names the phone by the name it sent and by its
// address, both shown as plain text, and hands the typed code, or the
// refusal, to its delegate. Keys are ignored for the first second after the
// window shows, so typing meant for another window cannot answer it. Pasting
// a code fills the fields. Main thread only.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QString>

#include <array>

#include "apple-common/TWDrawing.h"

class QLabel;
class QPushButton;
class TWTextField;
class TWRemoteCodeWindowController;

class TWRemoteCodeWindowControllerDelegate {
  public:
    virtual ~TWRemoteCodeWindowControllerDelegate() = default;
    // The user confirmed a code (the four digits, first field first).
    virtual void remoteCodeWindowHasCode(TWRemoteCodeWindowController *controller, const QString &code) = 0;
    // The user pressed Deny.
    virtual void remoteCodeWindowCancelled(TWRemoteCodeWindowController *controller) = 0;
};

class TWRemoteCodeWindowController : public QDialog {
    Q_OBJECT
  public:
    explicit TWRemoteCodeWindowController(QWidget *parent = nullptr);
    ~TWRemoteCodeWindowController() override;

    TWRemoteCodeWindowControllerDelegate *delegate() const { return delegate_; }
    void setDelegate(TWRemoteCodeWindowControllerDelegate *delegate) { delegate_ = delegate; }

    const QString &deviceName() const { return deviceName_; }
    // A name rebuilds the message; a null name blanks it.
    void setDeviceName(const QString &name);
    // The requesting phone's address, shown beside its name.
    const QString &deviceAddress() const { return deviceAddress_; }
    void setDeviceAddress(const QString &address);

    // How long after showing keys are ignored (1000 ms unless set).
    int keyGuardMilliseconds() const { return keyGuard_; }
    void setKeyGuardMilliseconds(int milliseconds) { keyGuard_ = milliseconds; }

    QPushButton *btnContinue() const { return btnContinue_; }
    QPushButton *btnDeny() const { return btnDeny_; }
    QLabel *messageLabel() const { return messageLabel_; }
    QWidget *mainRemoteParingView() const { return mainRemoteParingView_; }
    QWidget *containerView() const { return containerView_; }
    TWTextField *digitOne() const { return digits_[0]; }
    TWTextField *digitTwo() const { return digits_[1]; }
    TWTextField *digitThree() const { return digits_[2]; }
    TWTextField *digitFour() const { return digits_[3]; }

    static TWDrawingAttributes defaultTextFieldAttributes();
    static TWDrawingAttributes highlightTextFieldAttributes();

    // Builds the message and sizes the window (once a name is set).
    void updateUI();
    // True when all four fields hold a digit.
    bool validateCodeEntry() const;
    void btnContinuePress();
    void btnDenyPress();
    void moveToNextTextFieldFrom(QWidget *field);
    void moveToPreviousTextFieldFrom(QWidget *field);
    // Shows the window in front and gives it the focus.
    void showWindow();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

  private:
    void windowDidLoad();
    void controlTextDidBecomeFirstResponder(TWTextField *field);
    void controlTextDidChange(int index, const QString &text);
    // Handles a key of a digit field; true when it is used up.
    bool doCommand(int index, int key);
    int indexOf(const QObject *object) const;
    bool keysGuarded() const;

    TWRemoteCodeWindowControllerDelegate *delegate_ = nullptr;
    QString deviceName_, deviceAddress_;
    QPushButton *btnContinue_ = nullptr, *btnDeny_ = nullptr;
    QLabel *messageLabel_ = nullptr;
    QWidget *mainRemoteParingView_ = nullptr, *containerView_ = nullptr;
    std::array<TWTextField *, 4> digits_{};
    std::array<QString, 4> previous_, current_;
    QRegularExpression numberRegex_;
    QElapsedTimer shownFor_;
    int keyGuard_ = 1000;
    bool observing_ = false;
};
