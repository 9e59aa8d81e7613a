// The AAC and ALAC handles: each owns one converter-based encoder.
#include <memory>
#include <new>

#include "audio-tools/TWAACAudioEncoder.h"
#include "audio-tools/TWALACAudioEncoder.h"
#include "audio-tools/linux/TWAudioConverter.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *kTag = "AUDIOENCOD";

void LogFormat(const char *what, const TWAudioFormat &f) {
    TW_LOGD(kTag, "%s Format: %u,%u, %u, %u, %u, %u,%u,%f", what, uint32_t(f.formatID), uint32_t(f.formatFlags),
            uint32_t(f.bytesPerPacket), uint32_t(f.framesPerPacket), uint32_t(f.bytesPerFrame),
            uint32_t(f.channels), uint32_t(f.bitsPerChannel), double(f.sampleRate));
}

bool InputIsFloat(const TWAudioFormat *input) { return (input->formatFlags & kTWAudioFormatFlagIsFloat) != 0; }

} // namespace

struct TWAACAudioEncoder {
    TWAudioConverter converter;
};

struct TWALACAudioEncoder {
    TWAudioConverter converter;
};

bool TWAACAudioEncoderIsFormatAvailable(int32_t formatID) { return formatID == kTWAudioFormatAAC; }

TWAACAudioEncoder *TWAACAudioEncoderCreate(const TWAudioFormat *input, TWAudioFormat *output) {
    if (input == nullptr || output == nullptr) {
        return nullptr;
    }
    if (output->formatID != kTWAudioFormatAAC && output->formatID != kTWAudioFormatAAC_ELD) {
        output->formatID = kTWAudioFormatAAC_ELD;
    }
    if (!TWAACAudioEncoderIsFormatAvailable(output->formatID)) {
        TW_LOGW(kTag, "AAC-ELD encoding is not available on this system");
        return nullptr;
    }
    output->framesPerPacket = 1024;
    output->bytesPerPacket = 0;
    output->bytesPerFrame = 0;
    output->bitsPerChannel = 0;
    output->bitsPerSample = 0;
    LogFormat("Input", *input);
    LogFormat("Output", *output);
    auto encoder = std::unique_ptr<TWAACAudioEncoder>(new (std::nothrow) TWAACAudioEncoder);
    if (encoder == nullptr || output->sampleRate <= 0 || output->channels <= 0) {
        TW_LOGE(kTag, "Failed to create stream converter: bad output format");
        return nullptr;
    }
    auto codec = TWAudioPacketCodecCreateAAC(output->sampleRate, output->channels, InputIsFloat(input));
    if (codec == nullptr || !encoder->converter.open(*input, *output, std::move(codec))) {
        return nullptr;
    }
    encoder->converter.setCallback(nullptr, nullptr, encoder.get());
    return encoder.release();
}

void TWAACAudioEncoderSetCallbacks(TWAACAudioEncoder *encoder, TWAudioEncoderHasFrameCallback callback,
                                   void *context) {
    if (encoder != nullptr) {
        encoder->converter.setCallback(callback, context, encoder);
    }
}

int TWAACAudioEncoderEncode(TWAACAudioEncoder *encoder, const void *data, uint32_t byteCount, uint32_t,
                            struct timeval time, TWTimestamp timestamp, uint64_t value) {
    if (encoder != nullptr) {
        encoder->converter.encode(static_cast<const uint8_t *>(data), byteCount, time, timestamp, value);
    }
    return 0;
}

void TWAACAudioEncoderDestroy(TWAACAudioEncoder *encoder) { delete encoder; }

TWALACAudioEncoder *TWALACAudioEncoderCreate(const TWAudioFormat *input, TWAudioFormat *output) {
    if (input == nullptr || output == nullptr) {
        return nullptr;
    }
    output->formatID = kTWAudioFormatALAC;
    output->formatFlags = kTWAudioFormatFlagALAC16BitSourceData;
    if (output->framesPerPacket <= 0) {
        output->framesPerPacket = 4096;
    }
    output->bytesPerPacket = 0;
    output->bytesPerFrame = 0;
    output->bitsPerChannel = 0;
    output->bitsPerSample = 0;
    LogFormat("Input", *input);
    LogFormat("Output", *output);
    auto encoder = std::unique_ptr<TWALACAudioEncoder>(new (std::nothrow) TWALACAudioEncoder);
    auto codec = TWAudioPacketCodecCreateALAC(output->framesPerPacket, output->channels, InputIsFloat(input));
    if (encoder == nullptr || codec == nullptr) {
        TW_LOGE(kTag, "Failed to create stream converter: ALAC takes one or two channels");
        return nullptr;
    }
    if (!encoder->converter.open(*input, *output, std::move(codec))) {
        return nullptr;
    }
    encoder->converter.setCallback(nullptr, nullptr, encoder.get());
    return encoder.release();
}

void TWALACAudioEncoderSetCallbacks(TWALACAudioEncoder *encoder, TWAudioEncoderHasFrameCallback callback,
                                    void *context) {
    if (encoder != nullptr) {
        encoder->converter.setCallback(callback, context, encoder);
    }
}

int TWALACAudioEncoderEncode(TWALACAudioEncoder *encoder, const void *data, uint32_t byteCount, uint32_t,
                             struct timeval time, TWTimestamp timestamp, uint64_t value) {
    if (encoder != nullptr) {
        encoder->converter.encode(static_cast<const uint8_t *>(data), byteCount, time, timestamp, value);
    }
    return 0;
}

void TWALACAudioEncoderDestroy(TWALACAudioEncoder *encoder) { delete encoder; }
