// The AirPlay audio connection's UDP packets (big-endian):
//   RTP data packet, to the data port: 0x80 0x60, u16 sequence, u32 RTP
//     timestamp (44100 Hz), u32 SSRC 0, then one (encrypted) audio frame.
//   Sync packet, 20 bytes, to the control port: 0x90 (first after
//     negotiation) or 0x80, 0xD4, 0x00 0x04, u32 announced timestamp minus the
//     latency, u32 seconds and u32 fraction of the frame's time, u32 announced
//     timestamp.
//   Retransmit request, from the receiver on the control port: 0x80 0xD5,
//     2 bytes not read, u16 first missing sequence number, u16 count.
//   Retransmit answer, to the control port: 0x80 0xD6, 2 bytes 0x00 0x01,
//     then the stored RTP data packet whole.
// These functions only fill or read caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t {
    kMVAudioRTPHeaderSize = 12,
    kMVAudioSyncPacketSize = 20,
    kMVAudioRetransmitRequestSize = 8,
    kMVAudioRetransmitAnswerHeaderSize = 4,
};

// Bytes 0x80 0x60.
void init_mv_audio_data_pkt(uint8_t *packet);
// 0x90 (first) or 0x80, then 0xD4 0x00 0x04.
void init_mv_audio_cntrl_pkt(uint8_t *packet, bool first);
// 0x80 0xD5: the marker of a retransmit request (the sender never sends one).
void init_mv_audio_resync_pkt(uint8_t *packet);

// The whole 12-byte RTP header: 0x80 0x60, sequence, timestamp, SSRC 0.
void MVAudioDataHeaderFill(uint8_t header[kMVAudioRTPHeaderSize], uint16_t sequence, uint32_t rtpTime);
// The whole 20-byte sync packet; the fraction is usec / 1e6 * 4294967295.0, truncated.
void MVAudioSyncPacketFill(uint8_t packet[kMVAudioSyncPacketSize], bool first, uint32_t announcedTime,
                           uint32_t latency, uint32_t seconds, uint32_t microseconds);
// Reads a retransmit request; false when the bytes are shorter than 8 or do
// not begin 0x80 0xD5.
bool MVAudioRetransmitRequestParse(const uint8_t *bytes, size_t length, uint16_t *firstSequence,
                                   uint16_t *count);
// The 4-byte header of a retransmit answer (0x80 0xD6 0x00 0x01); the stored
// RTP packet follows it.
void MVAudioRetransmitAnswerHeaderFill(uint8_t header[kMVAudioRetransmitAnswerHeaderSize]);
