// Integration tests that need the private network (scripts/test-env/netns)
// run their own program again inside it before main().
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs this program again inside the private network, unless it is already
// there or ctest is only listing the tests. True when running inside it.
inline bool reexecInPrivateNetwork()
{
    if (std::getenv("MV_NETNS")) return true;
    std::ifstream file("/proc/self/cmdline");
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string &a : args)
        if (a.rfind("--gtest_list_tests", 0) == 0) return false;
    if (geteuid() != 0) return false;
    std::string script = std::string(MV_SOURCE_DIR) + "/scripts/test-env/netns";
    std::vector<char *> argv{script.data()};
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return false;
    std::string self(path, size_t(length));
    argv.push_back(self.data());
    for (size_t i = 1; i < args.size(); i++) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    execv(script.c_str(), argv.data());
    return false;
}

// The same without the system bus and Avahi, for tests that only need
// loopback ports of their own.
inline bool reexecInPrivateNetworkWithoutBus()
{
    if (!std::getenv("MV_NETNS")) setenv("MV_ENV_DBUS", "0", 1);
    return reexecInPrivateNetwork();
}
