// Helpers of the Cast channel tests: protoc as an independent codec,
// temporary files, and a recorder of channel callbacks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "googlecast/googlecast.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace casttest {

inline std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// The log lines of one tag, kept so that a test can check what was logged
// (and what never was).
struct CapturedLog {
    std::mutex lock;
    std::string tag;
    std::vector<std::string> lines;
    // Never destroyed: a channel's last release may still log on a socket
    // thread while the test program exits.
    static CapturedLog &shared()
    {
        static CapturedLog *log = new CapturedLog;
        return *log;
    }
    static void collect(TWLogLevel, const char *tag, const char *message, void *)
    {
        CapturedLog &log = shared();
        std::lock_guard<std::mutex> l(log.lock);
        if (log.tag == tag) log.lines.push_back(message);
    }
};

// Sends the log, verbose, to the capture of `tag`'s lines.
inline void captureLog(const char *tag)
{
    {
        std::lock_guard<std::mutex> l(CapturedLog::shared().lock);
        CapturedLog::shared().tag = tag;
    }
    TWLogEnableCallbackOutput(CapturedLog::collect, nullptr);
    TWLogStart(kTWLogLevelVerbose);
}

inline void clearCapturedLog()
{
    std::lock_guard<std::mutex> l(CapturedLog::shared().lock);
    CapturedLog::shared().lines.clear();
}

// True when a captured line contains `text`.
inline bool logged(const std::string &text)
{
    std::lock_guard<std::mutex> l(CapturedLog::shared().lock);
    for (auto &line : CapturedLog::shared().lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

struct TempDir {
    std::string path;
    TempDir()
    {
        char pattern[] = "/tmp/mv-cast-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// protoc over the schema: text format to wire bytes and back.
inline std::string protoc(const std::string &mode, const std::string &input, int *status = nullptr)
{
    TempDir dir;
    writeFile(dir.file("in"), input);
    std::string cmd = "protoc --" + mode +
                      "=extensions.core_api.cast_channel.CastMessage --proto_path=" + MV_SOURCE_DIR +
                      "/src/googlecast cast_channel_auto.proto < " +
                      dir.file("in") + " > " + dir.file("out") + " 2>" + dir.file("err");
    int rc = std::system(cmd.c_str());
    if (status) *status = rc;
    return readFile(dir.file("out"));
}

inline std::string frameOf(const std::string &body)
{
    uint32_t n = uint32_t(body.size());
    std::string f{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return f + body;
}

inline std::string envelopeText(const std::string &ns, const std::string &src, const std::string &dst,
                                const std::string &payload)
{
    std::string escaped;
    for (char ch : payload) {
        if (ch == '"' || ch == '\\') escaped += '\\';
        escaped += ch;
    }
    return "protocol_version: CASTV2_1_0 source_id: \"" + src + "\" destination_id: \"" + dst +
           "\" namespace: \"" + ns + "\" payload_type: STRING payload_utf8: \"" + escaped + "\"";
}

// A self-signed certificate and key (PEM) made by the openssl tool.
inline bool makeCertificate(const TempDir &dir)
{
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir.file("key.pem") + " -out " +
                      dir.file("cert.pem") + " -subj /CN=cast -days 2 >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

struct Envelope {
    std::string ns, src, dst, payload;
    int type = 0;
};

// Records what a channel calls back.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Envelope> messages; // default handler and namespace handlers
    std::vector<std::string> failures;
    std::vector<int> disconnects;
    std::vector<int> timeouts;
    int ready = 0, appReady = 0, appError = 0, checkIns = 0, pingsAnswered = 0;
    std::vector<std::string> notFound;

    void add(std::function<void()> change)
    {
        std::lock_guard<std::mutex> l(lock);
        change();
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()> &done, double seconds = 20)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::duration<double>(seconds), done);
    }

    static void onMessage(const CastMessage *m, CastChannelContext *, void *user)
    {
        auto *r = static_cast<Recorder *>(user);
        Envelope e{m->namespace_(), m->source_id(), m->destination_id(),
                   m->payload_type() == CastMessage::BINARY ? m->payload_binary() : m->payload_utf8(),
                   int(m->payload_type())};
        r->add([&] { r->messages.push_back(e); });
    }
    static void onFailure(CastChannelContext *, TWData *bytes, void *user)
    {
        auto *r = static_cast<Recorder *>(user);
        std::string b(reinterpret_cast<const char *>(TWDataGetBytes(bytes)), TWDataGetLength(bytes));
        r->add([&] { r->failures.push_back(b); });
    }
    static void onReady(CastChannelContext *, void *user)
    {
        auto *r = static_cast<Recorder *>(user);
        r->add([&] { r->ready++; });
    }
    static void onDisconnect(CastChannelContext *, void *user, int reason)
    {
        auto *r = static_cast<Recorder *>(user);
        r->add([&] { r->disconnects.push_back(reason); });
    }
    static void onTimeout(CastChannelContext *, void *user, int reason)
    {
        auto *r = static_cast<Recorder *>(user);
        r->add([&] { r->timeouts.push_back(reason); });
    }
    static void onAppReady(CastChannelContext *, void *user)
    {
        auto *r = static_cast<Recorder *>(user);
        r->add([&] { r->appReady++; });
    }
    static void onAppError(CastChannelContext *, void *user)
    {
        auto *r = static_cast<Recorder *>(user);
        r->add([&] { r->appError++; });
    }
    static void onNotFound(CastChannelContext *, void *user, TWString *id)
    {
        auto *r = static_cast<Recorder *>(user);
        std::string text = TWStringCString(id);
        r->add([&] { r->notFound.push_back(text); });
    }
    static void onCheckIn(CastChannelContext *, void *user)
    {
        auto *r = static_cast<Recorder *>(user);
        r->add([&] { r->checkIns++; });
    }
    static void onPingAnswered(CastChannelContext *, void *user)
    {
        auto *r = static_cast<Recorder *>(user);
        r->add([&] { r->pingsAnswered++; });
    }
};

inline TWData *dataOf(const std::string &bytes)
{
    return TWDataWithBytes(bytes.data(), uint32_t(bytes.size()));
}

inline void feed(CastChannelContext *c, const std::string &bytes)
{
    TWData *d = dataOf(bytes);
    CastProcessMessage(c, d);
    TWObjectRelease(d);
}

} // namespace casttest
