// Readers and printers of what an AirPlay receiver says about itself in its
// GET /info reply and its Bonjour TXT records: the named feature bits, the
// status-flag names, the TXT form "low,high" of a 64-bit mask, the source
// version ("AirPlay/220.68" or "220.68") and model ("AppleTV5,3") parsers and
// the names of the audio compression types. Everything here only computes
// and logs (tag "HILVLAIRPLAY").
#pragma once

#include <cstdint>

#include "twfoundation/TWObject.h"

typedef struct TWAirPlayFeature {
    uint64_t mask;
    const char *name;
} TWAirPlayFeature;

typedef struct TWAirPlayVersion {
    int32_t major;
    int32_t minor;
    int32_t patch;
} TWAirPlayVersion;

typedef struct TWAirPlayModel {
    int32_t major;
    int32_t minor;
    uint8_t isAppleTV;
    uint8_t isAirPort;
    uint8_t isAudioAccessory;
} TWAirPlayModel;

// Compression types (one bit each).
enum : uint32_t {
    kTWAirPlayCompressionPCM = 1,
    kTWAirPlayCompressionALAC = 2,
    kTWAirPlayCompressionAAC_LC = 4,
    kTWAirPlayCompressionAAC_ELD = 8,
    kTWAirPlayCompressionH264 = 16,
    kTWAirPlayCompressionOpus = 32,
};

// The 64 rows of named feature bits (bit 56 has no row of its own).
extern const TWAirPlayFeature knownFeatureFlags[64];

// New string "(name)" of the row whose mask is 1 << (bit mod 64), or the
// constant "(Unknown)".
TWString *_TWAirPlayGetFeatureName(int bit);
// True (and *out filled) when a row names the bit; *out is left alone otherwise.
bool _TWAirPlayGetFeature(int bit, TWAirPlayFeature *out);

// Logs an /info dictionary: the model and source version, the feature
// listings and the status-flag listings.
void TWAirPlayLogInfo(TWDictionary *info);
void TWAirPlayLogFeatures(uint64_t mask);
void TWAirPlayLogFeatures2(uint64_t mask);
void TWAirPlayLogFeatures3(uint64_t mask);
void TWAirPlayLogFeaturesSetBits(uint64_t mask);
void TWAirPlayLogFeaturesCompare(uint64_t v1, uint64_t v2);
void TWAirPlayLogFeaturesCompare2(uint64_t v1, uint64_t v2);
void TWAirPlayLogStatusFlags(int32_t flags);
void TWAirPlayLogStatusFlagsSetBits(int32_t flags);

// "0x<low>,0x<high>" (new string).
TWString *TWAirPlayConvertUint64ToTXTString(uint64_t mask);
// The mask of a "low,high" text (each part decimal, 0x-hex or 0-octal); 0 for
// anything but exactly two parts.
uint64_t TWAirPlayConvertTXTUint64(const char *text);
uint64_t TWAirPlayConvert2Uint32To64(uint32_t low, uint32_t high);

// Both clear *out first; a text they cannot read leaves it cleared.
void TWAirPlayParseAirPlayVersion(const char *text, TWAirPlayVersion *out);
void TWAirPlayParseATVModel(const char *text, TWAirPlayModel *out);

// "PCM", "ALAC", "AAC_LC", "AAC_ELD", "H264", "Opus" or "Unknown".
const char *TWAirPlayCompressionTypeToString(uint32_t type);
