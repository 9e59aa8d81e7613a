#include "Mirrovane/MVStatusItemWindowController.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QIcon>
#include <QPixmap>
#include <QUrl>

#include "Drivers/MVDriverHelper.h"
#include "Mirrovane/MVConnectionControllerFacade.h"
#include "Mirrovane/MVSettingsManager.h"
#include "Mirrovane/MVStatusApplication.h"
#include "Mirrovane/MVStatusWindowTableView.h"
#include "Mirrovane/MVUITheme.h"
#include "apple-common/TWClock.h"
#include "apple-common/TWStatusAppearance.h"
#include "apple-common/TWStatusItemView.h"
#include "twfoundation/logger/TWLog.h"

namespace {
constexpr char kTag[] = "APP_DEL";
constexpr double kBottomTrayHeight = 35;

QString Tr(const char *text)
{
    return QCoreApplication::translate("Mirrovane", text);
}

// Tooltips are rich text to Qt: names from outside are escaped.
void SetTip(QWidget *view, const QString &text)
{
    view->setToolTip(MVUITheme::toolTipText(text));
}

void SetButtonImage(TWButton *button, const QImage &image)
{
    button->setIcon(QIcon(QPixmap::fromImage(image)));
    button->setIconSize(button->size());
    button->setImagePosition(kTWImagePositionOnly);
}

TWButton *MakeButton(QWidget *parent)
{
    auto *button = new TWButton(parent);
    button->setHasBackground(false);
    button->setFocusPolicy(Qt::NoFocus);
    button->show();
    return button;
}

// The gear and the logo: inverted copies in the dark theme.
QImage ThemedBarImage(const char *name, QSizeF size)
{
    const QImage image = MVUITheme::imageNamed(QString::fromLatin1(name), size);
    if (image.isNull() || !TWStatusAppearance::sharedAppearance()->isDarkThemeActive()) return image;
    return TWStatusAppearance::NSImageInvertColors(image);
}

std::shared_ptr<TWTableViewCell> MenuItem(const char *title, QObject *target, std::function<void()> action)
{
    auto item = std::make_shared<TWTableViewCell>(kTWTableViewCellStyleMenuItem);
    item->setTitle(Tr(title));
    item->setTarget(target);
    item->setAction([action = std::move(action)](TWTableViewCell *) { action(); });
    return item;
}
} // namespace

MVStatusItemPanel::MVStatusItemPanel(QWidget *parent) : QWidget(parent, Qt::FramelessWindowHint) {}

void MVStatusItemPanel::resignKeyWindow()
{
    // Another application took the activation.
    if (QApplication::activeWindow() == nullptr) Q_EMIT MVStatusItemPanelResignWithProcessEvent(this);
}

void MVStatusItemPanel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) resignKeyWindow();
}

MVStatusItemBackgroundView::MVStatusItemBackgroundView(QWidget *parent) : QWidget(parent) {}

void MVStatusItemBackgroundView::setArrowPosition(int64_t position)
{
    if (position == arrowPosition_) return;
    arrowPosition_ = position;
    update();
}

QPainterPath MVStatusItemBackgroundView::popOverPathWithRect(const QRectF &rect, int64_t arrowPosition)
{
    constexpr double kRadius = 8, kArrowWidth = 14, kArrowHeight = 7;
    const QRectF inset = rect.adjusted(1, 1, -1, -1);
    const QRectF body(inset.x(), inset.y(), inset.width(), inset.height() - kArrowHeight);
    QPainterPath path;
    path.addRoundedRect(body, kRadius, kRadius);
    QPainterPath arrow;
    const double apex = (double)arrowPosition, top = inset.y() + inset.height();
    arrow.moveTo(apex - kArrowWidth / 2, top - kArrowHeight);
    arrow.lineTo(apex, top);
    arrow.lineTo(apex + kArrowWidth / 2, top - kArrowHeight);
    arrow.closeSubpath();
    return path.united(arrow);
}

MVStatusItemWindowController::MVStatusItemWindowController(TWStatusItemView *statusItemView,
                                                           MVConnectionControllerFacade *facade, QObject *parent)
    : TWStatusItemWindowController(statusItemView, true, parent), facade_(facade)
{
    setTopTrayHeight(0);
    setBottomTrayHeight(kBottomTrayHeight);
    setDefaultWindowSize(QSizeF(320, 550));
    // The display outline takes the activation without closing the tray.
    setWindowClassesToNotResignTo({QStringLiteral("MVDisplayOverlayWindow")});

    QWidget *background = backgroundView();
    background->resize(320, 550);
    btnSettings_ = MakeButton(background);
    btnSettings_->resize(24, 24);
    connect(btnSettings_, &QAbstractButton::clicked, this, [this] { btnSettingsPress(); });
    remoteButton_ = MakeButton(background);
    remoteButton_->resize(30, 30);
    SetTip(remoteButton_, Tr("No remote connected"));
    connect(remoteButton_, &QAbstractButton::clicked, this, [this] { remoteButtonPress(); });
    btnTarnwick_ = MakeButton(background);
    btnTarnwick_->resize(35, 30);
    connect(btnTarnwick_, &QAbstractButton::clicked, this, [this] { btnTarnwickPress(); });
    ApplyThemedImages();
    remoteIconName_ = QStringLiteral("Remote-Off");
    SetButtonImage(remoteButton_, MVUITheme::trayBandIcon(remoteIconName_, QSizeF(30, 30)));

    const QRectF content(1, 6, background->width() - 2, background->height() - 41);
    tableView_ = new MVStatusWindowTableView(content, facade_, background);
    tableView_->show();
    background->installEventFilter(this);
    LayoutBottomBar();
}

MVStatusItemWindowController::~MVStatusItemWindowController()
{
    TWClock::current()->cancel(orderOut_);
    if (settingsMenu_) settingsMenu_->hide();
}

void MVStatusItemWindowController::LayoutBottomBar()
{
    QWidget *background = backgroundView();
    const int W = background->width(), H = background->height();
    // The bar's places are measured from the bottom left (y up).
    auto place = [H](QWidget *view, double x, double y) {
        view->move((int)x, (int)(H - y - view->height()));
    };
    place(btnSettings_, W - 32, 5);
    place(remoteButton_, W - 78, 3);
    place(btnTarnwick_, 12, 3);
    // The content keeps its distance to the bottom and follows the size.
    tableView_->setGeometry(1, 6, W - 2, std::max(0, H - 41));
}

bool MVStatusItemWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == backgroundView() && event->type() == QEvent::Resize) LayoutBottomBar();
    return TWStatusItemWindowController::eventFilter(watched, event);
}

void MVStatusItemWindowController::ApplyThemedImages()
{
    SetButtonImage(btnSettings_, ThemedBarImage("Settings-Gear", QSizeF(24, 24)));
    SetButtonImage(btnTarnwick_, ThemedBarImage("Status-Tarnwick-Logo", QSizeF(35, 30)));
}

void MVStatusItemWindowController::updateThemeInterface()
{
    TWStatusItemWindowController::updateThemeInterface();
    if (!btnSettings_) return;
    ApplyThemedImages();
    updateRemoteIcon();
}

void MVStatusItemWindowController::setRemoteCount(uint64_t count)
{
    if (count == remoteCount_) return;
    remoteCount_ = count;
    updateRemoteIcon();
}

void MVStatusItemWindowController::updateRemoteIcon()
{
    remoteIconName_ = remoteCount_ ? QStringLiteral("Remote-On") : QStringLiteral("Remote-Off");
    SetButtonImage(remoteButton_, MVUITheme::trayBandIcon(remoteIconName_, QSizeF(30, 30)));
    ++remoteIconUpdates_;
}

void MVStatusItemWindowController::setRemoteName(const QString &name)
{
    if (name.isNull() == remoteName_.isNull() && name == remoteName_) return;
    remoteName_ = name;
    // The remote's own name comes from the phone: the tooltip shows it as text.
    SetTip(remoteButton_, name.isNull() ? Tr("No remote connected") : Tr("Remote Connected: ") + name);
}

QRectF MVStatusItemWindowController::displayRect()
{
    tableView_->updateContentHeight();
    setContentHeight(tableView_->contentHeight());
    return TWStatusItemWindowController::displayRect();
}

void MVStatusItemWindowController::displayRectFitsOnScreen(bool fits)
{
    if (tableView_) tableView_->enableScrolling(!fits);
}

void MVStatusItemWindowController::show()
{
    TWClock::current()->cancel(orderOut_);
    orderOut_ = 0;
    TWStatusItemWindowController::show();
    if (!isShowing()) return;
    tableView_->statusWindowWillShow();
    tableView_->reloadDataAfter(0.1);
    tableView_->flashScrollers();
}

void MVStatusItemWindowController::hide(bool animated)
{
    TWStatusItemWindowController::hide();
    if (isShowing()) return;
    tableView_->statusWindowWillHide();
    tableView_->tableView()->closeSubmenus();
    tableView_->staticTableView()->closeSubmenus();
    if (settingsMenu_) settingsMenu_->hide();
    if (!animated) return;
    // The fade unmaps the window when it ends; the icon's highlight goes a
    // little later, as the window leaves.
    TWClock::current()->cancel(orderOut_);
    QPointer<MVStatusItemWindowController> self(this);
    orderOut_ = TWClock::current()->schedule(0.4, this, [self] {
        if (!self) return;
        self->orderOut_ = 0;
        if (self->isShowing()) return;
        self->panel()->hide();
        self->panel()->setWindowOpacity(1.0);
        if (self->statusItem()) self->statusItem()->setIsHighlighted(false);
    });
}

void MVStatusItemWindowController::windowDidResignKey()
{
    // The kit hides (through hide(), with the fade) when another application
    // takes the activation, and keeps the tray for the display outline.
    TWStatusItemWindowController::windowDidResignKey();
}

void MVStatusItemWindowController::buildSettingsMenu()
{
    settingsMenu_ = std::make_shared<TWContextMenu>();
    settingsMenu_->addItem(MenuItem("Preferences...", this, [this] { btnPreferencesPress(); }));
    settingsMenu_->addItem(MenuItem("About Mirrovane 3®...", this, [this] { btnAboutPress(); }));
    settingsMenu_->addItem(MenuItem("Help & Support", this, [this] { btnHelpAndSupportPress(); }));
    settingsMenu_->addItem(std::make_shared<TWTableViewCell>(kTWTableViewCellStyleSeparator));
    settingsMenu_->addItem(MenuItem("Quit Mirrovane 3", this, [this] { btnQuitPress(); }));
    settingsMenu_->setHidesOnResign(true);
}

void MVStatusItemWindowController::btnSettingsPress()
{
    if (!settingsMenu_) buildSettingsMenu();
    // Under the button's right end.
    settingsMenu_->popupMenuAtPoint(QPointF(btnSettings_->width(), 2.0 * btnSettings_->height()), btnSettings_);
}

void MVStatusItemWindowController::btnPreferencesPress()
{
    if (MVStatusApplication *app = MVStatusApplication::shared()) app->showPreferencesWindow(0);
    hide(true);
}

void MVStatusItemWindowController::btnAboutPress()
{
    hide(true);
    if (MVStatusApplication *app = MVStatusApplication::shared()) app->orderFrontStandardAboutPanel();
}

bool MVStatusItemWindowController::openWebPage(const QString &address)
{
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        TW_LOGW(kTag, "Web page refused: not an https address");
        return false;
    }
    return QDesktopServices::openUrl(url);
}

void MVStatusItemWindowController::btnHelpAndSupportPress()
{
    if (MVSettingsManager *settings = MVSettingsManager::sharedManager())
        openWebPage(settings->helpPageAddress());
}

void MVStatusItemWindowController::btnTarnwickPress()
{
    if (MVSettingsManager *settings = MVSettingsManager::sharedManager())
        openWebPage(settings->productPageAddress());
}

void MVStatusItemWindowController::btnQuitPress()
{
    if (settingsMenu_) settingsMenu_->hide();
    if (MVStatusApplication *app = MVStatusApplication::shared())
        app->terminate();
    else
        QCoreApplication::quit();
}

void MVStatusItemWindowController::remoteButtonPress()
{
    if (MVStatusApplication *app = MVStatusApplication::shared()) app->showPreferencesWindow(2);
    hide(true);
}

void MVStatusItemWindowController::btnClearRecentsPress()
{
    if (settingsMenu_) settingsMenu_->hide();
    if (facade_) facade_->clearRecentDevices();
    tableView_->updateCellStates();
}

void MVStatusItemWindowController::btnClearSavedPasswords()
{
    if (settingsMenu_) settingsMenu_->hide();
    if (facade_) facade_->clearSavedPasswords();
}

void MVStatusItemWindowController::btnRemoveDriversPress()
{
    if (settingsMenu_) settingsMenu_->hide();
    MVDriverHelperRemoveMirrovaneDrivers();
}
