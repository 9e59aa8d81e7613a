#include "Mirrovane/MVAdPresenter.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QRegularExpression>
#include <QScreen>
#include <QSslCertificate>
#include <QWidget>

#include "Mirrovane/MVSettingsManager.h"
#include "networking-tools/TWHTTPRequest.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

const char *const kMVAdEndpointPath = "/Mirrovane3/Mac/news";

namespace {

const char *const kTag = "APP_DEL";
constexpr qint64 kMaximumBundleBytes = 4 * 1024 * 1024;

QString Text(TWString *string) { return string ? QString::fromUtf8(TWStringCString(string)) : QString(); }

bool IsHTTPSAddress(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

} // namespace

MVAdPresenter::MVAdPresenter(QObject *parent) : QObject(parent) {}

MVAdPresenter::~MVAdPresenter()
{
    // The check ends (and no callback runs) before this object goes.
    TWInAppAdControllerDestroy(adController_);
    TWHTTPRequestManagerDestroy(imageRequests_);
}

bool MVAdPresenter::checkAdsWithSettings(const MVSettingsManager &settings)
{
    const QString host = settings.announcementHost();
    if (host.isEmpty()) {
        TW_LOGI(kTag, "No announcement host configured: announcements are not checked");
        return false;
    }
    return checkAds(host, settings.announcementCABundle());
}

bool MVAdPresenter::checkAds(const QString &host, const QString &caBundlePath)
{
    // A host name or address with an optional port, nothing else.
    static const QRegularExpression hostPattern(
        QStringLiteral("^([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]+\\])(:[0-9]{1,5})?$"));
    if (!hostPattern.match(host).hasMatch()) {
        TW_LOGE(kTag, "Announcement host refused: not a host name with an optional port");
        return false;
    }
    QByteArray pem;
    if (!caBundlePath.isEmpty()) {
        QFile bundle(caBundlePath);
        if (!bundle.open(QIODevice::ReadOnly) || bundle.size() > kMaximumBundleBytes ||
            (pem = bundle.readAll()).isEmpty() || QSslCertificate::fromData(pem, QSsl::Pem).isEmpty()) {
            TW_LOGE(kTag, "Announcement CA bundle unusable: announcements are not checked");
            return false;
        }
    }
    trustedPEM_ = pem;
    if (!adController_) {
        const QByteArray endpoint = (QStringLiteral("https://") + host + QLatin1String(kMVAdEndpointPath)).toUtf8();
        TWString *name = TWSTR("Mirrovane3");
        TWString *address = TWStringWithCString(endpoint.constData(), uint32_t(endpoint.size()));
        adController_ = TWInAppAdControllerCreate(name, address);
        TWObjectRelease(address);
        if (!adController_) return false;
        TWInAppAdControllerSetCallbackContext(adController_, this);
        TWInAppAdControllerSetDisplayAdCallback(adController_, MVInAppAdControllerDisplayAdCallback);
    }
    TWInAppAdControllerSetTrustedCertificates(adController_, pem.isEmpty() ? nullptr : pem.constData());
    return TWInAppAdControllerCheckAds(adController_);
}

void MVAdPresenter::MVInAppAdControllerDisplayAdCallback(TWInAppAdController *, TWString *imageURL, int32_t height,
                                                         int32_t width, TWString *actionURL, TWString *title,
                                                         void *context)
{
    auto *presenter = static_cast<MVAdPresenter *>(context);
    TW_LOGD(kTag,
            "MVInAppAdControllerDisplayAdCallback called with imageURL: %s, height: %i, width: %i, actionURL: %s, "
            "title: %s",
            imageURL ? TWStringCString(imageURL) : "(null)", height, width,
            actionURL ? TWStringCString(actionURL) : "(null)", title ? TWStringCString(title) : "(null)");
    // The strings are lent for this call only, and windows belong to the
    // main thread: copies go over there.
    const QString image = Text(imageURL), action = Text(actionURL), text = Text(title);
    const bool hasTitle = title != nullptr;
    QMetaObject::invokeMethod(
        presenter, [presenter, image, height, width, action, text, hasTitle] {
            presenter->displayAd(image, height, width, action, text, hasTitle);
        },
        Qt::QueuedConnection);
}

void MVAdPresenter::displayAd(const QString &imageURL, int32_t height, int32_t width, const QString &actionURL,
                              const QString &title, bool hasTitle)
{
    if (!IsHTTPSAddress(imageURL) || (!actionURL.isEmpty() && !IsHTTPSAddress(actionURL))) {
        TW_LOGW(kTag, "Announcement refused: its image and action addresses must be https addresses");
        return;
    }
    if (!adWindowController_) {
        adWindowController_ = std::make_unique<MVAdWindowController>();
        adWindowController_->setAppDelegate(this);
    }
    MVAdWindowController *window = adWindowController_.get();
    if (!actionURL.isEmpty()) window->setActionURLString(actionURL);
    if (hasTitle) {
        window->setTitleString(title);
        window->setAdvertismentTitle(title);
    }
    window->setImageURLString(imageURL);
    if (height != 0 || width != 0) window->setWindowHeight(height, width);
    getAdvertismentImageWithPath(imageURL);
}

namespace {

// What the image request hands to the main thread.
struct ImageReply {
    int status = 0;
    int error = 0;
    bool tooLarge = false;
    QByteArray data;
};

} // namespace

void MVAdPresenter::getAdvertismentImageWithPath(const QString &address)
{
    if (!IsHTTPSAddress(address)) {
        TW_LOGW(kTag, "Failed to get advertisment image: not an https address");
        return;
    }
    if (!imageRequests_) imageRequests_ = TWHTTPRequestManagerCreate();
    TWHTTPRequestManagerSetTrustedCertificates(imageRequests_, trustedPEM_.isEmpty() ? nullptr : trustedPEM_.constData());
    // The reply comes on the client's thread: only a copy of the bytes (when
    // within the limit) goes over to the main thread.
    const auto callback = [](MVEPHTTPResponse *response, int reason, int, void *context) {
        auto *presenter = static_cast<MVAdPresenter *>(context);
        ImageReply reply;
        reply.error = reason;
        if (response) {
            reply.status = response->statusCode;
            if (response->bodyLength > size_t(kMVAdImageMaxBytes))
                reply.tooLarge = true;
            else if (response->body && response->bodyLength > 0)
                reply.data = QByteArray(reinterpret_cast<const char *>(response->body), qsizetype(response->bodyLength));
        }
        QMetaObject::invokeMethod(
            presenter, [presenter, reply] {
                if (reply.status != 200)
                    TW_LOGW(kTag, "Failed to get advertisment image with response status code: %d", reply.status);
                if (reply.error != 0)
                    TW_LOGW(kTag, "Failed to get advertisment image with error code: %d", reply.error);
                if (reply.tooLarge) {
                    TW_LOGW(kTag, "Advertisment image refused: more than %lld bytes",
                            static_cast<long long>(kMVAdImageMaxBytes));
                    return;
                }
                if (reply.data.isEmpty()) TW_LOGW(kTag, "Failed to get advertisment image response data NULL");
                if (reply.status != 200 || reply.error != 0 || reply.data.isEmpty()) return;
                presenter->imageFetched(reply.data);
            },
            Qt::QueuedConnection);
    };
    const QByteArray url = address.toUtf8();
    TWHTTPRequestManagerDoAsyncWebRequest(imageRequests_, url.constData(), "GET", "HTTP/1.1", nullptr, nullptr, 0,
                                          nullptr, callback, 0, this);
}

void MVAdPresenter::imageFetched(const QByteArray &data)
{
    if (!adWindowController_) return;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMVAdImageMaxSide || size.height() > kMVAdImageMaxSide) {
        TW_LOGW(kTag, "Advertisment image refused: not an image of at most %d pixels a side", kMVAdImageMaxSide);
        return;
    }
    const QImage image = reader.read();
    if (image.isNull()) {
        TW_LOGW(kTag, "Advertisment image refused: it cannot be decoded");
        return;
    }
    adWindowController_->setAdvertismentImage(image);
    showAdWindowPrompt();
}

void MVAdPresenter::showAdWindowPrompt()
{
    if (!adWindowController_) {
        adWindowController_ = std::make_unique<MVAdWindowController>();
        adWindowController_->setAppDelegate(this);
    }
    adWindowController_->windowDidLoad();
    QWidget *window = adWindowController_->window();
    window->adjustSize();
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window->raise();
    window->activateWindow();
    TW_LOGI(kTag, "Announcement shown");
}

void MVAdPresenter::InAppAdControllerIgnoreAd(const QString &imageURL)
{
    if (!adController_ || imageURL.isEmpty()) return;
    const QByteArray text = imageURL.toUtf8();
    TWString *address = TWStringWithCString(text.constData(), uint32_t(text.size()));
    TWInAppAdControllerIgnoreAd(adController_, address);
    TWObjectRelease(address);
}

void MVAdPresenter::InAppAdControllerClearIgnoredAd()
{
    TWInAppAdControllerClearIgnoredAds(adController_);
}
