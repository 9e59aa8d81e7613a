// The remote-control side of the controller's tests: our remote-control
// client (the phone) with what it received in order, the engine's remote
// callbacks and an input capture that records what reaches it, and pairing
// the phone by the code it shows.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/MVInputCapture.h"
#include "controller_test_support.h"
#include "mirrovane-common/MVConnectionControllerRemote.h"
#include "remote/EPRemoteClient.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"

namespace remote_test {

using ctrl_test::Str;
using ctrl_test::WaitUntil;

// Lines in arrival order, shared by the callbacks of one side.
struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back(s);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }
    int index(const std::string &s) {
        std::lock_guard<std::mutex> hold(lock);
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i] == s) return int(i);
        return -1;
    }
    bool has(const std::string &s) { return index(s) >= 0; }
};

// The engine's side: the application's remote callbacks and an input
// capture that records what reaches it.
struct Engine {
    Lines app, input;
    MVInputCapture *capture = MVInputCaptureCreate();
    std::function<void(const std::string &)> onKey;  // runs on the remote's thread
    Engine() {
        capture->context = this;
        capture->postMouseEvent = [](MVInputCapture *, int32_t type, void *c, float x, float y) {
            static_cast<Engine *>(c)->input.add("mouse " + std::to_string(type) + " " + std::to_string(int(x)) + " " +
                                                std::to_string(int(y)));
        };
        capture->postScrollEvent = [](MVInputCapture *, int32_t type, int32_t x, int32_t y, void *c) {
            static_cast<Engine *>(c)->input.add("scroll " + std::to_string(type) + " " + std::to_string(x) + " " +
                                                std::to_string(y));
        };
        capture->postKeyboardEvent = [](MVInputCapture *, int32_t type, TWString *text, void *c) {
            auto *e = static_cast<Engine *>(c);
            e->input.add("text " + std::to_string(type) + " " + TWStringCString(text));
            if (e->onKey) e->onKey("text");
        };
        capture->postVirtualKeyCodeEvent = [](MVInputCapture *, int32_t key, void *c) {
            auto *e = static_cast<Engine *>(c);
            e->input.add("key " + std::to_string(key));
            if (e->onKey) e->onKey("key");
        };
    }
    ~Engine() { MVInputCaptureDestroy(capture); }
    void attach(MVConnectionController *controller) {
        MVConnectionControllerSetRemoteCallbacks(
            controller,
            [](MVConnectionController *, TWString *name, int32_t attempt, void *c) {
                static_cast<Engine *>(c)->app.add("auth " + std::string(name ? TWStringCString(name) : "") + " " +
                                                  std::to_string(attempt));
            },
            [](MVConnectionController *, TWString *name, int32_t, void *c) {
                static_cast<Engine *>(c)->app.add("connected " + std::string(name ? TWStringCString(name) : ""));
            },
            [](MVConnectionController *, int32_t, void *c) { static_cast<Engine *>(c)->app.add("disconnected"); },
            [](MVConnectionController *, TWString *command, TWObject *, void *c) {
                static_cast<Engine *>(c)->app.add("command " + std::string(TWStringCString(command)));
            },
            this);
    }
};

inline bool Flag(TWDictionary *d, const char *key) {
    TWObject *v = TWDictionaryObjectForCKey(d, key);
    return v && TWObjectGetType(v) == kTWObjectTypeNumber && TWNumberBoolValue(v);
}

inline double NumberIn(TWObject *d, const char *key) {
    TWObject *v = d && TWObjectGetType(d) == kTWObjectTypeDictionary ? TWDictionaryObjectForCKey(d, key) : nullptr;
    return v && TWObjectGetType(v) == kTWObjectTypeNumber ? TWNumberDoubleValue(v) : -1;
}

// Media progress as one line: "duration position state".
inline std::string MediaLine(double duration, double position, double state) {
    char text[96];
    std::snprintf(text, sizeof(text), "%.3f %.3f %d", duration, position, int(state));
    return text;
}

// Our remote-control client, its commands and video recorded in order.
struct Phone {
    EPRemoteClient *client = EPRemoteClientCreateWithStoreName("com.tarnwick.test-phone");
    Lines got;
    Lines shown;  // per receiver list: the names of the receivers shown connected, one a line
    Lines media;  // each media progress message as MediaLine
    std::mutex lock;
    std::vector<TWDictionary *> destinations;  // the last list the host sent
    Phone() {
        TWString *name = Str("Test Phone");
        EPRemoteSetRemoteName(client, name);
        TWObjectRelease(name);
        EPRemoteClientSetCallbackContext(client, this);
        EPRemoteClientSetConnectedCallback(client, [](EPRemoteClient *, void *c) { Of(c)->got.add("admitted"); });
        EPRemoteClientSetReceivedRemoteCommandCallback(
            client, [](EPRemoteClient *, TWString *command, TWObject *value, void *c) {
                const std::string name = TWStringCString(command);
                if (name == "kMVRemoteDestinations" && value && TWObjectGetType(value) == kTWObjectTypeArray)
                    Of(c)->keepDestinations(static_cast<TWArray *>(value));
                if (name == "kMVRemoteMediaInfo")
                    Of(c)->media.add(MediaLine(NumberIn(value, "kMVRemoteMediaDuration"),
                                               NumberIn(value, "kMVRemoteMediaPosition"),
                                               NumberIn(value, "kMVRemoteMediaState")));
                Of(c)->got.add(name);
            });
        EPRemoteClientSetGotVideoControlCallback(
            client, [](EPRemoteClient *, int index, void *c) { Of(c)->got.add("control " + std::to_string(index)); });
        EPRemoteClientSetHasVideoEncodedFrameCallback(
            client, [](EPRemoteClient *, int index, const uint8_t *, size_t, void *c) {
                Of(c)->got.add("frame " + std::to_string(index));
            });
    }
    ~Phone() {
        EPRemoteClientDestroy(client);
        keepDestinations(nullptr);
    }
    static Phone *Of(void *c) { return static_cast<Phone *>(c); }
    void keepDestinations(TWArray *list) {
        std::vector<TWDictionary *> fresh;
        std::string connected;
        for (uint32_t i = 0; list && i < TWArrayCount(list); i++)
            if (TWDictionary *d = TWArrayDictionaryObjectAtIndex(list, i)) {
                fresh.push_back(static_cast<TWDictionary *>(TWObjectRetain(d)));
                TWObject *n = TWDictionaryObjectForCKey(d, "name");
                if ((Flag(d, "audioConnected") || Flag(d, "mirroringConnected") || Flag(d, "mediaConnected")) && n &&
                    TWObjectGetType(n) == kTWObjectTypeString)
                    connected += std::string(TWStringCString(n)) + ";";
            }
        if (list) shown.add(connected);
        std::lock_guard<std::mutex> hold(lock);
        fresh.swap(destinations);
        for (TWDictionary *d : fresh) TWObjectRelease(d);
    }
    // The destination whose name holds `name`, as the host described it (retained; NULL when none).
    TWDictionary *destination(const std::string &name) {
        std::lock_guard<std::mutex> hold(lock);
        for (TWDictionary *d : destinations) {
            TWObject *n = TWDictionaryObjectForCKey(d, "name");
            if (n && TWObjectGetType(n) == kTWObjectTypeString &&
                std::string(TWStringCString(n)).find(name) != std::string::npos)
                return static_cast<TWDictionary *>(TWObjectRetain(d));
        }
        return nullptr;
    }
    void send(const char *command, TWObject *value) { EPRemoteClientSendRemoteCommand(client, command, value); }
};

// Connects the phone and pairs it by the code it shows, as the user would
// type it at the prompt; the prompt also learns the phone's address.
inline void PairAndConnect(MVConnectionController *controller, Engine &engine, Phone &phone) {
    ASSERT_EQ(EPRemoteClientConnectToRemote(phone.client, "127.0.0.1", kMVConnectionControllerRemotePort), 0);
    ASSERT_TRUE(WaitUntil([&] { return engine.app.has("auth Test Phone 0"); }));
    TWString *address = MVConnectionControllerCopyPendingRemoteAddress(controller);
    ASSERT_NE(address, nullptr);
    EXPECT_STREQ(TWStringCString(address), "127.0.0.1");
    TWObjectRelease(address);
    TWString *code = EPRemoteClientGetPairCode(phone.client);
    ASSERT_NE(code, nullptr);
    MVConnectionControllerVerifyRemoteAuthCode(controller, code);
    ASSERT_TRUE(WaitUntil([&] { return phone.got.has("admitted"); }));
}

inline TWDictionary *Dict(std::initializer_list<std::pair<const char *, TWObject *>> entries) {
    TWDictionary *d = TWDictionaryWithCapacity(uint32_t(entries.size()));
    for (auto &[key, value] : entries) {
        TWString *k = Str(key);
        TWDictionarySetObjectForKey(d, value, k);
        TWObjectRelease(k);
        TWObjectRelease(value);
    }
    return d;
}

inline TWNumber *Num(double v) { return TWNumberWithDoubleValue(v); }

}  // namespace remote_test
