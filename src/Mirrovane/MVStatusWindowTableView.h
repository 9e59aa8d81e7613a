// MVStatusWindowTableView: the whole content of the status window. On top the
// connection panel (what is being sent); below it the source list ("From":
// the displays, Extend Desktop, Application, Audio Only, Media, then the "To"
// heading and the Pin Link row); below that the receiver list. It is the
// facade's delegate and keeps both lists in step with the engine, computes
// the height the window needs, drives the menu-bar icon's looks, and handles
// every action of its rows, panel and menus (Applications, Audio Only, Media
// and a receiver's settings), the Pin Link field, the screen-area chooser
// and the outline of a hovered display.
//
// Receiver rows hold a reference on their engine record for as long as the
// row exists. Facade reports from engine threads are carried to the main
// thread with their values; list updates are coalesced into one rebuild 0.1 s
// after the last (on the kit's clock) and dropped while the window is hidden.
// Every row text is plain text. Main thread only.
#pragma once

#include <QMetaType>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "Mirrovane/MVConnectionControllerFacade.h"
#include "Mirrovane/MVMirroringRectangleWindow.h"
#include "apple-common/TWButton.h"
#include "apple-common/TWContextMenu.h"
#include "apple-common/TWTableView.h"

class MVDisplayOverlayPresenter;
class MVPinlinkCell;
class MVStatusItemConnectionView;
class MVStatusItemTableViewCell;
class QKeyEvent;

// The menu items' tags: an application, or one of its windows.
struct MVStatusApplicationTag {
    uint64_t application = 0;
    uint64_t window = 0; // 0 for the application itself
    bool isWindow = false;
};
Q_DECLARE_METATYPE(MVDisplay)
Q_DECLARE_METATYPE(MVAudioDevice)
Q_DECLARE_METATYPE(MVStatusApplicationTag)

// A plain pair of a kind and an untyped pointer (not retained), for rows
// that want to tag themselves with one.
struct MVStatusCellObject {
    int32_t objectType = 0;
    void *pointer = nullptr;
};

// The receiver style of a device type and supported protocols; -1 for a type
// that leaves the row's style as it was.
int MVStatusReceiverStyle(int32_t deviceType, uint32_t supportedProtocols);
// A receiver's settings show the underscan slider: Cast-only, not a speaker,
// and audio-only mode off.
bool MVStatusShowsUnderscan(const MVDevice *device, bool audioOnly);

class MVStatusWindowTableView : public QWidget,
                                public TWTableViewDelegate,
                                public MVConnectionControllerDelegate,
                                public TWContextMenuDelegate,
                                public MVMirroringRectangleWindowDelegate {
    Q_OBJECT
  public:
    // initWithFrame: builds the panel, both lists and every fixed row, and
    // sets itself as the facade's delegate (the facade is not owned).
    MVStatusWindowTableView(const QRectF &frame, MVConnectionControllerFacade *facade, QWidget *parent = nullptr);
    ~MVStatusWindowTableView() override;

    // ---- Construction and layout ----
    TWTableView *tableView() const { return tableView_; }
    TWTableView *staticTableView() const { return staticTableView_; }
    MVConnectionControllerFacade *connectionController() const { return facade_; }
    MVStatusItemConnectionView *connectionView() const { return connectionView_; }
    TWTableViewCell *fromSectionView() const { return fromSectionView_.get(); }
    TWTableViewCell *toSectionView() const { return toSectionView_.get(); }
    TWButton *refreshBtn() const { return refreshBtn_; }
    MVStatusItemTableViewCell *extendDesktopCell() const { return extendDesktopCell_.get(); }
    MVStatusItemTableViewCell *applicationCell() const { return applicationCell_.get(); }
    MVStatusItemTableViewCell *audioOnlyCell() const { return audioOnlyCell_.get(); }
    MVStatusItemTableViewCell *mediaCell() const { return mediaCell_.get(); }
    MVPinlinkCell *pinlinkCell() const { return pinlinkCell_.get(); }
    TWContextMenu *mediaMenu() const { return mediaMenu_.get(); }
    TWContextMenu *audioInputMenu() const { return audioInputMenu_.get(); }
    MVDisplayOverlayPresenter *displayOverlay() const { return displayOverlay_.get(); }
    MVMirrorRectangleWindowController *mirrorRectangleWindow() const { return mirrorRectangleWindow_.get(); }
    const std::vector<TWTableViewCellRef> &items() const { return items_; }
    const std::vector<TWTableViewCellRef> &staticItems() const { return staticItems_; }

    bool mediaSeekEnabled() const { return mediaSeekEnabled_; }
    double mediaPosition() const { return mediaPosition_; }
    double mediaDuration() const { return mediaDuration_; }
    int32_t mediaState() const { return mediaState_; }
    bool statusWindowIsHidden() const { return statusWindowIsHidden_; }
    void setStatusWindowIsHidden(bool hidden) { statusWindowIsHidden_ = hidden; }

    void updateLayout();
    double getStaticTableViewHeight() const;
    void updateContentHeight();
    double contentHeight() const { return contentHeight_; }
    void enableScrolling(bool enable);
    void flashScrollers();
    void statusWindowWillShow();
    void statusWindowWillHide();

    // ---- Rows and states ----
    void reloadData();
    void refreshStaticCells();
    void updateCellStates();
    void updateDeviceCell(MVStatusItemTableViewCell *cell);
    void updateCellForDevice(MVStatusItemTableViewCell *cell, MVDevice *device);
    // A new receiver row holding its own reference on the record.
    std::shared_ptr<MVStatusItemTableViewCell> cellForDevice(MVDevice *device);
    std::shared_ptr<MVStatusItemTableViewCell> cellForDisplay(const MVDisplay &display);
    // Cancels a pending delayed reload and reloads 0.1 s later.
    void reloadDelayed();
    // The same with another delay (the window's show uses it).
    void reloadDataAfter(double seconds);
    bool isReloadPending() const { return reloadToken_ != 0; }
    // How many times the receiver rows were rebuilt (for tests).
    int receiverRebuilds() const { return receiverRebuilds_; }

    void setConnectionViewState(int state);
    void updateConnectionViewStatus();
    void updateStatusViewState();
    void updateConnectionViewButtonState();
    void updateStaticCellStates() {}
    void updateThemeInterface() {}
    // The rows follow the theme themselves; the refresh button's image is
    // fetched again here.
    void systemDarkThemeChangedNotification();

    // ---- TWTableViewDelegate ----
    qint64 tableViewNumberOfRows(TWTableView *table) override;
    double tableViewHeightOfRow(TWTableView *table, qint64 row) override;
    TWTableViewCellRef tableViewCellForRow(TWTableView *table, qint64 row) override;
    void tableViewDidSelectCell(TWTableView *table, TWTableViewCell *cell, qint64 row) override;
    void tableViewMouseEntered(TWTableView *table, bool entered) override;
    void tableViewWillHighlight(TWTableView *table, bool highlighted, TWTableViewCell *cell) override;

    // ---- The facade's delegate (any thread) ----
    void connectionControllerDeviceDidConnect(MVConnectionControllerFacade *controller, MVDevice *device) override;
    void connectionControllerDeviceDidDisconnect(MVConnectionControllerFacade *controller,
                                                 MVDevice *device) override;
    void connectionControllerDeviceListDidUpdate(MVConnectionControllerFacade *controller) override;
    void connectionControllerDidUpdateStatus(MVConnectionControllerFacade *controller, bool hasPlayPause,
                                             bool playing, bool hasMediaDurationAndPosition, double duration,
                                             double position, TWObject *mediaPreviewImage,
                                             int32_t mediaState) override;
    void connectionControllerHasStats(MVConnectionControllerFacade *controller, const QString &stats) override;
    void connectionControllerLostContent(MVConnectionControllerFacade *controller, const QString &text) override;
    void connectionControllerUpdatePasswordState(MVConnectionControllerFacade *controller, bool state) override;
    void connectionControllerUpdatedVolume(MVConnectionControllerFacade *controller, double volume) override;
    void connectionControllerUpdatedAudioInputDevices(MVConnectionControllerFacade *controller) override;
    void connectionControllerUpdatedAudioOutputDevices(MVConnectionControllerFacade *controller) override;
    void connectionControllerUpdatedState(MVConnectionControllerFacade *controller, int32_t state,
                                          const QString &trackName, const QString &artist, const QString &album,
                                          const QImage &artwork) override;

    // ---- Actions of the source rows and the panel ----
    void btnMirrorDisplay(TWTableViewCell *sender);
    void btnExtendDesktop();
    void btnMirrorApp(TWTableViewCell *sender);
    void btnMirrorWindow(TWTableViewCell *sender);
    void btnToggleAudioOnly();
    void btnAudioInputDevicePress(TWTableViewCell *sender);
    // The open panel for a media file.
    void btnMediaPress();
    void btnRecentMediaPress(TWTableViewCell *sender);
    void btnClearRecentMediaPress();
    void btnDisconnectAllDevicesPress();
    void btnPlayPausePress();
    void btnMusicNextTrackPress();
    void btnMusicPrevTrackPress();
    void btnMediaSliderChanged();
    // The debounced seek: sends the slider's value when no later change came.
    void doSetMediaPosition(int32_t current, const int32_t *currentPtr);
    void btnAudioSliderChanged();
    void btnShowCursorPress();
    void btnHideNotificationCenterPress();
    void btnMirrorRectanglePress();
    void btnRestartMDNS();
    void btnRefreshMDNS();

    // ---- Actions of the receiver rows ----
    void btnSelectAirPlayDevice(TWTableViewCell *sender);
    void btnToggleDeviceAudioPress(MVStatusItemTableViewCell *row);
    void btnDeviceErrorPress(MVStatusItemTableViewCell *row);
    void btnDeviceAudioSliderChanged(MVStatusItemTableViewCell *row);
    void btnDeviceUnderscanSliderChanged(MVStatusItemTableViewCell *row);

    // ---- The Pin Link field ----
    void btnPinlinkPress();
    // Every keystroke: the field's text upper-cased.
    void controlTextDidChange();
    // Editing ended: Return connects; Tab, Escape or a click elsewhere do not.
    void controlTextDidEndEditing(bool byReturnKey);

    // ---- Menus and hovering ----
    std::shared_ptr<TWContextMenu> buildApplicationsMenu();
    void refreshMediaCellRecents();
    void refreshAudioInputDevicesMenu();
    std::shared_ptr<TWContextMenu> advancedMenuForDevice(MVDevice *device);
    void menuWillOpen(TWContextMenu *menu) override;
    void showOverlayIfNeeded();

    // ---- The screen-area chooser ----
    void mirroringRectangleControllerDidCancel(MVMirrorRectangleWindowController *controller) override;
    void mirroringRectangleControllerDidSelectRectangle(MVMirrorRectangleWindowController *controller,
                                                       TWRect rect) override;

    // The media-file open panel, replaceable by tests: the chosen path, or a
    // null string when cancelled.
    using OpenPanel = std::function<QString(QWidget *parent, const QStringList &extensions)>;
    void setOpenPanel(OpenPanel panel) { openPanel_ = std::move(panel); }
    // The 65 media-file extensions the open panel offers.
    static const QStringList &mediaFileExtensions();

  protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    bool IsStatic(const TWTableView *table) const { return table == staticTableView_; }
    TWTableViewCellRef MakeSection(const char *title, int style);
    void ApplyFacadeToggles();
    void OnMain(std::function<void()> work);
    std::vector<MVStatusItemTableViewCell *> DisplayRows() const;
    qint64 StaticIndexOf(const TWTableViewCell *cell) const;
    void HideApplicationsSubmenu();

    MVConnectionControllerFacade *facade_ = nullptr;
    TWTableView *tableView_ = nullptr;
    TWTableView *staticTableView_ = nullptr;
    double contentHeight_ = 0;
    std::vector<TWTableViewCellRef> items_;
    std::vector<TWTableViewCellRef> staticItems_;
    MVStatusItemConnectionView *connectionView_ = nullptr;
    TWTableViewCellRef fromSectionView_, toSectionView_;
    TWButton *refreshBtn_ = nullptr;
    std::shared_ptr<MVStatusItemTableViewCell> extendDesktopCell_, applicationCell_, audioOnlyCell_, mediaCell_;
    std::shared_ptr<MVPinlinkCell> pinlinkCell_;
    std::shared_ptr<TWContextMenu> mediaMenu_, audioInputMenu_;
    std::unique_ptr<MVDisplayOverlayPresenter> displayOverlay_;
    std::unique_ptr<MVMirrorRectangleWindowController> mirrorRectangleWindow_;
    bool mediaSeekEnabled_ = false;
    double mediaPosition_ = 0, mediaDuration_ = 0;
    int32_t mediaState_ = 0;
    bool statusWindowIsHidden_ = false;
    uint64_t reloadToken_ = 0;
    int receiverRebuilds_ = 0;
    OpenPanel openPanel_;
};
