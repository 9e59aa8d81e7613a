// One segment of a hosted file into MPEG-TS: H.264 copied or encoded again,
// AAC copied or encoded again, AC-3 copied, a placeholder picture for files
// without video, and the WebVTT text of the embedded subtitle tracks. Bytes
// reach the waiting requests while the segment is muxed; finished segments
// stay in memory up to a limit per file.
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "audio-tools/TWAACAudioEncoder.h"
#include "h264/TWH264Encoder.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "media-streaming/MVHLSMediaFFmpeg.h"
#include "media-streaming/MVHLSServerInternal.h"
#include "twfoundation/twfoundation.h"

namespace {

const int kSinkCapacity = 20971520;
const int kDeliverPiece = 1024;
// AudioSpecificConfig of AAC-LC, 44100 Hz, two channels.
const uint8_t kAACLCStereo44100[2] = {0x12, 0x10};

// Where the H.264 frame callback leaves an encoded frame.
struct EncodedFrame {
    int status = -1;
    uint8_t *parameters = nullptr;
    int parametersLength = 0;
    uint8_t *data = nullptr;
    int dataLength = 0;
};

void clearFrame(EncodedFrame *slot)
{
    av_freep(&slot->parameters);
    av_freep(&slot->data);
    slot->parametersLength = slot->dataLength = 0;
    slot->status = -1;
}

// Samples of one AAC frame.
constexpr int64_t kAACFrameSamples = 1024;

// What the AAC frame callback needs to mux a frame. A segment's audio is
// the frames of one grid of 1024-sample frames counted from the stream's
// sample 0 whose starts fall in its window, so consecutive segments join
// without a gap or an overlap. The encoder's first packet (its priming) is
// dropped; the frame after the window is encoded as well (its packet is not
// kept) so that the last kept packet is complete and overlaps the next
// segment's first one as one encoder would.
struct AudioMux {
    AVFormatContext *output = nullptr;
    AVRational timeBase{1, 90000};
    int streamIndex = 0;
    int sampleRate = 44100;
    int64_t runningOffset = 0; // microseconds
    int64_t firstSample = 0;   // the grid sample the first kept packet starts at
    int skip = 1;              // packets still to drop (the priming)
    int64_t kept = 0;
    int64_t limit = INT64_MAX; // packets of this segment
    AVPacket *packet = nullptr;
    int frames = 0;
};

int64_t micros(int64_t ticks, AVRational base)
{
    return av_rescale_q(ticks, base, AVRational{1, 1000000});
}

// A stream id the muxer takes as the PID as it is.
bool usablePid(int id)
{
    return id >= 0x20 && id < 0x1ff0 && id != 0x1000;
}

std::once_flag gEncoderRegistration;

} // namespace

void av_hls_log_callback(void *, int, const char *, va_list) {}

int MVHLSOptimizationForQuality(int quality)
{
    switch (quality) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 0;
    case 3:
        return 0;
    case 4:
        return 1;
    case 5:
        return 2;
    case 6:
        return 3;
    default:
        return 1;
    }
}

int _MVHLSReadContinuityCounter(MVHLSAVIOBuffer *sink, AVStream *stream)
{
    if (!sink || !stream) return -1;
    return MVHLSContinuityTableGet(&sink->counters, stream->id);
}

void _MVHLSWriteContinutyCounter(MVHLSAVIOBuffer *sink, AVStream *stream, int counter)
{
    if (sink && stream) MVHLSContinuityTableSet(&sink->counters, stream->id, counter);
}

static void MVHLSH264FrameEncoderCallback(TWH264EncoderRef, TWH264EncoderStatus status,
                                          const uint8_t *parameters, uint64_t parametersLength,
                                          const uint8_t *data, uint64_t dataLength, uint64_t, uint64_t,
                                          void *context)
{
    auto *slot = static_cast<EncodedFrame *>(context);
    if (!slot) return;
    clearFrame(slot);
    slot->status = status;
    if (parameters && parametersLength > 0 && parametersLength < (1u << 20)) {
        slot->parameters = static_cast<uint8_t *>(av_malloc(size_t(parametersLength)));
        if (slot->parameters) {
            std::memcpy(slot->parameters, parameters, size_t(parametersLength));
            slot->parametersLength = int(parametersLength);
        }
    }
    if (data && dataLength > 0 && dataLength < (256u << 20)) {
        slot->data = static_cast<uint8_t *>(av_malloc(size_t(dataLength) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (slot->data) {
            std::memcpy(slot->data, data, size_t(dataLength));
            std::memset(slot->data + dataLength, 0, AV_INPUT_BUFFER_PADDING_SIZE);
            slot->dataLength = int(dataLength);
        }
    }
}

static void TWAACHasEncodedFrameCallback(void *, const void *data, uint32_t length, struct timeval time,
                                         TWTimestamp, uint64_t, void *context)
{
    auto *mux = static_cast<AudioMux *>(context);
    if (!mux || !data || length == 0) return;
    (void)time; // the grid dates the packets
    if (mux->skip > 0) {
        mux->skip--;
        return;
    }
    if (mux->kept >= mux->limit) return;
    AVRational sampleBase{1, std::max(mux->sampleRate, 1)};
    int64_t sample = mux->firstSample + mux->kept * kAACFrameSamples;
    mux->kept++;
    AVPacket *packet = mux->packet;
    if (av_new_packet(packet, int(length)) < 0) return;
    std::memcpy(packet->data, data, length);
    packet->pts = packet->dts = av_rescale_q(sample, sampleBase, mux->timeBase) +
                                av_rescale_q(mux->runningOffset, AVRational{1, 1000000}, mux->timeBase);
    packet->duration = av_rescale_q(kAACFrameSamples, sampleBase, mux->timeBase);
    packet->stream_index = mux->streamIndex;
    packet->flags |= AV_PKT_FLAG_KEY;
    int status = av_interleaved_write_frame(mux->output, packet);
    if (status < 0) TW_LOGW(MVHLS_TAG, "Failed writing an audio frame: %i\n", status);
    av_packet_unref(packet);
    mux->frames++;
}

namespace {

// Everything one transcode holds; released in one place.
struct Transcode {
    MVHLSServer *server = nullptr;
    MVHLSTranscodeJob *job = nullptr;
    MVHLSMediaFile *file = nullptr;
    MVHLSMediaSegment *segment = nullptr;
    int number = 0;
    bool videoNeedsTranscoding = false;

    AVFormatContext *input = nullptr;
    AVFormatContext *output = nullptr;
    MVHLSAVIOBuffer *sink = nullptr;
    AVPacket *packet = nullptr;
    AVPacket *encodedPacket = nullptr;
    AVPacket *filtered = nullptr;
    AVFrame *frame = nullptr;

    // Audio.
    int audioSource = -1;
    bool audioCopy = false;
    AVStream *audioOut = nullptr;
    AVCodecContext *audioDecoder = nullptr;
    TWAACAudioEncoder *aacEncoder = nullptr;
    AudioMux audioMux;
    AVSampleFormat targetFormat = AV_SAMPLE_FMT_FLT;
    int targetChannels = 2;
    SwrContext *resampler = nullptr;
    AVSampleFormat resamplerFormat = AV_SAMPLE_FMT_NONE;
    int resamplerRate = 0, resamplerChannels = 0;
    std::vector<uint8_t> resampled;
    int lastChannels = 0;
    bool audioFinished = false;
    // The encoder's input on the grid of AAC frames (44100 Hz samples): the
    // first grid sample of the window, the first one after it (INT64_MAX for
    // the last segment), the sample the next resampled one stands for, the
    // samples given to the encoder from gridStart on, and whether the frame
    // after the window has been given too.
    int64_t gridStart = INT64_MIN, gridEnd = INT64_MAX;
    int64_t nextSample = INT64_MIN;
    int64_t fed = 0;
    bool audioComplete = false;
    std::vector<uint8_t> silence;

    // Video.
    int videoSource = -1;
    bool placeholder = false;
    bool videoTranscode = false;
    AVStream *videoOut = nullptr;
    AVCodecContext *videoDecoder = nullptr;
    TWH264EncoderRef h264 = nullptr;
    EncodedFrame encoded;
    AVBSFContext *filter = nullptr;
    SwsContext *scaler = nullptr;
    int outWidth = 0, outHeight = 0;
    uint8_t *planes[3] = {};
    int strides[3] = {};
    TWPixelBufferRef scaledBuffer = nullptr;
    bool videoFinished = false;
    bool sawKeyFrame = false;
    int64_t previousDts = AV_NOPTS_VALUE, previousStep = 0;
    int64_t nextPlaceholderMark = 0; // in 1/30 s
    int64_t frameCounter = 0;
    float lastFraction = -1.0f;

    // Subtitles.
    AVCodecContext *subtitleEncoder[kMVHLSMaxSubtitleTracks] = {};
    std::string subtitleText[kMVHLSMaxSubtitleTracks];
    int cueNumber[kMVHLSMaxSubtitleTracks] = {};

    // The window, in microseconds.
    int64_t windowStart = INT64_MIN, windowEnd = INT64_MAX;
    bool lastSegment = false;
    bool aborted = false;

    ~Transcode()
    {
        for (AVCodecContext *&encoder : subtitleEncoder)
            avcodec_free_context(&encoder);
        if (aacEncoder) TWAACAudioEncoderDestroy(aacEncoder);
        swr_free(&resampler);
        if (h264) TWH264EncoderClose(h264);
        clearFrame(&encoded);
        av_bsf_free(&filter);
        sws_freeContext(scaler);
        for (uint8_t *plane : planes)
            av_free(plane);
        if (scaledBuffer) TWPixelBufferRelease(scaledBuffer);
        av_packet_free(&packet);
        av_packet_free(&encodedPacket);
        av_packet_free(&filtered);
        av_packet_free(&audioMux.packet);
        av_frame_free(&frame);
        if (output) {
            if (output->pb) {
                av_freep(&output->pb->buffer);
                avio_context_free(&output->pb);
            }
            avformat_free_context(output);
        }
        MVHLSAVIOBufferDestroy(sink, 0);
        _MVHLSMediaFileCloseReference(file, input);
    }

    bool inWindow(int64_t us) const { return us >= windowStart && (lastSegment || us < windowEnd); }

    void deliver()
    {
        if (MVHLSTranscodeJobDeliver(job, sink->bytes, int(sink->stamped), kDeliverPiece) == 0) {
            TW_LOGI(MVHLS_TAG, "MVHLS Aborting segment because there are no more listeners\n");
            aborted = true;
        }
    }

    void reportPercent(int64_t us)
    {
        if (file->duration <= 0) return;
        float fraction =
            float(std::clamp(std::ceil(double(us) / 1e6 / file->duration * 100) / 100, 0.0, 1.0));
        if (fraction == lastFraction) return;
        lastFraction = fraction;
        if (server->running && _MVHLSServerIsCurrentFile(server, file))
            MVHLSMediaFileReportPercent(file, fraction);
    }

    bool setUpAudio(bool ac3Flavour);
    bool setUpVideo();
    void setUpSubtitles();
    void seek();
    void loop();
    void flush();
    void audioPacket(AVPacket *p);
    void encodeAudioFrame(AVFrame *f);
    void feedAudio(const uint8_t *bytes, int64_t frames);
    void feedSilence(int64_t frames);
    void finishAudio();
    void setAudioGrid();
    void videoPacket(AVPacket *p);
    void encodeVideoFrame(AVFrame *f);
    void writeVideo(AVPacket *p);
    void subtitlePacket(AVPacket *p, int track);
    void writePlaceholders(int64_t untilMicros);
};

bool Transcode::setUpAudio(bool ac3Flavour)
{
    bool needs = true;
    if (ac3Flavour && file->ac3StreamIndex >= 0) {
        audioSource = file->ac3StreamIndex;
        needs = false;
    } else {
        audioSource = job->audioStreamIndex; // the file's chosen stream when the job was made
    }
    if (audioSource < 0 || unsigned(audioSource) >= input->nb_streams ||
        input->streams[audioSource]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
        audioSource = -1;
        return true;
    }
    AVStream *source = input->streams[audioSource];
    // Only AAC is copied (the owner may have chosen another track since probing).
    if (needs) needs = source->codecpar->codec_id != AV_CODEC_ID_AAC;
    audioOut = avformat_new_stream(output, nullptr);
    if (!audioOut) return false;
    audioOut->id = usablePid(source->id) ? source->id : 0x101;
    audioOut->time_base = source->time_base;
    audioCopy = !needs;
    if (audioCopy) {
        if (avcodec_parameters_copy(audioOut->codecpar, source->codecpar) < 0) return false;
        audioOut->codecpar->codec_tag = 0;
        return true;
    }
    audioDecoder = _MVHLSMediaFileOpenDecoderForStream(input, audioSource);
    if (!audioDecoder) {
        TW_LOGE(MVHLS_TAG, "HLS: Failed to initialize AAC Encoder\n");
        return false;
    }
    AVCodecParameters *par = audioOut->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->profile = FF_PROFILE_AAC_LOW;
    par->bit_rate = 64000;
    par->frame_size = 1024;
    par->sample_rate = 44100;
    par->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&par->ch_layout, 2);
    par->extradata =
        static_cast<uint8_t *>(av_mallocz(sizeof(kAACLCStereo44100) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return false;
    std::memcpy(par->extradata, kAACLCStereo44100, sizeof(kAACLCStereo44100));
    par->extradata_size = int(sizeof(kAACLCStereo44100));

    // Packed 16-bit integers and 32-bit floats at 44100 Hz go in as they
    // are; everything else becomes 2-channel float at 44100 Hz.
    AVSampleFormat format = audioDecoder->sample_fmt;
    int channels = audioDecoder->ch_layout.nb_channels;
    if (channels <= 0 || channels > 64) {
        TW_LOGE(MVHLS_TAG, "Transcoding Audio: Unsupported input sample format (%s)!\n",
                av_get_sample_fmt_name(format) ? av_get_sample_fmt_name(format) : "none");
        return false;
    }
    bool direct =
        audioDecoder->sample_rate == 44100 && (format == AV_SAMPLE_FMT_S16 || format == AV_SAMPLE_FMT_FLT);
    targetFormat = direct ? format : AV_SAMPLE_FMT_FLT;
    targetChannels = direct ? channels : 2;
    if (!direct && format != AV_SAMPLE_FMT_S16 && format != AV_SAMPLE_FMT_FLT &&
        format != AV_SAMPLE_FMT_S16P && format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_S32 &&
        format != AV_SAMPLE_FMT_S32P)
        TW_LOGI(MVHLS_TAG, "Transcoding Audio: resampling the input sample format (%s)\n",
                av_get_sample_fmt_name(format) ? av_get_sample_fmt_name(format) : "none");
    int bits = targetFormat == AV_SAMPLE_FMT_S16 ? 16 : 32;
    TWAudioFormat in{};
    in.sampleRate = 44100;
    in.formatID = kTWAudioFormatLinearPCM;
    in.formatFlags = targetFormat == AV_SAMPLE_FMT_S16 ? 12 : 9;
    in.bytesPerPacket = targetChannels * bits / 8;
    in.framesPerPacket = 1;
    in.bytesPerFrame = in.bytesPerPacket;
    in.channels = targetChannels;
    in.bitsPerChannel = bits;
    in.bitsPerSample = bits;
    TWAudioFormat out{};
    out.sampleRate = 44100;
    out.formatID = kTWAudioFormatAAC;
    out.framesPerPacket = 1024;
    out.channels = 2;
    aacEncoder = TWAACAudioEncoderCreate(&in, &out);
    if (!aacEncoder) {
        TW_LOGE(MVHLS_TAG, "HLS: Failed to initialize AAC Encoder\n");
        return false;
    }
    lastChannels = channels;
    return true;
}

bool Transcode::setUpVideo()
{
    videoSource = file->videoStreamIndex;
    placeholder = file->placeholderVideo;
    if (videoSource >= 0 && unsigned(videoSource) >= input->nb_streams) return false;
    if (videoSource < 0 && !placeholder) return true;
    videoOut = avformat_new_stream(output, nullptr);
    if (!videoOut) return false;
    AVCodecParameters *par = videoOut->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    if (placeholder) {
        videoSource = -1;
        videoOut->id = audioOut ? audioOut->id + 1 : 0x100;
        videoOut->time_base = AVRational{1, 30};
        par->width = 1280;
        par->height = 720;
        par->bit_rate = 400000;
        par->format = AV_PIX_FMT_YUV420P;
        // The parameter sets are the picture's units before its first slice.
        size_t end = 0;
        for (size_t i = 0; i + 4 < kMVHLSPlaceholderPictureSize; i++) {
            if (kMVHLSPlaceholderPicture[i] == 0 && kMVHLSPlaceholderPicture[i + 1] == 0 &&
                kMVHLSPlaceholderPicture[i + 2] == 1) {
                int type = kMVHLSPlaceholderPicture[i + 3] & 0x1f;
                if (type == 1 || type == 5) {
                    end = i > 0 && kMVHLSPlaceholderPicture[i - 1] == 0 ? i - 1 : i;
                    break;
                }
            }
        }
        par->extradata = static_cast<uint8_t *>(av_mallocz(end + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) return false;
        std::memcpy(par->extradata, kMVHLSPlaceholderPicture, end);
        par->extradata_size = int(end);
        nextPlaceholderMark = int64_t(std::llround(segment->start * 30));
        return true;
    }
    AVStream *source = input->streams[videoSource];
    videoOut->id = usablePid(source->id) && (!audioOut || source->id != audioOut->id) ? source->id : 0x100;
    if (audioOut && videoOut->id == audioOut->id) videoOut->id = audioOut->id + 1;
    videoOut->time_base = source->time_base;
    int fourK = MVHLSServerGet4KMode(server);
    bool wide = file->pictureWidth > 1920;
    bool scaledSize = job->scaled || (wide && fourK == 2);
    outWidth = scaledSize ? file->scaledWidth : source->codecpar->width;
    outHeight = scaledSize ? file->scaledHeight : source->codecpar->height;
    TW_LOGI(MVHLS_TAG, "Segment %i Transcode video size codec {%i, %i} output {%i, %i}.\n", number,
            source->codecpar->width, source->codecpar->height, outWidth, outHeight);
    // A picture announced at the scaled size is always made at that size.
    videoTranscode =
        videoNeedsTranscoding || outWidth != source->codecpar->width || outHeight != source->codecpar->height;
    if (!videoTranscode) {
        if (avcodec_parameters_copy(par, source->codecpar) < 0) return false;
        par->codec_tag = 0;
        return true;
    }
    outWidth &= ~1;
    outHeight &= ~1;
    videoDecoder = _MVHLSMediaFileOpenDecoderForStream(input, videoSource);
    if (!videoDecoder || outWidth <= 0 || outHeight <= 0) {
        TW_LOGE(MVHLS_TAG, "Failed to open H264 encoder for segment\n");
        return false;
    }
    par->width = outWidth;
    par->height = outHeight;
    par->bit_rate = 400000;
    par->format = AV_PIX_FMT_YUV420P;
    int quality = job->transcodeQuality;
    int optimization = MVHLSOptimizationForQuality(quality);
    TW_LOGI(MVHLS_TAG, "Segment %i Transcode encoder with optimization: %i quality: %i.\n", number,
            optimization, quality);
    std::call_once(gEncoderRegistration, [] { TWH264X264EncoderRegister(); });
    // The encoder's rate control spreads the quality's bit rate over the
    // frames of a second: it runs at the source's frame rate (30 when the
    // stream does not tell).
    AVRational rate = av_guess_frame_rate(input, source, nullptr);
    int fps = rate.num > 0 && rate.den > 0 ? int(std::lround(av_q2d(rate))) : 0;
    if (fps < 1 || fps > 240) fps = 30;
    int status = TWH264EncoderOpen(TWH264EncodersAll, fps, MVHLSServerGetEnableHardwareAcceleration(server), 0,
                                   optimization, 0, float(outWidth), float(outHeight), float(outWidth),
                                   float(outHeight), TWPixelBufferTypeYUV420, MVHLSH264FrameEncoderCallback,
                                   nullptr, quality, file, &h264);
    if (status != 0 || !h264) {
        TW_LOGE(MVHLS_TAG, "Failed to open H264 encoder for segment\n");
        return false;
    }
    TWH264EncoderForceSynchronous(h264, true);
    const uint8_t *avcC = nullptr;
    uint64_t avcCLength = 0;
    TWH264EncoderGetExtraData(h264, &avcC, &avcCLength);
    if (avcC && avcCLength > 0 && avcCLength < (1u << 16)) {
        par->extradata =
            static_cast<uint8_t *>(av_mallocz(size_t(avcCLength) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) return false;
        std::memcpy(par->extradata, avcC, size_t(avcCLength));
        par->extradata_size = int(avcCLength);
    }
    return true;
}

void Transcode::setUpSubtitles()
{
    for (int i = 0; i < file->subtitleTrackCount && i < kMVHLSMaxSubtitleTracks; i++) {
        int index = file->subtitleStreamIndex[i];
        if (index < 0) continue;
        AVCodecContext *decoder = _MVHLSMediaFileDecoderForStream(input, index);
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_WEBVTT);
        AVCodecContext *encoder = decoder && codec ? avcodec_alloc_context3(codec) : nullptr;
        if (encoder) {
            if (decoder->subtitle_header && decoder->subtitle_header_size > 0) {
                encoder->subtitle_header =
                    static_cast<uint8_t *>(av_mallocz(size_t(decoder->subtitle_header_size) + 1));
                if (encoder->subtitle_header) {
                    std::memcpy(encoder->subtitle_header, decoder->subtitle_header,
                                size_t(decoder->subtitle_header_size));
                    encoder->subtitle_header_size = decoder->subtitle_header_size;
                }
            }
            encoder->time_base = AVRational{1, 1000};
            if (avcodec_open2(encoder, codec, nullptr) < 0) avcodec_free_context(&encoder);
        }
        if (!encoder) {
            TW_LOGW(MVHLS_TAG, "Skipping subtitle stream %i because an encoder could not be opened\n", index);
            continue;
        }
        subtitleEncoder[i] = encoder;
        subtitleText[i] = "WEBVTT\n\n";
    }
}

void Transcode::seek()
{
    // Video that is encoded again starts decoding at a key frame before the
    // window, whatever the segment starts on.
    int flags = videoTranscode ? AVSEEK_FLAG_BACKWARD : 0;
    int key = segment->keyStream;
    if (key < 0 || unsigned(key) >= input->nb_streams) {
        int64_t target = segment->start * 1e6 > 100000 ? int64_t(segment->start * 1e6) - 100000 : 0;
        TW_LOGV(MVHLS_TAG,
                "Loading segment %i, seeking to %llu (direct is PTS %lli DTS %lli) on master stream\n",
                number, (unsigned long long)target, (long long)segment->startPresentationTime,
                (long long)segment->startDecodingTime);
        if (number > 0 || segment->start > 0.1) av_seek_frame(input, -1, target, flags);
        return;
    }
    AVStream *stream = input->streams[key];
    bool byPts = input->iformat && (input->iformat->flags & AVFMT_SEEK_TO_PTS);
    int64_t start = byPts ? segment->startPresentationTime : segment->startDecodingTime;
    int64_t second = av_rescale_q(1000000, AVRational{1, 1000000}, stream->time_base);
    TW_LOGV(MVHLS_TAG, "Loading segment %i, seeking direct to PTS %lli DTS %lli on stream %i (isVideo: %i)\n",
            number, (long long)segment->startPresentationTime, (long long)segment->startDecodingTime, key,
            key == file->videoStreamIndex ? 1 : 0);
    av_seek_frame(input, key, start - second, flags);
}

void Transcode::writeVideo(AVPacket *p)
{
    if (av_bsf_send_packet(filter, p) < 0) {
        av_packet_unref(p);
        return;
    }
    AVPacket *out = filtered;
    while (av_bsf_receive_packet(filter, out) == 0) {
        out->stream_index = videoOut->index;
        int status = av_interleaved_write_frame(output, out);
        if (status < 0) TW_LOGW(MVHLS_TAG, "Failed writing a video packet: %i\n", status);
        av_packet_unref(out);
    }
}

void Transcode::writePlaceholders(int64_t untilMicros)
{
    // Marks every 2 seconds from the segment start, in 1/30 s.
    while (!aborted && nextPlaceholderMark * 1000000 / 30 <= untilMicros &&
           (lastSegment || nextPlaceholderMark * 1000000 / 30 < windowEnd)) {
        AVPacket *p = audioMux.packet;
        if (av_new_packet(p, int(kMVHLSPlaceholderPictureSize)) < 0) return;
        std::memcpy(p->data, kMVHLSPlaceholderPicture, kMVHLSPlaceholderPictureSize);
        p->pts = p->dts = av_rescale_q(nextPlaceholderMark, AVRational{1, 30}, videoOut->time_base);
        p->duration = av_rescale_q(60, AVRational{1, 30}, videoOut->time_base);
        p->flags |= AV_PKT_FLAG_KEY;
        p->stream_index = videoOut->index;
        int status = av_interleaved_write_frame(output, p);
        if (status < 0) TW_LOGW(MVHLS_TAG, "Failed writing the placeholder picture: %i\n", status);
        av_packet_unref(p);
        nextPlaceholderMark += 60;
    }
}

void Transcode::encodeAudioFrame(AVFrame *f)
{
    int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    int64_t us = ts == AV_NOPTS_VALUE ? 0 : micros(ts, input->streams[audioSource]->time_base);
    if (audioComplete) return;
    if (nextSample == INT64_MIN) {
        // Decoded audio is continuous: the first frame places it on the grid.
        nextSample = av_rescale(us, 44100, 1000000);
        if (gridStart == INT64_MIN) { // the first segment starts with the stream's audio
            gridStart = (nextSample >= 0 ? nextSample : nextSample - kAACFrameSamples + 1) / kAACFrameSamples *
                        kAACFrameSamples;
            audioMux.firstSample = gridStart;
        }
    }
    if (!inWindow(us) && us >= windowStart)
        TW_LOGT(MVHLS_TAG, "Skipped out of bounds decoded audio\n");
    int channels = f->ch_layout.nb_channels;
    if (channels <= 0 || channels > 64 || f->nb_samples <= 0 || f->sample_rate <= 0) return;
    if (channels != lastChannels) {
        TW_LOGI(MVHLS_TAG, "Audio stream changed changed channel count from: %i to %i\n", lastChannels,
                channels);
        lastChannels = channels;
    }
    const uint8_t *bytes = f->data[0];
    int frames = f->nb_samples;
    AVSampleFormat format = AVSampleFormat(f->format);
    if (format != targetFormat || f->sample_rate != 44100 || channels != targetChannels) {
        if (!resampler || resamplerFormat != format || resamplerRate != f->sample_rate ||
            resamplerChannels != channels) {
            swr_free(&resampler);
            AVChannelLayout outLayout, inLayout;
            av_channel_layout_default(&outLayout, targetChannels);
            av_channel_layout_default(&inLayout, channels);
            int status = swr_alloc_set_opts2(&resampler, &outLayout, targetFormat, 44100, &inLayout, format,
                                             f->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&outLayout);
            av_channel_layout_uninit(&inLayout);
            if (status < 0 || !resampler) {
                TW_LOGE(MVHLS_TAG, "Failed to initialize Sample Rate Converter context\n");
                swr_free(&resampler);
                return;
            }
            status = swr_init(resampler);
            if (status < 0) {
                TW_LOGE(MVHLS_TAG, "Failed to initialize Sample Rate Converter: %i\n", status);
                swr_free(&resampler);
                return;
            }
            resamplerFormat = format;
            resamplerRate = f->sample_rate;
            resamplerChannels = channels;
        }
        int room = swr_get_out_samples(resampler, f->nb_samples);
        if (room <= 0 || room > (1 << 22)) return;
        size_t frameBytes = size_t(targetChannels) * size_t(av_get_bytes_per_sample(targetFormat));
        resampled.resize(size_t(room) * frameBytes);
        uint8_t *out = resampled.data();
        frames =
            swr_convert(resampler, &out, room, const_cast<const uint8_t **>(f->extended_data), f->nb_samples);
        if (frames <= 0) return;
        bytes = resampled.data();
    }
    feedAudio(bytes, frames);
}

// The grid samples of this segment's window (the first segment's start is
// set by its first audio).
void Transcode::setAudioGrid()
{
    auto grid = [](int64_t us) {
        int64_t sample = av_rescale_rnd(us, 44100, 1000000, AV_ROUND_UP);
        int64_t frame = sample >= 0 ? (sample + kAACFrameSamples - 1) / kAACFrameSamples
                                    : -(-sample / kAACFrameSamples);
        return frame * kAACFrameSamples;
    };
    if (segment->previous) gridStart = grid(windowStart);
    if (!lastSegment) gridEnd = grid(windowEnd);
}

// Gives the encoder the part of these samples (the next ones of the decoded
// audio) that lies from gridStart up to the end of the frame after the
// window.
void Transcode::feedAudio(const uint8_t *bytes, int64_t frames)
{
    size_t frameBytes = size_t(targetChannels) * size_t(av_get_bytes_per_sample(targetFormat));
    int64_t from = nextSample;
    nextSample += frames;
    if (gridStart == INT64_MIN || audioComplete) return;
    int64_t want = gridStart + fed; // the next sample the encoder needs
    if (from > want) feedSilence(from - want); // a gap before the first audio
    want = gridStart + fed;
    int64_t stop = gridEnd == INT64_MAX ? INT64_MAX : gridEnd + kAACFrameSamples;
    int64_t begin = std::max(from, want), end = std::min(from + frames, stop);
    if (end > begin) {
        int64_t us = av_rescale(begin, 1000000, 44100);
        struct timeval time;
        int64_t whole = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
        time.tv_sec = time_t(whole);
        time.tv_usec = suseconds_t(us - whole * 1000000);
        TWAACAudioEncoderSetCallbacks(aacEncoder, TWAACHasEncodedFrameCallback, &audioMux);
        TWAACAudioEncoderEncode(aacEncoder, bytes + size_t(begin - from) * frameBytes,
                                uint32_t(size_t(end - begin) * frameBytes), uint32_t(end - begin), time,
                                TWTimestamp{}, 0);
        fed += end - begin;
    }
    if (gridStart + fed >= stop) audioComplete = true;
}

void Transcode::feedSilence(int64_t frames)
{
    size_t frameBytes = size_t(targetChannels) * size_t(av_get_bytes_per_sample(targetFormat));
    silence.assign(size_t(kAACFrameSamples) * frameBytes, 0);
    TWAACAudioEncoderSetCallbacks(aacEncoder, TWAACHasEncodedFrameCallback, &audioMux);
    while (frames > 0) {
        int64_t n = std::min(frames, kAACFrameSamples);
        int64_t us = av_rescale(gridStart + fed, 1000000, 44100);
        struct timeval time;
        int64_t whole = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
        time.tv_sec = time_t(whole);
        time.tv_usec = suseconds_t(us - whole * 1000000);
        TWAACAudioEncoderEncode(aacEncoder, silence.data(), uint32_t(size_t(n) * frameBytes), uint32_t(n), time,
                                TWTimestamp{}, 0);
        fed += n;
        frames -= n;
    }
}

// Ends the segment's audio on the grid: the last segment rounds its audio up
// to whole frames; silence stands in for a frame after the window that the
// file does not have, and one more frame of silence pushes the encoder's
// last kept packet out.
void Transcode::finishAudio()
{
    if (!aacEncoder || gridStart == INT64_MIN || (fed == 0 && nextSample == INT64_MIN)) return;
    if (gridEnd == INT64_MAX)
        gridEnd = gridStart + (fed + kAACFrameSamples - 1) / kAACFrameSamples * kAACFrameSamples;
    audioMux.limit = (gridEnd - gridStart) / kAACFrameSamples;
    int64_t target = gridEnd - gridStart + kAACFrameSamples;
    if (fed < target) feedSilence(target - fed);
    audioComplete = true;
    feedSilence(kAACFrameSamples);
}

void Transcode::audioPacket(AVPacket *p)
{
    AVStream *source = input->streams[audioSource];
    int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    int64_t us = ts == AV_NOPTS_VALUE ? 0 : micros(ts, source->time_base);
    if (audioCopy) {
        if (!inWindow(us)) {
            TW_LOGT(MVHLS_TAG, "Skipped out of bounds\n");
            return;
        }
        av_packet_rescale_ts(p, source->time_base, audioOut->time_base);
        p->stream_index = audioOut->index;
        int status = av_interleaved_write_frame(output, p);
        if (status < 0) TW_LOGW(MVHLS_TAG, "Failed writing an audio packet: %i\n", status);
    } else {
        int status = avcodec_send_packet(audioDecoder, p);
        if (status < 0 && status != AVERROR(EAGAIN))
            TW_LOGW(MVHLS_TAG, "Error decoding audio packet: %i\n", status);
        while (avcodec_receive_frame(audioDecoder, frame) == 0) {
            encodeAudioFrame(frame);
            av_frame_unref(frame);
        }
    }
    if (placeholder && inWindow(us)) writePlaceholders(us);
}

void Transcode::encodeVideoFrame(AVFrame *f)
{
    AVStream *source = input->streams[videoSource];
    int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    if (ts == AV_NOPTS_VALUE) return;
    int64_t us = micros(ts, source->time_base);
    if (us < windowStart) return;
    if (!lastSegment && us >= windowEnd) {
        videoFinished = true;
        return;
    }
    reportPercent(us);
    if (f->width <= 0 || f->height <= 0 || f->width > 16384 || f->height > 16384) return;
    TWPixelBufferRef buffer = nullptr;
    bool plain = f->format == AV_PIX_FMT_YUV420P && f->width == outWidth && f->height == outHeight;
    if (plain) {
        buffer =
            TWPixelBufferCreateRetained(TWPixelBufferTypeYUV420, uint32_t(f->width), uint32_t(f->height));
        if (!buffer) return;
        TWPixelBufferSetNumberOfPlanes(buffer, 3);
        TWPixelBufferSetPreservePlanes(buffer, true);
        for (int i = 0; i < 3; i++) {
            TWPixelBufferSetPlane(buffer, f->data[i], size_t(i));
            TWPixelBufferSetStride(buffer, f->linesize[i], size_t(i));
        }
    } else {
        scaler =
            sws_getCachedContext(scaler, f->width, f->height, AVPixelFormat(f->format), outWidth, outHeight,
                                 AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler) return;
        if (!planes[0]) {
            strides[0] = (outWidth + 15) & ~15;
            strides[1] = strides[2] = (outWidth / 2 + 15) & ~15;
            planes[0] = static_cast<uint8_t *>(av_malloc(size_t(strides[0]) * size_t(outHeight)));
            planes[1] = static_cast<uint8_t *>(av_malloc(size_t(strides[1]) * size_t(outHeight / 2)));
            planes[2] = static_cast<uint8_t *>(av_malloc(size_t(strides[2]) * size_t(outHeight / 2)));
            scaledBuffer =
                TWPixelBufferCreateRetained(TWPixelBufferTypeYUV420, uint32_t(outWidth), uint32_t(outHeight));
            if (!planes[0] || !planes[1] || !planes[2] || !scaledBuffer) return;
            TWPixelBufferSetNumberOfPlanes(scaledBuffer, 3);
            TWPixelBufferSetPreservePlanes(scaledBuffer, true);
            for (int i = 0; i < 3; i++) {
                TWPixelBufferSetPlane(scaledBuffer, planes[i], size_t(i));
                TWPixelBufferSetStride(scaledBuffer, strides[i], size_t(i));
            }
        }
        sws_scale(scaler, f->data, f->linesize, 0, f->height, planes, strides);
        buffer = TWPixelBufferRetain(scaledBuffer);
    }
    TWPixelBufferSetPTS(buffer, frameCounter++);
    clearFrame(&encoded);
    int status = TWH264EncoderEncode(h264, buffer, &encoded);
    TWPixelBufferRelease(buffer);
    if (status != 0 || encoded.status != 0 || !encoded.data) return;
    AVPacket *p = encodedPacket;
    av_packet_unref(p);
    if (av_packet_from_data(p, encoded.data, encoded.dataLength) < 0) return;
    encoded.data = nullptr; // the packet owns it now
    encoded.dataLength = 0;
    int64_t out = av_rescale_q(ts, source->time_base, videoOut->time_base);
    p->pts = p->dts = out;
    if (TWH264EncoderPacketIsKeyframe(p->data, uint32_t(p->size))) p->flags |= AV_PKT_FLAG_KEY;
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        segment->lastVideoDecodingTime = segment->lastVideoPresentationTime = out;
        segment->lastVideoDecodingEnd = segment->lastVideoPresentationEnd = out;
    }
    p->stream_index = videoOut->index;
    writeVideo(p);
    av_packet_unref(p);
}

void Transcode::videoPacket(AVPacket *p)
{
    AVStream *source = input->streams[videoSource];
    if (videoTranscode) {
        if (!sawKeyFrame) {
            if (!(p->flags & AV_PKT_FLAG_KEY)) return;
            sawKeyFrame = true;
            TW_LOGV(MVHLS_TAG, "Found a keyframe!\n");
        }
        int status = avcodec_send_packet(videoDecoder, p);
        if (status < 0 && status != AVERROR(EAGAIN)) TW_LOGW(MVHLS_TAG, "Error decoding video: %i\n", status);
        while (avcodec_receive_frame(videoDecoder, frame) == 0) {
            encodeVideoFrame(frame);
            av_frame_unref(frame);
        }
        return;
    }
    if (!sawKeyFrame) {
        if (!(p->flags & AV_PKT_FLAG_KEY)) {
            TW_LOGT(MVHLS_TAG, "Waiting for a keyframe %lli\n", (long long)p->pts);
            return;
        }
        sawKeyFrame = true;
        TW_LOGV(MVHLS_TAG, "Found a keyframe!\n");
    }
    av_packet_rescale_ts(p, source->time_base, videoOut->time_base);
    if (p->dts == AV_NOPTS_VALUE) {
        p->dts = previousDts != AV_NOPTS_VALUE ? previousDts + previousStep : p->pts;
        if (p->pts != AV_NOPTS_VALUE) p->dts = std::min(p->dts, p->pts);
        TW_LOGV(MVHLS_TAG, "Updated missing DTS to %lli, %lli, %lli\n", (long long)p->dts,
                (long long)previousDts, (long long)previousStep);
    }
    if (p->pts == AV_NOPTS_VALUE) p->pts = p->dts;
    if (previousDts != AV_NOPTS_VALUE && p->dts <= previousDts)
        TW_LOGW(MVHLS_TAG, "ERROR - dts is not increasing!\n");
    previousStep = previousDts != AV_NOPTS_VALUE && p->dts != previousDts ? p->dts - previousDts : 1;
    previousDts = p->dts;
    int64_t us = micros(p->pts, videoOut->time_base);
    if (!inWindow(us)) return;
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        segment->lastVideoDecodingTime = p->dts;
        segment->lastVideoPresentationTime = p->pts;
        segment->lastVideoDecodingEnd = p->dts + p->duration;
        segment->lastVideoPresentationEnd = p->pts + p->duration;
    }
    p->stream_index = videoOut->index;
    writeVideo(p);
}

void Transcode::subtitlePacket(AVPacket *p, int track)
{
    AVCodecContext *decoder = _MVHLSMediaFileDecoderForStream(input, p->stream_index);
    if (!decoder || p->duration <= 0) {
        TW_LOGV(MVHLS_TAG, "Subtitle packet of stream %i skipped (duration %lli)\n", p->stream_index,
                (long long)p->duration);
        return;
    }
    AVSubtitle subtitle{};
    int got = 0;
    int decoded = avcodec_decode_subtitle2(decoder, &subtitle, &got, p);
    if (decoded < 0 || !got) {
        TW_LOGV(MVHLS_TAG, "Error decoding subtitle packet: %i\n", decoded);
        return;
    }
    uint8_t encoded16k[16384];
    int length =
        subtitle.num_rects > 0 && subtitle.rects[0]->type != SUBTITLE_BITMAP
            ? avcodec_encode_subtitle(subtitleEncoder[track], encoded16k, int(sizeof(encoded16k)), &subtitle)
            : -1;
    avsubtitle_free(&subtitle);
    if (length <= 0 || subtitleText[track].size() > (1u << 20)) {
        TW_LOGV(MVHLS_TAG, "Subtitle cue not encoded: %i\n", length);
        return;
    }
    AVRational base = input->streams[p->stream_index]->time_base;
    double start = double(micros(p->pts != AV_NOPTS_VALUE ? p->pts : p->dts, base)) / 1e6;
    double end = start + double(micros(p->duration, base)) / 1e6;
    char from[32], to[32];
    MVHLSFormatCueTime(start, from, sizeof(from));
    MVHLSFormatCueTime(end, to, sizeof(to));
    std::string &text = subtitleText[track];
    text += std::to_string(++cueNumber[track]) + "\n" + from + " --> " + to + "\n";
    text.append(reinterpret_cast<const char *>(encoded16k), size_t(length));
    text += "\n\n";
}

void Transcode::loop()
{
    int errors = 0;
    while (server->running && !aborted) {
        deliver();
        if (aborted) break;
        int status = av_read_frame(input, packet);
        if (status < 0) {
            if (status == AVERROR_EOF || (input->pb && avio_feof(input->pb))) {
                TW_LOGV(MVHLS_TAG, "Reached EOF reading re-muxing segment\n");
                break;
            }
            if (input->pb && input->pb->error && ++errors < kMVHLSMaxReadErrorsInARow) {
                TW_LOGW(MVHLS_TAG, "Audio/Video stream read error re-muxing segment \n");
                continue;
            }
            break;
        }
        errors = 0;
        int index = packet->stream_index;
        int track = -1;
        for (int i = 0; i < file->subtitleTrackCount && i < kMVHLSMaxSubtitleTracks; i++)
            if (file->subtitleStreamIndex[i] == index && subtitleEncoder[i]) track = i;
        bool isAudio = index == audioSource && audioSource >= 0;
        bool isVideo = index == videoSource && videoSource >= 0;
        if (!isAudio && !isVideo && track < 0) {
            av_packet_unref(packet);
            continue;
        }
        AVRational base = input->streams[index]->time_base;
        int64_t pts = packet->pts, dts = packet->dts;
        if (pts == AV_NOPTS_VALUE) pts = dts;
        if (dts == AV_NOPTS_VALUE) dts = pts;
        if (pts == AV_NOPTS_VALUE) pts = dts = 0;
        int64_t ptsUs = micros(pts, base), dtsUs = micros(dts, base);
        bool early = ptsUs < windowStart && dtsUs < windowStart;
        // Re-encoded audio also needs what comes just before and after the
        // window (its grid frames straddle the window's edges).
        bool audioEncoding = isAudio && !audioCopy && aacEncoder;
        if (early && !(isVideo && videoTranscode) && !audioEncoding) {
            av_packet_unref(packet);
            continue;
        }
        if (!lastSegment && dtsUs >= windowEnd && audioEncoding && !audioComplete) {
            audioPacket(packet);
            av_packet_unref(packet);
            if (audioComplete) {
                audioFinished = true;
                if (videoSource < 0 || videoFinished) break;
            }
            continue;
        }
        if (!lastSegment && dtsUs >= windowEnd && !(isVideo && videoTranscode)) {
            if (isAudio) audioFinished = true;
            if (isVideo) videoFinished = true;
            bool audioDone = audioSource < 0 || audioFinished;
            bool videoDone = videoSource < 0 || videoFinished;
            av_packet_unref(packet);
            if (audioDone && videoDone) break;
            continue;
        }
        if (isVideo && videoTranscode && videoFinished) {
            av_packet_unref(packet);
            if (audioSource < 0 || audioFinished) break;
            continue;
        }
        if (track >= 0)
            subtitlePacket(packet, track);
        else if (isAudio)
            audioPacket(packet);
        else
            videoPacket(packet);
        av_packet_unref(packet);
    }
}

void Transcode::flush()
{
    if (aborted) return;
    if (audioDecoder && aacEncoder && server->running) {
        TW_LOGT(MVHLS_TAG, "Flushing audio decoder\n");
        avcodec_send_packet(audioDecoder, nullptr);
        while (server->running && avcodec_receive_frame(audioDecoder, frame) == 0) {
            encodeAudioFrame(frame);
            av_frame_unref(frame);
        }
        if (server->running) finishAudio();
    }
    if (videoTranscode && videoDecoder && server->running && !videoFinished) {
        avcodec_send_packet(videoDecoder, nullptr);
        while (server->running && avcodec_receive_frame(videoDecoder, frame) == 0) {
            encodeVideoFrame(frame);
            av_frame_unref(frame);
        }
    }
}

} // namespace

bool MVHLSMediaFileTranscodeSegmentIfNeeded(MVHLSServer *server, MVHLSTranscodeJob *job,
                                            MVHLSMediaSegment *segment)
{
    if (!server || !job || !job->file || !segment) {
        TW_LOGW(MVHLS_TAG, "Attempted to transcode an invalid segment\n");
        return false;
    }
    auto began = std::chrono::steady_clock::now();
    Transcode t;
    t.server = server;
    t.job = job;
    t.file = job->file;
    t.segment = segment;
    t.number = job->segment;
    MVHLSMediaFile *file = job->file;
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        file->sendBufferFillSum = 0;
        file->sendBufferFillSamples = 0;
        t.lastSegment = segment->next == nullptr;
        t.videoNeedsTranscoding = file->videoNeedsTranscoding;
    }
    t.input = _MVHLSMediaFileOpenReference(file, true);
    if (!t.input) return false;
    {
        // Window: from this segment's start to the next one's, in microseconds,
        // computed alike on both sides of every boundary.
        auto boundary = [&](MVHLSMediaSegment *s) -> int64_t {
            if (s->keyStream >= 0 && unsigned(s->keyStream) < t.input->nb_streams)
                return micros(s->startPresentationTime, t.input->streams[s->keyStream]->time_base);
            return std::llround(s->start * 1e6);
        };
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        // The first segment starts at the container's start: what lies before
        // it (audio priming) would make the muxer shift this segment's times
        // away from the next one's.
        int64_t containerStart = t.input->start_time != AV_NOPTS_VALUE ? t.input->start_time : 0;
        t.windowStart = segment->previous ? boundary(segment) : std::min<int64_t>(containerStart, 0);
        t.windowEnd = segment->next ? boundary(segment->next) : INT64_MAX;
    }
    const AVOutputFormat *format = av_guess_format("mpegts", nullptr, nullptr);
    if (!format || avformat_alloc_output_context2(&t.output, format, nullptr, nullptr) < 0 || !t.output) {
        TW_LOGE(MVHLS_TAG, "Failed to open media output context for segment!\n");
        return false;
    }
    t.sink = MVHLSAVIOBufferCreate(kSinkCapacity);
    unsigned char *ioBuffer = static_cast<unsigned char *>(av_malloc(32768));
    AVIOContext *io = t.sink && ioBuffer ? avio_alloc_context(ioBuffer, 32768, 1, t.sink, MVHLSAVIOBufferRead,
                                                              MVHLSAVIOBufferWrite, MVHLSAVIOBufferSeek)
                                         : nullptr;
    if (!io) {
        av_free(ioBuffer);
        TW_LOGE(MVHLS_TAG, "Failed to open media output context for segment!\n");
        return false;
    }
    io->seekable = AVIO_SEEKABLE_NORMAL;
    io->direct = 1;
    t.output->pb = io;
    // Times stay those of the source in every segment, so that segments made
    // one by one follow on from each other; a video decoding time below zero
    // (B-frames at the very start) wraps like any transport-stream time.
    t.output->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    t.output->flags |= AVFMT_FLAG_CUSTOM_IO;
    t.packet = av_packet_alloc();
    t.encodedPacket = av_packet_alloc();
    t.filtered = av_packet_alloc();
    t.audioMux.packet = av_packet_alloc();
    t.frame = av_frame_alloc();
    if (!t.packet || !t.encodedPacket || !t.filtered || !t.audioMux.packet || !t.frame) return false;

    if (!t.setUpAudio(job->ac3) || !t.setUpVideo()) return false;
    t.setUpSubtitles();
    if (t.videoOut) {
        const AVBitStreamFilter *bsf = av_bsf_get_by_name("h264_mp4toannexb");
        if (!bsf || av_bsf_alloc(bsf, &t.filter) < 0 ||
            avcodec_parameters_copy(t.filter->par_in, t.videoOut->codecpar) < 0) {
            TW_LOGE(MVHLS_TAG, "Failed to write media output header for segment!\n");
            return false;
        }
        t.filter->time_base_in = t.videoOut->time_base;
        if (av_bsf_init(t.filter) < 0) {
            TW_LOGE(MVHLS_TAG, "Failed to write media output header for segment!\n");
            return false;
        }
    }
    // Continuity: the program tables and streams go on from the counters the
    // previous segment ended with, when it was made.
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        MVHLSMediaSegment *previous = segment->previous;
        if (t.number > 0 && !previous) {
            TW_LOGE(MVHLS_TAG, "ERROR: How are we missing the previous segment?\n");
        } else if (previous && (previous->hasBuffer || previous->endCountersKnown)) {
            TW_LOGV(MVHLS_TAG, "Copied Continuity Counters from previous transcoded segment\n");
            t.sink->counters = previous->endCounters;
        } else if (previous) {
            TW_LOGV(MVHLS_TAG, "Estimated Continuity Counters from estimated packet counts\n");
        }
    }
    int status = avformat_write_header(t.output, nullptr);
    if (status < 0) {
        TW_LOGE(MVHLS_TAG, "Failed to write media output header for segment!\n");
        return false;
    }
    if (t.audioOut && !t.audioCopy) {
        t.audioMux.output = t.output;
        t.audioMux.timeBase = t.audioOut->time_base;
        t.audioMux.streamIndex = t.audioOut->index;
        t.audioMux.sampleRate = 44100;
        t.setAudioGrid();
        if (t.gridStart != INT64_MIN) t.audioMux.firstSample = t.gridStart;
    }
    t.seek();
    t.loop();
    t.flush();

    // Subtitle texts of this segment.
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        for (int i = 0; i < file->subtitleTrackCount && i < kMVHLSMaxSubtitleTracks; i++) {
            if (file->subtitleStreamIndex[i] < 0) continue;
            std::free(segment->subtitleText[i]);
            segment->subtitleText[i] = nullptr;
            segment->subtitleTextSize[i] = 0;
            if (!t.subtitleEncoder[i] || t.aborted) continue;
            const std::string &text = t.subtitleText[i];
            segment->subtitleText[i] = static_cast<char *>(std::malloc(text.size() + 1));
            if (!segment->subtitleText[i]) continue;
            std::memcpy(segment->subtitleText[i], text.c_str(), text.size() + 1);
            segment->subtitleTextSize[i] = int(text.size());
        }
    }
    av_write_frame(t.output, nullptr);
    av_write_trailer(t.output);
    // The bytes are the segment's now; the I/O context goes first.
    av_freep(&t.output->pb->buffer);
    avio_context_free(&t.output->pb);
    MVHLSAVIOBuffer *sink = t.sink;
    t.sink = nullptr;
    int64_t length = sink->length;
    bool stored = false;
    if (length < 1) {
        TW_LOGE(MVHLS_TAG, "Error getting buffer size: %i\n", int(length));
        MVHLSAVIOBufferDestroy(sink, 0);
    } else if (t.aborted || !server->running) {
        MVHLSAVIOBufferDestroy(sink, 0);
    } else {
        float fill = file->sendBufferFillSamples > 0
                         ? file->sendBufferFillSum / float(file->sendBufferFillSamples)
                         : 0.0f;
        TW_LOGI(MVHLS_TAG, "Wrote segment buffer of %i (%f mb) bytes avg fill: %f\n", int(length),
                double(length) / 1048576.0, double(fill));
        {
            std::lock_guard<std::mutex> lock(file->segmentMutex);
            segment->endCounters = sink->counters;
            AVStream *streams[2] = {t.audioOut, t.videoOut};
            int n = 0;
            for (AVStream *stream : streams)
                if (stream && n < kMVHLSMaxOutputStreams)
                    segment->endContinuityCounters[n++] = _MVHLSReadContinuityCounter(sink, stream);
        }
        uint8_t *bytes = sink->bytes;
        MVHLSAVIOBufferDestroy(sink, 1);
        MVHLSMediaFileStoreSegmentBuffer(file, segment, bytes, int(length));
        stored = true;
    }
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    TW_LOGI(MVHLS_TAG, "Finish transcode of segment: %i audio: %i video: %i time: %f\n", t.number,
            t.audioOut ? 1 : 0, t.videoOut ? 1 : 0, spent);
    return stored;
}

// ---- memory limit ----

void MVHLSMediaFileKeepFit(MVHLSMediaFile *file)
{
    if (!file) return;
    int buffered;
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        buffered = file->bufferedBytes;
    }
    TW_LOGV(MVHLS_TAG, "Checking weight: %i bytes of max: %i - %f full\n", buffered, kMVHLSMaxBufferedBytes,
            double(buffered) / double(kMVHLSMaxBufferedBytes));
    for (;;) {
        MVHLSMediaSegment *oldest = nullptr;
        {
            std::lock_guard<std::mutex> lock(file->segmentMutex);
            if (file->bufferedBytes <= kMVHLSMaxBufferedBytes) break;
            for (MVHLSMediaSegment *s = file->segments; s; s = s->next) {
                if (!s->hasBuffer || s->busy) continue;
                if (!oldest || s->lastUseSeconds < oldest->lastUseSeconds ||
                    (s->lastUseSeconds == oldest->lastUseSeconds &&
                     s->lastUseMicroseconds < oldest->lastUseMicroseconds))
                    oldest = s;
            }
        }
        if (!oldest) break;
        MVHLSMediaFileFreeSegmentBuffer(file, -1, oldest, false);
    }
    std::lock_guard<std::mutex> lock(file->segmentMutex);
    TW_LOGV(MVHLS_TAG, "Post-Diet: %i bytes\n", file->bufferedBytes);
}
