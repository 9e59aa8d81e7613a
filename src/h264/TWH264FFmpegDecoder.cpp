#include "h264/TWH264FFmpegDecoder.h"

#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "h264/TWFFmpegUtilities.h"
#include "h264/TWH264Utilities.h"
#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "H264";
static const size_t kPoolSize = 16;
const int64_t kTWH264FFmpegDecoderMaxPixels = 4096LL * 2304LL;

namespace {

struct FFmpegDecoder {
    const AVCodec *codec = nullptr;
    AVCodecContext *context = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    SwsContext *scaler = nullptr;
    bool codecTakesNALU = false;  // the codec was given an avcC: frames must be length-prefixed
    // Geometry of the pictures the current pool was made for.
    bool poolConverts = false;
    int poolFormat = AV_PIX_FMT_NONE;
    int poolWidth = 0, poolHeight = 0;
    int poolLineSizes[3] = {};
};

AVPixelFormat OutputFormat(TWPixelBufferType type) {
    switch (type) {
    case TWPixelBufferTypeYUV420: return AV_PIX_FMT_YUV420P;
    case TWPixelBufferTypeNV12: return AV_PIX_FMT_NV12;
    case TWPixelBufferTypeNV21: return AV_PIX_FMT_NV21;
    case TWPixelBufferTypeYUY2: return AV_PIX_FMT_YUYV422;
    case TWPixelBufferTypeARGB32: return AV_PIX_FMT_ARGB;
    case TWPixelBufferTypeBGRA32: return AV_PIX_FMT_BGRA;
    case TWPixelBufferTypeRGBA32: return AV_PIX_FMT_RGBA;
    case TWPixelBufferTypeRGB24: return AV_PIX_FMT_RGB24;
    default: return AV_PIX_FMT_NONE;
    }
}

const char *ErrorText(int error, char *buffer, size_t size) {
    av_strerror(error, buffer, size);
    return buffer;
}

int32_t Align(int64_t value) { return (int32_t)((value + 63) & ~63LL); }

// Row strides of a converted picture of this type, each a multiple of 64 bytes.
void ConvertedStrides(TWPixelBufferType type, int w, int h, int32_t strides[4]) {
    (void)h;
    const int64_t cw = (w + 1) / 2;
    strides[0] = strides[1] = strides[2] = strides[3] = 0;
    switch (type) {
    case TWPixelBufferTypeYUV420: strides[0] = Align(w); strides[1] = strides[2] = Align(cw); break;
    case TWPixelBufferTypeNV12:
    case TWPixelBufferTypeNV21: strides[0] = Align(w); strides[1] = Align(2 * cw); break;
    case TWPixelBufferTypeYUY2: strides[0] = Align(4 * cw); break;
    case TWPixelBufferTypeRGB24: strides[0] = Align(3LL * w); break;
    default: strides[0] = Align(4LL * w); break;
    }
}

// True when the bytes are exactly a run of 4-byte length-prefixed units.
bool IsLengthPrefixed(const uint8_t *data, size_t length) {
    size_t at = 0;
    while (at < length) {
        if (length - at < 4) {
            return false;
        }
        const size_t n = (size_t)data[at] << 24 | (size_t)data[at + 1] << 16 | (size_t)data[at + 2] << 8 | data[at + 3];
        if (n > length - at - 4) {
            return false;
        }
        at += 4 + n;
    }
    return true;
}

bool FrameIsAnnexB(TWH264DecoderRef decoder, const uint8_t *data, size_t length) {
    if (decoder->inputFormat == kTWH264FormatAnnexB) {
        return true;
    }
    if (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        return true;
    }
    return length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1 && !IsLengthPrefixed(data, length);
}

// Fills the back end's packet with the frame in the layout the codec reads.
int32_t FillPacket(TWH264DecoderRef decoder, FFmpegDecoder *b, const uint8_t *data, size_t length) {
    const bool annexB = FrameIsAnnexB(decoder, data, length);
    if (b->codecTakesNALU && annexB) {
        // Each 3-byte start code becomes a 4-byte length: the size comes from
        // the start codes found, not from the input length.
        size_t needed = 0;
        if (!TWH264AnnexBToNALU2(data, length, nullptr, &needed) || needed == 0 || needed > INT32_MAX ||
            av_new_packet(b->packet, (int)needed) < 0 ||
            !TWH264AnnexBToNALU2(data, length, b->packet->data, &needed)) {
            TW_LOGE(kTag, "Failed to handle annexB Converter buffer");
            return kTWH264DecoderFrameRefused;
        }
        b->packet->size = (int)needed;
        return kTWH264DecoderOK;
    }
    if (length > INT32_MAX || av_new_packet(b->packet, (int)length) < 0) {
        TW_LOGE(kTag, "Failed to make a %zu-byte packet for the decoder", length);
        return kTWH264DecoderFrameRefused;
    }
    memcpy(b->packet->data, data, length);
    if (!b->codecTakesNALU && !annexB && !TWH264NALUToAnnexB2(b->packet->data, length)) {
        TW_LOGE(kTag, "Failed to convert a length-prefixed frame to Annex B");
        return kTWH264DecoderFrameRefused;
    }
    return kTWH264DecoderOK;
}

// Makes the pool fit the picture when its size, pixel format or line sizes
// changed since the pool was made.
bool FitPool(TWH264DecoderRef decoder, FFmpegDecoder *b, const AVFrame *f, bool converts) {
    const bool same = decoder->pool != nullptr && b->poolConverts == converts && b->poolWidth == f->width &&
                      b->poolHeight == f->height && b->poolFormat == f->format &&
                      (converts || (b->poolLineSizes[0] == f->linesize[0] && b->poolLineSizes[1] == f->linesize[1] &&
                                    b->poolLineSizes[2] == f->linesize[2]));
    if (same) {
        return true;
    }
    TWPixelBufferPoolDestroy(decoder->pool);  // buffers still held by a consumer live on until released
    decoder->pool = nullptr;
    int32_t strides[4] = {};
    if (converts) {
        ConvertedStrides(decoder->outputPixelType, f->width, f->height, strides);
    } else {
        for (int i = 0; i < 3; i++) {
            strides[i] = f->linesize[i];
        }
    }
    decoder->pool = TWPixelBufferPoolCreateWithStrides(kPoolSize, decoder->outputPixelType, (uint32_t)f->width,
                                                       (uint32_t)f->height, strides);
    if (decoder->pool == nullptr) {
        TW_LOGE(kTag, "Failed to make a pixel buffer pool for %ix%i pictures", f->width, f->height);
        return false;
    }
    b->poolConverts = converts;
    b->poolWidth = f->width;
    b->poolHeight = f->height;
    b->poolFormat = f->format;
    for (int i = 0; i < 3; i++) {
        b->poolLineSizes[i] = f->linesize[i];
    }
    return true;
}

// Hands one decoded picture to the callback. 0, 3 (picture not usable) or 4.
int32_t Deliver(TWH264DecoderRef decoder, FFmpegDecoder *b, const AVFrame *f, void *frameContext) {
    const int w = f->width, h = f->height;
    if (w <= 0 || h <= 0 || (int64_t)w * h > kTWH264FFmpegDecoderMaxPixels) {
        TW_LOGE(kTag, "Decoded picture of %ix%i refused", w, h);
        return kTWH264DecoderFrameRefused;
    }
    const bool plain420 = (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) &&
                          f->linesize[0] >= w && f->linesize[1] >= (w + 1) / 2 && f->linesize[2] >= (w + 1) / 2;
    const bool converts = !(plain420 && decoder->outputPixelType == TWPixelBufferTypeYUV420);
    if (converts) {
        b->scaler = sws_getCachedContext(b->scaler, w, h, (AVPixelFormat)f->format, w, h,
                                         OutputFormat(decoder->outputPixelType), SWS_BICUBIC, nullptr, nullptr,
                                         nullptr);
        if (b->scaler == nullptr) {
            TW_LOGE(kTag, "Cannot convert decoded %s pictures to %s", av_get_pix_fmt_name((AVPixelFormat)f->format),
                    TWPixelBufferTypeToString(decoder->outputPixelType));
            return kTWH264DecoderFrameRefused;
        }
    }
    if (!FitPool(decoder, b, f, converts)) {
        return kTWH264DecoderFrameRefused;
    }
    TWPixelBufferRef buffer = TWPixelBufferPoolGetPixelBuffer(decoder->pool);
    if (buffer == nullptr) {
        TW_LOGE(kTag, "Pixel buffer pool returned nothing, which is bad.");
        return kTWH264DecoderNoFreeOutputBuffer;
    }
    uint8_t **planes = TWPixelBufferGetPlanes(buffer);
    int32_t *strides = TWPixelBufferGetStrides(buffer);
    if (converts) {
        sws_scale(b->scaler, f->data, f->linesize, 0, h, planes, strides);
    } else {
        for (int i = 0; i < 3; i++) {
            const int rows = i == 0 ? h : (h + 1) / 2;
            const size_t bytes = i == 0 ? (size_t)w : (size_t)(w + 1) / 2;
            for (int r = 0; r < rows; r++) {
                memcpy(planes[i] + (size_t)r * strides[i], f->data[i] + (ptrdiff_t)r * f->linesize[i], bytes);
            }
        }
    }
    TWPixelBufferSetPTS(buffer, f->pts);
    TWPixelBufferSetDTS(buffer, f->pkt_dts);
    TWPixelBufferSetIsFullRange(buffer, f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
                                            f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P);
    if (decoder->frameCallback != nullptr) {
        decoder->frameCallback(decoder, kTWH264DecoderOK, buffer, frameContext, decoder->context);
    }
    TWPixelBufferRelease(buffer);
    return kTWH264DecoderOK;
}

// Fetches every picture the codec has ready, until it needs more input or a
// drain ends. With frame threads an error belongs to one picture and the
// pictures behind it still come out, so fetching goes on past errors, but
// never past kMaxFetchErrors of them in one call.
int32_t ReceiveAll(TWH264DecoderRef decoder, FFmpegDecoder *b, void *frameContext) {
    static const int kMaxFetchErrors = 64;
    int32_t result = kTWH264DecoderOK;
    int errors = 0;
    for (;;) {
        const int error = avcodec_receive_frame(b->context, b->frame);
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) {
            break;
        }
        if (error < 0) {
            char text[64];
            TW_LOGE(kTag, "Failed to receive frame from the decoder: (%i) %s", error,
                    ErrorText(error, text, sizeof text));
            if (++errors >= kMaxFetchErrors) {
                break;
            }
            continue;
        }
        const int32_t delivered = Deliver(decoder, b, b->frame, frameContext);
        if (delivered == kTWH264DecoderNoFreeOutputBuffer) {
            result = delivered;
        }
        av_frame_unref(b->frame);
    }
    return result;
}

void FreeBackEnd(FFmpegDecoder *b) {
    avcodec_free_context(&b->context);
    av_frame_free(&b->frame);
    av_packet_free(&b->packet);
    sws_freeContext(b->scaler);
    delete b;
}

}  // namespace

int32_t TWH264FFmpegDecoderOpen(TWH264DecoderRef decoder) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return kTWH264DecoderNotAvailable;
    }
    if (OutputFormat(decoder->outputPixelType) == AV_PIX_FMT_NONE) {
        TW_LOGE(kTag, "FFmpeg decoder cannot output %s pictures", TWPixelBufferTypeToString(decoder->outputPixelType));
        return kTWH264DecoderFailedToInitialise;
    }
    auto *b = new (std::nothrow) FFmpegDecoder();
    if (b == nullptr) {
        return kTWH264DecoderFailedToInitialise;
    }
    b->codec = codec;
    b->context = avcodec_alloc_context3(codec);
    b->frame = av_frame_alloc();
    b->packet = av_packet_alloc();
    if (b->context == nullptr || b->frame == nullptr || b->packet == nullptr) {
        FreeBackEnd(b);
        return kTWH264DecoderFailedToInitialise;
    }
    b->context->width = decoder->outputWidth;
    b->context->height = decoder->outputHeight;
    b->context->max_pixels = kTWH264FFmpegDecoderMaxPixels;
    if (decoder->extraData != nullptr && decoder->extraDataLength > 0) {
        TWH264SPS sps;
        TWH264SPSReset(&sps);
        if (TWH264SPSParseFromAvcC(&sps, decoder->extraData, decoder->extraDataLength) &&
            !TWFFmpegCheckH264ProfileSupport(&sps, codec)) {
            TW_LOGE(kTag, "Failed to find support for H.264 profile %i in FFmpeg decoder", sps.profile_idc);
            FreeBackEnd(b);
            return kTWH264DecoderFailedToInitialise;
        }
        if (decoder->extraDataLength > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
            FreeBackEnd(b);
            return kTWH264DecoderFailedToInitialise;
        }
        b->context->extradata =
            static_cast<uint8_t *>(av_mallocz(decoder->extraDataLength + AV_INPUT_BUFFER_PADDING_SIZE));
        if (b->context->extradata == nullptr) {
            FreeBackEnd(b);
            return kTWH264DecoderFailedToInitialise;
        }
        memcpy(b->context->extradata, decoder->extraData, decoder->extraDataLength);
        b->context->extradata_size = (int)decoder->extraDataLength;
        b->codecTakesNALU = decoder->extraData[0] == 1;
    }
    b->context->thread_count = 0;
    b->context->thread_type = FF_THREAD_FRAME;
    const int error = avcodec_open2(b->context, codec, nullptr);
    if (error < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        TW_LOGD(kTag, "Could not open FFmpeg codec: (%i) %s", error, ErrorText(error, text, sizeof text));
        FreeBackEnd(b);
        return kTWH264DecoderFailedToInitialise;
    }
    TW_LOGD(kTag, "FFMPEG Thread Type: %i, Count: %i, Capabilities: %i", b->context->active_thread_type,
            b->context->thread_count, codec->capabilities);
    decoder->backEnd = b;
    return kTWH264DecoderOK;
}

int32_t TWH264FFmpegDecoderDecode(TWH264DecoderRef decoder, const uint8_t *data, uint64_t length, int64_t dts,
                                  int64_t pts, int64_t duration, void *frameContext) {
    auto *b = static_cast<FFmpegDecoder *>(decoder->backEnd);
    if (b == nullptr || data == nullptr || length == 0) {
        TW_LOGE(kTag, "Failed to send packet to the decoder: (%i) %s", AVERROR(EINVAL), "empty frame");
        return kTWH264DecoderFrameRefused;
    }
    if (FillPacket(decoder, b, data, (size_t)length) != kTWH264DecoderOK) {
        av_packet_unref(b->packet);
        return kTWH264DecoderFrameRefused;
    }
    b->packet->pts = pts;
    b->packet->dts = dts;
    b->packet->duration = duration;
    const int error = avcodec_send_packet(b->context, b->packet);
    av_packet_unref(b->packet);
    if (error < 0) {
        char text[64];
        TW_LOGE(kTag, "Failed to send packet to the decoder: (%i) %s", error, ErrorText(error, text, sizeof text));
        return kTWH264DecoderFrameRefused;
    }
    return ReceiveAll(decoder, b, frameContext);
}

int32_t TWH264FFmpegDecoderFlush(TWH264DecoderRef decoder) {
    auto *b = static_cast<FFmpegDecoder *>(decoder->backEnd);
    if (b == nullptr) {
        return kTWH264DecoderNoFlushFunction;
    }
    int32_t result = kTWH264DecoderOK;
    if (avcodec_send_packet(b->context, nullptr) >= 0) {
        result = ReceiveAll(decoder, b, nullptr);
    }
    avcodec_flush_buffers(b->context);
    return result;
}

int32_t TWH264FFmpegDecoderClose(TWH264DecoderRef decoder) {
    auto *b = static_cast<FFmpegDecoder *>(decoder->backEnd);
    if (b != nullptr) {
        FreeBackEnd(b);
        decoder->backEnd = nullptr;
    }
    return 0;
}

bool TWH264FFmpegDecoderRegister(void) {
    static std::once_flag setUp;
    std::call_once(setUp, [] {});  // libavcodec needs no global set-up any more
    TWH264DecoderRegistrationRef r = TWH264DecoderRegistrationCreate(kTWH264DecoderTypeFFmpeg);
    if (r == nullptr) {
        return false;
    }
    TWH264DecoderRegistrationSetDescription(r, "FFmpeg");
    TWH264DecoderRegistrationSetNoPool(r, true);
    TWH264DecoderRegistrationSetOpenFunction(r, TWH264FFmpegDecoderOpen);
    TWH264DecoderRegistrationSetDecodeFunction(r, TWH264FFmpegDecoderDecode);
    TWH264DecoderRegistrationSetFlushFunction(r, TWH264FFmpegDecoderFlush);
    TWH264DecoderRegistrationSetCloseFunction(r, TWH264FFmpegDecoderClose);
    return true;
}
