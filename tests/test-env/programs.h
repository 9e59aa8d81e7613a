// Programs the tests run as peers or references. A missing one fails the test
// with the Debian package that brings it (scripts/install-deps installs every
// package listed in scripts/deps/), never skips it:
//     ASSERT_TRUE(Installed("uxplay", "uxplay"));
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// True when `program` runs: a path, or a name found on PATH.
inline bool ProgramInstalled(const std::string &program)
{
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        // An empty entry is the current folder.
        const std::string folder = end > start ? folders.substr(start, end - start) : std::string(".");
        if (access((folder + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

inline ::testing::AssertionResult Installed(const std::string &program, const std::string &package)
{
    if (ProgramInstalled(program)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << program << " is not installed: install the Debian package " << package
                                         << " (scripts/install-deps installs every package the tests need)";
}
