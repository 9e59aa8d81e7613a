// Opening a local media file, choosing its streams and tracks, measuring its
// picture, cutting its timeline into segments and turning subtitle files
// beside it into per-segment WebVTT.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "media-streaming/MVHLSLanguages.h"
#include "media-streaming/MVHLSMediaFFmpeg.h"
#include "media-streaming/MVHLSServerInternal.h"
#include "twfoundation/twfoundation.h"

using namespace std::chrono_literals;

namespace {

const char kWebVTTHead[] = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0, LOCAL:00:00:00.000\n\n";
// Text of one segment's track beyond this is dropped.
const size_t kMaxSubtitleTextPerSegment = 1 << 20;

// The decoders opened for a context, kept in its opaque pointer.
struct Decoders {
    std::vector<AVCodecContext *> codecs;
};

// Demuxers that open other files or URLs named inside the input, and
// capture devices: never used for a file from outside.
const char *const kUnsafeDemuxers[] = {"hls",       "applehttp",    "concat",
                                       "dash",      "imf",          "vobsub",
                                       "sdp",       "rtsp",         "rtp",
                                       "sap",       "avisynth",     "vapoursynth",
                                       "lavfi",     "alsa",         "fbdev",
                                       "jack",      "kmsgrab",      "libcdio",
                                       "libdc1394", "openal",       "oss",
                                       "pulse",     "video4linux2", "v4l2",
                                       "x11grab",   "iec61883",     "webm_dash_manifest"};

bool isUnsafeDemuxerName(const std::string &name)
{
    for (const char *unsafe : kUnsafeDemuxers)
        if (name == unsafe) return true;
    return false;
}

std::string buildMediaWhitelist()
{
    std::string list;
    void *opaque = nullptr;
    while (const AVInputFormat *format = av_demuxer_iterate(&opaque)) {
        // A demuxer can have several names ("matroska,webm"): every one is checked.
        std::string names = format->name;
        bool unsafe = false;
        size_t from = 0;
        while (from <= names.size()) {
            size_t comma = names.find(',', from);
            if (comma == std::string::npos) comma = names.size();
            if (isUnsafeDemuxerName(names.substr(from, comma - from))) unsafe = true;
            from = comma + 1;
        }
        if (unsafe) continue;
        if (!list.empty()) list += ',';
        list += names;
    }
    return list;
}

// Opens a local file with the "file" protocol only and the given demuxers.
AVFormatContext *openLocal(const char *path, const char *formats, bool logFailure)
{
    AVFormatContext *context = avformat_alloc_context();
    if (!context) return nullptr;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", formats, 0);
    // A still image's name is never read as a numbered-sequence pattern.
    av_dict_set(&options, "pattern_type", "none", 0);
    int status = avformat_open_input(&context, path, nullptr, &options);
    av_dict_free(&options);
    if (status < 0) {
        if (logFailure) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {0};
            av_strerror(status, text, sizeof(text));
            TW_LOGW(MVHLS_TAG, "Unable to open media file: %i %s\n", status, text);
        }
        return nullptr;
    }
    return context;
}

AVCodecContext *openDecoder(AVStream *stream)
{
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext *context = avcodec_alloc_context3(codec);
    if (!context) return nullptr;
    if (avcodec_parameters_to_context(context, stream->codecpar) < 0) {
        avcodec_free_context(&context);
        return nullptr;
    }
    context->pkt_timebase = stream->time_base;
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        context->thread_count = 0;
        context->thread_type = FF_THREAD_FRAME;
        context->max_pixels = kMVHLSMaxPicturePixels;
    }
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return nullptr;
    }
    return context;
}

bool validStream(AVFormatContext *context, int index)
{
    return context && index >= 0 && unsigned(index) < context->nb_streams;
}

double seconds(int64_t ticks, AVRational base)
{
    if (base.den == 0) return 0.0;
    return double(ticks) * base.num / base.den;
}

void waitForPreviewThread(MVHLSMediaFile *file)
{
    while (file->previewThreadRunning)
        std::this_thread::sleep_for(5ms);
}

const char *nameOrNull(const char *name)
{
    return name ? name : "(Null)";
}

void logMetadata(const char *format, AVDictionary *metadata)
{
    const AVDictionaryEntry *entry = nullptr;
    while ((entry = av_dict_get(metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
        TW_LOGV(MVHLS_TAG, format, entry->key, entry->value);
}

TWDictionary *audioTrackDictionary(AVStream *stream, int index)
{
    TWDictionary *track = TWDictionaryWithCapacity(8);
    TWNumber *number = TWNumberWithSInt32Value(index);
    TWDictionarySetObjectForKey(track, number, TWSTR("stream_idx"));
    TWObjectRelease(number);
    const AVDictionaryEntry *entry = nullptr;
    while ((entry = av_dict_get(stream->metadata, "", entry, AV_DICT_IGNORE_SUFFIX))) {
        TWString *key = TWStringWithCString(entry->key, 0);
        TWString *value = TWStringWithCString(entry->value, 0);
        TWDictionarySetObjectForKey(track, value, key);
        TWStringRelease(key);
        TWStringRelease(value);
    }
    int channels = stream->codecpar->ch_layout.nb_channels;
    const char *display = channels <= 0   ? "Unknown"
                          : channels == 1 ? "Mono"
                          : channels == 2 ? "Stereo"
                                          : "Surround";
    TWString *text = TWStringWithCString(display, 0);
    TWDictionarySetObjectForKey(track, text, TWSTR("channel_display"));
    TWStringRelease(text);
    number = TWNumberWithSInt32Value(channels);
    TWDictionarySetObjectForKey(track, number, TWSTR("channels"));
    TWObjectRelease(number);
    const AVDictionaryEntry *language = av_dict_get(stream->metadata, "language", nullptr, 0);
    if (language && std::strcmp(language->value, "und") != 0) {
        const char *name = MVHLSServerGetDisplayNameForCode(language->value);
        if (name) {
            text = TWStringWithCString(name, 0);
            TWDictionarySetObjectForKey(track, text, TWSTR("lang_display"));
            TWStringRelease(text);
        }
    }
    text = TWStringWithCString(avcodec_get_name(stream->codecpar->codec_id), 0);
    TWDictionarySetObjectForKey(track, text, TWSTR("codec"));
    TWStringRelease(text);
    return track;
}

// Adds a subtitle track record; false when the file already has every slot filled.
bool addSubtitleTrack(MVHLSMediaFile *file, int streamIndex, const char *path, const char *code,
                      bool supported)
{
    if (file->subtitleTrackCount >= kMVHLSMaxSubtitleTracks) return false;
    int i = file->subtitleTrackCount;
    file->subtitleStreamIndex[i] = streamIndex;
    TWStringRelease(file->subtitlePath[i]);
    TWStringRelease(file->subtitleLanguage[i]);
    TWStringRelease(file->subtitleName[i]);
    file->subtitlePath[i] = TWStringWithCString(path, 0);
    file->subtitleLanguage[i] = TWStringWithCString(code, 0);
    file->subtitleName[i] = TWStringWithCString(MVHLSServerGetDisplayNameFor639_1Code(code), 0);
    file->subtitleSupported[i] = supported;
    file->subtitleTrackCount = i + 1;
    file->hasSubtitles = true;
    return true;
}

bool isBitmapSubtitle(AVCodecID id)
{
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get(id);
    return descriptor && (descriptor->props & AV_CODEC_PROP_BITMAP_SUB);
}

// Reads the next packet; a read error with the I/O context's error set is
// retried, at most a few times in a row. False at the end or on an error.
bool readPacket(AVFormatContext *context, AVPacket *packet, const char *eofLine, const char *errorLine,
                int *errorsInRow)
{
    for (;;) {
        int status = av_read_frame(context, packet);
        if (status >= 0) {
            *errorsInRow = 0;
            return true;
        }
        if (status == AVERROR_EOF || (context->pb && avio_feof(context->pb))) {
            TW_LOGV(MVHLS_TAG, "%s", eofLine);
            return false;
        }
        if (context->pb && context->pb->error) {
            TW_LOGW(MVHLS_TAG, "%s", errorLine);
            if (++*errorsInRow >= kMVHLSMaxReadErrorsInARow) return false;
            continue;
        }
        return false;
    }
}

void addSegment(MVHLSMediaFile *file, double start, double duration, int64_t pts, int64_t dts, int keyStream)
{
    if (file->segmentCount >= kMVHLSMaxSegments) return;
    MVHLSMediaFileAddSegment(file, start, duration, pts, dts, keyStream);
}

} // namespace

// ---- demuxer lists ----

const char *MVHLSMediaFormatWhitelist(void)
{
    static const std::string list = buildMediaWhitelist();
    return list.c_str();
}

const char *MVHLSSubtitleFormatWhitelist(void)
{
    return "aqtitle,ass,jacosub,lrc,microdvd,mpl2,mpsub,pjs,realtext,sami,scc,srt,stl,subviewer,subviewer1,"
           "vplayer,webvtt";
}

// ---- opening and closing ----

AVFormatContext *_MVHLSMediaFileOpenReference(MVHLSMediaFile *file, bool openDecoders)
{
    if (!file || !file->path) return nullptr;
    MVHLSServerOpenFileCallback open = nullptr;
    MVHLSServerCloseFileCallback close = nullptr;
    void *customContext = nullptr;
    if (file->server) MVHLSServerGetCustomFileReferenceCallbacks(file->server, &open, &close, &customContext);
    AVFormatContext *context = nullptr;
    if (open) {
        context = open(file->server, file->tag, file->path, customContext);
        if (!context) return nullptr;
    } else {
        context = openLocal(TWStringCString(file->path), MVHLSMediaFormatWhitelist(), true);
        if (!context) return nullptr;
    }
    int status = avformat_find_stream_info(context, nullptr);
    auto *decoders = new Decoders();
    decoders->codecs.assign(context->nb_streams, nullptr);
    context->opaque = decoders;
    if (status < 0) {
        TW_LOGW(MVHLS_TAG, "Unable to find stream info for media file: %i\n", status);
        _MVHLSMediaFileCloseReference(file, context);
        return nullptr;
    }
    if (!openDecoders) return context;
    if (validStream(context, file->audioStreamIndex) &&
        (file->audioNeedsTranscoding || file->ac3StreamIndex >= 0)) {
        int index = file->audioStreamIndex;
        decoders->codecs[size_t(index)] = openDecoder(context->streams[index]);
        if (!decoders->codecs[size_t(index)]) {
            TW_LOGW(MVHLS_TAG, "Transcoding failed to open the audio decoder\n");
            _MVHLSMediaFileCloseReference(file, context);
            return nullptr;
        }
    }
    if (validStream(context, file->videoStreamIndex) &&
        (file->videoNeedsTranscoding || file->previewsEnabled || file->fileType == kMVHLSFileTypePhoto)) {
        int index = file->videoStreamIndex;
        decoders->codecs[size_t(index)] = openDecoder(context->streams[index]);
        if (!decoders->codecs[size_t(index)]) {
            TW_LOGW(MVHLS_TAG, "Transcoding failed to open the video decoder\n");
            _MVHLSMediaFileCloseReference(file, context);
            return nullptr;
        }
        TW_LOGV(MVHLS_TAG, "NO HW accel IN USE\n");
    }
    for (int i = 0; i < file->subtitleTrackCount && i < kMVHLSMaxSubtitleTracks; i++) {
        int index = file->subtitleStreamIndex[i];
        if (!validStream(context, index) || decoders->codecs[size_t(index)]) continue;
        decoders->codecs[size_t(index)] = openDecoder(context->streams[index]);
        if (!decoders->codecs[size_t(index)])
            TW_LOGW(MVHLS_TAG, "Transcoding failed to open the subtitle decoder for stream %i, skipping\n",
                    index);
    }
    return context;
}

AVCodecContext *_MVHLSMediaFileDecoderForStream(AVFormatContext *context, int streamIndex)
{
    if (!context || !context->opaque || streamIndex < 0) return nullptr;
    auto *decoders = static_cast<Decoders *>(context->opaque);
    if (size_t(streamIndex) >= decoders->codecs.size()) return nullptr;
    return decoders->codecs[size_t(streamIndex)];
}

AVCodecContext *_MVHLSMediaFileOpenDecoderForStream(AVFormatContext *context, int streamIndex)
{
    AVCodecContext *decoder = _MVHLSMediaFileDecoderForStream(context, streamIndex);
    if (decoder || !context || !context->opaque || !validStream(context, streamIndex)) return decoder;
    decoder = openDecoder(context->streams[streamIndex]);
    static_cast<Decoders *>(context->opaque)->codecs[size_t(streamIndex)] = decoder;
    return decoder;
}

void _MVHLSMediaFileCloseReference(MVHLSMediaFile *file, AVFormatContext *context)
{
    if (!context) return;
    if (auto *decoders = static_cast<Decoders *>(context->opaque)) {
        for (AVCodecContext *&codec : decoders->codecs)
            avcodec_free_context(&codec);
        delete decoders;
        context->opaque = nullptr;
    }
    MVHLSServerOpenFileCallback open = nullptr;
    MVHLSServerCloseFileCallback close = nullptr;
    void *customContext = nullptr;
    if (file && file->server)
        MVHLSServerGetCustomFileReferenceCallbacks(file->server, &open, &close, &customContext);
    if (close) close(file->server, file->tag, file->path, context, customContext);
    avformat_close_input(&context);
}

// ---- related files and their language ----

TWArray *MVHLSServerGetValidSubtitleExtensions(void)
{
    return TWArrayWithCStrings("sub", "ass", "ssa", "microdvd", "srt", "subrip", "mov_text", "mp12", "txt",
                               "mpl", "mp2", "idx", nullptr);
}

namespace {

// The media file's name without its folder and extension.
std::string baseName(const char *path)
{
    const char *name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    const char *dot = std::strrchr(name, '.');
    return dot && dot != name ? std::string(name, size_t(dot - name)) : std::string(name);
}

} // namespace

TWArray *MVHLSServerFindRelatedFiles2(MVHLSMediaFile *, TWString *mediaPath, TWArray *extensions)
{
    const char *path = TWStringCString(mediaPath);
    if (!path || !extensions) return nullptr;
    const char *slash = std::strrchr(path, '/');
    std::string folder = slash ? std::string(path, size_t(slash - path + 1)) : std::string("./");
    std::string base = baseName(path);
    if (base.empty()) return nullptr;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return nullptr;
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0) continue;
        char after = name[base.size()];
        if (after != '.' && after != '_' && after != '-' && after != ' ') continue;
        size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot + 1 >= name.size() || dot < base.size()) continue;
        std::string extension = name.substr(dot + 1);
        bool known = false;
        for (uint32_t i = 0; i < TWArrayCount(extensions) && !known; i++)
            known = strcasecmp(TWStringCString(TWArrayStringObjectAtIndex(extensions, i)),
                               extension.c_str()) == 0;
        if (!known) continue;
        std::string full = folder + name;
        if (full == path) continue;
        struct stat st;
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        names.push_back(full);
    }
    closedir(dir);
    if (names.empty()) return nullptr;
    std::sort(names.begin(), names.end());
    TWArray *array = TWArrayWithCapacity(uint32_t(names.size()));
    for (const std::string &name : names) {
        TWString *text = TWStringWithCString(name.c_str(), 0);
        TWArrayAddObject(array, text);
        TWStringRelease(text);
    }
    return array;
}

TWArray *MVHLSServerFindRelatedFiles(MVHLSMediaFile *file, TWString *mediaPath, TWArray *extensions)
{
    return MVHLSServerFindRelatedFiles2(file, mediaPath, extensions);
}

void MVHLSSubtitleLanguageTextForPath(const char *mediaPath, const char *subtitlePath, char *out, size_t size)
{
    if (!out || size == 0) return;
    std::string text;
    if (mediaPath && subtitlePath) {
        std::string base = baseName(mediaPath);
        const char *name = std::strrchr(subtitlePath, '/');
        name = name ? name + 1 : subtitlePath;
        std::string rest = std::strncmp(name, base.c_str(), base.size()) == 0 ? name + base.size() : "";
        if (!rest.empty() && rest[0] == '_') rest.erase(0, 1);
        size_t dot = rest.rfind('.');
        if (dot != std::string::npos) rest.erase(dot);
        text = rest.substr(0, 31);
    }
    if (text.empty()) text = "eng";
    std::snprintf(out, size, "%s", text.c_str());
}

void MVHLSFormatCueTime(double secondsValue, char *out, size_t size)
{
    if (!out || size == 0) return;
    if (!std::isfinite(secondsValue) || secondsValue < 0) secondsValue = 0;
    if (secondsValue > 3.6e8) secondsValue = 3.6e8;
    long long ms = std::llround(secondsValue * 1000.0);
    std::snprintf(out, size, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
}

// ---- external subtitles ----

namespace {

// Decodes every cue of one subtitle stream of an opened subtitle file into
// the per-segment WebVTT texts of track `track`.
void convertSubtitleTrack(MVHLSMediaFile *file, AVFormatContext *context, int streamIndex,
                          AVCodecContext *decoder, int track)
{
    std::vector<std::string> texts(size_t(std::max(file->segmentCount, 0)));
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_WEBVTT);
    AVCodecContext *encoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!encoder) {
        TW_LOGW(MVHLS_TAG, "Failed to find the WebVTT codec for subtitles, skipping\n");
    } else {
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
        int status = avcodec_open2(encoder, codec, nullptr);
        if (status < 0) {
            TW_LOGW(MVHLS_TAG, "Failed to open the WebVTT codec for subtitles (%i), skipping\n", status);
            avcodec_free_context(&encoder);
        }
    }
    AVPacket *packet = encoder ? av_packet_alloc() : nullptr;
    std::vector<uint8_t> encoded(16384);
    AVRational base = context->streams[streamIndex]->time_base;
    int cue = 1, errors = 0;
    while (packet && !file->cancel &&
           readPacket(context, packet, "Reached EOF reading subtitles\n", "Subtitle file read error\n",
                      &errors)) {
        if (packet->stream_index != streamIndex) {
            av_packet_unref(packet);
            continue;
        }
        AVSubtitle subtitle{};
        int got = 0;
        int status = avcodec_decode_subtitle2(decoder, &subtitle, &got, packet);
        if (status < 0 || !got) {
            av_packet_unref(packet);
            continue;
        }
        bool graphic = subtitle.num_rects > 0 && subtitle.rects[0]->type == SUBTITLE_BITMAP;
        if (graphic) {
            TW_LOGW(MVHLS_TAG, "Graphic subtitles are not supported...\n");
            avsubtitle_free(&subtitle);
            av_packet_unref(packet);
            break;
        }
        int length = avcodec_encode_subtitle(encoder, encoded.data(), int(encoded.size()), &subtitle);
        int64_t ticks = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        double start = ticks == AV_NOPTS_VALUE ? 0.0 : seconds(ticks, base);
        double end = start + seconds(std::max<int64_t>(packet->duration, 0), base);
        avsubtitle_free(&subtitle);
        av_packet_unref(packet);
        if (length <= 0) continue;
        int n = 0;
        {
            std::lock_guard<std::mutex> lock(file->segmentMutex);
            MVHLSMediaSegment *segment = file->segments;
            for (; segment; segment = segment->next, n++)
                if (segment->start <= start && start <= segment->start + segment->duration) break;
            if (!segment) continue;
        }
        if (size_t(n) >= texts.size()) continue;
        std::string &text = texts[size_t(n)];
        if (text.size() > kMaxSubtitleTextPerSegment) continue;
        if (text.empty()) text = kWebVTTHead;
        char from[32], to[32];
        MVHLSFormatCueTime(start, from, sizeof(from));
        MVHLSFormatCueTime(end, to, sizeof(to));
        text += std::to_string(cue++) + "\n" + from + " --> " + to + "\n";
        text.append(reinterpret_cast<const char *>(encoded.data()), size_t(length));
        text += "\n\n";
    }
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    std::lock_guard<std::mutex> lock(file->segmentMutex);
    int n = 0;
    for (MVHLSMediaSegment *segment = file->segments; segment; segment = segment->next, n++) {
        const std::string &text = size_t(n) < texts.size() && !texts[size_t(n)].empty()
                                      ? texts[size_t(n)]
                                      : std::string(kWebVTTHead);
        std::free(segment->subtitleText[track]);
        segment->subtitleText[track] = static_cast<char *>(std::malloc(text.size() + 1));
        if (!segment->subtitleText[track]) {
            segment->subtitleTextSize[track] = 0;
            continue;
        }
        std::memcpy(segment->subtitleText[track], text.c_str(), text.size() + 1);
        segment->subtitleTextSize[track] = int(text.size());
    }
}

void loadExternalSubtitles(MVHLSMediaFile *file)
{
    TWArray *extensions = MVHLSServerGetValidSubtitleExtensions();
    TWArray *related = MVHLSServerFindRelatedFiles2(file, file->path, extensions);
    TWObjectRelease(extensions);
    if (!related) return;
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < TWArrayCount(related); i++)
        paths.push_back(TWStringCString(TWArrayStringObjectAtIndex(related, i)));
    TWObjectRelease(related);
    auto isIdx = [](const std::string &p) {
        size_t dot = p.rfind('.');
        return dot != std::string::npos && strcasecmp(p.c_str() + dot + 1, "idx") == 0;
    };
    bool haveIdx = false;
    for (size_t i = 0; i < paths.size(); i++) {
        if (!isIdx(paths[i])) continue;
        std::rotate(paths.begin(), paths.begin() + long(i), paths.begin() + long(i) + 1);
        haveIdx = true;
        break;
    }
    std::vector<std::string> indexLanguages(kMVHLSMaxSubtitleTracks);
    int indexSlot = file->subtitleTrackCount;
    for (const std::string &path : paths) {
        if (file->cancel) break;
        char language[32];
        MVHLSSubtitleLanguageTextForPath(TWStringCString(file->path), path.c_str(), language,
                                         sizeof(language));
        AVFormatContext *context = openLocal(path.c_str(), MVHLSSubtitleFormatWhitelist(), false);
        if (!context) {
            TW_LOGW(MVHLS_TAG, "Unable to open related subtitle file %s, skipping\n", path.c_str());
            continue;
        }
        if (avformat_find_stream_info(context, nullptr) < 0) {
            TW_LOGW(MVHLS_TAG, "Failed finding stream info for related subtitle file %s, skipping\n",
                    path.c_str());
            avformat_close_input(&context);
            continue;
        }
        TW_LOGV(MVHLS_TAG, "subtitle file number of streams: %i\n", int(context->nb_streams));
        bool idx = isIdx(path);
        for (unsigned s = 0; s < context->nb_streams; s++) {
            AVStream *stream = context->streams[s];
            if (stream->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) {
                TW_LOGV(MVHLS_TAG, "Skipping non-subtitle stream %i (%s) in %s\n", int(s),
                        nameOrNull(av_get_media_type_string(stream->codecpar->codec_type)), path.c_str());
                continue;
            }
            TW_LOGV(MVHLS_TAG, "Found subtitle of type %s lang %s in %s\n",
                    avcodec_get_name(stream->codecpar->codec_id), language, path.c_str());
            if (idx) {
                logMetadata("Format Metadata Entry: %s => %s\n", stream->metadata);
                const AVDictionaryEntry *entry = av_dict_get(stream->metadata, "language", nullptr, 0);
                if (entry && indexSlot < kMVHLSMaxSubtitleTracks) {
                    TW_LOGV(MVHLS_TAG, "Found index language: %s at %i\n", entry->value, indexSlot);
                    indexLanguages[size_t(indexSlot++)] = entry->value;
                }
                continue;
            }
            const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
            if (!codec) {
                TW_LOGW(MVHLS_TAG, "Unable to find subtitle codec for %s, skipping\n", path.c_str());
                continue;
            }
            AVCodecContext *decoder = openDecoder(stream);
            if (!decoder) {
                TW_LOGW(MVHLS_TAG, "Unable to open subtitle codec for %s, skipping\n", path.c_str());
                continue;
            }
            int track = file->subtitleTrackCount;
            std::string code;
            const char *indexCode =
                haveIdx && track < kMVHLSMaxSubtitleTracks && !indexLanguages[size_t(track)].empty()
                    ? MVHLSServerGetc639_1ForCode(indexLanguages[size_t(track)].c_str())
                    : nullptr;
            if (indexCode)
                code = indexCode;
            else if (MVHLSServerGetLanguageIndex(language) >= 0 && MVHLSServerGetc639_1ForCode(language))
                code = MVHLSServerGetc639_1ForCode(language);
            else
                code = std::strrchr(path.c_str(), '/') ? std::strrchr(path.c_str(), '/') + 1 : path;
            if (!addSubtitleTrack(file, -2, path.c_str(), code.c_str(),
                                  !isBitmapSubtitle(stream->codecpar->codec_id))) {
                avcodec_free_context(&decoder);
                break;
            }
            convertSubtitleTrack(file, context, int(s), decoder, track);
            avcodec_free_context(&decoder);
            // Another stream of the same file is read from its start again.
            av_seek_frame(context, -1, 0, AVSEEK_FLAG_BACKWARD);
        }
        avformat_close_input(&context);
        TW_LOGV(MVHLS_TAG, "Finished processing subtitles in %s\n", path.c_str());
    }
}

} // namespace

// ---- initialization ----

int MVHLSMediaFileInitialize(MVHLSMediaFile *file)
{
    if (!file) return -1;
    if (file->status == kMVHLSMediaStatusInitialized) return 0;
    if (!file->path || TWStringGetLength(file->path) == 0) {
        TW_LOGE(MVHLS_TAG, "HLS Server attempting to inititalize Invalid file path.\n");
        return -1;
    }
    TW_LOGI(MVHLS_TAG, "HLS Server attempting to inititalize %s\n", TWStringCString(file->path));
    MVHLSServer *server = file->server;
    bool isPhoto = file->fileType == kMVHLSFileTypePhoto;
    file->videoStreamIndex = -1;
    file->audioStreamIndex = -1;
    file->ac3StreamIndex = -1;
    file->audioNeedsTranscoding = file->videoNeedsTranscoding = file->placeholderVideo = false;
    AVFormatContext *context = _MVHLSMediaFileOpenReference(file, false);
    if (!context) return -1;

    TW_LOGI(MVHLS_TAG, "Number of streams: %i Media Format: %s\n", int(context->nb_streams),
            context->iformat ? context->iformat->name : "Null");
    TWArray *tracks = TWArrayWithCapacity(4);
    int chosen = -1, ac3 = -1, video = -1;
    bool forced = false, settled = false, failed = false;
    for (unsigned i = 0; i < context->nb_streams && !failed; i++) {
        AVStream *stream = context->streams[i];
        AVCodecParameters *par = stream->codecpar;
        char fourcc[AV_FOURCC_MAX_STRING_SIZE] = {0};
        av_fourcc_make_string(fourcc, par->codec_tag);
        TW_LOGV(MVHLS_TAG, "Stream %i: Type:%s Codec Name:%s, Tag: (%u) %4s, ID: (%u)\n", int(i),
                nameOrNull(av_get_media_type_string(par->codec_type)),
                nameOrNull(avcodec_get_name(par->codec_id)), par->codec_tag, fourcc, unsigned(stream->id));
        switch (par->codec_type) {
        case AVMEDIA_TYPE_AUDIO: {
            TWDictionary *track = audioTrackDictionary(stream, int(i));
            TWArrayAddObject(tracks, track);
            TWObjectRelease(track);
            if (forced) break;
            if (file->requestedAudioStreamIndex >= 0 && int(i) == file->requestedAudioStreamIndex) {
                TW_LOGI(MVHLS_TAG, "MVHLSServer found forced audio stream: %i\n", int(i));
                chosen = int(i);
                forced = true;
                break;
            }
            if (settled) break;
            bool isAAC = par->codec_id == AV_CODEC_ID_AAC, isAC3 = par->codec_id == AV_CODEC_ID_AC3;
            if (chosen < 0) {
                chosen = int(i);
                if (isAC3) ac3 = int(i);
                settled = isAAC || isAC3;
            } else if (isAAC) {
                chosen = int(i);
                settled = true;
            } else if (isAC3 && ac3 < 0) {
                ac3 = int(i);
            }
            break;
        }
        case AVMEDIA_TYPE_VIDEO:
            if (video >= 0) break;
            if (isPhoto) {
                video = int(i);
                file->videoStreamIndex = video;
                int width = 0, height = 0;
                TWData *jpeg = MVHLSMediaFileGetPhotoDataScaled(server, file, &width, &height);
                if (jpeg) {
                    MVMediaPreview *preview = MVMediaPreviewCreate();
                    if (preview) {
                        preview->jpegBytes = static_cast<uint8_t *>(std::malloc(TWDataGetLength(jpeg)));
                        if (preview->jpegBytes) {
                            std::memcpy(preview->jpegBytes, TWDataGetBytes(jpeg), TWDataGetLength(jpeg));
                            preview->jpegSize = int(TWDataGetLength(jpeg));
                        }
                        preview->width = width;
                        preview->height = height;
                        preview->index = 1;
                        MVHLSMediaFileAddPreview(file, preview);
                        if (server && server->initialPreview && _MVHLSServerIsCurrentFile(server, file))
                            server->initialPreview(server, file->tag, file->path, preview, server->context);
                        MVMediaPreviewDestroy(preview);
                    }
                    TWObjectRelease(jpeg);
                }
                break;
            }
            if (par->codec_id == AV_CODEC_ID_MJPEG || par->codec_id == AV_CODEC_ID_PNG ||
                (stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
                break;
            if (par->codec_id == AV_CODEC_ID_NONE) {
                TW_LOGE(MVHLS_TAG, "Error: Could not locate an appropriate video codec!\n");
                failed = true;
                break;
            }
            video = int(i);
            break;
        case AVMEDIA_TYPE_SUBTITLE: {
            if (par->codec_id == AV_CODEC_ID_DVD_SUBTITLE || par->codec_id == AV_CODEC_ID_DVB_SUBTITLE ||
                par->codec_id == AV_CODEC_ID_XSUB) {
                TW_LOGI(MVHLS_TAG, "Subtitle codec for stream %i is bitmap and unsupported - skipping\n",
                        int(i));
                break;
            }
            if (par->codec_id == AV_CODEC_ID_NONE) break;
            const char *language = "eng";
            const AVDictionaryEntry *entry = nullptr;
            while ((entry = av_dict_get(stream->metadata, "", entry, AV_DICT_IGNORE_SUFFIX))) {
                TW_LOGV(MVHLS_TAG, "Subtitle %i Metadata Entry: %s => %s\n", int(i), entry->key,
                        entry->value);
                if ((std::strcmp(entry->key, "language") == 0 || std::strcmp(entry->key, "lang") == 0) &&
                    std::strcmp(language, "eng") == 0)
                    language = entry->value;
            }
            addSubtitleTrack(file, int(i), TWStringCString(file->path), MVHLSServerGet639_1Code(language),
                             !isBitmapSubtitle(par->codec_id));
            break;
        }
        default:
            break;
        }
    }
    TWObjectRelease(file->audioTracks);
    file->audioTracks = tracks;
    if (!failed && chosen >= 0 && context->streams[chosen]->codecpar->codec_id == AV_CODEC_ID_NONE) {
        TW_LOGE(MVHLS_TAG, "Error: Could not locate an appropriate audio codec!\n");
        failed = true;
    }
    if (failed) {
        _MVHLSMediaFileCloseReference(file, context);
        return -1;
    }

    // Streams, and what must be transcoded.
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        file->audioStreamIndex = chosen;
        file->ac3StreamIndex = ac3;
        file->videoStreamIndex = video;
        file->audioNeedsTranscoding =
            chosen >= 0 && context->streams[chosen]->codecpar->codec_id != AV_CODEC_ID_AAC;
    }
    if (chosen >= 0) logMetadata("Audio Metadata Entry: %s => %s\n", context->streams[chosen]->metadata);
    if (video >= 0) logMetadata("Video Metadata Entry: %s => %s\n", context->streams[video]->metadata);
    logMetadata("Format Metadata Entry: %s => %s\n", context->metadata);

    bool videoNeeds = false;
    if (!isPhoto && video >= 0) {
        AVCodecParameters *par = context->streams[video]->codecpar;
        int width = par->width, height = par->height;
        if (width <= 0 || height <= 0 || width > 16384 || height > 16384 ||
            int64_t(width) * height > kMVHLSMaxPicturePixels) {
            TW_LOGE(MVHLS_TAG, "Error: Could not locate an appropriate video codec!\n");
            _MVHLSMediaFileCloseReference(file, context);
            return -1;
        }
        file->pictureWidth = file->sourceWidth = width;
        file->pictureHeight = file->sourceHeight = height;
        file->scaledWidth = width;
        file->scaledHeight = height;
        if (width > 1920) {
            double scale = std::min(1920.0 / width, 1080.0 / height);
            file->scaledWidth = int(width * scale) / 4 * 4;
            file->scaledHeight = int(height * scale) / 4 * 4;
            TW_LOGI(MVHLS_TAG, "Codec size {%i, %i} exceeds max {%i, %i} transcoding to size {%i, %i}.\n",
                    width, height, 1920, 1080, file->scaledWidth, file->scaledHeight);
        }
        bool h264 = par->codec_id == AV_CODEC_ID_H264;
        bool planar8 = par->format == AV_PIX_FMT_YUV420P || par->format == AV_PIX_FMT_YUVJ420P;
        videoNeeds = !h264 || !planar8;
        if (h264 && !planar8)
            TW_LOGI(MVHLS_TAG, "Source H264 video has non-main pixel format, transcoding\n");
    }
    file->placeholderVideo = !isPhoto && video < 0;
    bool always = server && MVHLSServerGetAlwaysTranscodeVideo(server);
    TW_LOGI(MVHLS_TAG, "Media Transcode Settings - Audio: %s (AC3? %i), Video: %s\n",
            file->audioNeedsTranscoding ? "Transcode to AAC" : "Passthru", ac3 >= 0 ? 1 : 0,
            always || videoNeeds     ? "Transcode to H264"
            : file->placeholderVideo ? "Placeholder"
                                     : "Passthrough");
    MVHLSMediaFileSetStatus(file, kMVHLSMediaStatusProbed);

    double offset = 0.0;
    int64_t containerStart = context->start_time != AV_NOPTS_VALUE ? context->start_time : 0;
    if (containerStart > 0) {
        offset = double(containerStart) / AV_TIME_BASE;
        TW_LOGI(MVHLS_TAG, "Initial segment start is offset by %f\n", offset);
    }
    double containerDuration = context->duration != AV_NOPTS_VALUE && context->duration > 0
                                   ? double(context->duration) / AV_TIME_BASE
                                   : 0.0;
    if (file->cancel) {
        waitForPreviewThread(file);
        _MVHLSMediaFileCloseReference(file, context);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        file->segmentCount = 0;
    }
    double duration = 0.0;
    bool forcedCut = false;
    AVStream *audioStream = chosen >= 0 ? context->streams[chosen] : nullptr;
    if (video < 0 && !isPhoto && audioStream && audioStream->duration != AV_NOPTS_VALUE &&
        audioStream->duration > 0 && audioStream->time_base.num > 0 && audioStream->time_base.den > 0) {
        // Audio only: fixed 50-second segments on the audio clock.
        AVRational base = audioStream->time_base;
        int64_t lengthTicks =
            std::max<int64_t>(av_rescale_q(50 * int64_t(AV_TIME_BASE), AV_TIME_BASE_Q, base), 1);
        double length = seconds(lengthTicks, base);
        duration = seconds(audioStream->duration, base);
        int64_t startTicks = audioStream->start_time != AV_NOPTS_VALUE
                                 ? audioStream->start_time
                                 : av_rescale_q(containerStart, AV_TIME_BASE_Q, base);
        int64_t count = std::min<int64_t>(int64_t(std::ceil(duration / length)), kMVHLSMaxSegments);
        for (int64_t k = 0; k < count; k++) {
            double start = offset + double(k) * length;
            double last = std::min(length, duration - double(k) * length);
            int64_t ticks = startTicks + k * lengthTicks;
            addSegment(file, start, last, ticks, ticks, chosen);
        }
    } else if (video >= 0) {
        AVStream *stream = context->streams[video];
        AVRational base = stream->time_base;
        if (base.num <= 0 || base.den <= 0) base = AVRational{1, 90000};
        double ticksPerSecond = double(base.den) / base.num;
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            duration = seconds(stream->duration, base);
        else if (!isPhoto)
            duration = containerDuration;
        TW_LOGI(MVHLS_TAG, "Initial duration: %f estimated # of segments: %f\n", duration, duration / 10);
        {
            std::lock_guard<std::mutex> lock(file->segmentMutex);
            file->duration = duration;
            file->segmentCount = int(std::min(duration / 10, double(kMVHLSMaxSegments)));
        }
        if (file->previewsEnabled && !isPhoto && !file->previewThreadRunning)
            MVHLSMediaFileStartPreviewThread(file);
        MVHLSMediaFileReportInfo(file);
        {
            std::lock_guard<std::mutex> lock(file->segmentMutex);
            file->segmentCount = 0;
        }
        AVPacket *packet = av_packet_alloc();
        double segmentStart = offset, running = 0.0;
        int64_t segmentPts = containerStart, segmentDts = containerStart;
        int keyStream = -1, reads = 0, videoReads = 0, errors = 0;
        float lastFraction = -1.0f;
        int64_t seekAhead = av_rescale_q(9400000, AV_TIME_BASE_Q, base);
        while (packet && !file->cancel && file->segmentCount < kMVHLSMaxSegments) {
            reads++;
            if (!readPacket(context, packet, "Reached EOF reading segment boundaries\n",
                            "Audio/Video stream read error locating segment boundaries\n", &errors))
                break;
            if (packet->stream_index != video) {
                av_packet_unref(packet);
                continue;
            }
            videoReads++;
            int64_t ticks = packet->pts != AV_NOPTS_VALUE   ? packet->pts
                            : packet->dts != AV_NOPTS_VALUE ? packet->dts
                                                            : 0;
            double t = double(ticks) / ticksPerSecond;
            double elapsed = t - segmentStart;
            if (duration > 0) {
                float fraction = float(std::clamp(std::ceil(t / duration * 100) / 100, 0.0, 1.0));
                if (fraction != lastFraction) {
                    lastFraction = fraction;
                    MVHLSMediaFileReportPercent(file, fraction);
                }
            }
            bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            int64_t dts = packet->dts;
            if ((elapsed >= 9.9 && key) || elapsed > 19.9) {
                if (dts == AV_NOPTS_VALUE) {
                    dts = ticks - packet->duration / 2;
                    TW_LOGV(MVHLS_TAG, "Faking Video DTS for PTS %lli\n", (long long)ticks);
                }
                addSegment(file, segmentStart, elapsed, segmentPts, segmentDts, keyStream);
                if (elapsed >= 9.9 && key) {
                    TW_LOGV(MVHLS_TAG, "Key Segment %i: Start %f duration %f\n", file->segmentCount - 1,
                            segmentStart, elapsed);
                    int64_t target = ticks + seekAhead;
                    int status = av_seek_frame(context, video, target, 0);
                    running = status >= 0 ? double(target) / ticksPerSecond - t : duration - t;
                } else {
                    TW_LOGW(MVHLS_TAG,
                            "Warning - segment longer than 20.0 waiting for an input keyframe - Forcing "
                            "keyframe in output\n");
                    TW_LOGV(MVHLS_TAG, "Segment %i: Start %f duration %f\n", file->segmentCount - 1,
                            segmentStart, elapsed);
                    running = 0.0;
                    forcedCut = true;
                }
                segmentStart = t;
                segmentPts = ticks;
                segmentDts = dts;
                keyStream = video;
            } else {
                running = elapsed + double(std::max<int64_t>(packet->duration, 0)) / ticksPerSecond;
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        if (running != 0.0 && !file->cancel && file->segmentCount < kMVHLSMaxSegments) {
            addSegment(file, segmentStart, running, segmentPts, segmentDts, keyStream);
            TW_LOGV(MVHLS_TAG, "Segment %i: Start %f duration %f\n", file->segmentCount - 1, segmentStart,
                    running);
        }
        TW_LOGV(MVHLS_TAG, "Packets searched: %i, video %i\n", reads, videoReads);
        if (file->cancel) {
            waitForPreviewThread(file);
            _MVHLSMediaFileCloseReference(file, context);
            return -1;
        }
        if (file->segmentCount > 0 && duration == 0.0) duration = containerDuration;
    }
    if (file->segmentCount == 0 && containerDuration > 0 && !isPhoto) {
        double length = video >= 0 ? 10.0 : 50.0;
        int64_t count = std::min<int64_t>(int64_t(std::ceil(containerDuration / length)), kMVHLSMaxSegments);
        for (int64_t k = 0; k < count; k++) {
            double last = std::min(length, containerDuration - double(k) * length);
            int64_t start = containerStart + k * int64_t(length * AV_TIME_BASE);
            addSegment(file, double(k) * length, last, start, start, -1);
        }
        duration = containerDuration;
    }
    if (duration == 0.0 && !isPhoto) {
        TW_LOGE(MVHLS_TAG,
                "No duration or timing information was found in the selected file, unsure how to segment!\n");
        _MVHLSMediaFileCloseReference(file, context);
        return -1;
    }
    TW_LOGI(MVHLS_TAG, "Total Duration: %f, %i segments average %f seconds\n", duration, file->segmentCount,
            file->segmentCount > 0 ? duration / file->segmentCount : 0.0);
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        file->duration = duration;
        // A cut away from a key frame can only start with a picture when the
        // video is encoded again.
        file->videoNeedsTranscoding = video >= 0 && (always || videoNeeds || forcedCut);
    }
    _MVHLSMediaFileCloseReference(file, context);
    if (!isPhoto && !file->cancel) loadExternalSubtitles(file);
    if (file->cancel) {
        waitForPreviewThread(file);
        return -1;
    }
    return 0;
}
