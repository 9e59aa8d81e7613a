// The video control: stream description, the video-control packet, the
// students' re-encoding thread and the remote's decoding thread.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "h264/TWH264Utilities.h"
#include "remote/EPRemoteVideoControlInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

const char *const kTag = "REMOTE";

static int64_t nowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static void releaseData(TWData *&data)
{
    if (data) TWObjectRelease(data);
    data = nullptr;
}

static bool sameBytes(const TWData *data, const uint8_t *bytes, uint32_t length)
{
    return data && TWDataGetLength(data) == length &&
           (length == 0 || std::memcmp(TWDataGetBytes(data), bytes, length) == 0);
}

void EPRemoteVideoControlTranscodeQueueFree(void *data)
{
    auto buffer = static_cast<TWPixelBufferRef>(data);
    TWPixelBufferSetIsLocked(buffer, false);
    TWPixelBufferRelease(buffer);
}

void EPRemoteVideoControlDecodeQueueFree(void *data)
{
    if (data) TWObjectRelease(static_cast<TWData *>(data));
}

// ---- sending side ----

void EPRemoteVideoControlH264FrameEncoderCallback(TWH264EncoderRef, TWH264EncoderStatus status,
                                                  const uint8_t *avcC, uint64_t avcCLength,
                                                  const uint8_t *frame, uint64_t frameLength, uint64_t pts,
                                                  uint64_t dts, void *context)
{
    auto *c = static_cast<EPRemoteVideoControl *>(context);
    if (status != 0 || !c || frameLength > UINT32_MAX || avcCLength > UINT32_MAX) return;
    bool changed = false;
    EPRemoteVideoControlCodecDataChangedCallback changedCallback;
    EPRemoteVideoControlEncodedFrameCallback frameCallback;
    void *owner;
    {
        std::lock_guard<std::mutex> l(c->lock);
        if (avcC && avcCLength && !sameBytes(c->codecData, avcC, uint32_t(avcCLength))) {
            releaseData(c->codecData);
            c->codecData = TWDataWithBytes(avcC, uint32_t(avcCLength));
            changed = true;
        }
        changedCallback = c->codecDataChangedCallback;
        frameCallback = c->encodedFrameCallback;
        owner = c->owner;
    }
    if (changed && changedCallback) changedCallback(c, owner);
    if (frameCallback) frameCallback(c, frame, uint32_t(frameLength), pts, dts, owner);
}

static bool isActive(EPRemoteVideoControl *c)
{
    std::lock_guard<std::mutex> l(c->threadLock);
    return c->active;
}

void EPRemoteVideoControlEncodingThread(EPRemoteVideoControl *c)
{
    TWThreadSetName("EPVideoEncode");
    int width, height, outWidth, outHeight, xOffset, yOffset;
    float rate;
    {
        std::lock_guard<std::mutex> l(c->lock);
        width = c->width;
        height = c->height;
        outWidth = c->outputWidth;
        outHeight = c->outputHeight;
        xOffset = c->xOffset;
        yOffset = c->yOffset;
        rate = c->frameRate > 0 ? c->frameRate : 15.0f;
        releaseData(c->codecData);
    }
    TW_LOGD(kTag, "Transcode thread starting. {%i, %i} Output Size: {%i, %i}", width, height, outWidth,
            outHeight);
    TWH264EncoderRef encoder = nullptr;
    int32_t result = TWH264EncoderOpen(TWH264EncodersAll, 30, 1, 0, 0, 0, float(outWidth), float(outHeight),
                                       float(outWidth), float(outHeight), TWPixelBufferTypeYUV420,
                                       EPRemoteVideoControlH264FrameEncoderCallback, nullptr, 1, c, &encoder);
    if (result != 0) {
        TW_LOGE(kTag, "Failed to initialize Transcode Encoder %i", int(result));
        encoder = nullptr;
    }
    {
        std::lock_guard<std::mutex> l(c->threadLock);
        c->encoder = encoder;
        c->starting = false;
        c->threadChanged.notify_all();
    }
    const int64_t interval = int64_t(1000000.0 / double(rate));
    for (;;) {
        {
            std::unique_lock<std::mutex> l(c->threadLock);
            if (!c->active) break;
            if (c->forceKeyFrame && encoder) TWH264EncoderForceKeyFrame(encoder);
            c->forceKeyFrame = false;
            // Paced to the frame rate: waits out the rest of the interval,
            // cut short by a stop.
            for (;;) {
                int64_t left = c->lastEncodeMicros + interval - nowMicros();
                if (left <= 0 || !c->active) break;
                c->threadChanged.wait_for(l, std::chrono::microseconds(left));
            }
            if (!c->active) break;
        }
        int32_t got = 0;
        TWQueueNode *node = TWQueueGet(c->queue, true, &got);
        if (got < 0) break;
        if (!node) continue;
        // Only the newest picture is encoded.
        while (TWQueueGetNumberOfNodes(c->queue) > 0) {
            TWQueueNode *newer = TWQueueGet(c->queue, false, &got);
            if (!newer) break;
            TWQueueNodeDestroy(node);
            node = newer;
        }
        {
            std::lock_guard<std::mutex> l(c->threadLock);
            c->lastEncodeMicros = nowMicros();
        }
        auto picture = static_cast<TWPixelBufferRef>(TWQueueNodeGetData(node));
        if ((xOffset || yOffset || outWidth != width || outHeight != height) && !c->transform) {
            TW_LOGI(kTag, "creating transcode transform.");
            c->transform = TWPixelBufferPixelTransformCreateEx(picture, TWPixelBufferTypeYUV420, outWidth,
                                                               outHeight, xOffset, yOffset);
        }
        if (encoder) {
            int32_t encoded = -1;
            if (c->transform) {
                TWPixelBufferRef converted = TWPixelBufferPixelTransform(c->transform, picture);
                if (converted) encoded = TWH264EncoderEncode(encoder, converted, c);
            } else {
                TWPixelBufferSetIsLocked(picture, true);
                encoded = TWH264EncoderEncode(encoder, picture, c);
            }
            if (encoded != 0) TW_LOGE(kTag, "Failed to transcode Video Control pixelbuffer");
        }
        TWQueueNodeDestroy(node);
    }
    TW_LOGD(kTag, "Transcode thread exiting");
    std::lock_guard<std::mutex> l(c->threadLock);
    c->active = false; // also when it left on its own (an aborted queue)
    c->stopping = false;
    c->threadChanged.notify_all();
}

// ---- receiving side ----

static void deliverPicture(EPRemoteVideoControl *c, TWPixelBufferRef picture)
{
    EPRemoteVideoControlFrameCallback callback;
    void *owner;
    {
        std::lock_guard<std::mutex> l(c->lock);
        if (!c->frameCallback || !c->enabled) return;
        if (c->preCacheCount > 1) {
            c->preCacheCount--;
            TW_LOGI(kTag, "Discarding pre-cache frame, %i remaining", c->preCacheCount);
            return;
        }
        callback = c->frameCallback;
        owner = c->owner;
    }
    callback(c, picture, owner);
}

void EPRemoteVideoControlDecoderCallback(TWH264DecoderRef, int32_t status, TWPixelBufferRef picture, void *,
                                         void *context)
{
    if (status == 0 && picture) deliverPicture(static_cast<EPRemoteVideoControl *>(context), picture);
}

void EPRemoteVideoControlTWVP8DecodedFrame(TWVP8DecoderRef, int32_t status, TWPixelBufferRef picture, void *,
                                           void *context)
{
    if (status != 0 || !picture) {
        TW_LOGE(kTag, "Failed decoding a cast VP8 frame");
        return;
    }
    deliverPicture(static_cast<EPRemoteVideoControl *>(context), picture);
}

void EPRemoteVideoControlDecodingThread(EPRemoteVideoControl *c)
{
    TWThreadSetName("EPVideoDecode");
    TW_LOGD(kTag, "Decode thread starting");
    {
        std::lock_guard<std::mutex> l(c->threadLock);
        c->starting = false;
        c->threadChanged.notify_all();
    }
    while (isActive(c)) {
        int32_t got = 0;
        TWQueueNode *node = TWQueueGet(c->queue, true, &got);
        if (got < 0) break;
        if (!node) continue;
        auto *frame = static_cast<TWData *>(TWQueueNodeGetData(node));
        if (c->decoder) {
            if (TWH264DecoderDecode(c->decoder, TWDataGetBytes(frame), TWDataGetLength(frame), 0, 0, 0,
                                    nullptr) != 0)
                TW_LOGE(kTag, "Failed decoding frame!");
        } else if (c->vp8) {
            if (TWVP8DecoderDecode(c->vp8, TWDataGetBytes(frame), TWDataGetLength(frame), 0, 0, 0, nullptr) !=
                0)
                TW_LOGE(kTag, "Failed decoding a cast vp8 frame");
        }
        TWQueueNodeDestroy(node);
    }
    TW_LOGD(kTag, "Decode thread exiting");
    std::lock_guard<std::mutex> l(c->threadLock);
    c->active = false; // also when it left on its own (an aborted queue)
    c->stopping = false;
    c->threadChanged.notify_all();
}

// Ends the worker thread and its queue (not under the control lock).
static void endWorker(EPRemoteVideoControl *c)
{
    TWQueueAbort(c->queue);
    EPRemoteVideoControlStopThread(c);
    TWQueueDestroy(c->queue);
    c->queue = nullptr;
}

static void closeDecoders(EPRemoteVideoControl *c)
{
    if (c->decoder) TWH264DecoderClose(c->decoder);
    if (c->vp8) TWVP8DecoderClose(c->vp8);
    c->decoder = nullptr;
    c->vp8 = nullptr;
}

// A number of the plist within [low, high]; false when present and outside
// or of another kind.
static bool readInt(TWDictionary *d, const char *key, int low, int high, int *out)
{
    TWObject *o = TWDictionaryObjectForCKey(d, key);
    if (!o) return true;
    if (TWObjectGetType(o) != kTWObjectTypeNumber) return false;
    // Negative integers of a property list arrive as 64-bit patterns.
    double v = TWNumberGetType(o) == kTWNumberTypeUInt64 ? double(int64_t(TWNumberUInt64Value(o)))
                                                         : TWNumberDoubleValue(o);
    if (!std::isfinite(v) || v < low || v > high) return false;
    *out = int(v);
    return true;
}

static bool readBool(TWDictionary *d, const char *key, bool *out)
{
    TWObject *o = TWDictionaryObjectForCKey(d, key);
    if (!o) return true;
    if (TWObjectGetType(o) != kTWObjectTypeNumber) return false;
    *out = TWNumberBoolValue(o);
    return true;
}

namespace {
struct Parsed {
    bool hasPlist = false;
    int width = 0, height = 0, rotation = 0, orientation = 0, dataType = 0, codecType = 0, preCache = 0;
    int xOffset = 0, yOffset = 0, thumbW = 0, thumbH = 0;
    bool locked = false, enabled = true, thumbSupported = false;
    int decodeWidth = 0, decodeHeight = 0;
};
} // namespace

static bool readPlist(const uint8_t *bytes, uint32_t length, Parsed &p)
{
    TWData *text = TWDataWithBytes(bytes, length);
    TWObject *decoded = text ? TWPlistDecode(text) : nullptr;
    if (text) TWObjectRelease(text);
    if (!decoded) return true; // not a dictionary: nothing read
    bool ok = true;
    if (TWObjectGetType(decoded) == kTWObjectTypeDictionary) {
        const int side = kEPRemoteVideoMaxSide, big = 1 << 30;
        ok = readInt(decoded, "width", 0, side, &p.width) && readInt(decoded, "height", 0, side, &p.height) &&
             readBool(decoded, "locked", &p.locked) && readBool(decoded, "enabled", &p.enabled) &&
             readInt(decoded, "rotation", -big, big, &p.rotation) &&
             readInt(decoded, "orientation", -big, big, &p.orientation) &&
             readInt(decoded, "DataType", -big, big, &p.dataType) &&
             readInt(decoded, "CodecType", -big, big, &p.codecType) &&
             readInt(decoded, "PreCacheCount", 0, kEPRemoteVideoMaxPreCache, &p.preCache) &&
             readInt(decoded, "xOffset", -side, side, &p.xOffset) &&
             readInt(decoded, "yOffset", -side, side, &p.yOffset) &&
             readInt(decoded, "thumb_w", 0, side, &p.thumbW) &&
             readInt(decoded, "thumb_h", 0, side, &p.thumbH);
        p.thumbSupported = TWDictionaryObjectForCKey(decoded, "thumb_supported") != nullptr;
        p.decodeWidth = p.width + (p.xOffset > 0 ? 2 * p.xOffset : 0);
        p.decodeHeight = p.height + (p.yOffset > 0 ? 2 * p.yOffset : 0);
        if (p.decodeWidth > kEPRemoteVideoMaxSide || p.decodeHeight > kEPRemoteVideoMaxSide) ok = false;
        p.hasPlist = ok;
    }
    TWObjectRelease(decoded);
    return ok;
}

// ---- life ----

EPRemoteVideoControl *EPRemoteVideoControlCreate(void)
{
    return new EPRemoteVideoControl;
}

void EPRemoteVideoControlDestroy(EPRemoteVideoControl *c)
{
    if (!c) return;
    {
        std::lock_guard<std::mutex> l(c->lock);
        c->frameCallback = nullptr;
        c->rawDataCallback = nullptr;
        c->codecDataChangedCallback = nullptr;
        c->encodedFrameCallback = nullptr;
        c->enabled = false;
    }
    // The thread is joined outside the control's lock: its callbacks take it.
    endWorker(c);
    releaseData(c->codecData);
    if (c->decoder) TWH264DecoderFlush(c->decoder);
    closeDecoders(c);
    if (c->encoder) TWH264EncoderClose(c->encoder);
    TWPixelBufferTransformDestroy(c->transform);
    TWPixelBufferTransformDestroy(c->thumbnailTransform);
    delete c;
}

// ---- description ----

bool EPRemoteVideoControlSetFrameInfo(EPRemoteVideoControl *c, int width, int height, int xOffset,
                                      int yOffset, int locked, int rotation, int orientation)
{
    if (!c) return false;
    std::lock_guard<std::mutex> l(c->lock);
    bool isLocked = locked == 1;
    bool changed = c->width != width || c->height != height || c->locked != isLocked ||
                   c->rotation != rotation || c->orientation != orientation || c->xOffset != xOffset ||
                   c->yOffset != yOffset;
    c->width = width;
    c->height = height;
    c->xOffset = xOffset;
    c->yOffset = yOffset;
    c->locked = isLocked;
    c->rotation = rotation;
    c->orientation = orientation;
    c->outputWidth = width;
    c->outputHeight = height;
    if (c->scaleInHalf && !c->h264Source && width % 2 == 0 && height % 2 == 0) {
        c->outputWidth = width / 2;
        c->outputHeight = height / 2;
    }
    return changed;
}

bool EPRemoteVideoControlSetAvcc(EPRemoteVideoControl *c, const uint8_t *bytes, uint32_t length)
{
    if (!c) return false;
    std::lock_guard<std::mutex> l(c->lock);
    if (!bytes || length == 0) {
        bool had = c->codecData != nullptr;
        releaseData(c->codecData);
        return had;
    }
    if (sameBytes(c->codecData, bytes, length)) return false;
    releaseData(c->codecData);
    c->codecData = TWDataWithBytes(bytes, length);
    return true;
}

bool EPRemoteVideoControlNeedsToRelay(EPRemoteVideoControl *c, const uint8_t *codecData, uint32_t length,
                                      int width, int height, int xOffset, int yOffset, bool locked)
{
    bool frame = EPRemoteVideoControlSetFrameInfo(c, width, height, xOffset, yOffset, locked ? 1 : 0, 0, 0);
    bool avcc = EPRemoteVideoControlSetAvcc(c, codecData, length);
    return frame || avcc;
}

TSPPacket *EPRemoteVideoControlPacketRepresentationPreCache(EPRemoteVideoControl *c, int preCacheCount)
{
    if (!c) return nullptr;
    TWDictionary *d = TWDictionaryWithCapacity(14);
    TWData *codec = nullptr;
    int index;
    {
        std::lock_guard<std::mutex> l(c->lock);
        index = c->deviceIndex;
        auto setInt = [d](const char *key, int value) {
            TWNumber *n = TWNumberWithSInt32Value(value);
            TWString *k = TWStringWithCString(key, 0);
            TWDictionarySetObjectForKey(d, n, k);
            TWObjectRelease(n);
            TWObjectRelease(k);
        };
        auto setBool = [d](const char *key, bool value) {
            TWNumber *n = TWNumberWithBoolValue(value);
            TWString *k = TWStringWithCString(key, 0);
            TWDictionarySetObjectForKey(d, n, k);
            TWObjectRelease(n);
            TWObjectRelease(k);
        };
        setInt("width", c->outputWidth);
        setInt("height", c->outputHeight);
        setBool("locked", c->locked);
        setBool("enabled", c->enabled);
        setInt("rotation", c->rotation);
        setInt("orientation", c->orientation);
        setInt("DataType", c->dataType);
        setInt("CodecType", 0);
        setInt("PreCacheCount", preCacheCount);
        setInt("xOffset", 0);
        setInt("yOffset", 0);
        setBool("thumb_supported", true);
        setInt("thumb_w", c->thumbnailWidth);
        setInt("thumb_h", c->thumbnailHeight);
        if (c->codecData) codec = TWDataCopy(c->codecData);
    }
    TWObject *xml = TWPlistEncode(d, kTWPlistFormatXML);
    TWObjectRelease(d);
    TSPPacket *p = nullptr;
    bool ok = xml && TSPPacketCreate(&p) == 0;
    if (ok) {
        p->version = 0;
        TSPPacketSetOpcode(p, kTSPOpcodeControl1);
        TSPPacketSetStreamID(p, uint8_t(index));
        ok = TSPPacketAddControlData(p, kEPRemoteVideoItemPlist, TWStringCString(xml),
                                     TWStringGetLength(xml)) == 0;
        if (ok && codec)
            ok = TSPPacketAddControlData(p, kEPRemoteVideoItemCodecData, TWDataGetBytes(codec),
                                         TWDataGetLength(codec)) == 0;
    }
    if (!ok) TSPPacketDestroy(&p);
    if (xml) TWObjectRelease(xml);
    if (codec) TWObjectRelease(codec);
    return p;
}

TSPPacket *EPRemoteVideoControlPacketRepresentation(EPRemoteVideoControl *c)
{
    return EPRemoteVideoControlPacketRepresentationPreCache(c, 0);
}

// ---- worker threads ----

void EPRemoteVideoControlStartThread(EPRemoteVideoControl *c, EPRemoteVideoControlThreadFunction function)
{
    if (!c || !function) return;
    std::unique_lock<std::mutex> l(c->threadLock);
    c->threadChanged.wait(l, [c] { return !c->stopping; });
    if (c->active || c->starting) return;
    if (c->worker.joinable()) {
        // A thread that has left already: collect it first.
        std::thread old = std::move(c->worker);
        l.unlock();
        old.join();
        l.lock();
    }
    c->starting = true;
    c->active = true;
    c->worker = std::thread(function, c);
}

void EPRemoteVideoControlStopThread(EPRemoteVideoControl *c)
{
    if (!c) return;
    std::thread worker;
    {
        std::unique_lock<std::mutex> l(c->threadLock);
        c->threadChanged.wait(l, [c] { return !c->starting; });
        if (c->active && !c->stopping) {
            c->stopping = true;
            c->active = false;
            c->threadChanged.notify_all();
        }
        worker = std::move(c->worker);
    }
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
        return;
    }
    worker.join();
    // Gone for certain now, whatever the thread saw of the flags.
    std::lock_guard<std::mutex> l(c->threadLock);
    c->stopping = false;
    c->active = false;
    c->threadChanged.notify_all();
}

void EPRemoteVideoControlStartEncoding(EPRemoteVideoControl *c)
{
    if (!c) return;
    {
        std::lock_guard<std::mutex> l(c->threadLock);
        if (c->worker.joinable() || c->active) return;
    }
    c->queue = TWQueueCreate(EPRemoteVideoControlTranscodeQueueFree, kTWQueueWaitForever, 10, 0);
    if (!c->queue) return;
    EPRemoteVideoControlStartThread(c, EPRemoteVideoControlEncodingThread);
}

void EPRemoteVideoControlStopEncoding(EPRemoteVideoControl *c)
{
    if (!c) return;
    bool running;
    {
        std::lock_guard<std::mutex> l(c->threadLock);
        running = c->worker.joinable() || c->active;
    }
    // Also a thread whose encoder failed to open or has not opened yet.
    if (!running && !c->encoder) return;
    endWorker(c);
    if (c->encoder) TWH264EncoderClose(c->encoder);
    c->encoder = nullptr;
    TWPixelBufferTransformDestroy(c->transform);
    c->transform = nullptr;
}

void EPRemoteVideoControlTranscodePixelBuffer(EPRemoteVideoControl *c, TWPixelBufferRef buffer)
{
    if (!c || !buffer || !c->queue) return;
    if (TWQueueGetNumberOfNodes(c->queue) >= 3) TWQueueFlush(c->queue);
    TWQueueNode *node = TWQueueNodeCreate(TWPixelBufferRetain(buffer), 0);
    if (!node) {
        TWPixelBufferRelease(buffer);
        return;
    }
    if (!TWQueuePut(c->queue, node, false)) {
        TWPixelBufferRelease(buffer);
        TWQueueNodeDestroy(node);
    }
}

void EPRemoteVideoControlSignalForKeyframe(EPRemoteVideoControl *c)
{
    if (!c) return;
    std::lock_guard<std::mutex> l(c->threadLock);
    c->forceKeyFrame = true;
}

// ---- receiving ----

EPRemoteVideoControl *EPRemoteVideoControlWithPacket(EPRemoteVideoControl *control, TSPPacket *packet)
{
    if (!packet) return nullptr;
    int count = TSPPacketGetControlMsgCount(packet);
    if (count < 0) {
        TW_LOGW(kTag, "EPVideoControlPacket without readable control items");
        return nullptr;
    }
    // Everything is read and checked before the control changes.
    static thread_local uint8_t item[kEPRemoteVideoMaxItem];
    Parsed p;
    bool haveCodec = false;
    TWData *codec = nullptr;
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        int type = TSPPacketGetControlDataType(packet, i);
        int length = TSPPacketGetControlData(packet, i, item, sizeof(item));
        if (length < 0) {
            TW_LOGW(kTag, "EPVideoControlPacket item %i refused: longer than %i bytes or cut short", i,
                    int(kEPRemoteVideoMaxItem));
            ok = false;
            break;
        }
        if (type == kEPRemoteVideoItemCodecData) {
            TW_LOGD(kTag, "EPVideoControlPacket Magic Cookie (%i bytes)...", length);
            if (codec) TWObjectRelease(codec);
            codec = TWDataWithBytes(item, uint32_t(length));
            haveCodec = true;
        } else if (type == kEPRemoteVideoItemPlist) {
            TW_LOGD(kTag, "Reading EPVideoControlPacket plist...");
            ok = readPlist(item, uint32_t(length), p);
        }
    }
    if (!ok) {
        TW_LOGW(kTag, "EPVideoControlPacket refused: an item or a size is out of bounds");
        if (codec) TWObjectRelease(codec);
        return nullptr;
    }
    EPRemoteVideoControl *c = control ? control : EPRemoteVideoControlCreate();
    bool changed;
    int dataType, codecType, decodeWidth, decodeHeight;
    bool enabled;
    {
        std::lock_guard<std::mutex> l(c->lock);
        c->deviceIndex = TSPPacketGetStreamID(packet);
        if (haveCodec) {
            if (!sameBytes(c->codecData, TWDataGetBytes(codec), TWDataGetLength(codec))) {
                releaseData(c->codecData);
                c->codecData = TWObjectRetain(codec);
                c->codecDataChanged = true;
            } else {
                c->codecDataChanged = false;
            }
        }
        if (p.hasPlist) {
            c->width = p.width;
            c->height = p.height;
            c->locked = p.locked;
            c->enabled = p.enabled;
            c->rotation = p.rotation;
            c->orientation = p.orientation;
            c->dataType = p.dataType;
            c->codecType = p.codecType;
            c->preCacheCount = p.preCache;
            c->xOffset = p.xOffset;
            c->yOffset = p.yOffset;
            if (p.thumbSupported) c->thumbnailsSupported = true;
            if (p.thumbW) c->thumbnailWidth = p.thumbW;
            if (p.thumbH) c->thumbnailHeight = p.thumbH;
            c->decodeWidth = p.decodeWidth;
            c->decodeHeight = p.decodeHeight;
            TW_LOGD(kTag,
                    "Parsed Plist for EPVideoControlPacket width:%i height: %i enabled: %i locked: %i "
                    "rotation: %i "
                    "data type: %i codec type: %i pre-cache count: %i xOffset: %i yOffset: %i rotation: %i "
                    "orientation:%i. ",
                    c->width, c->height, int(c->enabled), int(c->locked), c->rotation, c->dataType,
                    c->codecType, c->preCacheCount, c->xOffset, c->yOffset, c->rotation, c->orientation);
            TW_LOGD(kTag, "Decode Width: %i Decode Height: %i", c->decodeWidth, c->decodeHeight);
        }
        changed = c->codecDataChanged;
        dataType = c->dataType;
        codecType = c->codecType;
        enabled = c->enabled;
        decodeWidth = c->decodeWidth;
        decodeHeight = c->decodeHeight;
    }
    if (codec) TWObjectRelease(codec);
    if (changed && (c->decoder || c->vp8 || c->queue)) {
        endWorker(c);
        closeDecoders(c);
    }
    if (dataType == kEPRemoteVideoDataEncoded && enabled && changed && !c->queue) {
        bool start = false;
        if (codecType == kEPRemoteVideoCodecH264) {
            TWData *data = EPRemoteVideoControlCopyCodecData(c);
            if (data && TWDataGetLength(data) > 0) {
                start = true;
                int32_t result = TWH264DecoderOpen(
                    TWH264DecodersAll, decodeWidth, decodeHeight, TWDataGetBytes(data), TWDataGetLength(data),
                    TWPixelBufferTypeYUV420, EPRemoteVideoControlDecoderCallback, c, &c->decoder);
                if (result != 0) {
                    TW_LOGE(kTag, "Decoder failed to open: %i", int(result));
                    c->decoder = nullptr;
                }
            }
            if (data) TWObjectRelease(data);
        } else if (codecType == kEPRemoteVideoCodecVP8) {
            start = true;
            if (TWVP8DecoderOpen(0xFFFFFFFFu, decodeWidth, decodeHeight, TWPixelBufferTypeYUV420,
                                 EPRemoteVideoControlTWVP8DecodedFrame, c, &c->vp8) == 0) {
                TW_LOGD(kTag, "vp8 Decoder opened successfully");
            } else {
                TW_LOGE(kTag, "VP8Decoder failed to init.");
                c->vp8 = nullptr;
            }
        }
        if (start) {
            c->queue = TWQueueCreate(EPRemoteVideoControlDecodeQueueFree, kTWQueueWaitForever, 0, 0);
            if (c->queue) EPRemoteVideoControlStartThread(c, EPRemoteVideoControlDecodingThread);
        }
    }
    return c;
}

bool EPRemoteVideoControlDecodePacket(EPRemoteVideoControl *c, const uint8_t *payload, uint32_t size)
{
    if (!c) {
        TW_LOGE(kTag,
                "EPRemoteVideoControl: Attempting to decode a frame with no Video Control Initialized.");
        return false;
    }
    int dataType, codecType;
    EPRemoteVideoControlRawDataCallback raw;
    EPRemoteVideoControlFrameCallback frame;
    void *owner;
    {
        std::lock_guard<std::mutex> l(c->lock);
        if (!c->enabled) return false;
        dataType = c->dataType;
        codecType = c->codecType;
        raw = c->rawDataCallback;
        frame = c->frameCallback;
        owner = c->owner;
    }
    if (dataType == kEPRemoteVideoDataRaw) {
        if (raw) {
            auto *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
            if (!copy) return false;
            if (size) std::memcpy(copy, payload, size);
            raw(c, copy, size, owner);
        }
        return true;
    }
    if (dataType == kEPRemoteVideoDataPixelBuffer) {
        if (frame) {
            TWPixelBufferRef buffer = TWPixelBufferFromByteStream(payload, size);
            if (buffer) {
                frame(c, buffer, owner);
                TWPixelBufferRelease(buffer);
            }
        }
        return true;
    }
    if (dataType != kEPRemoteVideoDataEncoded) return true;
    if (codecType == kEPRemoteVideoCodecVP8 && !c->vp8) {
        TW_LOGE(kTag, "EPRemoteVideoControl: Attempting to decode a frame with no vp8 Decoder Initialized.");
        return false;
    }
    if (codecType == kEPRemoteVideoCodecH264 && !c->decoder) {
        TW_LOGE(kTag, "EPRemoteVideoControl: Attempting to decode a frame with no Decoder Initialized.");
        return false;
    }
    if (!c->queue || !payload || size == 0) return false;
    if (codecType == kEPRemoteVideoCodecH264 && TWQueueGetNumberOfNodes(c->queue) > 5 &&
        TWH264FrameIsKeyframe(payload, size))
        TWQueueFlush(c->queue);
    TWData *copy = TWDataWithBytes(payload, size);
    TWQueueNode *node = copy ? TWQueueNodeCreate(copy, size) : nullptr;
    if (!node || !TWQueuePut(c->queue, node, false)) {
        if (node) TWQueueNodeDestroy(node);
        if (copy) TWObjectRelease(copy);
        return false;
    }
    return true;
}

// ---- fields ----

#define EPV_SET(Name, field, Type)                                                                           \
    void EPRemoteVideoControlSet##Name(EPRemoteVideoControl *c, Type value)                                  \
    {                                                                                                        \
        if (!c) return;                                                                                      \
        std::lock_guard<std::mutex> l(c->lock);                                                              \
        c->field = value;                                                                                    \
    }
EPV_SET(Owner, owner, void *)
EPV_SET(FrameCallback, frameCallback, EPRemoteVideoControlFrameCallback)
EPV_SET(RawDataCallback, rawDataCallback, EPRemoteVideoControlRawDataCallback)
EPV_SET(DeviceIndex, deviceIndex, int)
EPV_SET(Enabled, enabled, bool)
EPV_SET(ScaleInHalf, scaleInHalf, bool)
EPV_SET(DataType, dataType, int)
#undef EPV_SET

void EPRemoteVideoControlSetEncoderCallbacks(EPRemoteVideoControl *c,
                                             EPRemoteVideoControlCodecDataChangedCallback codecDataChanged,
                                             EPRemoteVideoControlEncodedFrameCallback encodedFrame)
{
    if (!c) return;
    std::lock_guard<std::mutex> l(c->lock);
    c->codecDataChangedCallback = codecDataChanged;
    c->encodedFrameCallback = encodedFrame;
}

#define EPV_GET(Name, field, Type)                                                                           \
    Type EPRemoteVideoControl##Name(EPRemoteVideoControl *c)                                                 \
    {                                                                                                        \
        if (!c) return Type();                                                                               \
        std::lock_guard<std::mutex> l(c->lock);                                                              \
        return c->field;                                                                                     \
    }
EPV_GET(GetDeviceIndex, deviceIndex, int)
EPV_GET(IsEnabled, enabled, bool)
EPV_GET(GetDataType, dataType, int)
EPV_GET(GetCodecType, codecType, int)
EPV_GET(GetPreCacheCount, preCacheCount, int)
EPV_GET(ThumbnailsSupported, thumbnailsSupported, bool)
#undef EPV_GET

#define EPV_PAIR(Name, a, b)                                                                                 \
    void EPRemoteVideoControl##Name(EPRemoteVideoControl *c, int *x, int *y)                                 \
    {                                                                                                        \
        int first = 0, second = 0;                                                                           \
        if (c) {                                                                                             \
            std::lock_guard<std::mutex> l(c->lock);                                                          \
            first = c->a;                                                                                    \
            second = c->b;                                                                                   \
        }                                                                                                    \
        if (x) *x = first;                                                                                   \
        if (y) *y = second;                                                                                  \
    }
EPV_PAIR(GetFrameSize, width, height)
EPV_PAIR(GetOutputSize, outputWidth, outputHeight)
EPV_PAIR(GetDecodeSize, decodeWidth, decodeHeight)
EPV_PAIR(GetOffsets, xOffset, yOffset)
EPV_PAIR(GetThumbnailSize, thumbnailWidth, thumbnailHeight)
#undef EPV_PAIR

TWData *EPRemoteVideoControlCopyCodecData(EPRemoteVideoControl *c)
{
    if (!c) return nullptr;
    std::lock_guard<std::mutex> l(c->lock);
    return c->codecData ? TWDataCopy(c->codecData) : nullptr;
}
