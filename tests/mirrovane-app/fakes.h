// Stand-ins for the engine and the status window that record what reaches
// them, and on which thread.
#pragma once

#include <QList>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <vector>

#include "mirrovane-app/MVAppServices.h"

struct FakeEngine : MVAppEngine {
    QStringList calls; // "name(args)" in order
    QList<MVPairedRemote> remotes;
    bool remoteEnabled = false;
    QString pendingAddress = QStringLiteral("10.0.0.7");
    std::vector<uint32_t> displays{7};
    std::vector<uint64_t> applications{4242};
    std::vector<uint64_t> windows{99};
    bool extendedNeedsRestart = false;
    std::vector<QThread *> threads; // where each call ran

    void note(const QString &call)
    {
        calls << call;
        threads.push_back(QThread::currentThread());
    }
    void setMirroringVideoQuality(qint64 q) override { note(QStringLiteral("mirroringVideoQuality(%1)").arg(q)); }
    void setMirroringFrameRate(float f) override { note(QStringLiteral("mirroringFrameRate(%1)").arg(double(f))); }
    void setMediaVideoQuality(qint64 q) override { note(QStringLiteral("mediaVideoQuality(%1)").arg(q)); }
    void setSubtitleState(qint64 s) override { note(QStringLiteral("subtitleState(%1)").arg(s)); }
    void setSubtitleLanguage(const QString &c) override { note(QStringLiteral("subtitleLanguage(%1)").arg(c)); }
    void setForce720p(bool f) override { note(QStringLiteral("force720p(%1)").arg(f)); }
    void setUseHardwareAcceleration(bool u) override { note(QStringLiteral("hardwareAcceleration(%1)").arg(u)); }
    void setEnableStatTracking(bool e) override { note(QStringLiteral("statTracking(%1)").arg(e)); }
    bool isRemoteEnabled() override { return remoteEnabled; }
    void setRemoteEnabled(bool e) override
    {
        remoteEnabled = e;
        note(QStringLiteral("remoteEnabled(%1)").arg(e));
    }
    QList<MVPairedRemote> pairedRemotes() override { return remotes; }
    void unpairRemote(int id) override
    {
        note(QStringLiteral("unpair(%1)").arg(id));
        remotes.removeIf([id](const MVPairedRemote &r) { return r.remoteId == id; });
    }
    void verifyRemoteAuthCode(const QString &code) override { note(QStringLiteral("verify(%1)").arg(code)); }
    void denyRemotePairing() override { note(QStringLiteral("deny()")); }
    QString pendingRemoteAddress() override { return pendingAddress; }
    void restartMDNSService() override { note(QStringLiteral("restartMDNS()")); }
    void setMedia(bool m) override { note(QStringLiteral("setMedia(%1)").arg(m)); }
    void setMediaLocation(const QString &p) override { note(QStringLiteral("setMediaLocation(%1)").arg(p)); }
    bool mirrorDisplayWithId(uint32_t id) override
    {
        if (std::find(displays.begin(), displays.end(), id) == displays.end()) return false;
        note(QStringLiteral("mirrorDisplay(%1)").arg(id));
        return true;
    }
    void extendDisplay() override { note(QStringLiteral("extendDisplay()")); }
    bool mirrorWindow(uint64_t app, uint64_t window) override
    {
        if (std::find(applications.begin(), applications.end(), app) == applications.end() ||
            std::find(windows.begin(), windows.end(), window) == windows.end())
            return false;
        note(QStringLiteral("mirrorWindow(%1,%2)").arg(app).arg(window));
        return true;
    }
    bool mirrorApplication(uint64_t app) override
    {
        if (std::find(applications.begin(), applications.end(), app) == applications.end()) return false;
        note(QStringLiteral("mirrorApplication(%1)").arg(app));
        return true;
    }
    void setShowMouseCursor(bool s) override { note(QStringLiteral("showMouseCursor(%1)").arg(s)); }
    void setStretchAppsToFillScreen(bool s) override { note(QStringLiteral("stretchApps(%1)").arg(s)); }
    bool extendedDesktopNeedsRestart() override { return extendedNeedsRestart; }
    void applicationWillClose() override { note(QStringLiteral("applicationWillClose()")); }
};

struct FakeStatusWindow : MVAppStatusWindow {
    QStringList calls;
    bool showing = false;
    int remoteCount = -1;
    QString remoteName = QStringLiteral("unset");
    void setHighlighted(bool h) override { calls << QStringLiteral("highlighted(%1)").arg(h); }
    void show() override
    {
        showing = true;
        calls << QStringLiteral("show()");
    }
    void hide(bool animated) override
    {
        showing = false;
        calls << QStringLiteral("hide(%1)").arg(animated);
    }
    bool isShowing() override { return showing; }
    void togglePlayPause() override { calls << QStringLiteral("togglePlayPause()"); }
    void setRemoteCount(int c) override { remoteCount = c; }
    void setRemoteName(const QString &n) override { remoteName = n; }
    void updateConnectionViewButtonState() override { calls << QStringLiteral("updateConnectionViewButtonState()"); }
    void updateStatusViewState() override { calls << QStringLiteral("updateStatusViewState()"); }
};
