#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "twfoundation/logger/TWLog.h"

namespace {

struct Line {
    TWLogLevel level;
    std::string tag, message;
};
std::vector<Line> lines;

void collect(TWLogLevel level, const char *tag, const char *message, void *context)
{
    EXPECT_EQ(context, &lines);
    lines.push_back({level, tag, message});
}

// Captures what the console output writes to standard error.
class Console {
  public:
    Console()
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        std::snprintf(path_, sizeof(path_), "/tmp/mv-log-XXXXXX");
        int fd = mkstemp(path_);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    std::string text()
    {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::ifstream in(path_);
        std::stringstream out;
        out << in.rdbuf();
        unlink(path_);
        return out.str();
    }

  private:
    int saved_ = -1;
    char path_[32];
};

class Logger : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { TWLogEnableCallbackOutput(collect, &lines); }
    void SetUp() override
    {
        unsetenv("TW_LOG_TRACE");
        TWLogSetFrontMatter(nullptr);
        TWLogUpdateLevel(kTWLogLevelVerbose);
        lines.clear();
    }
};

} // namespace

TEST_F(Logger, LevelRule)
{
    struct Case {
        TWLogLevel requested;
        const char *trace; // value of TW_LOG_TRACE, or NULL when unset
        TWLogLevel expected;
    };
    for (const Case &c : {Case{0, nullptr, 100}, Case{50, nullptr, 100}, Case{0, "", 50}, Case{400, "1", 50},
                          Case{200, nullptr, 200}, Case{400, nullptr, 400}}) {
        c.trace ? setenv("TW_LOG_TRACE", c.trace, 1) : unsetenv("TW_LOG_TRACE");
        TWLogStart(c.requested);
        EXPECT_EQ(TWLogGetLevel(), c.expected) << c.requested << " " << (c.trace ? c.trace : "(unset)");
    }
    unsetenv("TW_LOG_TRACE");
}

TEST_F(Logger, FrontMatterAndLevelLinePassTheFilter)
{
    TWLogSetFrontMatter("Mirrovane 3.0 (test)");
    TWLogUpdateLevel(kTWLogLevelDebug);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Mirrovane 3.0 (test)");
    EXPECT_EQ(lines[0].tag, "LOGGER");
    EXPECT_EQ(lines[0].level, kTWLogLevelInfo);
    EXPECT_EQ(lines[1].message, "Log level set to Debug");
    lines.clear();
    TWLogUpdateLevel(kTWLogLevelWarning); // its own Info lines are now dropped
    EXPECT_TRUE(lines.empty());
}

TEST_F(Logger, LineAtTheLevelPassesOneBelowIsDropped)
{
    TWLogUpdateLevel(kTWLogLevelInfo);
    lines.clear();
    TWLog(kTWLogLevelInfo, "TEST", __LINE__, __FILE__, "at %d", 300);
    TWLog(kTWLogLevelInfo - 1, "TEST", __LINE__, __FILE__, "below");
    TW_LOGD("TEST", "debug");
    TW_LOGE("TEST", "error %s", "here");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "at 300");
    EXPECT_EQ(lines[1].message, "error here");
    EXPECT_EQ(lines[1].level, kTWLogLevelError);
}

TEST_F(Logger, NamesAndLetters)
{
    struct Case {
        TWLogLevel level;
        const char *name;
        char letter;
    };
    for (const Case &c : {Case{50, "Trace", 'T'}, Case{100, "Verbose", 'V'}, Case{200, "Debug", 'D'},
                          Case{300, "Info", 'I'}, Case{400, "Warning", 'W'}, Case{500, "Error", 'E'},
                          Case{250, "XXXXX", 'X'}, Case{0, "XXXXX", 'X'}}) {
        EXPECT_STREQ(TWLogLevelToString(c.level), c.name);
        EXPECT_EQ(TWLogLevelToID(c.level), c.letter);
    }
    EXPECT_EQ(TWLogGetLogFileContent(), nullptr);
}

TEST_F(Logger, ConsoleLineAndTheCutAt4095Bytes)
{
    TWLogEnableConsoleOutput();
    std::string longMessage(5000, 'a');
    longMessage.replace(4090, 10, "0123456789");
    Console console;
    TWLog(250, "CAPTURE", __LINE__, __FILE__, "odd level %d", 250);
    TWLog(kTWLogLevelWarning, "SOCKETSET", __LINE__, __FILE__, "%s", longMessage.c_str());
    std::string text = console.text();

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message.size(), 4095u);
    EXPECT_EQ(lines[1].message, longMessage.substr(0, 4095));

    std::vector<std::string> printed;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        printed.push_back(line);
    ASSERT_EQ(printed.size(), 2u);
    auto body = [](const std::string &line) {
        size_t at = line.find("] ");
        return at == std::string::npos ? line : line.substr(at + 2);
    };
    EXPECT_EQ(body(printed[0]), "X/CAPTURE      : odd level 250");
    EXPECT_EQ(body(printed[1]), "W/SOCKETSET    : " + longMessage.substr(0, 4095));
}

TEST_F(Logger, FormatHelpersUsePerThreadBuffers)
{
    EXPECT_EQ(TWLogFormatIP(nullptr), nullptr);
    const char *first = TWLogFormatIP("192.168.1.20");
    EXPECT_STREQ(first, "192.168.1.20");
    const char *second = TWLogFormatIP("10.0.0.1");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "10.0.0.1");
    const char *other = nullptr;
    std::thread([&] { other = TWLogFormatIP("10.0.0.2"); }).join();
    EXPECT_NE(other, first);
    EXPECT_STREQ(first, "10.0.0.1");
    EXPECT_NE(TWLogFormatMAC("aa"), TWLogFormatIP("aa")); // a buffer per helper

    std::string huge(5000, 'x');
    EXPECT_EQ(std::strlen(TWLogFormatDeviceName(huge.c_str())), 4095u);

    static size_t seenCapacity;
    TWLogSetIPFormatter([](char *output, size_t capacity, const char *input) {
        seenCapacity = capacity;
        std::snprintf(output, capacity, "<%s>", input);
    });
    EXPECT_STREQ(TWLogFormatIP("1.2.3.4"), "<1.2.3.4>");
    EXPECT_EQ(seenCapacity, 4096u);
    TWLogSetIPFormatter(nullptr);
    EXPECT_STREQ(TWLogFormatDeviceID("id"), "id");
}

TEST_F(Logger, ReadyMadeHooks)
{
    TWLogSetIPFormatter(TWLogDefaultFormatIPAddress);
    EXPECT_STREQ(TWLogFormatIP("192.168.1.10"), "4D0CD2Q");
    EXPECT_STREQ(TWLogFormatIP("0.0.0.0"), "0");
    EXPECT_STREQ(TWLogFormatIP(""), "");
    EXPECT_STREQ(TWLogFormatIP("not an address"), ""); // never the raw text
    TWLogSetIPFormatter(nullptr);

    // The base64 of the SHA-256 digest, as `openssl dgst -sha256 -binary | base64` gives it; the
    // empty text has its digest too (only the address hook answers it with nothing).
    TWLogSetDeviceNameFormatter(TWLogDefaultSHA256Hash);
    auto digest = [](const char *text) {
        FILE *p = popen(
            ("printf %s '" + std::string(text) + "' | openssl dgst -sha256 -binary | base64").c_str(), "r");
        char line[128] = {};
        EXPECT_NE(fgets(line, sizeof(line), p), nullptr);
        pclose(p);
        line[std::strcspn(line, "\n")] = 0;
        return std::string(line);
    };
    std::string expected = digest("Living Room");
    for (const char *text : {"Living Room", ""}) {
        const char *hashed = TWLogFormatDeviceName(text);
        EXPECT_EQ(std::strlen(hashed), 44u) << '"' << text << '"';
        EXPECT_EQ(hashed, digest(text)) << '"' << text << '"';
    }
    TWLogSetDeviceNameFormatter(nullptr);

    // A small output is cut and terminated, and a zero capacity left alone.
    char small[8];
    std::memset(small, 'z', sizeof(small));
    TWLogDefaultSHA256Hash(small, sizeof(small), "Living Room");
    EXPECT_EQ(std::string(small), expected.substr(0, 7));
    TWLogDefaultFormatIPAddress(small, 0, "192.168.1.10");
    EXPECT_EQ(small[0], expected[0]);
}

// A switch of the callback returns only once a line another thread is
// handing to the old callback has ended, so the old sink may be freed then;
// a switch from inside the callback itself does not wait for its own call.
TEST_F(Logger, SwitchingTheCallbackWaitsForALineInFlight)
{
    struct Sink {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false, release = false, switched = false, switchedBeforeReturn = false;
        int lines = 0;
    };
    auto sink = std::make_unique<Sink>();
    TWLogEnableCallbackOutput(
        [](TWLogLevel, const char *, const char *, void *context) {
            auto *s = static_cast<Sink *>(context);
            std::unique_lock<std::mutex> lock(s->lock);
            s->entered = true;
            s->changed.notify_all();
            s->changed.wait(lock, [&] { return s->release; });
            ++s->lines;
            s->switchedBeforeReturn = s->switched;
        },
        sink.get());
    std::thread writer([] { TW_LOGI("TEST", "a line in flight"); });
    {
        std::unique_lock<std::mutex> lock(sink->lock);
        sink->changed.wait(lock, [&] { return sink->entered; });
    }
    std::thread switcher([&] {
        TWLogEnableCallbackOutput(nullptr, nullptr);
        std::lock_guard<std::mutex> lock(sink->lock);
        sink->switched = true;
        sink->changed.notify_all();
    });
    {
        // A switch that does not wait is seen here (soon); one that waits
        // is not, and the line goes on after a while.
        std::unique_lock<std::mutex> lock(sink->lock);
        sink->changed.wait_for(lock, std::chrono::seconds(1), [&] { return sink->switched; });
        sink->release = true;
        sink->changed.notify_all();
    }
    switcher.join();
    // The switch has returned: the sink goes, and nothing may touch it.
    EXPECT_EQ(sink->lines, 1);
    EXPECT_FALSE(sink->switchedBeforeReturn) << "the switch returned while the old callback ran";
    sink.reset();
    writer.join();
    TW_LOGI("TEST", "no callback");

    // From inside a callback: switching away returns at once.
    static int calls;
    calls = 0;
    TWLogEnableCallbackOutput(
        [](TWLogLevel, const char *, const char *, void *) {
            ++calls;
            TWLogEnableCallbackOutput(nullptr, nullptr);
        },
        nullptr);
    TW_LOGI("TEST", "switches itself off");
    TW_LOGI("TEST", "after");
    EXPECT_EQ(calls, 1);
    TWLogEnableCallbackOutput(collect, &lines);
    EXPECT_TRUE(lines.empty());
}

// Library code talks through the logger: standard output belongs to the
// program (a benchmark's JSON, a command's --json answer). Only the explicit
// print functions, whose job is to print, and the developer programs under
// tools/ write to it.
TEST(LibraryOutput, NothingInTheLibrariesWritesToStandardOutput)
{
    const std::regex write(R"((^|[^A-Za-z0-9_>.])(printf|puts|putchar|vprintf|TWObjectL?Print|tw_log_bytes|)"
                           R"(DMAPRead|PrintDMAP)\s*\(|std::cout|\bstdout\b)");
    const std::regex function(R"(^[A-Za-z][^;(]*\b([A-Za-z_][A-Za-z0-9_]*)\s*\()");
    const std::vector<std::string> printers = {"TWObjectPrint", "TWObjectLPrint", "tw_log_bytes", "DMAPRead",
                                               "PrintDMAP"};
    std::vector<std::string> found;
    size_t files = 0;
    for (auto &entry : std::filesystem::recursive_directory_iterator(std::string(MV_SOURCE_DIR) + "/src")) {
        std::string path = entry.path().string();
        if (!entry.is_regular_file() || !std::regex_search(path, std::regex(R"(\.(c|cc|cpp|h|hpp)$)")))
            continue;
        // Programs own their standard output: the developer tools, the
        // headless program and the desktop program's entry.
        if (path.find("/tools/") != std::string::npos || path.find("/src/mvcli/") != std::string::npos ||
            path.find("/src/mirrovane-app/main/") != std::string::npos)
            continue;
        files++;
        std::ifstream in(path);
        std::string line, current;
        for (int number = 1; std::getline(in, line); number++) {
            std::smatch m;
            if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0])) &&
                std::regex_search(line, m, function))
                current = m[1];
            bool candidate =
                line.find("put") != std::string::npos || line.find("rint") != std::string::npos ||
                line.find("DMAP") != std::string::npos || line.find("tw_log_bytes") != std::string::npos ||
                line.find("stdout") != std::string::npos || line.find("cout") != std::string::npos;
            if (!candidate || !std::regex_search(line, write)) continue;
            bool printer = false;
            for (auto &name : printers)
                printer = printer || current == name;
            if (!printer)
                found.push_back(path.substr(path.find("/src/") + 1) + ":" + std::to_string(number) + ": " +
                                line);
        }
    }
    EXPECT_GT(files, 100u);
    std::string list;
    for (auto &f : found)
        list += f + "\n";
    EXPECT_TRUE(found.empty()) << list;
}
