#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "twfoundation/compatibility/TWVersionHelper.h"

namespace {

typedef bool (*Predicate)(TWOperatingSystemVersion);
// In the order of the expectation strings below.
const Predicate kPredicates[] = {
    TWVersionHelperIsYosemiteOrHigherForVersion,  TWVersionHelperIs10_11_OrHigherForVersion,
    TWVersionHelperIsHighSierraOrHigherForVersion, TWVersionHelperIsMojaveOrHigherForVersion,
    TWVersionHelperIs10_14_2_OrHigherForVersion,  TWVersionHelperIsCatalinaOrHigherForVersion,
    TWVersionHelperIsBigSurOrHigherForVersion,    TWVersionHelperIsMontereyOrHigherForVersion,
    TWVersionHelperIs14_4_OrHigherForVersion,     TWVersionHelperIsInvalidExtendedDisplayOSVersionForVersion,
};

}  // namespace

TEST(VersionHelper, PredicatesOverReleases)
{
    struct Row {
        TWOperatingSystemVersion version;
        // Yosemite, 10.11, High Sierra, Mojave, 10.14.2, Catalina, Big Sur,
        // Monterey, 14.4, invalid for the extended display.
        const char *expected;
    } rows[] = {
        {{9, 9, 0}, "0000000000"},   {{10, 9, 5}, "0000000000"},  {{10, 10, 0}, "1000000000"},
        {{10, 12, 6}, "1100000000"}, {{10, 13, 0}, "1110000001"}, {{10, 13, 6}, "1110000001"},
        {{10, 14, 0}, "1111000001"}, {{10, 14, 1}, "1111000001"}, {{10, 14, 2}, "1111100000"},
        {{10, 15, 0}, "1111110000"}, {{10, 16, 0}, "1111111000"}, {{11, 0, 0}, "1111111000"},
        {{12, 0, 0}, "1111111100"},  {{14, 3, 0}, "1111111100"},  {{14, 4, 0}, "1111111110"},
        {{15, 0, 0}, "1111111110"},
    };
    for (const Row &row : rows) {
        std::string got;
        for (Predicate p : kPredicates) got += p(row.version) ? '1' : '0';
        EXPECT_EQ(got, row.expected) << row.version.major << "." << row.version.minor << "." << row.version.patch;
    }
    EXPECT_FALSE(TWVersionHelperFlagsForVersion(nullptr).yosemite);
}

TEST(VersionHelper, LinuxIsNotMacOS)
{
    TWOperatingSystemVersion version{1, 2, 3};
    EXPECT_FALSE(TWVersionHelperGetSystemVersion(&version));
    bool (*const system[])(void) = {
        TWVersionHelperIsYosemiteOrHigher,  TWVersionHelperIs10_11_OrHigher,   TWVersionHelperIsHighSierraOrHigher,
        TWVersionHelperIsMojaveOrHigher,    TWVersionHelperIs10_14_2_OrHigher, TWVersionHelperIsCatalinaOrHigher,
        TWVersionHelperIsBigSurOrHigher,    TWVersionHelperIsMontereyOrHigher, TWVersionHelperIs14_4_OrHigher,
        TWVersionHelperIsInvalidExtendedDisplayOSVersion,
    };
    for (auto predicate : system) EXPECT_FALSE(predicate());
}

TEST(VersionComparison, ShortenedVersionString)
{
    EXPECT_EQ(shortenedVersionString("1.0.0"), "1");
    EXPECT_EQ(shortenedVersionString("10.0"), "10");
    EXPECT_EQ(shortenedVersionString("1.10"), "1.10");
    EXPECT_EQ(shortenedVersionString("2.0.1"), "2.0.1");
    EXPECT_EQ(shortenedVersionString("100"), "100");
    EXPECT_EQ(shortenedVersionString(""), "");
}

TEST(VersionComparison, DottedComparisons)
{
    struct Row {
        const char *a, *b;
        int order; // of a against b
    } rows[] = {
        {"1.10", "1.5", 1},     {"1.2", "1.2.0", 0},     {"1.0", "1.0.0", 0},  {"1.0", "1", 0},
        {"1.0.1", "1.0.2", -1}, {"14.4.0", "15.2", -1},  {"2.10", "2.9", 1},   {"10.0", "9", 1},
        {"1.0.10", "1.0.9", 1}, {"3", "3.0.1", -1},      {"1.10", "1.1", 1},   {"3.2.1", "3.2.1", 0},
        {"12345678901234567890.1", "12345678901234567891", -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        EXPECT_EQ(isVersionGreaterThanVersion(r.a, r.b), r.order > 0);
        EXPECT_EQ(isVersionGreaterOrEqualToVersion(r.a, r.b), r.order >= 0);
        EXPECT_EQ(isVersionEqualToVersion(r.a, r.b), r.order == 0);
        EXPECT_EQ(isVersionLessThanVersion(r.a, r.b), r.order < 0);
        EXPECT_EQ(isVersionLessOrEqualToVersion(r.a, r.b), r.order <= 0);
        // The same pair the other way round.
        EXPECT_EQ(isVersionGreaterThanVersion(r.b, r.a), r.order < 0);
        EXPECT_EQ(isVersionEqualToVersion(r.b, r.a), r.order == 0);
    }
}

TEST(VersionComparison, SelfTestLines)
{
    testing::internal::CaptureStderr();
    TestVersionComparison();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 15);
    EXPECT_NE(out.find("1.0.1 > 1.0.2 = false\n"), std::string::npos);
    EXPECT_NE(out.find("1.0 == 1.0.0 = true\n"), std::string::npos);
    EXPECT_NE(out.find("14.4.0 <= 15.2 = true\n"), std::string::npos);
}
