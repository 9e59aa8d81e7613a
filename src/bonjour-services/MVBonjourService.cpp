// MVBonjourService: the receiver-style announcements and the caller's records,
// all registered through one link to the mDNS daemon while running.
#include "bonjour-services/MVBonjourService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "bonjour-services/MVBonjourRegistration.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {
const char *const kTag = "BONJOUR";
constexpr int kRecordSlots = 8;
constexpr size_t kNameRoom = 52;
const char *const kDefaultFeatures = "0x5A7FFFF7,0x1E";
const char *const kDefaultModel = "AppleTV3,2";
const char *const kDefaultSrcvers = "220.68";
const char *const kPairingIdentity = "b08f5a79-db29-4384-b456-a4784d9e6055";

// Read once per process, at the first start.
std::once_flag g_hostOnce;
uint8_t g_mac[6];
char g_ipAddress[16];
std::string g_publicKeyHex;

char *duplicate(const char *text)
{
    return text ? strdup(text) : nullptr;
}

bool readMac(uint8_t mac[6])
{
    // The first up, non-loopback interface with a link-layer address stands
    // in for the built-in network port.
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        TW_LOGE(kTag, "getifaddrs failed\n");
        return false;
    }
    bool found = false;
    for (ifaddrs *entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        auto *link = reinterpret_cast<sockaddr_ll *>(entry->ifa_addr);
        if (link->sll_halen != 6) continue;
        memcpy(mac, link->sll_addr, 6);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

void readHostOnce()
{
    std::random_device device;
    std::mt19937 random(device());
    if (!readMac(g_mac)) memset(g_mac, 0, sizeof(g_mac));
    bool allZero = true;
    for (uint8_t byte : g_mac)
        allZero = allZero && byte == 0;
    if (allZero)
        for (uint8_t &byte : g_mac)
            byte = uint8_t(std::uniform_int_distribution<int>(0, 254)(random));
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *result = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &result) == 0 && result) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(result->ai_addr)->sin_addr, g_ipAddress,
                      sizeof(g_ipAddress));
            freeaddrinfo(result);
        }
        TW_LOGD(kTag, "Startup IP Address for %s is: %s\n", host, g_ipAddress);
    }
    for (int i = 0; i < 32; i++) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", unsigned(std::uniform_int_distribution<int>(0, 255)(random)));
        g_publicKeyHex += hex;
    }
}

std::string hardwareModel()
{
    static std::string model = [] {
        std::string text;
        if (FILE *file = fopen("/sys/devices/virtual/dmi/id/product_name", "r")) {
            char line[128] = {};
            if (fgets(line, sizeof(line), file)) text = line;
            fclose(file);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        if (text.empty()) text = "Linux";
        TW_LOGD(kTag, "HW model: %s\n", text.c_str());
        return text;
    }();
    return model;
}

// Appends one "key=value" item; false when it does not fit the one-byte length.
bool appendItem(TWData *txt, const char *key, const void *value, size_t valueLength)
{
    size_t keyLength = strlen(key);
    size_t itemLength = keyLength + 1 + valueLength;
    if (keyLength == 0 || itemLength > 255) return false;
    TWDataAppendByte(txt, uint8_t(itemLength));
    TWDataAppendBytes(txt, key, uint32_t(keyLength));
    TWDataAppendByte(txt, '=');
    TWDataAppendBytes(txt, value, uint32_t(valueLength));
    return true;
}

void appendText(TWData *txt, const char *key, const char *value)
{
    appendItem(txt, key, value, strlen(value));
}
} // namespace

struct MVBonjourService {
    bool running = false;
    char name[kNameRoom] = "Echoplane for Mac";
    char *remoteVersion = nullptr;
    char *studentVersion = nullptr;
    bool useOnScreenCode = false;
    bool wantsPassword = false;
    bool broadcastRemote = true;
    bool broadcastStudent = true;
    bool airPlayDisabled = false;
    bool castDisabled = false;
    char *features = nullptr;
    char *model = nullptr;
    char *flags = nullptr;
    char *srcvers = nullptr;
    char ipAddress[16] = {};
    char deviceId[18] = {};
    MVBonjourRegistration *airPlay = nullptr;
    MVBonjourRegistration *raop = nullptr;
    MVBonjourRegistration *cast = nullptr;
    TWData *raopTxt = nullptr;
    TWData *airPlayTxt = nullptr;
    TWData *castTxt = nullptr;
    TWDictionary *airPlayDescription = nullptr;
    TWDictionary *raopDescription = nullptr;
    TWDictionary *castDescription = nullptr;
    TWDictionary *publishRecords = nullptr;
    MVBonjourRegistration *records[kRecordSlots] = {};
    bool publishBothLocalAndAny = false;
    MVBonjourServiceDidStartCallback didStart = nullptr;
    void *didStartContext = nullptr;
    MVBonjourLink *link = nullptr;
};

namespace {
void restartIfRunning(MVBonjourService *service)
{
    if (!service->running) return;
    MVBonjourServiceStop(service);
    MVBonjourServiceStart(service);
}

void replaceText(char **slot, const char *value)
{
    free(*slot);
    *slot = duplicate(value);
}

const char *defaultFlags(const MVBonjourService *service)
{
    return service->useOnScreenCode ? "0xc" : service->wantsPassword ? "0xc4" : "0x44";
}

std::string macHex()
{
    char text[13];
    snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", g_mac[0], g_mac[1], g_mac[2], g_mac[3], g_mac[4],
             g_mac[5]);
    return text;
}

void setString(TWDictionary *dictionary, const char *key, const char *value)
{
    TWString *k = TWStringWithCString(key, uint32_t(strlen(key)));
    TWString *v = TWStringWithCString(value, uint32_t(strlen(value)));
    TWDictionarySetObjectForKey(dictionary, v, k);
    TWObjectRelease(v);
    TWObjectRelease(k);
}

TWDictionary *describe(const MVBonjourService *service, const char *name, TWData *txt, uint16_t port)
{
    TWDictionary *description = TWDictionaryWithCapacity(8);
    std::string host = service->name;
    for (char &c : host)
        if (c == ' ') c = '-';
    host += ".local";
    setString(description, kMVBSPublishNameKey, name);
    setString(description, kMVBSHostNameKey, host.c_str());
    setString(description, kMVBSHostKey, service->ipAddress);
    TWString *base64 = TWDataBase64EncodedString(txt);
    TWString *key = TWStringWithCString(kMVBSTxtKey, uint32_t(strlen(kMVBSTxtKey)));
    TWDictionarySetObjectForKey(description, base64, key);
    TWObjectRelease(key);
    TWObjectRelease(base64);
    TWNumber *number = TWNumberWithUInt32Value(port);
    key = TWStringWithCString(kMVBSPortKey, uint32_t(strlen(kMVBSPortKey)));
    TWDictionarySetObjectForKey(description, number, key);
    TWObjectRelease(key);
    TWObjectRelease(number);
    setString(description, kMVBSDeviceIdKey, service->deviceId);
    return description;
}

MVBonjourRegistration *registerService(MVBonjourService *service, bool localOnly, const char *name,
                                       const char *type, const char *host, uint16_t port, const TWData *txt,
                                       int *error)
{
    *error = -65537; // no link to the daemon
    if (!service->link) return nullptr;
    return MVBonjourRegister(service->link, localOnly, name, type, host, port, TWDataGetBytes(txt),
                             TWDataGetLength(txt), error);
}

void publishReceiverServices(MVBonjourService *service)
{
    std::string model = hardwareModel();
    int error = 0;
    if (!service->airPlayDisabled) {
        TW_LOGI(kTag, "deviceid: %s\n", service->deviceId);
        const char *flags = service->flags ? service->flags : defaultFlags(service);
        TWData *txt = TWDataWithCapacity(256);
        appendText(txt, "deviceid", service->deviceId);
        appendText(txt, "features", service->features ? service->features : kDefaultFeatures);
        appendText(txt, "model", service->model ? service->model : kDefaultModel);
        appendText(txt, "pk", g_publicKeyHex.c_str());
        appendText(txt, "pi", kPairingIdentity);
        appendText(txt, "flags", flags);
        if (service->useOnScreenCode)
            appendText(txt, "pin", "1");
        else if (service->wantsPassword)
            appendText(txt, "pw", "1");
        appendText(txt, "rmodel", model.c_str());
        appendText(txt, "srcvers", service->srcvers ? service->srcvers : kDefaultSrcvers);
        appendText(txt, "vv", "2");
        if (service->broadcastRemote) appendText(txt, "rrv", service->remoteVersion);
        if (service->broadcastStudent) appendText(txt, "rsv", service->studentVersion);
        service->airPlayTxt = txt;
        service->airPlay =
            registerService(service, false, service->name, "_airplay._tcp", nullptr, 7000, txt, &error);
        if (!service->airPlay) TW_LOGE(kTag, "Error publishing AirPlay service: %i\n", error);
        service->airPlayDescription = describe(service, service->name, txt, 7000);

        std::string raopName = macHex() + "@" + service->name;
        txt = TWDataWithCapacity(256);
        const char *pairs[][2] = {{"am", "AppleTV3,2"},
                                  {"ch", "2"},
                                  {"cn", "0,1,2,3"},
                                  {"da", "true"},
                                  {"et", "0,3,5"},
                                  {"md", "0,1,2"},
                                  {"sf", defaultFlags(service)},
                                  {"sr", "44100"},
                                  {"ss", "16"},
                                  {"sv", "false"},
                                  {"tp", "UDP"},
                                  {"txtvers", "1"},
                                  {"vn", "65537"},
                                  {"vs", "220.68"},
                                  {"ft", kDefaultFeatures},
                                  {"pk", g_publicKeyHex.c_str()}};
        for (auto &pair : pairs)
            appendText(txt, pair[0], pair[1]);
        if (service->useOnScreenCode)
            appendText(txt, "pin", "1");
        else if (service->wantsPassword)
            appendText(txt, "pw", "true");
        service->raopTxt = txt;
        service->raop =
            registerService(service, false, raopName.c_str(), "_raop._tcp.", nullptr, 47000, txt, &error);
        if (!service->raop) TW_LOGE(kTag, "Error publishing AirTunes service: %i\n", error);
        service->raopDescription = describe(service, raopName.c_str(), txt, 47000);
    }
    if (!service->castDisabled) {
        TWData *txt = TWDataWithCapacity(256);
        std::string id = macHex();
        const char *pairs[][2] = {
            {"id", id.c_str()},    {"ve", "04"}, {"md", "Echoplane 2"}, {"ic", "/setup/icon.png"},
            {"fn", service->name}, {"ca", "5"},  {"st", "0"},           {"rmodel", model.c_str()}};
        for (auto &pair : pairs)
            appendText(txt, pair[0], pair[1]);
        if (service->broadcastRemote) appendText(txt, "rrv", service->remoteVersion);
        if (service->broadcastStudent) appendText(txt, "rsv", service->studentVersion);
        service->castTxt = txt;
        service->cast = registerService(service, false, service->name, "_googlecast._tcp.,_0F3B9D1C", nullptr,
                                        8009, txt, &error);
        if (!service->cast) TW_LOGE(kTag, "Error publishing GoogleCast service: %i\n", error);
        service->castDescription = describe(service, service->name, txt, 8009);
    }
}

void publishRecords(MVBonjourService *service)
{
    TWDictionary *records = service->publishRecords;
    int slot = 0;
    uint32_t count = TWDictionaryCount(records);
    for (uint32_t i = 0; i < count; i++) {
        TWObject *typeObject = TWDictionaryKeyAtIndex(records, i);
        TWObject *description = TWDictionaryValueAtIndex(records, i);
        if (!typeObject || TWObjectGetType(typeObject) != kTWObjectTypeString || !description ||
            TWObjectGetType(description) != kTWObjectTypeDictionary)
            continue;
        const char *type = TWStringCString(typeObject);
        TWObject *host = TWDictionaryObjectForCKey(description, kMVBSHostNameKey);
        TWObject *name = TWDictionaryObjectForCKey(description, kMVBSPublishNameKey);
        TWObject *port = TWDictionaryObjectForCKey(description, kMVBSPortKey);
        TWObject *txtText = TWDictionaryObjectForCKey(description, kMVBSTxtKey);
        TWObject *txtDict = TWDictionaryObjectForCKey(description, kMVBSTxtDictKey);
        TWData *txt = nullptr;
        if (txtText) {
            txt = TWPlistStringToData(txtText);
        } else if (txtDict && TWObjectGetType(txtDict) == kTWObjectTypeDictionary) {
            txt = MVBonjourServiceCreateTXTFromDictionary(txtDict);
            if (!txt) continue;
        } else {
            continue;
        }
        if (!txt || TWDataGetLength(txt) == 0) {
            if (txt) TWObjectRelease(txt);
            continue;
        }
        const char *nameText =
            name && TWObjectGetType(name) == kTWObjectTypeString ? TWStringCString(name) : "";
        const char *hostText =
            host && TWObjectGetType(host) == kTWObjectTypeString ? TWStringCString(host) : nullptr;
        uint16_t portNumber = port ? uint16_t(TWNumberUInt32Value(port)) : 0;
        int passes = service->publishBothLocalAndAny ? 2 : 1;
        for (int pass = 0; pass < passes; pass++) {
            if (slot >= kRecordSlots) {
                TW_LOGW(kTag, "MVBonjourService: no registration slot left for %s\n", type);
                break;
            }
            int error = 0;
            service->records[slot] =
                registerService(service, pass == 1, nameText, type, hostText, portNumber, txt, &error);
            if (!service->records[slot]) {
                if (pass == 0)
                    TW_LOGE(kTag, "Error publishing Bonjour service 1 (Any): %i\n", error);
                else
                    TW_LOGE(kTag, "Error publishing Bonjour service 2 (Local): %i\n", error);
            }
            slot++;
        }
        TWObjectRelease(txt);
    }
}
} // namespace

TWData *MVBonjourServiceCreateTXTFromDictionary(const TWDictionary *pairs)
{
    TWData *txt = TWDataWithCapacity(64);
    uint32_t count = TWDictionaryCount(pairs);
    for (uint32_t i = 0; i < count; i++) {
        TWObject *key = TWDictionaryKeyAtIndex(pairs, i);
        TWObject *value = TWDictionaryValueAtIndex(pairs, i);
        const char *keyText = key && TWObjectGetType(key) == kTWObjectTypeString ? TWStringCString(key) : "";
        const char *valueText =
            value && TWObjectGetType(value) == kTWObjectTypeString ? TWStringCString(value) : "";
        uint32_t valueLength =
            value && TWObjectGetType(value) == kTWObjectTypeString ? TWStringGetLength(value) : 0;
        if (!appendItem(txt, keyText, valueText, valueLength)) {
            // A longer item cannot be expressed: its one-byte length would
            // wrap and corrupt every item after it.
            TW_LOGE(kTag, "MVBonjourService: failed to add txt value: %s for key: %s\n", valueText, keyText);
            TWObjectRelease(txt);
            return nullptr;
        }
    }
    return txt;
}

void MVBonjourServiceCreate(MVBonjourService **outService)
{
    if (!outService) return;
    auto *service = new MVBonjourService;
    service->remoteVersion = duplicate("1.01");
    service->studentVersion = duplicate("1.00");
    *outService = service;
}

void MVBonjourServiceDestroy(MVBonjourService *service)
{
    if (!service) return;
    MVBonjourServiceStop(service);
    free(service->remoteVersion);
    free(service->studentVersion);
    free(service->features);
    free(service->model);
    free(service->flags);
    free(service->srcvers);
    if (service->publishRecords) TWObjectRelease(service->publishRecords);
    delete service;
}

void MVBonjourServiceStart(MVBonjourService *service)
{
    if (!service || service->running) return;
    std::call_once(g_hostOnce, readHostOnce);
    memcpy(service->ipAddress, g_ipAddress, sizeof(service->ipAddress));
    snprintf(service->deviceId, sizeof(service->deviceId), "%02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX",
             g_mac[0], g_mac[1], g_mac[2], g_mac[3], g_mac[4], g_mac[5]);
    int error = 0;
    service->link = MVBonjourLinkCreate(&error);
    if (!service->link) TW_LOGE(kTag, "MVBonjourService: cannot reach the mDNS daemon: %i\n", error);
    publishReceiverServices(service);
    if (service->publishRecords) publishRecords(service);
    service->running = true;
    if (service->didStart) service->didStart(service, service->didStartContext);
}

void MVBonjourServiceStop(MVBonjourService *service)
{
    if (!service || !service->running) return;
    for (MVBonjourRegistration **slot : {&service->airPlay, &service->raop, &service->cast}) {
        MVBonjourRegistrationFree(service->link, *slot);
        *slot = nullptr;
    }
    for (MVBonjourRegistration *&record : service->records) {
        MVBonjourRegistrationFree(service->link, record);
        record = nullptr;
    }
    MVBonjourLinkDestroy(service->link);
    service->link = nullptr;
    for (TWObject **object :
         {&service->raopTxt, &service->airPlayTxt, &service->castTxt, &service->airPlayDescription,
          &service->raopDescription, &service->castDescription}) {
        if (*object) TWObjectRelease(*object);
        *object = nullptr;
    }
    service->running = false;
}

void MVBonjourServiceSetPublishRecords(MVBonjourService *service, TWDictionary *records)
{
    if (!service) return;
    if (records) TWObjectRetain(records);
    if (service->publishRecords) TWObjectRelease(service->publishRecords);
    service->publishRecords = records;
    restartIfRunning(service);
}

void MVBonjourServiceSetAirPlayDisabled(MVBonjourService *service, bool disabled)
{
    if (!service || service->airPlayDisabled == disabled) return;
    service->airPlayDisabled = disabled;
    restartIfRunning(service);
}

void MVBonjourServiceSetChromecastDisabled(MVBonjourService *service, bool disabled)
{
    if (!service || service->castDisabled == disabled) return;
    service->castDisabled = disabled;
    restartIfRunning(service);
}

void MVBonjourServiceSetName(MVBonjourService *service, const char *name)
{
    if (!service || !name) return;
    snprintf(service->name, sizeof(service->name), "%s", name);
    restartIfRunning(service);
}

void MVBonjourServiceSetUseOnScreenCode(MVBonjourService *service, bool value)
{
    if (!service) return;
    service->useOnScreenCode = value;
    restartIfRunning(service);
}

void MVBonjourServiceSetWantsPassword(MVBonjourService *service, bool value)
{
    if (!service) return;
    service->wantsPassword = value;
    restartIfRunning(service);
}

void MVBonjourServiceSetBroadcastEchoplaneRemote(MVBonjourService *service, bool value)
{
    if (!service || service->broadcastRemote == value) return;
    service->broadcastRemote = value;
    restartIfRunning(service);
}

void MVBonjourServiceSetBroadcastEchoplaneStudent(MVBonjourService *service, bool value)
{
    if (!service || service->broadcastStudent == value) return;
    service->broadcastStudent = value;
    restartIfRunning(service);
}

void MVBonjourServiceSetEchoplaneRemoteVersion(MVBonjourService *service, const char *version)
{
    if (service && version) replaceText(&service->remoteVersion, version);
}

void MVBonjourServiceSetEchoplaneStudentVersion(MVBonjourService *service, const char *version)
{
    if (service && version) replaceText(&service->studentVersion, version);
}

#define MV_OVERRIDE_SETTER(function, field)                                                                  \
    void function(MVBonjourService *service, const char *value)                                              \
    {                                                                                                        \
        if (!service) return;                                                                                \
        replaceText(&service->field, value);                                                                 \
        restartIfRunning(service);                                                                           \
    }
MV_OVERRIDE_SETTER(MVBonjourServiceSetFeaturesMask, features)
MV_OVERRIDE_SETTER(MVBonjourServiceSetModel, model)
MV_OVERRIDE_SETTER(MVBonjourServiceSetFlags, flags)
MV_OVERRIDE_SETTER(MVBonjourServiceSetSrcvers, srcvers)
#undef MV_OVERRIDE_SETTER

void MVBonjourServiceSetPublishBothLocalAndAnyInterfaces(MVBonjourService *service, bool value)
{
    if (service) service->publishBothLocalAndAny = value;
}

void MVBonjourServiceSetDidStartCallback(MVBonjourService *service, MVBonjourServiceDidStartCallback callback,
                                         void *context)
{
    if (!service) return;
    service->didStart = callback;
    service->didStartContext = context;
}

bool MVBonjourServiceGetIsRunning(const MVBonjourService *service)
{
    return service && service->running;
}
const char *MVBonjourServiceGetIpAddress(const MVBonjourService *service)
{
    return service ? service->ipAddress : "";
}
const char *MVBonjourServiceGetDeviceId(const MVBonjourService *service)
{
    return service ? service->deviceId : "";
}
TWData *MVBonjourServiceGetAirTunesTXTRecordData(const MVBonjourService *service)
{
    return service ? service->raopTxt : nullptr;
}
TWData *MVBonjourServiceGetAirPlayTXTRecordData(const MVBonjourService *service)
{
    return service ? service->airPlayTxt : nullptr;
}

TWDictionary *MVBonjourServiceGetTXTRecords(const MVBonjourService *service)
{
    TWDictionary *result = TWDictionaryWithCapacity(4);
    if (!service) return result;
    const std::pair<const char *, TWDictionary *> entries[] = {
        {"_airplay._tcp.", service->airPlayDescription},
        {"_raop._tcp.", service->raopDescription},
        {"_googlecast._tcp.", service->castDescription}};
    for (const auto &[type, description] : entries) {
        if (!description) continue;
        TWString *key = TWStringWithCString(type, uint32_t(strlen(type)));
        TWDictionarySetObjectForKey(result, description, key);
        TWObjectRelease(key);
    }
    return result;
}

TWDictionary *MVBonjourServiceGetDictForTXTRecord(const TWData *txt)
{
    TWDictionary *result = TWDictionaryWithCapacity(8);
    if (!txt) return result;
    const uint8_t *bytes = TWDataGetBytes(txt);
    uint32_t length = TWDataGetLength(txt);
    for (uint32_t at = 0; at < length;) {
        uint32_t itemLength = bytes[at];
        if (itemLength == 0 || at + 1 + itemLength > length) break;
        const char *item = reinterpret_cast<const char *>(bytes + at + 1);
        const void *equals = memchr(item, '=', itemLength);
        if (!equals) break;
        uint32_t keyLength = uint32_t(static_cast<const char *>(equals) - item);
        std::string keyText(item, keyLength), valueText(item + keyLength + 1, itemLength - keyLength - 1);
        TWString *key = TWStringWithCString(keyText.c_str(), uint32_t(keyText.size()));
        TWString *value = TWStringWithCString(valueText.c_str(), uint32_t(valueText.size()));
        TWDictionarySetObjectForKey(result, value, key);
        TWObjectRelease(value);
        TWObjectRelease(key);
        at += 1 + itemLength;
    }
    return result;
}
