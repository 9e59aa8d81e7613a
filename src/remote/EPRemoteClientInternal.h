// Inside the remote-control client.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "remote/EPRemoteClient.h"
#include "socket-set/TWSocketSet.h"
#include "tarnwick-streaming-protocol/TSPConnection.h"
#include "tarnwick-streaming-protocol/TSPQOSManager.h"
#include "twfoundation/TWKVStore.h"

struct EPRemoteClient {
    std::mutex lock; // the link's fields
    std::condition_variable changed;
    std::string storeName;
    TWKVStore *store = nullptr;
    EVP_PKEY *key = nullptr;
    TWString *publicKeyText = nullptr;

    EPRemoteVideoControl *videoControls[kEPRemoteClientVideoSlots] = {};
    TSPMulticastManager *multicast = nullptr; // the multicast receiver's, when there is one

    TWSocketSet *set = nullptr; // retained while the link lives
    TSPConnection *connection = nullptr;
    TSPQOSManager *qos = nullptr;
    SSL_CTX *tlsContext = nullptr;
    SSL *tlsSession = nullptr;
    std::string pinName; // "host:port" of the link
    std::string peerFingerprint;
    bool setDone = true;
    bool closingLocally = false;

    TWArray *deviceList = nullptr;
    TWDictionary *layout = nullptr;
    TWString *pairCode = nullptr;
    TWString *name = nullptr;
    TWString *versionText = nullptr;
    bool authorized = false;
    bool connected = false;

    void *context = nullptr;
    EPRemoteClientCallback needsToPair = nullptr, pairingDenied = nullptr, connectedCallback = nullptr;
    EPRemoteClientDisconnectedCallback disconnected = nullptr;
    EPRemoteClientCallback deviceListUpdated = nullptr, layoutUpdated = nullptr;
    EPRemoteClientCodeCallback gotPLCode = nullptr;
    EPRemoteClientCommandCallback receivedCommand = nullptr;
    EPRemoteClientDeviceCallback gotVideoControl = nullptr;
    EPRemoteClientBytesCallback hasEncodedFrame = nullptr;
    EPRemoteClientFrameCallback hasVideoFrame = nullptr;
    EPRemoteClientBytesCallback hasThumbnail = nullptr, hasJPEGFrame = nullptr;
    EPRemoteClientDataCallback hasMDNSRecords = nullptr, hasLessondeckInfo = nullptr,
                               hasLessondeckJS = nullptr;
    void *browserContext = nullptr;
    EPRemoteClientBrowserCallback browserListing = nullptr, browserIcons = nullptr;
};

// Queues a packet on the link's sender (copied); nothing without a link.
void _EPRemoteClientQueue(EPRemoteClient *client, TSPPacket *packet);

// Hooks of the video relay (EPRemoteClientVideo.cpp), on the receive thread.
void _EPRemoteClientHandleVideoControl(EPRemoteClient *client, TSPPacket *packet);
void _EPRemoteClientHandleVideoData(EPRemoteClient *client, TSPPacket *packet);
// Multicast (EPRemoteClientMulticast.cpp), on the receive thread: an opcode-13
// packet from the link, and a datagram from the group (tag 147) or item 8.
void _EPRemoteClientHandleMulticast(EPRemoteClient *client, TSPPacket *packet);
void _EPRemoteClientMulticastDatagram(EPRemoteClient *client, const uint8_t *bytes, size_t length);
// Handles a complete packet as if read from the link.
void _EPRemoteClientDispatch(EPRemoteClient *client, TSPPacket *packet);
// At disconnect: every video control and the multicast receiver go.
void _EPRemoteClientReleaseVideo(EPRemoteClient *client);
