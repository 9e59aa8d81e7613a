// Photos as one JPEG that fits 1280 x 720, and the preview thread that makes
// a JPEG still (with a brightness measure) for each stretch of a video.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "h264/TWPixelBuffer.h"
#include "image-tools/TWJPEGEncoder.h"
#include "media-streaming/MVHLSMediaFFmpeg.h"
#include "media-streaming/MVHLSServerInternal.h"
#include "twfoundation/twfoundation.h"

namespace {

// A photo made of more pictures than this (an animation) keeps the first ones.
const int kMaxPhotoPictures = 8;
const float kJPEGQuality = 0.4f;

// Converts pictures to packed RGB of one size and encodes them as JPEG.
struct StillMaker {
    SwsContext *scaler = nullptr;
    TWPixelBufferRef buffer = nullptr;
    uint8_t *rgb = nullptr;
    int width = 0, height = 0;
    TWJPEGEncoderRef encoder = nullptr;

    StillMaker()
    {
        encoder = TWJPEGEncoderCreate();
        if (encoder) TWJPEGEncoderSetImageCompression(encoder, kJPEGQuality);
    }
    ~StillMaker()
    {
        sws_freeContext(scaler);
        if (buffer) TWPixelBufferRelease(buffer);
        av_free(rgb);
        if (encoder) TWJPEGEncoderDestroy(encoder);
    }

    // The picture as packed RGB at the size (a buffer lent until the next call).
    TWPixelBufferRef convert(const AVFrame *frame, int targetWidth, int targetHeight)
    {
        if (targetWidth <= 0 || targetHeight <= 0 || frame->width <= 0 || frame->height <= 0) return nullptr;
        if (!buffer || width != targetWidth || height != targetHeight) {
            if (buffer) TWPixelBufferRelease(buffer);
            av_free(rgb);
            width = targetWidth;
            height = targetHeight;
            rgb = static_cast<uint8_t *>(av_malloc(size_t(width) * 3 * size_t(height)));
            buffer = TWPixelBufferCreateRetained(TWPixelBufferTypeRGB24, uint32_t(width), uint32_t(height));
            if (!rgb || !buffer) return nullptr;
            TWPixelBufferSetPreservePlanes(buffer, true);
        }
        if (frame->format == AV_PIX_FMT_RGB24 && frame->width == width && frame->height == height) {
            TWPixelBufferSetPlane(buffer, frame->data[0], 0);
            TWPixelBufferSetStride(buffer, frame->linesize[0], 0);
            return buffer;
        }
        scaler =
            sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format), width,
                                 height, AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler) return nullptr;
        uint8_t *planes[1] = {rgb};
        int strides[1] = {width * 3};
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
        TWPixelBufferSetPlane(buffer, rgb, 0);
        TWPixelBufferSetStride(buffer, width * 3, 0);
        return buffer;
    }
};

// The JPEG size of a photo picture: its own size, or fitted into 1280 x 720
// (each side a multiple of 16) when it is larger.
void photoTargetSize(int width, int height, int *outWidth, int *outHeight)
{
    *outWidth = width;
    *outHeight = height;
    if (std::max(width, height) > 1280 || std::min(width, height) > 720) {
        double scale = std::min(1280.0 / width, 720.0 / height);
        *outWidth = int(width * scale) / 16 * 16;
        *outHeight = int(height * scale) / 16 * 16;
    }
}

// Reads the next packet, giving up after a few read errors in a row.
bool readNext(AVFormatContext *context, AVPacket *packet, int *errors)
{
    for (;;) {
        int status = av_read_frame(context, packet);
        if (status >= 0) {
            *errors = 0;
            return true;
        }
        if (status == AVERROR_EOF || (context->pb && avio_feof(context->pb))) {
            TW_LOGV(MVHLS_TAG, "Reached EOF reading segment boundaries\n");
            return false;
        }
        if (context->pb && context->pb->error) {
            TW_LOGW(MVHLS_TAG, "Audio/Video stream read error locating segment boundaries\n");
            if (++*errors >= kMVHLSMaxReadErrorsInARow) return false;
            continue;
        }
        return false;
    }
}

AVCodecContext *openVideoDecoder(AVStream *stream)
{
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext *decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!decoder) return nullptr;
    if (avcodec_parameters_to_context(decoder, stream->codecpar) < 0) {
        avcodec_free_context(&decoder);
        return nullptr;
    }
    decoder->pkt_timebase = stream->time_base;
    decoder->max_pixels = kMVHLSMaxPicturePixels;
    if (avcodec_open2(decoder, codec, nullptr) < 0) avcodec_free_context(&decoder);
    return decoder;
}

int pictureStream(AVFormatContext *context, MVHLSMediaFile *file)
{
    int index = file->videoStreamIndex;
    if (index >= 0 && unsigned(index) < context->nb_streams &&
        context->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        return index;
    return av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
}

} // namespace

void MVHLSServerGetScaledSize(MVHLSServer *, int width, int height, int maxWidth, int maxHeight,
                              int *outWidth, int *outHeight)
{
    if (!outWidth || !outHeight) return;
    *outWidth = *outHeight = 0;
    if (width <= 0 || height <= 0) return;
    double scale = std::min(double(maxWidth) / width, double(maxHeight) / height);
    *outWidth = int(width * scale) / 4 * 4;
    *outHeight = int(height * scale) / 4 * 4;
}

float MVHLSPreviewBrightness(const uint8_t *rgb, int width, int height, int stride)
{
    if (!rgb || width <= 0 || height <= 0 || stride < width * 3) return 0.0f;
    double sum = 0.0;
    for (int k = 1; k <= 6; k++) {
        for (int j = 1; j <= 6; j++) {
            int x = k * width / 8, y = j * height / 8;
            const uint8_t *p = rgb + size_t(y) * size_t(stride) + size_t(x) * 3;
            sum += (double(p[0]) + p[1] + p[2]) / 3.0 / 255.0;
        }
    }
    return float((1.0 + sum) / 12.0);
}

TWData *MVHLSMediaFileGetPhotoDataScaled(MVHLSServer *, MVHLSMediaFile *file, int *width, int *height)
{
    if (!file || file->fileType != kMVHLSFileTypePhoto) return nullptr;
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        if (file->photoData) {
            if (width) *width = file->pictureWidth;
            if (height) *height = file->pictureHeight;
            return static_cast<TWData *>(TWObjectRetain(file->photoData));
        }
    }
    AVFormatContext *context = _MVHLSMediaFileOpenReference(file, false);
    if (!context) {
        TW_LOGW(MVHLS_TAG, "MVHLSMediaFileGetPhotoData: Failed to open format context!\n");
        return nullptr;
    }
    int index = pictureStream(context, file);
    AVCodecContext *decoder = index >= 0 ? openVideoDecoder(context->streams[index]) : nullptr;
    if (!decoder) {
        TW_LOGW(MVHLS_TAG, "Transcoding failed to open the video decoder\n");
        _MVHLSMediaFileCloseReference(file, context);
        return nullptr;
    }
    TWData *result = nullptr;
    int targetWidth = 0, targetHeight = 0, pictures = 0, errors = 0;
    StillMaker maker;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    auto take = [&]() {
        while (pictures < kMaxPhotoPictures && avcodec_receive_frame(decoder, frame) == 0) {
            photoTargetSize(frame->width, frame->height, &targetWidth, &targetHeight);
            TWPixelBufferRef rgb = maker.convert(frame, targetWidth, targetHeight);
            uint8_t *jpeg = nullptr;
            uint32_t length = 0;
            if (rgb && maker.encoder && TWJPEGEncoderEncode(maker.encoder, rgb, &jpeg, &length) && jpeg) {
                if (!result) result = TWDataWithCapacity(length + 1);
                TWDataAppendBytes(result, jpeg, length);
                pictures++;
            }
            std::free(jpeg);
            av_frame_unref(frame);
        }
    };
    while (packet && frame && pictures < kMaxPhotoPictures && readNext(context, packet, &errors)) {
        if (packet->stream_index == index) {
            int status = avcodec_send_packet(decoder, packet);
            if (status < 0 && status != AVERROR(EAGAIN))
                TW_LOGW(MVHLS_TAG, "Error decoding preview video: %i\n", status);
            take();
        }
        av_packet_unref(packet);
    }
    if (decoder && frame && pictures < kMaxPhotoPictures) {
        avcodec_send_packet(decoder, nullptr);
        take();
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&decoder);
    _MVHLSMediaFileCloseReference(file, context);
    if (!result) return nullptr;
    if (width) *width = targetWidth;
    if (height) *height = targetHeight;
    std::lock_guard<std::mutex> lock(file->segmentMutex);
    if (!file->photoData) {
        file->photoData = static_cast<TWData *>(TWObjectRetain(result));
        file->pictureWidth = targetWidth;
        file->pictureHeight = targetHeight;
    }
    return result;
}

TWData *MVHLSMediaFileGetPhotoData(MVHLSServer *, MVHLSMediaFile *file)
{
    if (!file || file->fileType != kMVHLSFileTypePhoto) return nullptr;
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        if (file->photoData) return static_cast<TWData *>(TWObjectRetain(file->photoData));
    }
    AVFormatContext *context = _MVHLSMediaFileOpenReference(file, false);
    if (!context) {
        TW_LOGW(MVHLS_TAG, "MVHLSMediaFileGetPhotoData: Failed to open format context!\n");
        return nullptr;
    }
    int index = pictureStream(context, file);
    TWData *result = nullptr;
    AVPacket *packet = av_packet_alloc();
    int errors = 0;
    while (packet && index >= 0 && readNext(context, packet, &errors)) {
        if (packet->stream_index == index && packet->size > 0) {
            if (!result) result = TWDataWithCapacity(uint32_t(packet->size));
            if (TWDataGetLength(result) + uint64_t(packet->size) > (64u << 20)) {
                av_packet_unref(packet);
                break;
            }
            TWDataAppendBytes(result, packet->data, uint32_t(packet->size));
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    _MVHLSMediaFileCloseReference(file, context);
    if (!result) return nullptr;
    std::lock_guard<std::mutex> lock(file->segmentMutex);
    if (!file->photoData) file->photoData = static_cast<TWData *>(TWObjectRetain(result));
    return result;
}

// ---- previews ----

void MVHLSMediaFileStartPreviewThread(MVHLSMediaFile *file)
{
    if (!file || file->previewThreadRunning) return;
    if (file->previewThread.joinable()) file->previewThread.join(); // an earlier run that has ended
    file->previewThreadRunning = true;
    MVHLSMediaFileRetain(file);
    if (file->server) file->server->previewThreads++;
    file->previewThread = std::thread(MVHLSMediaFileGeneratePreviewsThread, file);
}

void MVHLSMediaFileGeneratePreviewsThread(MVHLSMediaFile *file)
{
    TWThreadSetName("MV HLS Previews");
    MVHLSServer *server = file->server;
    auto end = [&](AVFormatContext *context) {
        _MVHLSMediaFileCloseReference(file, context);
        // The last touch of the server: it may be destroyed from here on.
        if (server) server->previewThreads--;
        file->previewThreadRunning = false;
        MVHLSMediaFileRelease(file);
    };
    if (file->videoStreamIndex < 0) {
        end(nullptr);
        return;
    }
    file->previewsComplete = false;
    file->previewThreadRunning = true;
    TW_LOGI(MVHLS_TAG, "Generate Previews Thread start.\n");
    int64_t resumeTicks = AV_NOPTS_VALUE;
    int counter = 0;
    {
        std::lock_guard<std::mutex> lock(file->previewMutex);
        for (TWList *node = file->previews; node; node = node->next) {
            auto *preview = static_cast<MVMediaPreview *>(node->data);
            resumeTicks = preview->presentationTimestamp;
            counter = preview->index + 1;
        }
    }
    AVFormatContext *context = _MVHLSMediaFileOpenReference(file, false);
    if (!context) {
        TW_LOGW(MVHLS_TAG, "Preview thread failed to open file reference.\n");
        end(nullptr);
        return;
    }
    int index = file->videoStreamIndex;
    AVCodecContext *decoder = nullptr;
    if (unsigned(index) < context->nb_streams && file->previewsEnabled &&
        file->fileType == kMVHLSFileTypeMedia)
        decoder = openVideoDecoder(context->streams[index]);
    if (!decoder) {
        TW_LOGW(MVHLS_TAG, "Transcoding failed to open the video decoder\n");
        file->previewsEnabled = false;
        end(context);
        return;
    }
    AVStream *stream = context->streams[index];
    AVRational base = stream->time_base;
    if (base.num <= 0 || base.den <= 0) base = AVRational{1, 90000};
    double ticksPerSecond = double(base.den) / base.num;
    int targetWidth = stream->codecpar->width >= stream->codecpar->height ? 1280 : 720;
    int targetHeight = targetWidth == 1280 ? 720 : 1280;
    int64_t stepTicks = av_rescale_q(8500000, AVRational{1, 1000000}, base);
    bool delivered = false;
    if (resumeTicks != AV_NOPTS_VALUE) {
        if (av_seek_frame(context, index, resumeTicks + stepTicks, 0) < 0) {
            TW_LOGW(MVHLS_TAG, "Preview failed to seek to last known preview restarting...\n");
            std::lock_guard<std::mutex> lock(file->previewMutex);
            TWListDestroyFull(file->previews, MVMediaPreviewTWListDestroyFunction);
            file->previews = nullptr;
            counter = 0;
        } else {
            TW_LOGI(MVHLS_TAG, "resuming preview generation at :%f\n", double(resumeTicks) / ticksPerSecond);
            delivered = true;
        }
    }
    StillMaker maker;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    double mark = 0.0;
    bool decodeNext = true;
    int errors = 0;
    while (packet && frame && !file->cancel && readNext(context, packet, &errors)) {
        if (packet->stream_index != index) {
            av_packet_unref(packet);
            continue;
        }
        int64_t ticks = packet->pts != AV_NOPTS_VALUE   ? packet->pts
                        : packet->dts != AV_NOPTS_VALUE ? packet->dts
                                                        : 0;
        double t = double(ticks) / ticksPerSecond;
        bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        double elapsed;
        if (key || decodeNext) {
            int status = avcodec_send_packet(decoder, packet);
            bool picture = false;
            if (status < 0 && status != AVERROR(EAGAIN))
                TW_LOGW(MVHLS_TAG, "Error decoding preview video: %i\n", status);
            if (avcodec_receive_frame(decoder, frame) == 0) {
                picture = true;
                TWPixelBufferRef rgb = maker.convert(frame, targetWidth, targetHeight);
                float brightness = rgb ? MVHLSPreviewBrightness(TWPixelBufferGetPlane(rgb, 0), targetWidth,
                                                                targetHeight, TWPixelBufferGetStride(rgb, 0))
                                       : 0.0f;
                uint8_t *jpeg = nullptr;
                uint32_t length = 0;
                if (rgb && maker.encoder && TWJPEGEncoderEncode(maker.encoder, rgb, &jpeg, &length) && jpeg) {
                    MVMediaPreview *preview = MVMediaPreviewCreate();
                    if (preview) {
                        int64_t when = frame->best_effort_timestamp != AV_NOPTS_VALUE
                                           ? frame->best_effort_timestamp
                                           : ticks;
                        preview->width = int(TWPixelBufferGetWidth(rgb));
                        preview->height = int(TWPixelBufferGetHeight(rgb));
                        preview->jpegBytes = jpeg;
                        preview->jpegSize = int(length);
                        jpeg = nullptr;
                        preview->index = counter;
                        preview->time = double(when) / ticksPerSecond;
                        preview->brightness = brightness;
                        preview->presentationTimestamp = when;
                        MVHLSMediaFileAddPreview(file, preview);
                        int segments;
                        {
                            std::lock_guard<std::mutex> lock(file->segmentMutex);
                            segments = file->segmentCount;
                        }
                        if (!delivered && server && server->initialPreview &&
                            _MVHLSServerIsCurrentFile(server, file) &&
                            MVMediaPreviewIsValidInitialPreview(counter, segments, brightness)) {
                            server->initialPreview(server, file->tag, file->path, preview, server->context);
                            delivered = true;
                        }
                        MVMediaPreviewDestroy(preview);
                    }
                }
                std::free(jpeg);
                av_frame_unref(frame);
                counter++;
                decodeNext = false;
            } else if (status >= 0) {
                decodeNext = true;
            }
            if (picture || !decodeNext) {
                int64_t target = ticks + stepTicks;
                bool sought = av_seek_frame(context, index, target, 0) >= 0;
                avcodec_flush_buffers(decoder);
                mark = t;
                elapsed = sought ? double(target) / ticksPerSecond - t : 0.0 - t;
            } else {
                elapsed = t - mark;
            }
        } else {
            elapsed = t - mark;
        }
        if ((elapsed >= 9.9 && key) || elapsed > 19.9) {
            counter++;
            if (elapsed > 19.9) mark = t;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&decoder);
    if (!file->cancel) {
        if (server && server->previewList && _MVHLSServerIsCurrentFile(server, file) && server->running)
            server->previewList(server, file->tag, file->path, server->context);
        file->previewsComplete = true;
    }
    TW_LOGI(MVHLS_TAG, "Generate Previews Thread will end.\n");
    end(context);
    TW_LOGI(MVHLS_TAG, "Generate Previews Thread did end.\n");
}
