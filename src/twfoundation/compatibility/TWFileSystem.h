// File-system helpers. Texts returned by the functions are new heap texts
// that the caller frees.
#pragma once

struct TWDirectoryIterator;
typedef struct TWDirectoryIterator TWDirectoryIterator;

char *TWFileSystemGetHome(void);
char *TWFileSystemAppendPath(const char *base, const char *component);
bool TWFileSystemCreateDirectory(const char *path);
bool TWFileSystemDeleteDirectory(const char *path);
bool TWFileSystemDeleteDirectoryRecursive(const char *path);
bool TWFileSystemDeleteFile(const char *path);
bool TWFileSystemDirectoryExists(const char *path);
bool TWFileSystemFileExists(const char *path);
char *TWFileSystemMakeTempDirectory(const char *directory, const char *prefix);
char *TWFileSystemMakeTempPath(const char *directory, const char *prefix);
bool TWFileSystemMoveFile(const char *from, const char *to);

TWDirectoryIterator *TWDirectoryIteratorCreate(const char *path);
// The next entry's name (valid until the next call) and whether it is a directory.
bool TWDirectoryIteratorNext(TWDirectoryIterator *iterator, const char **name, bool *isDirectory);
void TWDirectoryIteratorDestroy(TWDirectoryIterator *iterator);
