#include "Mirrovane/TWInAppAdController.h"

#include <mutex>
#include <string>

#include "networking-tools/TWHTTPRequest.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWKVStore.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimestamp.h"

namespace {

const char *const kTag = "ADS";
const char *const kStoreName = "com.tarnwick.iaa";
const char *const kIgnoreKey = "ads_to_ignore";

void ReleaseObject(TWObject *object)
{
    if (object) TWObjectRelease(object);
}

bool StartsWithInsensitive(const char *text, const char *prefix)
{
    for (; *prefix; text++, prefix++)
        if (!*text || (*text | 0x20) != (*prefix | 0x20)) return false;
    return true;
}

// An https address with a host and nothing a URL may not hold (controls,
// spaces).
bool IsHTTPSAddress(const TWString *address)
{
    const char *text = address ? TWStringCString(address) : nullptr;
    if (!text || !StartsWithInsensitive(text, "https://")) return false;
    const char *host = text + 8;
    if (*host == 0 || *host == '/' || *host == '?' || *host == '#') return false;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++)
        if (*c <= 0x20 || *c == 0x7f) return false;
    return TWStringGetLength(address) == std::char_traits<char>::length(text);
}

} // namespace

struct TWInAppAdController {
    TWString *host = nullptr;
    TWArray *declined = nullptr; // under lock
    TWString *applicationName = nullptr;
    TWInAppAdControllerDisplayAdCallback displayCallback = nullptr;
    bool fullLogging = false;
    TWString *endpoint = nullptr;
    TWHTTPRequestManager *requestManager = nullptr;
    TWKVStore *store = nullptr;
    void *context = nullptr;
    std::mutex lock;
};

// The store's array under the key (retained), or NULL unless it is an array.
static TWArray *StoreArrayForKey(TWKVStore *store, const char *key)
{
    TWArray *value = TWKVStoreArrayForCString(store, key);
    return value ? TWArrayCopy(value) : nullptr;
}

TWInAppAdController *TWInAppAdControllerCreate(TWString *applicationName, TWString *endpoint)
{
    if (!applicationName || TWStringGetLength(applicationName) == 0) {
        TW_LOGE(kTag, "[ADS] Creating in-app ad controller: app name not set.");
        return nullptr;
    }
    if (!endpoint || TWStringGetLength(endpoint) == 0) {
        TW_LOGE(kTag, "[ADS] Creating in-app ad controller: endpoint not set.");
        return nullptr;
    }
    if (!IsHTTPSAddress(endpoint)) {
        TW_LOGE(kTag, "[ADS] Creating in-app ad controller: endpoint is not an https address.");
        return nullptr;
    }
    auto *controller = new TWInAppAdController;
    controller->applicationName = TWStringCopy(applicationName);
    controller->endpoint = TWStringCopy(endpoint);
    controller->requestManager = TWHTTPRequestManagerCreate();
    TWHTTPRequestManagerSetDefaultCallbackContext(controller->requestManager, controller);
    TWTimestampPrime();
    controller->store = TWKVAsyncStoreWithName(kStoreName, nullptr, nullptr);

    // The host: the endpoint without its scheme, up to the first "/".
    std::string host = TWStringCString(endpoint) + 8;
    const size_t slash = host.find('/');
    if (slash != std::string::npos) host.resize(slash);
    controller->host = TWStringWithCString(host.c_str(), 0);

    controller->declined = StoreArrayForKey(controller->store, kIgnoreKey);
    return controller;
}

void TWInAppAdControllerSetDisplayAdCallback(TWInAppAdController *controller,
                                             TWInAppAdControllerDisplayAdCallback callback)
{
    if (!controller) return;
    std::lock_guard<std::mutex> guard(controller->lock);
    controller->displayCallback = callback;
}

void TWInAppAdControllerSetCallbackContext(TWInAppAdController *controller, void *context)
{
    if (!controller) return;
    std::lock_guard<std::mutex> guard(controller->lock);
    controller->context = context;
}

void TWInAppAdControllerSetTrustedCertificates(TWInAppAdController *controller, const char *pemBundle)
{
    if (controller) TWHTTPRequestManagerSetTrustedCertificates(controller->requestManager, pemBundle);
}

TWString *TWInAppAdControllerGetHost(TWInAppAdController *controller)
{
    return controller ? controller->host : nullptr;
}

void TWInAppAdControllerEnableFullAPILogging(TWInAppAdController *controller)
{
    if (!controller) return;
    TW_LOGI(kTag, "Enabling full API logging.");
    {
        std::lock_guard<std::mutex> guard(controller->lock);
        controller->fullLogging = true;
    }
    TWHTTPRequestManagerSetLogMessages(controller->requestManager, true);
}

static bool IsDeclined(TWInAppAdController *controller, TWString *imageURL)
{
    std::lock_guard<std::mutex> guard(controller->lock);
    const uint32_t count = controller->declined ? TWArrayCount(controller->declined) : 0;
    for (uint32_t i = 0; i < count; i++) {
        TWString *entry = TWArrayStringObjectAtIndex(controller->declined, i);
        if (entry && TWStringCompare(entry, imageURL) == 1) return true;
    }
    return false;
}

// The description in the answer: the dictionary itself, or the first element
// of an array.
static TWDictionary *Description(TWObject *decoded)
{
    if (!decoded) return nullptr;
    if (TWObjectGetType(decoded) == kTWObjectTypeArray)
        decoded = TWArrayCount(decoded) > 0 ? TWArrayObjectAtIndex(decoded, 0) : nullptr;
    return decoded && TWObjectGetType(decoded) == kTWObjectTypeDictionary ? decoded : nullptr;
}

static TWObject *EntryOfType(TWDictionary *dictionary, const char *key, uint32_t type)
{
    TWObject *value = TWDictionaryObjectForCKey(dictionary, key);
    return value && TWObjectGetType(value) == type ? value : nullptr;
}

static void CheckAdsCallback(MVEPHTTPResponse *response, int reason, int, void *context)
{
    auto *controller = static_cast<TWInAppAdController *>(context);
    TW_LOGI(kTag, "[ADS] Check ads callback, error: %i response: %i", reason, response ? response->statusCode : 0);
    if (reason != 0) {
        TW_LOGE(kTag, "[ADS] Check ads callback error");
        return;
    }
    if (!response || !response->body || response->bodyLength == 0) {
        TW_LOGE(kTag, "[ADS] Check ads callback, no response");
        return;
    }
    if (response->statusCode > 399) {
        TW_LOGE(kTag, "[ADS] Check ads callback, response code: %i not OK", response->statusCode);
        return;
    }
    if (response->bodyLength > kTWInAppAdControllerMaxDescriptionBytes) {
        TW_LOGE(kTag, "[ADS] Check ads callback, response of %zu bytes too large", response->bodyLength);
        return;
    }
    bool fullLogging;
    TWInAppAdControllerDisplayAdCallback display;
    void *displayContext;
    {
        std::lock_guard<std::mutex> guard(controller->lock);
        fullLogging = controller->fullLogging;
        display = controller->displayCallback;
        displayContext = controller->context;
    }
    TWString *text = TWStringWithCString(reinterpret_cast<const char *>(response->body), uint32_t(response->bodyLength));
    if (fullLogging) TW_LOGI(kTag, "[ADS] Check ads callback response content: %s", TWStringCString(text));
    TWObject *decoded = TWPlistDecode(text);
    ReleaseObject(text);
    if (fullLogging && decoded) {
        TWString *description = TWObjectDescription(decoded);
        TW_LOGI(kTag, "%s", TWStringCString(description));
        ReleaseObject(description);
    }
    TWDictionary *ad = Description(decoded);
    TWNumber *shouldDisplay = ad ? EntryOfType(ad, "display", kTWObjectTypeNumber) : nullptr;
    TWString *imageURL = ad ? EntryOfType(ad, "imageURL", kTWObjectTypeString) : nullptr;
    TWString *actionURL = ad ? EntryOfType(ad, "actionURL", kTWObjectTypeString) : nullptr;
    if (shouldDisplay && imageURL && actionURL) {
        TWNumber *height = EntryOfType(ad, "imageHeight", kTWObjectTypeNumber);
        TWNumber *width = EntryOfType(ad, "imageWidth", kTWObjectTypeNumber);
        TWString *title = EntryOfType(ad, "title", kTWObjectTypeString);
        const int32_t imageHeight = height ? TWNumberSInt32Value(height) : -1;
        const int32_t imageWidth = width ? TWNumberSInt32Value(width) : -1;
        if (!TWNumberBoolValue(shouldDisplay)) {
            TW_LOGV(kTag, "[ADS] Ad is not to be displayed");
        } else if (!IsHTTPSAddress(imageURL) || !IsHTTPSAddress(actionURL)) {
            TW_LOGW(kTag, "[ADS] Ad refused: its image and action addresses must be https addresses");
        } else if (IsDeclined(controller, imageURL)) {
            TW_LOGI(kTag, "[ADS] Ad is marked to ignore");
        } else if (display) {
            display(controller, imageURL, imageHeight, imageWidth, actionURL, title, displayContext);
        }
    }
    TW_LOGV(kTag, "[ADS] Check ads callback cleaning up");
    ReleaseObject(decoded);
}

bool TWInAppAdControllerCheckAds(TWInAppAdController *controller)
{
    TW_LOGI(kTag, "[ADS] Checking ads");
    if (!controller || !controller->endpoint) {
        TW_LOGE(kTag, "[ADS] Checking ads: No endpoint.");
        return false;
    }
    bool fullLogging;
    {
        std::lock_guard<std::mutex> guard(controller->lock);
        fullLogging = controller->fullLogging;
    }
    if (fullLogging) TW_LOGI(kTag, "[ADS] Checking ads url: %s", TWStringCString(controller->endpoint));
    TWString *userAgent =
        TWStringWithFormat("%s/%s", TWStringCString(controller->applicationName), "1.0");
    char hostName[] = "Host", agentName[] = "User-Agent";
    char *names[] = {hostName, agentName};
    char *values[] = {const_cast<char *>(TWStringCString(controller->host)),
                      const_cast<char *>(TWStringCString(userAgent))};
    MVEPHTTPHeaders headers{names, values, 2};
    TWHTTPRequestManagerDoAsyncWebRequest(controller->requestManager, TWStringCString(controller->endpoint), "GET",
                                          "HTTP/1.1", &headers, nullptr, 0, nullptr, CheckAdsCallback, 0, controller);
    ReleaseObject(userAgent);
    return true;
}

void TWInAppAdControllerIgnoreAd(TWInAppAdController *controller, TWString *imageURL)
{
    if (!controller || !imageURL) return;
    TWArray *snapshot;
    {
        std::lock_guard<std::mutex> guard(controller->lock);
        if (!controller->declined) controller->declined = TWArrayWithCapacity(1);
        TWString *copy = TWStringCopy(imageURL);
        TWArrayAddObject(controller->declined, copy);
        ReleaseObject(copy);
        snapshot = TWArrayCopy(controller->declined);
    }
    // The store keeps its own copy: the list here changes under the lock only.
    TWKVStoreSetArrayForCString(controller->store, snapshot, kIgnoreKey);
    ReleaseObject(snapshot);
}

void TWInAppAdControllerClearIgnoredAds(TWInAppAdController *controller)
{
    if (!controller) return;
    {
        std::lock_guard<std::mutex> guard(controller->lock);
        ReleaseObject(controller->declined);
        controller->declined = TWArrayWithCapacity(0);
    }
    TWKVStoreDeferAutomaticPersist(controller->store, true);
    TWKVStoreClearValueForCString(controller->store, kIgnoreKey);
    TWKVStorePersist(controller->store);
    TWKVStoreDeferAutomaticPersist(controller->store, false);
}

void TWInAppAdControllerDestroy(TWInAppAdController *controller)
{
    if (!controller) return;
    // The request manager goes first: a running check ends (with its
    // callbacks) before the record it uses is freed.
    TWHTTPRequestManagerDestroy(controller->requestManager);
    TWKVStoreDestroy(controller->store);
    ReleaseObject(controller->host);
    ReleaseObject(controller->declined);
    ReleaseObject(controller->applicationName);
    ReleaseObject(controller->endpoint);
    delete controller;
}
