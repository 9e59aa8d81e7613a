// AAC-LC packets from FFmpeg's native "aac" encoder at its default settings.
#include <cstring>

#include "audio-tools/linux/TWFFmpegPacketCodecInternal.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *kTag = "AUDIOENCOD";

class AACCodec final : public TWFFmpegPacketCodec {
public:
    bool open(int sampleRate, int channels, bool inputIsFloat) {
        const AVCodec *codec = avcodec_find_encoder_by_name("aac");
        if (codec == nullptr) {
            TW_LOGE(kTag, "Failed to create stream converter: FFmpeg has no AAC encoder");
            return false;
        }
        if (!allocate(codec, AV_SAMPLE_FMT_FLTP, sampleRate, channels)) {
            return false;
        }
        context_->profile = FF_PROFILE_AAC_LOW;
        context_->time_base = AVRational{1, sampleRate};
        int status = avcodec_open2(context_, codec, nullptr);
        if (status < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {0};
            av_strerror(status, text, sizeof(text));
            TW_LOGE(kTag, "Failed to create stream converter: %08x - %s", uint32_t(status), text);
            return false;
        }
        if (!allocateFrame(context_->frame_size)) {
            return false;
        }
        channels_ = channels;
        isFloat_ = inputIsFloat;
        TW_LOGD(kTag, "Created Converter Successfully");
        return true;
    }

    int framesPerPacket() const override { return context_->frame_size; }
    // The largest AAC frame: 6144 bits per channel.
    int maxPacketSize() const override { return 768 * channels_; }

    int send(const uint8_t *frames) override {
        const int count = context_->frame_size;
        return sendFrame(count, [&] {
            for (int ch = 0; ch < channels_; ch++) {
                float *plane = reinterpret_cast<float *>(frame_->extended_data[ch]);
                if (isFloat_) {
                    const float *in = reinterpret_cast<const float *>(frames) + ch;
                    for (int i = 0; i < count; i++) {
                        plane[i] = in[size_t(i) * channels_];
                    }
                } else {
                    const int16_t *in = reinterpret_cast<const int16_t *>(frames) + ch;
                    for (int i = 0; i < count; i++) {
                        plane[i] = float(in[size_t(i) * channels_]) * (1.0f / 32768.0f);
                    }
                }
            }
        });
    }
};

} // namespace

std::unique_ptr<TWAudioPacketCodec> TWAudioPacketCodecCreateAAC(int sampleRate, int channels, bool inputIsFloat) {
    auto codec = std::make_unique<AACCodec>();
    if (!codec->open(sampleRate, channels, inputIsFloat)) {
        return nullptr;
    }
    return codec;
}
