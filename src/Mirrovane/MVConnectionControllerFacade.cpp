#include "Mirrovane/MVConnectionControllerFacade.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHostInfo>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "Mirrovane/MVAlert.h"
#include "Mirrovane/MVSettingsManager.h"
#include "Mirrovane/MVUITheme.h"
#include "Drivers/MVDriverHelper.h"
#include "apple-common/Mac/TWNetworkMonitor.h"
#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/linux/MVX11Capture.h"
#include "capture/linux/MVX11Input.h"
#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"
#include "mirrovane-common/MVConnectionController.h"
#include "mirrovane-common/MVConnectionControllerRemote.h"
#include "mirrovane-common/TWStatsTracker.h"
#include "capture/MVVideoCapture.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/compatibility/TWHandOver.h"
#include "twfoundation/logger/TWLog.h"

#define TAG "MV_CONTROLLER"

namespace {

QString L(const char *text) { return QCoreApplication::translate("Localizable", text); }

QString FromTW(const TWString *string) { return string ? QString::fromUtf8(TWStringCString(string)) : QString(); }

// A new string (+1) of the text, NULL for an empty one.
TWString *NewTW(const QString &text) {
    if (text.isEmpty()) return nullptr;
    const QByteArray utf8 = text.toUtf8();
    return TWStringWithCString(utf8.constData(), uint32_t(utf8.size()));
}

QString DeviceName(const ::MVDevice *device) { return device ? FromTW(device->name) : QString(); }

QString DeviceIdentifier(const ::MVDevice *device) { return device ? FromTW(MVDeviceGetIdentifier(device)) : QString(); }

// A copy of a receiver record for reading, released with its holder. The
// controller changes its records (those its callbacks hand over, those of its
// active list) on its own threads: the copy is taken under its lock. Without
// an engine nothing changes the record, which is held itself.
struct DeviceRelease {
    void operator()(::MVDevice *d) const { MVDeviceRelease(d); }
};
using DeviceCopy = std::unique_ptr<::MVDevice, DeviceRelease>;
DeviceCopy CopyDevice(::MVConnectionController *controller, ::MVDevice *device) {
    if (!device) return DeviceCopy();
    return DeviceCopy(controller ? MVConnectionControllerCopyDevice(controller, device)
                                 : MVDeviceRetain(device));
}

QString CurrentName(::MVConnectionController *controller, ::MVDevice *device) {
    return DeviceName(CopyDevice(controller, device).get());
}

// A reference to a receiver for the life of a hop: released with the last
// copy, whether or not the hop ran.
std::shared_ptr<::MVDevice> HoldDevice(::MVDevice *device) {
    return std::shared_ptr<::MVDevice>(MVDeviceRetain(device), [](::MVDevice *d) { MVDeviceRelease(d); });
}

// The menu bar's font.
MVAttributedText MenuBarText(const QString &text) {
    QFont font;
    font.setPixelSize(13);
    return {text, font, QColor(Qt::black)};
}

// Schedules the engine's main queue on the Qt loop whenever work arrives.
// The call object Qt makes for the lambda is made here and deleted on the
// main thread, across Qt's queue lock, which ThreadSanitizer cannot see.
void WakeMainQueue(void *) {
    static char handOver;
    if (QCoreApplication *app = QCoreApplication::instance()) {
        TWHandOverRelease(&handOver);
        QMetaObject::invokeMethod(
            app, [] {
                TWHandOverAcquire(&handOver);
                TWMainQueueDrain();
            },
            Qt::QueuedConnection);
    }
}

MVConnectionControllerFacade *Facade(void *context) { return static_cast<MVConnectionControllerFacade *>(context); }

}  // namespace

int MVModalAlertPresenter::runAlert(MVAlert *alert) { return alert->runModal(); }
void MVModalAlertPresenter::endAlert(MVAlert *alert) { alert->abortModal(); }

// ---- The engine's callbacks (engine threads) ----
// They may come while a subclass is still being constructed or destroyed, so
// they make no virtual calls on the facade: the delegate is reached through a
// DelegateCall scope and the prompt is closed by the facade's own function.
struct MVConnectionControllerFacadeCallbacks {
    // One call into the delegate: the delegate read here is counted as in use
    // until the scope ends, so that setDelegate (the status window going
    // away) waits for the call rather than freeing what it runs in.
    class DelegateCall {
      public:
        explicit DelegateCall(MVConnectionControllerFacade *facade) : facade_(facade) {
            std::lock_guard<std::mutex> hold(facade_->delegateCallsLock_);
            delegate_ = facade_->delegate_.load();
            if (delegate_) facade_->delegateCalls_.push_back({delegate_, std::this_thread::get_id()});
        }
        ~DelegateCall() {
            if (!delegate_) return;
            std::lock_guard<std::mutex> hold(facade_->delegateCallsLock_);
            auto &calls = facade_->delegateCalls_;
            const std::thread::id self = std::this_thread::get_id();
            for (auto it = calls.begin(); it != calls.end(); ++it) {
                if (it->delegate == delegate_ && it->thread == self) {
                    calls.erase(it);
                    break;
                }
            }
            facade_->delegateCallEnded_.notify_all();
        }
        DelegateCall(const DelegateCall &) = delete;
        DelegateCall &operator=(const DelegateCall &) = delete;
        MVConnectionControllerDelegate *operator->() const { return delegate_; }
        explicit operator bool() const { return delegate_ != nullptr; }

      private:
        MVConnectionControllerFacade *facade_;
        MVConnectionControllerDelegate *delegate_ = nullptr;
    };

    static void DeviceDidConnect(::MVConnectionController *, ::MVDevice *device, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        self->MVConnectionControllerFacade::closePasswordPromptForDevice(device);
        if (DelegateCall delegate{self}) delegate->connectionControllerDeviceDidConnect(self, device);
    }
    static void DeviceDidDisconnect(::MVConnectionController *, ::MVDevice *device, int32_t, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        self->MVConnectionControllerFacade::closePasswordPromptForDevice(device);
        if (DelegateCall delegate{self}) delegate->connectionControllerDeviceDidDisconnect(self, device);
    }
    // Recent receivers are saved by the engine itself.
    static void SaveRecentDevices(::MVConnectionController *) {}
    static void DeviceWantsPassword(::MVConnectionController *, ::MVDevice *device, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        std::shared_ptr<::MVDevice> held = HoldDevice(device);
        // The prompt runs from the Qt loop itself, not inside a drain of the
        // main queue, so that later hops (the prompt's closing) still run.
        dispatch_on_main_async([self, held] {
            QMetaObject::invokeMethod(self, [self, held] { self->_promptForPassword(held.get()); },
                                      Qt::QueuedConnection);
        });
    }
    static void Status(::MVConnectionController *, bool hasPlayPause, int32_t playing, bool hasDurationAndPosition,
                       TWObject *previewImage, int32_t mediaState, double duration, double position, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        if (DelegateCall delegate{self})
            delegate->connectionControllerDidUpdateStatus(self, hasPlayPause, playing != 0, hasDurationAndPosition,
                                                          duration, position, previewImage, mediaState);
    }
    // Errors reach the user through the status window's displayErrorType.
    static void DisplayError(::MVConnectionController *, TWString *, int32_t, ::MVDevice *, void *) {}
    static void DeviceListDidUpdate(::MVConnectionController *, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        if (DelegateCall delegate{self}) delegate->connectionControllerDeviceListDidUpdate(self);
    }
    static void HasStats(::MVConnectionController *, TWString *text, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        if (DelegateCall delegate{self}) delegate->connectionControllerHasStats(self, FromTW(text));
    }
    static void LostContent(::MVConnectionController *, const char *text, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        QString message = text ? QString::fromUtf8(text) : QString();
        dispatch_on_main_async([self, message] {
            if (DelegateCall delegate{self}) delegate->connectionControllerLostContent(self, message);
        });
    }
    static void VolumeChanged(::MVConnectionController *, void *context, double volume) {
        MVConnectionControllerFacade *self = Facade(context);
        dispatch_on_main_async([self, volume] {
            if (DelegateCall delegate{self}) delegate->connectionControllerUpdatedVolume(self, volume);
        });
    }
    static void AudioInputDevicesChanged(::MVConnectionController *, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        dispatch_on_main_async([self] {
            if (DelegateCall delegate{self}) delegate->connectionControllerUpdatedAudioInputDevices(self);
        });
    }
    static void AudioOutputDevicesChanged(::MVConnectionController *, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        dispatch_on_main_async([self] {
            if (DelegateCall delegate{self}) delegate->connectionControllerUpdatedAudioOutputDevices(self);
        });
    }

    // The display items' reports (display watcher or caller's thread): handled
    // on the main thread.
    static void FoundExtendedDisplay(MVDisplayItems *items, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        dispatch_on_main_async([self, items] { self->MVDisplayItemFoundExtendedDisplay(items); });
    }
    static void LostExtendedDisplay(MVDisplayItems *items, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        dispatch_on_main_async([self, items] { self->MVDisplayItemLostExtendedDisplay(items); });
    }
    static void UpdatedDisplays(MVDisplayItems *items, void *context) {
        MVConnectionControllerFacade *self = Facade(context);
        dispatch_on_main_async([self, items] { self->MVDisplayItemUpdatedDisplays(items); });
    }
};

// ---- Construction ----
MVConnectionControllerFacade::MVConnectionControllerFacade(QObject *parent)
    : MVConnectionControllerFacade(MVConnectionControllerFacadeOptions(), parent) {}

MVConnectionControllerFacade::MVConnectionControllerFacade(const MVConnectionControllerFacadeOptions &options,
                                                           QObject *parent)
    : QObject(parent) {
    construct(options);
}

MVConnectionControllerFacade::MVConnectionControllerFacade(NoEngine, QObject *parent) : QObject(parent) {
    presenter_ = &modalPresenter_;
}

void MVConnectionControllerFacade::construct(const MVConnectionControllerFacadeOptions &options) {
    presenter_ = options.presenter ? options.presenter : &modalPresenter_;
    TWMainQueueSetWakeupHandler(WakeMainQueue, nullptr);
    TWMainQueueDrain();  // the Qt thread becomes the engine's main thread

    activeRect_ = QRectF();
    wasNetworkReachable_ = true;
    forced720p_ = false;

    // Capture back ends.
    videoCapture_ = MVVideoX11CaptureCreate(options.displayName);
    if (!videoCapture_) TW_LOGE(TAG, "No X server with MIT-SHM answers: screen capture is off\n");
    displayItems_ = videoCapture_ ? MVVideoX11CaptureGetDisplayItems(videoCapture_) : nullptr;
    if (displayItems_) {
        MVDisplayItemsDelegate itemsDelegate{};
        itemsDelegate.foundExtendedDisplay = MVConnectionControllerFacadeCallbacks::FoundExtendedDisplay;
        itemsDelegate.lostExtendedDisplay = MVConnectionControllerFacadeCallbacks::LostExtendedDisplay;
        itemsDelegate.updatedDisplays = MVConnectionControllerFacadeCallbacks::UpdatedDisplays;
        itemsDelegate.context = this;
        MVDisplayItemsSetDelegate(displayItems_, &itemsDelegate);
    }
    audioCapture_ = MVAudioCapturePulseCreate();
    inputCapture_ = MVX11InputCaptureCreate(options.displayName);
    if (inputCapture_ && videoCapture_) MVX11InputCaptureSetVideoCapture(inputCapture_, videoCapture_);

    // Request-header settings, handed to the engine.
    headerSettings_ = MVOHTTPHeaderSettingsCreate();
    MVOHTTPHeaderSettingsSetDeviceName(headerSettings_, QHostInfo::localHostName().toUtf8().constData());
    if (TWString *mac = GetMacAddress(2)) {
        MVOHTTPHeaderSettingsSetDeviceID(headerSettings_, mac);
        TWStringRelease(mac);
    }
    if (TWString *ip = GetIPAddress()) {
        MVOHTTPHeaderSettingsSetIPAddress(headerSettings_, ip);
        TWStringRelease(ip);
    }

    MVCaptureMethod *videoMethod = videoCapture_ ? MVVideoX11CaptureGetCaptureMethod(videoCapture_) : nullptr;
    MVAudioCaptureMethod *audioMethod = audioCapture_ ? MVAudioCapturePulseGetCaptureMethod(audioCapture_) : nullptr;
    controller_ = MVConnectionControllerCreate(videoMethod, -1, audioMethod, headerSettings_);
    using CB = MVConnectionControllerFacadeCallbacks;
    MVConnectionControllerSetCallbacks(controller_, CB::DeviceDidConnect, CB::DeviceDidDisconnect,
                                       CB::SaveRecentDevices, CB::DeviceWantsPassword, CB::Status, CB::DisplayError,
                                       CB::DeviceListDidUpdate, CB::HasStats, CB::LostContent, CB::VolumeChanged,
                                       CB::AudioInputDevicesChanged, CB::AudioOutputDevicesChanged, this);
    if (inputCapture_) MVConnectionControllerSetInputCapture(controller_, MVX11InputCaptureGetCapture(inputCapture_));
    MVConnectionControllerSetUseMediaHardwareAcceleration(controller_, true);
    const QString resources =
        options.resourcePath.isEmpty() ? QCoreApplication::applicationDirPath() : options.resourcePath;
    MVConnectionControllerSetResourcePath(controller_, resources.toUtf8().constData());

    activeCaptureType_ = kMVCaptureTypeDisplay;
    activeDisplay_ = videoCapture_ ? MVVideoX11CaptureGetMainDisplay(videoCapture_) : 0;
    externalDisplayDriver_ = 0;
    activeWindow_ = UINT64_MAX;
    activeApp_ = UINT64_MAX;

    loadPreviousSettings();

    // The drivers: their state logged, the loopback device made when missing.
    {
        std::lock_guard<std::mutex> hold(audioDriverLock_);
        audioDriver_ = MVDriverHelperCheckDriversAtStartup();
    }
    // A sound server that restarts (or answers only after the launch) gets
    // the loopback device made again, quietly, before the back end reads its
    // devices: system audio works again without a restart of the program.
    if (audioCapture_) {
        MVAudioCapturePulseSetServerCallback(
            audioCapture_,
            [](MVAudioCapturePulse *capture, MVAudioCapturePulseServerState state, void *context) {
                if (state != kMVAudioCapturePulseServerAnswers) return;
                auto *self = static_cast<MVConnectionControllerFacade *>(context);
                std::lock_guard<std::mutex> hold(self->audioDriverLock_);
                MVDriverHelperCheckAudioDriverAgain(&self->audioDriver_, MVAudioCapturePulseGetClosingFlag(capture));
            },
            this);
    }

    musicController_ = std::make_unique<MVMusicController>();
    musicController_->setDelegate(this);
    if (options.startMusicMonitor) musicController_->startListening();

    reachability_ = new TWNetworkMonitor(this);
    connect(reachability_, &TWNetworkMonitor::TWNetworkMonitorNetworkConfigurationDidChange, this,
            &MVConnectionControllerFacade::reachabilityChanged);
    wasNetworkReachable_ = isNetworkReachable();
    MVConnectionControllerSetIsNetworkReachable(controller_, wasNetworkReachable_);
}

MVConnectionControllerFacade::~MVConnectionControllerFacade() {
    MVConnectionControllerFacade::setDelegate(nullptr);
    if (musicController_) {
        musicController_->setDelegate(nullptr);
        musicController_.reset();
    }
    // No engine callback runs once the engine is gone; the hops it posted run
    // now, while the facade is still whole (with no delegate to reach).
    if (controller_) MVConnectionControllerDestroy(controller_);
    controller_ = nullptr;
    if (inputCapture_) MVX11InputCaptureDestroy(inputCapture_);
    if (videoCapture_) MVVideoX11CaptureDestroy(videoCapture_);
    if (audioCapture_) MVAudioCapturePulseDestroy(audioCapture_);
    inputCapture_ = nullptr;
    videoCapture_ = nullptr;
    audioCapture_ = nullptr;
    displayItems_ = nullptr;
    if (headerSettings_) MVOHTTPHeaderSettingsDestroy(headerSettings_);
    headerSettings_ = nullptr;
    TWMainQueueDrain();
    for (auto &failure : pinlinkFailures_) MVDeviceRelease(failure->device);
    pinlinkFailures_.clear();
    MVApplicationListFree(applications_);
}

MVConnectionControllerDelegate *MVConnectionControllerFacade::delegate() const { return delegate_.load(); }
void MVConnectionControllerFacade::setDelegate(MVConnectionControllerDelegate *delegate) {
    std::unique_lock<std::mutex> hold(delegateCallsLock_);
    MVConnectionControllerDelegate *old = delegate_.exchange(delegate);
    if (!old || old == delegate) return;
    // A call into the old delegate on this very thread is further up this
    // stack: only the other threads' are waited for.
    const std::thread::id self = std::this_thread::get_id();
    delegateCallEnded_.wait(hold, [&] {
        return std::none_of(delegateCalls_.begin(), delegateCalls_.end(), [&](const DelegateCall &call) {
            return call.delegate == old && call.thread != self;
        });
    });
}
void MVConnectionControllerFacade::setPresenter(MVConnectionControllerPresenter *presenter) {
    presenter_ = presenter ? presenter : &modalPresenter_;
}
bool MVConnectionControllerFacade::showMouseCursor() const { return showMouseCursor_; }
bool MVConnectionControllerFacade::stretchAppsToFillScreen() const { return stretchAppsToFillScreen_; }
bool MVConnectionControllerFacade::hideNotificationCenter() const { return hideNotificationCenter_; }

// ---- Reachability ----
bool MVConnectionControllerFacade::isNetworkReachable() const {
    return reachability_ && !reachability_->ipAddress().isEmpty();
}

void MVConnectionControllerFacade::reachabilityChanged() {
    const bool reachable = isNetworkReachable();
    TW_LOGI(TAG, "Reachability changed! isReachable: %i\n", int(reachable));
    if (reachable == wasNetworkReachable_ || !controller_) return;
    wasNetworkReachable_ = reachable;
    MVConnectionControllerSetIsNetworkReachable(controller_, reachable);
}

// ---- Error alerts ----
void MVConnectionControllerFacade::displayErrorType(int32_t type, ::MVDevice *device) {
    if (type == 0 || !device) return;
    TWString *format = MVConnectionControllerGetErrorMessageFormat(type);
    if (!format) return;
    QString message = FromTW(format);
    TWStringRelease(format);
    if (message.contains(QLatin1String("%s")))
        message =
            L(message.toUtf8().constData()).replace(QLatin1String("%s"), CurrentName(controller_, device));
    // Why the system's audio could not be recorded, in the sound server's words.
    if (type == kMVConnectionErrorAudioCapture && controller_) {
        if (TWString *reason =
                MVNetworkClientCopyAudioCaptureFailure(MVConnectionControllerGetNetworkClient(controller_))) {
            if (message.endsWith(QLatin1Char('.'))) message.chop(1);
            message += QStringLiteral(": ") + FromTW(reason) + QLatin1Char('.');
            TWStringRelease(reason);
        }
    }

    auto failure = std::make_unique<MVConnectionFailure>();
    failure->device = MVDeviceRetain(device);
    failure->alert = new MVAlert(0);
    failure->alert->setMessageText(message);
    MVConnectionFailure *record = failure.get();
    auto wire = [this](QPushButton *button, void (MVConnectionControllerFacade::*action)(QObject *)) {
        connect(button, &QPushButton::clicked, this, [this, button, action] { (this->*action)(button); });
    };
    // The sound missing beside a picture: Reconnect tries the sound again.
    if ((type == kMVConnectionErrorAudio || type == kMVConnectionErrorAudioCapture) && !isAudioOnly()) {
        record->rmButton = record->alert->addButtonWithTitle(L("Ok"));
        record->taButton = record->alert->addButtonWithTitle(L("Reconnect"));
        wire(record->rmButton, &MVConnectionControllerFacade::btnFailedAudioOk);
        wire(record->taButton, &MVConnectionControllerFacade::btnFailedAudioReconnect);
    } else if (type == 4) {
        record->rmButton = record->alert->addButtonWithTitle(L("Remove it"));
        record->taButton = record->alert->addButtonWithTitle(L("Try again"));
        wire(record->rmButton, &MVConnectionControllerFacade::btnFailedPLRemove);
        wire(record->taButton, &MVConnectionControllerFacade::btnFailedPLTryAgain);
    } else {
        record->rmButton = record->alert->addButtonWithTitle(L("Ok"));
        wire(record->rmButton, &MVConnectionControllerFacade::btnGenericErrorOkPress);
    }
    showFailureAlert(std::move(failure));
}

void MVConnectionControllerFacade::displayErrorWithInfo(const MVConnectionErrorInfo &info) {
    if (info.type != 4 && info.type != 6) {
        displayError(info.message);
        return;
    }
    auto failure = std::make_unique<MVConnectionFailure>();
    failure->device = info.device ? MVDeviceRetain(info.device) : nullptr;
    failure->alert = new MVAlert(0);
    failure->alert->setMessageText(info.message);
    MVConnectionFailure *record = failure.get();
    auto wire = [this](QPushButton *button, void (MVConnectionControllerFacade::*action)(QObject *)) {
        connect(button, &QPushButton::clicked, this, [this, button, action] { (this->*action)(button); });
    };
    if (info.type == 6) {
        record->rmButton = record->alert->addButtonWithTitle(L("Ok"));
        record->taButton = record->alert->addButtonWithTitle(L("Reconnect"));
        wire(record->rmButton, &MVConnectionControllerFacade::btnFailedAudioOk);
        wire(record->taButton, &MVConnectionControllerFacade::btnFailedAudioReconnect);
    } else {
        record->rmButton = record->alert->addButtonWithTitle(L("Remove it"));
        record->taButton = record->alert->addButtonWithTitle(L("Try again"));
        wire(record->rmButton, &MVConnectionControllerFacade::btnFailedPLRemove);
        wire(record->taButton, &MVConnectionControllerFacade::btnFailedPLTryAgain);
    }
    showFailureAlert(std::move(failure));
}

void MVConnectionControllerFacade::showFailureAlert(std::unique_ptr<MVConnectionFailure> failure) {
    QPointer<MVAlert> alert = failure->alert;
    pinlinkFailures_.push_back(std::move(failure));
    presenter_->runAlert(alert);
    // A record whose button was never pressed (the alert was closed some
    // other way) goes with its alert.
    for (auto it = pinlinkFailures_.begin(); it != pinlinkFailures_.end(); ++it) {
        if ((*it)->alert == alert.data()) {
            if ((*it)->device) MVDeviceRelease((*it)->device);
            pinlinkFailures_.erase(it);
            break;
        }
    }
    delete alert.data();
}

void MVConnectionControllerFacade::displayError(const QString &message) {
    MVAlert alert(0);
    alert.setMessageText(message);
    alert.addButtonWithTitle(L("Ok"));
    presenter_->runAlert(&alert);
}

MVConnectionFailure *MVConnectionControllerFacade::findFailureForButton(QObject *button) {
    for (auto &failure : pinlinkFailures_)
        if (button && (failure->rmButton == button || failure->taButton == button)) return failure.get();
    return nullptr;
}

std::unique_ptr<MVConnectionFailure> MVConnectionControllerFacade::takeFailure(MVConnectionFailure *failure) {
    for (auto it = pinlinkFailures_.begin(); it != pinlinkFailures_.end(); ++it) {
        if (it->get() != failure) continue;
        std::unique_ptr<MVConnectionFailure> taken = std::move(*it);
        pinlinkFailures_.erase(it);
        presenter_->endAlert(taken->alert);
        return taken;
    }
    return nullptr;
}

void MVConnectionControllerFacade::btnFailedPLRemove(QObject *button) {
    auto failure = takeFailure(findFailureForButton(button));
    if (!failure) return;
    TW_LOGI(TAG, "PL: Remove device: %s\n", CurrentName(controller_, failure->device).toUtf8().constData());
    if (controller_ && failure->device) MVConnectionControllerRemoveRecentDevice(controller_, failure->device);
    if (failure->device) MVDeviceRelease(failure->device);
}

void MVConnectionControllerFacade::btnFailedPLTryAgain(QObject *button) {
    auto failure = takeFailure(findFailureForButton(button));
    if (!failure) return;
    TW_LOGI(TAG, "PL: Try Again device: %s\n",
            CurrentName(controller_, failure->device).toUtf8().constData());
    if (failure->device) connectToDevice(failure->device);
    if (failure->device) MVDeviceRelease(failure->device);
}

void MVConnectionControllerFacade::btnFailedAudioOk(QObject *button) {
    auto failure = takeFailure(findFailureForButton(button));
    if (!failure) return;
    TW_LOGI(TAG, "failed audio Ok\n");
    if (controller_ && failure->device) MVConnectionControllerClearDeviceErrorState(controller_, failure->device);
    if (failure->device) MVDeviceRelease(failure->device);
}

void MVConnectionControllerFacade::btnFailedAudioReconnect(QObject *button) {
    auto failure = takeFailure(findFailureForButton(button));
    if (!failure) return;
    TW_LOGI(TAG, "Failed audio reconnect: %s\n",
            CurrentName(controller_, failure->device).toUtf8().constData());
    if (failure->device) connectToDeviceWithAudio(failure->device);
    if (failure->device) MVDeviceRelease(failure->device);
}

void MVConnectionControllerFacade::btnGenericErrorOkPress(QObject *button) {
    auto failure = takeFailure(findFailureForButton(button));
    if (!failure) return;
    TW_LOGI(TAG, "Generic error ok button for device: %s\n",
            CurrentName(controller_, failure->device).toUtf8().constData());
    if (controller_ && failure->device) MVConnectionControllerClearDeviceErrorState(controller_, failure->device);
    if (failure->device) MVDeviceRelease(failure->device);
}

// ---- Password prompts ----
void MVConnectionControllerFacade::closePasswordPromptForDevice(::MVDevice *device) {
    const QString identifier = DeviceIdentifier(CopyDevice(controller_, device).get());
    if (identifier.isEmpty()) return;
    // The prompts are main-thread state: looked up and ended there.
    dispatch_on_main_async([this, identifier] {
        auto it = passwordPrompts_.find(identifier);
        if (it == passwordPrompts_.end()) return;
        QPointer<MVAlert> prompt = it->second;
        passwordPrompts_.erase(it);
        if (prompt) presenter_->endAlert(prompt);
    });
}

void MVConnectionControllerFacade::_promptForPassword(::MVDevice *device) {
    if (!device) return;
    checkPasswordForDevice(device);
    if (auto *d = delegate()) d->connectionControllerUpdatePasswordState(this, false);
}

bool MVConnectionControllerFacade::checkPasswordForDevice(::MVDevice *device) {
    if (!device) return false;
    // Read from a copy; the controller is handed the record itself.
    const DeviceCopy now = CopyDevice(controller_, device);
    if (!now) return false;
    const bool needsSecret = (now->hasPin && now->isActive) || (!now->hasPin && now->hasPassword);
    const bool hasSaved = now->savedPassword && TWStringCString(now->savedPassword)[0];
    if (!needsSecret || hasSaved || !now->waitingOnPassword) return true;
    const QString identifier = DeviceIdentifier(now.get());
    if (passwordPrompts_.count(identifier)) return false;

    // The receiver stays alive while the prompt runs, whatever the engine does.
    std::shared_ptr<::MVDevice> held = HoldDevice(device);
    std::unique_ptr<MVAlert> prompt(MVAlert::alertWithType(1));
    prompt->setMessageText(L("Please enter the %1 for %2")
                               .arg(now->hasPin ? L("passcode") : L("password"), DeviceName(now.get())));
    passwordPrompts_[identifier] = prompt.get();
    const int answer = presenter_->runAlert(prompt.get());
    // However it ended, the prompt is no longer open.
    auto open = passwordPrompts_.find(identifier);
    if (open != passwordPrompts_.end() && open->second == prompt.get()) passwordPrompts_.erase(open);
    if (answer == kMVAlertFirstButtonReturn) {
        const QByteArray typed = prompt->password().toUtf8();
        TWString *password = TWStringWithCString(typed.constData(), uint32_t(typed.size()));
        if (controller_)
            MVConnectionControllerSetSavedPasswordForDevice(controller_, password, device,
                                                            prompt->shouldSavePassword());
        TWStringRelease(password);
        return true;
    }
    if (answer > 0) {
        if (controller_) MVConnectionControllerDisconnectFromDevice(controller_, device);
        if (auto *d = delegate()) d->connectionControllerUpdatePasswordState(this, false);
        return false;
    }
    // Ended from outside: the receiver connected or went away meanwhile.
    return true;
}

// ---- Sources ----
void MVConnectionControllerFacade::refreshDisplays() {
    if (displayItems_) displays_ = MVDisplayItemsUpdateDisplays(displayItems_);
}

void MVConnectionControllerFacade::refreshApplications() {
    if (!displayItems_) return;
    std::vector<MVApplication *> fresh = MVDisplayItemsUpdateApplications(displayItems_);
    MVApplicationListFree(applications_);
    applications_ = std::move(fresh);
}

std::vector<MVDisplay> MVConnectionControllerFacade::displays() {
    refreshDisplays();
    return displays_;
}

const std::vector<MVApplication *> &MVConnectionControllerFacade::applications() {
    refreshApplications();
    return applications_;
}

const MVDisplay *MVConnectionControllerFacade::displayForDisplayId(uint32_t displayId) const {
    for (const MVDisplay &display : displays_)
        if (display.displayId == displayId) return &display;
    return nullptr;
}

MVApplication *MVConnectionControllerFacade::applicationForIdentifier(uint64_t identifier) const {
    for (MVApplication *app : applications_)
        if (app->identifier == identifier) return app;
    return nullptr;
}

int32_t MVConnectionControllerFacade::activeCaptureType() const { return activeCaptureType_; }
uint32_t MVConnectionControllerFacade::activeDisplay() const { return activeDisplay_; }
uint64_t MVConnectionControllerFacade::activeWindow() const { return activeWindow_; }
uint64_t MVConnectionControllerFacade::activeApplication() const { return activeApp_; }
QRectF MVConnectionControllerFacade::activeRect() const { return activeRect_; }
bool MVConnectionControllerFacade::isUsingActiveRect() const {
    return activeRect_.x() != 0 || activeRect_.y() != 0 || activeRect_.width() != 0 || activeRect_.height() != 0;
}

bool MVConnectionControllerFacade::isDisplaySelected(const MVDisplay &display) const {
    if (isAudioOnly() || isMedia() || activeCaptureType_ != kMVCaptureTypeDisplay) return false;
    return display.displayId == activeDisplay_;
}

bool MVConnectionControllerFacade::isApplicationSelected(const MVApplication *application) const {
    if (!application || isAudioOnly()) return false;
    if (activeCaptureType_ == kMVCaptureTypeApplication) return application->identifier == activeApp_;
    if (activeCaptureType_ == kMVCaptureTypeWindow)
        return (application->parent && application->parent->identifier == activeApp_) ||
               application->identifier == activeApp_;
    return false;
}

void MVConnectionControllerFacade::useMainDisplay() {
    activeCaptureType_ = kMVCaptureTypeDisplay;
    activeDisplay_ = videoCapture_ ? MVVideoX11CaptureGetMainDisplay(videoCapture_) : 0;
    activeWindow_ = UINT64_MAX;
    activeApp_ = UINT64_MAX;
    externalDisplayDriver_ = 0;
}

void MVConnectionControllerFacade::setMirrorDisplay(const MVDisplay &display) {
    activeCaptureType_ = kMVCaptureTypeDisplay;
    activeDisplay_ = display.displayId;
    activeWindow_ = activeApp_ = UINT64_MAX;
    activeRect_ = QRectF();
    updateNetworkClientWithCaptureInfo();
}

void MVConnectionControllerFacade::mirrorDisplay(const MVDisplay &display) {
    if (!isAudioOnly() && !isMedia()) testCaptureWithCustomAlert(true);
    setMirrorDisplay(display);
}

void MVConnectionControllerFacade::mirrorApplication(const MVApplication *application) {
    if (!application) return;
    if (!isAudioOnly() && !isMedia()) testCaptureWithCustomAlert(true);
    activeCaptureType_ = kMVCaptureTypeApplication;
    activeApp_ = application->identifier;
    activeWindow_ = UINT64_MAX;
    activeRect_ = QRectF();
    updateNetworkClientWithCaptureInfo();
}

void MVConnectionControllerFacade::mirrorWindow(const MVApplication *window) {
    if (!window || !window->parent) return;
    if (!isAudioOnly() && !isMedia()) testCaptureWithCustomAlert(true);
    activeCaptureType_ = kMVCaptureTypeWindow;
    activeApp_ = window->parent->identifier;
    activeWindow_ = window->identifier;
    activeRect_ = QRectF();
    updateNetworkClientWithCaptureInfo();
}

void MVConnectionControllerFacade::mirrorRect(const QRectF &rect) {
    if (!isAudioOnly() && !isMedia()) testCaptureWithCustomAlert(true);
    activeRect_ = rect;
    updateNetworkClientWithCaptureInfo();
}

void MVConnectionControllerFacade::extendDisplay() {
    if (!isAudioOnly() && !isMedia()) testCaptureWithCustomAlert(true);
    activeCaptureType_ = kMVCaptureTypeExtendedDesktop;
    updateNetworkClientWithCaptureInfo();
}

bool MVConnectionControllerFacade::isAudioOnly() const {
    return controller_ && MVConnectionControllerGetAudioOnly(controller_);
}

bool MVConnectionControllerFacade::isMedia() const {
    return controller_ && MVConnectionControllerGetMediaOnly(controller_);
}

void MVConnectionControllerFacade::setAudioOnly(bool audioOnly) {
    if (!controller_) return;
    MVConnectionControllerSetAudioOnly(controller_, audioOnly);
    if (!isAudioOnly()) return;
    activeCaptureType_ = kMVCaptureTypeDisplay;
    activeDisplay_ = videoCapture_ ? MVVideoX11CaptureGetMainDisplay(videoCapture_) : 0;
    saveRecentSource();
}

void MVConnectionControllerFacade::setMedia(bool media) {
    if (!controller_) return;
    MVConnectionControllerSetMediaOnly(controller_, media);
    if (!isMedia()) return;
    setAudioOnly(false);
    activeCaptureType_ = kMVCaptureTypeDisplay;
    activeDisplay_ = videoCapture_ ? MVVideoX11CaptureGetMainDisplay(videoCapture_) : 0;
    saveRecentSource();
}

QString MVConnectionControllerFacade::getMediaLocation() const {
    if (!controller_) return {};
    TWString *location = MVConnectionControllerGetMediaLocation(controller_);
    const QString path = FromTW(location);
    if (location) TWStringRelease(location);
    return path;
}

void MVConnectionControllerFacade::setMediaLocation(const QString &path) {
    if (!controller_) return;
    if (path.isEmpty()) {
        MVConnectionControllerSetMediaOnlyLocation(controller_, nullptr);
        return;
    }
    TW_LOGI(TAG, "set Media location: %s\n", path.toUtf8().constData());
    if (QFileInfo(path).isFile()) {
        TWString *location = NewTW(path);
        MVConnectionControllerSetMediaOnlyLocation(controller_, location);
        TWStringRelease(location);
    } else {
        TW_LOGI(TAG, "File doesn't exist at path.\n");
        useMainDisplay();
        updateNetworkClientWithCaptureInfo();
    }
    saveRecentSource();
}

TWDictionary *MVConnectionControllerFacade::newCaptureInfo() const {
    MVCaptureRect rect{float(activeRect_.x()), float(activeRect_.y()), float(activeRect_.width()),
                       float(activeRect_.height())};
    const int32_t type = isUsingActiveRect() ? int32_t(kMVCaptureTypeRect) : activeCaptureType_;
    TWDictionary *info =
        MVVideoX11CaptureInfoCreate(type, activeDisplay_, activeWindow_, activeApp_, showMouseCursor_, rect);
    MVVideoX11CaptureInfoSetShowsNotificationCenter(info, !hideNotificationCenter_);
    return info;
}

void MVConnectionControllerFacade::updateNetworkClientWithCaptureInfo() {
    if (controller_) {
        TWObject *info = (TWObject *)newCaptureInfo();
        MVConnectionControllerSetCaptureType(controller_, activeCaptureType_);
        MVConnectionControllerSetMirrorCaptureInfo(controller_, info);
        TWObjectRelease(info);
    }
    saveRecentSource();
    updateNetworkClientWithSelectedSource();
}

void MVConnectionControllerFacade::updateNetworkClientWithSelectedSource() {
    if (!controller_) return;
    int32_t identifier = 0;
    switch (activeCaptureType_) {
        case kMVCaptureTypeDisplay: identifier = int32_t(activeDisplay_); break;
        case kMVCaptureTypeExtendedDesktop: identifier = 0; break;
        case kMVCaptureTypeRect: identifier = -1; break;
        case kMVCaptureTypeWindow: identifier = int32_t(uint32_t(activeWindow_)); break;
        case kMVCaptureTypeApplication: identifier = int32_t(uint32_t(activeApp_)); break;
        default: break;
    }
    TWDictionary *source = TWDictionaryWithCapacity(2);
    TWNumber *idNumber = TWNumberWithSInt32Value(identifier), *typeNumber = TWNumberWithSInt32Value(activeCaptureType_);
    TWString *idKey = TWStringWithCString("kMVRemoteSourceIdentifier", 25);
    TWString *typeKey = TWStringWithCString("kMVRemoteSourceType", 19);
    TWDictionarySetObjectForKey(source, (TWObject *)idNumber, (TWObject *)idKey);
    TWDictionarySetObjectForKey(source, (TWObject *)typeNumber, (TWObject *)typeKey);
    MVConnectionControllerSetSelectedSource(controller_, source);
    TWObjectRelease((TWObject *)idNumber);
    TWObjectRelease((TWObject *)typeNumber);
    TWStringRelease(idKey);
    TWStringRelease(typeKey);
    TWObjectRelease((TWObject *)source);
}

// ---- Names and icons ----
QString MVConnectionControllerFacade::captureDeviceNameDisplay() {
    QString names;
    if (TWString *joined = controller_ ? MVConnectionControllerGetActiveDevicesDisplayString(controller_) : nullptr) {
        names = FromTW(joined);
        TWStringRelease(joined);
    }
    if (!names.isEmpty()) {
        if (isPlaying()) return names.remove(QStringLiteral("PAUSED - "));
        return QStringLiteral("PAUSED - ") + names;
    }
    if (isAudioOnly() || isMedia()) return L("Select a destination to begin streaming");
    return L("Select a destination to begin mirroring");
}

QString MVConnectionControllerFacade::captureItemName() {
    if (isAudioOnly()) {
        QString name = L("Audio");
        for (const MVAudioDevice &device : audioInputDevices())
            if (device.isActive) name = L("Audio Only (%1)").arg(QString::fromStdString(device.name));
        return name;
    }
    if (isMedia()) {
        const QString location = getMediaLocation();
        return location.isEmpty() ? QString() : QFileInfo(location).fileName();
    }
    switch (activeCaptureType_) {
        case kMVCaptureTypeDisplay: {
            const MVDisplay *display = displayForDisplayId(activeDisplay_);
            return display ? QString::fromStdString(display->name) : QString();
        }
        case kMVCaptureTypeExtendedDesktop: return L("Extending Desktop");
        case kMVCaptureTypeWindow: {
            const MVApplication *app = applicationForIdentifier(activeApp_);
            if (!app) return QStringLiteral("<Closed>");
            const QString appName = QString::fromStdString(app->name);
            const MVApplication *window = MVApplicationChildForIdentifier(app, activeWindow_);
            if (window && !window->name.empty() && window->name != app->name)
                return QStringLiteral("%1 - %2").arg(appName, QString::fromStdString(window->name));
            return appName;
        }
        case kMVCaptureTypeApplication: {
            const MVApplication *app = applicationForIdentifier(activeApp_);
            return app ? QString::fromStdString(app->name) : QStringLiteral("<Closed>");
        }
        default: return QString();
    }
}

MVAttributedText MVConnectionControllerFacade::captureItemNameAttributed() { return MenuBarText(captureItemName()); }

QString MVConnectionControllerFacade::captureItemIconName() {
    const bool on = isAnyDeviceConnected();
    const QString suffix = on ? QStringLiteral("-On") : QStringLiteral("-Off");
    if (isAudioOnly()) return QStringLiteral("Audio-Only") + suffix;
    if (isMedia()) return QStringLiteral("Media") + suffix;
    if (activeCaptureType_ == kMVCaptureTypeDisplay) return QStringLiteral("Desktop") + suffix;
    if (activeCaptureType_ == kMVCaptureTypeExtendedDesktop) return QStringLiteral("Extend") + suffix;
    return QString();
}

QImage MVConnectionControllerFacade::captureItemIcon() {
    if (!isAudioOnly() && !isMedia() &&
        (activeCaptureType_ == kMVCaptureTypeWindow || activeCaptureType_ == kMVCaptureTypeApplication)) {
        MVApplication *app = applicationForIdentifier(activeApp_);
        TWData *png = (app && displayItems_) ? MVApplicationIconData(displayItems_, app) : nullptr;
        if (!png) return QImage();
        QImage icon = QImage::fromData(TWDataGetBytes(png), int(TWDataGetLength(png)), "PNG");
        TWObjectRelease((TWObject *)png);
        return icon.isNull() ? icon : icon.scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    const QString name = captureItemIconName();
    // The application's own line-art icon, lightened while the dark theme is on.
    return name.isEmpty() ? QImage() : MVUITheme::statusIcon(name);
}

QImage MVConnectionControllerFacade::musicCaptureIcon() {
    if (!isAudioOnly() || !hasMusicInfo()) return QImage();
    const QImage &artwork = musicController_->artwork();
    return artwork.isNull() ? captureItemIcon() : artwork;
}

QString MVConnectionControllerFacade::musicCaptureItemName() {
    if (!hasMusicInfo() || !isAudioOnly()) return captureItemName();
    QString text = musicController_->trackName();
    const QString &artist = musicController_->artist();
    if (!artist.isEmpty() && artist != text && !text.isEmpty()) text += QStringLiteral(" - %1").arg(artist);
    return text;
}

MVAttributedText MVConnectionControllerFacade::musicCaptureItemNameAttributed() {
    return MenuBarText(musicCaptureItemName());
}

// ---- Stored source and settings ----
void MVConnectionControllerFacade::loadPreviousSettings() {
    MVSettingsManager *settings = MVSettingsManager::sharedManager();
    loadRecentSource();
    // The hosts first: the tracker takes its host when it starts.
    MVConnectionControllerSetStatsHosts(settings->statsHost().toUtf8().constData(),
                                        settings->statsQAHost().toUtf8().constData());
    if (settings->enableStatsTracking()) MVConnectionControllerEnableStatsTracking(controller_, true, false, false);
    MVConnectionControllerSetDeferStatsPersistance(controller_, true);
    showMouseCursor_ = settings->showMouseCursor();
    MVConnectionControllerSetShowMouse(controller_, showMouseCursor_);
    hideNotificationCenter_ = settings->hideNotificationCenter();
    // Stretching application capture is switched on at every launch.
    setStretchAppsToFillScreen(true);
    setVolumeLevel(settings->masterVolumeLevel());
    setMirroringVideoQuality(int32_t(settings->mirroringVideoQuality()));
    setMirroringFrameRate(settings->mirroringFrameRate());
    setForce720p(settings->force720p());
    setUseHardwareAcceleration(settings->useHardwareAcceleration());
    setMediaVideoQuality(int32_t(settings->mediaVideoQuality()));
    setSubtitleLanguage(settings->subtitleLanguage());
    setSubtitleState(int32_t(settings->subtitleState()));
    if (!isAudioOnly() && !isMedia()) updateNetworkClientWithCaptureInfo();
    MVConnectionControllerSetStretchAppsToFillScreen(controller_, true);
    MVConnectionControllerSetDeferStatsPersistance(controller_, false);
}

void MVConnectionControllerFacade::loadRecentSource() {
    useMainDisplay();
    const QVariantMap source = MVSettingsManager::sharedManager()->recentSource();
    if (source.isEmpty() || !controller_) return;
    switch (source.value(QStringLiteral("type")).toInt()) {
        case kMVRecentSourceDisplay: {
            const uint32_t id = uint32_t(source.value(QStringLiteral("display")).toLongLong());
            refreshDisplays();
            if (displayForDisplayId(id)) activeDisplay_ = id;
            break;
        }
        case kMVRecentSourceExtendedDesktop: activeCaptureType_ = kMVCaptureTypeExtendedDesktop; break;
        case kMVRecentSourceAudioOnly: MVConnectionControllerSetAudioOnly(controller_, true); break;
        case kMVRecentSourceMedia: {
            const QString file = source.value(QStringLiteral("file")).toString();
            if (!file.isEmpty() && QFileInfo(file).isFile()) {
                TWString *location = NewTW(file);
                MVConnectionControllerSetMediaOnlyLocation(controller_, location);
                TWStringRelease(location);
                MVConnectionControllerSetMediaOnly(controller_, true);
            }
            break;
        }
        case kMVRecentSourceApplication: {
            const uint64_t app = source.value(QStringLiteral("app")).toULongLong();
            refreshApplications();
            if (applicationForIdentifier(app)) {
                activeCaptureType_ = kMVCaptureTypeApplication;
                activeApp_ = app;
            }
            break;
        }
        case kMVRecentSourceWindow: {
            const uint64_t app = source.value(QStringLiteral("app")).toULongLong();
            const uint64_t window = source.value(QStringLiteral("window")).toULongLong();
            refreshApplications();
            const MVApplication *application = applicationForIdentifier(app);
            if (application && MVApplicationDoesApplicationContainWindow(application, window)) {
                activeCaptureType_ = kMVCaptureTypeWindow;
                activeApp_ = app;
                activeWindow_ = window;
            }
            break;
        }
        default: break;
    }
}

void MVConnectionControllerFacade::saveRecentSource() {
    QVariantMap source;
    const QString type = QStringLiteral("type");
    if (isAudioOnly()) {
        source[type] = kMVRecentSourceAudioOnly;
    } else if (isMedia()) {
        const QString location = getMediaLocation();
        if (!location.isEmpty()) {
            source[type] = kMVRecentSourceMedia;
            source[QStringLiteral("file")] = location;
        }
    } else if (activeCaptureType_ == kMVCaptureTypeDisplay) {
        source[type] = kMVRecentSourceDisplay;
        source[QStringLiteral("display")] = qulonglong(activeDisplay_);
    } else if (activeCaptureType_ == kMVCaptureTypeExtendedDesktop) {
        source[type] = kMVRecentSourceExtendedDesktop;
    } else if (activeCaptureType_ == kMVCaptureTypeWindow) {
        source[type] = kMVRecentSourceWindow;
        source[QStringLiteral("app")] = qulonglong(activeApp_);
        source[QStringLiteral("window")] = qulonglong(activeWindow_);
    } else if (activeCaptureType_ == kMVCaptureTypeApplication) {
        source[type] = kMVRecentSourceApplication;
        source[QStringLiteral("app")] = qulonglong(activeApp_);
    }
    MVSettingsManager::sharedManager()->setRecentSource(source);
}

// ---- Extended desktop ----
bool MVConnectionControllerFacade::extendedDisplayDriverEnabled() const {
    return realExtDisplay_ != 0 && externalDisplayDriver_ != 0;
}

bool MVConnectionControllerFacade::extendedDisplayDriverInstalled() const { return false; }

void MVConnectionControllerFacade::determineDisplayDriverCompatibility() { displayDriverIsRisky_ = false; }

void MVConnectionControllerFacade::updateExtendedDisplayMode(int32_t mode) {
    if (mode != 1 && mode != 2) return;
    TW_LOGI(TAG, mode == 1 ? "Setting extended display mode to 1280x720\n"
                             : "Setting extended display mode to 1920x1080\n");
    if (videoCapture_) MVVideoX11CaptureUpdateExtendedDisplayMode(videoCapture_, mode);
}

bool MVConnectionControllerFacade::beginExtendingDisplay() {
    // No framebuffer driver to open: the video back end adds the monitor.
    TW_LOGI(TAG, "Failed to find MVExtFramebufferDriver\n");
    return false;
}

void MVConnectionControllerFacade::stopExtendingDisplay() {
    if (externalDisplayIsWaitingForConnectedDevice_) return;
    waitingForRealExternalDisplay_ = false;
    externalDisplayIsWaitingForConnectedDevice_ = false;
    realExtDisplay_ = 0;
    externalDisplayDriver_ = 0;
    if (displayItems_) MVDisplayItemsSetRealExtDisplay(displayItems_, 0);
}

void MVConnectionControllerFacade::resetExternalDisplaystatus() {
    waitingForRealExternalDisplay_ = false;
    externalDisplayIsWaitingForConnectedDevice_ = false;
    realExtDisplay_ = 0;
    externalDisplayDriver_ = 0;
}

void MVConnectionControllerFacade::MVDisplayItemFoundExtendedDisplay(MVDisplayItems *items) {
    TW_LOGI(TAG, "Found Extended display\n");
    realExtDisplay_ = MVDisplayItemsGetRealExtDisplay(items);
    refreshDisplays();
    if (!waitingForRealExternalDisplay_) return;
    // A RandR monitor is never part of a mirror set: nothing to de-mirror.
    waitingForRealExternalDisplay_ = false;
    activeCaptureType_ = kMVCaptureTypeExtendedDesktop;
    activeDisplay_ = realExtDisplay_;
    updateNetworkClientWithCaptureInfo();
    if (TWList *active = MVConnectionControllerGetActiveDevices(controller_)) {
        for (TWList *node = active; node; node = node->next)
            MVConnectionControllerConnectToDevice(controller_, static_cast<::MVDevice *>(node->data));
        MVConnectionControllerReleaseDeviceList(active);
    }
}

void MVConnectionControllerFacade::MVDisplayItemLostExtendedDisplay(MVDisplayItems *) {
    TW_LOGI(TAG, "Lost Extended display\n");
    realExtDisplay_ = 0;
    refreshDisplays();
    resetExternalDisplaystatus();
}

void MVConnectionControllerFacade::MVDisplayItemUpdatedDisplays(MVDisplayItems *) {
    refreshDisplays();
    refreshApplications();
    if (!isAudioOnly() && !isMedia()) {
        bool gone = false;
        if (activeCaptureType_ == kMVCaptureTypeDisplay) {
            gone = !displayForDisplayId(activeDisplay_);
        } else if (activeCaptureType_ == kMVCaptureTypeApplication) {
            gone = !applicationForIdentifier(activeApp_);
        } else if (activeCaptureType_ == kMVCaptureTypeWindow) {
            const MVApplication *app = applicationForIdentifier(activeApp_);
            gone = !app || !MVApplicationDoesApplicationContainWindow(app, activeWindow_);
        }
        if (gone) {
            useMainDisplay();
            activeRect_ = QRectF();
            updateNetworkClientWithCaptureInfo();
        }
    }
    if (auto *d = delegate()) d->connectionControllerDeviceListDidUpdate(this);
    if (controller_) MVConnectionControllerUpdateSources(controller_);
}

void MVConnectionControllerFacade::testCaptureWithCustomAlert(bool showAlert) {
    if (!videoCapture_ || MVVideoX11CaptureTestCapture(videoCapture_) || !showAlert) return;
    MVAlert alert(0);
    alert.setMessageText(L("Mirrovane 3 would like to record this computer's screen."));
    alert.setInformativeText(L("Grant access to this application in the X server's access control (xhost)."));
    alert.addButtonWithTitle(L("Ok"));
    presenter_->runAlert(&alert);
}

// ---- Receivers ----
TWList *MVConnectionControllerFacade::devices() {
    return controller_ ? MVConnectionControllerGetDevices(controller_) : nullptr;
}
void MVConnectionControllerFacade::setIsDeviceListVisible(bool visible) {
    if (controller_) MVConnectionControllerSetIsDeviceListVisible(controller_, visible);
}
void MVConnectionControllerFacade::refreshMDNS() {
    if (controller_) MVConnectionControllerRefreshMDNS(controller_);
}
void MVConnectionControllerFacade::restartMDNS() {
    if (controller_) MVConnectionControllerRestartMDNSService(controller_);
}
bool MVConnectionControllerFacade::isDeviceActive(::MVDevice *device) {
    return controller_ && device && MVConnectionControllerIsDeviceActive(controller_, device);
}
bool MVConnectionControllerFacade::isDeviceConnected(::MVDevice *device) {
    return controller_ && device && MVConnectionControllerIsDeviceConnected(controller_, device);
}
bool MVConnectionControllerFacade::isAnyDeviceActive() {
    return controller_ && MVConnectionControllerIsAnyDeviceActive(controller_);
}
bool MVConnectionControllerFacade::isAnyDeviceConnected() {
    return controller_ && MVConnectionControllerIsAnyDeviceConnected(controller_);
}
bool MVConnectionControllerFacade::isDeviceRecent(::MVDevice *device) {
    return controller_ && device && MVConnectionControllerIsDeviceRecent(controller_, device);
}
int32_t MVConnectionControllerFacade::deviceAudioState(::MVDevice *device) {
    if (!controller_ || !device) return 0;
    // The active record's flags change on the controller's threads: read a
    // copy taken under its lock.
    ::MVDevice *active = MVConnectionControllerActiveDeviceForDevice(controller_, device);
    ::MVDevice *copy = MVConnectionControllerCopyDevice(controller_, active);
    MVDeviceRelease(active);
    if (!copy) return 0;
    const int32_t state = (copy->audioConnected || copy->mediaConnected) ? 1 : 0;
    MVDeviceRelease(copy);
    return state;
}
void MVConnectionControllerFacade::connectToDeviceWithAudio(::MVDevice *device) {
    if (controller_ && device) MVConnectionControllerConnectToDeviceWithAudio(controller_, device);
}
void MVConnectionControllerFacade::disconnectAudioFromDevice(::MVDevice *device) {
    if (controller_ && device) MVConnectionControllerDisconnectAudioFromDevice(controller_, device);
}
void MVConnectionControllerFacade::disconnectFromDevice(::MVDevice *device) {
    if (controller_ && device) MVConnectionControllerDisconnectFromDevice(controller_, device);
}
void MVConnectionControllerFacade::disconnectFromAllDevices() {
    if (controller_) MVConnectionControllerDisconnectAllDevices(controller_);
}
void MVConnectionControllerFacade::setVolumeLevelForDevice(float decibels, ::MVDevice *device) {
    if (controller_ && device) MVConnectionControllerSetVolumeLevelForDevice(controller_, device, decibels);
}
void MVConnectionControllerFacade::setUnderscanForDevice(float underscan, ::MVDevice *device) {
    if (controller_ && device) MVConnectionControllerSetUnderscanForDevice(controller_, device, underscan);
}
void MVConnectionControllerFacade::clearRecentDevices() {
    if (controller_) MVConnectionControllerClearRecentDevices(controller_);
}
void MVConnectionControllerFacade::clearRecentMediaSources() {
    if (controller_) MVConnectionControllerClearRecentMediaSources(controller_);
}
void MVConnectionControllerFacade::setMediaPosition(double seconds) {
    if (controller_) MVConnectionControllerSetMediaPosition(controller_, seconds);
}
float MVConnectionControllerFacade::getVolumeLevel() {
    return controller_ ? MVConnectionControllerGetVolumeLevel(controller_) : 0;
}
void MVConnectionControllerFacade::setMirroringVideoQuality(int32_t quality) {
    if (controller_) MVConnectionControllerSetVideoQuality(controller_, quality);
}
void MVConnectionControllerFacade::setMirroringFrameRate(float fps) {
    if (controller_) MVConnectionControllerSetDesiredFPS(controller_, fps);
}
void MVConnectionControllerFacade::setMediaVideoQuality(int32_t quality) {
    if (controller_) MVConnectionControllerSetMediaVideoQuality(controller_, quality);
}
void MVConnectionControllerFacade::setSubtitleState(int32_t state) {
    if (controller_) MVConnectionControllerSetSubtitleState(controller_, state);
}
void MVConnectionControllerFacade::setSubtitleLanguage(const QString &code) {
    if (!controller_) return;
    TWString *language = NewTW(code);
    MVConnectionControllerSetSubtitleLanguage(controller_, language);
    if (language) TWStringRelease(language);
}
void MVConnectionControllerFacade::setEnableStatTracking(bool enable) {
    if (controller_) MVConnectionControllerEnableStatsTracking(controller_, enable, false, false);
}

void MVConnectionControllerFacade::setStatsHosts(const QString &productionHost, const QString &qaHost) {
    MVSettingsManager *settings = MVSettingsManager::sharedManager();
    settings->setStatsHost(productionHost);
    settings->setStatsQAHost(qaHost);
    MVConnectionControllerSetStatsHosts(productionHost.toUtf8().constData(), qaHost.toUtf8().constData());
    if (!controller_) return;
    // A running tracker keeps the host it was made with: it starts over, so
    // that reports go to the new host (or, with none, nowhere).
    TWStatsTracker *tracker = MVConnectionControllerCopyStatsTracker(controller_);
    if (!tracker) return;
    TWStatsTrackerRelease(tracker);
    MVConnectionControllerEnableStatsTracking(controller_, false, false, false);
    MVConnectionControllerEnableStatsTracking(controller_, true, false, false);
}

::MVDevice *MVConnectionControllerFacade::pinlinkWithCode(const QString &code) {
    if (!controller_) return nullptr;
    return MVConnectionControllerConnectToDeviceWithCode(controller_, code.toUtf8().constData());
}

void MVConnectionControllerFacade::connectToDevice(::MVDevice *device) {
    if (!controller_ || !device) return;
    if (!checkPasswordForDevice(device)) return;
    if (activeCaptureType_ == kMVCaptureTypeExtendedDesktop && realExtDisplay_ == 0 &&
        CopyDevice(controller_, device)->deviceType != kMVDeviceTypeSpeaker) {
        MVConnectionControllerAddActiveDevice(controller_, device);
        waitingForRealExternalDisplay_ = true;
        extendDisplay();
        return;
    }
    MVConnectionControllerConnectToDevice(controller_, device);
}

QStringList MVConnectionControllerFacade::recentMediaSources() {
    QStringList list;
    if (controller_) {
        if (TWArray *paths = MVConnectionControllerCopyRecentMediaSources(controller_)) {
            for (uint32_t i = 0; i < TWArrayCount(paths); i++) list << FromTW(TWArrayStringObjectAtIndex(paths, i));
            TWObjectRelease((TWObject *)paths);
        }
    }
    recentMediaSources_ = list;
    return recentMediaSources_;
}

std::vector<MVAudioDevice> MVConnectionControllerFacade::audioInputDevices() {
    audioInputDevices_.clear();
    TWArray *devices = controller_ ? MVConnectionControllerGetAudioInputDevices(controller_) : nullptr;
    for (uint32_t i = 0; devices && i < TWArrayCount(devices); i++) {
        auto *entry = reinterpret_cast<TWDictionary *>(TWArrayObjectAtIndex(devices, i));
        if (!entry) continue;
        TWNumber *id = TWDictionaryNumberObjectForKey(entry, TWSTR("Id"));
        TWNumber *active = TWDictionaryNumberObjectForKey(entry, TWSTR("Active"));
        MVAudioDevice device;
        device.name = FromTW(TWDictionaryStringObjectForKey(entry, TWSTR("Name"))).toStdString();
        device.Id = id ? TWNumberSInt32Value(id) : 0;
        device.isActive = active ? TWNumberSInt32Value(active) : 0;
        audioInputDevices_.push_back(device);
    }
    if (devices) TWObjectRelease((TWObject *)devices);
    return audioInputDevices_;
}

void MVConnectionControllerFacade::setAudioInputDevice(const MVAudioDevice &device) {
    if (controller_) MVConnectionControllerSetAudioInputDevice(controller_, device.Id);
}

void MVConnectionControllerFacade::clearSavedPasswords() {
    MVSettingsManager *settings = MVSettingsManager::sharedManager();
    for (const QVariant &entry : settings->recentDevices()) {
        const QVariantMap device = entry.toMap();
        const QString address = device.value(QStringLiteral("address")).toString();
        if (address.isEmpty()) continue;
        if (!settings->getSecureStringForAccount(address).isEmpty()) settings->setSavedPassword(QString(), address);
    }
    if (controller_) MVConnectionControllerClearSavedPasswords(controller_);
}

// ---- Playback ----
bool MVConnectionControllerFacade::hasMusicInfo() const { return musicController_ && musicController_->hasPlayer(); }
bool MVConnectionControllerFacade::isMusicControlling() const { return isAudioOnly() && hasMusicInfo(); }

void MVConnectionControllerFacade::setIsPlaying(bool playing) {
    if (isMusicControlling()) {
        if (playing)
            musicController_->play();
        else
            musicController_->pause();
        return;
    }
    if (controller_) MVConnectionControllerSetPlayState(controller_, playing);
}

bool MVConnectionControllerFacade::isPlaying() {
    if (isMusicControlling()) return musicController_->playerState() == kMVPlayerStatePlaying;
    return controller_ && MVConnectionControllerGetPlayPauseStatus(controller_);
}

// The engine's play state is a plain yes or no: never unknown.
bool MVConnectionControllerFacade::hasPlayPauseState() { return controller_ != nullptr; }
void MVConnectionControllerFacade::nextTrack() {
    if (isMusicControlling()) musicController_->nextTrack();
}
void MVConnectionControllerFacade::previousTrack() {
    if (isMusicControlling()) musicController_->previousTrack();
}
bool MVConnectionControllerFacade::hasMediaDurationAndPosition() {
    return controller_ && MVConnectionControllerGetMediaDuration(controller_) >= 0.0;
}
double MVConnectionControllerFacade::mediaDuration() {
    return controller_ ? std::max(0.0, MVConnectionControllerGetMediaDuration(controller_)) : 0.0;
}
double MVConnectionControllerFacade::mediaPosition() {
    return controller_ ? std::max(0.0, MVConnectionControllerGetMediaPosition(controller_)) : 0.0;
}

// ---- Settings ----
void MVConnectionControllerFacade::setVolumeLevel(float decibels) {
    if (controller_) MVConnectionControllerSetVolumeLevel(controller_, decibels);
    MVSettingsManager::sharedManager()->setMasterVolumeLevel(decibels);
}

void MVConnectionControllerFacade::setShowMouseCursor(bool show) {
    showMouseCursor_ = show;
    MVSettingsManager::sharedManager()->setShowMouseCursor(show);
    updateNetworkClientWithCaptureInfo();
    if (controller_) MVConnectionControllerSetShowMouse(controller_, show);
}

void MVConnectionControllerFacade::setStretchAppsToFillScreen(bool stretch) {
    stretchAppsToFillScreen_ = stretch;
    MVSettingsManager::sharedManager()->setStretchAppsToFillScreen(stretch);
    if (controller_) MVConnectionControllerSetStretchAppsToFillScreen(controller_, stretch);
}

void MVConnectionControllerFacade::setHideNotificationCenter(bool hide) {
    hideNotificationCenter_ = hide;
    MVSettingsManager::sharedManager()->setHideNotificationCenter(hide);
    updateNetworkClientWithCaptureInfo();
}

void MVConnectionControllerFacade::setForce720p(bool force) {
    forced720p_ = force;
    if (controller_) MVConnectionControllerSetForce720p(controller_, force);
}
bool MVConnectionControllerFacade::forced720p() const { return forced720p_; }
void MVConnectionControllerFacade::setUseHardwareAcceleration(bool use) {
    useHardwareAcceleration_ = use;
    if (controller_) MVConnectionControllerSetUseHardwareAcceleration(controller_, use);
}
bool MVConnectionControllerFacade::useHardwareAcceleration() const { return useHardwareAcceleration_; }

// ---- Now playing ----
void MVConnectionControllerFacade::musicControllerUpdatedState(MVMusicController *, int32_t state,
                                                               const QString &trackName, const QString &artist,
                                                               const QString &album, const QImage &artwork,
                                                               const QByteArray &rawArtwork) {
    if (isAudioOnly()) {
        if (auto *d = delegate()) d->connectionControllerUpdatedState(this, state, trackName, artist, album, artwork);
    }
    if (!controller_) return;
    if (state == kMVPlayerStateStopped) {
        MVConnectionControllerSetSongInfo(controller_, nullptr, nullptr, nullptr, nullptr);
        return;
    }
    if (state != kMVPlayerStatePlaying) return;
    TWString *track = NewTW(trackName), *artistText = NewTW(artist), *albumText = NewTW(album);
    TWData *art = nullptr;
    if (!artwork.isNull() && !rawArtwork.isEmpty()) {
        // Receivers are told the artwork is PNG: re-encode what players give
        // (mostly JPEG), at most 600 x 600.
        QImage image = artwork;
        if (image.width() > 600 || image.height() > 600)
            image = image.scaled(600, 600, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (image.save(&buffer, "PNG")) art = TWDataWithBytes(png.constData(), uint32_t(png.size()));
    }
    MVConnectionControllerSetSongInfo(controller_, track, artistText, albumText, art);
    if (track) TWStringRelease(track);
    if (artistText) TWStringRelease(artistText);
    if (albumText) TWStringRelease(albumText);
    if (art) TWObjectRelease((TWObject *)art);
}
