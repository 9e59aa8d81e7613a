// The application delegate over the stand-ins, for the delegate's tests.
#pragma once

#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "fakes.h"
#include "mirrovane-app/AppDelegate.h"
#include "qt-test/qt_test_support.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

class Folder : public testing::Environment {
  public:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        qputenv("MIRROVANE_CONFIG_DIR", (dir_.path() + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_STATE_HOME", (dir_.path() + QStringLiteral("/state")).toUtf8());
    }
    QTemporaryDir dir_;
};

// A delegate over the stand-ins (owned by the delegate once made).
struct App {
    FakeEngine *engine = nullptr;
    FakeStatusWindow *status = nullptr;
    std::unique_ptr<AppDelegate> delegate;
    App()
    {
        AppDelegate::Factories factories;
        factories.makeEngine = [this](AppDelegate &) {
            auto made = std::make_unique<FakeEngine>();
            engine = made.get();
            return std::unique_ptr<MVAppEngine>(std::move(made));
        };
        factories.makeStatusWindow = [this](AppDelegate &) {
            auto made = std::make_unique<FakeStatusWindow>();
            status = made.get();
            return std::unique_ptr<MVAppStatusWindow>(std::move(made));
        };
        delegate = std::make_unique<AppDelegate>(std::move(factories));
    }
};

// Runs the call on another thread while this one serves the event loop.
inline void FromEngineThread(const std::function<void()> &call)
{
    std::atomic<bool> finished{false};
    std::thread thread([&] {
        call();
        finished = true;
    });
    EXPECT_TRUE(qttest::WaitFor([&] { return finished.load(); }));
    thread.join();
}


inline TWString *S(const char *text)
{
    return TWStringWithCString(text, uint32_t(strlen(text)));
}

inline void Set(TWDictionary *dictionary, const char *key, TWObject *value)
{
    TWString *k = S(key);
    TWDictionarySetObjectForKey(dictionary, value, reinterpret_cast<TWObject *>(k));
    TWStringRelease(k);
    TWObjectRelease(value);
}

inline TWObject *N(uint64_t value)
{
    return reinterpret_cast<TWObject *>(TWNumberWithUInt64Value(value));
}

