// Publishing through a real Avahi daemon inside a private network namespace
// (scripts/test-env/netns), checked with avahi-browse.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "twfoundation/TWString.h"

#include "test-env/private_network.h"

extern char **environ;

// libdbus (not instrumented) takes its own connection mutexes in orders that
// ThreadSanitizer reads as an inversion while one thread closes a connection.
extern "C" const char *__tsan_default_suppressions()
{
    return "deadlock:libdbus-1.so.3\n";
}

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
} // namespace

#include "bonjour-services/MVBonjourService.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

namespace {
std::string browse()
{
    std::string out;
    FILE *pipe = popen("avahi-browse -rpt _mirrovane._tcp 2>/dev/null", "r");
    if (!pipe) return out;
    char line[1024];
    while (fgets(line, sizeof(line), pipe))
        if (line[0] == '=') out += line;
    pclose(pipe);
    return out;
}

bool waitFor(const std::function<bool()> &condition, double seconds = 10)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

void set(TWDictionary *d, const char *key, TWObject *value)
{
    TWString *k = TWStringWithCString(key, uint32_t(strlen(key)));
    TWDictionarySetObjectForKey(d, value, k);
    TWObjectRelease(k);
    TWObjectRelease(value);
}
TWString *str(const std::string &s)
{
    return TWStringWithCString(s.data(), uint32_t(s.size()));
}

// The remote-control record as the connection controller hands it over.
TWDictionary *remoteRecord(const std::string &name, const std::string &model)
{
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    TWDictionary *txt = TWDictionaryWithCapacity(4);
    set(txt, "arv", str("1.0"));
    set(txt, "deviceid", str("AA:BB:CC:DD:EE:FF"));
    set(txt, "rmodel", str(model));
    TWDictionary *description = TWDictionaryWithCapacity(4);
    set(description, kMVBSPublishNameKey, str(name));
    set(description, kMVBSHostNameKey, str(std::string(host) + ".local"));
    set(description, kMVBSPortKey, TWNumberWithUInt32Value(7400));
    set(description, kMVBSTxtDictKey, txt);
    TWDictionary *records = TWDictionaryWithCapacity(1);
    set(records, "_mirrovane._tcp.", description);
    return records;
}

struct Publish : ::testing::Test {
    MVBonjourService *service = nullptr;
    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs root to make a private network namespace";
        MVBonjourServiceCreate(&service);
        MVBonjourServiceSetAirPlayDisabled(service, true);
        MVBonjourServiceSetChromecastDisabled(service, true);
    }
    void TearDown() override { MVBonjourServiceDestroy(service); }
};
} // namespace

TEST_F(Publish, PublishesUpdatesAndWithdrawsTheRemoteControlService)
{
    TWDictionary *records = remoteRecord("Desk Mac", "PC1,1");
    MVBonjourServiceSetPublishRecords(service, records);
    TWObjectRelease(records);
    MVBonjourServiceStart(service);
    std::string seen;
    EXPECT_TRUE(waitFor([&] { return (seen = browse()).find("Desk\\032Mac;") != std::string::npos; }))
        << seen;
    EXPECT_NE(seen.find(";_mirrovane._tcp;"), std::string::npos) << seen;
    EXPECT_NE(seen.find(";7400;"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"arv=1.0\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"deviceid=AA:BB:CC:DD:EE:FF\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"rmodel=PC1,1\""), std::string::npos) << seen;

    // New records while running replace the old ones.
    records = remoteRecord("Desk Mac 2", "PC2,1");
    MVBonjourServiceSetPublishRecords(service, records);
    TWObjectRelease(records);
    EXPECT_TRUE(waitFor([&] {
        seen = browse();
        return seen.find("Desk\\032Mac\\0322;") != std::string::npos &&
               seen.find("Desk\\032Mac;") == std::string::npos;
    })) << seen;
    EXPECT_NE(seen.find("\"rmodel=PC2,1\""), std::string::npos) << seen;

    MVBonjourServiceStop(service);
    EXPECT_TRUE(waitFor([&] { return (seen = browse()).empty(); })) << seen;
}

TEST_F(Publish, EntriesWithoutTxtOrWithAnOverlongValuePublishNothing)
{
    TWDictionary *records = TWDictionaryWithCapacity(3);
    TWDictionary *empty = remoteRecord("Empty", "x");
    TWDictionary *emptyDescription =
        static_cast<TWDictionary *>(TWObjectRetain(TWDictionaryValueAtIndex(empty, 0)));
    set(emptyDescription, kMVBSTxtDictKey, TWDictionaryWithCapacity(1));
    set(records, "_mirrovane._tcp.", emptyDescription);
    TWObjectRelease(empty);
    TWDictionary *tooLong = remoteRecord("Too Long", std::string(300, 'm'));
    set(records, "_mirrovanelong._tcp.",
        static_cast<TWDictionary *>(TWObjectRetain(TWDictionaryValueAtIndex(tooLong, 0))));
    TWObjectRelease(tooLong);
    TWDictionary *good = remoteRecord("Good One", "PC1,1");
    set(records, "_mirrovanegood._tcp.",
        static_cast<TWDictionary *>(TWObjectRetain(TWDictionaryValueAtIndex(good, 0))));
    TWObjectRelease(good);
    MVBonjourServiceSetPublishRecords(service, records);
    TWObjectRelease(records);
    MVBonjourServiceStart(service);
    auto all = [] {
        std::string out;
        FILE *pipe = popen("avahi-browse -aprt 2>/dev/null", "r");
        char line[2048];
        while (pipe && fgets(line, sizeof(line), pipe))
            if (line[0] == '=') out += line;
        if (pipe) pclose(pipe);
        return out;
    };
    std::string seen;
    EXPECT_TRUE(waitFor([&] { return (seen = all()).find("Good\\032One") != std::string::npos; })) << seen;
    EXPECT_EQ(seen.find("Empty"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Too Long"), std::string::npos) << seen;
}
