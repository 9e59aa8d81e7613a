#include "twfoundation/compatibility/TWVersionHelper.h"

#include <cstdio>
#include <mutex>

TWVersionFlags TWVersionHelperFlagsForVersion(const TWOperatingSystemVersion *version)
{
    TWVersionFlags f{};
    if (!version) return f;
    const int32_t major = version->major, minor = version->minor, patch = version->patch;
    if (major == 10) {
        f.yosemite = minor >= 10;
        f.elCapitan = minor >= 11;
        f.highSierra = minor >= 13;
        f.mojave = minor >= 14;
        f.mojave10_14_2 = (minor == 14 && patch >= 2) || minor >= 15;
        f.catalina = minor >= 15;
        f.bigSur = minor >= 16;
        f.invalidExtendedDisplay = minor == 13 || (minor == 14 && (patch == 0 || patch == 1));
    } else if (major >= 11) {
        f.yosemite = f.elCapitan = f.highSierra = f.mojave = f.mojave10_14_2 = f.catalina = f.bigSur = true;
        f.monterey = major >= 12;
        f.sonoma14_4 = major > 14 || (major == 14 && minor >= 4);
    }
    return f;
}

namespace {

const TWVersionFlags &systemFlags()
{
    static std::once_flag once;
    static TWVersionFlags flags{};
    std::call_once(once, [] {
        TWOperatingSystemVersion version{};
        if (TWVersionHelperGetSystemVersion(&version)) flags = TWVersionHelperFlagsForVersion(&version);
    });
    return flags;
}

TWVersionFlags flagsFor(TWOperatingSystemVersion version) { return TWVersionHelperFlagsForVersion(&version); }

}  // namespace

bool TWVersionHelperIsYosemiteOrHigher(void) { return systemFlags().yosemite; }
bool TWVersionHelperIs10_11_OrHigher(void) { return systemFlags().elCapitan; }
bool TWVersionHelperIsHighSierraOrHigher(void) { return systemFlags().highSierra; }
bool TWVersionHelperIsMojaveOrHigher(void) { return systemFlags().mojave; }
bool TWVersionHelperIs10_14_2_OrHigher(void) { return systemFlags().mojave10_14_2; }
bool TWVersionHelperIsCatalinaOrHigher(void) { return systemFlags().catalina; }
bool TWVersionHelperIsBigSurOrHigher(void) { return systemFlags().bigSur; }
bool TWVersionHelperIsMontereyOrHigher(void) { return systemFlags().monterey; }
bool TWVersionHelperIs14_4_OrHigher(void) { return systemFlags().sonoma14_4; }
bool TWVersionHelperIsInvalidExtendedDisplayOSVersion(void) { return systemFlags().invalidExtendedDisplay; }

bool TWVersionHelperIsYosemiteOrHigherForVersion(TWOperatingSystemVersion v) { return flagsFor(v).yosemite; }
bool TWVersionHelperIs10_11_OrHigherForVersion(TWOperatingSystemVersion v) { return flagsFor(v).elCapitan; }
bool TWVersionHelperIsHighSierraOrHigherForVersion(TWOperatingSystemVersion v) { return flagsFor(v).highSierra; }
bool TWVersionHelperIsMojaveOrHigherForVersion(TWOperatingSystemVersion v) { return flagsFor(v).mojave; }
bool TWVersionHelperIs10_14_2_OrHigherForVersion(TWOperatingSystemVersion v) { return flagsFor(v).mojave10_14_2; }
bool TWVersionHelperIsCatalinaOrHigherForVersion(TWOperatingSystemVersion v) { return flagsFor(v).catalina; }
bool TWVersionHelperIsBigSurOrHigherForVersion(TWOperatingSystemVersion v) { return flagsFor(v).bigSur; }
bool TWVersionHelperIsMontereyOrHigherForVersion(TWOperatingSystemVersion v) { return flagsFor(v).monterey; }
bool TWVersionHelperIs14_4_OrHigherForVersion(TWOperatingSystemVersion v) { return flagsFor(v).sonoma14_4; }
bool TWVersionHelperIsInvalidExtendedDisplayOSVersionForVersion(TWOperatingSystemVersion v)
{
    return flagsFor(v).invalidExtendedDisplay;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Order of two texts with runs of digits compared by their numeric value:
// -1, 0 or 1. Numbers of any length compare correctly (leading zeros are
// dropped, then the longer run is the larger number).
int compareNumerically(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t si = i, sj = j;
            while (i < a.size() && isDigit(a[i])) i++;
            while (j < b.size() && isDigit(b[j])) j++;
            std::string_view x = a.substr(si, i - si), y = b.substr(sj, j - sj);
            while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
            while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
            continue;
        }
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
        if (x != y) return x < y ? -1 : 1;
        i++;
        j++;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

int compareVersions(std::string_view a, std::string_view b)
{
    return compareNumerically(shortenedVersionString(a), shortenedVersionString(b));
}

}  // namespace

std::string shortenedVersionString(std::string_view version)
{
    while (version.size() >= 2 && version.substr(version.size() - 2) == ".0") version.remove_suffix(2);
    return std::string(version);
}

bool isVersionGreaterThanVersion(std::string_view a, std::string_view b) { return compareVersions(a, b) > 0; }
bool isVersionGreaterOrEqualToVersion(std::string_view a, std::string_view b) { return compareVersions(a, b) >= 0; }
bool isVersionEqualToVersion(std::string_view a, std::string_view b) { return compareVersions(a, b) == 0; }
bool isVersionLessThanVersion(std::string_view a, std::string_view b) { return compareVersions(a, b) < 0; }
bool isVersionLessOrEqualToVersion(std::string_view a, std::string_view b) { return compareVersions(a, b) <= 0; }

void TestVersionComparison(void)
{
    const char *pairs[][2] = {{"1.0.1", "1.0.2"}, {"1.0", "1.0.0"}, {"14.4.0", "15.2"}};
    for (const auto &p : pairs) {
        auto say = [&](const char *op, bool result) {
            std::fprintf(stderr, "%s %s %s = %s\n", p[0], op, p[1], result ? "true" : "false");
        };
        say(">", isVersionGreaterThanVersion(p[0], p[1]));
        say(">=", isVersionGreaterOrEqualToVersion(p[0], p[1]));
        say("==", isVersionEqualToVersion(p[0], p[1]));
        say("<", isVersionLessThanVersion(p[0], p[1]));
        say("<=", isVersionLessOrEqualToVersion(p[0], p[1]));
    }
}
