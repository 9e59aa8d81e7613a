// Scratch folders for tests. Tests in the private network run in pid
// namespaces of their own, where the same pids come back in every test that
// runs at the same time: a folder is named by mkdtemp, never by the pid.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// A new, empty folder under the temporary directory, named from `prefix`;
// empty when it could not be made.
inline std::string MakeScratchFolder(const std::string &prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}
