// The record behind CastRTPSourceStream, for the stream's own code and tests.
#pragma once

#include <vector>

#include "rtp/CastRTPSourceStream.h"

struct evp_cipher_ctx_st;

// The payload bytes of one queued frame (encrypted when encryption is on),
// which its packets' castPayload point into.
struct CastRTPFrameBytes {
    uint8_t *bytes;
    size_t capacity;
};

struct CastRTPSourceStream {
    uint32_t ssrc;
    uint8_t payloadType;
    uint16_t sequenceNumber;
    uint32_t lastFrameId;
    uint32_t lastAckedFrameId;
    uint32_t lastSentFrameId;
    CastRTPOutboundPacket *frames[256];
    CastRTPOutboundPacket *sendCursor;
    uint32_t unsentPacketCount;
    int32_t maxFramesInFlight;
    CastMissingFramePacket *missingList;
    int32_t dupAckCount;
    struct timeval lastAckedSendTime;
    uint8_t encryptionEnabled;
    uint8_t aesIvMask[16];
    struct evp_cipher_ctx_st *cipher; // AES-128-CTR with the key set
    uint8_t counterBlock[16];
    const struct timeval *startTime;
    struct timeval creationTime; // the RTP clock origin when the owner gives none
    CastRTPSourceStreamTimestampCallback timestampCallback;
    uint32_t lastRtpTimestamp;
    uint32_t packetsSent;
    uint32_t octetsSent;
    uint32_t senderReportCount;
    struct timeval nextSenderReportTime;
    double pacingMicrosecondsPerByte;
    uint32_t pacingSampleOctets;
    struct timeval pacingSampleTime;
    struct timeval pacingDeadline;
    CastRTPSourceStreamSendCallback sendCallback;
    CastRTPSourceStreamPiecesSendCallback piecesSendCallback; // NULL: whole datagrams only
    void *sendContext;
    // The bytes of the frame in each ring slot, when its packets were made here.
    CastRTPFrameBytes frameBytes[256];
    // Buffers of destroyed frames, kept for the next frames.
    std::vector<CastRTPFrameBytes> spareFrameBytes;
    // A datagram put together for the whole-datagram callback.
    uint8_t datagram[kRTPMaxPacketLength];
    // Packets of destroyed chains, kept for the next frames.
    std::vector<CastRTPOutboundPacket *> sparePackets;
};
