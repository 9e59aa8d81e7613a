#include "audio-tools/linux/TWAudioConverter.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "twfoundation/logger/TWLog.h"

namespace {

const char *kTag = "AUDIOENCOD";

char StatusByte(int32_t status, int shift) {
    int c = int((uint32_t(status) >> shift) & 0xff);
    return std::isprint(c) ? char(c) : '.';
}

} // namespace

bool TWAudioConverter::open(const TWAudioFormat &input, const TWAudioFormat &output,
                            std::unique_ptr<TWAudioPacketCodec> codec) {
    input_ = input;
    output_ = output;
    bool isFloat = (input.formatFlags & kTWAudioFormatFlagIsFloat) != 0;
    if (codec == nullptr || input.sampleRate <= 0 || output.sampleRate <= 0 || input.channels <= 0 ||
        output.channels <= 0 || (isFloat ? input.bitsPerChannel != 32 : input.bitsPerChannel != 16)) {
        TW_LOGE(kTag, "Unsupported input format: %d Hz, %d channels, %d bits, flags %d", input.sampleRate,
                input.channels, input.bitsPerChannel, input.formatFlags);
        return false;
    }
    sampleBytes_ = isFloat ? 4 : 2;
    inputFrameBytes_ = size_t(input.channels) * size_t(sampleBytes_);
    pendingFrameBytes_ = size_t(output.channels) * size_t(sampleBytes_);
    if (input.sampleRate != output.sampleRate || input.channels != output.channels) {
        TWAudioResampler::Status status =
            resampler_.open(input.sampleRate, input.channels, output.sampleRate, output.channels, isFloat);
        if (status != TWAudioResampler::kOK) {
            TW_LOGE(kTag, "Could not set up the input resampler (%d Hz %d ch to %d Hz %d ch)", input.sampleRate,
                    input.channels, output.sampleRate, output.channels);
            return false;
        }
        pendingRate_ = output.sampleRate;
    } else {
        pendingFrameBytes_ = inputFrameBytes_;
        pendingRate_ = input.sampleRate;
    }
    size_t packetBytes = size_t(codec->framesPerPacket()) * pendingFrameBytes_;
    if (packetBytes > kStagingBytes) {
        TW_LOGE(kTag, "A packet of %d frames does not fit the staging buffer", codec->framesPerPacket());
        return false;
    }
    pending_.assign(std::max(size_t(output.sampleRate) * 8, packetBytes * 4), 0);
    pendingBytes_ = 0;
    staging_.assign(kStagingBytes, 0);
    codec_ = std::move(codec);
    TW_LOGD(kTag, "encoded frame size: %i", codec_->maxPacketSize());
    return true;
}

void TWAudioConverter::encode(const uint8_t *bytes, uint32_t count, struct timeval time, TWTimestamp timestamp,
                              uint64_t value) {
    // Packets of this call start with the samples still held from earlier
    // calls (in the pending buffer, at its rate, and inside the resampler),
    // so the first one is dated back by their duration; each further packet
    // is one packet's duration later.
    int64_t baseMicros = int64_t(time.tv_sec) * 1000000 + int64_t(time.tv_usec);
    uint32_t held = heldFrames();
    if (held > 0) {
        baseMicros -= int64_t(held) * 1000000 / pendingRate_;
    }
    baseMicros -= resampler_.heldMicros();
    uint32_t packetIndex = 0;
    bool failed = false;
    size_t offset = 0;
    drain(baseMicros, packetIndex, timestamp, value, failed);
    while (!failed && offset < count && bytes != nullptr) {
        size_t freeBytes = pending_.size() - pendingBytes_;
        if (resampler_.isOpen()) {
            int inFrames = int((count - offset) / inputFrameBytes_);
            if (inFrames == 0) {
                break; // a partial frame cannot be resampled
            }
            int freeFrames = int(freeBytes / pendingFrameBytes_);
            int take = inFrames;
            while (take > 1 && resampler_.maxOutputFrames(take) > freeFrames) {
                take /= 2;
            }
            int produced = resampler_.convert(pending_.data() + pendingBytes_, freeFrames, bytes + offset, take);
            if (produced < 0) {
                TW_LOGE(kTag, "Failed to resample encoder input: %i", produced);
                return;
            }
            pendingBytes_ += size_t(produced) * pendingFrameBytes_;
            offset += size_t(take) * inputFrameBytes_;
        } else {
            size_t take = std::min(freeBytes, count - offset);
            std::memcpy(pending_.data() + pendingBytes_, bytes + offset, take);
            pendingBytes_ += take;
            offset += take;
        }
        drain(baseMicros, packetIndex, timestamp, value, failed);
    }
}

void TWAudioConverter::drain(int64_t baseMicros, uint32_t &packetIndex, TWTimestamp timestamp, uint64_t value,
                             bool &failed) {
    const size_t need = size_t(codec_->framesPerPacket()) * pendingFrameBytes_;
    size_t start = 0;
    for (;;) {
        const uint8_t *packet = nullptr;
        uint32_t length = 0;
        int status = codec_->receive(&packet, &length);
        if (status == 0) {
            int64_t micros = baseMicros + int64_t(packetIndex) * codec_->framesPerPacket() * 1000000 /
                                              output_.sampleRate;
            packetIndex++;
            struct timeval packetTime;
            packetTime.tv_sec = time_t(micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000));
            packetTime.tv_usec = suseconds_t(micros - int64_t(packetTime.tv_sec) * 1000000);
            if (callback_ != nullptr) {
                callback_(handle_, packet, length, packetTime, timestamp, value, context_);
            }
            continue;
        }
        if (status != TWAudioPacketCodec::kNeedsMoreInput) {
            TW_LOGE(kTag, "Error Post Compress: %08x - %c%c%c%c", uint32_t(status), StatusByte(status, 24),
                    StatusByte(status, 16), StatusByte(status, 8), StatusByte(status, 0));
            failed = true;
            break;
        }
        if (pendingBytes_ - start < need) {
            break; // more input is needed
        }
        std::memcpy(staging_.data(), pending_.data() + start, need);
        start += need;
        status = codec_->send(staging_.data());
        if (status < 0) {
            TW_LOGE(kTag, "Error Post Compress: %08x - %c%c%c%c", uint32_t(status), StatusByte(status, 24),
                    StatusByte(status, 16), StatusByte(status, 8), StatusByte(status, 0));
            failed = true;
            break;
        }
    }
    if (start > 0) {
        std::memmove(pending_.data(), pending_.data() + start, pendingBytes_ - start);
        pendingBytes_ -= start;
    }
}
