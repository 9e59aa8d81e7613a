#include "high-level-airplay-units/PacketFormats/airplay_audiopacket.h"

namespace {

void putBE16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void putBE32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

void init_mv_audio_data_pkt(uint8_t *packet)
{
    packet[0] = 0x80;
    packet[1] = 0x60;
}

void init_mv_audio_cntrl_pkt(uint8_t *packet, bool first)
{
    packet[0] = first ? 0x90 : 0x80;
    packet[1] = 0xD4;
    packet[2] = 0x00;
    packet[3] = 0x04;
}

void init_mv_audio_resync_pkt(uint8_t *packet)
{
    packet[0] = 0x80;
    packet[1] = 0xD5;
}

void MVAudioDataHeaderFill(uint8_t header[kMVAudioRTPHeaderSize], uint16_t sequence, uint32_t rtpTime)
{
    init_mv_audio_data_pkt(header);
    putBE16(header + 2, sequence);
    putBE32(header + 4, rtpTime);
    putBE32(header + 8, 0);
}

void MVAudioSyncPacketFill(uint8_t packet[kMVAudioSyncPacketSize], bool first, uint32_t announcedTime,
                           uint32_t latency, uint32_t seconds, uint32_t microseconds)
{
    init_mv_audio_cntrl_pkt(packet, first);
    putBE32(packet + 4, announcedTime - latency);
    putBE32(packet + 8, seconds);
    putBE32(packet + 12,
            uint32_t(double(microseconds > 999999 ? 999999 : microseconds) / 1000000.0 * 4294967295.0));
    putBE32(packet + 16, announcedTime);
}

bool MVAudioRetransmitRequestParse(const uint8_t *bytes, size_t length, uint16_t *firstSequence,
                                   uint16_t *count)
{
    if (!bytes || length < kMVAudioRetransmitRequestSize || bytes[0] != 0x80 || bytes[1] != 0xD5)
        return false;
    *firstSequence = uint16_t((bytes[4] << 8) | bytes[5]);
    *count = uint16_t((bytes[6] << 8) | bytes[7]);
    return true;
}

void MVAudioRetransmitAnswerHeaderFill(uint8_t header[kMVAudioRetransmitAnswerHeaderSize])
{
    header[0] = 0x80;
    header[1] = 0xD6;
    header[2] = 0x00;
    header[3] = 0x01;
}
