// Version gates: whether the running macOS is at least a given release, and
// whether it is one on which the extended-display framebuffer driver must not
// be installed; and the numeric comparison of dotted version texts.
//
// Each predicate exists twice: over a given version (...ForVersion) and for
// the running system, whose flags are computed once per process. Where the
// system is not macOS (Linux) the running system's answers are all false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

typedef struct TWOperatingSystemVersion {
    int32_t major;
    int32_t minor;
    int32_t patch;
} TWOperatingSystemVersion;

typedef struct TWVersionFlags {
    bool yosemite;      // 10.10
    bool elCapitan;     // 10.11
    bool highSierra;    // 10.13
    bool mojave;        // 10.14
    bool mojave10_14_2; // 10.14.2
    bool catalina;      // 10.15
    bool bigSur;        // 10.16, that is 11
    bool monterey;      // 12
    bool sonoma14_4;    // 14.4
    bool invalidExtendedDisplay; // any 10.13.x, 10.14.0, 10.14.1
} TWVersionFlags;

// All flags for a macOS version; all false for NULL.
TWVersionFlags TWVersionHelperFlagsForVersion(const TWOperatingSystemVersion *version);
// The running macOS version; false where there is none.
bool TWVersionHelperGetSystemVersion(TWOperatingSystemVersion *version);

bool TWVersionHelperIsYosemiteOrHigher(void);
bool TWVersionHelperIs10_11_OrHigher(void);
bool TWVersionHelperIsHighSierraOrHigher(void);
bool TWVersionHelperIsMojaveOrHigher(void);
bool TWVersionHelperIs10_14_2_OrHigher(void);
bool TWVersionHelperIsCatalinaOrHigher(void);
bool TWVersionHelperIsBigSurOrHigher(void);
bool TWVersionHelperIsMontereyOrHigher(void);
bool TWVersionHelperIs14_4_OrHigher(void);
bool TWVersionHelperIsInvalidExtendedDisplayOSVersion(void);

bool TWVersionHelperIsYosemiteOrHigherForVersion(TWOperatingSystemVersion version);
bool TWVersionHelperIs10_11_OrHigherForVersion(TWOperatingSystemVersion version);
bool TWVersionHelperIsHighSierraOrHigherForVersion(TWOperatingSystemVersion version);
bool TWVersionHelperIsMojaveOrHigherForVersion(TWOperatingSystemVersion version);
bool TWVersionHelperIs10_14_2_OrHigherForVersion(TWOperatingSystemVersion version);
bool TWVersionHelperIsCatalinaOrHigherForVersion(TWOperatingSystemVersion version);
bool TWVersionHelperIsBigSurOrHigherForVersion(TWOperatingSystemVersion version);
bool TWVersionHelperIsMontereyOrHigherForVersion(TWOperatingSystemVersion version);
bool TWVersionHelperIs14_4_OrHigherForVersion(TWOperatingSystemVersion version);
bool TWVersionHelperIsInvalidExtendedDisplayOSVersionForVersion(TWOperatingSystemVersion version);

// Dotted version texts. Runs of digits compare as numbers (1.10 > 1.9), other
// characters one by one; trailing ".0" parts do not count (1.2 == 1.2.0).
std::string shortenedVersionString(std::string_view version);
bool isVersionGreaterThanVersion(std::string_view version, std::string_view other);
bool isVersionGreaterOrEqualToVersion(std::string_view version, std::string_view other);
bool isVersionEqualToVersion(std::string_view version, std::string_view other);
bool isVersionLessThanVersion(std::string_view version, std::string_view other);
bool isVersionLessOrEqualToVersion(std::string_view version, std::string_view other);
// Self-test: writes the five comparisons of (1.0.1, 1.0.2), (1.0, 1.0.0) and
// (14.4.0, 15.2) to standard error, one line each ("1.0.1 > 1.0.2 = false").
void TestVersionComparison(void);
