// mvcli's command line: the options, the subcommands (one table, see
// MVCLICommands.h) and the checks of every value the user gives. A refused
// value gives one line that names the argument and the form it takes; nothing
// has been started then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Exit codes.
enum : int {
    kMVCLIExitOK = 0,
    kMVCLIExitBadInput = 1,
    kMVCLIExitUnknownReceiver = 2,
    kMVCLIExitFailure = 3,
    kMVCLIExitPasswordNeeded = 4,
    kMVCLIExitInterrupted = 130,
};

enum class MVCLISourceKind { None, Display, Window, App, Rect, TestPattern, Audio, Media };

struct MVCLISource {
    MVCLISourceKind kind = MVCLISourceKind::None;
    bool hasDisplay = false;
    uint32_t display = 0;
    uint64_t window = 0;
    int32_t pid = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    std::vector<std::string> files;
};

struct MVCLIReceiver {
    enum Kind { Name, Address, Code } kind = Name;
    std::string text;  // as given
    std::string host;  // Address: the IP address; Code: the decoded address
    uint16_t port = 0;  // Address: the port given, 0 for none
    int32_t codeKind = 0;  // Code: the code's kind
};

// Option bits a subcommand accepts.
enum : uint32_t {
    kMVCLIOptionWait = 1u << 0,
    kMVCLIOptionSource = 1u << 1,
    kMVCLIOptionFor = 1u << 2,
    kMVCLIOptionVolume = 1u << 3,
    kMVCLIOptionPassword = 1u << 4,  // --password-fd, --save-password
    kMVCLIOptionMirroring = 1u << 5,  // --fps, --quality, --720p, --underscan
};

struct MVCLIOptions {
    std::string command;  // "" is the loopback run
    bool help = false;
    bool json = false;
    int verbosity = 0;  // -v: the engine's log from Info up; -vv (or -v twice): all of it
    std::string configDir;
    double waitSeconds = 3.0;
    double forSeconds = 0.0;  // 0: until stopped (the loopback run: a few seconds)
    bool hasVolume = false;
    float volume = 0.0f;
    int passwordFd = -1;
    bool savePassword = false;
    float fps = 0.0f;  // 0: unchanged
    int32_t quality = -1;  // -1: unchanged
    bool force720p = false;
    float underscan = -1.0f;  // below 0: unchanged
    MVCLISource source;
    std::vector<MVCLIReceiver> receivers;
    std::vector<std::string> words;  // the subcommand's own words, as given
};

// Parses argv (argv[0] is the program). false with the line to print in
// *error when an argument is refused.
bool MVCLIParseArguments(int argc, const char *const *argv, MVCLIOptions *options, std::string *error);

// The single checks, also used by subcommands for their own words.
bool MVCLIParseReceiver(const std::string &text, MVCLIReceiver *receiver, std::string *error);
bool MVCLIParseSource(const std::string &text, MVCLISource *source, std::string *error);
// A file a source plays: exists, is a regular file and can be read.
bool MVCLICheckMediaFile(const std::string &path, std::string *error);
