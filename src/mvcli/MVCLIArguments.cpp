#include "mvcli/MVCLIArguments.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "mirrovane-common/MVPinlink.h"
#include "mvcli/MVCLICommands.h"
#include "twfoundation/TWString.h"

namespace {

std::string Quote(const std::string &text) { return "\"" + text + "\""; }

bool ParseDouble(const std::string &text, double *out) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value)) return false;
    *out = value;
    return true;
}

// Decimal digits only (hexadecimal with 0x when allowHex), within max.
bool ParseUnsigned(const std::string &text, uint64_t max, uint64_t *out, bool allowHex = false) {
    if (text.empty()) return false;
    int base = 10;
    std::string digits = text;
    if (allowHex && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    for (char c : digits)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    if (digits.empty()) return false;
    errno = 0;
    unsigned long long value = std::strtoull(digits.c_str(), nullptr, base);
    if (errno != 0 || value > max) return false;
    *out = value;
    return true;
}

bool ParseInt(const std::string &text, int32_t *out) {
    if (text.empty()) return false;
    bool negative = text[0] == '-';
    uint64_t magnitude = 0;
    if (!ParseUnsigned(negative ? text.substr(1) : text, negative ? 2147483648ull : 2147483647ull, &magnitude))
        return false;
    *out = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
    return true;
}

bool Fail(std::string *error, const std::string &line) {
    *error = line;
    return false;
}

// The value after an option: the next word, or the text after '='.
bool TakeValue(const std::string &name, const std::string &inlineValue, bool hasInline, int argc,
               const char *const *argv, int *i, std::string *value, const char *form, std::string *error) {
    if (hasInline) {
        *value = inlineValue;
        return true;
    }
    if (*i + 1 >= argc) return Fail(error, name + " needs " + form);
    *value = argv[++*i];
    return true;
}

bool LooksLikeAddress(const std::string &text) {
    if (!text.empty() && text[0] == '[') return true;
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') return false;
    return text.find('.') != std::string::npos;
}

const char *kAddressForm = "an address: IPv4 as in 192.168.1.20 or 192.168.1.20:7000, IPv6 as in [fe80::1]:7000";

}  // namespace

bool MVCLIParseReceiver(const std::string &text, MVCLIReceiver *receiver, std::string *error) {
    *receiver = MVCLIReceiver();
    receiver->text = text;
    if (text.empty()) return Fail(error, "RECEIVER is empty: give a receiver's name, address or Pin Link code");
    if (std::string("!@#$%").find(text[0]) != std::string::npos) {
        int32_t kind = 0;
        TWString *address = MVConnectionControllerDecodePinlink(text.c_str(), &kind);
        if (!address)
            return Fail(error, "RECEIVER " + Quote(text) +
                                   " is not a Pin Link code: a sign (! @ # $ %) and the code, as in @4D0CD36");
        receiver->kind = MVCLIReceiver::Code;
        receiver->host = TWStringCString(address);
        receiver->codeKind = kind;
        TWStringRelease(address);
        return true;
    }
    if (!LooksLikeAddress(text)) {
        receiver->kind = MVCLIReceiver::Name;
        return true;
    }
    std::string host = text, port;
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return Fail(error, "RECEIVER " + Quote(text) + " is not " + kAddressForm);
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return Fail(error, "RECEIVER " + Quote(text) + " is not " + kAddressForm);
            port = text.substr(close + 2);
        }
        in6_addr a6;
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1)
            return Fail(error, "RECEIVER " + Quote(text) + " is not " + kAddressForm);
    } else {
        size_t colon = text.find(':');
        if (colon != std::string::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
        in_addr a4;
        if (inet_pton(AF_INET, host.c_str(), &a4) != 1)
            return Fail(error, "RECEIVER " + Quote(text) + " is not " + kAddressForm);
    }
    if (!port.empty() || text.back() == ':') {
        uint64_t value = 0;
        if (!ParseUnsigned(port, 65535, &value) || value == 0)
            return Fail(error, "RECEIVER " + Quote(text) + " has no valid port (1 to 65535), " + kAddressForm);
        receiver->port = uint16_t(value);
    }
    receiver->kind = MVCLIReceiver::Address;
    receiver->host = host;
    return true;
}

bool MVCLICheckMediaFile(const std::string &path, std::string *error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return Fail(error, "--source media needs files that exist: " + Quote(path) + " does not");
    if (!S_ISREG(st.st_mode))
        return Fail(error, "--source media needs regular files: " + Quote(path) + " is not one");
    if (access(path.c_str(), R_OK) != 0)
        return Fail(error, "--source media needs files it can read: " + Quote(path) + " cannot be read");
    return true;
}

bool MVCLIParseSource(const std::string &text, MVCLISource *source, std::string *error) {
    const std::string form =
        "--source takes display[:ID], window:ID, app:PID, rect:X,Y,W,H, testpattern, audio or media FILE...";
    *source = MVCLISource();
    size_t colon = text.find(':');
    std::string kind = text.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
    bool hasValue = colon != std::string::npos;
    uint64_t number = 0;
    if (kind == "display") {
        source->kind = MVCLISourceKind::Display;
        if (hasValue) {
            if (!ParseUnsigned(value, 0xFFFFFFFFull, &number))
                return Fail(error, "--source display:ID needs a display number, as in display:0 (got " + Quote(text) + ")");
            source->hasDisplay = true;
            source->display = uint32_t(number);
        }
        return true;
    }
    if (kind == "window") {
        if (!ParseUnsigned(value, UINT64_MAX, &number, true) || number == 0)
            return Fail(error, "--source window:ID needs a window id, as in window:0x3a00007 (got " + Quote(text) + ")");
        source->kind = MVCLISourceKind::Window;
        source->window = number;
        return true;
    }
    if (kind == "app") {
        if (!ParseUnsigned(value, 0x7FFFFFFFull, &number) || number == 0)
            return Fail(error, "--source app:PID needs a process id, as in app:4242 (got " + Quote(text) + ")");
        source->kind = MVCLISourceKind::App;
        source->pid = int32_t(number);
        return true;
    }
    if (kind == "rect") {
        int32_t v[4];
        size_t at = 0;
        bool ok = hasValue;
        for (int i = 0; ok && i < 4; i++) {
            size_t comma = value.find(',', at);
            std::string part = value.substr(at, i == 3 ? std::string::npos : comma - at);
            if ((i < 3 && comma == std::string::npos) || !ParseInt(part, &v[i])) ok = false;
            at = comma + 1;
        }
        if (!ok || v[2] <= 0 || v[3] <= 0)
            return Fail(error, "--source rect:X,Y,W,H needs four whole numbers with W and H above 0, as in "
                               "rect:0,0,1280,720 (got " + Quote(text) + ")");
        source->kind = MVCLISourceKind::Rect;
        source->x = v[0];
        source->y = v[1];
        source->width = v[2];
        source->height = v[3];
        return true;
    }
    if (!hasValue && kind == "testpattern") {
        source->kind = MVCLISourceKind::TestPattern;
        return true;
    }
    if (!hasValue && kind == "audio") {
        source->kind = MVCLISourceKind::Audio;
        return true;
    }
    if (!hasValue && kind == "media") {
        source->kind = MVCLISourceKind::Media;
        return true;
    }
    return Fail(error, form + " (got " + Quote(text) + ")");
}

bool MVCLIParseArguments(int argc, const char *const *argv, MVCLIOptions *o, std::string *error) {
    *o = MVCLIOptions();
    uint32_t given = 0;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-v" || arg == "-vv") {
            o->verbosity += int(arg.size()) - 1;
            continue;
        }
        if (arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg != "-h")) {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            for (i++; i < argc; i++) positional.push_back(argv[i]);
            break;
        }
        size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        bool hasInline = eq != std::string::npos;
        std::string inlineValue = hasInline ? arg.substr(eq + 1) : "";
        std::string value;
        double number = 0.0;
        auto take = [&](const char *form) {
            return TakeValue(name, inlineValue, hasInline, argc, argv, &i, &value, form, error);
        };
        if (name == "--help" || name == "-h") {
            o->help = true;
        } else if (name == "--verbose" && !hasInline) {
            o->verbosity++;
        } else if (name == "--json") {
            o->json = true;
        } else if (name == "--config-dir") {
            if (!take("a folder, as in --config-dir ~/.config/mirrovane")) return false;
            struct stat st {};
            if (value.empty() || (stat(value.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)))
                return Fail(error, "--config-dir needs a folder, as in --config-dir ~/.config/mirrovane (got " +
                                       Quote(value) + ")");
            o->configDir = value;
        } else if (name == "--wait") {
            const char *form = "seconds above 0 and at most 3600, as in --wait 5";
            if (!take(form)) return false;
            if (!ParseDouble(value, &number) || number <= 0.0 || number > 3600.0)
                return Fail(error, "--wait needs " + std::string(form) + " (got " + Quote(value) + ")");
            o->waitSeconds = number;
            given |= kMVCLIOptionWait;
        } else if (name == "--for") {
            const char *form = "seconds above 0, as in --for 30";
            if (!take(form)) return false;
            if (!ParseDouble(value, &number) || number <= 0.0 || number > 31536000.0)
                return Fail(error, "--for needs " + std::string(form) + " (got " + Quote(value) + ")");
            o->forSeconds = number;
            given |= kMVCLIOptionFor;
        } else if (name == "--volume") {
            const char *form = "decibels from -30 to 0, or -144 for silence, as in --volume -10";
            if (!take(form)) return false;
            if (!ParseDouble(value, &number) || !((number >= -30.0 && number <= 0.0) || number == -144.0))
                return Fail(error, "--volume needs " + std::string(form) + " (got " + Quote(value) + ")");
            o->hasVolume = true;
            o->volume = float(number);
            given |= kMVCLIOptionVolume;
        } else if (name == "--password-fd") {
            const char *form = "an open file descriptor number, as in --password-fd 3 3<password.txt";
            if (!take(form)) return false;
            uint64_t fd = 0;
            if (!ParseUnsigned(value, 1024, &fd) || fcntl(int(fd), F_GETFD) < 0)
                return Fail(error, "--password-fd needs " + std::string(form) + " (got " + Quote(value) + ")");
            o->passwordFd = int(fd);
            given |= kMVCLIOptionPassword;
        } else if (name == "--save-password") {
            o->savePassword = true;
            given |= kMVCLIOptionPassword;
        } else if (name == "--fps") {
            const char *form = "frames per second from 1 to 60, as in --fps 30";
            if (!take(form)) return false;
            if (!ParseDouble(value, &number) || number < 1.0 || number > 60.0)
                return Fail(error, "--fps needs " + std::string(form) + " (got " + Quote(value) + ")");
            o->fps = float(number);
            given |= kMVCLIOptionMirroring;
        } else if (name == "--quality") {
            const char *form = "a quality from 0 (lowest) to 3 (best), as in --quality 2";
            if (!take(form)) return false;
            uint64_t q = 0;
            if (!ParseUnsigned(value, 3, &q))
                return Fail(error, "--quality needs " + std::string(form) + " (got " + Quote(value) + ")");
            o->quality = int32_t(q);
            given |= kMVCLIOptionMirroring;
        } else if (name == "--720p") {
            o->force720p = true;
            given |= kMVCLIOptionMirroring;
        } else if (name == "--underscan") {
            const char *form = "a fraction of the picture from 0 to 0.2, as in --underscan 0.05";
            if (!take(form)) return false;
            if (!ParseDouble(value, &number) || number < 0.0 || number > 0.2)
                return Fail(error, "--underscan needs " + std::string(form) + " (got " + Quote(value) + ")");
            o->underscan = float(number);
            given |= kMVCLIOptionMirroring;
        } else if (name == "--source") {
            const char *form = "display[:ID], window:ID, app:PID, rect:X,Y,W,H, testpattern, audio or media FILE...";
            if (!take(form)) return false;
            if (!MVCLIParseSource(value, &o->source, error)) return false;
            if (o->source.kind == MVCLISourceKind::Media) {
                while (i + 1 < argc && argv[i + 1][0] != '-') {
                    std::string file = argv[++i];
                    if (!MVCLICheckMediaFile(file, error)) return false;
                    o->source.files.push_back(file);
                }
                if (o->source.files.empty())
                    return Fail(error, "--source media needs one or more files, as in --source media film.mkv");
            }
            given |= kMVCLIOptionSource;
        } else {
            return Fail(error, "unknown option " + Quote(name) + " (mvcli --help lists them)");
        }
    }
    if (o->help) return true;
    uint32_t accepted = kMVCLIOptionFor | kMVCLIOptionMirroring;  // the loopback run
    if (!positional.empty()) {
        const MVCLICommand *command = MVCLIFindCommand(positional[0]);
        if (!command) return Fail(error, "unknown command " + Quote(positional[0]) + " (mvcli --help lists them)");
        o->command = command->name;
        o->words.assign(positional.begin() + 1, positional.end());
        accepted = command->options;
        if (command->parseWords) {
            if (!command->parseWords(o, error)) return false;
        } else if (!o->words.empty()) {
            return Fail(error, o->command + " takes no further words (got " + Quote(o->words[0]) + ")");
        }
    }
    static const struct {
        uint32_t bit;
        const char *names;
    } kOptionNames[] = {{kMVCLIOptionWait, "--wait"},
                        {kMVCLIOptionSource, "--source"},
                        {kMVCLIOptionFor, "--for"},
                        {kMVCLIOptionVolume, "--volume"},
                        {kMVCLIOptionPassword, "--password-fd and --save-password"},
                        {kMVCLIOptionMirroring, "--fps, --quality, --720p and --underscan"}};
    for (auto &option : kOptionNames) {
        if ((given & option.bit) && !(accepted & option.bit))
            return Fail(error, std::string(option.names) + " cannot be used with " +
                                   (o->command.empty() ? std::string("the loopback run") : o->command));
    }
    return true;
}
