#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "twfoundation/compatibility/TWCompatibility.h"

// The language and country of the user's locale ("en_US.UTF-8" gives en-US),
// from the environment in the order the C library consults it.
char *TWLocaleGetSystemLanguageCode(void)
{
    const char *name = nullptr;
    for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(variable);
        if (value && *value) {
            name = value;
            break;
        }
    }
    if (!name) return nullptr;
    std::string locale(name);
    locale = locale.substr(0, locale.find_first_of(".@"));
    size_t separator = locale.find('_');
    if (separator == std::string::npos) return nullptr;
    std::string language = locale.substr(0, separator), country = locale.substr(separator + 1);
    if (language.empty() || country.empty() || language.size() > 255 || country.size() > 255) return nullptr;
    char *out = nullptr;
    if (asprintf(&out, "%s-%s", language.c_str(), country.c_str()) < 0) return nullptr;
    return out;
}
