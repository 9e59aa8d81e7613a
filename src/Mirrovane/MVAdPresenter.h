// MVAdPresenter: the application's side of the announcements, kept apart
// from the application delegate: at launch it makes the announcement check
// for the configured host (nothing without one), takes the check's display
// callback over to the main thread, fetches the image with the project's
// HTTP client (https only, checked certificates, at most kMVAdImageMaxBytes and kMVAdImageMaxSide pixels a
// side) and shows the announcement window; declining reaches the check's
// store. Main thread only, except the display callback.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

#include "Mirrovane/MVAdWindowController.h"
#include "Mirrovane/TWInAppAdController.h"

class MVSettingsManager;
typedef struct TWHTTPRequestManager TWHTTPRequestManager;

constexpr qint64 kMVAdImageMaxBytes = 8 * 1024 * 1024;
constexpr int kMVAdImageMaxSide = 4096;

// The path of the announcement description on the service's host.
extern const char *const kMVAdEndpointPath;

class MVAdPresenter : public QObject, public MVAdWindowControllerDelegate {
    Q_OBJECT
  public:
    explicit MVAdPresenter(QObject *parent = nullptr);
    ~MVAdPresenter() override;

    // Starts the check with the settings' announcement host and CA bundle;
    // false (and nothing fetched) without a host, or when either is unusable.
    bool checkAdsWithSettings(const MVSettingsManager &settings);
    // The same with a host ("name" or "name:port") and a CA bundle path
    // (empty: the system's).
    bool checkAds(const QString &host, const QString &caBundlePath);

    // The check's display callback (any thread): copies the strings and hands
    // them to the main thread.
    static void MVInAppAdControllerDisplayAdCallback(TWInAppAdController *controller, TWString *imageURL,
                                                     int32_t height, int32_t width, TWString *actionURL,
                                                     TWString *title, void *context);
    void getAdvertismentImageWithPath(const QString &address);
    void showAdWindowPrompt();

    void InAppAdControllerIgnoreAd(const QString &imageURL) override;
    void InAppAdControllerClearIgnoredAd() override;

    TWInAppAdController *adController() const { return adController_; }
    MVAdWindowController *adWindowController() const { return adWindowController_.get(); }

  private:
    void displayAd(const QString &imageURL, int32_t height, int32_t width, const QString &actionURL,
                   const QString &title, bool hasTitle);
    void imageFetched(const QByteArray &data);

    TWInAppAdController *adController_ = nullptr;
    std::unique_ptr<MVAdWindowController> adWindowController_;
    TWHTTPRequestManager *imageRequests_ = nullptr;
    QByteArray trustedPEM_;
};
