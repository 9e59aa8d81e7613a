// This process's threads as the system lists them, for tests that judge
// whether a component's named threads have started or ended.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

// The number of this process's threads of that name.
inline int ThreadsNamed(const std::string &name)
{
    int n = 0;
    std::error_code error;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        // A thread that ended while the folder was read has no name left.
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        if (std::getline(comm, text) && text == name) n++;
    }
    return n;
}
