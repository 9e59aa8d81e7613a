#include "twfoundation/logger/TWLog.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// Configuration is written at launch and from the preferences; the logging
// path reads it without taking a lock.
std::atomic<uint32_t> g_level{kTWLogLevelInfo};
std::atomic<bool> g_callbackEnabled{false};
std::atomic<bool> g_consoleEnabled{false};
std::atomic<bool> g_fileEnabled{false};
std::atomic<bool> g_systemEnabled{false};
std::atomic<TWLogFormatter> g_deviceIDFormatter{nullptr};
std::atomic<TWLogFormatter> g_deviceNameFormatter{nullptr};
std::atomic<TWLogFormatter> g_ipFormatter{nullptr};
std::atomic<TWLogFormatter> g_macFormatter{nullptr};

// The callback and the calls of it in flight. A switch waits for the calls
// of the callbacks it replaces, so that their context may go once it
// returned; a call starts under the callback set at that moment.
struct CallbackState {
    std::mutex lock;
    std::condition_variable idle;
    TWLogCallback callback = nullptr;
    void *context = nullptr;
    uint64_t generation = 0; // counts switches
    int running = 0;         // calls of the current callback
    int retiring = 0;        // calls of replaced callbacks
};
CallbackState &Callbacks()
{
    static CallbackState *state = new CallbackState; // lives past static destruction
    return *state;
}
// Calls of the callback on this thread (a callback may log, or switch).
thread_local int t_callbackDepth = 0;

void writeCallback(TWLogLevel level, const char *tag, const char *message)
{
    CallbackState &state = Callbacks();
    TWLogCallback callback;
    void *context;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        callback = state.callback;
        context = state.context;
        generation = state.generation;
        if (callback == nullptr) return;
        ++state.running;
    }
    ++t_callbackDepth;
    callback(level, tag, message, context);
    --t_callbackDepth;
    std::lock_guard<std::mutex> guard(state.lock);
    if (generation == state.generation) {
        --state.running;
    } else if (--state.retiring == 0) {
        state.idle.notify_all();
    }
}

std::mutex g_configLock;
std::string g_fileDirectory, g_fileName;
std::string g_frontMatter;
bool g_hasFrontMatter = false;
std::once_flag g_startOnce;

void writeConsole(TWLogLevel level, const char *tag, const char *message)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm {};
    localtime_r(&tv.tv_sec, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
    // One write per line so that lines of different threads do not interleave.
    char line[4096 + 128];
    int n = std::snprintf(line, sizeof(line), "%s.%03d %s[%d] %c/%-12s : %s\n", stamp, int(tv.tv_usec / 1000),
                          program_invocation_short_name, int(getpid()), TWLogLevelToID(level), tag, message);
    if (n < 0) return;
    size_t length = size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1;
    if (length == sizeof(line) - 1) line[length - 1] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
}

void writeSystem(TWLogLevel level, const char *tag, const char *message)
{
    int priority = LOG_DEBUG;
    if (level == kTWLogLevelInfo)
        priority = LOG_INFO;
    else if (level == kTWLogLevelWarning || level == kTWLogLevelError)
        priority = LOG_ERR;
    syslog(priority, "%s: %s", tag, message);
}

uint32_t levelByRule(TWLogLevel requested)
{
    if (std::getenv("TW_LOG_TRACE")) return kTWLogLevelTrace;
    return requested < kTWLogLevelVerbose ? kTWLogLevelVerbose : requested;
}

void printFrontMatter()
{
    std::string front;
    bool has;
    {
        std::lock_guard<std::mutex> guard(g_configLock);
        front = g_frontMatter;
        has = g_hasFrontMatter;
    }
    if (has) TWLog(kTWLogLevelInfo, "LOGGER", __LINE__, __FILE__, "%s", front.c_str());
    TWLog(kTWLogLevelInfo, "LOGGER", __LINE__, __FILE__, "Log level set to %s", TWLogLevelToString(g_level.load()));
}

const char *formatWith(std::atomic<TWLogFormatter> &hook, char *buffer, const char *text)
{
    if (!text) return nullptr;
    TWLogFormatter formatter = hook.load();
    if (formatter) {
        buffer[0] = 0;
        formatter(buffer, 4096, text);
        buffer[4095] = 0;
    } else {
        std::snprintf(buffer, 4096, "%s", text);
    }
    return buffer;
}

}  // namespace

void TWLogVA(TWLogLevel level, const char *tag, uint32_t, const char *, const char *format, va_list args)
{
    if (level < g_level.load(std::memory_order_relaxed)) return;
    char message[4096];
    if (!format || std::vsnprintf(message, sizeof(message), format, args) < 0) message[0] = 0;
    if (!tag) tag = "";
    if (g_callbackEnabled.load()) writeCallback(level, tag, message);
    if (g_consoleEnabled.load()) writeConsole(level, tag, message);
    // The file output keeps only its configuration: nothing is written.
    if (g_systemEnabled.load()) writeSystem(level, tag, message);
}

void TWLog(TWLogLevel level, const char *tag, uint32_t line, const char *file, const char *format, ...)
{
    if (level < g_level.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    TWLogVA(level, tag, line, file, format, args);
    va_end(args);
}

void TWLogEnableCallbackOutput(TWLogCallback callback, void *context)
{
    CallbackState &state = Callbacks();
    std::unique_lock<std::mutex> lock(state.lock);
    state.callback = callback;
    state.context = context;
    ++state.generation;
    state.retiring += state.running;
    state.running = 0;
    g_callbackEnabled.store(callback != nullptr);
    // Lines that other threads are handing to the replaced callback end
    // before this returns. A switch from inside a callback cannot wait for
    // its own call, so it does not wait.
    if (t_callbackDepth == 0) state.idle.wait(lock, [&] { return state.retiring == 0; });
}

void TWLogEnableConsoleOutput(void) { g_consoleEnabled.store(true); }

void TWLogEnableFileOutput(const char *directory, const char *name)
{
    std::lock_guard<std::mutex> guard(g_configLock);
    g_fileDirectory = directory ? directory : "";
    g_fileName = name ? name : "";
    g_fileEnabled.store(true);
}

void TWLogSetFileOutputDisabled(bool disabled) { g_fileEnabled.store(!disabled); }

void TWLogEnableSystemOutput(void) { g_systemEnabled.store(true); }

void TWLogSetFrontMatter(const char *text)
{
    std::lock_guard<std::mutex> guard(g_configLock);
    g_hasFrontMatter = text != nullptr;
    g_frontMatter = text ? text : "";
}

void TWLogStart(TWLogLevel level)
{
    g_level.store(levelByRule(level));
    std::call_once(g_startOnce, [] {
        if (g_systemEnabled.load()) openlog(nullptr, LOG_PID, LOG_USER);
    });
    printFrontMatter();
}

void TWLogUpdateLevel(TWLogLevel level)
{
    g_level.store(levelByRule(level));
    printFrontMatter();
}

TWLogLevel TWLogGetLevel(void) { return g_level.load(); }

char *TWLogGetLogFileContent(void) { return nullptr; }

const char *TWLogLevelToString(TWLogLevel level)
{
    switch (level) {
    case kTWLogLevelTrace: return "Trace";
    case kTWLogLevelVerbose: return "Verbose";
    case kTWLogLevelDebug: return "Debug";
    case kTWLogLevelInfo: return "Info";
    case kTWLogLevelWarning: return "Warning";
    case kTWLogLevelError: return "Error";
    default: return "XXXXX";
    }
}

char TWLogLevelToID(TWLogLevel level)
{
    switch (level) {
    case kTWLogLevelTrace: return 'T';
    case kTWLogLevelVerbose: return 'V';
    case kTWLogLevelDebug: return 'D';
    case kTWLogLevelInfo: return 'I';
    case kTWLogLevelWarning: return 'W';
    case kTWLogLevelError: return 'E';
    default: return 'X';
    }
}

const char *TWLogFormatDeviceID(const char *text)
{
    static thread_local char buffer[4096];
    return formatWith(g_deviceIDFormatter, buffer, text);
}

const char *TWLogFormatDeviceName(const char *text)
{
    static thread_local char buffer[4096];
    return formatWith(g_deviceNameFormatter, buffer, text);
}

const char *TWLogFormatIP(const char *text)
{
    static thread_local char buffer[4096];
    return formatWith(g_ipFormatter, buffer, text);
}

const char *TWLogFormatMAC(const char *text)
{
    static thread_local char buffer[4096];
    return formatWith(g_macFormatter, buffer, text);
}

void TWLogSetDeviceIDFormatter(TWLogFormatter f) { g_deviceIDFormatter.store(f); }
void TWLogSetDeviceNameFormatter(TWLogFormatter f) { g_deviceNameFormatter.store(f); }
void TWLogSetIPFormatter(TWLogFormatter f) { g_ipFormatter.store(f); }
void TWLogSetMACFormatter(TWLogFormatter f) { g_macFormatter.store(f); }
