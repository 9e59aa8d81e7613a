// The remote-control client: identity, the TLS link with its pinned host
// certificate, the TSP handshake, the introduction and challenge answers, and
// the routing of the host's commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "remote/EPRemoteClientInternal.h"
#include "remote/EPRemoteCommand.h"
#include "remote/EPRemoteCryptoInternal.h"
#include "tarnwick-streaming-protocol/TSPMulticastManager.h"
#include "socket-set/TWSocketSetTLS.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "REMOTE";
const char *const kDefaultStore = "com.tarnwick.epremoteclient";
const int kConnectMs = 10000;

// The thread that runs a client's callbacks, while it does.
thread_local EPRemoteClient *tInCallback = nullptr;

struct CallbackScope {
    EPRemoteClient *previous;
    explicit CallbackScope(EPRemoteClient *c) : previous(tInCallback) { tInCallback = c; }
    ~CallbackScope() { tInCallback = previous; }
};

void releaseObject(TWObject *&o)
{
    if (o) TWObjectRelease(o);
    o = nullptr;
}

std::string keyFilePath(const std::string &store)
{
    return std::string(TWKVStoreGetDirectory()) + "/" + store + ".key.pem";
}

// Loads or makes the identity: false when no key can be had.
bool loadIdentity(EPRemoteClient *c)
{
    using namespace epremote;
    std::string path = keyFilePath(c->storeName);
    std::string text;
    bool missing = false;
    if (ReadSecretFile(path, text, &missing)) c->key = PrivateKeyFromPEM(text.data(), text.size());
    OPENSSL_cleanse(text.data(), text.size());
    if (!c->key && missing) {
        // A key kept in the store as plain text by an earlier version moves to the file.
        if (TWObject *plain = TWKVStoreStringForCString(c->store, "PrivateKey")) {
            c->key = PrivateKeyFromPEM(TWStringCString(plain), TWStringGetLength(plain));
            if (c->key) {
                std::string pem = PrivateKeyPEM(c->key);
                if (WriteSecretFile(path, pem)) TWKVStoreClearValueForCString(c->store, "PrivateKey");
                OPENSSL_cleanse(pem.data(), pem.size());
            }
        }
    }
    if (!c->key && missing) {
        c->key = GenerateRSAKey();
        std::string pem = PrivateKeyPEM(c->key);
        bool written = c->key && WriteSecretFile(path, pem);
        OPENSSL_cleanse(pem.data(), pem.size());
        if (!written) {
            EVP_PKEY_free(c->key);
            c->key = nullptr;
        }
    }
    if (!c->key) {
        TW_LOGE(kTag, "The remote client has no usable private key");
        return false;
    }
    std::string pub = PublicKeyPEM(c->key);
    c->publicKeyText = TWStringWithCString(pub.c_str(), uint32_t(pub.size()));
    TWKVStoreSetStringForCString(c->store, c->publicKeyText, "PublicKey");
    return true;
}

// A blocking TCP connection within the time limit, or -1.
int connectTCP(const char *host, int port)
{
    addrinfo hints{}, *list = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    std::snprintf(service, sizeof(service), "%d", port);
    if (getaddrinfo(host, service, &hints, &list) != 0 || !list) return -1;
    int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool ok = fd >= 0;
    if (ok && connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
        ok = errno == EINPROGRESS;
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        ok = ok && poll(&p, 1, kConnectMs) == 1 &&
             getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    freeaddrinfo(list);
    if (ok) {
        int flags = fcntl(fd, F_GETFL);
        ok = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }
    if (!ok && fd >= 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

void setTimeouts(int fd, int milliseconds)
{
    timeval t{milliseconds / 1000, (milliseconds % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof(t));
}

std::string fingerprint(SSL *session)
{
    X509 *peer = SSL_get1_peer_certificate(session);
    if (!peer) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string out;
    if (X509_digest(peer, EVP_sha256(), digest, &length) == 1) {
        char *hex = tw_bytes_to_hex_string(digest, length);
        if (hex) out = hex;
        std::free(hex);
    }
    X509_free(peer);
    return out;
}

std::string pinnedFingerprint(EPRemoteClient *c, const std::string &name)
{
    TWDictionary *pins = TWKVStoreDictionaryForCString(c->store, "PinnedHostCertificates");
    TWString *key = TWStringWithCString(name.c_str(), uint32_t(name.size()));
    TWString *pin = pins ? TWDictionaryStringObjectForKey(pins, key) : nullptr;
    std::string out = pin ? TWStringCString(pin) : "";
    TWObjectRelease(key);
    return out;
}

void pinHost(EPRemoteClient *c)
{
    std::string name, print;
    {
        std::lock_guard<std::mutex> l(c->lock);
        name = c->pinName;
        print = c->peerFingerprint;
    }
    if (name.empty() || print.empty() || !pinnedFingerprint(c, name).empty()) return;
    TWDictionary *stored = TWKVStoreDictionaryForCString(c->store, "PinnedHostCertificates");
    TWDictionary *pins = stored ? TWDictionaryCopy(stored) : TWDictionaryWithCapacity(1);
    TWString *key = TWStringWithCString(name.c_str(), uint32_t(name.size()));
    TWString *value = TWStringWithCString(print.c_str(), uint32_t(print.size()));
    TWDictionarySetObjectForKey(pins, value, key);
    TWKVStoreSetDictionaryForCString(c->store, pins, "PinnedHostCertificates");
    TWObjectRelease(value);
    TWObjectRelease(key);
    TWObjectRelease(pins);
}

void sendCommand(EPRemoteClient *c, const char *name, TWObject *data)
{
    TSPPacket *packet = EPRemoteManagerBuildCommandPacket(name, data);
    _EPRemoteClientQueue(c, packet);
    TSPPacketDestroy(&packet);
}

// ---- the introduction and the challenge ----

void introduce(EPRemoteClient *c)
{
    if (!c->name) return;
    uint32_t r = 0;
    if (!epremote::RandomUInt32(&r)) {
        TW_LOGE(kTag, "No random bytes for a pair code");
        return;
    }
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%u", 1000 + r % 8999);
    releaseObject(c->pairCode);
    c->pairCode = TWStringWithCString(digits, 0);
    std::vector<uint8_t> sealed;
    if (!epremote::PrivateEncrypt(c->key, reinterpret_cast<const uint8_t *>(digits), std::strlen(digits),
                                  sealed)) {
        TW_LOGE(kTag, "Could not seal the pair code");
        return;
    }
    TWDictionary *info = TWDictionaryWithCapacity(4);
    TWDictionarySetObjectForKey(info, c->name, TWSTR("kEPRemoteName"));
    if (c->versionText) TWDictionarySetObjectForKey(info, c->versionText, TWSTR("remote_version"));
    TWDictionarySetObjectForKey(info, c->publicKeyText, TWSTR("kEPRemotePublic"));
    TWData *code = TWDataWithBytes(sealed.data(), uint32_t(sealed.size()));
    TWDictionarySetObjectForKey(info, code, TWSTR("kEPRemotePairCode"));
    sendCommand(c, "kEPRemoteInfoCommand", info);
    TWObjectRelease(code);
    TWObjectRelease(info);
}

void answerChallenge(EPRemoteClient *c, TWObject *data)
{
    TWData *challenge = nullptr;
    if (data && TWObjectGetType(data) == kTWObjectTypeData)
        challenge = TWObjectRetain(data);
    else if (data && TWObjectGetType(data) == kTWObjectTypeString)
        challenge = TWDataWithBase64EncodedString(data);
    if (!challenge) {
        TW_LOGW(kTag, "Remote validate command has invalid data type: %i", int(TWObjectGetType(data)));
        return;
    }
    std::vector<uint8_t> answer;
    if (epremote::PrivateEncrypt(c->key, TWDataGetBytes(challenge), TWDataGetLength(challenge), answer)) {
        TWData *reply = TWDataWithBytes(answer.data(), uint32_t(answer.size()));
        EPRemoteSendValidateResponse(c, reply);
        TWObjectRelease(reply);
    }
    TWObjectRelease(challenge);
}

// ---- commands from the host ----

bool is(const TWString *cmd, const char *name)
{
    return std::strcmp(TWStringCString(cmd), name) == 0;
}

TWDictionary *deviceFor(EPRemoteClient *c, int index)
{
    for (uint32_t i = 0; i < TWArrayCount(c->deviceList); i++) {
        TWDictionary *d = TWArrayDictionaryObjectAtIndex(c->deviceList, i);
        TWNumber *n = d ? TWDictionaryNumberObjectForKey(d, TWSTR("DeviceIdx")) : nullptr;
        if (n && TWNumberSInt32Value(n) == index) return d;
    }
    return nullptr;
}

void deviceProperty(EPRemoteClient *c, TWObject *data)
{
    if (TWObjectGetType(data) != kTWObjectTypeDictionary) {
        TW_LOGW(kTag, "Remote device property command has invalid data type: %i", int(TWObjectGetType(data)));
        return;
    }
    TWObject *name = TWDictionaryObjectForKey(data, TWSTR("PropertyName"));
    if (!name) return TW_LOGW(kTag, "Remote device property command did not supply a property name");
    if (TWObjectGetType(name) != kTWObjectTypeString)
        return TW_LOGW(kTag, "Remote device property command name is not the correct type: %i",
                       int(TWObjectGetType(name)));
    TWObject *index = TWDictionaryObjectForKey(data, TWSTR("DeviceIdx"));
    if (!index) return TW_LOGW(kTag, "Remote device property command did not supply a device index");
    if (TWObjectGetType(index) != kTWObjectTypeNumber)
        return TW_LOGW(kTag, "Remote device property command device index is not the correct type: %i",
                       int(TWObjectGetType(index)));
    TWDictionary *device = deviceFor(c, TWNumberSInt32Value(index));
    if (!device)
        return TW_LOGW(kTag, "Remote device property could not find client %i", TWNumberSInt32Value(index));
    TWObject *value = TWDictionaryObjectForKey(data, TWSTR("PropertyValue"));
    if (value)
        TWDictionarySetObjectForKey(device, value, name);
    else
        TWDictionaryRemoveObjectForKey(device, name);
    if (c->deviceListUpdated) c->deviceListUpdated(c, c->context);
}

void layoutProperty(EPRemoteClient *c, TWObject *data)
{
    if (TWObjectGetType(data) != kTWObjectTypeDictionary) {
        TW_LOGW(kTag, "Remote layout property command has invalid data type: %i", int(TWObjectGetType(data)));
        return;
    }
    TWObject *name = TWDictionaryObjectForKey(data, TWSTR("PropertyName"));
    if (!name) return TW_LOGW(kTag, "Remote layout property command did not supply a property name");
    if (TWObjectGetType(name) != kTWObjectTypeString)
        return TW_LOGW(kTag, "Remote layout property command name is not the correct type: %i",
                       int(TWObjectGetType(name)));
    if (!c->layout) return TW_LOGW(kTag, "Remote layout property command did not have an original layout");
    TWObject *value = TWDictionaryObjectForKey(data, TWSTR("PropertyValue"));
    if (value)
        TWDictionarySetObjectForKey(c->layout, value, name);
    else
        TWDictionaryRemoveObjectForKey(c->layout, name);
    if (c->layoutUpdated) c->layoutUpdated(c, c->context);
}

void thumbnail(EPRemoteClient *c, TWObject *data)
{
    if (TWObjectGetType(data) != kTWObjectTypeDictionary)
        return TW_LOGW(kTag, "Remote thumbnail command has invalid data type: %i",
                       int(TWObjectGetType(data)));
    TWNumber *index = TWDictionaryNumberObjectForKey(data, TWSTR("clientIdx"));
    if (!index) return TW_LOGW(kTag, "Remote thumbnail couldn't find client index.");
    TWObject *thumb = TWDictionaryObjectForKey(data, TWSTR("thumb"));
    TWData *bytes = nullptr;
    if (thumb && TWObjectGetType(thumb) == kTWObjectTypeData)
        bytes = TWObjectRetain(thumb);
    else if (thumb && TWObjectGetType(thumb) == kTWObjectTypeString)
        bytes = TWDataWithBase64EncodedString(thumb);
    if (!bytes) return TW_LOGW(kTag, "Remote thumbnail couldn't find thumbnail data.");
    if (c->hasThumbnail)
        c->hasThumbnail(c, TWNumberSInt32Value(index), TWDataGetBytes(bytes), TWDataGetLength(bytes),
                        c->context);
    TWObjectRelease(bytes);
}

void route(EPRemoteClient *c, TWString *cmd, TWObject *data)
{
    uint32_t type = TWObjectGetType(data);
    TW_LOGD(kTag, "Handling command %s", TWStringCString(cmd));
    if (is(cmd, "HelloWorld")) {
        TW_LOGI(kTag, "Remote device received \"Hello, World!\"");
    } else if (is(cmd, "kEPRemoteValidateCommand")) {
        answerChallenge(c, data);
    } else if (is(cmd, "kEPRemoteAuthResponseCommand")) {
        {
            std::lock_guard<std::mutex> l(c->lock);
            c->authorized = true;
        }
        pinHost(c);
        if (c->connectedCallback) c->connectedCallback(c, c->context);
    } else if (is(cmd, "kEPRemoteNeedsToPairCommand")) {
        if (c->needsToPair) c->needsToPair(c, c->context);
    } else if (is(cmd, "PairingDenied")) {
        if (c->pairingDenied) c->pairingDenied(c, c->context);
    } else if (is(cmd, "SetPinlinkCode")) {
        if (type != kTWObjectTypeString)
            TW_LOGW(kTag, "Remote device display PLC has an invalid data type: %i", int(type));
        else if (c->gotPLCode)
            c->gotPLCode(c, data, c->context);
    } else if (is(cmd, "DeviceList")) {
        if (type != kTWObjectTypeArray) {
            TW_LOGW(kTag, "Remote device list command has invalid data type: %i", int(type));
        } else {
            releaseObject(c->deviceList);
            c->deviceList = TWArrayWithCapacity(TWArrayCount(data));
            // Device dictionaries are changed in place by "DeviceProperty": keep copies.
            for (uint32_t i = 0; i < TWArrayCount(data); i++) {
                TWObject *o = TWArrayObjectAtIndex(data, i);
                TWObject *copy =
                    TWObjectGetType(o) == kTWObjectTypeDictionary ? TWDictionaryCopy(o) : TWObjectRetain(o);
                TWArrayAddObject(c->deviceList, copy);
                TWObjectRelease(copy);
            }
            if (c->deviceListUpdated) c->deviceListUpdated(c, c->context);
        }
    } else if (is(cmd, "LayoutSettings")) {
        if (type != kTWObjectTypeDictionary) {
            TW_LOGW(kTag, "Remote layout settings command has invalid data type: %i", int(type));
        } else {
            releaseObject(c->layout);
            c->layout = TWDictionaryCopy(data);
            if (c->layoutUpdated) c->layoutUpdated(c, c->context);
        }
    } else if (is(cmd, "DeviceProperty")) {
        deviceProperty(c, data);
    } else if (is(cmd, "LayoutProperty")) {
        layoutProperty(c, data);
    } else if (is(cmd, "kEPRemoteBrowserCommandCD")) {
        if (type == kTWObjectTypeDictionary && c->browserContext) {
            if (c->browserListing) c->browserListing(c, data, c->browserContext);
        } else if (type != kTWObjectTypeDictionary) {
            TW_LOGI(kTag, "Remote browser change directory command has invalid data type: %i", int(type));
        }
    } else if (is(cmd, "kEPRemoteBrowserCommandGetIcons")) {
        if (type == kTWObjectTypeDictionary && c->browserContext) {
            if (c->browserIcons) c->browserIcons(c, data, c->browserContext);
        } else if (type != kTWObjectTypeDictionary) {
            TW_LOGW(kTag, "Remote browser get icons command has invalid data type: %i", int(type));
        }
    } else if (is(cmd, "mDNSRecords") || is(cmd, "kLessondeckJSResponse") || is(cmd, "kLessondeckInfo")) {
        EPRemoteClientDataCallback cb = is(cmd, "mDNSRecords")             ? c->hasMDNSRecords
                                        : is(cmd, "kLessondeckJSResponse") ? c->hasLessondeckJS
                                                                           : c->hasLessondeckInfo;
        if (type != kTWObjectTypeDictionary)
            TW_LOGW(kTag, "Remote %s command has invalid data type: %i", TWStringCString(cmd), int(type));
        else if (cb)
            cb(c, data, c->context);
    } else if (is(cmd, "DeviceThumbnail")) {
        thumbnail(c, data);
    } else if (c->receivedCommand) {
        c->receivedCommand(c, cmd, data, c->context);
    } else {
        TW_LOGW(kTag, "Failed to find a command route for %s", TWStringCString(cmd));
    }
}

void handlePacket(EPRemoteClient *c, TSPPacket *p)
{
    TSPConnection *connection = c->connection;
    if (p->opcode != kTSPOpcodeHandshake && !TSPConnectionIsConnected(connection)) {
        TW_LOGW(kTag, "Received data before a handshake. Skipping.");
        return;
    }
    switch (p->opcode) {
    case kTSPOpcodeHandshake: {
        TW_LOGV(kTag, "Handshake Packet");
        if (TSPConnectionIsConnected(connection)) {
            TW_LOGW(kTag, "Handshake after connection already established!");
            return;
        }
        TW_LOGD(kTag, "Processing handshake...");
        TSPPacket *reply = nullptr;
        int stage = TSPConnectionProcessHandshake(connection, p, &reply);
        TW_LOGD(kTag, "At handshake stage %i", stage);
        if (reply) {
            TW_LOGD(kTag, "Sending handshake response");
            _EPRemoteClientQueue(c, reply);
            TSPPacketDestroy(&reply);
        } else {
            TW_LOGD(kTag, "No handshake response");
            if (stage == kTSPHandshakeSKeyMade) {
                TW_LOGI(kTag, "Handshake complete");
                introduce(c);
            }
        }
        return;
    }
    case kTSPOpcodeControl1:
        _EPRemoteClientHandleVideoControl(c, p);
        return;
    case kTSPOpcodeStream1:
        _EPRemoteClientHandleVideoData(c, p);
        return;
    case kTSPOpcodeMulticastControl:
        _EPRemoteClientHandleMulticast(c, p);
        return;
    case kTSPOpcodeCommand:
        break;
    default:
        return;
    }
    const uint8_t *payload = TSPPacketGetPayload(p);
    uint32_t size = TSPPacketGetPayloadSize(p);
    TWData *text = TWDataWithBytes(payload, size);
    TWObject *decoded = size && payload[0] == '{' ? TWPlistDecode(text) : nullptr;
    TWObjectRelease(text);
    if (!decoded) {
        TW_LOGW(kTag, "Remote command could not be deocded");
        return;
    }
    if (TWObjectGetType(decoded) != kTWObjectTypeDictionary) {
        TW_LOGW(kTag, "Remote parsed an invalid command type: %i", int(TWObjectGetType(decoded)));
    } else {
        TWObject *cmd = TWDictionaryObjectForKey(decoded, TWSTR("cmd"));
        if (!cmd) {
            TW_LOGW(kTag, "Remote command did not present a proper command");
        } else if (TWObjectGetType(cmd) != kTWObjectTypeString) {
            TW_LOGW(kTag, "Remote command did not present a string command");
        } else {
            TWObject *data = TWDictionaryObjectForKey(decoded, TWSTR("data"));
            TWObject *empty = nullptr;
            if (!data) {
                TW_LOGD(kTag, "Remote command did not have data");
                data = empty = TWDictionaryWithCapacity(0);
            }
            route(c, cmd, data);
            if (empty) TWObjectRelease(empty);
        }
    }
    TWObjectRelease(decoded);
}

void onReceive(TWSocketSet *set, int tag, unsigned char *bytes, size_t length, void *context)
{
    auto *c = static_cast<EPRemoteClient *>(context);
    CallbackScope scope(c);
    if (tag == kEPRemoteClientMulticastTag) {
        _EPRemoteClientMulticastDatagram(c, bytes, length);
        return;
    }
    if (tag != kEPRemoteClientSocketTag) return;
    size_t at = 0;
    while (at < length) {
        TSPPacket *p = nullptr;
        int n = TSPConnectionProcessData(c->connection, bytes + at, length - at, &p);
        if (n < 0) {
            TW_LOGE(kTag, "Failed to read TSP Packet");
            SocketSetDisconnectTagAfterRecv(set, tag);
            TSPPacketDestroy(&p);
            return;
        }
        if (n == 0) break;
        at += size_t(n);
        if (!p) {
            if (at < length) TW_LOGV(kTag, "Processed %i bytes, but did not generate a packet", n);
            continue;
        }
        handlePacket(c, p);
        TSPPacketDestroy(&p);
    }
}

void onDisconnect(TWSocketSet *, int reason, void *context)
{
    auto *c = static_cast<EPRemoteClient *>(context);
    CallbackScope scope(c);
    bool local;
    {
        std::lock_guard<std::mutex> l(c->lock);
        TSPQOSManagerSetSocketSet(c->qos, nullptr, 0);
        local = c->closingLocally;
        c->connected = false;
        c->authorized = false;
    }
    TW_LOGI(kTag, "Remote Client disconnected: %i", reason);
    if (!local && c->disconnected) c->disconnected(c, reason, c->context);
    std::lock_guard<std::mutex> l(c->lock);
    c->setDone = true;
    c->changed.notify_all();
}

// Ends the link and frees it; not from a callback.
void teardown(EPRemoteClient *c)
{
    TWSocketSet *set;
    {
        std::unique_lock<std::mutex> l(c->lock);
        set = c->set;
        if (!set) return;
        c->closingLocally = true;
        c->connected = false;
    }
    SocketSetForceDisconnectWithCallback(set);
    TSPQOSManager *qos;
    TSPConnection *connection;
    SSL *session;
    SSL_CTX *context;
    {
        std::unique_lock<std::mutex> l(c->lock);
        c->changed.wait(l, [c] { return c->setDone; });
        qos = c->qos;
        connection = c->connection;
        session = c->tlsSession;
        context = c->tlsContext;
        c->qos = nullptr;
        c->connection = nullptr;
        c->tlsSession = nullptr;
        c->tlsContext = nullptr;
        c->set = nullptr;
        c->closingLocally = false;
    }
    TSPQOSManagerStop(qos);
    TSPQOSManagerDestroy(&qos);
    TSPConnectionDestroy(&connection);
    SSL_free(session);
    SSL_CTX_free(context);
    SocketSetRelease(set);
    TSPMulticastManagerDestroy(&c->multicast);
    _EPRemoteClientReleaseVideo(c);
    releaseObject(c->deviceList);
    releaseObject(c->layout);
}

} // namespace

void _EPRemoteClientDispatch(EPRemoteClient *c, TSPPacket *p)
{
    handlePacket(c, p);
}

void _EPRemoteClientQueue(EPRemoteClient *c, TSPPacket *packet)
{
    if (!c || !packet) return;
    std::lock_guard<std::mutex> l(c->lock);
    if (c->qos && c->set && !c->setDone && !c->closingLocally) TSPQOSManagerSendPacket(c->qos, packet);
}

EPRemoteClient *EPRemoteClientCreate(void)
{
    return EPRemoteClientCreateWithStoreName(kDefaultStore);
}

EPRemoteClient *EPRemoteClientCreateWithStoreName(const char *storeName)
{
    if (!storeName || !storeName[0]) return nullptr;
    MVEPInitOpenSSL();
    auto *c = new EPRemoteClient;
    c->storeName = storeName;
    for (char &ch : c->storeName)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_') ch = '_';
    c->store = TWKVStoreWithName(storeName);
    if (!c->store || !loadIdentity(c)) {
        EPRemoteClientDestroy(c);
        return nullptr;
    }
    return c;
}

void EPRemoteClientDestroy(EPRemoteClient *c)
{
    if (!c) return;
    teardown(c);
    EVP_PKEY_free(c->key);
    TWKVStoreDestroy(c->store);
    releaseObject(c->publicKeyText);
    releaseObject(c->pairCode);
    releaseObject(c->name);
    releaseObject(c->versionText);
    delete c;
}

int EPRemoteClientConnectToRemote(EPRemoteClient *c, const char *host, int port)
{
    if (!c || !host || port <= 0 || port > 65535) return -1;
    if (tInCallback) {
        TW_LOGE(kTag, "A remote client cannot connect from its own callback");
        return -1;
    }
    teardown(c);
    int fd = connectTCP(host, port);
    if (fd < 0) {
        TW_LOGW(kTag, "Remote Client could not reach %s:%i", host, port);
        return -1;
    }
    setTimeouts(fd, kConnectMs);
    std::mutex handshakeLock;
    SSL_CTX *context = nullptr;
    SSL *session = nullptr;
    if (_TWSocketSetConnectSSL(&handshakeLock, fd, nullptr, kSocketSetFlagTLS12 | kSocketSetFlagTLSNoVerify,
                               &context, &session) != 0) {
        close(fd);
        return -1;
    }
    setTimeouts(fd, 0);
    std::string name = std::string(host) + ":" + std::to_string(port);
    std::string print = fingerprint(session);
    std::string pinned = pinnedFingerprint(c, name);
    if (print.empty() || (!pinned.empty() && pinned != print)) {
        TW_LOGE(kTag, "The host at %s shows another certificate than the one pinned when paired: refusing it",
                name.c_str());
        SSL_free(session);
        SSL_CTX_free(context);
        close(fd);
        return -2;
    }
    TSPConnection *connection = nullptr;
    TSPQOSManager *qos = nullptr;
    TWSocketSet *set = createSocketSet();
    TSPConnectionCreate(&connection);
    TSPConnectionSetPacketVersion(connection, 0);
    TSPQOSManagerCreate(&qos, connection);
    TSPMulticastManager *multicast = nullptr;
    TSPMulticastManagerCreate(&multicast);
    {
        std::lock_guard<std::mutex> l(c->lock);
        c->multicast = multicast;
        c->set = set;
        c->connection = connection;
        c->qos = qos;
        c->tlsContext = context;
        c->tlsSession = session;
        c->pinName = name;
        c->peerFingerprint = print;
        c->setDone = false;
        c->closingLocally = false;
        c->connected = true;
        c->authorized = false;
    }
    SocketSetRetain(set);
    SocketSetSetIdentifier(set, "EPRemote Client");
    SocketSetSetCallbacks(set, onDisconnect, nullptr, nullptr, onReceive, nullptr, c);
    TSPQOSManagerSetSocketSet(qos, set, kEPRemoteClientSocketTag);
    if (!SocketSetAddExistingConnectedSSLTCPSocketToSet(set, fd, kEPRemoteClientSocketTag, false, context,
                                                        session)) {
        close(fd);
        teardown(c);
        return -1;
    }
    int result = TSPQOSManagerStart(qos);
    if (result != 0) {
        teardown(c);
        return result;
    }
    TW_LOGI(kTag, "Remote Client connected: %s", host);
    TSPPacket *hello = TSPConnectionGetConnectPacket(connection);
    if (!hello) {
        TW_LOGE(kTag, "Failed to create handshake packet");
        return 0;
    }
    _EPRemoteClientQueue(c, hello);
    TSPPacketDestroy(&hello);
    return 0;
}

void EPRemoteClientDisconnect(EPRemoteClient *c)
{
    if (!c) return;
    if (tInCallback) {
        // From a callback: the link ends after it; the rest at the next connect or destroy.
        std::lock_guard<std::mutex> l(c->lock);
        if (c->set && !c->setDone) SocketSetDisconnectTagAfterRecv(c->set, kEPRemoteClientSocketTag);
        return;
    }
    teardown(c);
}

bool EPRemoteClientIsAuthorized(EPRemoteClient *c)
{
    if (!c) return false;
    std::lock_guard<std::mutex> l(c->lock);
    return c->authorized;
}

TWString *EPRemoteClientGetPairCode(EPRemoteClient *c)
{
    return c ? c->pairCode : nullptr;
}
TWString *EPRemoteClientGetPublicKey(EPRemoteClient *c)
{
    return c ? c->publicKeyText : nullptr;
}

void EPRemoteSetRemoteName(EPRemoteClient *c, TWString *name)
{
    if (!c) return;
    releaseObject(c->name);
    c->name = name ? TWStringCopy(name) : nullptr;
}

void EPRemoteSetRemoteVersionString(EPRemoteClient *c, TWString *version)
{
    if (!c) return;
    releaseObject(c->versionText);
    c->versionText = version ? TWStringCopy(version) : nullptr;
}

EPRemoteVideoControl *EPRemoteClientGetVideoControlForDevice(EPRemoteClient *c, int index)
{
    return c && index >= 0 && index < kEPRemoteClientVideoSlots ? c->videoControls[index] : nullptr;
}

TWArray *EPRemoteClientGetDeviceList(EPRemoteClient *c)
{
    return c ? c->deviceList : nullptr;
}
TWDictionary *EPRemoteClientGetDeviceObjectForIdx(EPRemoteClient *c, int index)
{
    return c ? deviceFor(c, index) : nullptr;
}

TWObject *EPRemoteClientGetDeviceProperty(EPRemoteClient *c, int index, TWString *key)
{
    TWDictionary *d = EPRemoteClientGetDeviceObjectForIdx(c, index);
    return d && key ? TWDictionaryObjectForKey(d, key) : nullptr;
}

TWDictionary *EPRemoteClientGetLayoutProperties(EPRemoteClient *c)
{
    return c ? c->layout : nullptr;
}

TWObject *EPRemoteClientGetLayoutProperty(EPRemoteClient *c, TWString *key)
{
    return c && c->layout && key ? TWDictionaryObjectForKey(c->layout, key) : nullptr;
}

void EPRemoteClientSetDeviceProperty(EPRemoteClient *c, int index, TWString *name, TWObject *value)
{
    if (!c || !name) return;
    TWDictionary *data = TWDictionaryWithCapacity(3);
    TWDictionarySetObjectForKey(data, name, TWSTR("PropertyName"));
    if (value) TWDictionarySetObjectForKey(data, value, TWSTR("PropertyValue"));
    TWNumber *n = TWNumberWithSInt32Value(index);
    TWDictionarySetObjectForKey(data, n, TWSTR("clientIdx"));
    TWObjectRelease(n);
    sendCommand(c, "SetDeviceProperty", data);
    TWObjectRelease(data);
}

void EPRemoteClientSetLayoutProperty(EPRemoteClient *c, TWString *name, TWObject *value)
{
    if (!c || !name) return;
    TWDictionary *data = TWDictionaryWithCapacity(2);
    TWDictionarySetObjectForKey(data, name, TWSTR("PropertyName"));
    if (value) TWDictionarySetObjectForKey(data, value, TWSTR("PropertyValue"));
    sendCommand(c, "SetLayoutProperty", data);
    TWObjectRelease(data);
}

void EPRemoteClientCancelPairing(EPRemoteClient *c)
{
    sendCommand(c, "PairingDenied", nullptr);
}

void EPRemoteClientSendRemoteCommand(EPRemoteClient *c, const char *command, TWObject *data)
{
    if (c && command) sendCommand(c, command, data);
}

void EPRemoteSendValidateResponse(EPRemoteClient *c, TWData *data)
{
    sendCommand(c, "kEPRemoteValidateCommand", data);
}

#define EPC_SETTER(Name, field, Type)                                                                        \
    void EPRemoteClientSet##Name(EPRemoteClient *c, Type value)                                              \
    {                                                                                                        \
        if (c) c->field = value;                                                                             \
    }
EPC_SETTER(CallbackContext, context, void *)
EPC_SETTER(NeedsToPairCallback, needsToPair, EPRemoteClientCallback)
EPC_SETTER(PairingDeniedCallback, pairingDenied, EPRemoteClientCallback)
EPC_SETTER(ConnectedCallback, connectedCallback, EPRemoteClientCallback)
EPC_SETTER(DisconnectedCallback, disconnected, EPRemoteClientDisconnectedCallback)
EPC_SETTER(DeviceListUpdatedCallback, deviceListUpdated, EPRemoteClientCallback)
EPC_SETTER(LayoutUpdatedCallback, layoutUpdated, EPRemoteClientCallback)
EPC_SETTER(GotPLCodeCallback, gotPLCode, EPRemoteClientCodeCallback)
EPC_SETTER(ReceivedRemoteCommandCallback, receivedCommand, EPRemoteClientCommandCallback)
EPC_SETTER(GotVideoControlCallback, gotVideoControl, EPRemoteClientDeviceCallback)
EPC_SETTER(HasVideoEncodedFrameCallback, hasEncodedFrame, EPRemoteClientBytesCallback)
EPC_SETTER(HasVideoFrameCallback, hasVideoFrame, EPRemoteClientFrameCallback)
EPC_SETTER(HasThumbnailCallback, hasThumbnail, EPRemoteClientBytesCallback)
EPC_SETTER(HasJPEGVideoFrameCallback, hasJPEGFrame, EPRemoteClientBytesCallback)
EPC_SETTER(HasMDNSRecordsCallback, hasMDNSRecords, EPRemoteClientDataCallback)
EPC_SETTER(HasLessondeckInfoCallback, hasLessondeckInfo, EPRemoteClientDataCallback)
EPC_SETTER(HasLessondeckJSResponseCallback, hasLessondeckJS, EPRemoteClientDataCallback)
EPC_SETTER(FileBrowserContext, browserContext, void *)
EPC_SETTER(FileBrowserListingCallback, browserListing, EPRemoteClientBrowserCallback)
EPC_SETTER(FileBrowserIconsCallback, browserIcons, EPRemoteClientBrowserCallback)
#undef EPC_SETTER
