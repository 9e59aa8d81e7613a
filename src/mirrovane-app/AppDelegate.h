// AppDelegate: the top of the desktop program. It brings the system up in a
// fixed order (logging, language, AirPlay pairing store, H.264 back ends,
// announcements, then the engine and the status window), takes documents
// opened with the program (command line, desktop file, a second launch),
// runs the phone remote's pairing-code window and commands on the main
// thread, forwards the preferences window's changes to the engine and
// restores the audio devices and stops Cast receivers at quit. Main thread
// only, except the remote callbacks (any thread: they wait for the main
// thread).
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "apple-common/Mac/TWRemoteCodeWindowController.h"
#include "mirrovane-app/MVAppServices.h"

class MVAdPresenter;
class MVPreferencesWindowController;
class MVSettingsManager;
class TWNetworkMonitor;

// How long requests of a remote whose pairing the user denied are refused.
constexpr double kMVRemoteDeniedRefusalSeconds = 30.0;
// The user-defaults key that records an earlier launch.
extern const char *const kMVAppHasLaunchedKey;

// The 65 media-file extensions the program streams, in their order (the
// status window's table; the media playlist keeps its own, wider list).
const QStringList &MVMediaFileExtensions();
// True when the lower-cased extension equals one of them exactly.
bool mediaFileExtensionIsSupported(const QString &extension);
// A stored log level of 0, 1 or 2 as 100, 200 or 300; others unchanged.
qint64 MVAppMappedLogLevel(qint64 stored);
// The log folder: $XDG_STATE_HOME/mirrovane/logs (else ~/.local/state/...).
QString MVAppLogDirectory();
// A command-line or desktop-file argument as an absolute local path ("" for
// an address that is not a local file).
QString MVAppDocumentPath(const QString &argument);

// Remembers the remotes whose pairing the user denied, by address, and
// refuses their requests for kMVRemoteDeniedRefusalSeconds.
class MVRemotePairingGate {
  public:
    void noteDenied(const QString &address, double now);
    bool refuses(const QString &address, double now) const;

  private:
    QHash<QString, double> deniedAt_;
};

class AppDelegate : public QObject, public TWRemoteCodeWindowControllerDelegate {
    Q_OBJECT
  public:
    struct Factories {
        // The engine behind the controller facade (made by start()).
        std::function<std::unique_ptr<MVAppEngine>(AppDelegate &)> makeEngine;
        // The status window (made by initStatusBar()).
        std::function<std::unique_ptr<MVAppStatusWindow>(AppDelegate &)> makeStatusWindow;
    };

    AppDelegate(Factories factories, QObject *parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence, then start(), then the parked document.
    void applicationDidFinishLaunching();
    void start();
    // Restores the default audio devices and stops the Cast receivers.
    void applicationWillTerminate();
    // The program was launched again (without documents).
    bool applicationShouldHandleReopen();
    void applicationWillResignActive();
    // Always true; parked until launch has finished.
    bool applicationOpenFile(const QString &path);

    void initStatusBar();
    void btnStatusBarPress(bool highlighted);
    void btnAlternateStatusBarPress();

    void setMediaFileFromDragAction(const QString &path, const QString &extension);

    void showPreferencesWindow() { showPreferencesWindow(0); }
    void showPreferencesWindow(int64_t section);
    void showStats(const QString &text);

    void setMirroringVideoQuality(qint64 quality);
    void setMirroringFrameRate(float framesPerSecond);
    void setMediaVideoQuality(qint64 quality);
    void setSubtitleState(qint64 state);
    void setSubtitleLanguage(const QString &code);
    void setForce720p(bool force);
    void setUseHardwareAcceleration(bool use);

    // The four remote callbacks (any thread; run on the main thread, the
    // caller waiting). value -1: the remote declined pairing.
    void remoteAuth(const QString &remoteName, int32_t value);
    void remoteConnected(const QString &remoteName);
    void remoteDisconnected();
    // The command's value is borrowed for the call.
    void remoteCommand(const QString &command, TWObject *value);

    void remoteCodeWindowHasCode(TWRemoteCodeWindowController *controller, const QString &code) override;
    void remoteCodeWindowCancelled(TWRemoteCodeWindowController *controller) override;

    void ipAddressChanged();

    bool isFirstLaunch() const { return isFirstLaunch_; }
    bool finishedLaunching() const { return finishedLaunching_; }
    const QString &openFileAfterLaunch() const { return openFileAfterLaunch_; }
    MVAppEngine *connectionController() const { return connectionController_.get(); }
    MVAppStatusWindow *statusItemWindowController() const { return statusWindow_.get(); }
    MVPreferencesWindowController *preferencesWindowController() const { return preferencesWindowController_.get(); }
    TWRemoteCodeWindowController *remoteCodeWindowController() const { return remoteCodeWindowController_; }
    TWNetworkMonitor *networkMonitor() const { return networkMonitor_; }
    MVAdPresenter *adPresenter() const { return adPresenter_.get(); }
    MVSettingsManager *settings() const { return settings_; }

    // Releases every remote callback waiting for the main thread without
    // running its work, and refuses later ones (at quit, before the engine
    // goes, so that no engine thread waits for a main thread that waits for
    // it).
    void stopMainThreadCalls();

  protected:
    // Runs the work posted by runOnMainThread.
    bool event(QEvent *event) override;

  private:
    struct MainThreadCalls {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopped = false;
        uint64_t generation = 0; // bumped by stopMainThreadCalls
    };

    void closeRemoteCodeWindow();
    // Runs the work on the main thread: inline there, else posted while the
    // caller waits (unless stopMainThreadCalls releases it first).
    void runOnMainThread(const std::function<void()> &work);

    Factories factories_;
    std::shared_ptr<MainThreadCalls> calls_ = std::make_shared<MainThreadCalls>();
    MVSettingsManager *settings_ = nullptr;
    std::unique_ptr<MVAppEngine> connectionController_;
    std::unique_ptr<MVAppStatusWindow> statusWindow_;
    std::unique_ptr<MVPreferencesWindowController> preferencesWindowController_;
    QPointer<TWRemoteCodeWindowController> remoteCodeWindowController_;
    std::unique_ptr<MVAdPresenter> adPresenter_;
    TWNetworkMonitor *networkMonitor_ = nullptr;
    MVRemotePairingGate pairingGate_;
    bool isFirstLaunch_ = false;
    bool finishedLaunching_ = false;
    bool started_ = false;
    QString openFileAfterLaunch_;
};
