// Dates (text forms, certificate times, the time-of-day hook), ranges and
// error records.
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "twfoundation/twfoundation.h"

namespace {

// Runs the test in a time zone with daylight-saving time, away from UTC.
class DateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        saved_ = tz ? tz : "";
        hadTZ_ = tz != nullptr;
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTZ_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        TWDateSetTimeOfDayCallback(nullptr, nullptr);
    }
    std::string saved_;
    bool hadTZ_ = false;
};

std::string text(double seconds, int format)
{
    TWDate *d = TWDateWithDouble(seconds);
    TWString *s = TWDateToString(d, format);
    std::string out = TWStringCString(s);
    TWObjectRelease(s);
    TWObjectRelease(d);
    return out;
}

double parse(int format, const char *t)
{
    TWString *s = TWStringWithCString(t, 0);
    TWDate *d = TWDateWithString(format, s);
    double v = TWDateToDouble(d);
    TWObjectRelease(d);
    TWObjectRelease(s);
    return v;
}

TEST_F(DateTest, TextForms)
{
    EXPECT_EQ(text(86400, 5), "1970-01-02T00:00:00Z");
    EXPECT_EQ(text(86400, 6), "1970-01-02T00:00:00.000Z");
    EXPECT_EQ(text(86400, 8), "1970_0_2_0_0");
    EXPECT_EQ(text(86400, 3), "1970-01-02 00:00:00");
    EXPECT_EQ(text(86400.5, 0), "86400");
    EXPECT_EQ(text(86400.5, 1), "86400.500000");
    EXPECT_EQ(text(86400, 2), "1970-01-01 19:00:00");  // EST
    EXPECT_EQ(text(86400, 4), "01/01/1970");

    // The "Z" forms name UTC whatever the local zone is.
    EXPECT_EQ(parse(5, "1970-01-02T00:00:00Z"), 86400);
    EXPECT_EQ(parse(6, "1970-01-02T00:00:00.123Z"), 86400);
    EXPECT_EQ(parse(7, "1970-01-02T00:00:00.000Z"), 86400);
    EXPECT_EQ(parse(8, "1970_0_2_0_0"), 86400);
    EXPECT_EQ(parse(8, "1970_0_2_0"), 0);
    EXPECT_EQ(parse(0, "1700000000"), 1700000000);
    // The seconds form keeps a double's precision.
    EXPECT_EQ(parse(1, "1700000000.250000"), 1700000000.25);
    EXPECT_EQ(parse(9, "1700000000"), 0);

    // Local times in summer and winter read back to the same instant.
    for (double t : {1625140800.0 /* July */, 1609502400.0 /* January */}) {
        EXPECT_EQ(parse(2, text(t, 2).c_str()), t) << text(t, 2);
        struct tm tm {};
        time_t whole = time_t(t);
        localtime_r(&whole, &tm);
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        tm.tm_isdst = -1;
        EXPECT_EQ(parse(4, text(t, 4).c_str()), double(mktime(&tm)));
    }

    char buffer[8] = "keep";
    TWDate *d = TWDateWithDouble(1);
    TWDateCString(d, 9, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "keep");
    TWObjectRelease(d);
}

TWDate *fromASN1(int type, const char *t)
{
    ASN1_STRING *time = ASN1_STRING_type_new(type);
    ASN1_STRING_set(time, t, int(std::strlen(t)));
    TWDate *d = TWDateWithASN1(time);
    ASN1_STRING_free(time);
    return d;
}

TEST_F(DateTest, CertificateTimes)
{
    struct Case {
        int type;
        const char *text;
        bool readable;
        double seconds;
    } cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", true, 2524607999.0},
        {V_ASN1_UTCTIME, "500101000000Z", true, -1},  // 1950: before 1970
        {V_ASN1_UTCTIME, "700102000000Z", true, 86400},
        {V_ASN1_GENERALIZEDTIME, "20240229120000Z", true, 1709208000},
        {V_ASN1_GENERALIZEDTIME, "20241301000000Z", true, -1},  // month 13
        {V_ASN1_GENERALIZEDTIME, "99991231235959Z", false, 0},  // never expires
        {V_ASN1_UTCTIME, "491231235959", false, 0},
        {V_ASN1_UTCTIME, "4912312359", false, 0},
        {V_ASN1_UTCTIME, "49123123595xZ", false, 0},
        {V_ASN1_OCTET_STRING, "491231235959Z", false, 0},
    };
    for (const auto &c : cases) {
        TWDate *d = fromASN1(c.type, c.text);
        ASSERT_EQ(d != nullptr, c.readable) << c.text;
        if (d) {
            EXPECT_EQ(TWDateToDouble(d), c.seconds) << c.text;
        }
        TWObjectRelease(d);
    }
    EXPECT_EQ(TWDateWithASN1(nullptr), nullptr);

    TWDate *d = TWDateWithDouble(1709208000.75);
    ASN1_TIME *t = TWDateToASN1(d);
    ASSERT_NE(t, nullptr);
    TWDate *back = TWDateWithASN1(t);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(TWDateToDouble(back), 1709208000);
    ASN1_TIME_free(t);
    TWObjectRelease(back);
    TWObjectRelease(d);
}

void fixedClock(struct timeval *now, void *context)
{
    now->tv_sec = *static_cast<long *>(context);
    now->tv_usec = 250000;
}

TEST_F(DateTest, TimeOfDayHookAndArithmetic)
{
    long seconds = 1000;
    TWDateSetTimeOfDayCallback(fixedClock, &seconds);
    EXPECT_EQ(TWDateGetTimeOfDayCallback(), &fixedClock);
    EXPECT_EQ(TWDateGetTimeOfDayCallbackContext(), &seconds);
    TWDate *now = TWDateNow();
    EXPECT_EQ(TWDateToDouble(now), 1000.25);
    EXPECT_EQ(TWDateNowDouble(), 1000.25);
    TWDate *earlier = TWDateWithDouble(400);
    EXPECT_EQ(TWDateDiff(now, earlier), 600.25);
    EXPECT_EQ(TWDateDiff(now, nullptr), 0);
    EXPECT_EQ(TWDateDiffFromNow(earlier), 600.25);
    EXPECT_EQ(TWDateDoubleDiffFromNow(1000), 0.25);
    EXPECT_EQ(TWDateAddSeconds(earlier, 0.5), 400.5);
    TWNumber *n = TWDateToNumber(earlier);
    TWDate *copy = TWDateWithNumber(n);
    EXPECT_TRUE(TWObjectEquals(copy, earlier));
    TWObjectRelease(n);
    TWObjectRelease(copy);

    TWDateSetTimeOfDayCallback(nullptr, nullptr);
    EXPECT_GT(TWDateNowDouble(), 1.6e9);  // the system clock again
    TWObjectRelease(now);
    TWObjectRelease(earlier);
}

TEST(Range, Functions)
{
    const TWRange none = TWRangeNotFound();
    auto eq = [](TWRange a, TWRange b) { return TWRangeEqualsRange(a, b); };
    EXPECT_TRUE(eq(TWRangeIntersection(TWRangeMake(0, 10), TWRangeMake(10, 5)), TWRangeMake(10, 0)));
    EXPECT_TRUE(eq(TWRangeIntersection(TWRangeMake(0, 10), TWRangeMake(11, 5)), none));
    EXPECT_TRUE(eq(TWRangeIntersection(TWRangeMake(5, 10), TWRangeMake(0, 8)), TWRangeMake(5, 3)));

    TWRange before, after;
    EXPECT_EQ(TWRangeSplitIntersection(TWRangeMake(0, 10), TWRangeMake(3, 4), &before, &after), 1);
    EXPECT_TRUE(eq(before, TWRangeMake(0, 3)));
    EXPECT_TRUE(eq(after, TWRangeMake(7, 3)));
    EXPECT_EQ(TWRangeSplitIntersection(TWRangeMake(3, 4), TWRangeMake(0, 10), &before, &after), 1);
    EXPECT_TRUE(eq(before, none));
    EXPECT_TRUE(eq(after, none));
    EXPECT_EQ(TWRangeSplitIntersection(TWRangeMake(0, 10), TWRangeMake(10, 4), &before, &after), 0);
    EXPECT_TRUE(eq(before, none));
    EXPECT_TRUE(eq(after, none));

    EXPECT_FALSE(TWRangeContainsLocation(TWRangeMake(5, 0), 5));
    EXPECT_TRUE(TWRangeCanAppendRange(TWRangeMake(5, 0), 5));
    EXPECT_TRUE(TWRangeContainsLocation(TWRangeMake(5, 2), 6));
    EXPECT_FALSE(TWRangeContainsLocation(TWRangeMake(5, 2), 4));
    EXPECT_TRUE(TWRangeContainsRange(TWRangeMake(0, 10), TWRangeMake(2, 8)));
    EXPECT_FALSE(TWRangeContainsRange(TWRangeMake(0, 10), TWRangeMake(2, 9)));
    EXPECT_EQ(TWMaxRange(TWRangeMake(3, 4)), 7u);
    EXPECT_TRUE(eq(TWRangeAppendRange(TWRangeMake(3, 4), TWRangeMake(20, 2)), TWRangeMake(3, 6)));

    EXPECT_TRUE(eq(TWRangeFromString("{3, 4}"), TWRangeMake(3, 4)));
    EXPECT_TRUE(eq(TWRangeFromString("{3,4}"), TWRangeMake(0, 0)));
    EXPECT_TRUE(eq(TWRangeFromString("{1, 2, 3}"), TWRangeMake(0, 0)));
    TWString *s = TWStringWithCString("{12, 5}", 0);
    EXPECT_TRUE(eq(TWStringRangeValue(s), TWRangeMake(12, 5)));
    TWObjectRelease(s);
    EXPECT_TRUE(eq(TWStringRangeValue(nullptr), none));
}

TEST(Error, Records)
{
    TWError *e = TWErrorCreate(3, -7, "failed");
    EXPECT_EQ(TWErrorGetTag(e), 3);
    EXPECT_EQ(TWErrorGetCode(e), -7);
    EXPECT_STREQ(TWErrorGetNativeMessage(e), "failed");
    int32_t tag, code;
    TWString *message;
    TWErrorGetAll(e, &tag, &code, &message);
    EXPECT_EQ(tag, 3);
    EXPECT_EQ(code, -7);
    EXPECT_STREQ(TWStringCString(message), "failed");
    TWErrorDestroy(e);

    std::string longText(3000, 'x');
    e = TWErrorCreateWithFormat(1, 2, "%s", longText.c_str());
    EXPECT_EQ(TWStringGetLength(TWErrorGetMessage(e)), 1023u);
    TWErrorDestroy(e);

    e = TWErrorCreate(1, 2, nullptr);
    EXPECT_EQ(TWErrorGetMessage(e), TWStringEmpty());
    TWErrorDestroy(e);
    EXPECT_EQ(TWErrorGetCode(nullptr), 0);
    EXPECT_STREQ(TWErrorGetNativeMessage(nullptr), "");
    EXPECT_EQ(TWErrorGetMessage(nullptr), TWStringEmpty());
    TWErrorDestroy(nullptr);
}

}  // namespace
