// AAC-LC packets from FFmpeg's native "aac" encoder at its default settings.
#include <cstring>

#include "audio-tools/linux/TWAudioConverter.h"
#include "twfoundation/logger/TWLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace {

const char *kTag = "AUDIOENCOD";

class AACCodec final : public TWAudioPacketCodec {
public:
    ~AACCodec() override {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }

    bool open(int sampleRate, int channels, bool inputIsFloat) {
        const AVCodec *codec = avcodec_find_encoder_by_name("aac");
        if (codec == nullptr) {
            TW_LOGE(kTag, "Failed to create stream converter: FFmpeg has no AAC encoder");
            return false;
        }
        context_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
            return false;
        }
        context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        context_->sample_rate = sampleRate;
        av_channel_layout_default(&context_->ch_layout, channels);
        context_->profile = FF_PROFILE_AAC_LOW;
        context_->time_base = AVRational{1, sampleRate};
        int status = avcodec_open2(context_, codec, nullptr);
        if (status < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {0};
            av_strerror(status, text, sizeof(text));
            TW_LOGE(kTag, "Failed to create stream converter: %08x - %s", uint32_t(status), text);
            return false;
        }
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = sampleRate;
        frame_->nb_samples = context_->frame_size;
        if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0) {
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
        int status = av_frame_make_writable(frame_);
        if (status < 0) {
            return status;
        }
        const int count = context_->frame_size;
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
        frame_->pts = pts_;
        pts_ += count;
        return avcodec_send_frame(context_, frame_);
    }

    int receive(const uint8_t **packet, uint32_t *length) override {
        av_packet_unref(packet_);
        int status = avcodec_receive_packet(context_, packet_);
        if (status == AVERROR(EAGAIN)) {
            return kNeedsMoreInput;
        }
        if (status < 0) {
            return status;
        }
        *packet = packet_->data;
        *length = uint32_t(packet_->size);
        return 0;
    }

private:
    AVCodecContext *context_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    int channels_ = 0;
    bool isFloat_ = false;
    int64_t pts_ = 0;
};

} // namespace

std::unique_ptr<TWAudioPacketCodec> TWAudioPacketCodecCreateAAC(int sampleRate, int channels, bool inputIsFloat) {
    auto codec = std::make_unique<AACCodec>();
    if (!codec->open(sampleRate, channels, inputIsFloat)) {
        return nullptr;
    }
    return codec;
}
