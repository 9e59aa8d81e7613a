#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "remote/TWMacLinkResolver.h"
#include "twfoundation/TWString.h"

bool TWMacLinkResolverIsLinkAtPath(const TWString *path)
{
    if (!path) return false;
    struct stat st;
    return lstat(TWStringCString(path), &st) == 0 && S_ISLNK(st.st_mode);
}

TWString *TWMacLinkResolverResolve(const TWString *path)
{
    if (!TWMacLinkResolverIsLinkAtPath(path)) return nullptr;
    char destination[PATH_MAX];
    ssize_t n = readlink(TWStringCString(path), destination, sizeof(destination) - 1);
    if (n <= 0) return nullptr;
    destination[n] = 0;
    if (std::memchr(destination, '/', size_t(n))) return TWStringWithCString(destination, uint32_t(n));
    std::string link = TWStringCString(path);
    size_t slash = link.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string(".") : link.substr(0, slash);
    std::string resolved = folder + "/" + destination;
    return TWStringWithCString(resolved.c_str(), uint32_t(resolved.size()));
}
