// MVConnectionControllerFacade: the one object through which the desktop
// program drives the engine. It owns the X11 capture back ends (video with its
// display items, PulseAudio audio, X11 input), the request-header settings, the
// engine's connection controller (::MVConnectionController) and the music
// monitor; it keeps the capture source the user picked (and stores it as
// "RecentSource"), shows the connection-error alerts and the receiver password
// prompt through an injectable presenter, and reports engine events to one
// delegate.
//
// Threads: everything runs on the Qt main thread, which also drains the
// engine's main queue. Engine callbacks arrive on engine threads; the receiver
// connect and disconnect, status, receiver-list and statistics reports reach
// the delegate on that thread (the delegate hops itself), the others hop to the
// main thread first.
//
// Receivers are the engine's reference-counted records (::MVDevice), passed by
// pointer and borrowed unless a method says otherwise.
//
// A delegate replaced or cleared (setDelegate) hears nothing more once the
// call returns: it waits for the calls that engine threads are making into the
// old delegate. A delegate's method must therefore never wait for the main
// thread.
//
// Every public method is virtual so that a window's tests can stand in a fake;
// a fake derives through the protected no-engine constructor, which starts
// nothing (each method then answers its empty value).
#pragma once

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Drivers/MVDriverHelper.h"
#include "Mirrovane/MVMusicController.h"
#include "capture/linux/MVX11DisplayItems.h"
#include "mdns/MVDevice.h"

typedef struct MVConnectionController MVConnectionController;
typedef struct MVVideoX11Capture MVVideoX11Capture;
typedef struct MVAudioCapturePulse MVAudioCapturePulse;
typedef struct MVX11InputCapture MVX11InputCapture;
typedef struct MVOHTTPHeaderSettings MVOHTTPHeaderSettings;

class MVAlert;
class QPushButton;
class TWNetworkMonitor;
class MVConnectionControllerFacade;

// Capture types of activeCaptureType (2 appears only in the capture
// information, when a screen area is chosen).
enum : int32_t {
    kMVCaptureTypeDisplay = 0,
    kMVCaptureTypeExtendedDesktop = 1,
    kMVCaptureTypeRect = 2,
    kMVCaptureTypeWindow = 3,
    kMVCaptureTypeApplication = 4,
};

// The "type" values of the stored source ("RecentSource").
enum : int32_t {
    kMVRecentSourceDisplay = 0,
    kMVRecentSourceExtendedDesktop = 1,
    kMVRecentSourceAudioOnly = 2,
    kMVRecentSourceMedia = 3,
    kMVRecentSourceApplication = 4,
    kMVRecentSourceWindow = 5,
};

// What the status window hears from the facade. All eleven methods are
// required; the first argument is always the facade.
class MVConnectionControllerDelegate {
  public:
    virtual ~MVConnectionControllerDelegate() = default;
    // A receiver's connection came up (engine thread).
    virtual void connectionControllerDeviceDidConnect(MVConnectionControllerFacade *controller,
                                                      ::MVDevice *device) = 0;
    // A receiver's connection ended or failed (engine thread).
    virtual void connectionControllerDeviceDidDisconnect(MVConnectionControllerFacade *controller,
                                                         ::MVDevice *device) = 0;
    // The receiver list (or the display list) changed (engine or main thread).
    virtual void connectionControllerDeviceListDidUpdate(MVConnectionControllerFacade *controller) = 0;
    // Playback status for the connection panel (engine thread). playing: the
    // engine's rate as a flag; mediaPreviewImage: a TWPixelBuffer or NULL,
    // borrowed for the call.
    virtual void connectionControllerDidUpdateStatus(MVConnectionControllerFacade *controller, bool hasPlayPause,
                                                     bool playing, bool hasMediaDurationAndPosition,
                                                     double duration, double position,
                                                     TWObject *mediaPreviewImage, int32_t mediaState) = 0;
    // A statistics text (engine thread).
    virtual void connectionControllerHasStats(MVConnectionControllerFacade *controller, const QString &stats) = 0;
    // The captured content went away (main thread).
    virtual void connectionControllerLostContent(MVConnectionControllerFacade *controller,
                                                 const QString &text) = 0;
    // A password prompt ended (main thread).
    virtual void connectionControllerUpdatePasswordState(MVConnectionControllerFacade *controller,
                                                         bool state) = 0;
    // The volume changed, in dB (main thread).
    virtual void connectionControllerUpdatedVolume(MVConnectionControllerFacade *controller, double volume) = 0;
    // The audio input or output device list changed (main thread).
    virtual void connectionControllerUpdatedAudioInputDevices(MVConnectionControllerFacade *controller) = 0;
    virtual void connectionControllerUpdatedAudioOutputDevices(MVConnectionControllerFacade *controller) = 0;
    // What a music player plays, in audio-only mode (main thread).
    virtual void connectionControllerUpdatedState(MVConnectionControllerFacade *controller, int32_t state,
                                                  const QString &trackName, const QString &artist,
                                                  const QString &album, const QImage &artwork) = 0;
};

// Shows the facade's alerts and password prompts. The default runs them
// modally; tests put in one that answers at once.
class MVConnectionControllerPresenter {
  public:
    virtual ~MVConnectionControllerPresenter() = default;
    // Runs the alert until it is answered and returns the button's answer
    // (kMVAlertFirstButtonReturn and on) or kMVModalResponseAbort when it was
    // ended from outside through endAlert. Main thread.
    virtual int runAlert(MVAlert *alert) = 0;
    // Ends a running alert from outside. Main thread.
    virtual void endAlert(MVAlert *alert) = 0;
};

// The modal presenter: runModal and abortModal of MVAlert.
class MVModalAlertPresenter : public MVConnectionControllerPresenter {
  public:
    int runAlert(MVAlert *alert) override;
    void endAlert(MVAlert *alert) override;
};

// An error alert's failure record: the receiver (retained while the record
// lives), the alert and its buttons ("rm-button" first, "ta-button" second).
struct MVConnectionFailure {
    ::MVDevice *device = nullptr;
    MVAlert *alert = nullptr;
    QPushButton *rmButton = nullptr;
    QPushButton *taButton = nullptr;
};

// The dictionary of displayErrorWithInfo.
struct MVConnectionErrorInfo {
    QString message;
    int32_t type = 0;
    ::MVDevice *device = nullptr;  // borrowed; retained by the alert's record
};

// A text in the menu bar's font and colour.
struct MVAttributedText {
    QString text;
    QFont font;
    QColor color;
};

// Everything the facade is built with; the defaults are the desktop's.
struct MVConnectionControllerFacadeOptions {
    // The X server (NULL: DISPLAY).
    const char *displayName = nullptr;
    // The folder the engine's HLS server serves its resources from (empty:
    // the program's folder).
    QString resourcePath;
    // Where alerts and prompts go (NULL: the modal presenter). Borrowed.
    MVConnectionControllerPresenter *presenter = nullptr;
    // Whether the music monitor starts listening (tests turn it off where no
    // session bus runs).
    bool startMusicMonitor = true;
};

class MVConnectionControllerFacade : public QObject, public MVMusicControllerDelegate {
    Q_OBJECT
  public:
    explicit MVConnectionControllerFacade(QObject *parent = nullptr);
    explicit MVConnectionControllerFacade(const MVConnectionControllerFacadeOptions &options,
                                          QObject *parent = nullptr);
    ~MVConnectionControllerFacade() override;

    // ---- Construction and engine callbacks ----
    // The engine controller (NULL in a fake).
    ::MVConnectionController *controller() const { return controller_; }
    MVDisplayItems *displayItems() const { return displayItems_; }
    // The PulseAudio back end (NULL in a fake).
    MVAudioCapturePulse *audioCapture() const { return audioCapture_; }
    MVMusicController *musicController() const { return musicController_.get(); }

    virtual MVConnectionControllerDelegate *delegate() const;
    // Returns once no other thread is inside a call to the previous delegate.
    virtual void setDelegate(MVConnectionControllerDelegate *delegate);
    MVConnectionControllerPresenter *presenter() const { return presenter_; }
    void setPresenter(MVConnectionControllerPresenter *presenter);

    virtual bool showMouseCursor() const;
    virtual bool stretchAppsToFillScreen() const;
    virtual bool hideNotificationCenter() const;

    // YES unless the network monitor sees no usable address.
    virtual bool isNetworkReachable() const;
    // Tells the engine when reachability changed since the last call.
    virtual void reachabilityChanged();

    // Error alerts for the engine's error types: 0, 5 and anything above 6
    // show nothing.
    virtual void displayErrorType(int32_t type, ::MVDevice *device);
    virtual void displayErrorWithInfo(const MVConnectionErrorInfo &info);
    virtual void displayError(const QString &message);
    // The open failure record one of whose buttons is this one, or NULL.
    MVConnectionFailure *findFailureForButton(QObject *button);
    // The open failure records, oldest first.
    const std::vector<std::unique_ptr<MVConnectionFailure>> &pinlinkFailures() const { return pinlinkFailures_; }

    // Password prompts the engine triggers: ends the prompt of the receiver
    // (it connected or went away meanwhile), and runs the prompt.
    virtual void closePasswordPromptForDevice(::MVDevice *device);
    void _promptForPassword(::MVDevice *device);

    // ---- Capture sources, modes and the stored source ----
    // The display list, refreshed.
    virtual std::vector<MVDisplay> displays();
    // The application list, refreshed; owned by the facade until the next
    // refresh.
    virtual const std::vector<MVApplication *> &applications();
    // Looked up in the current lists (no refresh); NULL when not there.
    virtual const MVDisplay *displayForDisplayId(uint32_t displayId) const;
    virtual MVApplication *applicationForIdentifier(uint64_t identifier) const;

    virtual int32_t activeCaptureType() const;
    virtual uint32_t activeDisplay() const;
    virtual uint64_t activeWindow() const;
    virtual uint64_t activeApplication() const;
    virtual QRectF activeRect() const;
    virtual bool isUsingActiveRect() const;
    virtual bool isDisplaySelected(const MVDisplay &display) const;
    // For an application or a window.
    virtual bool isApplicationSelected(const MVApplication *application) const;

    virtual void mirrorDisplay(const MVDisplay &display);
    virtual void setMirrorDisplay(const MVDisplay &display);
    virtual void mirrorApplication(const MVApplication *application);
    virtual void mirrorWindow(const MVApplication *window);
    // A screen area in root coordinates (origin top left).
    virtual void mirrorRect(const QRectF &rect);
    virtual void extendDisplay();

    virtual bool isAudioOnly() const;
    virtual bool isMedia() const;
    virtual void setAudioOnly(bool audioOnly);
    virtual void setMedia(bool media);
    // Null when the engine has none.
    virtual QString getMediaLocation() const;
    virtual void setMediaLocation(const QString &path);

    // The capture information of the current source, as handed to the
    // engine: a new dictionary (MVVideoX11CaptureInfoCreate's keys), with
    // "captureType" 2 while a screen area is chosen.
    TWDictionary *newCaptureInfo() const;
    virtual void updateNetworkClientWithCaptureInfo();
    virtual void updateNetworkClientWithSelectedSource();

    // Names and icons of the current source.
    virtual QString captureDeviceNameDisplay();
    virtual QString captureItemName();
    virtual MVAttributedText captureItemNameAttributed();
    // The name of the image for the source ("Desktop-On" and the others), or
    // empty where captureItemIcon is an application's icon or none.
    virtual QString captureItemIconName();
    virtual QImage captureItemIcon();
    virtual QImage musicCaptureIcon();
    virtual QString musicCaptureItemName();
    virtual MVAttributedText musicCaptureItemNameAttributed();

    virtual void loadPreviousSettings();
    virtual void loadRecentSource();
    virtual void saveRecentSource();

    // The extended desktop (a RandR monitor "MIRROVANE-EXT" the video back
    // end adds). There is no framebuffer driver on this system: the driver
    // calls answer that none is open, and no display is ever de-mirrored.
    // The monitor's display id once the display items reported it, else 0.
    uint32_t realExtDisplay() const { return realExtDisplay_; }
    virtual bool extendedDisplayDriverEnabled() const;
    virtual bool extendedDisplayDriverInstalled() const;
    virtual void determineDisplayDriverCompatibility();
    virtual void updateExtendedDisplayMode(int32_t mode);
    virtual bool beginExtendingDisplay();
    virtual void stopExtendingDisplay();
    virtual void resetExternalDisplaystatus();
    void MVDisplayItemFoundExtendedDisplay(MVDisplayItems *items);
    void MVDisplayItemLostExtendedDisplay(MVDisplayItems *items);
    void MVDisplayItemUpdatedDisplays(MVDisplayItems *items);

    // Whether this process may read the screen; the alert when not and
    // showAlert is set. The source change that asked goes ahead either way.
    virtual void testCaptureWithCustomAlert(bool showAlert);

    // ---- Receivers, playback and settings ----
    // A new list of retained receivers the caller destroys with
    // MVConnectionControllerReleaseDeviceList; NULL while the network is gone.
    virtual TWList *devices();
    virtual void setIsDeviceListVisible(bool visible);
    virtual void refreshMDNS();
    virtual void restartMDNS();
    virtual bool isDeviceActive(::MVDevice *device);
    virtual bool isDeviceConnected(::MVDevice *device);
    virtual bool isAnyDeviceActive();
    virtual bool isAnyDeviceConnected();
    virtual bool isDeviceRecent(::MVDevice *device);
    // 1 when the receiver's active copy has audio or media connected.
    virtual int32_t deviceAudioState(::MVDevice *device);
    virtual void connectToDeviceWithAudio(::MVDevice *device);
    virtual void disconnectAudioFromDevice(::MVDevice *device);
    virtual void disconnectFromDevice(::MVDevice *device);
    virtual void disconnectFromAllDevices();
    virtual void setVolumeLevelForDevice(float decibels, ::MVDevice *device);
    virtual void setUnderscanForDevice(float underscan, ::MVDevice *device);
    virtual void clearRecentDevices();
    virtual void clearRecentMediaSources();
    virtual void setMediaPosition(double seconds);
    virtual float getVolumeLevel();
    virtual void setMirroringVideoQuality(int32_t quality);
    virtual void setMirroringFrameRate(float fps);
    virtual void setMediaVideoQuality(int32_t quality);
    // 0 off, 1 on, 2 the receiver's default.
    virtual void setSubtitleState(int32_t state);
    virtual void setSubtitleLanguage(const QString &code);
    virtual void setEnableStatTracking(bool enable);
    // The statistics hosts (production and test, "https://host"): stored and
    // handed to the engine; with statistics on, the tracker starts over on
    // the new host. Empty: nothing is sent.
    virtual void setStatsHosts(const QString &productionHost, const QString &qaHost);

    // The receiver a Pin Link code stands for (a new reference the caller
    // releases with MVDeviceRelease), or NULL when the code does not decode
    // or named a known receiver, which was connected at once.
    virtual ::MVDevice *pinlinkWithCode(const QString &code);
    // True when the connection may go ahead now (prompts when it needs a
    // password nobody gave yet).
    virtual bool checkPasswordForDevice(::MVDevice *device);
    virtual void connectToDevice(::MVDevice *device);

    virtual QStringList recentMediaSources();
    virtual std::vector<MVAudioDevice> audioInputDevices();
    virtual void setAudioInputDevice(const MVAudioDevice &device);
    // Removes every saved receiver password: the keychain's and the engine's.
    virtual void clearSavedPasswords();

    virtual bool hasMusicInfo() const;
    virtual bool isMusicControlling() const;
    virtual void setIsPlaying(bool playing);
    virtual bool isPlaying();
    virtual bool hasPlayPauseState();
    virtual void nextTrack();
    virtual void previousTrack();
    virtual bool hasMediaDurationAndPosition();
    virtual double mediaDuration();
    virtual double mediaPosition();

    virtual void setVolumeLevel(float decibels);
    virtual void setShowMouseCursor(bool show);
    virtual void setStretchAppsToFillScreen(bool stretch);
    virtual void setHideNotificationCenter(bool hide);
    virtual void setForce720p(bool force);
    virtual bool forced720p() const;
    virtual void setUseHardwareAcceleration(bool use);
    virtual bool useHardwareAcceleration() const;

    // The music monitor's report.
    void musicControllerUpdatedState(MVMusicController *controller, int32_t state, const QString &trackName,
                                     const QString &artist, const QString &album, const QImage &artwork,
                                     const QByteArray &rawArtwork) override;

  public Q_SLOTS:
    // The error alerts' buttons (the sender is the button).
    void btnFailedPLRemove(QObject *button);
    void btnFailedPLTryAgain(QObject *button);
    void btnFailedAudioOk(QObject *button);
    void btnFailedAudioReconnect(QObject *button);
    void btnGenericErrorOkPress(QObject *button);

  protected:
    // For fakes: starts no engine, no back end and no monitor.
    struct NoEngine {};
    MVConnectionControllerFacade(NoEngine, QObject *parent = nullptr);

  private:
    friend struct MVConnectionControllerFacadeCallbacks;
    void construct(const MVConnectionControllerFacadeOptions &options);
    void showFailureAlert(std::unique_ptr<MVConnectionFailure> failure);
    std::unique_ptr<MVConnectionFailure> takeFailure(MVConnectionFailure *failure);
    void useMainDisplay();
    void refreshDisplays();
    void refreshApplications();

    int32_t activeCaptureType_ = kMVCaptureTypeDisplay;
    uint32_t activeDisplay_ = 0;
    uint64_t activeWindow_ = UINT64_MAX;
    uint64_t activeApp_ = UINT64_MAX;
    QRectF activeRect_;
    bool showMouseCursor_ = false;
    bool stretchAppsToFillScreen_ = false;
    bool hideNotificationCenter_ = false;
    bool displayDriverIsRisky_ = false;
    bool waitingForRealExternalDisplay_ = false;
    bool externalDisplayIsWaitingForConnectedDevice_ = false;
    uint32_t realExtDisplay_ = 0;
    uint32_t externalDisplayDriver_ = 0;
    std::vector<std::unique_ptr<MVConnectionFailure>> pinlinkFailures_;
    QStringList recentMediaSources_;
    std::vector<MVAudioDevice> audioInputDevices_;
    bool forced720p_ = false;
    bool useHardwareAcceleration_ = false;
    TWNetworkMonitor *reachability_ = nullptr;
    bool wasNetworkReachable_ = true;
    std::map<QString, QPointer<MVAlert>> passwordPrompts_;
    ::MVConnectionController *controller_ = nullptr;
    MVOHTTPHeaderSettings *headerSettings_ = nullptr;
    MVDisplayItems *displayItems_ = nullptr;
    MVX11InputCapture *inputCapture_ = nullptr;
    MVVideoX11Capture *videoCapture_ = nullptr;
    MVAudioCapturePulse *audioCapture_ = nullptr;
    // What the driver check made; it runs again, on the audio back end's
    // thread, for each sound server that back end connects to later.
    std::mutex audioDriverLock_;
    MVDriverStartup audioDriver_{kMVDriverStartupAudioPresent, UINT32_MAX};
    std::unique_ptr<MVMusicController> musicController_;
    std::atomic<MVConnectionControllerDelegate *> delegate_{nullptr};
    // The delegate calls under way, with the delegate each one reached and
    // its thread; setDelegate waits on delegateCallEnded_ for the old one's.
    struct DelegateCall {
        MVConnectionControllerDelegate *delegate;
        std::thread::id thread;
    };
    std::mutex delegateCallsLock_;
    std::condition_variable delegateCallEnded_;
    std::vector<DelegateCall> delegateCalls_;
    MVConnectionControllerPresenter *presenter_ = nullptr;
    MVModalAlertPresenter modalPresenter_;
    std::vector<MVDisplay> displays_;
    std::vector<MVApplication *> applications_;
};
