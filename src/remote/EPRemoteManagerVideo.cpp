// The host's video relay: controls per device, video-control packets and
// frames to the admitted director and students.
#include <cstdlib>
#include <cstring>

#include "h264/TWH264Utilities.h"
#include "h264/TWPixelBufferTransform.h"
#include "remote/EPRemoteManagerInternal.h"
#include "remote/EPRemoteManagerVideo.h"
#include "remote/EPRemoteVideoControlInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "REMOTE";

bool validIndex(int index)
{
    return index >= 0 && index < kEPRemoteVideoDeviceCount;
}

// Lock held: queues the packet on every admitted link of the target; students
// under their lock for the device.
void queueVideoLocked(EPRemoteManager *m, int target, int device, TSPPacket *packet)
{
    if (!packet) return;
    if ((target == kEPRemoteTargetDirector || target == kEPRemoteTargetEveryone) && m->director &&
        m->director->authorized)
        _EPRemoteQueueLocked(m->director, packet);
    if (target > 0 || target == kEPRemoteTargetEveryone || target == kEPRemoteTargetStudents)
        for (EPConnectedRemote *s : m->students)
            if ((target < 0 || s->tag == target) && s->authorized) {
                std::lock_guard<std::mutex> d(s->deviceLocks[device]);
                _EPRemoteQueueLocked(s, packet);
            }
}

void sendVideo(EPRemoteManager *m, int target, int device, TSPPacket *packet)
{
    {
        std::lock_guard<std::mutex> l(m->lock);
        queueVideoLocked(m, target, device, packet);
    }
    TSPPacketDestroy(&packet);
}

TSPPacket *framePacket(int device, const uint8_t *bytes, uint32_t length, bool key)
{
    TSPPacket *p = nullptr;
    if (TSPPacketCreate(&p) != 0) return nullptr;
    p->version = 0;
    TSPPacketSetOpcode(p, kTSPOpcodeStream1);
    TSPPacketSetStreamID(p, uint8_t(device));
    TSPPacketSetMulticastMode(p, kTSPMulticastOnly);
    // Known to the sender, which drops queued video back to a key frame.
    TSPPacketSetIsKeyframe(p, key);
    if (TSPPacketSetPayload(p, bytes, length) != 0) TSPPacketDestroy(&p);
    return p;
}

} // namespace

bool _EPRemoteVideoControlTranscodes(EPRemoteVideoControl *c, bool alwaysTranscode)
{
    std::lock_guard<std::mutex> l(c->lock);
    return c->transcode || (alwaysTranscode && !c->h264Source);
}

void EPRemoteManagerVideoTranscodeResolutionChangedCallback(EPRemoteVideoControl *control, void *manager)
{
    auto *m = static_cast<EPRemoteManager *>(manager);
    if (!m || !control) return;
    sendVideo(m, kEPRemoteTargetStudents, EPRemoteVideoControlGetDeviceIndex(control),
              EPRemoteVideoControlPacketRepresentationPreCache(control, 0));
}

void EPRemoteManagerVideoTranscodeHasFrameCallback(EPRemoteVideoControl *control, const uint8_t *bytes,
                                                   uint32_t length, uint64_t, uint64_t, void *manager)
{
    auto *m = static_cast<EPRemoteManager *>(manager);
    if (!m || !control) return;
    int device = EPRemoteVideoControlGetDeviceIndex(control);
    if (!validIndex(device)) return;
    sendVideo(m, kEPRemoteTargetStudents, device,
              framePacket(device, bytes, length, TWH264FrameIsKeyframe(bytes, length)));
}

void EPRemoteManagerDeviceResolutionChanged(EPRemoteManager *m, int index, int width, int height, int xOffset,
                                            int yOffset, int rotation, int orientation, bool locked,
                                            const uint8_t *codecData, int codecDataLength, int codecType,
                                            bool transcode, bool h264Source, uint8_t sourceTag)
{
    if (!m || !validIndex(index) || width < 0 || height < 0) return;
    if (width % 4 || height % 4) {
        width -= width % 4;
        height -= height % 4;
    }
    TW_LOGI(kTag, "Stream of device %i announced: %ix%i", index, width, height);
    std::lock_guard<std::mutex> v(m->videoLock);
    bool scaleInHalf, alwaysTranscode;
    int dataType, students;
    bool director;
    {
        std::lock_guard<std::mutex> l(m->lock);
        scaleInHalf = m->scaleInHalf;
        alwaysTranscode = m->alwaysTranscode;
        dataType = m->videoDataType;
        students = m->studentCount;
        director = m->director && m->director->set && m->director->qos;
    }
    EPRemoteVideoControl *c = m->videoControls[index];
    bool sizeChanged = true;
    if (!c) {
        c = EPRemoteVideoControlCreate();
        EPRemoteVideoControlSetScaleInHalf(c, scaleInHalf);
        EPRemoteVideoControlSetDeviceIndex(c, index);
        EPRemoteVideoControlSetOwner(c, m);
        EPRemoteVideoControlSetEncoderCallbacks(c, EPRemoteManagerVideoTranscodeResolutionChangedCallback,
                                                EPRemoteManagerVideoTranscodeHasFrameCallback);
        m->videoControls[index] = c;
    } else {
        std::lock_guard<std::mutex> l(c->lock);
        sizeChanged = c->width != width || c->height != height;
        if (c->codecType == codecType && !sizeChanged && c->rotation == rotation && !c->codecData) return;
    }
    EPRemoteVideoControlStopEncoding(c);
    if (sizeChanged) {
        TWPixelBufferTransformDestroy(c->thumbnailTransform);
        c->thumbnailTransform = nullptr;
    }
    {
        std::lock_guard<std::mutex> l(c->lock);
        c->sourceTag = sourceTag;
        c->transcode = transcode;
        c->h264Source = h264Source;
        c->codecType = codecType;
        c->dataType = dataType;
        c->relayCountdown = 0;
    }
    EPRemoteVideoControlSetFrameInfo(c, width, height, xOffset, yOffset, locked ? 1 : 0, rotation,
                                     orientation);
    if (_EPRemoteVideoControlTranscodes(c, alwaysTranscode)) {
        if (students > 0) EPRemoteVideoControlStartEncoding(c);
        if (director)
            sendVideo(m, kEPRemoteTargetDirector, index, EPRemoteVideoControlPacketRepresentation(c));
        return;
    }
    EPRemoteVideoControlSetAvcc(c, codecData, codecDataLength > 0 ? uint32_t(codecDataLength) : 0);
    sendVideo(m, kEPRemoteTargetEveryone, index, EPRemoteVideoControlPacketRepresentation(c));
}

void EPRemoteManagerSendFrame(EPRemoteManager *m, int index, const uint8_t *frame, uint32_t length, uint64_t)
{
    if (!m || !validIndex(index) || !frame || length == 0) return;
    std::lock_guard<std::mutex> v(m->videoLock);
    bool alwaysTranscode;
    {
        std::lock_guard<std::mutex> l(m->lock);
        if (!m->director && m->studentCount == 0) return;
        alwaysTranscode = m->alwaysTranscode;
    }
    EPRemoteVideoControl *c = m->videoControls[index];
    if (!c) {
        TW_LOGW(kTag,
                "EPRemoteManager: Attempt to send raw video frame with an uninitiallized video control");
        return;
    }
    if (_EPRemoteVideoControlTranscodes(c, alwaysTranscode)) return;
    const bool key = TWH264FrameIsKeyframe(frame, length);
    TSPPacket *packet = framePacket(index, frame, length, key);
    if (!packet) return;
    {
        std::lock_guard<std::mutex> l(m->lock);
        for (EPConnectedRemote *s : m->students) {
            if (!s->authorized || !s->qos) continue;
            if (s->waitingForKeyFrame) {
                if (!key) continue;
                s->waitingForKeyFrame = false;
            }
            std::lock_guard<std::mutex> d(s->deviceLocks[index]);
            _EPRemoteQueueLocked(s, packet);
        }
        // Only an admitted director gets the screen.
        if (m->sendEncodedFramesToDirector && m->director && m->director->authorized)
            _EPRemoteQueueLocked(m->director, packet);
    }
    TSPPacketDestroy(&packet);
}

bool EPRemoteManagerHasVideoControlForClient(EPRemoteManager *m, int index)
{
    if (!m || !validIndex(index)) return false;
    std::lock_guard<std::mutex> v(m->videoLock);
    return m->videoControls[index] != nullptr;
}

void EPRemoteManagerSendThumbnail(EPRemoteManager *m, TWData *jpeg, int width, int height, int index)
{
    if (!m || !jpeg || !validIndex(index) || !EPRemoteManagerDirectorSupportsThumbnailImages(m)) return;
    TW_LOGI(kTag, "Sending thumbnail of size: %i for client: %i", int(TWDataGetLength(jpeg)), index);
    std::lock_guard<std::mutex> v(m->videoLock);
    if (EPRemoteVideoControl *c = m->videoControls[index]) {
        bool changed;
        {
            std::lock_guard<std::mutex> l(c->lock);
            changed = c->thumbnailWidth != width || c->thumbnailHeight != height;
            c->thumbnailWidth = width;
            c->thumbnailHeight = height;
        }
        if (changed)
            sendVideo(m, kEPRemoteTargetDirector, index, EPRemoteVideoControlPacketRepresentation(c));
    }
    TWDictionary *data = TWDictionaryWithCapacity(2);
    TWNumber *number = TWNumberWithSInt32Value(index);
    TWDictionarySetObjectForKey(data, jpeg, TWSTR("thumb"));
    TWDictionarySetObjectForKey(data, number, TWSTR("clientIdx"));
    EPConnectedRemote *director = nullptr;
    {
        std::lock_guard<std::mutex> l(m->lock);
        if (m->director && m->director->authorized) {
            director = m->director;
            _EPRemoteRetainLocked(director);
        }
    }
    if (director) _EPRemoteSendToLink(m, director, "DeviceThumbnail", data);
    _EPRemoteRelease(director);
    TWObjectRelease(number);
    TWObjectRelease(data);
}

void EPRemoteManagerSendDecodedPixelBuffer(EPRemoteManager *m, int index, TWPixelBufferRef buffer)
{
    if (!m || !validIndex(index) || !buffer) return;
    std::lock_guard<std::mutex> v(m->videoLock);
    bool alwaysTranscode, authorized;
    int students, major;
    {
        std::lock_guard<std::mutex> l(m->lock);
        if (!m->director && m->studentCount == 0) return;
        alwaysTranscode = m->alwaysTranscode;
        students = m->studentCount;
        authorized = m->director && m->director->authorized;
        major = m->director ? m->director->version[0] : 0;
    }
    EPRemoteVideoControl *c = m->videoControls[index];
    if (!c) return;
    if (_EPRemoteVideoControlTranscodes(c, alwaysTranscode) && students > 0)
        EPRemoteVideoControlTranscodePixelBuffer(c, buffer);
    int dataType, width, height, x, y;
    {
        std::lock_guard<std::mutex> l(c->lock);
        if (c->relayCountdown > 0) {
            c->relayCountdown--;
            return;
        }
        c->relayCountdown = 30;
        dataType = c->dataType;
        width = c->width;
        height = c->height;
        x = c->xOffset;
        y = c->yOffset;
    }
    if (!authorized) return;
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    if (dataType == kEPRemoteVideoDataPixelBuffer) {
        bytes = TWPixelBufferToByteStream(buffer, &size);
    } else if (dataType == kEPRemoteVideoDataRaw && major <= 2) {
        // Packed RGB rows (3 bytes a pixel) at the frame size, from the offsets.
        bool ready = TWPixelBufferGetType(buffer) == TWPixelBufferTypeRGB24 && x == 0 && y == 0;
        TWPixelBufferRef rgb = buffer;
        if (!ready) {
            if (!c->thumbnailTransform)
                c->thumbnailTransform =
                    TWPixelBufferPixelTransformCreateEx(buffer, TWPixelBufferTypeRGB24, width, height, x, y);
            rgb = TWPixelBufferPixelTransform(c->thumbnailTransform, buffer);
        }
        if (rgb && TWPixelBufferGetPlane(rgb, 0)) {
            const uint32_t w = TWPixelBufferGetWidth(rgb), h = TWPixelBufferGetHeight(rgb);
            const uint64_t row = uint64_t(w) * 3, total = row * h;
            if (total && total <= UINT32_MAX && uint64_t(TWPixelBufferGetStride(rgb, 0)) >= row &&
                (bytes = static_cast<uint8_t *>(std::malloc(total)))) {
                for (uint32_t r = 0; r < h; r++)
                    std::memcpy(bytes + r * row,
                                TWPixelBufferGetPlane(rgb, 0) + size_t(r) * TWPixelBufferGetStride(rgb, 0),
                                row);
                size = uint32_t(total);
            }
        }
    }
    if (!bytes) return;
    TSPPacket *packet = nullptr;
    {
        std::lock_guard<std::mutex> l(m->lock);
        if (m->director && m->director->authorized && m->director->connection &&
            TSPConnectionNewPacket(m->director->connection, &packet) == 0) {
            TSPPacketSetOpcode(packet, kTSPOpcodeStream1);
            TSPPacketSetStreamID(packet, uint8_t(index));
            if (TSPPacketSetPayload(packet, bytes, size) == 0) _EPRemoteQueueLocked(m->director, packet);
        }
    }
    TSPPacketDestroy(&packet);
    std::free(bytes);
}

void EPRemoteManagerDisableVideoForClient(EPRemoteManager *m, int index, uint8_t sourceTag)
{
    if (!m || !validIndex(index)) return;
    std::lock_guard<std::mutex> v(m->videoLock);
    EPRemoteVideoControl *c = m->videoControls[index];
    if (!c) return;
    {
        std::lock_guard<std::mutex> l(c->lock);
        if (c->sourceTag != sourceTag) return;
        c->enabled = false;
    }
    m->videoControls[index] = nullptr;
    TWPixelBufferTransformDestroy(c->thumbnailTransform);
    c->thumbnailTransform = nullptr;
    sendVideo(m, kEPRemoteTargetEveryone, index, EPRemoteVideoControlPacketRepresentation(c));
    EPRemoteVideoControlDestroy(c);
}

// ---- hooks of the manager ----

void _EPRemoteSendVideoControls(EPRemoteManager *m, EPConnectedRemote *student)
{
    std::lock_guard<std::mutex> v(m->videoLock);
    TW_LOGI(kTag, "Sending the video controls to the admitted %s", student ? "student" : "director");
    // Never the callback lock here: a disconnected callback under way holds
    // it while the screen capture stops, and the capture's encoder thread
    // waits for the video lock held here.
    bool alwaysTranscode, wantsPreCache;
    {
        std::lock_guard<std::mutex> l(m->lock);
        alwaysTranscode = m->alwaysTranscode;
        wantsPreCache = m->wantsPreCache != nullptr;
    }
    for (int i = 0; i < kEPRemoteVideoDeviceCount; i++) {
        EPRemoteVideoControl *c = m->videoControls[i];
        if (!c || !EPRemoteVideoControlIsEnabled(c)) continue;
        if (!student) {
            sendVideo(m, kEPRemoteTargetDirector, i, EPRemoteVideoControlPacketRepresentation(c));
            continue;
        }
        if (!wantsPreCache) continue;
        const bool transcodes = _EPRemoteVideoControlTranscodes(c, alwaysTranscode);
        if (transcodes) {
            EPRemoteVideoControlSignalForKeyframe(c);
            EPRemoteVideoControlStartEncoding(c);
        }
        bool h264Source, hasCodec;
        {
            std::lock_guard<std::mutex> l(c->lock);
            h264Source = c->h264Source;
            hasCodec = c->codecData != nullptr;
        }
        if ((transcodes || h264Source) && hasCodec) {
            TSPPacket *packet = EPRemoteVideoControlPacketRepresentationPreCache(c, 0);
            {
                std::lock_guard<std::mutex> l(m->lock);
                if (student->attached && student->authorized) {
                    std::lock_guard<std::mutex> d(student->deviceLocks[i]);
                    _EPRemoteQueueLocked(student, packet);
                }
            }
            TSPPacketDestroy(&packet);
        }
    }
}

void _EPRemoteVideoStopEncoders(EPRemoteManager *m)
{
    std::lock_guard<std::mutex> v(m->videoLock);
    for (EPRemoteVideoControl *c : m->videoControls)
        if (c && EPRemoteVideoControlIsEnabled(c)) EPRemoteVideoControlStopEncoding(c);
}

void _EPRemoteVideoDestroyControls(EPRemoteManager *m)
{
    std::lock_guard<std::mutex> v(m->videoLock);
    for (EPRemoteVideoControl *&c : m->videoControls) {
        EPRemoteVideoControlDestroy(c);
        c = nullptr;
    }
}
