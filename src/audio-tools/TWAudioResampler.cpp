#include "audio-tools/TWAudioResampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

TWAudioResampler::~TWAudioResampler() { swr_free(&context_); }

TWAudioResampler::Status TWAudioResampler::open(int inRate, int inChannels, int outRate, int outChannels,
                                                bool isFloat) {
    swr_free(&context_);
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, inChannels);
    av_channel_layout_default(&outLayout, outChannels);
    AVSampleFormat format = isFloat ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
    SwrContext *context = nullptr;
    int result = swr_alloc_set_opts2(&context, &outLayout, format, outRate, &inLayout, format, inRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (result < 0 || context == nullptr) {
        swr_free(&context);
        return kAllocFailed;
    }
    if (swr_init(context) < 0) {
        swr_free(&context);
        return kInitFailed;
    }
    context_ = context;
    return kOK;
}

int TWAudioResampler::maxOutputFrames(int inFrames) const {
    return context_ ? swr_get_out_samples(context_, inFrames) : inFrames;
}

int TWAudioResampler::convert(uint8_t *out, int outCapacity, const uint8_t *in, int inFrames) {
    if (context_ == nullptr) {
        return -1;
    }
    uint8_t *outPlanes[1] = {out};
    const uint8_t *inPlanes[1] = {in};
    return swr_convert(context_, outPlanes, outCapacity, inPlanes, inFrames);
}

int64_t TWAudioResampler::heldMicros() const { return context_ ? swr_get_delay(context_, 1000000) : 0; }
