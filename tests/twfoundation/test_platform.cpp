#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/compatibility/TWFileSystem.h"
#include "twfoundation/logger/TWLog.h"

namespace {

std::string run(const char *command)
{
    std::string out;
    FILE *pipe = popen(command, "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string take(TWString *string)
{
    std::string out = string ? TWStringCString(string) : "(null)";
    TWStringRelease(string);
    return out;
}

} // namespace

TEST(TWPlatform, ThreadNameIsCutToFifteenCharacters)
{
    char name[32] = {};
    std::thread([&] {
        TWThreadSetName("Audio Capture Mac Thread");
        pthread_getname_np(pthread_self(), name, sizeof(name));
    }).join();
    EXPECT_STREQ(name, "Audio Capture M");
}

TEST(TWPlatform, MainQueueRunsPostedWorkOnItsThread)
{
    // This test's thread is the process's first thread: the main queue.
    EXPECT_TRUE(TWMainQueueIsCurrent());
    int ranInline = 0;
    dispatch_on_main_sync([](void *context) { (*static_cast<int *>(context))++; }, &ranInline);
    EXPECT_EQ(ranInline, 1);

    std::thread::id mainId = std::this_thread::get_id();
    std::atomic<int> order{0};
    std::atomic<bool> syncOnMain{false}, asyncOnMain{false}, syncReturnedAfter{false};
    std::thread worker([&] {
        EXPECT_FALSE(TWMainQueueIsCurrent());
        dispatch_on_main_async([&] {
            asyncOnMain = std::this_thread::get_id() == mainId;
            order++;
        });
        dispatch_on_main_sync([&] {
            syncOnMain = std::this_thread::get_id() == mainId;
            // Nested work on the main queue runs at once, without deadlock.
            dispatch_on_main_sync([&] { order++; });
            order++;
        });
        syncReturnedAfter = order == 3;
        TWMainQueueStop();
    });
    TWMainQueueRun();
    worker.join();
    EXPECT_TRUE(asyncOnMain);
    EXPECT_TRUE(syncOnMain);
    EXPECT_TRUE(syncReturnedAfter);

    // An event loop drains instead; its wake-up handler is told of new work.
    static std::atomic<int> wakeups;
    wakeups = 0;
    TWMainQueueSetWakeupHandler([](void *) { wakeups++; }, nullptr);
    std::thread([&] { dispatch_on_main_async([&] { order++; }); }).join();
    EXPECT_EQ(wakeups, 1);
    EXPECT_EQ(TWMainQueueDrain(), 1);
    EXPECT_EQ(order, 4);
    TWMainQueueSetWakeupHandler(nullptr, nullptr);
}

TEST(TWPlatform, ByteOrderAndTextHelpers)
{
    EXPECT_EQ(swab32(0x11223344u), 0x44332211u);
    uint8_t out[4];
    be32enc(out, 0x01020304u);
    EXPECT_EQ(std::memcmp(out, "\x01\x02\x03\x04", 4), 0);
    le32enc(out, 0x01020304u);
    EXPECT_EQ(std::memcmp(out, "\x04\x03\x02\x01", 4), 0);
    uint32_t words[20], flipped[20];
    for (uint32_t i = 0; i < 20; i++) words[i] = 0x01020300u + i;
    flip80(flipped, words);
    for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(flipped[i], swab32(words[i]));
    char text[] = "MiXeD 123 ÄB";
    EXPECT_STREQ(tw_strlwr(text), "mixed 123 Äb");
    char part[] = "ABCDEF";
    EXPECT_STREQ(tw_strlwrs(part, 3), "abcDEF");
    fd_set set;
    FD_ZERO(&set);
    FD_SET(5, &set);
    EXPECT_TRUE(TW_FD_ISSET(5, &set));
    EXPECT_FALSE(TW_FD_ISSET(6, &set));
    EXPECT_FALSE(TW_FD_ISSET(-1, &set));
    EXPECT_FALSE(TW_FD_ISSET(FD_SETSIZE, &set));
}

TEST(TWPlatform, FileSystem)
{
    char base[] = "/tmp/mv-fs-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    char *folder = TWFileSystemAppendPath(base, "a");
    ASSERT_STREQ(folder, (std::string(base) + "/a").c_str());
    EXPECT_TRUE(TWFileSystemCreateDirectory(folder));
    EXPECT_FALSE(TWFileSystemCreateDirectory(folder)); // exists
    EXPECT_TRUE(TWFileSystemDirectoryExists(folder));
    EXPECT_FALSE(TWFileSystemFileExists(folder));
    struct stat info {};
    stat(folder, &info);
    EXPECT_EQ(info.st_mode & 0777, 0775u & ~umask(022));

    char *file = TWFileSystemMakeTempPath(folder, "clip");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(std::regex_match(file, std::regex(std::string(folder) + "/clip [A-Za-z0-9]{6}")));
    EXPECT_TRUE(TWFileSystemFileExists(file));
    char *temp = TWFileSystemMakeTempDirectory(folder, "work");
    ASSERT_NE(temp, nullptr);
    EXPECT_TRUE(TWFileSystemDirectoryExists(temp));
    char *moved = TWFileSystemAppendPath(temp, "moved");
    EXPECT_TRUE(TWFileSystemMoveFile(file, moved));
    EXPECT_FALSE(TWFileSystemDeleteFile(file)); // gone
    // A link out of the tree must not be followed by the recursive delete.
    char *outside = TWFileSystemAppendPath(base, "outside");
    fclose(fopen(outside, "w"));
    char *link = TWFileSystemAppendPath(temp, "link");
    ASSERT_EQ(symlink(outside, link), 0);

    std::set<std::string> names;
    TWDirectoryIterator *iterator = TWDirectoryIteratorCreate(folder);
    ASSERT_NE(iterator, nullptr);
    const char *name;
    bool isDirectory;
    while (TWDirectoryIteratorNext(iterator, &name, &isDirectory))
        if (name[0] != '.') names.insert(std::string(name) + (isDirectory ? "/" : ""));
    TWDirectoryIteratorDestroy(iterator);
    EXPECT_EQ(names, (std::set<std::string>{std::string(strrchr(temp, '/') + 1) + "/"}));
    EXPECT_EQ(TWDirectoryIteratorCreate("/nonexistent/mv"), nullptr);

    EXPECT_FALSE(TWFileSystemDeleteDirectory(folder)); // not empty
    EXPECT_TRUE(TWFileSystemDeleteDirectoryRecursive(folder));
    EXPECT_FALSE(TWFileSystemDirectoryExists(folder));
    EXPECT_TRUE(TWFileSystemFileExists(outside));
    EXPECT_EQ(TWFileSystemMakeTempDirectory("/nonexistent/mv", "x"), nullptr);
    EXPECT_TRUE(TWFileSystemDeleteFile(outside));
    EXPECT_TRUE(TWFileSystemDeleteDirectory(base));

    char *home = TWFileSystemGetHome();
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home, run("getent passwd \"$(id -u)\" | cut -d: -f6"));
    for (char *p : {folder, file, temp, moved, outside, link, home}) std::free(p);
}

TEST(TWPlatform, LocaleLanguageCode)
{
    struct Case {
        const char *lcAll, *lang, *expected;
    };
    const char *savedAll = std::getenv("LC_ALL"), *savedLang = std::getenv("LANG");
    std::string keepAll = savedAll ? savedAll : "", keepLang = savedLang ? savedLang : "";
    unsetenv("LC_MESSAGES");
    for (const Case &c : {Case{nullptr, "en_US.UTF-8", "en-US"}, Case{"de_CH@euro", "en_US.UTF-8", "de-CH"},
                          Case{nullptr, "C.UTF-8", nullptr}, Case{nullptr, nullptr, nullptr}}) {
        c.lcAll ? setenv("LC_ALL", c.lcAll, 1) : unsetenv("LC_ALL");
        c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
        char *code = TWLocaleGetSystemLanguageCode();
        if (c.expected)
            EXPECT_STREQ(code, c.expected);
        else
            EXPECT_EQ(code, nullptr);
        std::free(code);
    }
    savedAll ? setenv("LC_ALL", keepAll.c_str(), 1) : unsetenv("LC_ALL");
    savedLang ? setenv("LANG", keepLang.c_str(), 1) : unsetenv("LANG");
}

// The machine's identity agrees with what iproute2 reports for the interface
// of the default route.
TEST(TWPlatform, NetworkIdentityAgreesWithIproute2)
{
    EXPECT_EQ(GetMacAddress(3), nullptr);
    std::string device = run("ip -j route show default | /usr/bin/python3 -c "
                             "'import json,sys; r=json.load(sys.stdin); print(r[0][\"dev\"] if r else \"\")'");
    if (device.empty()) GTEST_SKIP() << "no default route here";
    std::string command = "ip -j addr show dev " + device +
                          " | /usr/bin/python3 -c 'import json,sys; a=json.load(sys.stdin)[0]; "
                          "v4=[i[\"local\"] for i in a[\"addr_info\"] if i[\"family\"]==\"inet\" and "
                          "not i[\"local\"].startswith(\"169.254.\")]; print(a[\"address\"], v4[0] if v4 else \"\")'";
    std::string expected = run(command.c_str());
    std::string mac = expected.substr(0, expected.find(' ')), address = expected.substr(expected.find(' ') + 1);
    EXPECT_EQ(take(GetMacAddress(1)), mac);
    std::string dashed = mac, hex = "0x";
    for (char &ch : dashed)
        if (ch == ':') ch = '-';
    for (char ch : mac)
        if (ch != ':') hex += ch;
    EXPECT_EQ(take(GetMacAddress(0)), dashed);
    EXPECT_EQ(take(GetMacAddress(2)), hex);
    if (!address.empty()) {
        EXPECT_EQ(take(GetIPAddress()), address);
    }
}

// A thread may still be at work with OpenSSL while the process exits: a TLS
// link that closes in the background, say. OpenSSL's state must outlive the
// exit, and the process must end with the status it asked for.
TEST(TWPlatform, OpenSSLStaysUsableByOtherThreadsWhileTheProcessExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto exitWhileHashing = [] {
        std::atomic<bool> hashing{false};
        std::thread([&hashing] {
            for (;;) {
                EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned length = 0;
                EVP_Digest("abc", 3, digest, &length, md, nullptr);
                EVP_MD_free(md);
                hashing = true;
            }
        }).detach();
        while (!hashing) std::this_thread::yield();
        std::exit(0);
    };
    for (int round = 0; round < 3; round++) EXPECT_EXIT(exitWhileHashing(), ::testing::ExitedWithCode(0), "");
}
