// mvcli remote: serving the phone remote (pairing by the code typed at the
// terminal), and the paired remotes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mirrovane-common/MVConnectionControllerRemote.h"
#include "mvcli/MVCLIEngine.h"
#include "mvcli/MVCLIRun.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"

namespace {

std::string Text(TWObject *s) { return s && TWObjectGetType(s) == kTWObjectTypeString ? TWStringCString(s) : ""; }

int Fail(const std::string &message, int code) {
    std::fprintf(stderr, "mvcli: %s\n", message.c_str());
    return code;
}

// What the callbacks (on the remote's thread) and the terminal reader share
// with the main queue.
struct Serve {
    MVCLIEngine *engine = nullptr;
    bool json = false;
    int tty = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> pairing{false};
    std::weak_ptr<Serve> self;
};

std::shared_ptr<Serve> Of(void *context) { return static_cast<Serve *>(context)->self.lock(); }

void OnMain(const std::shared_ptr<Serve> &s, std::function<void()> work) {
    dispatch_on_main_async([s, work = std::move(work)] {
        if (!s->stop) work();
    });
}

// Lines typed at the terminal: while a remote asks to pair, the line is its
// code. Reads with a time limit so that the end of the run is noticed.
void ReadTerminal(std::shared_ptr<Serve> s) {
    std::string line;
    while (!s->stop) {
        pollfd p{s->tty, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (ready <= 0) continue;
        char c;
        ssize_t n = read(s->tty, &c, 1);
        if (n <= 0) return;
        if (c != '\n' && c != '\r') {
            if (line.size() < 64) line += c;
            continue;
        }
        std::string code;
        code.swap(line);
        if (code.empty()) continue;
        OnMain(s, [s, code] {
            if (!s->pairing.exchange(false)) return;
            TWString *text = TWStringWithCString(code.c_str(), uint32_t(code.size()));
            MVConnectionControllerVerifyRemoteAuthCode(MVCLIEngineGetController(s->engine), text);
            TWObjectRelease(text);
        });
    }
}

void Authentication(MVConnectionController *c, TWString *name, int32_t attempt, void *context) {
    auto s = Of(context);
    if (!s) return;
    // The address is what the prompt can trust; the name is the remote's claim.
    TWString *address = MVConnectionControllerCopyPendingRemoteAddress(c);
    std::string who = Text(name), from = Text(address);
    if (address) TWObjectRelease(address);
    OnMain(s, [s, who, from, attempt] {
        MVConnectionController *controller = MVCLIEngineGetController(s->engine);
        if (s->tty < 0) {
            MVCLIPrint(s->json, "remote-pairing-refused", {{"name", who}, {"address", from}, {"reason", "no terminal to type the code at"}});
            MVConnectionControllerDenyRemotePairing(controller);
            return;
        }
        MVCLIPrint(s->json, attempt < 0 ? "remote-pairing-again" : "remote-pairing",
                   {{"name", who}, {"address", from}, {"attempt", double(attempt)}});
        if (!s->json) std::fprintf(stderr, "Type the code the remote shows, then Return: ");
        s->pairing = true;
    });
}

void Connected(MVConnectionController *, TWString *name, int32_t, void *context) {
    auto s = Of(context);
    if (!s) return;
    std::string who = Text(name);
    OnMain(s, [s, who] { MVCLIPrint(s->json, "remote-connected", {{"name", who}}); });
}

void Disconnected(MVConnectionController *, int32_t, void *context) {
    auto s = Of(context);
    if (!s) return;
    OnMain(s, [s] { MVCLIPrint(s->json, "remote-disconnected", {}); });
}

// Only the command's name: values may hold passwords.
void Command(MVConnectionController *, TWString *command, TWObject *, void *context) {
    auto s = Of(context);
    if (!s) return;
    std::string name = Text(command);
    OnMain(s, [s, name] { MVCLIPrint(s->json, "remote-command", {{"name", name}}); });
}

std::string DeviceName(MVDevice *d) { return d && d->name ? TWStringCString(d->name) : ""; }

int RunServe(const MVCLIOptions &o) {
    MVCLIEngineConfig config;
    config.remote = true;
    std::string error;
    MVCLIEngine *engine = MVCLIEngineCreate(o, config, &error);
    if (!engine) return Fail(error, kMVCLIExitFailure);
    MVConnectionController *c = MVCLIEngineGetController(engine);
    auto s = std::make_shared<Serve>();
    s->self = s;
    s->engine = engine;
    s->json = o.json;
    s->tty = open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    MVConnectionControllerSetRemoteCallbacks(c, Authentication, Connected, Disconnected, Command, s.get());
    if (!MVConnectionControllerIsRemoteEnabled(c)) {
        MVCLIEngineDestroy(engine);
        return Fail("remote control did not start", kMVCLIExitFailure);
    }

    MVCLIEngineHandlers handlers;
    const bool json = o.json;
    handlers.connected = [json](MVDevice *d) { MVCLIPrint(json, "connected", {{"name", DeviceName(d)}}); };
    handlers.disconnected = [json](MVDevice *d, int32_t type) {
        MVCLIPrint(json, "disconnected", {{"name", DeviceName(d)}, {"error_type", double(type)}});
    };
    handlers.wantsPassword = [json](MVDevice *d, MVDevice *) {
        MVCLIPrint(json, "password-asked", {{"name", DeviceName(d)}, {"from", "the remote"}});
    };
    handlers.error = [json, c](MVDevice *d, const std::string &, int32_t type) {
        MVCLIPrintFailure(json, d, MVCLIFailureText(d, type, true, false, MVCLIAudioCaptureFailure(c)), type);
    };
    const double seconds = o.forSeconds;
    handlers.tick = [engine, seconds] {
        if (seconds > 0 && MVCLIEngineElapsed(engine) >= seconds) MVCLIEngineFinish(engine, kMVCLIExitOK);
    };
    handlers.interrupted = [c, engine] {
        MVConnectionControllerDisconnectAllDevices(c);
        MVCLIEngineFinish(engine, kMVCLIExitInterrupted);
    };
    MVCLIEngineSetHandlers(engine, std::move(handlers));
    MVCLIPrint(o.json, "remote-serving", {{"port", double(kMVConnectionControllerRemotePort)}});
    std::thread reader;
    if (s->tty >= 0) reader = std::thread(ReadTerminal, s);
    int code = MVCLIEngineRun(engine);
    s->stop = true;
    if (reader.joinable()) reader.join();
    MVCLIEngineDestroy(engine);  // no remote callback runs after this
    if (s->tty >= 0) close(s->tty);
    return code;
}

// The paired remotes (id, name), or the one to unpair.
int RunPaired(const MVCLIOptions &o, int unpairId) {
    MVCLIEngineConfig config;
    config.preferTestPattern = true;
    std::string error;
    MVCLIEngine *engine = MVCLIEngineCreate(o, config, &error);
    if (!engine) return Fail(error, kMVCLIExitFailure);
    MVConnectionController *c = MVCLIEngineGetController(engine);
    TWDictionary *paired = MVConnectionControllerGetPairedRemotes(c);
    int code = kMVCLIExitOK;
    bool found = false;
    for (uint32_t i = 0; paired && i < TWDictionaryCount(paired); i++) {
        TWObject *key = TWDictionaryKeyAtIndex(paired, i);
        TWObject *record = TWDictionaryValueAtIndex(paired, i);
        if (!key || TWObjectGetType(key) != kTWObjectTypeNumber || !record ||
            TWObjectGetType(record) != kTWObjectTypeDictionary)
            continue;
        int id = TWNumberSInt32Value(key);
        std::string name = Text(TWDictionaryObjectForCKey(record, "Name"));
        if (unpairId < 0) {
            MVCLIPrint(o.json, "remote", {{"id", double(id)}, {"name", name}});
        } else if (id == unpairId) {
            found = true;
            MVConnectionControllerUnpairRemote(c, id);
            MVCLIPrint(o.json, "remote-unpaired", {{"id", double(id)}, {"name", name}});
        }
    }
    if (paired) TWObjectRelease(paired);
    if (unpairId >= 0 && !found) {
        std::fprintf(stderr, "mvcli: no paired remote has the id %d (see mvcli remote paired)\n", unpairId);
        code = kMVCLIExitUnknownReceiver;
    }
    MVCLIEngineDestroy(engine);
    return code;
}

// The id of "unpair ID", -1 for any other command.
int UnpairId(const MVCLIOptions &o) {
    return o.words.size() == 2 && o.words[0] == "unpair" ? std::atoi(o.words[1].c_str()) : -1;
}

}  // namespace

bool MVCLIParseRemoteWords(MVCLIOptions *o, std::string *error) {
    const auto &w = o->words;
    if (w.size() == 1 && (w[0] == "serve" || w[0] == "paired")) return true;
    if (w.size() == 2 && w[0] == "unpair") {
        const std::string &id = w[1];
        bool digits = !id.empty() && id.size() <= 9 && id.find_first_not_of("0123456789") == std::string::npos;
        if (digits) return true;
        *error = "remote unpair needs the remote's ID, a number as mvcli remote paired shows it (got \"" + id + "\")";
        return false;
    }
    *error = "remote takes: serve, paired or unpair ID, as in mvcli remote unpair 3";
    return false;
}

int MVCLIRunRemote(const MVCLIOptions &o) {
    if (o.words.at(0) == "serve") return RunServe(o);
    return RunPaired(o, UnpairId(o));
}
