#include "high-level-airplay-units/MVOAudioConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "airplay-ntp/NTPServer.h"
#include "high-level-airplay-units/MVOAudioConnectionIcon.h"
#include "high-level-airplay-units/PacketFormats/airplay_audiopacket.h"
#include "high-level-airplay-units/MVOConnectionSupportInternal.h"
#include "high-level-airplay-units/TWAirPlayClientSession.h"
#include "high-level-airplay-units/TWAirPlayInfo.h"
#include "pairing/AirPlayMFiSAP.h"
#include "pairing/AirPlayPairing.h"
#include "pairing/airplay_aes.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "socket-set/ciphers/airplay_cipher.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimer.h"

static const char *kTag = "MVAUDIO";

namespace {

enum PayloadCipher { kPayloadNone, kPayloadCBC, kPayloadChaCha, kPayloadMFi };
enum : size_t { kPacketCapacity = 32768, kSlotCapacity = 32786 };
const uint16_t kAlternatePorts[3] = {5000, 47000, 49192};
const uint8_t kStreamType = 96;

struct Slot {
    uint32_t length = 0;
    uint8_t bytes[kSlotCapacity];
};

} // namespace

struct MVOAudioConnection {
    MVOHTTPHeaderSettings *settings = nullptr;
    TWString *address = nullptr;
    TWString *resolved = nullptr;
    std::atomic<uint16_t> port{0};
    std::atomic<bool> alternateTried[3] = {};
    std::atomic<uint32_t> sessionID{0};
    TWString *password = nullptr;
    bool useSession = false;
    bool classic = true;
    bool aesRequested = false;
    AirPlayAESCtx *aes = nullptr;
    std::atomic<int> classicStep{0};
    std::atomic<int> aesStep{0};
    std::atomic<bool> flushWanted{false};
    std::atomic<bool> flushSent{false};
    std::atomic<uint16_t> videoServerPort{0}, audioServerPort{0}, controlPort{0}, localControlPort{0},
        timingPort{0}, announcedTimingPort{0}, eventPort{0};
    std::atomic<int32_t> state{0};
    std::atomic<int32_t> failType{0};
    std::atomic<float> volume{-15.0f};
    std::atomic<bool> volumeSetLocally{false};
    TWTimer *volumeTimer = nullptr;
    TWAudioMode mode = 16;
    uint32_t framesPerPacket = 480;
    std::atomic<uint32_t> latency{2205};
    std::atomic<TWAirPlayClientSession *> session{nullptr};
    std::atomic<bool> setupRetry{false};
    std::atomic<TWSocketSet *> set{nullptr};

    // Payload cipher, RTP state and the retransmit ring, under `lock`.
    std::mutex lock;
    PayloadCipher cipher = kPayloadNone;
    airplay_cipher_context cipherContext{};
    AirPlayMFiSAPCtx *mfi = nullptr;
    uint16_t sequence = 0;
    uint32_t rtpTime = 0;
    uint32_t packetsSent = 0;
    bool firstSync = true;
    bool firstPacket = true;
    // The receiver's host and the timing answers it had before this start: the
    // first sync waits for one more (a receiver drops syncs that come first).
    std::string timingHost;
    uint64_t timingAnsweredBase = 0;
    bool havePreviousFrame = false;
    double previousFrameTime = 0;
    int ringWrite = 0;
    int ringFilled = 0;
    std::unique_ptr<Slot[]> ring{new Slot[kMVOAudioRetransmitSlots]};
    uint8_t packet[kPacketCapacity];

    // Callbacks in progress on other threads, and the end of the connection:
    // Destroy waits for the first to drain after setting the second.
    MVOCallbackGuard<MVOAudioConnection> callbacks;

    MVOAudioConnectionDidConnectCallback didConnect = nullptr;
    MVOAudioConnectionDidDisconnectCallback didDisconnect = nullptr;
    MVOAudioConnectionWantsPasswordCallback wantsPassword = nullptr;
    MVOAudioConnectionReadyForFramesCallback readyForFrames = nullptr;
    MVOAudioConnectionAlreadyInUseCallback alreadyInUse = nullptr;
    MVOAudioConnectionStateDidChangeCallback stateDidChange = nullptr;
    MVOAudioConnectionGetInterfacesCallback getInterfaces = nullptr;
    void *context = nullptr;
};

namespace {

using CallbackGuard = MVOCallbackGuard<MVOAudioConnection>;

const char *Text(const TWString *s)
{
    return s ? TWStringCString(s) : "";
}

std::string RequestURI(MVOAudioConnection *c, const char *suffix = "")
{
    char uri[300];
    std::snprintf(uri, sizeof(uri), "rtsp://%s/%u%s", Text(c->resolved), c->sessionID.load(), suffix);
    return uri;
}

void SocketSetDidReceiveHTTPResponse(TWSocketSet *set, int tag, MVEPHTTPResponse *response, void *context);

void SessionResponse(TWAirPlayClientSession *, MVEPHTTPResponse *response, void *context)
{
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    if (response) SocketSetDidReceiveHTTPResponse(nullptr, kMVOAudioRTSPTag, response, c);
}

// Control requests go through the session (its CSeq matching) when there is
// one, else on the connection's own RTSP connection.
bool SendRequest(MVOAudioConnection *c, const char *method, const std::string &uri, MVOHeaderList &headers,
                 const void *body, size_t length)
{
    if (c->session)
        return TWAirPlayClientSessionSendRequest(c->session, method, uri.c_str(), headers.get(), body, length,
                                                 SessionResponse, c);
    TWSocketSet *set;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        set = c->set;
        if (set) SocketSetRetain(set); // a Stop on another thread may close it meanwhile
    }
    if (!set) return false;
    bool sent = HTTPSocketSetSendRequestWithMethod(set, method, uri.c_str(), "RTSP/1.0", headers.get(), body,
                                                   length, kMVOAudioRTSPTag);
    SocketSetRelease(set);
    return sent;
}

void StepFailure(MVOAudioConnection *c)
{
    TW_LOGE(kTag, "Audio: Failed on setup of connection");
    MVOAudioConnectionStop(c);
    MVOConnectionDisconnected(c, kMVConnectionFailUnknown);
}

void SendFlush(MVOAudioConnection *c)
{
    TW_LOGI(kTag, "sending flush.");
    uint16_t sequence;
    uint32_t rtpTime;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        sequence = c->sequence;
        rtpTime = c->rtpTime;
    }
    char info[64];
    std::snprintf(info, sizeof(info), "seq=%u;rtptime=%u", unsigned(sequence), rtpTime);
    MVOHeaderList h;
    h.add("DACP-ID", MVOSettingText(MVOHTTPHeaderSettingsGetDacpID(c->settings)));
    h.add("Active-Remote", MVOSettingText(MVOHTTPHeaderSettingsGetActiveRemote(c->settings)));
    h.add("User-Agent", MVOSettingText(MVOHTTPHeaderSettingsGetUserAgent(c->settings)));
    h.add("RTP-Info", info);
    h.add("X-Apple-Device-ID", MVOSettingText(MVOHTTPHeaderSettingsGetDeviceID(c->settings)));
    SendRequest(c, "FLUSH", RequestURI(c), h, nullptr, 0);
}

void Negotiated(MVOAudioConnection *c)
{
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->firstSync = true;
        c->firstPacket = true;
        c->sequence = 0;
        c->rtpTime = uint32_t(time(nullptr));
        c->ringWrite = 0;
        c->ringFilled = 0;
        c->packetsSent = 0;
        c->havePreviousFrame = false;
    }
    if (c->flushWanted && !c->flushSent) {
        c->flushSent = true;
        SendFlush(c);
        return;
    }
    c->flushSent = false;
    c->flushWanted = false;
    TW_LOGI(kTag, "Audio: Fully Negotiated");
    MVOConnectionSetState(c, kMVOAudioStateStreaming);
    if (c->classic)
        c->classicStep = 6;
    else
        c->aesStep = 7;
    if (!c->session)
        MVOAudioConnectionSendAlbumArtwork(c, kMVOAudioConnectionIconPNG, kMVOAudioConnectionIconPNGLength);
    if (c->readyForFrames) c->readyForFrames(c, c->context);
}

void LoadCBC(MVOAudioConnection *c, const uint8_t key[16], const uint8_t iv[16])
{
    std::lock_guard<std::mutex> hold(c->lock);
    airplay_init_aes(&c->cipherContext, key, iv);
    c->cipher = kPayloadCBC;
}

void AddCommonHeaders(MVOAudioConnection *c, MVOHeaderList &h, bool lowerDeviceID)
{
    h.add("DACP-ID", MVOSettingText(MVOHTTPHeaderSettingsGetDacpID(c->settings)));
    h.add("Active-Remote", MVOSettingText(MVOHTTPHeaderSettingsGetActiveRemote(c->settings)));
    h.add("User-Agent", MVOSettingText(MVOHTTPHeaderSettingsGetUserAgent(c->settings)));
    h.add(lowerDeviceID ? "x-apple-device-id" : "X-Apple-Device-ID",
          MVOSettingText(MVOHTTPHeaderSettingsGetDeviceID(c->settings)));
}

// The address the SDP names: the local end of the RTSP connection.
std::string LocalAddress(MVOAudioConnection *c)
{
    if (c->set) {
        const char *local = SocketSetGetLocalHostForTag(c->set, kMVOAudioRTSPTag);
        if (local && *local) return local;
    }
    return MVOSettingText(MVOHTTPHeaderSettingsGetIPAddress(c->settings));
}

bool NewSessionID(MVOAudioConnection *c)
{
    uint32_t id = 0;
    if (!AirPlayRandomBytes(&id, sizeof(id))) return false;
    c->sessionID = id & 0x7FFFFFFF;
    return true;
}

void SendAnnounce(MVOAudioConnection *c, const char *keyText, const char *ivText)
{
    if (!NewSessionID(c)) {
        StepFailure(c);
        return;
    }
    TWString *sdp =
        MVOAudioConnectionCopySDP(c->sessionID, LocalAddress(c).c_str(), c->mode, keyText, ivText);
    MVOHeaderList h;
    h.add("DACP-ID", MVOSettingText(MVOHTTPHeaderSettingsGetDacpID(c->settings)));
    h.add("Active-Remote", MVOSettingText(MVOHTTPHeaderSettingsGetActiveRemote(c->settings)));
    h.add("Content-Type", "application/sdp");
    h.add("User-Agent", MVOSettingText(MVOHTTPHeaderSettingsGetUserAgent(c->settings)));
    h.add(c->classic ? "X-Apple-Device-ID" : "x-apple-device-id",
          MVOSettingText(MVOHTTPHeaderSettingsGetDeviceID(c->settings)));
    TWString *name = MVOHTTPHeaderSettingsGetDeviceName(c->settings);
    if (name && TWStringGetLength(name)) h.add("x-apple-client-name", TWStringCString(name));
    std::string uri = RequestURI(c);
    bool sent = SendRequest(c, "ANNOUNCE", uri, h, TWStringCString(sdp), TWStringGetLength(sdp));
    TW_LOGD(kTag, "AirPlay Audio: Sent announce request:\n%s\nto uri: %s", TWStringCString(sdp), uri.c_str());
    TWStringRelease(sdp);
    if (!sent) StepFailure(c);
}

bool OpenControlSocket(MVOAudioConnection *c)
{
    c->announcedTimingPort = kMVOAudioTimingPort;
    if (!c->set || !SocketSetAddSocketToSet(c->set, Text(c->resolved), 0, c->controlPort, kSocketTypeUDPLocal,
                                            kMVOAudioControlTag, false))
        return false;
    c->localControlPort = uint16_t(SocketSetGetLocalPortForTag(c->set, kMVOAudioControlTag));
    return true;
}

bool ReadTransport(MVOAudioConnection *c, MVEPHTTPResponse *r, bool videoOnly)
{
    const char *transport = MVEPHTTPResponseGetHeader(r, "transport", true);
    if (!transport) return false;
    TW_LOGD(kTag, "MVOAudio: Transport: %s", transport);
    MVOAudioTransportPorts ports{};
    if (!MVOAudioConnectionParseTransport(transport, &ports)) return false;
    if (videoOnly) {
        c->videoServerPort = uint16_t(ports.server);
        return true;
    }
    if (ports.server == 0) {
        TW_LOGE(kTag, "MVOAudio: the receiver named no audio port.");
        return false;
    }
    c->audioServerPort = uint16_t(ports.server);
    if (ports.control) c->controlPort = uint16_t(ports.control);
    if (ports.timing) c->timingPort = uint16_t(ports.timing);
    if (ports.event) c->eventPort = uint16_t(ports.event);
    return true;
}

bool OpenStreamSockets(MVOAudioConnection *c)
{
    TW_LOGI(
        kTag,
        "Audio: Completed Setup with ports: timing(%i-%i), control(%i-%i), audio(%i), video(%i), event(%i)",
        int(c->announcedTimingPort), int(c->timingPort), int(c->localControlPort), int(c->controlPort),
        int(c->audioServerPort), int(c->videoServerPort), int(c->eventPort));
    const char *host = Text(c->resolved);
    if (c->videoServerPort && (c->classic || c->videoServerPort != c->audioServerPort) &&
        !SocketSetAddSocketToSet(c->set, host, 0, c->videoServerPort, kSocketTypeTCPClient, kMVOAudioVideoTag,
                                 false))
        return false;
    if (c->eventPort && !SocketSetAddSocketToSet(c->set, host, 0, c->eventPort, kSocketTypeTCPClient,
                                                 kMVOAudioEventTag, false))
        return false;
    SocketSetSetRemotePortForTag(c->set, c->controlPort, kMVOAudioControlTag);
    return SocketSetAddSocketToSet(c->set, host, 0, c->audioServerPort, kSocketTypeUDPClient,
                                   kMVOAudioDataTag, false);
}

void SendRecord(MVOAudioConnection *c)
{
    MVOHeaderList h;
    h.add("Range", "npt=0-");
    AddCommonHeaders(c, h, !c->classic);
    if (c->classic) h.add("X-Apple-Durations", "b=432; c=1; au=20; an=8; sa=7");
    if (!SendRequest(c, "RECORD", RequestURI(c), h, nullptr, 0)) StepFailure(c);
    TW_LOGD(kTag, "Audio: Sent Record request");
}

void SendSetVolume(MVOAudioConnection *c, bool lineEnd)
{
    char body[64];
    std::snprintf(body, sizeof(body), lineEnd ? "volume: %f\r\n" : "volume: %f", double(c->volume.load()));
    MVOHeaderList h;
    AddCommonHeaders(c, h, !c->classic);
    h.add("Content-Type", "text/parameters");
    SendRequest(c, "SET_PARAMETER", RequestURI(c), h, body, std::strlen(body));
}

uint32_t LatencyFrom(MVOAudioConnection *c, MVEPHTTPResponse *r)
{
    const char *text = MVEPHTTPResponseGetHeader(r, "audio-latency", true);
    long value = text ? std::strtol(text, nullptr, 10) : 0;
    if (value > 0 && value < 10 * 44100) return uint32_t(value);
    uint32_t latency = MVOAudioConnectionGetAudioLatencyForMode(c->mode);
    if (!c->classic && c->aesRequested && c->mode == 4) latency = 88200;
    return latency;
}

void ClassicStep(MVOAudioConnection *c, MVEPHTTPResponse *r)
{
    switch (c->classicStep) {
    case 1: { // ANNOUNCE answered
        if (!OpenControlSocket(c)) {
            StepFailure(c);
            return;
        }
        TWString *transport =
            MVOAudioConnectionCopyTransport(0, c->mode, c->announcedTimingPort, c->localControlPort);
        MVOHeaderList h;
        h.add("Transport", TWStringCString(transport));
        h.add("Dacp-Id", MVOSettingText(MVOHTTPHeaderSettingsGetDacpID(c->settings)));
        h.add("Active-Remote", MVOSettingText(MVOHTTPHeaderSettingsGetActiveRemote(c->settings)));
        h.add("User-Agent", MVOSettingText(MVOHTTPHeaderSettingsGetUserAgent(c->settings)));
        h.add("X-Apple-Device-ID", MVOSettingText(MVOHTTPHeaderSettingsGetDeviceID(c->settings)));
        TWStringRelease(transport);
        c->classicStep = 2;
        if (!SendRequest(c, "SETUP", RequestURI(c), h, nullptr, 0)) StepFailure(c);
        TW_LOGD(kTag, "AirPlay Audio: Sent Setup video request");
        return;
    }
    case 2: { // SETUP answered
        if (!ReadTransport(c, r, false)) {
            StepFailure(c);
            return;
        }
        const char *latency = MVEPHTTPResponseGetHeader(r, "audio-latency", true);
        if (latency) {
            long value = std::strtol(latency, nullptr, 10);
            if (value > 0 && value < 10 * 44100) c->latency = uint32_t(value);
        }
        c->classicStep = 3;
        if (latency || MVEPHTTPResponseGetHeader(r, "session", true)) {
            // The RECORD answer stands for the GET_PARAMETER answer.
            c->classicStep = 4;
            c->flushWanted = true;
        }
        if (!OpenStreamSockets(c)) {
            StepFailure(c);
            return;
        }
        SendRecord(c);
        return;
    }
    case 3: { // RECORD answered
        c->latency = LatencyFrom(c, r);
        const char *text = MVEPHTTPResponseGetHeader(r, "audio-latency", true);
        TW_LOGD(kTag, "MVOAudio: Waiting on Record Response, audio-latency: %s", text ? text : "(none)");
        MVOHeaderList h;
        AddCommonHeaders(c, h, false);
        h.add("Content-Type", "text/parameters");
        c->classicStep = 4;
        SendRequest(c, "GET_PARAMETER", RequestURI(c), h, "volume\r\n", 8);
        TW_LOGD(kTag, "Sent GET_PARAMETER");
        return;
    }
    case 4: // GET_PARAMETER (or RECORD) answered
        c->classicStep = 5;
        SendSetVolume(c, true);
        TW_LOGD(kTag, "Sent SET_PARAMETER");
        return;
    case 5: // SET_PARAMETER or FLUSH answered
        Negotiated(c);
        return;
    default:
        return;
    }
}

void AESStep(MVOAudioConnection *c, MVEPHTTPResponse *r)
{
    switch (c->aesStep) {
    case 1: { // OPTIONS answered
        const char *answer = MVEPHTTPResponseGetHeader(r, "apple-response", true);
        char *keyText = nullptr, *ivText = nullptr;
        size_t keyLength = 0, ivLength = 0;
        if (!AirPlayAESCtxGetRSA(c->aes)) {
            // Said once where the key was looked for: nothing to check the
            // answer with and nothing to wrap the AES key with.
            TW_LOGI(kTag, "MVOAudioConnection: RSA/AES audio without an RSA private key: not connecting.");
            MVOAudioConnectionStop(c);
            MVOConnectionDisconnected(c, kMVConnectionFailUnknown);
            return;
        }
        if (!answer) {
            // Encryption was asked for: the key is still sent and the payloads
            // encrypted, never silently in the clear.
            TW_LOGW(kTag, "MVOAudioConnection: AES Encryption is enabled but did not get an Apple Response.");
        } else if (!AirPlayAESCtxVerifyResponse(c->aes, answer, std::strlen(answer))) {
            TW_LOGE(kTag, "MVOAudioConnection: AES Encryption failed to verify Apple-Response.");
            StepFailure(c);
            return;
        }
        AirPlayAESCtxGenerateKeyAndIV(c->aes, &keyText, &keyLength, &ivText, &ivLength);
        if (!keyText || !ivText || !keyLength) {
            std::free(keyText);
            std::free(ivText);
            TW_LOGE(kTag, "MVOAudioConnection: no AES key could be wrapped for the receiver.");
            StepFailure(c);
            return;
        }
        uint8_t key[16], iv[16];
        AirPlayAESCtxGetKeyAndIV(c->aes, key, iv);
        LoadCBC(c, key, iv);
        OPENSSL_cleanse(key, sizeof(key));
        OPENSSL_cleanse(iv, sizeof(iv));
        c->aesStep = 2;
        SendAnnounce(c, keyText, ivText);
        std::free(keyText);
        std::free(ivText);
        return;
    }
    case 2: { // ANNOUNCE answered
        if (!OpenControlSocket(c)) {
            StepFailure(c);
            return;
        }
        TWString *transport =
            MVOAudioConnectionCopyTransport(1, c->mode, c->announcedTimingPort, c->localControlPort);
        MVOHeaderList h;
        h.add("Transport", TWStringCString(transport));
        AddCommonHeaders(c, h, true);
        TWStringRelease(transport);
        c->aesStep = 3;
        if (!SendRequest(c, "SETUP", RequestURI(c, "/audio"), h, nullptr, 0)) StepFailure(c);
        return;
    }
    case 3: { // first SETUP answered
        if (!ReadTransport(c, r, false)) {
            StepFailure(c);
            return;
        }
        TWString *transport = MVOAudioConnectionCopyTransport(2, c->mode, 0, 0);
        MVOHeaderList h;
        h.add("Transport", TWStringCString(transport));
        AddCommonHeaders(c, h, true);
        TWStringRelease(transport);
        c->aesStep = 4;
        if (!SendRequest(c, "SETUP", RequestURI(c, "/video"), h, nullptr, 0)) StepFailure(c);
        TW_LOGD(kTag, "Audio: Sent Setup audio request");
        return;
    }
    case 4: { // second SETUP answered
        if (!ReadTransport(c, r, true) || !OpenStreamSockets(c)) {
            StepFailure(c);
            return;
        }
        c->aesStep = 5;
        SendRecord(c);
        return;
    }
    case 5: // RECORD answered
        c->latency = LatencyFrom(c, r);
        c->aesStep = 6;
        SendSetVolume(c, false);
        TW_LOGD(kTag, "Audio: Sent Set_Parameter request");
        return;
    case 6:
        Negotiated(c);
        return;
    default:
        return;
    }
}

void SocketSetDidReceiveHTTPResponse(TWSocketSet *, int tag, MVEPHTTPResponse *r, void *context)
{
    if (!context) return;
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    if (tag != kMVOAudioRTSPTag || c->state == kMVOAudioStateNotConnected) return;
    int code = r->statusCode;
    bool run =
        code == 200 || code == 451 || (code == 404 && c->classic && !c->session && c->classicStep == 4);
    if (run) {
        if (c->session) {
            if (c->state == kMVOAudioStateConnecting && c->flushSent) Negotiated(c);
        } else if (c->classic)
            ClassicStep(c, r);
        else
            AESStep(c, r);
        return;
    }
    int step = c->classic ? c->classicStep : c->aesStep;
    if (c->state == kMVOAudioStateStreaming && step >= 6) {
        // Answers to volume, keep-alive, FLUSH and artwork requests.
        TW_LOGW(kTag, "Audio: Received an unexpected HTTP response code: %i content: %.*s", code,
                int(r->bodyLength > 256 ? 256 : r->bodyLength), r->body ? (const char *)r->body : "");
        return;
    }
    TW_LOGW(kTag, "Audio: Received an unexpected HTTP response code: %i content: %.*s", code,
            int(r->bodyLength > 256 ? 256 : r->bodyLength), r->body ? (const char *)r->body : "");
    c->failType = kMVConnectionFailDisconnectedByHost;
    if (code == 453) {
        MVOAudioConnectionStop(c);
        if (c->alreadyInUse) c->alreadyInUse(c, c->context);
        return;
    }
    MVOAudioConnectionStop(c);
    MVOConnectionDisconnected(c, kMVConnectionFailUnknown);
}

void AudioSocketConnected(TWSocketSet *, int tag, void *context)
{
    if (!context) return;
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    if (tag != kMVOAudioRTSPTag) return;
    TW_LOGI(kTag, "Main Audio Connection Established: %s", c->classic ? "V2" : "V1");
    MVOConnectionSetState(c, kMVOAudioStateConnecting);
    if (c->didConnect) c->didConnect(c, c->context);
    if (c->classic) {
        c->classicStep = 1;
        SendAnnounce(c, nullptr, nullptr);
        return;
    }
    c->aesStep = 1;
    MVOHeaderList h;
    h.add("User-Agent", MVOSettingText(MVOHTTPHeaderSettingsGetUserAgent(c->settings)));
    h.add("x-apple-device-id", MVOSettingText(MVOHTTPHeaderSettingsGetDeviceID(c->settings)));
    size_t length = 0;
    char *challenge = c->aes ? AirPlayAESCtxGetChallenge(c->aes, &length) : nullptr;
    if (challenge) {
        std::string text(challenge, length);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        h.add("Apple-Challenge", text);
        std::free(challenge);
    }
    if (!SendRequest(c, "OPTIONS", "*", h, nullptr, 0)) StepFailure(c);
}

// Takes the socket set from the connection and closes it; false without one.
bool CloseSet(MVOAudioConnection *c)
{
    TWSocketSet *set;
    {
        // A frame being sent finishes before the set goes.
        std::lock_guard<std::mutex> hold(c->lock);
        set = c->set;
        c->set = nullptr;
        // Shutting the RTSP socket down can end the set on its own threads
        // before Close runs: keep its memory until Close is done. Taken
        // under the lock its disconnect callback needs, so it is still there.
        if (set) SocketSetRetain(set);
    }
    if (!set) return false;
    // From here on the set's callbacks find no connection: a teardown
    // already running on the set's own threads can outlive Close's wait.
    SocketSetSetCallbackContext(set, nullptr);
    SocketSetShutdown(set, kMVOAudioRTSPTag);
    SocketSetClose(set);
    SocketSetRelease(set);
    return true;
}

void SocketDisconnectCallback(TWSocketSet *set, int reason, void *context)
{
    if (!context) return;
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    bool ours;
    {
        // Forgotten even while the connection is being destroyed: the set
        // ends itself once this returns, and must not be closed again.
        std::lock_guard<std::mutex> hold(c->lock);
        ours = set == c->set;
        if (ours) c->set = nullptr;
    }
    if (!scope.live || !ours) return;
    if (reason == 0) return;
    const char *text = nullptr;
    int32_t failType = MVOFailTypeForReason(reason, &text);
    TW_LOGW(kTag, "Client audio connection failed (%s): %i", text, reason);
    if (c->state == kMVOAudioStateNotConnected && !c->useSession) {
        for (int i = 0; i < 3; i++) {
            if (c->alternateTried[i] || kAlternatePorts[i] == c->port) continue;
            c->alternateTried[i] = true;
            TW_LOGI(kTag, "AirPlay Audio attempting to re-connect to port: %i previous port: %i",
                    kAlternatePorts[i], int(c->port));
            c->port = kAlternatePorts[i];
            MVOAudioConnectionStart(c);
            return;
        }
    }
    MVOConnectionSetState(c, kMVOAudioStateNotConnected);
    MVOConnectionDisconnected(c, failType);
}

void HandleRetransmitRequest(MVOAudioConnection *c, const uint8_t *bytes, size_t length)
{
    uint16_t first = 0, count = 0;
    if (!MVAudioRetransmitRequestParse(bytes, length, &first, &count)) return;
    if (count > kMVOAudioRetransmitSlots) count = kMVOAudioRetransmitSlots; // a peer cannot make us scan more
    bool flush = false;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        int diff = int16_t(uint16_t(c->sequence - first));
        if (diff >= kMVOAudioRetransmitSlots || diff < 0) {
            flush = diff >= kMVOAudioRetransmitSlots;
        } else {
            for (int i = 0; i < count; i++) {
                uint16_t wanted = uint16_t(first + i);
                bool found = false;
                for (int k = 0; k < c->ringFilled && !found; k++) {
                    int index = (c->ringWrite - c->ringFilled + k + kMVOAudioRetransmitSlots) %
                                kMVOAudioRetransmitSlots;
                    Slot &slot = c->ring[index];
                    if (slot.length < kMVAudioRTPHeaderSize) continue;
                    if (uint16_t((slot.bytes[2] << 8) | slot.bytes[3]) != wanted) continue;
                    found = true;
                    // Answer on the control port: 0x80 0xD6 0x00 0x01, then the stored packet.
                    uint8_t *out = c->packet;
                    if (slot.length + kMVAudioRetransmitAnswerHeaderSize <= kPacketCapacity) {
                        MVAudioRetransmitAnswerHeaderFill(out);
                        std::memcpy(out + 4, slot.bytes, slot.length);
                        if (c->set)
                            SocketSetSendDataToSocketWithTag(c->set, out, slot.length + 4,
                                                             kMVOAudioControlTag);
                    }
                }
                TW_LOGD(kTag, "Re-request for %i + %i, current seq: %i diff: %i found: %i", first, i,
                        c->sequence, diff, found ? 1 : 0);
            }
        }
    }
    if (flush) MVOAudioConnectionSetPauseState(c, true);
}

void SocketSetDidReceiveData(TWSocketSet *, int tag, unsigned char *bytes, size_t length, void *context)
{
    if (!context) return;
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    if (tag != kMVOAudioControlTag) {
        TW_LOGD(kTag, "Unknown data from tag: %i len: %zu", tag, length);
        return;
    }
    HandleRetransmitRequest(c, bytes, length);
}

void SocketSetDidReceiveHTTPRequest(TWSocketSet *, int, MVEPHTTPRequest *, void *)
{
    TW_LOGW(kTag, "Audio: Received an unexpected HTTP request");
}

void SocketSetWantsPassword(TWSocketSet *, int, char *, int, bool tried, void *context)
{
    if (!context) return;
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    TW_LOGI(kTag, "Audio Got request for password");
    if (c->wantsPassword) c->wantsPassword(c, tried ? 1 : 0, c->context);
}

void VolumeTimerCallback(TWTimer *, void *context);

// ---- Session path ----

void SessionRecord(TWAirPlayClientSession *, int, TWAirPlayClientSessionError error, void *, void *context)
{
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    if (error) {
        // Stop takes the session's callbacks away, its end among them: the
        // owner hears of the failure here or never.
        MVOAudioConnectionStop(c);
        MVOConnectionDisconnected(c, kMVConnectionFailDisconnectedByHost);
        return;
    }
    c->latency = MVOAudioConnectionGetAudioLatencyForMode(c->mode);
    Negotiated(c);
}

void SessionSetupDone(TWAirPlayClientSession *session, int type, uint16_t dataPort, TWDictionary *stream,
                      void *, void *context)
{
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    c->audioServerPort = dataPort;
    TWObject *control = stream ? TWDictionaryObjectForCKey(stream, "controlPort") : nullptr;
    if (control && TWObjectGetType(control) == kTWObjectTypeNumber) {
        uint32_t port = TWNumberUInt32Value(control);
        if (port > 0 && port <= 65535) c->controlPort = uint16_t(port);
    }
    TW_LOGI(kTag,
            "AudioV4 : Completed Setup with ports: timing(%i-%i(should be 0)), control(%i-%i), audio(%i), "
            "video(%i "
            "- should be 0), event(%i - should be 0)",
            int(c->announcedTimingPort), int(c->timingPort), int(c->localControlPort), int(c->controlPort),
            int(c->audioServerPort), int(c->videoServerPort), int(c->eventPort));
    if (!c->set) return;
    SocketSetSetRemotePortForTag(c->set, c->controlPort, kMVOAudioControlTag);
    if (!SocketSetAddSocketToSet(c->set, Text(c->resolved), 0, c->audioServerPort, kSocketTypeUDPClient,
                                 kMVOAudioDataTag, false)) {
        MVOAudioConnectionStop(c);
        MVOConnectionDisconnected(c, kMVConnectionFailDisconnectedByHost);
        return;
    }
    c->sessionID = uint32_t(TWAirPlayClientSessionGetConnectionIDForStream(session, kStreamType));
    // AES-CBC under the key derived from the stream key SETUP created; without one the
    // stream must not start, as no payload may leave under a key that was not derived.
    uint8_t key[16], iv[16];
    bool derived = TWAirPlayClientSessionDeriveAudioKeyAndIV(session, key, iv);
    if (derived) LoadCBC(c, key, iv);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    if (!derived) {
        TW_LOGE(kTag, "AirPlay Audio: no stream key to derive the audio key from");
        MVOAudioConnectionStop(c);
        MVOConnectionDisconnected(c, kMVConnectionFailUnknown);
        return;
    }
    if ((TWAirPlayClientGetSessionFlags(session) & ~0x80) == 4 || TWAirPlayClientGetIsHomeKit(session)) {
        std::lock_guard<std::mutex> hold(c->lock);
        c->cipher = kPayloadNone;
        TWDictionary *cryptors = TWAirPlayClientGetCryptors(session);
        if (cryptors) {
            TWObject *object = TWDictionaryObjectForCKey(cryptors, "ds-read");
            TWData *key = object && TWObjectGetType(object) == kTWObjectTypeData ? (TWData *)object : nullptr;
            if (key && TWDataGetLength(key) == 32) {
                airplay_init_chacha20_poly1305(&c->cipherContext, TWDataGetBytes(key));
                std::memset(c->cipherContext.nonce, 0, sizeof(c->cipherContext.nonce));
                c->cipher = kPayloadChaCha;
            }
            TWObjectRelease((TWObject *)cryptors);
        }
    }
    if (TWAirPlayClientGetIsMFiSAP(session)) {
        std::lock_guard<std::mutex> hold(c->lock);
        c->mfi = TWAirPlayClientGetMFiSAP(session);
        if (c->mfi) c->cipher = kPayloadMFi;
    }
    TWAirPlayClientSessionDoRecordForStream(session, uint8_t(type), SessionRecord, c);
}

void SessionSetupFailed(TWAirPlayClientSession *session, int, TWAirPlayClientSessionError error, void *,
                        void *context)
{
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    TW_LOGW(kTag, "Failed to setup audio stream: 0x%08x", error);
    bool homeKit = TWAirPlayClientGetIsHomeKit(session);
    MVOAudioConnectionStop(c);
    if (!c->setupRetry && !homeKit) {
        c->setupRetry = true;
        MVOAudioConnectionStart(c);
        return;
    }
    if (error == 0x8005) {
        if (c->alreadyInUse) c->alreadyInUse(c, c->context);
        return;
    }
    MVOConnectionDisconnected(c, kMVConnectionFailDisconnectedByHost);
}

TWDictionary *StreamFields(MVOAudioConnection *c, uint32_t *format, const char **name, uint32_t *compression)
{
    TWDictionary *d = TWDictionaryWithCapacity(8);
    auto put = [d](const char *key, TWObject *value) {
        TWString *name = TWStringWithCString(key, uint32_t(std::strlen(key)));
        TWDictionarySetObjectForKey(d, value, (TWObject *)name);
        TWObjectRelease((TWObject *)name);
        TWObjectRelease(value);
    };
    auto putInt = [&put](const char *key, int64_t value) {
        put(key, (TWObject *)TWNumberWithSInt32Value(int32_t(value)));
    };
    uint32_t ct;
    switch (c->mode) {
    case 16:
        ct = 8, *format = 0x1000000, *name = "AAC-ELD/44100/2";
        putInt("latencyMin", 3750);
        putInt("latencyMax", 3750);
        putInt("redundantAudio", 2);
        break;
    case 8:
        ct = 4, *format = 0x400000, *name = "AAC-LC/44100/2";
        putInt("latencyMin", c->latency);
        break;
    case 4:
        ct = 2, *format = 0x40000, *name = "ALAC/44100/16/2";
        putInt("latencyMin", c->latency);
        putInt("latencyMax", 88200);
        break;
    case 1:
    case 2:
        ct = 1, *format = 0x800, *name = "PCM/44100/16/2";
        putInt("latencyMin", c->latency);
        TW_LOGW(kTag, "AirPlay Audio: Audio Mode not supported: TWAudioModeUnknown, TWAudioModeL16");
        break;
    default:
        ct = 2, *format = 0x1000000, *name = "AAC-ELD/44100/2";
        putInt("latencyMin", c->latency);
        break;
    }
    *compression = ct;
    putInt("ct", ct);
    putInt("spf", c->framesPerPacket);
    putInt("audioFormat", *format);
    putInt("controlPort", c->localControlPort);
    if (c->mode == 16) {
        put("usingScreen", (TWObject *)TWNumberWithBoolValue(1));
    }
    return d;
}

void SessionNegotiated(TWAirPlayClientSession *session, TWAirPlayClientSessionError error, void *context)
{
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    if (!c->session) c->session = TWAirPlayClientSessionRetain(session);
    if (error) {
        MVOConnectionDisconnected(c, kMVConnectionFailDisconnectedByHost);
        return;
    }
    c->announcedTimingPort = kMVOAudioTimingPort;
    if (!c->set || !SocketSetAddSocketToSet(c->set, Text(c->resolved), 0, c->controlPort, kSocketTypeUDPLocal,
                                            kMVOAudioControlTag, false)) {
        // Without a control socket there is no stream to set up.
        MVOConnectionDisconnected(c, kMVConnectionFailUnknown);
        return;
    }
    c->localControlPort = uint16_t(SocketSetGetLocalPortForTag(c->set, kMVOAudioControlTag));
    uint32_t format = 0, compression = 0;
    const char *name = "";
    TWDictionary *fields = StreamFields(c, &format, &name, &compression);
    TW_LOGI(kTag, "AudioMode: 0x%016X - %lu: (%s), Compression Type: (%s)", format, (unsigned long)format,
            name, TWAirPlayCompressionTypeToString(compression));
    // The AES-CBC key is derived once SETUP has created the session's stream key (setup-done).
    TWAirPlayClientSessionSetupStream(session, kStreamType, kMVOAudioTimingPort, fields, SessionSetupDone,
                                      SessionSetupFailed, c);
    TWObjectRelease((TWObject *)fields);
}

void SessionDidEnd(TWAirPlayClientSession *, TWAirPlayClientSessionError error, void *context)
{
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    MVOConnectionDisconnected(c, error ? kMVConnectionFailDisconnectedByHost : kMVConnectionFailNone);
}

void SessionWantsPassword(TWAirPlayClientSession *, const char *, int, int8_t retry, void *context)
{
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    TW_LOGI(kTag, "Audio Shared Session Got request for password");
    if (c->wantsPassword) c->wantsPassword(c, retry ? 1 : 0, c->context);
}

// Encrypts the frame into out; the payload length, or -1 when the frame must
// not go out. Called under the lock.
long EncryptPayload(MVOAudioConnection *c, const uint8_t *frame, size_t length, const uint8_t *header,
                    uint8_t *out)
{
    switch (c->cipher) {
    case kPayloadCBC:
        if (airplay_audio_encrypt(&c->cipherContext, frame, int(length), out) != 1) return -1;
        return long(length);
    case kPayloadMFi:
        if (AirPlayMFiSAPCtxEncrypt(c->mfi, frame, length, out) != length) {
            TW_LOGE(kTag, "AirPlay Audio failed to MFiSAP Encrypt with res: %i", -1);
            return -1;
        }
        return long(length);
    case kPayloadChaCha: {
        uint32_t outLength = 0;
        if (airplay_encrypt_chacha20_poly1305_append_nonce_aad(&c->cipherContext, header + 4, 8, frame,
                                                               length, out, &outLength) != 0)
            return -1;
        return long(outLength);
    }
    default:
        std::memcpy(out, frame, length);
        return long(length);
    }
}

} // namespace

// ---- Public ----

MVOAudioConnection *MVOAudioConnectionCreate(MVOHTTPHeaderSettings *settings, bool useSession)
{
    auto *c = new (std::nothrow) MVOAudioConnection;
    if (!c) return nullptr;
    c->settings = settings;
    c->useSession = useSession;
    c->classic = true;
    return c;
}

void MVOAudioConnectionDestroy(MVOAudioConnection *c)
{
    if (!c) return;
    c->callbacks.close();
    MVOAudioConnectionStop(c);
    c->callbacks.waitForOthers();
    if (c->volumeTimer) {
        TWTimerStopBlockUntilComplete(c->volumeTimer);
        TWTimerDestroy(c->volumeTimer);
    }
    MVOReleaseSession(c->session, c);
    // A set a retry started while the connection was being stopped.
    if (CloseSet(c)) c->callbacks.waitForOthers();
    TWStringRelease(c->address);
    TWStringRelease(c->resolved);
    TWStringRelease(c->password);
    AirPlayAESCtxDestroy(c->aes);
    airplay_gcm_cleanup(&c->cipherContext);
    delete c;
}

TWString *MVOAudioConnectionResolveServerAddress(const char *name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    std::string chosen;
    if (name && getaddrinfo(name, nullptr, &hints, &list) == 0) {
        for (addrinfo *a = list; a; a = a->ai_next) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, text, sizeof(text));
            bool linkLocal = std::strncmp(text, "169.254.", 8) == 0;
            if (chosen.empty()) chosen = text;
            if (!linkLocal) {
                if (chosen != text) TW_LOGI(kTag, "Skipping 169 address, trying %s...", text);
                chosen = text;
                break;
            }
        }
        freeaddrinfo(list);
    }
    if (chosen.empty()) chosen = name ? name : "";
    TW_LOGD(kTag, "Resolved to %s..", chosen.c_str());
    return TWStringWithCString(chosen.c_str(), uint32_t(chosen.size()));
}

void MVOAudioConnectionSetAddressAndPort(MVOAudioConnection *c, TWString *address, uint16_t port)
{
    if (!c || !address) return;
    TWStringRetain(address);
    TWStringRelease(c->address);
    c->address = address;
    c->port = port;
    TW_LOGI(kTag, "MVOAudioConnection: Set Address: %s and port: %i", TWStringCString(address), int(port));
    TWStringRelease(c->resolved);
    c->resolved = MVOAudioConnectionResolveServerAddress(TWStringCString(address));
}

uint32_t MVOAudioConnectionGetAudioLatencyForMode(TWAudioMode mode)
{
    switch (mode) {
    case 4:
        return 4410;
    case 8:
        return 11025;
    case 16:
        return 2205;
    default:
        return 0;
    }
}

void MVOAudioConnectionSetAudioMode(MVOAudioConnection *c, TWAudioMode mode)
{
    if (!c) return;
    c->mode = mode;
    switch (mode) {
    case 4:
        c->framesPerPacket = 352;
        c->latency = c->aesRequested ? 88200 : 4410;
        break;
    case 8:
        c->framesPerPacket = 1024;
        c->latency = 11025;
        break;
    case 16:
        c->framesPerPacket = 480;
        c->latency = 2205;
        break;
    case 1:
    case 2:
        TW_LOGW(kTag, "AirPlay Audio: Audio Mode not supported: TWAudioModeUnknown, TWAudioModeL16");
        break;
    default:
        break;
    }
}

TWAudioMode MVOAudioConnectionGetAudioMode(MVOAudioConnection *c)
{
    return c ? c->mode : 0;
}

void MVOAudioConnectionSetUseAESEncryption(MVOAudioConnection *c, bool use)
{
    if (!c || use == c->aesRequested) return;
    c->aesRequested = use;
    if (!use) return;
    c->useSession = false;
    c->classic = false;
    c->flushWanted = true;
    if (!c->aes) c->aes = AirPlayAESCtxCreate(kAirPlayAESRoleSender);
}

void MVOAudioConnectionSetSavedPassword(MVOAudioConnection *c, TWString *password)
{
    if (!c) return;
    if (password) TWStringRetain(password);
    TWStringRelease(c->password);
    c->password = password;
    if (c->set && password) SocketSetSetPassword(c->set, TWStringCString(password));
    if (c->session) TWAirPlayClientSessionSetPassword(c->session, password);
}

void MVOAudioConnectionSetCallbacks(MVOAudioConnection *c, MVOAudioConnectionDidConnectCallback didConnect,
                                    MVOAudioConnectionDidDisconnectCallback didDisconnect,
                                    MVOAudioConnectionWantsPasswordCallback wantsPassword,
                                    MVOAudioConnectionReadyForFramesCallback readyForFrames,
                                    MVOAudioConnectionAlreadyInUseCallback alreadyInUse,
                                    MVOAudioConnectionStateDidChangeCallback stateDidChange, void *context)
{
    if (!c) return;
    c->didConnect = didConnect;
    c->didDisconnect = didDisconnect;
    c->wantsPassword = wantsPassword;
    c->readyForFrames = readyForFrames;
    c->alreadyInUse = alreadyInUse;
    c->stateDidChange = stateDidChange;
    c->context = context;
}

void MVOAudioConnectionSetGetInterfacesCallback(MVOAudioConnection *c,
                                                MVOAudioConnectionGetInterfacesCallback callback)
{
    if (c) c->getInterfaces = callback;
}

void MVOAudioConnectionStart(MVOAudioConnection *c)
{
    if (!c || c->state != kMVOAudioStateNotConnected) return;
    TWSocketSet *set = createSocketSet();
    if (!set) {
        TW_LOGE(kTag, "Audio connection could not create its socket set");
        MVOConnectionDisconnected(c, kMVConnectionFailUnknown);
        return;
    }
    SocketSetSetIdentifier(set, "MV Audio");
    HTTPSocketSetSetCallbacks(set, SocketDisconnectCallback, AudioSocketConnected, nullptr,
                              SocketSetDidReceiveData, nullptr, SocketSetDidReceiveHTTPRequest,
                              SocketSetDidReceiveHTTPResponse, SocketSetWantsPassword, c);
    SocketSetSetCanBeEmpty(set, true);
    if (c->password) SocketSetSetPassword(set, TWStringCString(c->password));
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->set = set;
        c->timingHost = Text(c->resolved);
        c->timingAnsweredBase = NTPServerGetAnsweredCountForHost(c->timingHost.c_str());
    }
    c->classicStep = 0;
    c->aesStep = 0;
    c->flushSent = false;
    if (c->useSession) {
        TWAirPlayClientSession *session = nullptr;
        TWAirPlayClientSessionError error = TWAirPlayClientSessionForEndpoint(
            &session, c->address, 2, c->settings, 0, c->port, SessionNegotiated, SessionDidEnd,
            SessionWantsPassword, (TWObject *)c->password, c, true);
        if (session && !c->session)
            c->session = session;
        else if (session)
            TWAirPlayClientSessionRelease(session);
        if (error) {
            TW_LOGE(kTag, "MVOMirroring APS creation failed!");
            MVOConnectionDisconnected(c, kMVConnectionFailUnknown);
        }
        return;
    }
    if (!HTTPSocketSetAddSocketToSet(set, Text(c->resolved), 0, c->port, kSocketTypeTCPClient,
                                     kMVOAudioRTSPTag)) {
        TW_LOGW(kTag, "Client audio connection failed (%s): %i", "Unable to Connect: Firewall?",
                kConnectError);
    }
}

void MVOAudioConnectionStop(MVOAudioConnection *c)
{
    if (!c) return;
    for (auto &tried : c->alternateTried)
        tried = true;
    if (c->state == kMVOAudioStateNotConnected && !c->set && !c->session) return;
    if (!c->session && c->state == kMVOAudioStateStreaming) {
        // The classic path ends its stream as the session path does: the
        // receiver hears TEARDOWN (written out before the connection closes).
        MVOHeaderList h;
        AddCommonHeaders(c, h, false);
        if (SendRequest(c, "TEARDOWN", RequestURI(c), h, nullptr, 0)) {
            TWSocketSet *sending;
            {
                std::lock_guard<std::mutex> hold(c->lock);
                sending = c->set;
                if (sending) SocketSetRetain(sending);
            }
            if (sending) {
                SocketSetFlush(sending);
                SocketSetRelease(sending);
            }
        }
    }
    CloseSet(c);
    MVOConnectionSetState(c, kMVOAudioStateNotConnected);
    if (c->session) {
        TWAirPlayClientSessionClearCallbacksForContext(c->session, c);
        TWAirPlayClientSessionTeardownStream(c->session, kStreamType);
        TWAirPlayClientSessionRelease(c->session);
        c->session = nullptr;
    }
}

int32_t MVOAudioConnectionGetState(MVOAudioConnection *c)
{
    return c ? c->state.load() : 0;
}
int32_t MVOAudioConnectionGetFailType(MVOAudioConnection *c)
{
    return c ? c->failType.load() : 0;
}
TWString *MVOAudioConnectionGetServerAddress(MVOAudioConnection *c)
{
    return c ? c->address : nullptr;
}
TWString *MVOAudioConnectionGetResolvedAddress(MVOAudioConnection *c)
{
    return c ? c->resolved : nullptr;
}

TWString *MVOAudioConnectionGetResolvedServerAddress(MVOAudioConnection *c)
{
    static TWString *empty = TWStringWithCString("", 0);
    TWAirPlayClientSession *session = c ? c->session.load() : nullptr;
    TWString *resolved = session ? TWAirPlayClientSessionGetResolvedAddress(session) : nullptr;
    return resolved ? resolved : empty;
}

void MVOAudioConnectionLogResponse(const MVEPHTTPResponse *response)
{
    if (!response) return;
    TW_LOGI(kTag, "Response code: %i", response->statusCode);
    if (response->headers)
        for (int i = 0; i < response->headers->count; i++)
            TW_LOGI(kTag, "  %s: %s", response->headers->names[i] ? response->headers->names[i] : "",
                    response->headers->values[i] ? response->headers->values[i] : "");
    if (response->body && response->bodyLength)
        TW_LOGI(kTag, "Body: %.*s", int(response->bodyLength > 4096 ? 4096 : response->bodyLength),
                reinterpret_cast<const char *>(response->body));
}

void MVOAudioConnectionSendFrame(MVOAudioConnection *c, const uint8_t *data, size_t length, uint32_t seconds,
                                 uint32_t microseconds)
{
    if (!c || !data || c->state != kMVOAudioStateStreaming) return;
    if (length > kMVOAudioMaxFrameLength) {
        TW_LOGW(kTag, "Audio frame of %zu bytes is over %zu; not sent.", length,
                size_t(kMVOAudioMaxFrameLength));
        return;
    }
    bool flush = false;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        double now = double(seconds) + double(microseconds) / 1e6;
        double threshold = (44100.0 / c->framesPerPacket) / 1000.0 + 0.030;
        if (c->havePreviousFrame && now - c->previousFrameTime >= threshold) {
            TW_LOGI(kTag,
                    "Audio Packet sent %f ago, sending FLUSH to keep Audio playing when packets start coming "
                    "again.",
                    now - c->previousFrameTime);
            flush = true;
        }
        c->havePreviousFrame = true;
        c->previousFrameTime = now;
    }
    if (flush) MVOAudioConnectionSetPauseState(c, true);

    std::lock_guard<std::mutex> hold(c->lock);
    TWSocketSet *set = c->set;
    if (!set) return;
    uint8_t *packet = c->packet;
    MVAudioDataHeaderFill(packet, c->sequence, c->rtpTime);
    if (c->firstPacket) {
        c->firstPacket = false;
        TW_LOGD(kTag, "Audio first lrtp: %i lat: %i dur: %i encrypted: %i chacha: %i", int(c->rtpTime),
                int(c->latency), int(c->framesPerPacket), c->cipher == kPayloadCBC ? 1 : 0,
                c->cipher == kPayloadChaCha ? 1 : 0);
        c->packetsSent = 0;
    }
    long payload = EncryptPayload(c, data, length, packet, packet + kMVAudioRTPHeaderSize);
    if (payload < 0) return; // never sent in the clear
    size_t packetLength = kMVAudioRTPHeaderSize + size_t(payload);

    uint32_t syncEvery = 44100 / c->framesPerPacket;
    bool sync = syncEvery && c->sequence % syncEvery == 0;
    if (c->firstSync) {
        // The first sync goes with the first packet after the receiver's first timing request was
        // answered; to a receiver that never asks, at the next regular place after the first packet.
        bool timed = NTPServerGetAnsweredCountForHost(c->timingHost.c_str()) > c->timingAnsweredBase;
        sync = timed || (sync && c->packetsSent > 0);
    }
    if (sync) {
        uint8_t sync[kMVAudioSyncPacketSize];
        uint32_t stored = uint32_t(c->ringFilled < 3 ? c->ringFilled : 3);
        uint32_t announced = c->rtpTime - stored * c->framesPerPacket;
        MVAudioSyncPacketFill(sync, c->firstSync, announced, c->latency, seconds, microseconds);
        SocketSetSendDataToSocketWithTag(set, sync, sizeof(sync), kMVOAudioControlTag);
        c->firstSync = false;
    }
    // Every third packet follows second copies of the (up to) three before it, newest first.
    if (c->packetsSent % 3 == 0 && c->ringFilled >= 2) {
        int copies = c->ringFilled < 3 ? c->ringFilled : 3;
        for (int k = 1; k <= copies; k++) {
            Slot &slot = c->ring[(c->ringWrite - k + kMVOAudioRetransmitSlots) % kMVOAudioRetransmitSlots];
            SocketSetSendDataToSocketWithTag(set, slot.bytes, slot.length, kMVOAudioDataTag);
        }
    }
    Slot &slot = c->ring[c->ringWrite];
    std::memcpy(slot.bytes, packet, packetLength);
    slot.length = uint32_t(packetLength);
    c->ringWrite = (c->ringWrite + 1) % kMVOAudioRetransmitSlots;
    if (c->ringFilled < kMVOAudioRetransmitSlots) c->ringFilled++;
    SocketSetSendDataToSocketWithTag(set, packet, packetLength, kMVOAudioDataTag);
    c->rtpTime += c->framesPerPacket;
    c->sequence++;
    c->packetsSent++;
}

void MVOAudioConnectionSetPauseState(MVOAudioConnection *c, bool pause)
{
    if (!c || !pause) return;
    if (c->state == kMVOAudioStateStreaming || (c->flushWanted && !c->flushSent)) SendFlush(c);
}

void MVOAudioConnectionSendKeepAlive(MVOAudioConnection *c)
{
    if (!c || c->state != kMVOAudioStateStreaming) return;
    if (c->session) {
        TWAirplaySessionSendFeedback(c->session);
        return;
    }
    MVOHeaderList h;
    h.add("User-Agent", MVOSettingText(MVOHTTPHeaderSettingsGetUserAgent(c->settings)));
    h.add("Active-Remote", MVOSettingText(MVOHTTPHeaderSettingsGetActiveRemote(c->settings)));
    h.add("DACP-ID", MVOSettingText(MVOHTTPHeaderSettingsGetDacpID(c->settings)));
    SendRequest(c, "OPTIONS", "*", h, nullptr, 0);
}

namespace {

bool VolumeInRange(float dB)
{
    return dB == -144.0f || (dB >= -30.0f && dB <= 0.0f);
}

void VolumeTimerCallback(TWTimer *, void *context)
{
    auto *c = static_cast<MVOAudioConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    c->volumeSetLocally = true;
    if (!VolumeInRange(c->volume) || c->state != kMVOAudioStateStreaming) return;
    char body[64];
    std::snprintf(body, sizeof(body), "volume: %f", double(c->volume.load()));
    MVOHeaderList h;
    h.add("User-Agent", MVOSettingText(MVOHTTPHeaderSettingsGetUserAgent(c->settings)));
    h.add("Content-Type", "text/parameters");
    h.add("DACP-ID", MVOSettingText(MVOHTTPHeaderSettingsGetDacpID(c->settings)));
    h.add("Active-Remote", MVOSettingText(MVOHTTPHeaderSettingsGetActiveRemote(c->settings)));
    SendRequest(c, "SET_PARAMETER", RequestURI(c), h, body, std::strlen(body));
}

} // namespace

void MVOAudioConnectionSetVolumeLevel(MVOAudioConnection *c, float dB)
{
    if (!c || !VolumeInRange(dB)) return;
    c->volume = dB;
    if (c->state != kMVOAudioStateStreaming) return;
    if (!c->volumeTimer) {
        c->volumeTimer = TWTimerCreate(c, VolumeTimerCallback, 0.5);
        if (!c->volumeTimer) return;
        TWTimerSetRepeats(c->volumeTimer, false);
    }
    TWTimerRestart(c->volumeTimer);
}

float MVOAudioConnectionGetVolumeLevel(MVOAudioConnection *c)
{
    if (!c) return 0;
    if (!c->volumeSetLocally && c->session) return TWAirPlayClientSessionGetDeviceVolume(c->session);
    return c->volume;
}

void MVOAudioConnectionSendAlbumArtwork(MVOAudioConnection *c, const uint8_t *png, size_t length)
{
    if (!c || !png || c->aesRequested || c->state != kMVOAudioStateStreaming) return;
    if (c->session && (TWAirPlayClientGetSessionFlags(c->session) & ~0x80) == 4) return;
    MVOHeaderList h;
    h.add("User-Agent", MVOSettingText(MVOHTTPHeaderSettingsGetUserAgent(c->settings)));
    h.add("content-type", "image/png");
    h.add("rtp-info", "rtptime=3678580334");
    h.add("DACP-ID", MVOSettingText(MVOHTTPHeaderSettingsGetDacpID(c->settings)));
    h.add("Active-Remote", MVOSettingText(MVOHTTPHeaderSettingsGetActiveRemote(c->settings)));
    SendRequest(c, "SET_PARAMETER", RequestURI(c), h, png, length);
}

void MVOAudioConnectionSendSongInfo(MVOAudioConnection *, const char *, const char *, const char *) {}

void MVOAudioConnectionRequestVolumeLevel(MVOAudioConnection *c)
{
    if (!c) return;
    MVOHeaderList h;
    AddCommonHeaders(c, h, false);
    h.add("Content-Type", "text/parameters");
    SendRequest(c, "GET_PARAMETER", RequestURI(c), h, "volume\r\n", 8);
}

void MVOAudioConnectionResetInitializeRTPTime(MVOAudioConnection *c)
{
    if (!c) return;
    std::lock_guard<std::mutex> hold(c->lock);
    c->rtpTime = uint32_t(time(nullptr));
}

TWString *MVOAudioConnectionCopySDP(uint32_t sessionID, const char *address, TWAudioMode mode,
                                    const char *rsaKeyText, const char *ivText)
{
    TWString *s = TWStringCreate(512);
    TWStringAppendFormat(s, "v=0\r\no=AirTunes %u 0 IN IP4 %s\r\ns=AirTunes\r\nc=IN IP4 %s\r\nt=0 0\r\n",
                         sessionID, address, address);
    TWStringAppendFormat(s, "m=audio 0 RTP/AVP 96\r\n");
    switch (mode) {
    case 4:
        TWStringAppendFormat(s, "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"
                                "a=min-latency:11025\r\na=max-latency:88200\r\n");
        break;
    case 8:
        TWStringAppendFormat(
            s, "a=rtpmap:96 mpeg4-generic/44100/2\r\na=fmtp:96 mode=AAC; constantDuration=1024\r\n"
               "a=min-latency:11025\r\n");
        break;
    case 16:
        TWStringAppendFormat(s, "a=rtpmap:96 mpeg4-generic/44100/2\r\na=fmtp:96 mode=AAC-eld; "
                                "constantDuration=480\r\na=min-latency:4100\r\n");
        break;
    case 1:
    case 2:
        TW_LOGW(kTag, "AirPlay Audio: Audio Mode not supported: TWAudioModeUnknown, TWAudioModeL16");
        break;
    default:
        break;
    }
    if (rsaKeyText && ivText) TWStringAppendFormat(s, "a=rsaaeskey:%sa=aesiv:%s", rsaKeyText, ivText);
    TWStringAppendFormat(s, "m=video 0 RTP/AVP 97\r\na=rtmap:97 H264\r\na=fmtp:97\r\n");
    return s;
}

TWString *MVOAudioConnectionCopyTransport(int rsaStep, TWAudioMode mode, uint16_t timingPort,
                                          uint16_t controlPort)
{
    if (rsaStep == 2) return TWStringWithFormat("RTP/AVP/TCP;unicast;mode=record");
    if (rsaStep == 1)
        return TWStringWithFormat(
            "RTP/AVP/UDP;unicast;mode=screen;timing_port=%u;events;control_port=%u;redundant=2", timingPort,
            controlPort);
    if (mode == 16)
        return TWStringWithFormat(
            "RTP/AVP/UDP;unicast;mode=screen;timing_port=%u;x-events;control_port=%u;redundant=2", timingPort,
            controlPort);
    return TWStringWithFormat("RTP/AVP/UDP;unicast;mode=record;timing_port=%u;x-events;control_port=%u",
                              timingPort, controlPort);
}

bool MVOAudioConnectionParseTransport(const char *transport, MVOAudioTransportPorts *ports)
{
    *ports = MVOAudioTransportPorts{};
    if (!transport) return false;
    std::string text(transport);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        start = end + 1;
        size_t eq = part.find('=');
        if (eq == std::string::npos || part.find('=', eq + 1) != std::string::npos) continue;
        std::string key = part.substr(0, eq), value = part.substr(eq + 1);
        uint32_t *slot = key == "server_port"    ? &ports->server
                         : key == "control_port" ? &ports->control
                         : key == "timing_port"  ? &ports->timing
                         : key == "event_port"   ? &ports->event
                                                 : nullptr;
        if (!slot) continue;
        char *endp = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(value.c_str(), &endp, 10);
        if (value.empty() || *endp || errno || n > 65535 || value[0] == '-') return false;
        *slot = uint32_t(n);
    }
    return true;
}
