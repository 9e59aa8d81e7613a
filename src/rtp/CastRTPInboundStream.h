// CastRTPInboundStream: the receiving half of Cast streaming. It takes the
// Cast RTP packets of one stream, reassembles and decrypts frames, schedules
// each complete frame for playout at its capture time plus the target delay,
// answers the sender with acknowledgement/loss feedback, receiver and extended
// reports and picture loss indications, and hands due frames to its owner
// from its scheduler thread "Cast RTP In".
//
// Every packet count, packet id, length and frame id from the network is
// checked before use; memory per frame and per ring is bounded. One mutex
// guards the stream and is never held while a callback runs. Callbacks end
// when CastRTPInboundStreamShutdownScheduler (or Destroy) returns, except the
// feedback sent from inside CastRTPInboundStreamAddRTPPacket, which runs on
// the caller's thread before that call returns.
//
// Local times (playout, task times, CastRTPInboundStreamGetLocalTimeForPacket)
// are timevals of the monotonic clock.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "rtp/RTCPPacket.h"
#include "rtp/RTPPacket.h"
#include "twfoundation/TWObject.h"

typedef struct CastRTPInboundStream CastRTPInboundStream;
typedef struct CastRTPFrame CastRTPFrame;

// A compound RTCP datagram for the sender.
typedef void (*CastRTPInboundStreamFeedbackCallback)(CastRTPInboundStream *stream, const uint8_t *bytes,
                                                     size_t length, void *context);
// A frame due for playout, lent for the call (retain it to keep it); gap is
// true when frames before it were skipped or dropped.
typedef void (*CastRTPInboundStreamFrameReadyCallback)(CastRTPInboundStream *stream, void *context,
                                                       CastRTPFrame *frame, bool gap);
typedef void (*CastRTPInboundStreamStalledCallback)(CastRTPInboundStream *stream, void *context);
typedef void (*CastRTPInboundStreamTaskCallback)(CastRTPInboundStream *stream, void *context);

enum : uint32_t {
    kCastRTPInboundMaxPacketsPerFrame = 2048,    // about 3 MB of frame
    kCastRTPInboundMaxBufferedBytes = 48u << 20, // every frame of the ring together
    kCastRTPInboundSchedulerIntervalMicroseconds = 10000,
};

// A stream made by CastRTPInboundStreamInit.
CastRTPInboundStream *CastRTPInboundStreamCreate(uint32_t maxFramesPerPass);
// Stops the scheduler, cleans and frees the stream. Not from the stream's own
// callbacks.
void CastRTPInboundStreamDestroy(CastRTPInboundStream *stream);
// Empties the frame ring and starts over: last acknowledged frame 0xFFFFFFFF,
// nothing delivered, no clock anchor. Not while the scheduler runs.
void CastRTPInboundStreamInit(CastRTPInboundStream *stream, uint32_t maxFramesPerPass);
// Releases the key strings and the ring's frames. Not while the scheduler runs.
void CastRTPInboundStreamClean(CastRTPInboundStream *stream);

// Our own SSRC, the sender's (packets of any other SSRC are dropped), the RTP
// clock rate (90000 video, 48000 audio) and the target delay in milliseconds.
void CastRTPInboundStreamConfigure(CastRTPInboundStream *stream, uint32_t ssrc, uint32_t senderSsrc,
                                   uint32_t clockRate, uint16_t targetDelayMilliseconds);
// The key and IV mask as two hex strings of 32 digits (copied).
void CastRTPInboundStreamSetAESKeyAndIVMask(CastRTPInboundStream *stream, const char *keyHex,
                                            const char *ivMaskHex);
// Decodes the strings and expands the key; false (encryption off) otherwise.
bool CastRTPInboundStreamInitAES(CastRTPInboundStream *stream);
// Counter block = IV mask with bytes 8-11 XOR the big-endian frame id.
void CastRTPInboundStreamUpdateAESIV(CastRTPInboundStream *stream, uint32_t frameId32);

// Takes the packet over (it is destroyed when dropped or when its frame goes).
void CastRTPInboundStreamAddRTPPacket(CastRTPInboundStream *stream, CastRTPPacket *packet);
void CastRTPInboundStreamAddRTCPSenderReport(CastRTPInboundStream *stream,
                                             const RTCPPacketSenderReport *report);
// Local (monotonic) time at which the sender's RTP timestamp falls.
void CastRTPInboundStreamGetLocalTimeForPacket(CastRTPInboundStream *stream, uint32_t rtpTimestamp,
                                               struct timeval *time);

void CastRTPInboundStreamSendAckNackFeedback(CastRTPInboundStream *stream, bool force);
void CastRTPInboundStreamSendPLI(CastRTPInboundStream *stream);
bool CastRTPInboundStreamWriteReceiverReportStatisticsToRTCPPacket(CastRTPInboundStream *stream,
                                                                   RTCPPacketBuffer *buffer);
bool CastRTPInboundStreamWriteExtendedReportToRTCPPacket(CastRTPInboundStream *stream,
                                                         RTCPPacketBuffer *buffer);
// RFC 3550 reception statistics: sequence numbers, received count, jitter.
// arrival is a monotonic time (NULL: now).
void CastRTPInboundStreamUpdateStatisticsWithRTPPacket(CastRTPInboundStream *stream, const RTPPacket *packet,
                                                       const struct timeval *arrival);

bool CastRTPInboundStreamLaunchScheduler(CastRTPInboundStream *stream);
void CastRTPInboundStreamShutdownScheduler(CastRTPInboundStream *stream);
// Sets (or with a NULL callback clears) the one-shot task the scheduler runs
// once the monotonic time has passed (NULL time: at once).
void CastRTPInboundStreamScheduleExternalTask(CastRTPInboundStream *stream,
                                              CastRTPInboundStreamTaskCallback callback, void *context,
                                              const struct timeval *time);
void CastRTPInboundStreamSetSendFeedbackCallback(CastRTPInboundStream *stream,
                                                 CastRTPInboundStreamFeedbackCallback callback,
                                                 void *context);
void CastRTPInboundStreamSetFrameReadyCallback(CastRTPInboundStream *stream,
                                               CastRTPInboundStreamFrameReadyCallback callback,
                                               void *context);
void CastRTPInboundStreamSetStalledCallback(CastRTPInboundStream *stream,
                                            CastRTPInboundStreamStalledCallback callback, void *context);
void CastRTPInboundStreamSetDetectStalls(CastRTPInboundStream *stream, bool detect);

// Counters as unsigned numbers: "TotalPackets", "LargestWitnessedFrameID",
// "LargestAckedFrameID", "FrameQueue", "PktsReceived", "AckNacksSent",
// "PLIsSent", "DupAckNacksSent", "CurMissingPkts", "DupOrOldPkts",
// "FrameQOverwrites", "FrameQPktsTooLate", "NewFramesCreated",
// "CorruptTimestamps", "DupPktsInFrame", "LastAssembleDecryptTime",
// "FramesSkippedForKeyFrame", "DeltaPipelineDrops", "PipelineDrops",
// "DeltaFramesDroppedMissingKey", "FramelessPasses", "Stalls",
// "LastEmitCBTime", "LastEmitDejitterTime", "LastEmitLateness",
// "LastEmitTotalDelay" (times in microseconds).
TWDictionary *CastRTPInboundStreamGetPerfSnapshot(CastRTPInboundStream *stream);

// Frames: reference-counted, count 1 at creation.
CastRTPFrame *CastRTPFrameCreate(uint16_t packetCount);
CastRTPFrame *CastRTPFrameRetain(CastRTPFrame *frame);
void CastRTPFrameRelease(CastRTPFrame *frame);
// Clears the frame's slot and missing time and releases the ring's reference.
void CastRTPInboundStreamRemoveFrame(CastRTPInboundStream *stream, CastRTPFrame *frame);
// Concatenates the packets' Cast payloads in packet order and decrypts them
// from the frame's counter block; false while packets are missing.
bool CastRTPFrameAssembleAndDecrypt(CastRTPInboundStream *stream, CastRTPFrame *frame);
// The assembled bytes (NULL before assembly).
const uint8_t *CastRTPFrameGetBytes(const CastRTPFrame *frame, size_t *length);
uint32_t CastRTPFrameGetFrameID(const CastRTPFrame *frame);
bool CastRTPFrameIsKeyFrame(const CastRTPFrame *frame);
uint32_t CastRTPFrameGetRTPTimestamp(const CastRTPFrame *frame);
