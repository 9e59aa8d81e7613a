#include "mirrovane-app/AppDelegate.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSysInfo>
#include <QThread>
#include <QUrl>
#include <QWidget>

#include "Drivers/MVDriverHelper.h"
#include "Mirrovane/MVAdPresenter.h"
#include "Mirrovane/MVAlert.h"
#include "Mirrovane/MVSettingsManager.h"
#include "Mirrovane/MVStatusWindowTableView.h"
#include "apple-common/TWClock.h"
#include "apple-common/Mac/TWNetworkMonitor.h"
#include "h264/TWH264FFmpegDecoder.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "mirrovane-app/MVPreferencesWindowController.h"
#include "pairing/AirPlayPairing.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWObject.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/compatibility/TWHandOver.h"
#include "twfoundation/logger/TWLog.h"

#define APP_LOG(level, ...) TW_LOG_AT(level, "APP_DEL", __VA_ARGS__)

const char *const kMVAppHasLaunchedKey = "MVHasLaunchedBefore";

namespace {
QString L(const char *text)
{
    return QCoreApplication::translate("Localizable", text);
}

// The driver helper's alerts as modal alerts on the main thread.
int32_t ShowDriverAlert(const MVDriverAlert *alert, void *)
{
    int32_t answer = kMVDriverAlertDismissed;
    auto show = [alert, &answer] {
        MVAlert box(0);
        box.setWindowTitle(QString::fromStdString(alert->title));
        box.setMessageText(QString::fromStdString(alert->title));
        box.setInformativeText(QString::fromStdString(alert->text));
        box.addButtonWithTitle(QString::fromStdString(alert->defaultButton));
        if (!alert->alternateButton.empty()) box.addButtonWithTitle(QString::fromStdString(alert->alternateButton));
        const int result = box.runModal();
        answer = result == kMVAlertFirstButtonReturn    ? kMVDriverAlertDefault
                 : result == kMVAlertSecondButtonReturn ? kMVDriverAlertAlternate
                                                        : kMVDriverAlertDismissed;
    };
    if (QThread::currentThread() == qApp->thread()) show();
    else QMetaObject::invokeMethod(qApp, show, Qt::BlockingQueuedConnection);
    return answer;
}

// The foundation's main queue runs on Qt's event loop.
void WakeMainQueue(void *)
{
    QMetaObject::invokeMethod(qApp, [] { TWMainQueueDrain(); }, Qt::QueuedConnection);
}

// Work a remote callback hands to the main thread.
class MainThreadCallEvent : public QEvent {
  public:
    explicit MainThreadCallEvent(std::function<void()> work) : QEvent(eventType()), work_(std::move(work)) {}
    static QEvent::Type eventType()
    {
        static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    void run() { work_(); }

  private:
    std::function<void()> work_;
};

bool NumberValue(TWObject *object, uint64_t *value)
{
    if (!object || !TWObjectAsNumber(object)) return false;
    *value = TWNumberUInt64Value(object);
    return true;
}
} // namespace

// The status window's open panel offers the same files the program accepts by
// drop or by argument, so both read the one table.
const QStringList &MVMediaFileExtensions()
{
    return MVStatusWindowTableView::mediaFileExtensions();
}

bool mediaFileExtensionIsSupported(const QString &extension)
{
    return MVMediaFileExtensions().contains(extension.toLower());
}

qint64 MVAppMappedLogLevel(qint64 stored)
{
    switch (stored) {
    case 0: return kTWLogLevelVerbose;
    case 1: return kTWLogLevelDebug;
    case 2: return kTWLogLevelInfo;
    default: return stored;
    }
}

QString MVAppLogDirectory()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state)) state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/mirrovane/logs");
}

QString MVAppDocumentPath(const QString &argument)
{
    if (argument.isEmpty()) return QString();
    if (argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(argument);
        return url.isLocalFile() ? QFileInfo(url.toLocalFile()).absoluteFilePath() : QString();
    }
    if (argument.contains(QLatin1String("://"))) return QString();
    return QFileInfo(argument).absoluteFilePath();
}

void MVRemotePairingGate::noteDenied(const QString &address, double now)
{
    deniedAt_.insert(address, now);
}

bool MVRemotePairingGate::refuses(const QString &address, double now) const
{
    auto it = deniedAt_.constFind(address);
    return it != deniedAt_.constEnd() && now - it.value() < kMVRemoteDeniedRefusalSeconds && now >= it.value();
}

// ---- AppDelegate ----

AppDelegate::AppDelegate(Factories factories, QObject *parent) : QObject(parent), factories_(std::move(factories))
{
    settings_ = MVSettingsManager::sharedManager();
}

AppDelegate::~AppDelegate()
{
    stopMainThreadCalls();
    closeRemoteCodeWindow();
    preferencesWindowController_.reset();
    statusWindow_.reset();
    connectionController_.reset();
    if (networkMonitor_) delete networkMonitor_;
    MVDriverHelperSetAlertHandler(nullptr, nullptr);
}

void AppDelegate::applicationDidFinishLaunching()
{
    MVUserDefaults &defaults = MVUserDefaults::standardUserDefaults();
    isFirstLaunch_ = !defaults.objectForKey(QLatin1String(kMVAppHasLaunchedKey)).toBool();

    const QString logDirectory = MVAppLogDirectory();
    QDir().mkpath(logDirectory); // a failure only loses the log file

    const qint64 level = MVAppMappedLogLevel(settings_->logLevel());
    settings_->setLogLevel(level);

    static bool loggerStarted = false;
    if (!loggerStarted) {
        loggerStarted = true;
        TWLogEnableConsoleOutput();
        TWLogEnableFileOutput(QFile::encodeName(logDirectory).constData(), "Mirrovane 3");
        TWLogEnableSystemOutput();
        TWLogStart(static_cast<TWLogLevel>(level));
    } else {
        TWLogUpdateLevel(static_cast<TWLogLevel>(level));
    }

    MVSettingsManager::setUseLocalization(false);
    AirPlayPairingSharedStorage();
    TWH264X264EncoderRegister();
    TWH264FFmpegDecoderRegister();

    TWMainQueueSetWakeupHandler(WakeMainQueue, nullptr);
    TWMainQueueDrain(); // this thread is the main queue's from now on
    MVDriverHelperSetAlertHandler(ShowDriverAlert, this);

    adPresenter_ = std::make_unique<MVAdPresenter>();
    adPresenter_->checkAdsWithSettings(*settings_);

    start();

    finishedLaunching_ = true;
    if (!openFileAfterLaunch_.isEmpty()) {
        const QString path = std::exchange(openFileAfterLaunch_, QString());
        setMediaFileFromDragAction(path, QFileInfo(path).suffix());
    }
}

void AppDelegate::start()
{
    if (started_) return;
    started_ = true;
    networkMonitor_ = new TWNetworkMonitor(this);
    connect(networkMonitor_, &TWNetworkMonitor::TWNetworkMonitorIPAddressDidChange, this,
            &AppDelegate::ipAddressChanged);
    if (factories_.makeEngine) connectionController_ = factories_.makeEngine(*this);
    initStatusBar();
    if (isFirstLaunch_ && statusWindow_) {
        statusWindow_->setHighlighted(true);
        statusWindow_->show();
    }
    MVUserDefaults::standardUserDefaults().setObject(true, QLatin1String(kMVAppHasLaunchedKey));
    MVUserDefaults::standardUserDefaults().synchronize();
    APP_LOG(kTWLogLevelDebug, settings_->useHardwareAcceleration()
                                  ? "Mirrovane is configured to use hardware acceleration if available"
                                  : "Mirrovane is configured to not use hardware acceleration");
}

void AppDelegate::applicationWillTerminate()
{
    stopMainThreadCalls();
    closeRemoteCodeWindow();
    if (!connectionController_) return;
    connectionController_->applicationWillClose();
}

bool AppDelegate::applicationShouldHandleReopen()
{
    if (statusWindow_) {
        statusWindow_->setHighlighted(true);
        statusWindow_->show();
    }
    return true;
}

void AppDelegate::applicationWillResignActive()
{
    if (statusWindow_ && statusWindow_->isShowing()) statusWindow_->hide(true);
}

bool AppDelegate::applicationOpenFile(const QString &path)
{
    qInfo("application open file: %s", qUtf8Printable(path));
    if (finishedLaunching_) setMediaFileFromDragAction(path, QFileInfo(path).suffix());
    else openFileAfterLaunch_ = path;
    return true;
}

void AppDelegate::initStatusBar()
{
    if (statusWindow_) return;
    if (factories_.makeStatusWindow) statusWindow_ = factories_.makeStatusWindow(*this);
}

void AppDelegate::btnStatusBarPress(bool highlighted)
{
    if (!statusWindow_) return;
    if (highlighted) statusWindow_->show();
    else statusWindow_->hide(false);
}

void AppDelegate::btnAlternateStatusBarPress()
{
    if (statusWindow_) statusWindow_->togglePlayPause();
}

void AppDelegate::setMediaFileFromDragAction(const QString &path, const QString &extension)
{
    if (!connectionController_ || path.isEmpty()) return;
    if (mediaFileExtensionIsSupported(extension)) {
        connectionController_->setMedia(true);
        connectionController_->setMediaLocation(path);
        if (statusWindow_) {
            statusWindow_->setHighlighted(true);
            statusWindow_->show();
        }
        return;
    }
    MVAlert alert(0);
    alert.setObjectName(QStringLiteral("MVUnsupportedFileAlert"));
    alert.setMessageText(L("Mirrovane 3® does not support streaming this file type"));
    alert.addButtonWithTitle(L("OK"));
    alert.runModal();
}

void AppDelegate::showPreferencesWindow(int64_t section)
{
    if (preferencesWindowController_) preferencesWindowController_->updatePairedRemotes();
    else preferencesWindowController_ =
             std::make_unique<MVPreferencesWindowController>(settings_, connectionController_.get());
    MVPreferencesWindowController *window = preferencesWindowController_.get();
    window->showWindow();
    if (networkMonitor_) window->setPinlinkCode(networkMonitor_->pinlinkCode());
    const QString host = QSysInfo::machineHostName();
    if (!host.isEmpty()) window->setComputerName(host);
    switch (section) {
    case 0: window->btnMirroringSectionPress(); break;
    case 1: window->btnMediaSectionPress(); break;
    case 2: window->btnRemoteSectionPress(); break;
    case 3: window->btnGeneralSectionPress(); break;
    default: break;
    }
}

void AppDelegate::showStats(const QString &text)
{
    if (preferencesWindowController_ && preferencesWindowController_->isVisible())
        preferencesWindowController_->statsLabel()->setText(text);
}

void AppDelegate::setMirroringVideoQuality(qint64 quality)
{
    if (connectionController_) connectionController_->setMirroringVideoQuality(quality);
}

void AppDelegate::setMirroringFrameRate(float framesPerSecond)
{
    if (connectionController_) connectionController_->setMirroringFrameRate(framesPerSecond);
}

void AppDelegate::setMediaVideoQuality(qint64 quality)
{
    if (connectionController_) connectionController_->setMediaVideoQuality(quality);
}

void AppDelegate::setSubtitleState(qint64 state)
{
    if (connectionController_) connectionController_->setSubtitleState(state);
}

void AppDelegate::setSubtitleLanguage(const QString &code)
{
    if (connectionController_) connectionController_->setSubtitleLanguage(code);
}

void AppDelegate::setForce720p(bool force)
{
    if (connectionController_) connectionController_->setForce720p(force);
}

void AppDelegate::setUseHardwareAcceleration(bool use)
{
    if (connectionController_) connectionController_->setUseHardwareAcceleration(use);
}

void AppDelegate::runOnMainThread(const std::function<void()> &work)
{
    if (QThread::currentThread() == thread()) {
        work();
        return;
    }
    std::shared_ptr<MainThreadCalls> calls = calls_;
    auto done = std::make_shared<bool>(false);
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(calls->mutex);
        if (calls->stopped) return;
        generation = calls->generation;
    }
    // The work is the caller's and lives while the caller waits; the posted
    // event (owned by the event queue from here on, deleted on the main
    // thread) runs it only while the caller is still waiting.
    const std::function<void()> *borrowed = &work;
    auto *event = new MainThreadCallEvent([calls, done, borrowed, generation] {
        {
            std::lock_guard<std::mutex> lock(calls->mutex);
            if (calls->stopped || calls->generation != generation) return;
        }
        (*borrowed)();
        std::lock_guard<std::mutex> lock(calls->mutex);
        *done = true;
        calls->changed.notify_all();
    });
    // Qt's queue lock is invisible to ThreadSanitizer: event() acquires this.
    TWHandOverRelease(event);
    QCoreApplication::postEvent(this, event);
    std::unique_lock<std::mutex> lock(calls->mutex);
    calls->changed.wait(lock, [&] { return *done || calls->stopped || calls->generation != generation; });
}

bool AppDelegate::event(QEvent *event)
{
    TWHandOverAcquire(event);  // released by runOnMainThread for its events
    if (event->type() == MainThreadCallEvent::eventType()) {
        static_cast<MainThreadCallEvent *>(event)->run();
        return true;
    }
    return QObject::event(event);
}

void AppDelegate::stopMainThreadCalls()
{
    std::lock_guard<std::mutex> lock(calls_->mutex);
    calls_->stopped = true;
    ++calls_->generation;
    calls_->changed.notify_all();
}

void AppDelegate::closeRemoteCodeWindow()
{
    if (TWRemoteCodeWindowController *window = remoteCodeWindowController_) {
        remoteCodeWindowController_ = nullptr;
        window->setDelegate(nullptr);
        window->close();
        window->deleteLater();
    }
}

void AppDelegate::remoteAuth(const QString &remoteName, int32_t value)
{
    runOnMainThread([this, remoteName, value] {
        if (value == -1) {
            closeRemoteCodeWindow();
            return;
        }
        const QString address = connectionController_ ? connectionController_->pendingRemoteAddress() : QString();
        if (pairingGate_.refuses(address, TWClock::current()->now())) {
            // Denied a moment ago: no window until the refusal ends.
            APP_LOG(kTWLogLevelInfo, "refused a pairing request the user denied less than %d s ago",
                    int(kMVRemoteDeniedRefusalSeconds));
            if (connectionController_) connectionController_->denyRemotePairing();
            return;
        }
        if (TWRemoteCodeWindowController *open = remoteCodeWindowController_) {
            // One window at a time: the open one now names this request.
            open->setDeviceName(remoteName);
            open->setDeviceAddress(address);
            return;
        }
        auto *window = new TWRemoteCodeWindowController;
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setDeviceName(remoteName);
        window->setDeviceAddress(address);
        window->setDelegate(this);
        remoteCodeWindowController_ = window;
        window->showWindow();
    });
}

void AppDelegate::remoteCodeWindowHasCode(TWRemoteCodeWindowController *controller, const QString &code)
{
    const QString typed = code;
    if (controller != remoteCodeWindowController_) return;
    closeRemoteCodeWindow();
    if (connectionController_) connectionController_->verifyRemoteAuthCode(typed);
}

void AppDelegate::remoteCodeWindowCancelled(TWRemoteCodeWindowController *controller)
{
    if (controller != remoteCodeWindowController_) return;
    pairingGate_.noteDenied(controller->deviceAddress(), TWClock::current()->now());
    closeRemoteCodeWindow();
    if (connectionController_) connectionController_->denyRemotePairing();
}

void AppDelegate::remoteConnected(const QString &remoteName)
{
    runOnMainThread([this, remoteName] {
        if (preferencesWindowController_ && preferencesWindowController_->isVisible())
            preferencesWindowController_->updatePairedRemotes();
        if (statusWindow_) {
            statusWindow_->setRemoteCount(1);
            statusWindow_->setRemoteName(remoteName);
        }
        if (connectionController_ && connectionController_->extendedDesktopNeedsRestart())
            connectionController_->extendDisplay();
    });
}

void AppDelegate::remoteDisconnected()
{
    runOnMainThread([this] {
        closeRemoteCodeWindow();
        if (statusWindow_) {
            statusWindow_->setRemoteCount(0);
            statusWindow_->setRemoteName(QString());
        }
    });
}

void AppDelegate::remoteCommand(const QString &command, TWObject *value)
{
    runOnMainThread([this, &command, value] {
        MVAppEngine *engine = connectionController_.get();
        if (!engine) return;
        if (command == QLatin1String("kMVRemoteSetSelectedSourceCommand")) {
            TWDictionary *source = value ? TWObjectAsDictionary(value) : nullptr;
            if (!source) return;
            TWObject *type = TWDictionaryObjectForCKey(source, "kMVRemoteSourceType");
            uint64_t sourceType = 0;
            if (!NumberValue(type, &sourceType)) return;
            TWObject *identifier = TWDictionaryObjectForCKey(source, "kMVRemoteSourceIdentifier");
            uint64_t id = 0;
            switch (sourceType) {
            case 0:
                if (NumberValue(identifier, &id)) engine->mirrorDisplayWithId(static_cast<uint32_t>(id));
                break;
            case 1: engine->extendDisplay(); break;
            case 3: {
                TWObject *parent = TWDictionaryObjectForCKey(source, "kMVRemoteSourceParent");
                TWDictionary *parentDictionary = parent ? TWObjectAsDictionary(parent) : nullptr;
                uint64_t application = 0;
                if (!NumberValue(identifier, &id) || !parentDictionary ||
                    !NumberValue(TWDictionaryObjectForCKey(parentDictionary, "kMVRemoteSourceIdentifier"),
                                 &application))
                    break;
                engine->mirrorWindow(application, id);
                break;
            }
            case 4:
                if (NumberValue(identifier, &id) && !engine->mirrorApplication(id))
                    qInfo("tried to set an application that doesn't exist");
                break;
            default: break;
            }
        } else if (command == QLatin1String("kMVRemoteShowMouseCursor")) {
            engine->setShowMouseCursor(value && TWNumberBoolValue(value));
            if (statusWindow_) statusWindow_->updateConnectionViewButtonState();
        } else if (command == QLatin1String("kMVRemoteStretchApps")) {
            engine->setStretchAppsToFillScreen(value && TWNumberBoolValue(value));
            if (statusWindow_) statusWindow_->updateConnectionViewButtonState();
        } else if (command == QLatin1String("kMVRemoteDisconnectFromDestinationCommand") ||
                   command == QLatin1String("kMVRemoteDisconnectFromAllDestinationsCommand")) {
            if (statusWindow_) statusWindow_->updateStatusViewState();
        }
    });
}

void AppDelegate::ipAddressChanged()
{
    if (preferencesWindowController_ && networkMonitor_)
        preferencesWindowController_->setPinlinkCode(networkMonitor_->pinlinkCode());
    if (connectionController_) connectionController_->restartMDNSService();
}
