#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "twfoundation/compatibility/TWFileSystem.h"
#include "twfoundation/logger/TWLog.h"

struct TWDirectoryIterator {
    DIR *directory;
};

char *TWFileSystemGetHome(void)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    struct passwd entry {}, *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return nullptr;
    TW_LOGD("COMPAT", "\"%s\"", found->pw_dir);
    TW_LOGD("COMPAT", "HOME = \"%s\"", found->pw_dir);
    return strdup(found->pw_dir);
}

char *TWFileSystemAppendPath(const char *base, const char *component)
{
    if (!base || !component) return nullptr;
    char *out = nullptr;
    if (asprintf(&out, "%s%s%s", base, "/", component) < 0) return nullptr;
    return out;
}

bool TWFileSystemCreateDirectory(const char *path)
{
    if (!path) return false;
    if (mkdir(path, 0775) == 0) return true;
    int error = errno;
    TW_LOGE("COMPAT", "Failed to create directory \"%s\", (%i): %s", path, error, strerror(error));
    return false;
}

bool TWFileSystemDeleteDirectory(const char *path)
{
    if (!path) return false;
    if (rmdir(path) == 0) return true;
    int error = errno;
    TW_LOGE("COMPAT", "Failed to delete directory \"%s\": (%i): %s", path, error, strerror(error));
    return false;
}

static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    if (remove(path) != 0) {
        TW_LOGE("COMPAT", "Failed to recursively delete %s", path);
        return 0; // carry on with the rest of the tree
    }
    return 0;
}

bool TWFileSystemDeleteDirectoryRecursive(const char *path)
{
    if (!path) return false;
    if (nftw(path, removeEntry, 64, FTW_DEPTH | FTW_PHYS) != 0) {
        TW_LOGE("COMPAT", "Failed to recursively delete directory: %s (%i)", path, errno);
        return false;
    }
    return !TWFileSystemDirectoryExists(path);
}

bool TWFileSystemDeleteFile(const char *path)
{
    if (!path) return false;
    if (unlink(path) == 0) return true;
    int error = errno;
    TW_LOGE("COMPAT", "Failed to delete file \"%s\": (%i): %s", path, error, strerror(error));
    return false;
}

bool TWFileSystemDirectoryExists(const char *path)
{
    struct stat info {};
    return path && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool TWFileSystemFileExists(const char *path)
{
    struct stat info {};
    return path && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

static bool makeTemplate(char (&buffer)[1024], const char *directory, const char *prefix)
{
    if (!directory || !prefix) return false;
    int n = std::snprintf(buffer, sizeof(buffer), "%s%s%s XXXXXX", directory, "/", prefix);
    return n > 0 && size_t(n) < sizeof(buffer);
}

char *TWFileSystemMakeTempDirectory(const char *directory, const char *prefix)
{
    char path[1024];
    if (!makeTemplate(path, directory, prefix) || !mkdtemp(path)) {
        TW_LOGE("COMPAT", "Failed to create a temp directory: %i", errno);
        return nullptr;
    }
    return strdup(path);
}

char *TWFileSystemMakeTempPath(const char *directory, const char *prefix)
{
    char path[1024];
    int fd = makeTemplate(path, directory, prefix) ? mkostemp(path, O_CLOEXEC) : -1;
    if (fd < 0) {
        TW_LOGE("COMPAT", "Failed to create the temp path: %i", errno);
        return nullptr;
    }
    close(fd);
    return strdup(path);
}

bool TWFileSystemMoveFile(const char *from, const char *to)
{
    return from && to && rename(from, to) == 0;
}

TWDirectoryIterator *TWDirectoryIteratorCreate(const char *path)
{
    DIR *directory = path ? opendir(path) : nullptr;
    if (!directory) return nullptr;
    auto *iterator = static_cast<TWDirectoryIterator *>(std::malloc(sizeof(TWDirectoryIterator)));
    if (!iterator) {
        closedir(directory);
        return nullptr;
    }
    iterator->directory = directory;
    return iterator;
}

bool TWDirectoryIteratorNext(TWDirectoryIterator *iterator, const char **name, bool *isDirectory)
{
    if (!iterator) return false;
    struct dirent *entry = readdir(iterator->directory);
    if (!entry) return false;
    if (name) *name = entry->d_name;
    if (isDirectory) *isDirectory = (entry->d_type & DT_DIR) != 0;
    return true;
}

void TWDirectoryIteratorDestroy(TWDirectoryIterator *iterator)
{
    if (!iterator) return;
    closedir(iterator->directory);
    std::free(iterator);
}
