// MVStatusItemWindowController: the application's drop-down status window
// under its menu-bar icon. It is the kit's tray controller sized for the
// status window's content (MVStatusWindowTableView), with a bottom bar
// holding the maker's logo, the remote-control indicator and the gear button,
// whose menu offers Preferences, About, Help & Support and Quit. Updates come
// with the distribution's packages, so the menu has no update check. The help
// and product pages are settings, opened in the default browser only when
// they are https addresses. The tray window is also where media files are
// dropped (MVStatusItemView). Main thread only.
#pragma once

#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>

#include "apple-common/TWButton.h"
#include "apple-common/TWContextMenu.h"
#include "apple-common/TWStatusItemWindowController.h"

class MVConnectionControllerFacade;

// A window that can become key and main and announces when it loses the
// activation to another application (the tray itself uses the kit's panel).
class MVStatusItemPanel : public QWidget {
    Q_OBJECT
  public:
    explicit MVStatusItemPanel(QWidget *parent = nullptr);
    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return true; }
    // Called when the window stops being the active one.
    void resignKeyWindow();

  Q_SIGNALS:
    void MVStatusItemPanelResignWithProcessEvent(MVStatusItemPanel *panel);

  protected:
    void changeEvent(QEvent *event) override;
};

// A content view that knows the pop-over outline and draws nothing itself.
class MVStatusItemBackgroundView : public QWidget {
    Q_OBJECT
  public:
    explicit MVStatusItemBackgroundView(QWidget *parent = nullptr);
    int64_t arrowPosition() const { return arrowPosition_; }
    // A change repaints.
    void setArrowPosition(int64_t position);
    bool allowsVibrancy() const { return false; }
    bool wantsDefaultClipping() const { return true; }
    // The outline in y-up points: the rect inset by 1, corners of radius 8,
    // and an arrow 14 wide and 7 high whose apex lies on the inset rect's top
    // edge at x = arrowPosition, the body's top edge 7 below it.
    static QPainterPath popOverPathWithRect(const QRectF &rect, int64_t arrowPosition);

  private:
    int64_t arrowPosition_ = 0;
};
class MVStatusWindowTableView;

class MVStatusItemWindowController : public TWStatusItemWindowController {
    Q_OBJECT
  public:
    // initWithStatusItemView: the tray for the item, its bottom bar and the
    // content, which drives the facade (not owned) and is its delegate.
    MVStatusItemWindowController(TWStatusItemView *statusItemView, MVConnectionControllerFacade *facade,
                                 QObject *parent = nullptr);
    ~MVStatusItemWindowController() override;

    MVStatusWindowTableView *tableView() const { return tableView_; }
    TWButton *btnSettings() const { return btnSettings_; }
    TWButton *btnTarnwick() const { return btnTarnwick_; }
    TWButton *remoteButton() const { return remoteButton_; }
    TWContextMenu *settingsMenu() const { return settingsMenu_.get(); }

    uint64_t remoteCount() const { return remoteCount_; }
    void setRemoteCount(uint64_t count);
    QString remoteName() const { return remoteName_; }
    // A null name: no remote connected.
    void setRemoteName(const QString &name);
    void updateRemoteIcon();
    // The name of the image the indicator shows ("Remote-On" or "Remote-Off").
    QString remoteIconName() const { return remoteIconName_; }
    // How many times the indicator's image was set (for tests).
    int remoteIconUpdates() const { return remoteIconUpdates_; }

    void show() override;
    // Hides with the 0.2 s fade; the window is unmapped when the fade ends,
    // and after an animated hide the icon's highlight is cleared 0.4 s later.
    void hide(bool animated);
    void hide() override { hide(true); }
    QRectF displayRect() override;
    void displayRectFitsOnScreen(bool fits) override;
    void windowDidResignKey() override;
    void updateThemeInterface() override;

    void btnSettingsPress();
    void buildSettingsMenu();
    void btnPreferencesPress();
    void btnAboutPress();
    void btnHelpAndSupportPress();
    void btnTarnwickPress();
    void btnQuitPress();
    void remoteButtonPress();
    void btnClearRecentsPress();
    void btnClearSavedPasswords();
    void btnRemoveDriversPress();

    // Opens an address in the default browser when it is an https address
    // with a host; false (and a warning) otherwise.
    static bool openWebPage(const QString &address);

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void LayoutBottomBar();
    void ApplyThemedImages();

    MVConnectionControllerFacade *facade_ = nullptr;
    MVStatusWindowTableView *tableView_ = nullptr;
    TWButton *btnSettings_ = nullptr, *btnTarnwick_ = nullptr, *remoteButton_ = nullptr;
    std::shared_ptr<TWContextMenu> settingsMenu_;
    uint64_t remoteCount_ = 0;
    QString remoteName_;
    QString remoteIconName_;
    int remoteIconUpdates_ = 0;
    uint64_t orderOut_ = 0;
};
