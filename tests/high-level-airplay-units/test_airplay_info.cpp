// Receiver information helpers: the feature and status-flag tables, the TXT
// form of a mask, the version and model parsers, the compression names and
// the derive-stream-key rule on the status flags.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "high-level-airplay-units/high-level-airplay-units.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

struct Captured {
    std::mutex lock;
    std::vector<std::string> lines;
    static void collect(TWLogLevel, const char *, const char *message, void *context)
    {
        auto *self = static_cast<Captured *>(context);
        std::lock_guard<std::mutex> g(self->lock);
        self->lines.push_back(message);
    }
    int count(const std::string &text)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (auto &l : lines)
            n += l.find(text) != std::string::npos;
        return n;
    }
    std::string joined()
    {
        std::lock_guard<std::mutex> g(lock);
        std::string all;
        for (auto &l : lines)
            all += l + "\n";
        return all;
    }
};

class AirPlayInfo : public testing::Test {
  protected:
    void SetUp() override
    {
        TWLogStart(kTWLogLevelTrace);
        TWLogEnableCallbackOutput(Captured::collect, &log);
    }
    void TearDown() override { TWLogEnableCallbackOutput(nullptr, nullptr); }
    Captured log;
};

std::string text(TWString *s)
{
    std::string out = s ? TWStringCString(s) : "(null)";
    if (s) TWObjectRelease(s);
    return out;
}

TEST_F(AirPlayInfo, FeatureTable)
{
    struct Case {
        int bit;
        bool found;
        const char *name;
    } cases[] = {
        {0, true, "kTWAirPlayFeature_Video"},
        {16, true, "kTWAirPlayFeature_AudioMetaDataProgress"},
        {17, true, "kTWAirPlayFeature_AudioMetaDataText"},
        {31, true, "kTWAirPlayFeature_Reserved"},
        {38, true, "kTWAirPlayFeature_HKPairingAndEncrypt"},
        {55, true, "kTWAirPlayFeature_SupportsWoL"},
        {56, false, nullptr},
        {59, true, "kTWAirPlayFeature_SupportsAudioStreamConnectionSetup "},
        {63, true, "kTWAirPlayFeature_Unknown63"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bit);
        TWAirPlayFeature feature{7, "untouched"};
        EXPECT_EQ(_TWAirPlayGetFeature(c.bit, &feature), c.found);
        EXPECT_STREQ(feature.name, c.found ? c.name : "untouched");
    }
    EXPECT_EQ(text(_TWAirPlayGetFeatureName(17)), "(kTWAirPlayFeature_AudioMetaDataText)");
    EXPECT_EQ(text(_TWAirPlayGetFeatureName(56)), "(Unknown)");
    // Bit 31's row is stored sign-extended: only the fallback finds it, and
    // the by-mask name lookup does not.
    EXPECT_EQ(text(_TWAirPlayGetFeatureName(31)), "(Unknown)");
    EXPECT_EQ(text(_TWAirPlayGetFeatureName(64 + 17)), "(kTWAirPlayFeature_AudioMetaDataText)");

    TWAirPlayLogFeatures2(0x5A7FFFF7ull | (0x1Eull << 32));
    EXPECT_EQ(log.count("Failed to find feature: 56"), 1);
    EXPECT_EQ(log.count("Features: (0x0000001E5A7FFFF7 - 130367356919), 0x5A7FFFF7,0x1E"), 1) << log.joined();
}

TEST_F(AirPlayInfo, Listings)
{
    TWAirPlayLogFeatures((1ull << 1) | (1ull << 32));
    std::string all = log.joined();
    EXPECT_NE(all.find("Features Set bits:\nFeatures: (0x0000000100000002 - 4294967298)\n"
                       "(kTWAirPlayFeature_Photo)\n(kTWAirPlayFeature_Car)\n"),
              std::string::npos)
        << all;
    TWAirPlayLogStatusFlags(0x284);
    all = log.joined();
    EXPECT_NE(
        all.find(
            "Status Flags: (0x0084 - 644)\nkTWAirPlayStatusFlag_AudioLink\nkTWAirPlayStatusFlag_PairPin\n"
            "kTWAirPlayStatusFlag_PasswordRequired\n"),
        std::string::npos)
        << all;
    TWAirPlayLogStatusFlagsSetBits(0x1004);
    all = log.joined();
    EXPECT_NE(all.find("(1 << 2) - (kTWAirPlayStatusFlag_AudioLink)\n(1 << 3) - NOT SET\n"),
              std::string::npos);
    EXPECT_NE(all.find("(1 << 12) - (Unknown)\n"), std::string::npos);
    TWAirPlayLogFeaturesCompare(0x1, 0x3);
    all = log.joined();
    EXPECT_NE(all.find("(1 << 1) - (v1): NOT SET - (v2): SET, Name: (kTWAirPlayFeature_Photo)\n"),
              std::string::npos);
    EXPECT_EQ(log.count("(1 << 0) - (v1)"), 0);

    // An /info dictionary is logged; anything else is refused.
    TWAirPlayLogInfo(nullptr);
    EXPECT_EQ(log.count("Failure to log /info response..."), 1);
    TWDictionary *info = TWDictionaryWithCapacity(2);
    TWString *model = TWStringWithCString("AppleTV3,2", 10), *key = TWStringWithCString("model", 5);
    TWDictionarySetObjectForKey(info, model, key);
    TWAirPlayLogInfo(info);
    EXPECT_EQ(log.count("Device: AppleTV3,2 sourceVersion: (0.000000)"), 1);
    for (TWObject *o : {model, key, info})
        TWObjectRelease(o);
}

TEST_F(AirPlayInfo, TXTForm)
{
    uint64_t mask = (1ull << 1) | (1ull << 32);
    EXPECT_EQ(text(TWAirPlayConvertUint64ToTXTString(mask)), "0x2,0x1");
    struct Case {
        const char *text;
        uint64_t mask;
    } cases[] = {
        {"0x2,0x1", mask},
        {"0x5A7FFFF7,0x1E", 0x1E5A7FFFF7ull},
        {"10,010", (8ull << 32) | 10},
        {"0x2", 0},
        {"1,2,3", 0},
        {",0x2,,0x1,", mask},
        {"0x1FFFFFFFF,0x1", (1ull << 32) | 0xFFFFFFFFull},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TWAirPlayConvertTXTUint64(c.text), c.mask) << c.text;
    EXPECT_EQ(log.count("Error improper string!"), 2);
    EXPECT_EQ(TWAirPlayConvert2Uint32To64(0x5A7FFFF7, 0x1E), 0x1E5A7FFFF7ull);
}

TEST_F(AirPlayInfo, VersionsModelsAndCompression)
{
    struct Version {
        const char *text;
        TWAirPlayVersion expected;
    } versions[] = {
        {"AirPlay/220.68", {220, 68, 0}}, {"366.0.1", {366, 0, 1}},  {"a/b/c", {0, 0, 0}},
        {"/220.68", {0, 0, 0}},           {"220..68", {220, 68, 0}}, {nullptr, {0, 0, 0}},
    };
    for (const Version &v : versions) {
        TWAirPlayVersion out{9, 9, 9};
        TWAirPlayParseAirPlayVersion(v.text, &out);
        EXPECT_EQ(out.major, v.expected.major) << (v.text ? v.text : "null");
        EXPECT_EQ(out.minor, v.expected.minor);
        EXPECT_EQ(out.patch, v.expected.patch);
    }
    struct Model {
        const char *text;
        int major, minor;
        uint8_t appleTV, airPort, audioAccessory;
    } models[] = {
        {"AppleTV5,3", 5, 3, 1, 0, 0},        {"AudioAccessory1,1", 0, 0, 0, 0, 1},
        {"AirPort10,115", 0, 0, 0, 1, 0},     {"AppleTV3", 0, 0, 1, 0, 0},
        {"AppleTV3,2AppleTV", 3, 2, 1, 0, 0}, {"xAppleTV1,1", 0, 0, 1, 0, 0},
        {"MacBookPro1,1", 0, 0, 0, 0, 0},
    };
    for (const Model &m : models) {
        SCOPED_TRACE(m.text);
        TWAirPlayModel out{7, 7, 7, 7, 7};
        TWAirPlayParseATVModel(m.text, &out);
        EXPECT_EQ(out.major, m.major);
        EXPECT_EQ(out.minor, m.minor);
        EXPECT_EQ(out.isAppleTV, m.appleTV);
        EXPECT_EQ(out.isAirPort, m.airPort);
        EXPECT_EQ(out.isAudioAccessory, m.audioAccessory);
    }
    EXPECT_EQ(log.count("invalid model version. Number of parts 1: AppleTV3"), 1);
    struct Compression {
        uint32_t type;
        const char *name;
    } names[] = {{1, "PCM"},   {2, "ALAC"},  {4, "AAC_LC"},  {8, "AAC_ELD"},
                 {16, "H264"}, {32, "Opus"}, {3, "Unknown"}, {0, "Unknown"}};
    for (const Compression &c : names)
        EXPECT_STREQ(TWAirPlayCompressionTypeToString(c.type), c.name);
}

TEST(AirPlayStatusFlags, DeriveStreamKeyRule)
{
    struct Case {
        int32_t flags;
        bool derive;
    } cases[] = {{0x44, false},  {579, false},     {580, true},     {0x10000, true}, {0x10444, false},
                 {0x404, false}, {0x380C4, false}, {0x380C5, true}, {-1, true},      {0, false}};
    for (const Case &c : cases)
        EXPECT_EQ(TWAirPlayClientSessionStatusFlagsDeriveStreamKey(c.flags), c.derive) << std::hex << c.flags;
}

} // namespace
