// What the application delegate and the preferences window need of the
// engine, the controller facade and the status window, as small interfaces:
// the program hands them the real objects, the tests fakes. Main thread only.
#pragma once

#include <QList>
#include <QString>

#include <cstdint>

typedef struct TWObject TWObject;

// One paired phone remote, as the engine lists it.
struct MVPairedRemote {
    int remoteId = 0;
    QString name;     // "Name" (empty when missing)
    QString dateText; // "c_date_str" (null when missing)
    QString timeText; // "c_time_str" (null when missing)
};

// The engine and the controller facade.
class MVAppEngine {
  public:
    virtual ~MVAppEngine() = default;

    // Settings the preferences window changes (the facade's setters).
    virtual void setMirroringVideoQuality(qint64 quality) = 0;
    virtual void setMirroringFrameRate(float framesPerSecond) = 0;
    virtual void setMediaVideoQuality(qint64 quality) = 0;
    virtual void setSubtitleState(qint64 state) = 0;
    virtual void setSubtitleLanguage(const QString &code) = 0;
    virtual void setForce720p(bool force) = 0;
    virtual void setUseHardwareAcceleration(bool use) = 0;
    virtual void setEnableStatTracking(bool enable) = 0;

    // Remote control.
    virtual bool isRemoteEnabled() = 0;
    virtual void setRemoteEnabled(bool enabled) = 0;
    virtual QList<MVPairedRemote> pairedRemotes() = 0;
    virtual void unpairRemote(int remoteId) = 0;
    virtual void verifyRemoteAuthCode(const QString &code) = 0;
    virtual void denyRemotePairing() = 0;
    // The address of the remote waiting to pair ("" when unknown).
    virtual QString pendingRemoteAddress() = 0;
    virtual void restartMDNSService() = 0;

    // Media files.
    virtual void setMedia(bool media) = 0;
    virtual void setMediaLocation(const QString &path) = 0;

    // Sources a remote selects; false when the display, application or
    // window does not exist (nothing changes then).
    virtual bool mirrorDisplayWithId(uint32_t displayId) = 0;
    virtual void extendDisplay() = 0;
    // The window of the application, which is also brought to the front.
    virtual bool mirrorWindow(uint64_t applicationId, uint64_t windowId) = 0;
    // The application, which is also brought to the front.
    virtual bool mirrorApplication(uint64_t applicationId) = 0;
    virtual void setShowMouseCursor(bool show) = 0;
    virtual void setStretchAppsToFillScreen(bool stretch) = 0;
    // The extended desktop is the source and its driver is not enabled.
    virtual bool extendedDesktopNeedsRestart() = 0;

    // Quit: restores the default audio devices and stops the Cast receivers.
    virtual void applicationWillClose() = 0;
};

// The status window.
class MVAppStatusWindow {
  public:
    virtual ~MVAppStatusWindow() = default;
    virtual void setHighlighted(bool highlighted) = 0;
    virtual void show() = 0;
    virtual void hide(bool animated) = 0;
    virtual bool isShowing() = 0;
    virtual void togglePlayPause() = 0;
    virtual void setRemoteCount(int count) = 0;
    virtual void setRemoteName(const QString &name) = 0;
    virtual void updateConnectionViewButtonState() = 0;
    virtual void updateStatusViewState() = 0;
};
