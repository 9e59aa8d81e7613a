#include "mvcli/MVCLILoopbackReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <openssl/crypto.h>

#include "h264/TWH264Decoder.h"
#include "h264/TWH264FFmpegDecoder.h"
#include "h264/TWPixelBuffer.h"
#include "high-level-airplay-units/PacketFormats/airplay_videopacket.h"
#include "high-level-airplay-units/TWAirPlayClientSession.h"
#include "pairing/AirPlayPairing.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr const char *kTag = "MVCLI";
constexpr size_t kMaxPendingFrames = 1024;
constexpr uint32_t kMaxPayload = 64u << 20;
constexpr uint32_t kVideoStreamType = 110;

int ListenLoopback(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

uint64_t FrameDigest(const uint8_t *data, uint64_t length) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(data), length)) ^ length;
}

double Milliseconds(const timeval &from, const timeval &to) {
    return double(to.tv_sec - from.tv_sec) * 1000.0 + double(to.tv_usec - from.tv_usec) / 1000.0;
}

}  // namespace

struct MVCLILoopbackReceiver {
    MVOHTTPHeaderSettings *settings = nullptr;
    MVCLILoopbackReceiverKeyCallback keyCallback = nullptr;
    void *context = nullptr;

    int sessionListener = -1;
    int dataListener = -1;
    uint16_t sessionPort = 0;
    uint16_t dataPort = 0;
    std::atomic<bool> stopping{false};
    std::thread sessionThread;
    std::thread readerThread;
    std::atomic<int> dataConnection{-1};
    std::atomic<TWAirPlayClientSession *> session{nullptr};

    // Reader state (reader thread only).
    airplay_cipher_context *cipher = nullptr;
    TWH264DecoderRef decoder = nullptr;
    std::vector<uint8_t> avcC;

    std::mutex lock;  // guards everything below
    MVCLILoopbackReceiverStats stats{0, 0, 0, 0, 0, -1};
    std::unordered_map<uint64_t, timeval> pending;
    std::vector<double> latencies;
};

namespace {

void SetupStream(TWAirPlayClientSession *, uint32_t type, TWDictionary *, uint16_t *dataPort, TWDictionary *,
                 void *context) {
    auto *r = static_cast<MVCLILoopbackReceiver *>(context);
    if (type == kVideoStreamType) *dataPort = r->dataPort;
}
void RecordStream(TWAirPlayClientSession *, uint32_t, int, int, void *) {}
void TeardownStream(TWAirPlayClientSession *, uint32_t, void *) {}

// What GET /info answers: one display of the given size, not overscanned,
// as a television or a receiver on a computer screen shows itself; the
// sender sizes the mirrored picture by it.
const uint32_t kDisplayWidth = 1920, kDisplayHeight = 1080;

TWDictionary *InfoWithDisplay(uint32_t width, uint32_t height) {
    TWDictionary *display = TWDictionaryWithCapacity(6);
    auto set = [](TWDictionary *d, const char *key, TWObject *value) {
        TWString *k = TWStringWithCString(key, 0);
        TWDictionarySetObjectForKey(d, value, (TWObject *)k);
        TWObjectRelease((TWObject *)k);
        TWObjectRelease(value);
    };
    set(display, "width", (TWObject *)TWNumberWithUInt32Value(width));
    set(display, "height", (TWObject *)TWNumberWithUInt32Value(height));
    set(display, "widthPixels", (TWObject *)TWNumberWithUInt32Value(width));
    set(display, "heightPixels", (TWObject *)TWNumberWithUInt32Value(height));
    set(display, "refreshRate", (TWObject *)TWNumberWithDoubleValue(60.0));
    set(display, "overscanned", (TWObject *)TWNumberWithBoolValue(0));
    TWArray *displays = TWArrayWithCapacity(1);
    TWArrayAddObject(displays, (TWObject *)display);
    TWObjectRelease((TWObject *)display);
    TWDictionary *info = TWDictionaryWithCapacity(1);
    set(info, "displays", (TWObject *)displays);
    return info;
}

void ServeSession(MVCLILoopbackReceiver *r) {
    TWThreadSetName("MV CLI Session");
    pollfd p{r->sessionListener, POLLIN, 0};
    while (!r->stopping) {
        int ready = poll(&p, 1, 100);
        if (ready < 0) return;
        if (ready == 0) continue;
        int fd = accept4(r->sessionListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        TWAirPlayClientSession *s = nullptr;
        TWString *endpoint = TWStringWithCString(("mvcli-loopback-" + std::to_string(r->sessionPort)).c_str(), 0);
        TWAirPlayClientSessionForEndpoint(&s, endpoint, kTWAirPlayClientSessionRoleReceiver, r->settings, fd, 0,
                                          nullptr, nullptr, nullptr, nullptr, r, true);
        TWStringRelease(endpoint);
        if (!s) {
            close(fd);
            return;
        }
        TWAirPlayClientSessionSetSetupStreamCallback(s, SetupStream);
        TWAirPlayClientSessionSetRecordStreamCallback(s, RecordStream);
        TWAirPlayClientSessionSetTeardownStreamCallback(s, TeardownStream);
        TWDictionary *info = InfoWithDisplay(kDisplayWidth, kDisplayHeight);
        TWAirPlayClientSessionSetInfoReply(s, info);
        TWObjectRelease((TWObject *)info);
        TWAirPlayClientSessionStart(s);
        r->session = s;
        return;  // one sender
    }
}

bool ReadAll(MVCLILoopbackReceiver *r, int fd, uint8_t *to, size_t n) {
    while (n) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (r->stopping) return false;
        if (ready <= 0) {
            if (ready < 0) return false;
            continue;
        }
        ssize_t got = recv(fd, to, n, 0);
        if (got <= 0) return false;
        to += got;
        n -= size_t(got);
    }
    return true;
}

void Decoded(TWH264DecoderRef, int32_t status, TWPixelBufferRef picture, void *, void *context) {
    auto *r = static_cast<MVCLILoopbackReceiver *>(context);
    std::lock_guard<std::mutex> hold(r->lock);
    if (status != 0 || !picture) {
        r->stats.framesUndecodable++;
        return;
    }
    r->stats.framesReceived++;
    r->stats.width = TWPixelBufferGetWidth(picture);
    r->stats.height = TWPixelBufferGetHeight(picture);
}

void TakeCodecData(MVCLILoopbackReceiver *r, const std::vector<uint8_t> &payload) {
    if (payload == r->avcC && r->decoder) return;
    r->avcC = payload;
    if (r->decoder) {
        TWH264DecoderReopen(&r->decoder, r->avcC.data(), r->avcC.size());
    } else {
        TWH264DecoderOpen(TWH264DecodersAll, 0, 0, r->avcC.data(), r->avcC.size(), TWPixelBufferTypeYUV420, Decoded,
                          r, &r->decoder);
    }
    if (!r->decoder) TW_LOGW(kTag, "The loopback receiver could not open an H.264 decoder");
}

void TakeVideo(MVCLILoopbackReceiver *r, std::vector<uint8_t> &payload, int64_t index) {
    int32_t cipherType;
    {
        std::lock_guard<std::mutex> hold(r->lock);
        cipherType = r->stats.cipher;
    }
    if (cipherType < 0) {
        uint8_t key[32] = {}, iv[16] = {};
        cipherType = r->keyCallback ? r->keyCallback(key, iv, r->context) : 0;
        if (cipherType == 1 && AES_CTR_INIT(&r->cipher, key, iv) != 0) cipherType = -2;
        OPENSSL_cleanse(key, sizeof(key));
        std::lock_guard<std::mutex> hold(r->lock);
        r->stats.cipher = cipherType;
    }
    if (cipherType == 1) {
        AES_CTR_UPDATE(r->cipher, payload.data(), payload.size(), payload.data());
    } else if (cipherType != 0) {
        std::lock_guard<std::mutex> hold(r->lock);
        r->stats.framesUndecodable++;
        return;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    {
        std::lock_guard<std::mutex> hold(r->lock);
        r->stats.bytesReceived += payload.size();
        auto found = r->pending.find(FrameDigest(payload.data(), payload.size()));
        if (found != r->pending.end()) {
            r->latencies.push_back(Milliseconds(found->second, now));
            r->pending.erase(found);
        }
    }
    if (!r->decoder) {
        std::lock_guard<std::mutex> hold(r->lock);
        r->stats.framesUndecodable++;
        return;
    }
    TWH264DecoderDecode(r->decoder, payload.data(), payload.size(), index, index, 1, nullptr);
}

void ReadPackets(MVCLILoopbackReceiver *r) {
    TWThreadSetName("MV CLI Reader");
    pollfd p{r->dataListener, POLLIN, 0};
    int ready = 0;
    while (!r->stopping && (ready = poll(&p, 1, 100)) == 0) {
    }
    if (r->stopping || ready < 0) return;
    int fd = accept4(r->dataListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    r->dataConnection = fd;
    uint8_t header[kMVMirrorHeaderSize];
    std::vector<uint8_t> payload;
    int64_t index = 0;
    while (ReadAll(r, fd, header, sizeof(header))) {
        uint32_t length;
        std::memcpy(&length, header, 4);
        if (length > kMaxPayload) break;
        payload.resize(length);
        if (length && !ReadAll(r, fd, payload.data(), length)) break;
        if (header[4] == kMVMirrorPacketCodecData)
            TakeCodecData(r, payload);
        else if (header[4] == kMVMirrorPacketVideo)
            TakeVideo(r, payload, index++);
    }
    if (r->decoder) TWH264DecoderFlush(r->decoder);
}

}  // namespace

MVCLILoopbackReceiver *MVCLILoopbackReceiverCreate(MVOHTTPHeaderSettings *settings,
                                                   MVCLILoopbackReceiverKeyCallback key, void *context) {
    auto *r = new MVCLILoopbackReceiver;
    r->settings = settings;
    r->keyCallback = key;
    r->context = context;
    r->sessionListener = ListenLoopback(&r->sessionPort);
    r->dataListener = ListenLoopback(&r->dataPort);
    if (r->sessionListener < 0 || r->dataListener < 0) {
        TW_LOGE(kTag, "The loopback receiver could not listen on 127.0.0.1");
        MVCLILoopbackReceiverDestroy(r);
        return nullptr;
    }
    TWH264FFmpegDecoderRegister();
    r->sessionThread = std::thread(ServeSession, r);
    r->readerThread = std::thread(ReadPackets, r);
    return r;
}

void MVCLILoopbackReceiverDestroy(MVCLILoopbackReceiver *r) {
    if (!r) return;
    r->stopping = true;
    if (r->sessionThread.joinable()) r->sessionThread.join();
    if (r->readerThread.joinable()) r->readerThread.join();
    if (TWAirPlayClientSession *s = r->session.exchange(nullptr)) {
        TWAirPlayClientSessionClearCallbacks(s);
        TWAirPlayClientSessionManagerRemoveSession(s);
        TWAirPlayClientSessionRelease(s);
    }
    if (r->dataConnection >= 0) close(r->dataConnection);
    if (r->sessionListener >= 0) close(r->sessionListener);
    if (r->dataListener >= 0) close(r->dataListener);
    if (r->decoder) TWH264DecoderClose(r->decoder);
    if (r->cipher) AES_CTR_FINAL(r->cipher);
    delete r;
}

uint16_t MVCLILoopbackReceiverGetPort(MVCLILoopbackReceiver *r) { return r ? r->sessionPort : 0; }

MVCLILoopbackReceiverStats MVCLILoopbackReceiverGetStats(MVCLILoopbackReceiver *r) {
    std::lock_guard<std::mutex> hold(r->lock);
    return r->stats;
}

void MVCLILoopbackReceiverNoteSentFrame(MVCLILoopbackReceiver *r, const uint8_t *frame, uint64_t length,
                                        struct timeval captureTime) {
    if (!r || !frame) return;
    uint64_t digest = FrameDigest(frame, length);
    std::lock_guard<std::mutex> hold(r->lock);
    if (r->pending.size() >= kMaxPendingFrames) r->pending.clear();  // frames the receiver never got
    r->pending[digest] = captureTime;
}

std::vector<double> MVCLILoopbackReceiverCopyLatencies(MVCLILoopbackReceiver *r) {
    std::lock_guard<std::mutex> hold(r->lock);
    return r->latencies;
}
