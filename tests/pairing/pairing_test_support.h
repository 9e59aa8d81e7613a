// What the pairing engine tests share: a private configuration folder with the
// pairing store open, captured log lines, hex helpers and a runner for the
// helper programs (python3-cryptography, openssl).
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "pairing/AirPlayPairingInternal.h"
#include "twfoundation/logger/TWLog.h"

namespace pairing_test {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

inline std::string hex(const Bytes &bytes)
{
    return hex(bytes.data(), bytes.size());
}

inline Bytes unhex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs a shell command; its standard output with the trailing line feed cut.
inline std::string run(const std::string &command, int *status = nullptr)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Opens a sealed message (ciphertext | tag) with python3-cryptography:
// the plaintext, or "FAIL".
inline std::string pythonOpen(const char *cipher, const Bytes &key, const Bytes &nonce, const Bytes &sealed)
{
    return run(std::string("/usr/bin/python3 ") + MV_SOURCE_DIR + "/tests/pairing/aead_open.py " + cipher + " " +
               hex(key) + " " + hex(nonce) + " " + hex(sealed));
}

struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    static void collect(TWLogLevel, const char *, const char *message, void *context)
    {
        auto *self = static_cast<LogLines *>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->lines.push_back(message);
    }
    bool has(const std::string &text)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto &line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.clear();
    }
};

// A private configuration folder with the pairing store open, and the log.
class StoreTest : public testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mv-pairing-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("MIRROVANE_CONFIG_DIR", (root + "/config").c_str(), 1);
        ASSERT_NE(AirPlayPairingSharedStorage(), nullptr);
        TWLogEnableCallbackOutput(LogLines::collect, &log);
    }
    void TearDown() override
    {
        TWLogEnableCallbackOutput(nullptr, nullptr);
        AirPlayPairingSharedStorageCloseForTesting();
        std::filesystem::remove_all(root);
    }

    std::string root;
    LogLines log;
};

} // namespace pairing_test
