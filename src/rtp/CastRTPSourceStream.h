// CastRTPSourceStream: one outgoing Cast streaming media stream (one SSRC, one
// payload type). It turns whole encoded frames into AES-128-CTR encrypted Cast
// RTP packets, keeps the packets of up to 256 recent frames for retransmission,
// limits the frames in flight, hands packets to the owner's send callback one
// at a time, retransmits what the receiver reports missing, writes RTCP sender
// reports, derives RTP timestamps from capture times and measures its send
// rate for pacing.
//
// The stream has no lock and no thread: the owner calls every function below
// under its own queue lock, and the send callback runs inside those calls.
// Times are wall-clock timevals (gettimeofday).
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "rtp/RTCPPacket.h"
#include "rtp/RTPPacket.h"
#include "twfoundation/TWObject.h"

typedef struct CastRTPSourceStream CastRTPSourceStream;

// Bytes sent (> 0), or <= 0 on failure; sendContext comes first.
typedef int64_t (*CastRTPSourceStreamSendCallback)(void *sendContext, const uint8_t *bytes, size_t length);
// The same for a media packet in two pieces, the datagram being header
// followed by payload (payloadLength may be 0).
typedef int64_t (*CastRTPSourceStreamPiecesSendCallback)(void *sendContext, const uint8_t *header,
                                                         size_t headerLength, const uint8_t *payload,
                                                         size_t payloadLength);
// The RTP timestamp of a time; advance stores it as the stream's latest.
typedef uint32_t (*CastRTPSourceStreamTimestampCallback)(CastRTPSourceStream *stream,
                                                         const struct timeval *time, bool advance);

// One packet of a queued frame, linked to the frame's next packet. A packet
// the stream made holds its serialised headers in packet.rtp.buffer, and its
// castPayload points into the frame's bytes, which the stream keeps while the
// frame is in the ring; a chain handed in by AddToQueue holds whole
// datagrams. serializedLength is the datagram's length either way.
typedef struct CastRTPOutboundPacket {
    CastRTPPacket packet;
    struct CastRTPOutboundPacket *next;
    uint32_t sendCount;
    uint32_t frameId32;
    struct timeval lastSendTime;
    int32_t skipCount;
} CastRTPOutboundPacket;

// A packet the receiver reported lost. An all-packets node's packetId is the
// next packet of the frame to resend (starting at 0).
typedef struct CastMissingFramePacket {
    uint32_t frameId;
    uint16_t packetId;
    struct CastMissingFramePacket *next;
    uint8_t allPackets;
} CastMissingFramePacket;

enum : int32_t { kCastRTPMaxFramesInFlight = 255 };

// Primes the timestamp clock, draws a random starting sequence number (NULL
// when the random source fails) and, when both are given, takes the 16-byte
// IV mask and the first 16 bytes of the key (encryption on; NULL when either
// is shorter). startTime is the owner's RTP clock origin, shared by its
// streams, and must outlive the stream. maxFramesInFlight is 1..255.
CastRTPSourceStream *CastRTPSourceStreamCreate(uint32_t ssrc, uint8_t payloadType, const TWData *aesKey,
                                               const TWData *aesIvMask,
                                               CastRTPSourceStreamSendCallback sendCallback,
                                               void *sendContext, const struct timeval *startTime,
                                               CastRTPSourceStreamTimestampCallback timestampCallback,
                                               int32_t maxFramesInFlight);
// Frees every queued frame, the missing list and the stream.
void CastRTPSourceStreamDestroy(CastRTPSourceStream *stream);

// Admits, encrypts and packetises one frame; a frame of 0 bytes is ignored.
// captureTime NULL means now. Frames that do not fit the window are dropped
// (a key frame first replaces frames queued but not yet sent).
void CastRTPSourceAddFrameToQueue(CastRTPSourceStream *stream, const uint8_t *data, size_t length,
                                  const struct timeval *captureTime, bool isKeyFrame);
// Puts a chain in slot frameId & 0xFF (the stream takes it over), destroying
// what was there; answers 1.
int CastRTPSourceStreamAddToQueue(CastRTPSourceStream *stream, uint32_t frameId, CastRTPOutboundPacket *chain,
                                  void *reserved, const struct timeval *captureTime);
uint32_t CastRTPSourceStreamUnsentPacketCount(const CastRTPSourceStream *stream);
// (lastFrameId - lastAckedFrameId) / (maxFramesInFlight x 0.9).
double CastRTPSourceStreamGetOutputBufferFill(const CastRTPSourceStream *stream);

// Sends the next new packet; the callback's result, 0 when nothing is due.
int64_t CastRTPSourceStreamSendNextFromQueue(CastRTPSourceStream *stream, const struct timeval *now);
// Retransmits one reported-missing packet; resendGuard NULL means no guard.
int64_t CastRTPSourceStreamSendNextFromMissingQueue(CastRTPSourceStream *stream, const struct timeval *now,
                                                    const struct timeval *resendGuard);
int64_t CastRTPSourceSendSenderReport(CastRTPSourceStream *stream, const struct timeval *now);
// One report with each of the first hundred packets, then one every 500 ms.
int64_t CastRTPSourceStreamSendSenderReportIfNeeded(CastRTPSourceStream *stream, const struct timeval *now);

// Timestamp callbacks: audio 48 kHz in 10 ms frames, video 90 kHz.
uint32_t CastRTPSourceStreamGetAudioRTPTimestamp(CastRTPSourceStream *stream, const struct timeval *time,
                                                 bool advance);
uint32_t CastRTPSourceStreamGetVideoRTPTimestamp(CastRTPSourceStream *stream, const struct timeval *time,
                                                 bool advance);

// Acknowledgement handling for a feedback message naming this stream's SSRC:
// records the losses, moves the acknowledged frame on, kicks on repeated
// acknowledgements and trims the missing list. An acknowledgement of a frame
// never queued is ignored.
void CastRTPSourceStreamHandleAckNack(CastRTPSourceStream *stream, const CastRTCPSegmentAckNack *feedback);
// Adds the packets a feedback message names to the missing list. Frames not
// held in the ring and packet ids past the frame's count are not recorded.
void CastRTCPSegmentAckNackGetAllMissing(const CastRTCPSegmentAckNack *feedback, CastRTPSourceStream *stream);
// The link at which a node for (frameId, packetId) belongs in the missing
// list, or NULL when it must not be added. packetId 0xFFFF asks for an
// all-packets node.
CastMissingFramePacket **CastRTPSourceStreamFindSpotForMissing(CastRTPSourceStream *stream, uint32_t frameId,
                                                               uint16_t packetId);

CastMissingFramePacket *CastMissingFramePacketCreate(void);
// Frees the node, and with all the nodes after it.
void CastMissingFramePacketDestroy(CastMissingFramePacket *node, bool all);
CastRTPOutboundPacket *CastRTPOutboundPacketCreate(void);
// Destroys the packet and every packet after it; answers how many of them
// were never sent.
uint32_t CastRTPOutboundPacketDestroy(CastRTPOutboundPacket *packet, void *reserved);

// Media packets (first sends and resends) go to this callback, with the
// stream's send context, in place of the send callback: the headers and the
// frame's bytes then reach the owner apart, not copied together first.
// Sender reports still go to the send callback. NULL goes back to it.
void CastRTPSourceStreamSetPiecesSendCallback(CastRTPSourceStream *stream,
                                              CastRTPSourceStreamPiecesSendCallback callback);

// What the owner's send loop reads and sets.
uint32_t CastRTPSourceStreamGetSSRC(const CastRTPSourceStream *stream);
void CastRTPSourceStreamSetPacingMicrosecondsPerByte(CastRTPSourceStream *stream, double microsecondsPerByte);
struct timeval CastRTPSourceStreamGetPacingDeadline(const CastRTPSourceStream *stream);
struct timeval CastRTPSourceStreamGetLastAckedSendTime(const CastRTPSourceStream *stream);
// 90 gives ten more sender reports in step with packets.
void CastRTPSourceStreamSetSenderReportCount(CastRTPSourceStream *stream, uint32_t count);
uint32_t CastRTPSourceStreamGetLastFrameId(const CastRTPSourceStream *stream);
uint32_t CastRTPSourceStreamGetLastAckedFrameId(const CastRTPSourceStream *stream);
uint32_t CastRTPSourceStreamGetLastSentFrameId(const CastRTPSourceStream *stream);
