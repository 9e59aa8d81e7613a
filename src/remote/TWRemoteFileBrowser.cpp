#include "remote/TWRemoteFileBrowser.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "remote/EPRemoteClient.h"
#include "remote/TWMacLinkResolver.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

struct TWRemoteFileBrowserHost {
    int defaultLocation = 0;
    TWString *currentPath = nullptr;
};

struct TWRemoteFileBrowserClient {
    EPRemoteClient *client = nullptr;
    TWRemoteFileBrowserClientCallback listing = nullptr;
    TWRemoteFileBrowserClientCallback icons = nullptr;
    void *context = nullptr;
};

namespace {

const char *const kTag = "REMOTE";

bool isFolder(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TWString *text(const std::string &s)
{
    return TWStringWithCString(s.c_str(), uint32_t(s.size()));
}

// Whether a requested path names a hidden entry (a component beginning with
// "." other than "." and "..").
bool namesHidden(const std::string &path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part[0] == '.' && part != "." && part != "..") return true;
        start = end + 1;
    }
    return false;
}

std::string lastComponent(const std::string &path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        end--;
    size_t slash = path.find_last_of('/', end - 1);
    return slash == std::string::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1);
}

void setNumber(TWDictionary *d, const char *key, int value)
{
    TWNumber *n = TWNumberWithSInt32Value(value);
    TWString *k = TWStringWithCString(key, 0);
    TWDictionarySetObjectForKey(d, n, k);
    TWObjectRelease(k);
    TWObjectRelease(n);
}

void setString(TWDictionary *d, const char *key, const std::string &value)
{
    TWString *v = text(value);
    TWString *k = TWStringWithCString(key, 0);
    TWDictionarySetObjectForKey(d, v, k);
    TWObjectRelease(k);
    TWObjectRelease(v);
}

// One entry of the folder open as `dir` (its path `folder`).
TWDictionary *entryFor(int dir, const std::string &folder, const char *name, unsigned char type)
{
    TWDictionary *entry = TWDictionaryWithCapacity(4);
    setString(entry, "kTWFileBrowserName", name);
    bool folderEntry = type == DT_DIR;
    if (type == DT_UNKNOWN) {
        struct stat st;
        folderEntry = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folderEntry) {
        setNumber(entry, "kTWFileBrowserType", kTWFileBrowserTypeDirectory);
        setString(entry, "kTWFileBrowserIconID", "kTWIconDirectory");
        return entry;
    }
    std::string full(folder);
    if (full != "/") full.append("/");
    full.append(name);
    TWString *path = text(full);
    TWString *target = TWMacLinkResolverIsLinkAtPath(path) ? TWMacLinkResolverResolve(path) : nullptr;
    struct stat st;
    // A relative destination is examined from the link's folder.
    if (target && fstatat(dir, TWStringCString(target), &st, 0) == 0) {
        setNumber(entry, "kTWFileBrowserType", kTWFileBrowserTypeLink);
        TWDictionary *nested = TWDictionaryWithCapacity(3);
        setNumber(nested, "kTWFileBrowserType",
                  S_ISDIR(st.st_mode) ? kTWFileBrowserTypeDirectory : kTWFileBrowserTypeFile);
        setString(nested, "kTWFileBrowserName", lastComponent(TWStringCString(target)));
        setString(nested, "kTWFileBrowserAliasPath", TWStringCString(target));
        TWDictionarySetObjectForKey(entry, nested, TWSTR("kTWFileBrowserListing"));
        TWObjectRelease(nested);
    } else {
        setNumber(entry, "kTWFileBrowserType", kTWFileBrowserTypeFile);
    }
    TWObjectRelease(target);
    TWObjectRelease(path);
    return entry;
}

} // namespace

TWString *TWRemoteFileBrowserGetPathForDefaultLocation(int location)
{
    const char *home = std::getenv("HOME");
    if (!home || !home[0]) {
        char cwd[PATH_MAX];
        return text(getcwd(cwd, sizeof(cwd)) ? cwd : "/");
    }
    std::string base = home;
    std::string path = location == kTWRemoteFileBrowserLocationMovies      ? base + "/Movies"
                       : location == kTWRemoteFileBrowserLocationDocuments ? base + "/Documents"
                                                                           : base;
    if (!isFolder(path)) path = base;
    return text(path);
}

TWRemoteFileBrowserHost *TWRemoteFileBrowserHostCreate(int defaultLocation)
{
    auto *host = new TWRemoteFileBrowserHost;
    host->defaultLocation = defaultLocation;
    host->currentPath = TWRemoteFileBrowserGetPathForDefaultLocation(defaultLocation);
    return host;
}

void TWRemoteFileBrowserHostDestroy(TWRemoteFileBrowserHost *host)
{
    if (!host) return;
    TWObjectRelease(host->currentPath);
    delete host;
}

TWString *TWRemoteFileBrowserGetCurrentPath(TWRemoteFileBrowserHost *host)
{
    return host ? host->currentPath : nullptr;
}

void TWRemoteFileBrowserSetCurrentPath(TWRemoteFileBrowserHost *host, TWString *path)
{
    if (!host) return;
    TWString *next = nullptr;
    if (path && isFolder(TWStringCString(path)))
        next = TWStringCopy(path);
    else
        next = TWRemoteFileBrowserGetPathForDefaultLocation(host->defaultLocation);
    TWObjectRelease(host->currentPath);
    host->currentPath = next;
}

TWDictionary *TWRemoteFileBrowserHostCD(TWRemoteFileBrowserHost *host, const char *path)
{
    if (!host) return nullptr;
    std::string current = TWStringCString(host->currentPath);
    std::string request = path ? path : ".";
    if (request.size() > PATH_MAX) request = ".";
    if (request.rfind("./", 0) == 0 || request.rfind(".\\", 0) == 0) request = request.substr(2);
    std::string target(current);
    if (!request.empty() && request[0] == '/')
        target = request;
    else
        target.append("/").append(request);
    if (namesHidden(request)) {
        TW_LOGW(kTag, "The file browser does not enter hidden folders");
    } else if (char *resolved = realpath(target.c_str(), nullptr)) {
        if (isFolder(resolved)) {
            current = resolved;
            TWObjectRelease(host->currentPath);
            host->currentPath = text(current);
        }
        std::free(resolved);
    }

    TWDictionary *listing = TWDictionaryWithCapacity(3);
    setNumber(listing, "kTWFileBrowserOperatingSystem", 1);
    setString(listing, "kTWFileBrowserCurrentPath", current);
    TWArray *entries = TWArrayWithCapacity(16);
    int dir = open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = dir >= 0 ? fdopendir(dir) : nullptr;
    if (d) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            TWDictionary *entry = entryFor(dirfd(d), current, e->d_name, e->d_type);
            TWArrayAddObject(entries, entry);
            TWObjectRelease(entry);
        }
        closedir(d);
    } else if (dir >= 0) {
        close(dir);
    }
    TWDictionarySetObjectForKey(listing, entries, TWSTR("kTWFileBrowserListing"));
    TWObjectRelease(entries);
    return listing;
}

TWDictionary *TWRemoteFileBrowserHostGetIcons(TWRemoteFileBrowserHost *, TWArray *)
{
    return TWDictionaryWithCapacity(0);
}

// ---- client ----

TWRemoteFileBrowserClient *TWRemoteFileBrowserClientCreate(EPRemoteClient *client,
                                                           TWRemoteFileBrowserClientCallback listing,
                                                           TWRemoteFileBrowserClientCallback icons,
                                                           void *context)
{
    auto *browser = new TWRemoteFileBrowserClient;
    browser->client = client;
    browser->listing = listing;
    browser->icons = icons;
    browser->context = context;
    EPRemoteClientSetFileBrowserContext(client, browser);
    EPRemoteClientSetFileBrowserListingCallback(client, EPRemoteClientHasFileBrowserListings);
    EPRemoteClientSetFileBrowserIconsCallback(client, EPRemoteClientHasFileBrowserIcons);
    return browser;
}

void TWRemoteFileBrowserClientDestroy(TWRemoteFileBrowserClient *browser)
{
    if (!browser) return;
    EPRemoteClientSetFileBrowserListingCallback(browser->client, nullptr);
    EPRemoteClientSetFileBrowserIconsCallback(browser->client, nullptr);
    EPRemoteClientSetFileBrowserContext(browser->client, nullptr);
    delete browser;
}

void TWRemoteFileBrowserClientCD(TWRemoteFileBrowserClient *browser, const char *path)
{
    if (!browser || !path) return;
    TWString *p = TWStringWithCString(path, 0);
    EPRemoteClientSendRemoteCommand(browser->client, "kEPRemoteBrowserCommandCD", p);
    TWObjectRelease(p);
}

void TWRemoteFileBrowserClientLS(TWRemoteFileBrowserClient *browser)
{
    TWRemoteFileBrowserClientCD(browser, ".");
}

void TWRemoteFileBrowserGetIcons(TWRemoteFileBrowserClient *browser, TWArray *icons)
{
    if (!browser) return;
    EPRemoteClientSendRemoteCommand(browser->client, "kEPRemoteBrowserCommandGetIcons", icons);
}

void EPRemoteClientHasFileBrowserListings(EPRemoteClient *, TWDictionary *listing, void *context)
{
    auto *browser = static_cast<TWRemoteFileBrowserClient *>(context);
    if (browser && browser->listing) browser->listing(browser, listing, browser->context);
}

void EPRemoteClientHasFileBrowserIcons(EPRemoteClient *, TWDictionary *icons, void *context)
{
    auto *browser = static_cast<TWRemoteFileBrowserClient *>(context);
    if (browser && browser->icons) browser->icons(browser, icons, browser->context);
}
