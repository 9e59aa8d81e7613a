#include <mutex>
#include <string>
#include <vector>

#include "h264/TWCodecRegistryInternal.h"

const char *TWCodecRegistryKeepDescription(const std::string &description)
{
    static std::mutex mutex;
    static auto *kept = new std::vector<std::string *>();
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string *s : *kept) {
        if (*s == description) {
            return s->c_str();
        }
    }
    kept->push_back(new std::string(description));
    return kept->back()->c_str();
}
