// The client's video packets: each device's video control decodes its frames
// into the has-video-frame callback.
#include <cstdlib>

#include "remote/EPRemoteClientInternal.h"
#include "remote/EPRemoteVideoControl.h"
#include "twfoundation/logger/TWLog.h"

namespace {

void onVideoFrame(EPRemoteVideoControl *control, TWPixelBufferRef frame, void *owner)
{
    auto *client = static_cast<EPRemoteClient *>(owner);
    if (client->hasVideoFrame)
        client->hasVideoFrame(client, EPRemoteVideoControlGetDeviceIndex(control), frame, client->context);
}

void onRawFrame(EPRemoteVideoControl *control, uint8_t *bytes, uint32_t size, void *owner)
{
    auto *client = static_cast<EPRemoteClient *>(owner);
    if (client->hasJPEGFrame)
        client->hasJPEGFrame(client, EPRemoteVideoControlGetDeviceIndex(control), bytes, size,
                             client->context);
    std::free(bytes);
}
} // namespace

void _EPRemoteClientHandleVideoControl(EPRemoteClient *client, TSPPacket *packet)
{
    uint8_t index = TSPPacketGetStreamID(packet);
    if (index >= kEPRemoteClientVideoSlots) return;
    EPRemoteVideoControl *control = client->videoControls[index];
    const bool fresh = control == nullptr;
    if (fresh) {
        control = EPRemoteVideoControlCreate();
        EPRemoteVideoControlSetOwner(control, client);
        EPRemoteVideoControlSetFrameCallback(control, onVideoFrame);
        EPRemoteVideoControlSetRawDataCallback(control, onRawFrame);
    }
    if (!EPRemoteVideoControlWithPacket(control, packet)) {
        if (fresh) EPRemoteVideoControlDestroy(control);
        return;
    }
    client->videoControls[index] = control;
    if (client->gotVideoControl) client->gotVideoControl(client, index, client->context);
    if (!EPRemoteVideoControlIsEnabled(control)) {
        client->videoControls[index] = nullptr;
        EPRemoteVideoControlDestroy(control);
    }
}

void _EPRemoteClientHandleVideoData(EPRemoteClient *client, TSPPacket *packet)
{
    uint8_t index = TSPPacketGetStreamID(packet);
    if (index >= kEPRemoteClientVideoSlots || !client->videoControls[index]) return;
    const uint8_t *payload = TSPPacketGetPayload(packet);
    uint32_t size = TSPPacketGetPayloadSize(packet);
    if (client->hasEncodedFrame) client->hasEncodedFrame(client, index, payload, size, client->context);
    EPRemoteVideoControlDecodePacket(client->videoControls[index], payload, size);
}

void _EPRemoteClientReleaseVideo(EPRemoteClient *client)
{
    for (EPRemoteVideoControl *&control : client->videoControls) {
        EPRemoteVideoControlDestroy(control);
        control = nullptr;
    }
    client->multicast = nullptr;
}
