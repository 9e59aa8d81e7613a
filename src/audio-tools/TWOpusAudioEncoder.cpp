#include "audio-tools/TWOpusAudioEncoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "audio-tools/TWAudioResampler.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *kTag = "AUDIOENCOD";
constexpr size_t kCarryBytes = 65536;
constexpr size_t kMaxPacketBytes = 8192;

} // namespace

struct TWOpusAudioEncoder {
    TWAudioFormat input{};
    TWAudioFormat output{};
    TWAudioEncoderHasFrameCallback callback = nullptr;
    void *context = nullptr;
    OpusEncoder *opus = nullptr;
    TWAudioResampler resampler;
    std::vector<uint8_t> carry; // samples not yet encoded, output rate and channels
    size_t carryBytes = 0;
    std::vector<uint8_t> packet;

    ~TWOpusAudioEncoder() {
        if (opus != nullptr) {
            opus_encoder_destroy(opus);
        }
    }
};

TWOpusAudioEncoder *TWOpusAudioEncoderCreate(const TWAudioFormat *input, const TWAudioFormat *output) {
    if (input == nullptr || output == nullptr || input->channels <= 0 || input->sampleRate <= 0) {
        TW_LOGE(kTag, "Failed to open the opus encoder!");
        return nullptr;
    }
    auto *encoder = new (std::nothrow) TWOpusAudioEncoder;
    if (encoder == nullptr) {
        return nullptr;
    }
    const bool isFloat = (input->formatFlags & kTWAudioFormatFlagIsFloat) != 0;
    if (input->sampleRate != output->sampleRate || input->channels != output->channels) {
        TW_LOGD(kTag, "Initializing Opus codec with resampler");
        switch (encoder->resampler.open(input->sampleRate, input->channels, output->sampleRate, output->channels,
                                        isFloat)) {
        case TWAudioResampler::kAllocFailed:
            TW_LOGW(kTag, "Could not allocate Opus resampler context!");
            break;
        case TWAudioResampler::kInitFailed:
            TW_LOGW(kTag, "Could not initialize Opus resampler");
            break;
        case TWAudioResampler::kOK:
            break;
        }
    }
    int error = OPUS_OK;
    encoder->opus = opus_encoder_create(output->sampleRate, output->channels, OPUS_APPLICATION_RESTRICTED_LOWDELAY,
                                        &error);
    // Without a resampler the samples go to libopus as they come, so their
    // channel count must be the encoder's.
    const size_t packetBytes = size_t(output->framesPerPacket) * size_t(output->channels) * (isFloat ? 4 : 2);
    if (encoder->opus == nullptr || error != OPUS_OK || output->framesPerPacket <= 0 ||
        packetBytes * 2 > kCarryBytes || (!encoder->resampler.isOpen() && input->channels != output->channels)) {
        TW_LOGE(kTag, "Failed to open the opus encoder!");
        delete encoder;
        return nullptr;
    }
    encoder->input = *input;
    encoder->output = *output;
    encoder->carry.assign(kCarryBytes, 0);
    encoder->packet.assign(kMaxPacketBytes, 0);
    return encoder;
}

void TWOpusAudioEncoderSetCallbacks(TWOpusAudioEncoder *encoder, TWAudioEncoderHasFrameCallback callback,
                                    void *context) {
    if (encoder != nullptr) {
        encoder->callback = callback;
        encoder->context = context;
    }
}

bool TWOpusAudioEncoderIsResampling(const TWOpusAudioEncoder *encoder) {
    return encoder != nullptr && encoder->resampler.isOpen();
}

bool TWOpusAudioEncoderEncode(TWOpusAudioEncoder *encoder, const void *data, uint32_t byteCount, uint32_t,
                              struct timeval time, TWTimestamp timestamp, uint64_t value) {
    if (encoder == nullptr) {
        return false;
    }
    const bool isFloat = (encoder->input.formatFlags & kTWAudioFormatFlagIsFloat) != 0;
    const size_t sampleBytes = isFloat ? 4 : 2;
    const size_t inFrameBytes = size_t(encoder->input.channels) * sampleBytes;
    // Without a resampler the samples are taken as they come, so their layout
    // is the input's.
    const bool resampling = encoder->resampler.isOpen();
    const int channels = resampling ? encoder->output.channels : encoder->input.channels;
    const size_t outFrameBytes = size_t(channels) * sampleBytes;
    const int packetFrames = encoder->output.framesPerPacket;
    const size_t packetBytes = size_t(packetFrames) * outFrameBytes;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    size_t inFrames = data != nullptr ? byteCount / inFrameBytes : 0;
    const int64_t startMicros = int64_t(time.tv_sec) * 1000000 + int64_t(time.tv_usec);
    int64_t packetIndex = 0;

    // Input that would overflow the carry buffer is taken in several passes,
    // each followed by encoding what it completed.
    do {
        size_t freeFrames = (encoder->carry.size() - encoder->carryBytes) / outFrameBytes;
        uint8_t *end = encoder->carry.data() + encoder->carryBytes;
        size_t taken = 0;
        if (resampling) {
            size_t take = inFrames;
            while (take > 1 && size_t(encoder->resampler.maxOutputFrames(int(take))) > freeFrames) {
                take /= 2;
            }
            int produced = inFrames > 0 ? encoder->resampler.convert(end, int(freeFrames), in, int(take)) : 0;
            if (produced < 0) {
                TW_LOGE(kTag, "Failed to resample Opus codec input: %i", produced);
                return false;
            }
            encoder->carryBytes += size_t(produced) * outFrameBytes;
            taken = take;
        } else {
            taken = std::min(inFrames, freeFrames);
            if (taken > 0) {
                std::memcpy(end, in, taken * outFrameBytes);
            }
            encoder->carryBytes += taken * outFrameBytes;
        }
        in += taken * inFrameBytes;
        inFrames -= taken;

        size_t start = 0;
        bool failed = false;
        while (encoder->carryBytes - start > packetBytes) {
            const uint8_t *pcm = encoder->carry.data() + start;
            opus_int32 length =
                isFloat ? opus_encode_float(encoder->opus, reinterpret_cast<const float *>(pcm), packetFrames,
                                            encoder->packet.data(), opus_int32(encoder->packet.size()))
                        : opus_encode(encoder->opus, reinterpret_cast<const opus_int16 *>(pcm), packetFrames,
                                      encoder->packet.data(), opus_int32(encoder->packet.size()));
            if (length <= 0) {
                TW_LOGE(kTag, "Opus encoder failed to encode: %i", int(length));
                failed = true;
                break;
            }
            start += packetBytes;
            int64_t micros = startMicros + packetIndex * packetFrames * 1000000 / encoder->output.sampleRate;
            packetIndex++;
            struct timeval packetTime;
            packetTime.tv_sec = time_t(micros / 1000000);
            packetTime.tv_usec = suseconds_t(micros % 1000000);
            if (encoder->callback != nullptr) {
                encoder->callback(encoder, encoder->packet.data(), uint32_t(length), packetTime, timestamp, value,
                                  encoder->context);
            }
        }
        if (start > 0) {
            std::memmove(encoder->carry.data(), encoder->carry.data() + start, encoder->carryBytes - start);
            encoder->carryBytes -= start;
        }
        if (failed) {
            break;
        }
    } while (inFrames > 0);
    return true;
}

void TWOpusAudioEncoderDestroy(TWOpusAudioEncoder *encoder) { delete encoder; }
