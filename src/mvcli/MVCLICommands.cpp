// The subcommand table, --help and the program's entry.
#include "mvcli/MVCLICommands.h"

#include <cstdio>

#include "mvcli/MVCLIEngine.h"
#include "mvcli/MVCLIRun.h"

namespace {

bool ParseConnectWords(MVCLIOptions *o, std::string *error) {
    if (o->words.empty()) {
        *error = "connect needs one or more RECEIVERs: names, addresses or Pin Link codes, as in "
                 "mvcli connect \"Living Room\" 192.168.1.20 @4D0CD36";
        return false;
    }
    for (auto &word : o->words) {
        MVCLIReceiver receiver;
        if (!MVCLIParseReceiver(word, &receiver, error)) return false;
        o->receivers.push_back(receiver);
    }
    return true;
}

bool ParsePasswordWords(MVCLIOptions *o, std::string *error) {
    if (o->words.size() != 2 || o->words[0] != "forget") {
        *error = "password takes: forget RECEIVER, as in mvcli password forget \"Living Room\"";
        return false;
    }
    MVCLIReceiver receiver;
    if (!MVCLIParseReceiver(o->words[1], &receiver, error)) return false;
    o->receivers.push_back(receiver);
    return true;
}

const MVCLICommand kCommands[] = {
    {"list", "list [--wait S]",
     "the receivers found on the network within S seconds (3); exits 2 when none answered, 3 when\n"
     "                mDNS discovery is unavailable (no Avahi daemon or system bus; the reason is said)",
     kMVCLIOptionWait, nullptr, MVCLIRunList},
    {"sources", "sources", "what can be sent: displays, applications and windows, the test pattern, audio", 0,
     nullptr, MVCLIRunSources},
    {"connect",
     "connect RECEIVER... [--source SOURCE] [--for S] [--volume DB] [--password-fd N] [--save-password]\n"
     "                [--fps F] [--quality Q] [--720p] [--underscan F]",
     "sends SOURCE (the main display, or the test pattern without DISPLAY) to each RECEIVER: a name, an\n"
     "                address (192.168.1.20[:port], [fe80::1]:port) or a Pin Link code (@4D0CD36);\n"
     "                SOURCE is display[:ID], window:ID, app:PID, rect:X,Y,W,H, testpattern, audio or\n"
     "                media FILE...; runs S seconds, or until stopped",
     kMVCLIOptionSource | kMVCLIOptionFor | kMVCLIOptionVolume | kMVCLIOptionPassword | kMVCLIOptionMirroring |
         kMVCLIOptionWait,
     ParseConnectWords, MVCLIRunConnect},
    {"stop", "stop", "ends the mvcli that is sending (its receivers are disconnected)", 0, nullptr, MVCLIRunStop},
    {"password", "password forget RECEIVER", "forgets the password saved for RECEIVER", kMVCLIOptionWait,
     ParsePasswordWords, MVCLIRunPasswordForget},
    {"remote", "remote serve [--for S] | remote paired | remote unpair ID",
     "serve: the phone remote on TCP 7400 (announced as _mirrovane._tcp), paired by the code the phone\n"
     "                shows, typed here; its commands drive the receivers. paired: the paired remotes.\n"
     "                unpair ID: forgets that remote",
     kMVCLIOptionFor, MVCLIParseRemoteWords, MVCLIRunRemote},
    {nullptr, nullptr, nullptr, 0, nullptr, nullptr},
};

}  // namespace

const MVCLICommand *MVCLICommands(void) { return kCommands; }

const MVCLICommand *MVCLIFindCommand(const std::string &name) {
    for (const MVCLICommand *c = MVCLICommands(); c->name; c++)
        if (name == c->name) return c;
    return nullptr;
}

std::string MVCLIHelpText(void) {
    std::string text =
        "Usage: mvcli [--json] [--config-dir DIR] [COMMAND] [OPTIONS]\n"
        "\n"
        "Sends the screen, an application, a window, a rectangle, the system's audio or media files to\n"
        "AirPlay and Google Cast receivers and local audio outputs.\n"
        "\n"
        "Without a COMMAND, mvcli checks itself without network, sound server or Avahi: it runs its own\n"
        "AirPlay receiver (showing a 1920x1080 display) on a free loopback port, connects to it, sends the\n"
        "test pattern (the X display when DISPLAY is set) for a few seconds ([--for S]) and prints the\n"
        "frames received, their size and the latency from capture to receipt. That receiver pairs the\n"
        "legacy way, which never hands the stream key to a receiver, so it takes the key from the sending\n"
        "session inside this process; the frames are still encrypted, sent over loopback, decrypted and\n"
        "decoded.\n"
        "\n"
        "Commands:\n";
    for (const MVCLICommand *c = MVCLICommands(); c->name; c++)
        text += "  " + std::string(c->usage) + "\n                " + c->summary + "\n";
    text +=
        "\n"
        "Receivers: a name as `mvcli list` shows it, an address, or a Pin Link code. A code's first sign\n"
        "picks the kind of receiver: ! AirPlay 1, @ AirPlay 2, # Google Cast, % display receiver; the code\n"
        "follows (base 30, as the receiver shows it) or an address, as in #192.168.1.30. A plain address is\n"
        "probed: AirPlay answers on 7000, 5000 or 47000, and a Cast receiver is recognised only by its HTTP\n"
        "description on port 8008, so give a Cast receiver that does not answer there with #.\n"
        "\n"
        "Options:\n"
        "  --json            one JSON object a line on standard output (logs go to standard error)\n"
        "  -v, --verbose     the engine's log on standard error from Info up (by default only mvcli's\n"
        "                    own lines: what went wrong, in its words); -vv all of it\n"
        "  --config-dir DIR  the settings folder (default $MIRROVANE_CONFIG_DIR, else\n"
        "                    $XDG_CONFIG_HOME/mirrovane)\n"
        "  --help            this text\n"
        "  --fps F (1-60), --quality Q (0-3), --720p, --underscan F (0-0.2): mirroring settings\n"
        "  --password-fd N   read a receiver's password from file descriptor N; otherwise it is asked on\n"
        "                    the terminal (never taken from the command line or the environment)\n"
        "\n"
        "While sending, a status line per receiver every 2 s: mirroring with video frames/s and kbit/s (and\n"
        "audio_kbps), audio with its kbit/s, media with playback (loading, playing, paused, stopped),\n"
        "position and duration in seconds. A receiver that fails gives one line: what failed and what to\n"
        "try. SIGINT, SIGTERM or `mvcli stop` disconnect every receiver and end with 130.\n"
        "\n"
        "Audio to a receiver that takes only RSA/AES encryption needs an RSA private key: name a PEM file\n"
        "of mode 0600 in the environment variable MIRROVANE_RAOP_PRIVATE_KEY.\n"
        "\n"
        "Exit codes: 0 done, 1 bad input (nothing was started), 2 unknown receiver (list: none answered), 3\n"
        "failure (also a fixed port in use; list: mDNS discovery unavailable), 4 a password is needed and\n"
        "there is no terminal, 130 stopped.\n";
    return text;
}

int MVCLIMain(int argc, const char *const *argv) {
    MVCLIOptions options;
    std::string error;
    if (!MVCLIParseArguments(argc, argv, &options, &error)) {
        std::fprintf(stderr, "mvcli: %s\n", error.c_str());
        return kMVCLIExitBadInput;
    }
    if (options.help) {
        std::fputs(MVCLIHelpText().c_str(), stdout);
        return kMVCLIExitOK;
    }
    MVCLIBlockSignals();
    if (options.command.empty()) return MVCLIRunLoopback(options);
    const MVCLICommand *command = MVCLIFindCommand(options.command);
    return command->run(options);
}
