// The FFmpeg half the AAC and ALAC packet codecs share: the encoder's
// context, one planar input frame stamped with a running sample count, and
// the packets it hands back.
#pragma once

#include <cstdint>

#include "audio-tools/linux/TWAudioConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

class TWFFmpegPacketCodec : public TWAudioPacketCodec {
public:
    ~TWFFmpegPacketCodec() override {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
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

protected:
    // A context for `codec` with the sample format, rate and the default
    // layout of `channels`, and an empty frame and packet; false when any of
    // them cannot be made.
    bool allocate(const AVCodec *codec, AVSampleFormat format, int sampleRate, int channels) {
        context_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
            return false;
        }
        context_->sample_fmt = format;
        context_->sample_rate = sampleRate;
        av_channel_layout_default(&context_->ch_layout, channels);
        return true;
    }

    // Once the encoder is open: the input frame of `samples` frames in the
    // context's format, rate and layout, with its buffers.
    bool allocateFrame(int samples) {
        frame_->format = context_->sample_fmt;
        frame_->sample_rate = context_->sample_rate;
        frame_->nb_samples = samples;
        return av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) >= 0 &&
               av_frame_get_buffer(frame_, 0) >= 0;
    }

    // Makes the frame writable, lets `fill` write its planes, stamps it and
    // sends `count` frames to the encoder.
    template <typename Fill> int sendFrame(int count, Fill fill) {
        int status = av_frame_make_writable(frame_);
        if (status < 0) {
            return status;
        }
        fill();
        frame_->pts = pts_;
        pts_ += count;
        return avcodec_send_frame(context_, frame_);
    }

    AVCodecContext *context_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    int channels_ = 0;
    bool isFloat_ = false;

private:
    int64_t pts_ = 0;
};
