// Master, media and subtitle playlists of a file.
#include <algorithm>
#include <cmath>
#include <string>

#include "media-streaming/MVHLSLanguages.h"
#include "media-streaming/MVHLSServerInternal.h"
#include "twfoundation/twfoundation.h"

namespace {

// The target duration: 20 (60 without video), or the longest segment
// rounded, when that is longer (segment mutex held).
int targetDurationLocked(MVHLSMediaFile *file)
{
    long target = file->videoStreamIndex >= 0 ? 20 : 60;
    for (MVHLSMediaSegment *s = file->segments; s; s = s->next)
        target = std::max(target, std::lround(s->duration));
    return int(target);
}

void appendHead(TWString *text, MVHLSMediaFile *file)
{
    TWStringAppendCString(text, "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n", 0);
    TWStringAppendFormat(text, "#EXT-X-TARGETDURATION:%i\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n",
                         targetDurationLocked(file));
}

// A rendition name fit for a quoted attribute: no '"', CR, LF or other
// control characters.
std::string quotedSafe(const char *text)
{
    std::string out;
    for (const char *p = text ? text : ""; *p; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c < 0x20 || c == 0x7f) continue;
        out += char(c);
    }
    return out;
}

} // namespace

TWString *MVHLSMediaFileGenerateMainM3U8(MVHLSServer *server, MVHLSMediaFile *file, bool fromCastOrigin,
                                         bool ac3, bool masterRequest, bool originalSize, bool scaled)
{
    if (!server || !file) return nullptr;
    if (file->status <= kMVHLSMediaStatusProbed) {
        TW_LOGE(MVHLS_TAG, "Error: Attempted to generate M3U8 for a media file that was not yet parsed\n");
        return nullptr;
    }
    int fourK = server->fourKMode;
    if (masterRequest) {
        bool subtitles = file->subtitleTrackCount > 0;
        bool hasAC3 = file->ac3StreamIndex >= 0;
        if (subtitles || hasAC3)
            return MVHLSMediaFileGenerateVariantMasterM3U8(server, file, !fromCastOrigin && hasAC3,
                                                           subtitles);
        if (file->pictureWidth > 1920 && fourK == 1)
            return MVHLSMediaFileGenerateVariantMasterM3U8(server, file, false, false);
    }
    const char *prefix = ac3 ? "ac3media" : "media";
    const char *suffix = (scaled || originalSize) && fourK == 1 ? (scaled ? "_s" : "_c") : "";
    TWString *text = TWStringCreate(1024);
    std::lock_guard<std::mutex> lock(file->segmentMutex);
    appendHead(text, file);
    int n = 0;
    for (MVHLSMediaSegment *s = file->segments; s; s = s->next, n++)
        TWStringAppendFormat(text, "#EXTINF:%0.2f,\n%s_%u_segment_%i%s.ts\n", s->duration, prefix,
                             unsigned(file->tag), n, suffix);
    TWStringAppendCString(text, "#EXT-X-ENDLIST\n", 0);
    return text;
}

TWString *MVHLSMediaFileGenerateVariantMasterM3U8(MVHLSServer *server, MVHLSMediaFile *file, bool ac3Variants,
                                                  bool subtitles)
{
    if (!server || !file) return nullptr;
    int mode = server->subtitleMode;
    int fourK = server->fourKMode;
    bool renditions = subtitles && mode != 0;
    const char *s = renditions ? ",SUBTITLES=\"subs\"" : "";
    unsigned tag = file->tag;
    TWString *text = TWStringCreate(1024);
    TWStringAppendCString(text, "#EXTM3U\n", 0);
    if (renditions) {
        std::string preferred;
        {
            std::lock_guard<std::mutex> settings(server->settingsMutex);
            preferred = server->subtitleLanguage;
        }
        int selected = file->selectedSubtitleIndex;
        bool defaultGiven = false;
        for (int i = 0; i < file->subtitleTrackCount && i < kMVHLSMaxSubtitleTracks; i++) {
            const char *code = TWStringCString(file->subtitleLanguage[i]);
            bool isDefault;
            if (selected >= 0 && selected < file->subtitleTrackCount) {
                isDefault = i == selected;
            } else {
                // One default per group: the first track in the preferred
                // language.
                isDefault = !defaultGiven && code &&
                            (preferred == code || MVHLSServerDoLanguagesMatch(code, preferred.c_str()));
            }
            defaultGiven = defaultGiven || isDefault;
            std::string name = quotedSafe(TWStringCString(file->subtitleName[i]));
            if (name.empty()) name = "Track " + std::to_string(i + 1);
            int row = MVHLSServerGetLanguageIndex(code);
            TWStringAppendFormat(
                text,
                "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"%s\",DEFAULT=%s%s,"
                "URI=\"media_%u_subtitle_%i.m3u8\",CHARACTERISTICS=\"public.accessibility."
                "transcribes-spoken-dialog, public.accessibility.describes-music-and-sound\"",
                name.c_str(), isDefault ? "YES" : "NO", !isDefault && mode == 2 ? ",AUTOSELECT=YES" : "", tag,
                i);
            // The language only for a code of the table, as its two-letter form.
            if (row >= 0 && code)
                TWStringAppendFormat(text, ",LANGUAGE=\"%s\"", MVHLSServerGetc639_1ForCode(code));
            TWStringAppendCString(text, "\n", 0);
        }
    }
    int width = file->pictureWidth, height = file->pictureHeight;
    int scaledWidth = file->scaledWidth, scaledHeight = file->scaledHeight;
    if (width > 1920 && fourK == 1) {
        TWStringAppendFormat(text, "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000%s,RESOLUTION=%ix%i\n", s,
                             width, height);
        TWStringAppendFormat(text, "aacmedia_%u_c.m3u8\n", tag);
        if (ac3Variants) {
            TWStringAppendFormat(text,
                                 "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000,RESOLUTION=%ix%i,"
                                 "CODECS=\"ac-3,avc1.42e01e\"%s\n",
                                 width, height, s);
            TWStringAppendFormat(text, "ac3media_%u_c.m3u8\n", tag);
        }
        TWStringAppendFormat(text, "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000%s,RESOLUTION=%ix%i\n", s,
                             scaledWidth, scaledHeight);
        TWStringAppendFormat(text, "aacmedia_%u_s.m3u8\n", tag);
        if (ac3Variants) {
            TWStringAppendFormat(text,
                                 "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000,RESOLUTION=%ix%i,"
                                 "CODECS=\"ac-3,avc1.42e01e\"%s\n",
                                 scaledWidth, scaledHeight, s);
            TWStringAppendFormat(text, "ac3media_%u_s.m3u8\n", tag);
        }
    } else {
        TWStringAppendFormat(text, "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000%s\n", s);
        TWStringAppendFormat(text, "aacmedia_%u.m3u8\n", tag);
        if (ac3Variants) {
            bool useScaled = width > 1920 && fourK == 2;
            TWStringAppendFormat(text,
                                 "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000,RESOLUTION=%ix%i,"
                                 "CODECS=\"ac-3,avc1.42e01e\"%s\n",
                                 useScaled ? scaledWidth : width, useScaled ? scaledHeight : height, s);
            TWStringAppendFormat(text, "ac3media_%u.m3u8\n", tag);
        }
    }
    return text;
}

TWString *MVHLSMediaFileGenerateSubTitleM3U8(MVHLSServer *server, MVHLSMediaFile *file, int subtitleIndex)
{
    if (!server || !file || file->subtitleTrackCount <= 0 || server->subtitleMode == 0) return nullptr;
    if (subtitleIndex < 0 || subtitleIndex >= file->subtitleTrackCount) return nullptr;
    TWString *text = TWStringCreate(1024);
    std::lock_guard<std::mutex> lock(file->segmentMutex);
    appendHead(text, file);
    int n = 0;
    for (MVHLSMediaSegment *s = file->segments; s; s = s->next, n++)
        TWStringAppendFormat(text, "#EXTINF:%0.2f,\nmedia_%u_segment_%i_lang_%i.vtt\n", s->duration,
                             unsigned(file->tag), n, subtitleIndex);
    TWStringAppendCString(text, "#EXT-X-ENDLIST\n", 0);
    return text;
}
