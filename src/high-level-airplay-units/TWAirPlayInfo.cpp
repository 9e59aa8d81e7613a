#include "high-level-airplay-units/TWAirPlayInfo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "HILVLAIRPLAY";

constexpr uint64_t bit(int n)
{
    return uint64_t(1) << n;
}

} // namespace

const TWAirPlayFeature knownFeatureFlags[64] = {
    {bit(0), "kTWAirPlayFeature_Video"},
    {bit(1), "kTWAirPlayFeature_Photo"},
    {bit(2), "kTWAirPlayFeature_VideoFairPlay"},
    {bit(3), "kTWAirPlayFeature_VideoVolumeControl"},
    {bit(4), "kTWAirPlayFeature_VideoHTTPLiveStreaming"},
    {bit(5), "kTWAirPlayFeature_SlideShows"},
    {bit(6), "kTWAirPlayFeature_Unknown6"},
    {bit(7), "kTWAirPlayFeature_Screen"},
    {bit(8), "kTWAirPlayFeature_Rotate"},
    {bit(9), "kTWAirPlayFeature_Audio"},
    {bit(10), "kTWAirPlayFeature_Unknown10"},
    {bit(11), "kTWAirPlayFeature_RedundantAudio"},
    {bit(12), "kTWAirPlayFeature_FPSAPv2pt5_AES_GCM"},
    {bit(13), "kTWAirPlayFeature_PhotoCaching"},
    {bit(14), "kTWAirPlayFeature_Authentication4"},
    {bit(15), "kTWAirPlayFeature_AudioMetaDataArtwork"},
    {bit(16), "kTWAirPlayFeature_AudioMetaDataProgress"},
    {bit(17), "kTWAirPlayFeature_AudioMetaDataText"},
    {bit(18), "kTWAirPlayFeature_AudioPCM"},
    {bit(19), "kTWAirPlayFeature_AudioAppleLossless"},
    {bit(20), "kTWAirPlayFeature_AudioAAC_LC"},
    {bit(21), "kTWAirPlayFeature_AudioFormat4"},
    {bit(22), "kTWAirPlayFeature_AudioUnencrypted"},
    {bit(23), "kTWAirPlayFeature_AuthenticationRSA"},
    {bit(24), "kTWAirPlayFeature_Unknown24"},
    {bit(25), "kTWAirPlayFeature_Unknown25"},
    {bit(26), "kTWAirPlayFeature_AudioAES_128_MFi_SAPv1"},
    {bit(27), "kTWAirPlayFeature_Pairing"},
    {bit(28), "kTWAirPlayFeature_Unknown28"},
    {bit(29), "kTWAirPlayFeature_Unknown29"},
    {bit(30), "kTWAirPlayFeature_UnifiedBonjour"},
    {0xFFFFFFFF80000000ull, "kTWAirPlayFeature_Reserved"},
    {bit(32), "kTWAirPlayFeature_Car"},
    {bit(33), "kTWAirPlayFeature_AirPlayVideoPlayQueue"},
    {bit(34), "kTWAirPlayFeature_AirPlayFromCloud"},
    {bit(35), "kTWAirPlayFeature_SupportsTLS_PSK"},
    {bit(36), "kTWAirPlayFeature_Unknown36"},
    {bit(37), "kTWAirPlayFeature_CarPlayControl"},
    {bit(38), "kTWAirPlayFeature_HKPairingAndEncrypt"},
    {bit(39), "kTWAirPlayFeature_Unknown39"},
    {bit(40), "kTWAirPlayFeature_SupportsBufferedAudio"},
    {bit(41), "kTWAirPlayFeature_Supports1588Clock"},
    {bit(42), "kTWAirPlayFeature_SupportsScreenMultiCodec"},
    {bit(43), "kTWAirPlayFeature_SystemPairing"},
    {bit(44), "kTWAirPlayFeature_IsAPValeriaScreenSender"},
    {bit(45), "kTWAirPlayFeature_SupportsHardware1588Clock"},
    {bit(46), "kTWAirPlayFeature_SupportsHKPairingAndAccessControl"},
    {bit(47), "kTWAirPlayFeature_SupportsHKPeerManagement"},
    {bit(48), "kTWAirPlayFeature_TransientPairing"},
    {bit(49), "kTWAirPlayFeature_SupportsAirPlayVideoV2"},
    {bit(50), "kTWAirPlayFeature_MetadataFeatures4"},
    {bit(51), "kTWAirPlayFeature_SupportsUnifiedPairSetupAndMFi"},
    {bit(52), "kTWAirPlayFeature_SupportsSetPeersExtendedMessage"},
    {bit(53), "kTWAirPlayFeature_Unknown53"},
    {bit(54), "kTWAirPlayFeature_SupportsAPSync"},
    {bit(55), "kTWAirPlayFeature_SupportsWoL"},
    {bit(55), "kTWAirPlayFeature_SupportsWoL"},
    {bit(57), "kTWAirPlayFeature_Unknown57"},
    {bit(58), "kTWAirPlayFeature_SupportsHangdogRemoteControl"},
    {bit(59), "kTWAirPlayFeature_SupportsAudioStreamConnectionSetup "},
    {bit(60), "kTWAirPlayFeature_SupportsAudioMediaDataControl"},
    {bit(61), "kTWAirPlayFeature_SupportsRFC2198Redundancy"},
    {bit(62), "kTWAirPlayFeature_Unknown62"},
    {bit(63), "kTWAirPlayFeature_Unknown63"},
};

namespace {

struct StatusName {
    int32_t mask;
    const char *name;
};

const StatusName kStatusFlagNames[] = {
    {0, "kTWAirPlayStatusFlag_None"},
    {0x1, "kTWAirPlayStatusFlag_ProblemsExist"},
    {0x2, "kTWAirPlayStatusFlag_Unconfigured"},
    {0x4, "kTWAirPlayStatusFlag_AudioLink"},
    {0x8, "kTWAirPlayStatusFlag_PINMode"},
    {0x10, "kTWAirPlayStatusFlag_PINEntry"},
    {0x20, "kTWAirPlayStatusFlag_PINMatch"},
    {0x80, "kTWAirPlayStatusFlag_PasswordRequired"},
    {0x200, "kTWAirPlayStatusFlag_PairPIN"},
    {0x400, "kTWAirPlayStatusFlag_HKAccessControl"},
    {0x800, "kTWAirPlayStatusFlag_RemoteControlRelay"},
};

// The short listing's order and spelling.
const StatusName kStatusListing[] = {
    {0x1, "kTWAirPlayStatusFlag_ProblemsExist\n"},     {0x2, "kTWAirPlayStatusFlag_Unconfigured\n"},
    {0x4, "kTWAirPlayStatusFlag_AudioLink\n"},         {0x8, "kTWAirPlayStatusFlag_PINMode\n"},
    {0x10, "kTWAirPlayStatusFlag_PINEntry\n"},         {0x20, "kTWAirPlayStatusFlag_PINMatch\n"},
    {0x200, "kTWAirPlayStatusFlag_PairPin\n"},         {0x80, "kTWAirPlayStatusFlag_PasswordRequired\n"},
    {0x400, "kTWAirPlayStatusFlag_HKAccessControl\n"}, {0x800, "kTWAirPlayStatusFlag_RemoteControlRelay\n"},
};

void appendf(std::string &text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &text, const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n > 0) text.append(line, std::min<size_t>(size_t(n), sizeof(line) - 1));
}

const TWAirPlayFeature *rowForMask(uint64_t mask)
{
    for (const TWAirPlayFeature &row : knownFeatureFlags)
        if (row.mask == mask) return &row;
    return nullptr;
}

std::string featureName(int n)
{
    const TWAirPlayFeature *row = rowForMask(bit(n & 63));
    return row ? std::string("(").append(row->name).append(")") : std::string("(Unknown)");
}

bool isSet(uint64_t value, int n)
{
    return (value & bit(n)) != 0;
}

std::string txtForm(uint64_t mask)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%X,0x%X", unsigned(mask & 0xFFFFFFFFu), unsigned(mask >> 32));
    return text;
}

void featuresHead(std::string &text, uint64_t mask)
{
    appendf(text, "Features: (0x%016" PRIX64 " - %" PRIu64 "), %s\n", mask, mask, txtForm(mask).c_str());
}

void featuresTable(uint64_t mask, bool onlyPresent)
{
    std::string text;
    text.reserve(2048);
    featuresHead(text, mask);
    for (int n = 0; n < 64; n++) {
        TWAirPlayFeature row;
        if (!_TWAirPlayGetFeature(n, &row)) {
            TW_LOGE(kTag, "Failed to find feature: %i\n", n);
            continue;
        }
        bool present = (mask & row.mask) == row.mask;
        if (onlyPresent && !present) continue;
        appendf(text, "%s (1 << %i) %s\n", present ? "✓" : "X", n, row.name);
    }
    TW_LOGV(kTag, "Features:\n%s", text.c_str());
}

void compareHead(uint64_t v1, uint64_t v2)
{
    TW_LOGV(kTag, "Comparing v1: %" PRIu64 " (0x%016" PRIX64 ") v2: %" PRIu64 " (0x%016" PRIX64 ")", v1, v1,
            v2, v2);
}

} // namespace

TWString *_TWAirPlayGetFeatureName(int n)
{
    const TWAirPlayFeature *row = rowForMask(bit(((n % 64) + 64) % 64));
    if (!row) return __TWStringMakeConstantString("(Unknown)");
    return TWStringWithFormat("(%s)", row->name);
}

bool _TWAirPlayGetFeature(int n, TWAirPlayFeature *out)
{
    int index = ((n % 64) + 64) % 64;
    const TWAirPlayFeature *row = rowForMask(bit(index));
    if (!row && n >= 0 && n < 64) {
        uint64_t widened = uint64_t(int64_t(int32_t(uint32_t(1) << (n % 32))));
        if (knownFeatureFlags[n].mask == widened) row = &knownFeatureFlags[n];
    }
    if (!row) return false;
    if (out) *out = *row;
    return true;
}

void TWAirPlayLogFeatures2(uint64_t mask)
{
    featuresTable(mask, false);
}
void TWAirPlayLogFeatures3(uint64_t mask)
{
    featuresTable(mask, true);
}

void TWAirPlayLogFeatures(uint64_t mask)
{
    std::string text;
    text.reserve(2048);
    appendf(text, "Features: (0x%016" PRIX64 " - %" PRIu64 ")\n", mask, mask);
    for (int n = 0; n < 64; n++)
        if (isSet(mask, n)) appendf(text, "%s\n", featureName(n).c_str());
    TW_LOGV(kTag, "Features Set bits:\n%s", text.c_str());
}

void TWAirPlayLogFeaturesSetBits(uint64_t mask)
{
    std::string text;
    text.reserve(2048);
    for (int n = 0; n < 64; n++) {
        if (isSet(mask, n))
            appendf(text, "(1 << %i) - %s\n", n, featureName(n).c_str());
        else
            appendf(text, "(1 << %i) - NOT SET, %s\n", n, featureName(n).c_str());
    }
    TW_LOGV(kTag, "Features Set bits:\n%s", text.c_str());
}

void TWAirPlayLogFeaturesCompare(uint64_t v1, uint64_t v2)
{
    compareHead(v1, v2);
    std::string text;
    text.reserve(2048);
    for (int n = 0; n < 64; n++) {
        bool a = isSet(v1, n), b = isSet(v2, n);
        if (a == b) continue;
        appendf(text, "(1 << %i) - (v1): %s - (v2): %s, Name: %s\n", n, a ? "SET" : "NOT SET",
                b ? "SET" : "NOT SET", featureName(n).c_str());
    }
    TW_LOGV(kTag, "Features Mismatches:\n%s", text.c_str());
}

void TWAirPlayLogFeaturesCompare2(uint64_t v1, uint64_t v2)
{
    compareHead(v1, v2);
    std::string text;
    text.reserve(2048);
    for (int n = 0; n < 64; n++) {
        TWAirPlayFeature row;
        if (!_TWAirPlayGetFeature(n, &row)) continue;
        bool a = (v1 & row.mask) == row.mask, b = (v2 & row.mask) == row.mask;
        if (a == b) continue;
        appendf(text, "(1 << %i) %s\n(v1: %s) (v2: %s)\n", n, row.name, a ? "✓" : "X", b ? "✓" : "X");
    }
    TW_LOGV(kTag, "Features Mismatches:\n%s", text.c_str());
}

void TWAirPlayLogStatusFlags(int32_t flags)
{
    std::string text;
    text.reserve(2048);
    appendf(text, "Status Flags: (0x%04hhx - %lu)\n", (unsigned char)flags, (unsigned long)(uint32_t)flags);
    for (const StatusName &entry : kStatusListing)
        if (flags & entry.mask) text += entry.name;
    TW_LOGI(kTag, "%s", text.c_str());
}

void TWAirPlayLogStatusFlagsSetBits(int32_t flags)
{
    std::string text;
    text.reserve(2048);
    for (int n = 0; n < 32; n++) {
        int32_t mask = int32_t(uint32_t(1) << n);
        if (!(flags & mask)) {
            appendf(text, "(1 << %i) - NOT SET\n", n);
            continue;
        }
        const char *name = nullptr;
        for (const StatusName &entry : kStatusFlagNames)
            if (entry.mask == mask) name = entry.name;
        appendf(text, "(1 << %i) - (%s)\n", n, name ? name : "Unknown");
    }
    TW_LOGV(kTag, "Status Set bits:\n%s", text.c_str());
}

void TWAirPlayLogInfo(TWDictionary *info)
{
    if (!info || TWObjectGetType(info) != kTWObjectTypeDictionary) {
        TW_LOGE(kTag, "Failure to log /info response...");
        return;
    }
    TWString *description = TWObjectDescription(info);
    TW_LOGV(kTag, "%s", description ? TWStringCString(description) : "");
    if (description) TWObjectRelease(description);

    TWObject *model = TWDictionaryObjectForCKey(info, "model");
    if (model) {
        TWObject *version = TWDictionaryObjectForCKey(info, "sourceVersion");
        double number = 0;
        if (version && TWObjectGetType(version) == kTWObjectTypeNumber) number = TWNumberDoubleValue(version);
        if (version && TWObjectGetType(version) == kTWObjectTypeString)
            number = std::strtod(TWStringCString(version), nullptr);
        const char *modelText = TWObjectGetType(model) == kTWObjectTypeString ? TWStringCString(model) : "";
        TW_LOGI(kTag, "Device: %s sourceVersion: (%f)", modelText, number);
    }
    TWObject *features = TWDictionaryObjectForCKey(info, "features");
    if (features && TWObjectGetType(features) == kTWObjectTypeNumber) {
        uint64_t mask = TWNumberUInt64Value(features);
        TWAirPlayLogFeatures2(mask);
        TWAirPlayLogFeaturesSetBits(mask);
    }
    TWObject *status = TWDictionaryObjectForCKey(info, "statusFlags");
    if (status && TWObjectGetType(status) == kTWObjectTypeNumber) {
        int32_t flags = int32_t(TWNumberUInt64Value(status));
        TWAirPlayLogStatusFlags(flags);
        TWAirPlayLogStatusFlagsSetBits(flags);
    }
}

TWString *TWAirPlayConvertUint64ToTXTString(uint64_t mask)
{
    std::string text = txtForm(mask);
    TW_LOGV(kTag, "TWAirPlayConvertUint64ToTXTString: Input: %" PRIu64 " Output: %s", mask, text.c_str());
    return TWStringWithCString(text.c_str(), uint32_t(text.size()));
}

uint64_t TWAirPlayConvert2Uint32To64(uint32_t low, uint32_t high)
{
    return (uint64_t(high) << 32) | low;
}

uint64_t TWAirPlayConvertTXTUint64(const char *text)
{
    std::vector<std::string> parts;
    std::string current;
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == ',') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) parts.push_back(current);
    if (parts.size() != 2) {
        TW_LOGE(kTag, "TWAirPlayConvertTXTUint64: Input: %s, Output: %" PRIu64 "... Error improper string!",
                text ? text : "(null)", uint64_t(0));
        return 0;
    }
    uint32_t low = uint32_t(std::strtoull(parts[0].c_str(), nullptr, 0));
    uint32_t high = uint32_t(std::strtoull(parts[1].c_str(), nullptr, 0));
    uint64_t mask = TWAirPlayConvert2Uint32To64(low, high);
    TW_LOGV(kTag, "TWAirPlayConvertTXTUint64: Input: %s, Output: %" PRIu64, text, mask);
    return mask;
}

namespace {

std::vector<std::string> split(const std::string &text, const std::string &separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        std::string part = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!part.empty()) parts.push_back(part);
        if (at == std::string::npos) break;
        start = at + separator.size();
    }
    return parts;
}

} // namespace

void TWAirPlayParseAirPlayVersion(const char *text, TWAirPlayVersion *out)
{
    if (!out) return;
    *out = {};
    if (!text) return;
    std::string version = text;
    if (version.find('/') != std::string::npos) {
        // Exactly two non-empty parts around the "/".
        size_t at = version.find('/');
        if (version.find('/', at + 1) != std::string::npos || at == 0 || at + 1 == version.size()) {
            TW_LOGI(kTag, "TWAirPlayParseAirPlayVersion: Failed to parse version string: %s", text);
            return;
        }
        version = version.substr(at + 1);
    }
    std::vector<std::string> parts = split(version, ".");
    int32_t *fields[] = {&out->major, &out->minor, &out->patch};
    for (size_t i = 0; i < parts.size() && i < 3; i++)
        *fields[i] = int32_t(std::strtol(parts[i].c_str(), nullptr, 10));
    TW_LOGI(kTag, "TWAirPlayParseAirPlayVersion: Parsed %s to AirPlay Version: %i.%i.%i", text, out->major,
            out->minor, out->patch);
}

void TWAirPlayParseATVModel(const char *text, TWAirPlayModel *out)
{
    if (!out) return;
    *out = {};
    if (!text) {
        TW_LOGI(kTag, "TWAirPlayParseATVModel: Failed to parse version string: %s", "(null)");
        return;
    }
    std::string model = text;
    if (model.find("AppleTV") == std::string::npos) {
        if (model.find("AirPort") != std::string::npos)
            out->isAirPort = 1;
        else if (model.find("AudioAccessory") != std::string::npos)
            out->isAudioAccessory = 1;
        TW_LOGI(kTag, "TWAirPlayParseATVModel: Failed to parse version string, not an AppleTV: %s", text);
        return;
    }
    out->isAppleTV = 1;
    std::vector<std::string> parts = split(model, "AppleTV");
    if (parts.size() != 1) {
        TW_LOGI(kTag, "TWAirPlayParseATVModel: Failed to parse version string, not an AppleTV: %s", text);
        return;
    }
    std::vector<std::string> numbers = split(parts[0], ",");
    if (numbers.size() != 2) {
        TW_LOGI(kTag,
                "TWAirPlayParseATVModel: Failed to parse version string, invalid model version. Number of "
                "parts %i: %s",
                int(numbers.size()), text);
        return;
    }
    out->major = int32_t(std::strtol(numbers[0].c_str(), nullptr, 10));
    out->minor = int32_t(std::strtol(numbers[1].c_str(), nullptr, 10));
    TW_LOGI(kTag, "TWAirPlayParseATVModel: Properly parsed model string: %s to AppleTV version: %i,%i", text,
            out->major, out->minor);
}

const char *TWAirPlayCompressionTypeToString(uint32_t type)
{
    switch (type) {
    case kTWAirPlayCompressionPCM:
        return "PCM";
    case kTWAirPlayCompressionALAC:
        return "ALAC";
    case kTWAirPlayCompressionAAC_LC:
        return "AAC_LC";
    case kTWAirPlayCompressionAAC_ELD:
        return "AAC_ELD";
    case kTWAirPlayCompressionH264:
        return "H264";
    case kTWAirPlayCompressionOpus:
        return "Opus";
    default:
        return "Unknown";
    }
}
