// TXT records built from key/value pairs and read back.
#include <gtest/gtest.h>

#include <string>

#include "bonjour-services/MVBonjourService.h"
#include "twfoundation/TWString.h"

namespace {
TWString *str(const std::string &text)
{
    return TWStringWithCString(text.data(), uint32_t(text.size()));
}

TWDictionary *pairs(std::initializer_list<std::pair<std::string, std::string>> items)
{
    TWDictionary *d = TWDictionaryWithCapacity(8);
    for (auto &[k, v] : items) {
        TWString *key = str(k), *value = str(v);
        TWDictionarySetObjectForKey(d, value, key);
        TWObjectRelease(key);
        TWObjectRelease(value);
    }
    return d;
}

std::string bytes(TWData *data)
{
    return std::string(reinterpret_cast<const char *>(TWDataGetBytes(data)), TWDataGetLength(data));
}
} // namespace

TEST(BonjourTXT, BuildsItemsInOrderAndReadsThemBack)
{
    TWDictionary *d = pairs({{"arv", "1.0"}, {"deviceid", "AA:BB"}, {"rmodel", ""}});
    TWData *txt = MVBonjourServiceCreateTXTFromDictionary(d);
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(bytes(txt), std::string("\x07"
                                      "arv=1.0"
                                      "\x0e"
                                      "deviceid=AA:BB"
                                      "\x07"
                                      "rmodel=",
                                      1 + 7 + 1 + 14 + 1 + 7));
    TWDictionary *back = MVBonjourServiceGetDictForTXTRecord(txt);
    EXPECT_EQ(TWDictionaryCount(back), 3u);
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(back, "deviceid")), "AA:BB");
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(back, "rmodel")), "");
    TWObjectRelease(back);
    TWObjectRelease(txt);
    TWObjectRelease(d);
}

TEST(BonjourTXT, RefusesAnItemLongerThanOneLengthByteAllows)
{
    // "k=" plus 253 bytes is exactly 255 and fits; one more would wrap the
    // length byte to 0 and corrupt the record.
    TWDictionary *fits = pairs({{"k", std::string(253, 'x')}});
    TWData *txt = MVBonjourServiceCreateTXTFromDictionary(fits);
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(TWDataGetLength(txt), 256u);
    EXPECT_EQ(TWDataGetBytes(txt)[0], 255);
    TWObjectRelease(txt);
    TWObjectRelease(fits);

    for (size_t length : {254u, 300u, 511u}) {
        TWDictionary *tooLong = pairs({{"a", "1"}, {"k", std::string(length, 'x')}});
        EXPECT_EQ(MVBonjourServiceCreateTXTFromDictionary(tooLong), nullptr) << length;
        TWObjectRelease(tooLong);
    }
}

TEST(BonjourTXT, ReadingStopsAtTheFirstBadItem)
{
    const char raw[] = "\x03"
                       "a=1"
                       "\x09"
                       "truncated";
    TWData *data = TWDataWithBytes(raw, sizeof(raw) - 1);
    TWDictionary *back = MVBonjourServiceGetDictForTXTRecord(data);
    EXPECT_EQ(TWDictionaryCount(back), 1u);
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(back, "a")), "1");
    TWObjectRelease(back);
    TWObjectRelease(data);
}

TEST(BonjourService, DeviceIdStaysTheSameForEveryStartAndStopKeepsRecords)
{
    MVBonjourService *service = nullptr;
    MVBonjourServiceCreate(&service);
    MVBonjourServiceSetAirPlayDisabled(service, true);
    MVBonjourServiceSetChromecastDisabled(service, true);
    int starts = 0;
    MVBonjourServiceSetDidStartCallback(
        service, [](MVBonjourService *, void *c) { ++*static_cast<int *>(c); }, &starts);
    MVBonjourServiceStart(service); // without a daemon it still counts as running
    EXPECT_TRUE(MVBonjourServiceGetIsRunning(service));
    std::string first = MVBonjourServiceGetDeviceId(service);
    EXPECT_EQ(first.size(), 17u);
    EXPECT_NE(first, "00:00:00:00:00:00");
    MVBonjourServiceStart(service);
    EXPECT_EQ(starts, 1);
    MVBonjourServiceStop(service);
    EXPECT_FALSE(MVBonjourServiceGetIsRunning(service));
    MVBonjourServiceStart(service);
    EXPECT_EQ(MVBonjourServiceGetDeviceId(service), first);
    EXPECT_EQ(starts, 2);
    MVBonjourServiceDestroy(service);
}
