// The client's video and multicast packets. The video relay and the multicast
// receiver are not part of this build: their packets are logged and dropped,
// and the slots stay empty.
#include "remote/EPRemoteClientInternal.h"
#include "twfoundation/logger/TWLog.h"

namespace {
const char *const kTag = "REMOTE";
}

void _EPRemoteClientHandleVideoControl(EPRemoteClient *, TSPPacket *packet)
{
    if (TSPPacketGetStreamID(packet) >= kEPRemoteClientVideoSlots) return;
    TW_LOGD(kTag, "Video control for device %i dropped: no video relay", int(TSPPacketGetStreamID(packet)));
}

void _EPRemoteClientHandleVideoData(EPRemoteClient *client, TSPPacket *packet)
{
    uint8_t index = TSPPacketGetStreamID(packet);
    if (index >= kEPRemoteClientVideoSlots || !client->videoControls[index]) return;
}

void _EPRemoteClientHandleMulticastControl(EPRemoteClient *, TSPPacket *packet)
{
    if (TSPPacketGetControlMsgCount(packet) < 1) {
        TW_LOGW(
            kTag,
            "Remote client sent less than one controls in a multicast control packet - invalid, ignoring");
        return;
    }
    TW_LOGD(kTag, "Multicast control dropped: no multicast receiver");
}

void _EPRemoteClientReleaseVideo(EPRemoteClient *client)
{
    for (EPRemoteVideoControl *&control : client->videoControls)
        control = nullptr;
    client->multicast = nullptr;
}
