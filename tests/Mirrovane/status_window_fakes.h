// A facade that starts no engine, answering from plain fields and recording
// the calls the status window makes, and an application delegate that
// records what it is handed.
#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include "Mirrovane/MVConnectionControllerFacade.h"
#include "Mirrovane/MVStatusApplication.h"
#include "twfoundation/TWList.h"
#include "twfoundation/TWString.h"

struct FakeFacade : MVConnectionControllerFacade {
    FakeFacade() : MVConnectionControllerFacade(NoEngine{}) {}
    ~FakeFacade() override
    {
        for (MVDevice *d : deviceList) MVDeviceRelease(d);
        MVApplicationListFree(apps);
    }

    // A receiver the fake lists (the fake holds one reference).
    MVDevice *AddDevice(const char *name, int32_t type, uint32_t protocols, int32_t error = 0)
    {
        MVDevice *d = MVDeviceCreate();
        TWString *n = TWStringWithCString(name, (uint32_t)strlen(name));
        MVDeviceSetName(d, n);
        TWObjectRelease(n);
        d->deviceType = type;
        d->supportedProtocols = protocols;
        d->hasError = error;
        deviceList.push_back(d);
        return d;
    }
    void AddDisplays(int count)
    {
        for (int i = 0; i < count; ++i)
            displayList.push_back(MVDisplay{100u + (uint32_t)i, "Display " + std::to_string(i + 1), 1920, 1080,
                                            1920 * i, 0, i == 0});
    }
    MVApplication *AddApp(const char *name, std::vector<const char *> windowNames)
    {
        auto *app = new MVApplication{};
        app->identifier = 1000 + apps.size();
        app->name = name;
        for (size_t i = 0; i < windowNames.size(); ++i) {
            auto *w = new MVApplication{};
            w->identifier = app->identifier * 10 + i;
            w->name = windowNames[i];
            w->parent = app;
            app->windows.push_back(w);
        }
        apps.push_back(app);
        return app;
    }

    TWList *devices() override
    {
        ++devicesCalls;
        if (!reachable) return nullptr;
        TWList *list = nullptr;
        for (MVDevice *d : deviceList) list = TWListAppend(list, MVDeviceRetain(d), 0);
        return list;
    }
    std::vector<MVDisplay> displays() override { return displayList; }
    const std::vector<MVApplication *> &applications() override { return apps; }
    MVApplication *applicationForIdentifier(uint64_t id) const override
    {
        for (MVApplication *a : apps)
            if (a->identifier == id) return a;
        return nullptr;
    }
    const MVDisplay *displayForDisplayId(uint32_t id) const override
    {
        for (const MVDisplay &d : displayList)
            if (d.displayId == id) return &d;
        return nullptr;
    }
    bool isNetworkReachable() const override { return reachable; }
    bool isAudioOnly() const override { return audioOnly; }
    bool isMedia() const override { return media; }
    void setAudioOnly(bool v) override { audioOnly = v; }
    void setMedia(bool v) override { media = v; }
    int32_t activeCaptureType() const override { return captureType; }
    bool isDisplaySelected(const MVDisplay &d) const override { return d.displayId == selectedDisplay; }
    void setMirrorDisplay(const MVDisplay &d) override { selectedDisplay = d.displayId; }
    void mirrorDisplay(const MVDisplay &d) override { selectedDisplay = d.displayId; }
    void mirrorApplication(const MVApplication *a) override { mirrored.push_back("app:" + a->name); }
    void mirrorWindow(const MVApplication *w) override { mirrored.push_back("window:" + w->name); }
    bool isDeviceConnected(MVDevice *d) override { return d->mirroringConnected; }
    bool isDeviceActive(MVDevice *d) override { return d->isActive; }
    bool isAnyDeviceConnected() override { return anyConnected; }
    int32_t deviceAudioState(MVDevice *d) override { return d->audioConnected ? 1 : 0; }
    QStringList recentMediaSources() override { return recents; }
    void setMediaPosition(double s) override { seeks.push_back(s); }
    void setVolumeLevel(float db) override { volumes.push_back(db); }
    float getVolumeLevel() override { return -15; }
    MVDevice *pinlinkWithCode(const QString &code) override
    {
        codes << code;
        if (!pinlinkAnswers) return nullptr;
        MVDevice *d = MVDeviceCreate();
        d->deviceType = kMVDeviceTypeTyped;
        return d; // a new reference for the caller
    }
    void connectToDevice(MVDevice *d) override { connects.push_back(d); }
    void displayErrorType(int32_t type, MVDevice *) override { errorsShown.push_back(type); }
    void disconnectFromAllDevices() override { ++disconnectAlls; }

    std::vector<MVAudioDevice> audioInputDevices() override { return inputs; }
    bool hasMusicInfo() const override { return musicInfo; }
    bool isPlaying() override { return playing; }
    QString musicCaptureItemName() override { return itemName; }
    QImage musicCaptureIcon() override { return captureItemIcon(); }
    QString captureItemName() override { return itemName; }
    QString captureDeviceNameDisplay() override { return deviceNames; }

    QString itemName, deviceNames;
    bool reachable = true, audioOnly = false, media = false, anyConnected = false, pinlinkAnswers = true;
    bool musicInfo = false, playing = false;
    std::vector<MVAudioDevice> inputs;
    int32_t captureType = kMVCaptureTypeDisplay;
    uint32_t selectedDisplay = 0;
    int devicesCalls = 0, disconnectAlls = 0;
    std::vector<MVDevice *> deviceList;
    std::vector<MVDisplay> displayList;
    std::vector<MVApplication *> apps;
    std::vector<std::string> mirrored;
    QStringList recents, codes;
    std::vector<double> seeks;
    std::vector<float> volumes;
    std::vector<MVDevice *> connects;
    std::vector<int32_t> errorsShown;
};

struct FakeApplication : MVStatusApplication {
    FakeApplication() { setShared(this); }
    ~FakeApplication() override { setShared(nullptr); }
    void setMediaFileFromDragAction(const QString &path, const QString &extension) override
    {
        dropped << path + QLatin1Char('|') + extension;
    }
    void showPreferencesWindow(int section) override { preferences.push_back(section); }
    void terminate() override { ++terminated; }
    QStringList dropped;
    std::vector<int> preferences;
    int terminated = 0;
};
