#include "Mirrovane/MVStatusWindowTableView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

#include "Mirrovane/MVAdvancedDeviceCell.h"
#include "Mirrovane/MVDisplayOverlayWindow.h"
#include "Mirrovane/MVPinlinkCell.h"
#include "Mirrovane/MVSliders.h"
#include "Mirrovane/MVStatusApplication.h"
#include "Mirrovane/MVStatusItemConnectionView.h"
#include "Mirrovane/MVStatusItemTableViewCell.h"
#include "Mirrovane/MVStatusItemView.h"
#include "Mirrovane/MVUITheme.h"
#include "apple-common/TWClock.h"
#include "apple-common/TWStatusAppearance.h"
#include "mirrovane-common/MVConnectionController.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWList.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {
constexpr char kTag[] = "MV_CONTROLLER";
constexpr double kPanelHeight = 110;
constexpr double kRowHeight = 28;
constexpr double kSectionHeight = 50;
constexpr double kPinlinkHeight = 34;
constexpr double kNoNetworkHeight = 44;
constexpr double kMinContentHeight = 550;
constexpr int kFirstReceiverStyle = 5;

// Changes of the media slider, for its debouncing.
int32_t gMediaSliderChanges = 0;

QString Tr(const char *text)
{
    return QCoreApplication::translate("Mirrovane", text);
}

QString DeviceName(const MVDevice *device)
{
    if (!device || !device->name) return QString();
    return QString::fromUtf8(TWStringCString(device->name));
}

// A source or receiver row shows its text in its own label (plain text).
void SetRowText(MVStatusItemTableViewCell *row, const QString &text)
{
    if (row && row->label()) row->label()->setText(text);
}

// Keeps a receiver record alive for as long as its row exists.
class MVDeviceHold : public QObject {
  public:
    MVDeviceHold(MVDevice *device, QObject *row) : QObject(row), device_(MVDeviceRetain(device)) {}
    ~MVDeviceHold() override { MVDeviceRelease(device_); }

  private:
    MVDevice *device_;
};

// The error type of the receiver's last failure (0 none, 6 audio, 7 the
// system's audio could not be recorded: both only its sound missing while
// it mirrors).
constexpr int32_t kAudioErrorType = 6;
int32_t ErrorTypeOf(const MVDevice *device)
{
    return device ? (int32_t)device->hasError : 0;
}
bool IsAudioError(int32_t type)
{
    return type == kAudioErrorType || type == kMVConnectionErrorAudioCapture;
}

MVDevice *DeviceOf(const TWTableViewCell *row)
{
    return row ? static_cast<MVDevice *>(row->tagPointer()) : nullptr;
}

// The receiver row a control belongs to: the nearest row above it.
template <typename Row>
Row *RowAbove(QObject *object)
{
    for (QObject *o = object; o; o = o->parent())
        if (auto *row = qobject_cast<Row *>(o)) return row;
    return nullptr;
}
} // namespace

int MVStatusReceiverStyle(int32_t deviceType, uint32_t supportedProtocols)
{
    switch (deviceType) {
    case kMVDeviceTypeUnknown:
    case kMVDeviceTypePC:
    case kMVDeviceTypeAndroid: return 9;
    case kMVDeviceTypeMacBook: return 10;
    case kMVDeviceTypeMacMini: return 11;
    case kMVDeviceTypeOtherHost: return 8;
    case kMVDeviceTypeAppleTV: return (supportedProtocols & kMVDeviceProtocolBluetoothLE) ? 7 : 6;
    case kMVDeviceTypeSpeaker: return 12;
    case kMVDeviceTypeTyped: return 5;
    case kMVDeviceTypeCast: return 13;
    case kMVDeviceTypeLocalAudio: return 14;
    case kMVDeviceTypeMacPro: return 15;
    case kMVDeviceTypeAudioAccessory: return 16;
    case kMVDeviceTypeThirdPartyAirPlay: return 17;
    default: return -1;
    }
}

bool MVStatusShowsUnderscan(const MVDevice *device, bool audioOnly)
{
    if (!device || audioOnly || device->deviceType == kMVDeviceTypeSpeaker) return false;
    const uint32_t low = device->supportedProtocols & 0x3F;
    return (low & kMVDeviceProtocolAirPlayFamily) == 0 && (low & kMVDeviceProtocolCast) != 0;
}

const QStringList &MVStatusWindowTableView::mediaFileExtensions()
{
    static const QStringList list = {
        "webm", "mkv", "flv",  "ogv", "ogg", "drc",  "mng", "avi",  "mov",   "qt",   "wmv",  "rmvb", "asf",
        "mp4",  "mp2", "mpeg", "mpg", "mpe", "mpv",  "m2v", "m4v",  "mts",   "m2ts", "svi",  "vob",  "3gp",
        "3g2",  "mxf", "roq",  "nsv", "ts",  "act",  "ac3", "aiff", "aac",   "amr",  "au",   "awb",  "dct",
        "dvf",  "flac", "gsm", "iklax", "ivs", "m4a", "m4r", "m4p", "mmf",  "mp3",  "mpc",  "msv",  "oga",
        "opus", "ra",  "rm",   "ram", "sln", "tta",  "vox", "wav",  "wma",   "wv",   "jpeg", "jpg",  "png",
    };
    return list;
}

// ---------------------------------------------------------------------------
// Construction and layout

MVStatusWindowTableView::MVStatusWindowTableView(const QRectF &frame, MVConnectionControllerFacade *facade,
                                                 QWidget *parent)
    : QWidget(parent), facade_(facade)
{
    setGeometry(frame.toRect());
    setMouseTracking(true);
    if (facade_) facade_->setDelegate(this);
    const double W = frame.width();

    connectionView_ = new MVStatusItemConnectionView(QRectF(0, 0, W, kPanelHeight), this);
    connectionView_->setState(1);
    connect(connectionView_->btnCancel(), &QAbstractButton::clicked, this,
            [this] { btnDisconnectAllDevicesPress(); });
    connect(connectionView_->btnPause(), &QAbstractButton::clicked, this, [this] { btnPlayPausePress(); });
    connect(connectionView_->btnMusicPause(), &QAbstractButton::clicked, this, [this] { btnPlayPausePress(); });
    connect(connectionView_->btnMusicPrev(), &QAbstractButton::clicked, this,
            [this] { btnMusicPrevTrackPress(); });
    connect(connectionView_->btnMusicNext(), &QAbstractButton::clicked, this,
            [this] { btnMusicNextTrackPress(); });
    connect(connectionView_->mediaSlider(), &MVSliderBase::doubleValueChanged, this,
            [this] { btnMediaSliderChanged(); });
    connect(connectionView_->chkHideNotifications(), &QAbstractButton::clicked, this,
            [this] { btnHideNotificationCenterPress(); });
    connect(connectionView_->chkShowCursor(), &QAbstractButton::clicked, this, [this] { btnShowCursorPress(); });
    connect(connectionView_->audioSlider(), &MVSliderBase::doubleValueChanged, this,
            [this] { btnAudioSliderChanged(); });
    connect(connectionView_->chkMirrorRect(), &QAbstractButton::clicked, this,
            [this] { btnMirrorRectanglePress(); });
    connectionView_->show();
    if (facade_) {
        connectionView_->setHideNotificationCenter(facade_->hideNotificationCenter());
        connectionView_->setShowMouseCursor(facade_->showMouseCursor());
    }

    staticTableView_ = new TWTableView(QRectF(0, kPanelHeight, W, getStaticTableViewHeight()), this);
    staticTableView_->setDelegate(this);
    staticTableView_->scrollView()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_ = new TWTableView(QRectF(0, kPanelHeight, W, std::max(0.0, frame.height() - kPanelHeight)), this);
    tableView_->setDelegate(this);
    tableView_->scrollView()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    staticTableView_->show();
    tableView_->show();
    setConnectionViewState(0);

    fromSectionView_ = MakeSection("From", kTWTableViewCellStyleSectionTop);
    toSectionView_ = MakeSection("To", kTWTableViewCellStyleSection);
    refreshBtn_ = new TWButton(toSectionView_.get());
    refreshBtn_->setGeometry(QRect((int)(W - 25), (int)(kSectionHeight / 2 - 8.5), 17, 17));
    refreshBtn_->setHasBackground(false);
    refreshBtn_->setIcon(QIcon(QPixmap::fromImage(MVUITheme::refreshIcon())));
    refreshBtn_->setIconSize(QSize(17, 17));
    refreshBtn_->setImagePosition(kTWImagePositionOnly);
    refreshBtn_->setToolTip(Tr("Refresh Device List").toHtmlEscaped());
    connect(refreshBtn_, &QAbstractButton::clicked, this, [this] { btnRestartMDNS(); });
    refreshBtn_->show();

    auto fixedRow = [W](int style, const char *title) {
        auto row = std::make_shared<MVStatusItemTableViewCell>(QRectF(0, 0, W, kRowHeight));
        row->setStyle(style);
        SetRowText(row.get(), Tr(title));
        return row;
    };
    audioOnlyCell_ = fixedRow(3, "Audio Only");
    audioOnlyCell_->setShowDisclosure(true);
    audioOnlyCell_->setTarget(this);
    audioOnlyCell_->setAction([this](TWTableViewCell *) { btnToggleAudioOnly(); });
    applicationCell_ = fixedRow(2, "Application");
    mediaCell_ = fixedRow(4, "Media");
    extendDesktopCell_ = fixedRow(1, "Extend Desktop (1280 x 720)");
    extendDesktopCell_->setTarget(this);
    extendDesktopCell_->setAction([this](TWTableViewCell *) { btnExtendDesktop(); });

    pinlinkCell_ = std::make_shared<MVPinlinkCell>();
    connect(pinlinkCell_->btnConnect(), &QAbstractButton::clicked, this, [this] { btnPinlinkPress(); });
    connect(pinlinkCell_->textField(), &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
    connect(pinlinkCell_->textField(), &QLineEdit::returnPressed, this, [this] { controlTextDidEndEditing(true); });

    reloadData();
    refreshMediaCellRecents();
    connect(TWStatusAppearance::sharedAppearance(), &TWStatusAppearance::TWStatusAppearanceDidChangeNotification,
            this, [this] { systemDarkThemeChangedNotification(); });

    if (facade_) {
        MVAudioSlider *volume = connectionView_->audioSlider();
        const QSignalBlocker block(volume);
        volume->setRange(0, 30);
        volume->setDoubleValue(facade_->getVolumeLevel() + 30);
    }
}

MVStatusWindowTableView::~MVStatusWindowTableView()
{
    if (facade_ && facade_->delegate() == this) facade_->setDelegate(nullptr);
    TWClock::current()->cancel(reloadToken_);
    if (mirrorRectangleWindow_) mirrorRectangleWindow_->setDelegate(nullptr);
    // The lists go before the rows they show.
    tableView_->setDelegate(nullptr);
    staticTableView_->setDelegate(nullptr);
    delete tableView_;
    delete staticTableView_;
    tableView_ = staticTableView_ = nullptr;
}

TWTableViewCellRef MVStatusWindowTableView::MakeSection(const char *title, int style)
{
    auto section = std::make_shared<TWTableViewCell>(style);
    section->setTitle(Tr(title));
    QFont font = QApplication::font();
    font.setPixelSize(18);
    section->setTitleFont(font);
    return section;
}

void MVStatusWindowTableView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateLayout();
}

bool MVStatusWindowTableView::eventFilter(QObject *watched, QEvent *event)
{
    return QWidget::eventFilter(watched, event);
}

void MVStatusWindowTableView::updateLayout()
{
    const double W = width();
    const double panel = MVStatusItemConnectionView::SizeForState(connectionView_->state());
    connectionView_->setFrame(QRectF(0, 0, W, panel));
    const double sources = getStaticTableViewHeight();
    staticTableView_->setFrame(QRectF(0, panel, W, sources));
    tableView_->setFrame(QRectF(0, sources + kPanelHeight, W, std::max(0.0, height() - (kPanelHeight + sources))));
    tableView_->scrollToTop();
    if (refreshBtn_) refreshBtn_->move((int)(W - 25), refreshBtn_->y());
}

double MVStatusWindowTableView::getStaticTableViewHeight() const
{
    const double displays = (double)DisplayRows().size();
    return displays * kRowHeight + 2 * kSectionHeight + 4 * kRowHeight + kPinlinkHeight;
}

void MVStatusWindowTableView::updateContentHeight()
{
    double receivers = 0;
    for (qint64 row = 0; row < (qint64)items_.size(); ++row) receivers += tableViewHeightOfRow(tableView_, row);
    const double sum =
        MVStatusItemConnectionView::SizeForState(connectionView_->state()) + getStaticTableViewHeight() + receivers;
    contentHeight_ = std::max(sum, kMinContentHeight);
}

void MVStatusWindowTableView::enableScrolling(bool enable)
{
    tableView_->scrollView()->setVerticalScrollBarPolicy(enable ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void MVStatusWindowTableView::flashScrollers()
{
    // Qt's scroll bars do not flash: a visible one is simply there.
    QScrollBar *bar = tableView_->scrollView()->verticalScrollBar();
    if (bar && tableView_->scrollView()->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) bar->update();
}

void MVStatusWindowTableView::statusWindowWillShow()
{
    statusWindowIsHidden_ = false;
    staticTableView_->setTableViewIsHidden(false);
    tableView_->setTableViewIsHidden(false);
    if (!facade_) return;
    facade_->setIsDeviceListVisible(true);
    facade_->refreshMDNS();
}

void MVStatusWindowTableView::statusWindowWillHide()
{
    statusWindowIsHidden_ = true;
    staticTableView_->setTableViewIsHidden(true);
    tableView_->setTableViewIsHidden(true);
    if (facade_) facade_->setIsDeviceListVisible(false);
}

// ---------------------------------------------------------------------------
// Rows and states

std::vector<MVStatusItemTableViewCell *> MVStatusWindowTableView::DisplayRows() const
{
    std::vector<MVStatusItemTableViewCell *> rows;
    for (const TWTableViewCellRef &item : staticItems_) {
        if (item.get() == applicationCell_.get() || item.get() == extendDesktopCell_.get()) break;
        auto *row = qobject_cast<MVStatusItemTableViewCell *>(item.get());
        if (row && row->style() == 0 && row->tagObject().canConvert<MVDisplay>()) rows.push_back(row);
    }
    return rows;
}

qint64 MVStatusWindowTableView::StaticIndexOf(const TWTableViewCell *cell) const
{
    for (size_t i = 0; i < staticItems_.size(); ++i)
        if (staticItems_[i].get() == cell) return (qint64)i;
    return -1;
}

void MVStatusWindowTableView::reloadDelayed()
{
    reloadDataAfter(0.1);
}

void MVStatusWindowTableView::reloadDataAfter(double seconds)
{
    TWClock::current()->cancel(reloadToken_);
    reloadToken_ = TWClock::current()->schedule(seconds, this, [this] {
        reloadToken_ = 0;
        reloadData();
    });
}

void MVStatusWindowTableView::reloadData()
{
    refreshStaticCells();
    if (tableView_->isSubmenuVisible()) return;
    updateCellStates();
    refreshBtn_->setEnabled(true);

    std::vector<TWTableViewCellRef> rows;
    TWList *devices = facade_ ? facade_->devices() : nullptr;
    if (devices) {
        for (TWList *node = devices; node; node = node->next) {
            auto *device = static_cast<MVDevice *>(node->data);
            if (!device) continue;
            TWTableViewCellRef reused;
            for (const TWTableViewCellRef &item : items_)
                if (DeviceOf(item.get()) == device) {
                    reused = item;
                    break;
                }
            if (auto *row = qobject_cast<MVStatusItemTableViewCell *>(reused.get())) {
                updateCellForDevice(row, device);
                rows.push_back(reused);
            } else {
                rows.push_back(cellForDevice(device));
            }
        }
        // The rows hold their own references.
        MVConnectionControllerReleaseDeviceList(devices);
    }
    if (rows.empty()) {
        const bool reachable = !facade_ || facade_->isNetworkReachable();
        auto placeholder = std::make_shared<TWTableViewCell>(reachable ? kTWTableViewCellStyleMenuItem
                                                                       : kTWTableViewCellStyleMultiline);
        placeholder->setTitle(reachable ? Tr("Searching for devices...")
                                        : Tr("No network connection detected. Connect to a network to discover "
                                             "nearby receivers."));
        if (!reachable) {
            // Two lines of the message fit the row's 44 points.
            QFont font = QApplication::font();
            font.setPixelSize(11);
            placeholder->setTitleFont(font);
        }
        placeholder->setEnabled(false);
        placeholder->setShowsHighlight(false);
        rows.push_back(placeholder);
    }
    items_ = std::move(rows);
    ++receiverRebuilds_;
    updateCellStates();
    tableView_->reloadData();
    updateContentHeight();
}

std::shared_ptr<MVStatusItemTableViewCell> MVStatusWindowTableView::cellForDevice(MVDevice *device)
{
    auto row = std::make_shared<MVStatusItemTableViewCell>(QRectF(0, 0, tableView_->width(), kRowHeight));
    new MVDeviceHold(device, row.get());
    row->setTagPointer(device);
    row->setTarget(this);
    row->setAction([this](TWTableViewCell *sender) { btnSelectAirPlayDevice(sender); });
    SetRowText(row.get(), DeviceName(device));
    MVStatusItemTableViewCell *raw = row.get();
    connect(row->btnAudio(), &QAbstractButton::clicked, this, [this, raw] { btnToggleDeviceAudioPress(raw); });
    connect(row->btnError(), &QAbstractButton::clicked, this, [this, raw] { btnDeviceErrorPress(raw); });
    updateCellForDevice(raw, device);
    return row;
}

void MVStatusWindowTableView::updateCellForDevice(MVStatusItemTableViewCell *cell, MVDevice *device)
{
    if (!cell || !device || !facade_) return;
    cell->setIsRecent(facade_->isDeviceRecent(device));
    cell->setIsChecked(facade_->isDeviceActive(device));
    cell->setIsMirroring(facade_->isDeviceConnected(device));
    cell->setAudioState(facade_->deviceAudioState(device));
    const int style = MVStatusReceiverStyle(device->deviceType, device->supportedProtocols);
    if (style >= 0) cell->setStyle(style);
    cell->setEnabled(!(facade_->isMedia() && !MVDeviceIsMediaCapable(device)));
}

std::shared_ptr<MVStatusItemTableViewCell> MVStatusWindowTableView::cellForDisplay(const MVDisplay &display)
{
    auto row = std::make_shared<MVStatusItemTableViewCell>(QRectF(0, 0, tableView_->width(), kRowHeight));
    row->setStyle(0);
    const bool checked = facade_ && facade_->isDisplaySelected(display);
    row->setIsChecked(checked);
    row->setIsRecent(false);
    SetRowText(row.get(), QString::fromStdString(display.name));
    QFont font = QApplication::font();
    font.setPixelSize(15);
    if (checked) font.setWeight(QFont::Medium);
    row->label()->setFont(font);
    row->setTagObject(QVariant::fromValue(display));
    row->setTarget(this);
    row->setAction([this](TWTableViewCell *sender) { btnMirrorDisplay(sender); });
    return row;
}

void MVStatusWindowTableView::refreshStaticCells()
{
    const bool forced = facade_ && facade_->forced720p();
    SetRowText(extendDesktopCell_.get(), forced ? Tr("Extend Desktop (1280 x 720)") : Tr("Extend Desktop (1920 x 1080)"));
    const std::vector<MVDisplay> displays = facade_ ? facade_->displays() : std::vector<MVDisplay>();

    if (staticItems_.empty()) {
        staticItems_.push_back(fromSectionView_);
        const bool connected = facade_ && facade_->isAnyDeviceConnected();
        for (const MVDisplay &display : displays) {
            auto row = cellForDisplay(display);
            row->setIsMirroring(row->isChecked() && connected);
            staticItems_.push_back(row);
        }
        staticItems_.push_back(extendDesktopCell_);
        staticItems_.push_back(applicationCell_);
        staticItems_.push_back(audioOnlyCell_);
        staticItems_.push_back(mediaCell_);
        staticItems_.push_back(toSectionView_);
        staticItems_.push_back(pinlinkCell_);
        applicationCell_->setSubmenu(buildApplicationsMenu());
        refreshAudioInputDevicesMenu();
        staticTableView_->reloadData();
        return;
    }

    if (!applicationCell_->isSubmenuShowing()) applicationCell_->setSubmenu(buildApplicationsMenu());
    bool changed = false;
    for (size_t i = 0; i < displays.size(); ++i) {
        bool found = false;
        for (MVStatusItemTableViewCell *row : DisplayRows()) {
            if (row->tagObject().value<MVDisplay>().displayId == displays[i].displayId) {
                row->setTagObject(QVariant::fromValue(displays[i]));
                found = true;
                break;
            }
        }
        if (found) continue;
        auto row = cellForDisplay(displays[i]);
        const qint64 at = std::min<qint64>((qint64)i + 1, (qint64)DisplayRows().size() + 1);
        staticItems_.insert(staticItems_.begin() + at, row);
        staticTableView_->insertCell(row, at);
        changed = true;
    }
    for (MVStatusItemTableViewCell *row : DisplayRows()) {
        const uint32_t id = row->tagObject().value<MVDisplay>().displayId;
        const bool listed = std::any_of(displays.begin(), displays.end(),
                                        [id](const MVDisplay &d) { return d.displayId == id; });
        if (listed) continue;
        const qint64 index = StaticIndexOf(row);
        staticTableView_->removeCellAtRow(index);
        staticItems_.erase(staticItems_.begin() + index);
        changed = true;
    }
    if (facade_) connectionView_->setTitleText(facade_->captureItemName());
    if (changed && !statusWindowIsHidden_) updateLayout();
}

void MVStatusWindowTableView::updateCellStates()
{
    if (!facade_) return;
    const bool connected = facade_->isAnyDeviceConnected();
    updateStatusViewState();
    const int32_t type = facade_->activeCaptureType();
    const bool audioOnly = facade_->isAudioOnly();
    const bool media = facade_->isMedia();
    connectionView_->setIsPlaying(facade_->isPlaying());

    int state;
    if (audioOnly)
        state = facade_->hasMusicInfo() ? 6 : 2;
    else if (media)
        state = 3;
    else if (type == kMVCaptureTypeWindow || type == kMVCaptureTypeApplication)
        state = 5;
    else if (type == kMVCaptureTypeDisplay || type == kMVCaptureTypeExtendedDesktop)
        state = 4;
    else
        state = 0;
    if (state != connectionView_->state()) setConnectionViewState(state);

    if (connectionView_->state() == 6) {
        connectionView_->setPanelIcon(facade_->musicCaptureIcon());
        if (MVMusicController *music = facade_->musicController())
            connectionView_->setIconToolTip(music->album());
        connectionView_->setTitleText(facade_->musicCaptureItemName());
        connectionView_->detailLabel()->setText(facade_->captureDeviceNameDisplay());
    } else if (connectionView_->state() != 0) {
        connectionView_->setPanelIcon(facade_->captureItemIcon());
        connectionView_->setTitleText(facade_->captureItemName());
        connectionView_->detailLabel()->setText(facade_->captureDeviceNameDisplay());
    }

    const bool modes = audioOnly || media;
    if ((type == kMVCaptureTypeWindow || type == kMVCaptureTypeApplication) && !modes) {
        SetRowText(applicationCell_.get(), facade_->captureItemName());
        applicationCell_->setIsChecked(true);
        applicationCell_->setIsMirroring(connected);
        extendDesktopCell_->setIsChecked(false);
        extendDesktopCell_->setIsMirroring(false);
    } else {
        applicationCell_->setIsMirroring(false);
        applicationCell_->setIsChecked(false);
        SetRowText(applicationCell_.get(), Tr("Application"));
        const bool extended = type == kMVCaptureTypeExtendedDesktop && !modes;
        extendDesktopCell_->setIsChecked(extended);
        extendDesktopCell_->setIsMirroring(extended && connected);
    }

    if (TWContextMenu *apps = applicationCell_->submenu()) {
        for (const TWTableViewCellRef &item : apps->items()) {
            const auto tag = item->tagObject().value<MVStatusApplicationTag>();
            const MVApplication *app = facade_->applicationForIdentifier(tag.application);
            const bool selected = (type == kMVCaptureTypeWindow || type == kMVCaptureTypeApplication) && !modes &&
                                  app && facade_->isApplicationSelected(app);
            item->setCellState(selected ? 1 : 0);
        }
    }

    if (audioOnly) {
        audioOnlyCell_->setIsChecked(true);
        audioOnlyCell_->setIsMirroring(connected);
        SetRowText(audioOnlyCell_.get(), facade_->captureItemName());
    } else {
        audioOnlyCell_->setIsChecked(false);
        audioOnlyCell_->setIsMirroring(false);
        SetRowText(audioOnlyCell_.get(), Tr("Audio Only"));
    }
    if (media) {
        mediaCell_->setIsChecked(true);
        mediaCell_->setIsMirroring(connected);
    } else {
        mediaCell_->setIsChecked(false);
        mediaCell_->setIsMirroring(false);
        connectionView_->setIsLoading(false);
    }
    connectionView_->setCellState(connected ? 1 : 0);

    const std::vector<MVStatusItemTableViewCell *> displayRows = DisplayRows();
    bool anyChecked = false;
    for (MVStatusItemTableViewCell *row : displayRows) {
        const bool checked = facade_->isDisplaySelected(row->tagObject().value<MVDisplay>());
        row->setIsChecked(checked);
        row->setIsMirroring(checked && connected);
        anyChecked = anyChecked || checked;
    }
    if (!anyChecked && type == kMVCaptureTypeDisplay && !modes && !displayRows.empty()) {
        MVStatusItemTableViewCell *first = displayRows.front();
        facade_->setMirrorDisplay(first->tagObject().value<MVDisplay>());
        connectionView_->setTitleText(facade_->captureItemName());
        first->setIsChecked(true);
        first->setIsMirroring(connected);
    }

    for (const TWTableViewCellRef &item : items_) {
        auto *row = qobject_cast<MVStatusItemTableViewCell *>(item.get());
        if (row && row->style() >= kFirstReceiverStyle && DeviceOf(row)) updateDeviceCell(row);
    }
}

void MVStatusWindowTableView::updateDeviceCell(MVStatusItemTableViewCell *cell)
{
    MVDevice *device = DeviceOf(cell);
    if (!cell || !device || !facade_) return;
    const bool audioOnly = facade_->isAudioOnly();
    const bool media = facade_->isMedia();
    SetRowText(cell, DeviceName(device));

    const int32_t errorType = ErrorTypeOf(device);
    const bool connecting = MVDeviceIsConnecting(device);
    if (connecting)
        cell->setIsConnecting(true);
    else if (errorType == 0)
        cell->setIsChecked(facade_->isDeviceActive(device));
    else if (IsAudioError(errorType) && !audioOnly && !cell->isError())
        cell->setIsAudioError(true);
    else
        cell->setIsError(true);
    if (!connecting) cell->setIsConnecting(false);
    if (cell->isAudioError() && !IsAudioError(errorType)) cell->setIsAudioError(false);
    if (cell->isError() && errorType == 0) cell->setIsError(false);

    cell->setAudioState(facade_->deviceAudioState(device));
    cell->setIsRecent(facade_->isDeviceRecent(device));
    const bool mirroring = facade_->isDeviceConnected(device);
    cell->setIsMirroring(mirroring);
    if (mirroring) cell->btnAudio()->setEnabled(!media);

    if (mirroring && !cell->submenu() && !media) {
        cell->setSubmenu(advancedMenuForDevice(device));
        if (cell->isHighlighted()) cell->showSubmenu();
    } else if (mirroring && cell->submenu()) {
        if (auto *settings = qobject_cast<MVAdvancedDeviceCell *>(cell->submenu()->itemAtIndex(0))) {
            if (MVStatusShowsUnderscan(device, audioOnly)) {
                settings->setShowingUnderscanSlider(true);
                MVUnderscanSlider *underscan = settings->underscanSlider();
                const QSignalBlocker block(underscan);
                underscan->setRange(0, 0.2);
                underscan->setDoubleValue(device->underscan);
            } else {
                settings->setShowingUnderscanSlider(false);
            }
        }
    } else if (!mirroring && cell->submenu()) {
        cell->hideSubmenu();
        cell->setSubmenu(nullptr);
    }
    if (TWContextMenu *menu = cell->submenu()) {
        if (auto *settings = qobject_cast<MVAdvancedDeviceCell *>(menu->itemAtIndex(0))) {
            MVAudioSlider *volume = settings->audioSlider();
            {
                const QSignalBlocker block(volume);
                volume->setRange(0, 30);
                volume->setDoubleValue(device->volumeLevel + 30);
            }
            if (settings->showingUnderscanSlider()) {
                MVUnderscanSlider *underscan = settings->underscanSlider();
                const QSignalBlocker block(underscan);
                underscan->setRange(0, 0.2);
                underscan->setDoubleValue(device->underscan);
            }
        }
    }
    cell->setEnabled(!(media && !MVDeviceIsMediaCapable(device)));
}

void MVStatusWindowTableView::setConnectionViewState(int state)
{
    if (state == connectionView_->state()) return;
    connectionView_->setState(state);
    updateLayout();
    updateContentHeight();
    if (state == 1 && facade_) {
        connectionView_->setTitleText(QString(QStringLiteral("%1 to")).arg(facade_->captureItemName()));
        connectionView_->detailLabel()->setText(facade_->captureDeviceNameDisplay());
    }
}

void MVStatusWindowTableView::updateConnectionViewStatus()
{
    if (!facade_) return;
    const int state = connectionView_->state();
    if (state == 3) {
        connectionView_->mediaSlider()->setEnabled(mediaSeekEnabled_);
        connectionView_->setMediaDuration(mediaDuration_, mediaPosition_);
        switch (mediaState_) {
        case 0: connectionView_->setIsPlaying(facade_->isPlaying()); break;
        case 1: connectionView_->setIsLoading(true); break;
        case 2: connectionView_->setIsPlaying(true); break;
        case 3:
        case 4: connectionView_->setIsPlaying(false); break;
        default: break;
        }
        if (mediaState_ == 0 || (mediaState_ >= 2 && mediaState_ <= 4)) connectionView_->setIsLoading(false);
    } else if (state == 6) {
        connectionView_->setPanelIcon(facade_->musicCaptureIcon());
        if (MVMusicController *music = facade_->musicController())
            connectionView_->setIconToolTip(music->album());
        connectionView_->setTitleText(facade_->musicCaptureItemName());
        connectionView_->detailLabel()->setText(facade_->captureDeviceNameDisplay());
    } else if (state != 0) {
        connectionView_->setIsPlaying(facade_->isPlaying());
        connectionView_->setIsLoading(false);
    } else {
        connectionView_->setIsLoading(false);
    }
    updateStatusViewState();
}

void MVStatusWindowTableView::updateStatusViewState()
{
    if (!facade_) return;
    MVStatusApplication *app = MVStatusApplication::shared();
    MVStatusItemView *view = app ? app->statusView() : nullptr;
    const bool connected = facade_->isAnyDeviceConnected();
    const bool playing = facade_->isPlaying();
    if (view) {
        if (!connected) {
            if (view->useAlternateImage()) {
                view->setUseAlternateImage(false);
                view->setIsPaused(false);
            } else if (playing) {
                view->setIsPaused(false);
            }
        } else if (!playing) {
            view->setIsPaused(true);
        } else if (!view->useAlternateImage()) {
            view->setUseAlternateImage(true);
            view->setIsPaused(false);
        } else {
            view->setIsPaused(false);
        }
    }
    connectionView_->detailLabel()->setText(facade_->captureDeviceNameDisplay());
}

void MVStatusWindowTableView::systemDarkThemeChangedNotification()
{
    updateThemeInterface();
    refreshBtn_->setIcon(QIcon(QPixmap::fromImage(MVUITheme::refreshIcon())));
    // The panel's source icon in the new theme's variant (a screen area has
    // none of its own and keeps the one it shows).
    if (facade_) {
        const QImage icon =
            connectionView_->state() == 6 ? facade_->musicCaptureIcon() : facade_->captureItemIcon();
        if (!icon.isNull() || connectionView_->state() != 0) connectionView_->setPanelIcon(icon);
    }
}

void MVStatusWindowTableView::updateConnectionViewButtonState()
{
    if (connectionView_ && facade_) connectionView_->setShowMouseCursor(facade_->showMouseCursor());
}

// ---------------------------------------------------------------------------
// The lists' delegate

qint64 MVStatusWindowTableView::tableViewNumberOfRows(TWTableView *table)
{
    return (qint64)(IsStatic(table) ? staticItems_.size() : items_.size());
}

double MVStatusWindowTableView::tableViewHeightOfRow(TWTableView *table, qint64 row)
{
    if (IsStatic(table)) {
        if (row < 0 || row >= (qint64)staticItems_.size()) return kRowHeight;
        const TWTableViewCell *cell = staticItems_[(size_t)row].get();
        if (cell == fromSectionView_.get() || cell == toSectionView_.get()) return kSectionHeight;
        if (cell == pinlinkCell_.get()) return kPinlinkHeight;
        return kRowHeight;
    }
    if (row == 0 && facade_ && !facade_->isNetworkReachable()) return kNoNetworkHeight;
    return kRowHeight;
}

TWTableViewCellRef MVStatusWindowTableView::tableViewCellForRow(TWTableView *table, qint64 row)
{
    const auto &list = IsStatic(table) ? staticItems_ : items_;
    if (row < 0 || row >= (qint64)list.size()) return nullptr;
    return list[(size_t)row];
}

void MVStatusWindowTableView::tableViewDidSelectCell(TWTableView *, TWTableViewCell *, qint64) {}

void MVStatusWindowTableView::tableViewMouseEntered(TWTableView *table, bool entered)
{
    if (statusWindowIsHidden_ || !entered) return;
    (IsStatic(table) ? tableView_ : staticTableView_)->closeSubmenus();
}

void MVStatusWindowTableView::tableViewWillHighlight(TWTableView *table, bool highlighted, TWTableViewCell *cell)
{
    (void)table;
    if (statusWindowIsHidden_) return;
    auto *row = qobject_cast<MVStatusItemTableViewCell *>(cell);
    if (!row || row->style() != 0) return;
    if (!displayOverlay_) displayOverlay_ = std::make_unique<MVDisplayOverlayPresenter>();
    if (highlighted) {
        const int count = facade_ ? (int)facade_->displays().size() : 0;
        displayOverlay_->displayRowHighlighted(row->tagObject().value<MVDisplay>().displayId, count);
    } else {
        displayOverlay_->displayRowUnhighlighted();
    }
}

void MVStatusWindowTableView::showOverlayIfNeeded()
{
    for (const TWTableViewCellRef &item : staticItems_) {
        if (item.get() == extendDesktopCell_.get()) break;
        auto *row = qobject_cast<MVStatusItemTableViewCell *>(item.get());
        if (!row || row->style() != 0 || !row->isHighlighted()) continue;
        if (!displayOverlay_) displayOverlay_ = std::make_unique<MVDisplayOverlayPresenter>();
        // The outline at once (the delay already passed).
        displayOverlay_->displayRowHighlighted(row->tagObject().value<MVDisplay>().displayId, 2);
        return;
    }
}

// ---------------------------------------------------------------------------
// The facade's reports

void MVStatusWindowTableView::OnMain(std::function<void()> work)
{
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void MVStatusWindowTableView::connectionControllerDeviceDidConnect(MVConnectionControllerFacade *, MVDevice *)
{
    OnMain([this] {
        if (!statusWindowIsHidden_)
            updateCellStates();
        else
            updateStatusViewState();
    });
}

void MVStatusWindowTableView::connectionControllerDeviceDidDisconnect(MVConnectionControllerFacade *, MVDevice *)
{
    OnMain([this] {
        if (!statusWindowIsHidden_)
            updateCellStates();
        else
            updateStatusViewState();
    });
}

void MVStatusWindowTableView::connectionControllerDeviceListDidUpdate(MVConnectionControllerFacade *)
{
    OnMain([this] {
        if (!statusWindowIsHidden_) reloadDelayed();
    });
}

void MVStatusWindowTableView::connectionControllerDidUpdateStatus(MVConnectionControllerFacade *, bool, bool,
                                                                  bool hasMediaDurationAndPosition,
                                                                  double duration, double position, TWObject *,
                                                                  int32_t mediaState)
{
    // The values travel with the call: the engine thread writes nothing the
    // main thread reads.
    OnMain([this, hasMediaDurationAndPosition, duration, position, mediaState] {
        mediaState_ = mediaState;
        if (hasMediaDurationAndPosition) {
            mediaDuration_ = duration;
            mediaPosition_ = position;
            mediaSeekEnabled_ = true;
        } else {
            mediaDuration_ = 1.0;
            mediaPosition_ = 0;
            mediaSeekEnabled_ = false;
        }
        updateConnectionViewStatus();
    });
}

void MVStatusWindowTableView::connectionControllerHasStats(MVConnectionControllerFacade *, const QString &stats)
{
    OnMain([stats] {
        if (MVStatusApplication *app = MVStatusApplication::shared()) app->showStats(stats);
    });
}

void MVStatusWindowTableView::connectionControllerLostContent(MVConnectionControllerFacade *, const QString &)
{
    if (!facade_) return;
    if (facade_->isAudioOnly()) {
        btnDisconnectAllDevicesPress();
        return;
    }
    const int32_t type = facade_->activeCaptureType();
    if (facade_->isMedia() || type == kMVCaptureTypeApplication || type == kMVCaptureTypeWindow) {
        const std::vector<MVStatusItemTableViewCell *> rows = DisplayRows();
        if (!rows.empty()) btnMirrorDisplay(rows.front());
    }
}

void MVStatusWindowTableView::connectionControllerUpdatePasswordState(MVConnectionControllerFacade *, bool)
{
    OnMain([this] {
        if (!statusWindowIsHidden_) updateCellStates();
    });
}

void MVStatusWindowTableView::connectionControllerUpdatedVolume(MVConnectionControllerFacade *, double) {}

void MVStatusWindowTableView::connectionControllerUpdatedAudioInputDevices(MVConnectionControllerFacade *)
{
    refreshAudioInputDevicesMenu();
    updateCellStates();
}

void MVStatusWindowTableView::connectionControllerUpdatedAudioOutputDevices(MVConnectionControllerFacade *) {}

void MVStatusWindowTableView::connectionControllerUpdatedState(MVConnectionControllerFacade *, int32_t,
                                                               const QString &, const QString &, const QString &,
                                                               const QImage &)
{
    OnMain([this] { updateConnectionViewStatus(); });
}

// ---------------------------------------------------------------------------
// Actions of the source rows and the panel

void MVStatusWindowTableView::HideApplicationsSubmenu()
{
    applicationCell_->hideSubmenu();
}

void MVStatusWindowTableView::btnMirrorDisplay(TWTableViewCell *sender)
{
    if (!facade_ || !sender) return;
    const MVDisplay display = sender->tagObject().value<MVDisplay>();
    TW_LOGI(kTag, "mirror display: %s", display.name.c_str());
    facade_->mirrorDisplay(display);
    updateCellStates();
}

void MVStatusWindowTableView::btnExtendDesktop()
{
    if (!facade_ || facade_->activeCaptureType() == kMVCaptureTypeExtendedDesktop) return;
    facade_->extendDisplay();
    updateCellStates();
}

void MVStatusWindowTableView::btnMirrorApp(TWTableViewCell *sender)
{
    if (!facade_ || !sender) return;
    // Menus keep identifiers: the facade's list may have been refreshed since.
    const auto tag = sender->tagObject().value<MVStatusApplicationTag>();
    const MVApplication *app = facade_->applicationForIdentifier(tag.application);
    HideApplicationsSubmenu();
    if (!app) return;
    TW_LOGI(kTag, "mirror app: %s", app->name.c_str());
    facade_->mirrorApplication(app);
    updateCellStates();
}

void MVStatusWindowTableView::btnMirrorWindow(TWTableViewCell *sender)
{
    if (!facade_ || !sender) return;
    const auto tag = sender->tagObject().value<MVStatusApplicationTag>();
    MVApplication *app = facade_->applicationForIdentifier(tag.application);
    const MVApplication *window = app ? MVApplicationChildForIdentifier(app, tag.window) : nullptr;
    HideApplicationsSubmenu();
    if (!window) return;
    TW_LOGI(kTag, "mirror app window: %s", window->parent ? window->parent->name.c_str() : "");
    facade_->mirrorWindow(window);
    updateCellStates();
}

void MVStatusWindowTableView::btnToggleAudioOnly()
{
    if (!facade_ || facade_->isAudioOnly()) return;
    facade_->setAudioOnly(true);
    audioOnlyCell_->setIsChecked(true);
    updateCellStates();
}

void MVStatusWindowTableView::btnAudioInputDevicePress(TWTableViewCell *sender)
{
    if (!facade_ || !sender) return;
    audioOnlyCell_->hideSubmenu();
    facade_->setAudioInputDevice(sender->tagObject().value<MVAudioDevice>());
    btnToggleAudioOnly();
}

void MVStatusWindowTableView::btnMediaPress()
{
    mediaCell_->hideSubmenu();
    QString path;
    if (openPanel_) {
        path = openPanel_(this, mediaFileExtensions());
    } else {
        QStringList patterns;
        for (const QString &extension : mediaFileExtensions()) patterns << QStringLiteral("*.") + extension;
        // Other file types stay choosable, as the media list is a suggestion.
        const QString filter = Tr("Media files") + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                               QStringLiteral(");;") + Tr("All files") + QStringLiteral(" (*)");
        path = QFileDialog::getOpenFileName(nullptr, QString(), QString(), filter);
    }
    if (path.isEmpty() || !facade_) return;
    TW_LOGI(kTag, "chose file: %s", qUtf8Printable(path));
    facade_->setMediaLocation(path);
    facade_->setMedia(true);
    updateCellStates();
}

void MVStatusWindowTableView::btnRecentMediaPress(TWTableViewCell *sender)
{
    if (!facade_ || !sender) return;
    mediaCell_->hideSubmenu();
    facade_->setMediaLocation(sender->tagObject().toString());
    if (!facade_->getMediaLocation().isEmpty()) facade_->setMedia(true);
    updateCellStates();
}

void MVStatusWindowTableView::btnClearRecentMediaPress()
{
    mediaCell_->hideSubmenu();
    if (facade_) facade_->clearRecentMediaSources();
}

void MVStatusWindowTableView::btnDisconnectAllDevicesPress()
{
    if (!facade_) return;
    facade_->disconnectFromAllDevices();
    updateCellStates();
}

void MVStatusWindowTableView::btnPlayPausePress()
{
    if (!facade_) return;
    connectionView_->setIsPlaying(!connectionView_->isPlaying());
    facade_->setIsPlaying(connectionView_->isPlaying());
    updateStatusViewState();
}

void MVStatusWindowTableView::btnMusicNextTrackPress()
{
    if (facade_) facade_->nextTrack();
}

void MVStatusWindowTableView::btnMusicPrevTrackPress()
{
    if (facade_) facade_->previousTrack();
}

void MVStatusWindowTableView::btnMediaSliderChanged()
{
    const double value = connectionView_->mediaSlider()->doubleValue();
    if (mediaDuration_ > 0 && value >= 0 && value <= mediaDuration_)
        connectionView_->setMediaDuration(mediaDuration_, value);
    const int32_t current = ++gMediaSliderChanges;
    QPointer<MVStatusWindowTableView> self(this);
    TWClock::current()->schedule(0.1, this, [self, current] {
        if (self) self->doSetMediaPosition(current, &gMediaSliderChanges);
    });
}

void MVStatusWindowTableView::doSetMediaPosition(int32_t current, const int32_t *currentPtr)
{
    if (!facade_ || !currentPtr || *currentPtr != current) return;
    facade_->setMediaPosition(connectionView_->mediaSlider()->doubleValue());
}

void MVStatusWindowTableView::btnAudioSliderChanged()
{
    if (facade_) facade_->setVolumeLevel((float)(connectionView_->audioSlider()->doubleValue() - 30));
}

void MVStatusWindowTableView::btnShowCursorPress()
{
    if (!facade_) return;
    // The checkbox shows the state it is switched to.
    facade_->setShowMouseCursor(!connectionView_->showMouseCursor());
    connectionView_->setShowMouseCursor(facade_->showMouseCursor());
}

void MVStatusWindowTableView::btnHideNotificationCenterPress()
{
    if (!facade_) return;
    facade_->setHideNotificationCenter(!connectionView_->hideNotificationCenter());
    connectionView_->setHideNotificationCenter(facade_->hideNotificationCenter());
}

void MVStatusWindowTableView::btnMirrorRectanglePress()
{
    if (!facade_) return;
    if (connectionView_->showingMirrorRect()) {
        connectionView_->setShowingMirrorRect(false);
        facade_->mirrorRect(QRectF());
        if (mirrorRectangleWindow_) {
            mirrorRectangleWindow_->setDelegate(nullptr);
            mirrorRectangleWindow_->cancel();
            mirrorRectangleWindow_.reset();
        }
        return;
    }
    const int32_t type = facade_->activeCaptureType();
    if (type == kMVCaptureTypeDisplay) {
        connectionView_->setShowingMirrorRect(true);
        mirrorRectangleWindow_ = MVMirrorRectangleWindowController::initWithDisplay(facade_->activeDisplay());
        if (mirrorRectangleWindow_) mirrorRectangleWindow_->setDelegate(this);
        return;
    }
    if (type != kMVCaptureTypeWindow && type != kMVCaptureTypeApplication) return;
    MVApplication *app = facade_->applicationForIdentifier(facade_->activeApplication());
    if (!app) {
        // The application went: the main display instead.
        uint32_t mainId = 0;
        for (const MVDisplay &display : facade_->displays())
            if (display.primary || mainId == 0) mainId = display.displayId;
        const MVDisplay *display = facade_->displayForDisplayId(mainId);
        if (!display) return;
        facade_->mirrorDisplay(*display);
        updateCellStates();
        btnMirrorRectanglePress();
        return;
    }
    MVDisplayItems *items = facade_->displayItems();
    if (items) MVApplicationBringApplicationToFront(items, app);
    if (type == kMVCaptureTypeApplication) {
        connectionView_->setShowingMirrorRect(true);
        mirrorRectangleWindow_ = MVMirrorRectangleWindowController::initWithApplication(items, app->identifier);
        if (mirrorRectangleWindow_) mirrorRectangleWindow_->setDelegate(this);
        return;
    }
    if (MVApplicationDoesApplicationContainWindow(app, facade_->activeWindow())) {
        connectionView_->setShowingMirrorRect(true);
        mirrorRectangleWindow_ =
            MVMirrorRectangleWindowController::initWithApplication(items, app->identifier, facade_->activeWindow());
        if (mirrorRectangleWindow_) mirrorRectangleWindow_->setDelegate(this);
        return;
    }
    facade_->mirrorApplication(app);
    updateCellStates();
    btnMirrorRectanglePress();
}

void MVStatusWindowTableView::btnRestartMDNS()
{
    refreshBtn_->setEnabled(false);
    if (facade_) facade_->restartMDNS();
}

void MVStatusWindowTableView::btnRefreshMDNS()
{
    if (facade_) facade_->refreshMDNS();
}

// ---------------------------------------------------------------------------
// Actions of the receiver rows

void MVStatusWindowTableView::btnSelectAirPlayDevice(TWTableViewCell *sender)
{
    MVDevice *device = DeviceOf(sender);
    if (statusWindowIsHidden_ || !facade_ || !device) return;
    const bool active = facade_->isDeviceActive(device);
    TW_LOGI(kTag, "selected device: %s was active: %i", qUtf8Printable(DeviceName(device)), active ? 1 : 0);
    if (active)
        facade_->disconnectFromDevice(device);
    else
        facade_->connectToDevice(device);
    updateCellStates();
}

void MVStatusWindowTableView::btnToggleDeviceAudioPress(MVStatusItemTableViewCell *row)
{
    MVDevice *device = DeviceOf(row);
    if (!facade_ || !device) return;
    if (IsAudioError(ErrorTypeOf(device)) && !facade_->isAudioOnly()) {
        facade_->displayErrorType(ErrorTypeOf(device), device);
        return;
    }
    switch (row->audioState()) {
    case 1:
        row->setAudioState(0);
        facade_->disconnectAudioFromDevice(device);
        if (device->deviceType == kMVDeviceTypeSpeaker) updateCellStates();
        break;
    case 0:
        row->setAudioState(1);
        facade_->connectToDeviceWithAudio(device);
        break;
    default: break;
    }
}

void MVStatusWindowTableView::btnDeviceErrorPress(MVStatusItemTableViewCell *row)
{
    MVDevice *device = DeviceOf(row);
    if (facade_ && device) facade_->displayErrorType(ErrorTypeOf(device), device);
}

void MVStatusWindowTableView::btnDeviceAudioSliderChanged(MVStatusItemTableViewCell *row)
{
    MVDevice *device = DeviceOf(row);
    auto *settings = row && row->submenu() ? qobject_cast<MVAdvancedDeviceCell *>(row->submenu()->itemAtIndex(0))
                                           : nullptr;
    if (!facade_ || !device || !settings) return;
    MVAudioSlider *slider = settings->audioSlider();
    {
        const QSignalBlocker block(slider);
        slider->setRange(0, 30);
    }
    facade_->setVolumeLevelForDevice((float)(slider->doubleValue() - 30), device);
}

void MVStatusWindowTableView::btnDeviceUnderscanSliderChanged(MVStatusItemTableViewCell *row)
{
    MVDevice *device = DeviceOf(row);
    auto *settings = row && row->submenu() ? qobject_cast<MVAdvancedDeviceCell *>(row->submenu()->itemAtIndex(0))
                                           : nullptr;
    if (!facade_ || !device || !settings) return;
    facade_->setUnderscanForDevice((float)settings->underscanSlider()->doubleValue(), device);
}

// ---------------------------------------------------------------------------
// The Pin Link field

void MVStatusWindowTableView::btnPinlinkPress()
{
    TWTextField *field = pinlinkCell_->textField();
    const QString text = field->text();
    if (text.isEmpty()) return;
    MVDevice *device = facade_ ? facade_->pinlinkWithCode(text) : nullptr;
    if (device) {
        auto row = cellForDevice(device);
        row->setIsConnecting(true);
        // An empty list shows its placeholder, which the new row replaces.
        if (items_.size() == 1 && !DeviceOf(items_.front().get())) {
            items_.clear();
            tableView_->removeCellAtRow(0);
        }
        items_.insert(items_.begin(), row);
        tableView_->insertCell(row, 0);
        MVDeviceRelease(device); // the row holds its own reference
        updateContentHeight();
        facade_->connectToDevice(DeviceOf(row.get()));
    }
    field->setText(QString());
}

void MVStatusWindowTableView::controlTextDidChange()
{
    TWTextField *field = pinlinkCell_->textField();
    const QString upper = field->text().toUpper();
    if (upper == field->text()) return;
    const int cursor = field->cursorPosition();
    field->setText(upper);
    field->setCursorPosition(cursor);
}

void MVStatusWindowTableView::controlTextDidEndEditing(bool byReturnKey)
{
    if (byReturnKey) btnPinlinkPress();
}

// ---------------------------------------------------------------------------
// Menus

std::shared_ptr<TWContextMenu> MVStatusWindowTableView::buildApplicationsMenu()
{
    auto menu = std::make_shared<TWContextMenu>();
    if (!facade_) return menu;
    MVDisplayItems *displayItems = facade_->displayItems();
    for (MVApplication *app : facade_->applications()) {
        if (!app) continue;
        auto item = std::make_shared<TWTableViewCell>(kTWTableViewCellStyleMenuItem);
        item->setTitle(QString::fromStdString(app->name));
        item->setTagObject(QVariant::fromValue(MVStatusApplicationTag{app->identifier, 0, false}));
        item->setCellState(facade_->isApplicationSelected(app) ? 1 : 0);
        item->setTitleXInset(5);
        if (app->windows.size() < 2) {
            item->setTarget(this);
            item->setAction([this](TWTableViewCell *sender) { btnMirrorApp(sender); });
        } else {
            auto windows = std::make_shared<TWContextMenu>();
            windows->setTagObject(QVariant::fromValue(MVStatusApplicationTag{app->identifier, 0, false}));
            for (const MVApplication *window : app->windows) {
                auto entry = std::make_shared<TWTableViewCell>(kTWTableViewCellStyleMenuItem);
                QString title = QString::fromStdString(window->name);
                if (title.isEmpty()) title = QString::fromStdString(app->name);
                if (title.isEmpty()) title = Tr("<Unknown>");
                entry->setTitle(title);
                entry->setTarget(this);
                entry->setAction([this](TWTableViewCell *sender) { btnMirrorWindow(sender); });
                entry->setTagObject(
                    QVariant::fromValue(MVStatusApplicationTag{app->identifier, window->identifier, true}));
                windows->addItem(entry);
            }
            windows->addItem(std::make_shared<TWTableViewCell>(kTWTableViewCellStyleSeparator));
            auto all = std::make_shared<TWTableViewCell>(kTWTableViewCellStyleMenuItem);
            all->setTitle(Tr("All Windows"));
            all->setTarget(this);
            all->setAction([this](TWTableViewCell *sender) { btnMirrorApp(sender); });
            all->setTagObject(QVariant::fromValue(MVStatusApplicationTag{app->identifier, 0, false}));
            windows->addItem(all);
            item->setSubmenu(windows);
        }
        if (displayItems) {
            if (TWData *png = MVApplicationIconData(displayItems, app)) {
                QImage icon;
                if (icon.loadFromData(TWDataGetBytes(png), (int)TWDataGetLength(png)))
                    item->setIcon(icon.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
                TWObjectRelease(png);
            }
        }
        menu->addItem(item);
    }
    if (menu->items().empty()) {
        // Nothing to choose: one disabled line says so, never an empty menu.
        auto none = std::make_shared<TWTableViewCell>(kTWTableViewCellStyleMenuItem);
        none->setTitle(Tr("No Applications"));
        none->setEnabled(false);
        menu->addItem(none);
    }
    return menu;
}

void MVStatusWindowTableView::refreshMediaCellRecents()
{
    if (!mediaMenu_) {
        mediaMenu_ = std::make_shared<TWContextMenu>();
        mediaMenu_->setDelegate(this);
    }
    mediaMenu_->removeAllItems();
    auto item = [this](const QString &title, std::function<void(TWTableViewCell *)> action) {
        auto cell = std::make_shared<TWTableViewCell>(kTWTableViewCellStyleMenuItem);
        cell->setTitle(title);
        cell->setTarget(this);
        cell->setAction(std::move(action));
        return cell;
    };
    mediaMenu_->addItem(item(Tr("Open..."), [this](TWTableViewCell *) { btnMediaPress(); }));
    mediaMenu_->addItem(std::make_shared<TWTableViewCell>(kTWTableViewCellStyleSeparator));
    const QStringList recents = facade_ ? facade_->recentMediaSources() : QStringList();
    for (const QString &path : recents) {
        auto recent = item(QFileInfo(path).fileName(), [this](TWTableViewCell *s) { btnRecentMediaPress(s); });
        recent->setTagObject(path);
        mediaMenu_->addItem(recent);
    }
    if (!recents.isEmpty()) mediaMenu_->addItem(std::make_shared<TWTableViewCell>(kTWTableViewCellStyleSeparator));
    auto clear = item(Tr("Clear Menu"), [this](TWTableViewCell *) { btnClearRecentMediaPress(); });
    clear->setEnabled(!recents.isEmpty());
    mediaMenu_->addItem(clear);
    if (mediaCell_->submenu() != mediaMenu_.get()) mediaCell_->setSubmenu(mediaMenu_);
}

void MVStatusWindowTableView::refreshAudioInputDevicesMenu()
{
    if (!audioInputMenu_) {
        audioInputMenu_ = std::make_shared<TWContextMenu>();
        audioInputMenu_->setDelegate(this);
    }
    audioInputMenu_->removeAllItems();
    const std::vector<MVAudioDevice> devices = facade_ ? facade_->audioInputDevices() : std::vector<MVAudioDevice>();
    if (devices.empty()) {
        // No inputs to choose from: no submenu, and no arrow that promises one.
        audioOnlyCell_->setSubmenu(nullptr);
        audioOnlyCell_->setShowDisclosure(false);
        return;
    }
    for (const MVAudioDevice &device : devices) {
        auto cell = std::make_shared<TWTableViewCell>(kTWTableViewCellStyleMenuItem);
        cell->setTitle(QString::fromStdString(device.name));
        cell->setTagObject(QVariant::fromValue(device));
        cell->setTarget(this);
        cell->setAction([this](TWTableViewCell *sender) { btnAudioInputDevicePress(sender); });
        cell->setCellState(device.isActive ? 1 : 0);
        audioInputMenu_->addItem(cell);
    }
    if (audioOnlyCell_->submenu() != audioInputMenu_.get()) audioOnlyCell_->setSubmenu(audioInputMenu_);
}

std::shared_ptr<TWContextMenu> MVStatusWindowTableView::advancedMenuForDevice(MVDevice *device)
{
    auto menu = std::make_shared<TWContextMenu>();
    menu->setContentWidth(260);
    menu->setMinWidth(260);
    auto settings = std::make_shared<MVAdvancedDeviceCell>(device);
    connect(settings->audioSlider(), &MVSliderBase::doubleValueChanged, this, [this, settings = settings.get()] {
        btnDeviceAudioSliderChanged(qobject_cast<MVStatusItemTableViewCell *>(
            settings->parentMenu() ? settings->parentMenu()->parentCell() : nullptr));
    });
    const bool underscan = MVStatusShowsUnderscan(device, facade_ && facade_->isAudioOnly());
    settings->setShowingUnderscanSlider(underscan);
    if (underscan) {
        MVUnderscanSlider *slider = settings->underscanSlider();
        const QSignalBlocker block(slider);
        slider->setRange(0, 0.2);
        slider->setDoubleValue(device->underscan);
        // The slider exists only while it is shown.
        connect(slider, &MVSliderBase::doubleValueChanged, this, [this, settings = settings.get()] {
            btnDeviceUnderscanSliderChanged(qobject_cast<MVStatusItemTableViewCell *>(
                settings->parentMenu() ? settings->parentMenu()->parentCell() : nullptr));
        });
    }
    menu->addItem(settings);
    return menu;
}

void MVStatusWindowTableView::menuWillOpen(TWContextMenu *menu)
{
    if (menu && menu == mediaMenu_.get()) refreshMediaCellRecents();
}

// ---------------------------------------------------------------------------
// The screen-area chooser

void MVStatusWindowTableView::mirroringRectangleControllerDidCancel(MVMirrorRectangleWindowController *)
{
    connectionView_->setShowingMirrorRect(false);
    connectionView_->setState(0);
    mirrorRectangleWindow_.reset();
    if (facade_) facade_->mirrorRect(QRectF());
}

void MVStatusWindowTableView::mirroringRectangleControllerDidSelectRectangle(MVMirrorRectangleWindowController *,
                                                                            TWRect rect)
{
    connectionView_->setShowingMirrorRect(true);
    connectionView_->setState(1);
    const QRectF area(rect.x, rect.y, rect.width, rect.height);
    TW_LOGI(kTag, "did select rect to mirror: {{%g, %g}, {%g, %g}}", area.x(), area.y(), area.width(),
            area.height());
    mirrorRectangleWindow_.reset();
    if (facade_) facade_->mirrorRect(area);
}
