#include "mirrovane-app/MVAppWiring.h"

#include <QApplication>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include "Mirrovane/MVStatusApplication.h"
#include "Mirrovane/MVStatusItemView.h"
#include "Mirrovane/MVStatusItemWindowController.h"
#include "Mirrovane/MVStatusWindowTableView.h"
#include "apple-common/TWStatusItemWindowController.h"
#include "apple-common/TWTableView.h"

#include "Mirrovane/MVConnectionControllerFacade.h"
#include "capture/linux/MVAudioCapturePulse.h"
#include "mirrovane-common/MVConnectionController.h"
#include "mirrovane-common/MVConnectionControllerRemote.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

namespace {

QString FromTW(TWString *text)
{
    return text ? QString::fromUtf8(TWStringCString(text)) : QString();
}

// A TWString the caller releases.
TWString *ToTW(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return TWStringWithCString(utf8.constData(), static_cast<uint32_t>(utf8.size()));
}

// The engine behind the controller facade.
class MVFacadeEngine final : public MVAppEngine {
  public:
    explicit MVFacadeEngine(AppDelegate &app) : app_(app)
    {
        if (::MVConnectionController *engine = facade_.controller())
            MVConnectionControllerSetRemoteCallbacks(engine, RemoteAuth, RemoteConnect, RemoteDisconnect,
                                                      RemoteCommand, &app_);
    }

    ~MVFacadeEngine() override
    {
        if (::MVConnectionController *engine = facade_.controller())
            MVConnectionControllerSetRemoteCallbacks(engine, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    MVConnectionControllerFacade &facade() { return facade_; }

    void setMirroringVideoQuality(qint64 quality) override { facade_.setMirroringVideoQuality(int32_t(quality)); }
    void setMirroringFrameRate(float fps) override { facade_.setMirroringFrameRate(fps); }
    void setMediaVideoQuality(qint64 quality) override { facade_.setMediaVideoQuality(int32_t(quality)); }
    void setSubtitleState(qint64 state) override { facade_.setSubtitleState(int32_t(state)); }
    void setSubtitleLanguage(const QString &code) override { facade_.setSubtitleLanguage(code); }
    void setForce720p(bool force) override { facade_.setForce720p(force); }
    void setUseHardwareAcceleration(bool use) override { facade_.setUseHardwareAcceleration(use); }
    void setEnableStatTracking(bool enable) override { facade_.setEnableStatTracking(enable); }

    bool isRemoteEnabled() override { return MVConnectionControllerIsRemoteEnabled(facade_.controller()); }
    void setRemoteEnabled(bool enabled) override { MVConnectionControllerSetRemoteEnabled(facade_.controller(), enabled); }

    QList<MVPairedRemote> pairedRemotes() override
    {
        QList<MVPairedRemote> remotes;
        TWDictionary *paired = MVConnectionControllerGetPairedRemotes(facade_.controller());
        if (!paired) return remotes;
        for (uint32_t i = 0; i < TWDictionaryCount(paired); ++i) {
            TWDictionary *entry = TWObjectAsDictionary(TWDictionaryValueAtIndex(paired, i));
            if (!entry) continue;
            MVPairedRemote remote;
            TWObject *id = TWDictionaryObjectForCKey(entry, "id");
            if (id && TWObjectAsNumber(id)) remote.remoteId = TWNumberSInt32Value(id);
            else remote.remoteId = TWNumberSInt32Value(TWDictionaryKeyAtIndex(paired, i));
            auto text = [entry](const char *key) {
                TWObject *value = TWDictionaryObjectForCKey(entry, key);
                TWString *string = value ? TWObjectAsString(value) : nullptr;
                return string ? FromTW(string) : QString();
            };
            remote.name = text("Name");
            if (remote.name.isNull()) remote.name = QStringLiteral("");
            remote.dateText = text("c_date_str");
            remote.timeText = text("c_time_str");
            remotes << remote;
        }
        TWObjectRelease(reinterpret_cast<TWObject *>(paired));
        return remotes;
    }

    void unpairRemote(int remoteId) override { MVConnectionControllerUnpairRemote(facade_.controller(), remoteId); }

    void verifyRemoteAuthCode(const QString &code) override
    {
        TWString *text = ToTW(code);
        MVConnectionControllerVerifyRemoteAuthCode(facade_.controller(), text);
        TWStringRelease(text);
    }

    void denyRemotePairing() override { MVConnectionControllerDenyRemotePairing(facade_.controller()); }

    QString pendingRemoteAddress() override
    {
        TWString *address = MVConnectionControllerCopyPendingRemoteAddress(facade_.controller());
        const QString text = address ? FromTW(address) : QString();
        if (address) TWStringRelease(address);
        return text;
    }

    void restartMDNSService() override { facade_.restartMDNS(); }

    void setMedia(bool media) override { facade_.setMedia(media); }
    void setMediaLocation(const QString &path) override { facade_.setMediaLocation(path); }

    bool mirrorDisplayWithId(uint32_t displayId) override
    {
        const MVDisplay *display = facade_.displayForDisplayId(displayId);
        if (!display) {
            facade_.displays(); // the lists may not have been read yet
            display = facade_.displayForDisplayId(displayId);
        }
        if (!display) return false;
        facade_.mirrorDisplay(*display);
        return true;
    }

    void extendDisplay() override { facade_.extendDisplay(); }

    MVApplication *application(uint64_t applicationId)
    {
        MVApplication *app = facade_.applicationForIdentifier(applicationId);
        if (!app) {
            facade_.applications();
            app = facade_.applicationForIdentifier(applicationId);
        }
        return app;
    }

    bool mirrorWindow(uint64_t applicationId, uint64_t windowId) override
    {
        MVApplication *app = application(applicationId);
        MVApplication *window = app ? MVApplicationChildForIdentifier(app, windowId) : nullptr;
        if (!window) return false;
        facade_.mirrorWindow(window);
        MVApplicationBringWindowToFront(facade_.displayItems(), window);
        return true;
    }

    bool mirrorApplication(uint64_t applicationId) override
    {
        MVApplication *app = application(applicationId);
        if (!app) return false;
        facade_.mirrorApplication(app);
        MVApplicationBringApplicationToFront(facade_.displayItems(), app);
        return true;
    }

    void setShowMouseCursor(bool show) override { facade_.setShowMouseCursor(show); }
    void setStretchAppsToFillScreen(bool stretch) override { facade_.setStretchAppsToFillScreen(stretch); }

    bool extendedDesktopNeedsRestart() override
    {
        return !facade_.isMedia() && !facade_.isAudioOnly() &&
               facade_.activeCaptureType() == kMVCaptureTypeExtendedDesktop && !facade_.extendedDisplayDriverEnabled();
    }

    void applicationWillClose() override
    {
        if (MVAudioCapturePulse *audio = facade_.audioCapture()) MVAudioCapturePulseSelectDefaultDevice(audio);
        if (::MVConnectionController *engine = facade_.controller()) MVConnectionControllerApplicationWillClose(engine);
    }

  private:
    static void RemoteAuth(::MVConnectionController *, TWString *name, int32_t attempt, void *context)
    {
        static_cast<AppDelegate *>(context)->remoteAuth(FromTW(name), attempt);
    }
    static void RemoteConnect(::MVConnectionController *, TWString *name, int32_t, void *context)
    {
        static_cast<AppDelegate *>(context)->remoteConnected(FromTW(name));
    }
    static void RemoteDisconnect(::MVConnectionController *, int32_t, void *context)
    {
        static_cast<AppDelegate *>(context)->remoteDisconnected();
    }
    static void RemoteCommand(::MVConnectionController *, TWString *command, TWObject *value, void *context)
    {
        static_cast<AppDelegate *>(context)->remoteCommand(FromTW(command), value);
    }

    AppDelegate &app_;
    MVConnectionControllerFacade facade_;
};

// The status window. Under a tray host it drops down from the tray icon and
// hides when another application takes the focus; without one (no
// StatusNotifier or XEmbed tray on the desktop) it is an ordinary window in
// the middle of the screen that stays until it is closed (the kit's ordinary
// window: the focus moving elsewhere leaves it; closing it hides it as the
// tray hides, and launching the program again shows it).
class MVAppStatusItemWindowController final : public MVStatusItemWindowController {
  public:
    MVAppStatusItemWindowController(TWStatusItemView *view, MVConnectionControllerFacade *facade, bool trayHost)
        : MVStatusItemWindowController(view, facade), trayHost_(trayHost)
    {
        if (!trayHost_) {
            setOrdinaryWindow(true);
            panel()->setWindowTitle(QStringLiteral("Mirrovane"));
        }
    }

    bool trayHost() const { return trayHost_; }

  private:
    bool trayHost_;
};

class MVTrayStatusWindow final : public MVAppStatusWindow, public MVStatusApplication {
  public:
    MVTrayStatusWindow(AppDelegate &app, MVConnectionControllerFacade *facade) : app_(app)
    {
        const bool trayHost = QSystemTrayIcon::isSystemTrayAvailable();
        statusItem_ = std::make_unique<QSystemTrayIcon>();
        statusView_ = std::make_unique<MVStatusItemView>(statusItem_.get());
        statusView_->setTarget(&app_);
        statusView_->setAction([this](TWStatusItemView *sender) { app_.btnStatusBarPress(sender->isHighlighted()); });
        statusView_->setAlternateTarget(&app_);
        statusView_->setAlternateAction([this](TWStatusItemView *) { app_.btnAlternateStatusBarPress(); });
        TWTableView::setStaticApplicationStatusItem(statusView_.get());
        controller_ = std::make_unique<MVAppStatusItemWindowController>(statusView_.get(), facade, trayHost);
        statusView_->registerForDraggedTypes({QStringLiteral("text/uri-list"), QStringLiteral("image/png"),
                                              QStringLiteral("image/tiff"), QStringLiteral("text/plain")});
        // The tray icon takes no drops on X11: files go onto the status
        // window instead (the filter goes with the window).
        new MVStatusItemDropFilter(statusView_.get(), controller_->panel());
        MVStatusApplication::setShared(this);
        if (trayHost) statusItem_->show();
        else QTimer::singleShot(0, controller_->panel(), [this] { show(); });
    }

    ~MVTrayStatusWindow() override
    {
        if (MVStatusApplication::shared() == this) MVStatusApplication::setShared(nullptr);
        TWTableView::setStaticApplicationStatusItem(nullptr);
        controller_.reset();
        statusView_.reset();
        statusItem_.reset();
    }

    // The status window's requests.
    void showPreferencesWindow(int section) override { app_.showPreferencesWindow(section); }
    void showStats(const QString &text) override { app_.showStats(text); }
    void setMediaFileFromDragAction(const QString &path, const QString &extension) override
    {
        app_.setMediaFileFromDragAction(path, extension);
    }
    MVStatusItemView *statusView() const override { return statusView_.get(); }
    void terminate() override { QCoreApplication::quit(); }

    // The delegate's requests.
    void setHighlighted(bool highlighted) override { statusView_->setIsHighlighted(highlighted); }
    void show() override
    {
        // The tray embeds a new icon a moment after it appears; the window
        // drops down from the icon once the icon has its place (or after 2 s).
        const QRect icon = statusItem_->geometry();
        const bool placed = icon.isValid() && !icon.isEmpty() && !icon.topLeft().isNull();
        if (controller_->trayHost() && !placed && placeWaits_ < 20) {
            ++placeWaits_;
            QTimer::singleShot(100, controller_->panel(), [this] { show(); });
            return;
        }
        placeWaits_ = 0;
        controller_->show();
    }
    void hide(bool animated) override { controller_->hide(animated); }
    bool isShowing() override { return controller_->isShowing(); }
    void togglePlayPause() override { controller_->tableView()->btnPlayPausePress(); }
    void setRemoteCount(int count) override { controller_->setRemoteCount(uint64_t(count)); }
    void setRemoteName(const QString &name) override { controller_->setRemoteName(name); }
    void updateConnectionViewButtonState() override { controller_->tableView()->updateConnectionViewButtonState(); }
    void updateStatusViewState() override { controller_->tableView()->updateStatusViewState(); }

  private:
    AppDelegate &app_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<MVStatusItemView> statusView_;
    std::unique_ptr<MVAppStatusItemWindowController> controller_;
    int placeWaits_ = 0;
};

} // namespace

AppDelegate::Factories MVAppDefaultFactories()
{
    AppDelegate::Factories factories;
    factories.makeEngine = [](AppDelegate &app) -> std::unique_ptr<MVAppEngine> {
        return std::make_unique<MVFacadeEngine>(app);
    };
    factories.makeStatusWindow = [](AppDelegate &app) -> std::unique_ptr<MVAppStatusWindow> {
        auto *engine = dynamic_cast<MVFacadeEngine *>(app.connectionController());
        return std::make_unique<MVTrayStatusWindow>(app, engine ? &engine->facade() : nullptr);
    };
    return factories;
}
