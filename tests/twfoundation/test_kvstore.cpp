#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "twfoundation/twfoundation.h"

namespace fs = std::filesystem;

namespace {

// Every test gets its own configuration folder.
class KVStore : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mv-kv-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        dir = root + "/config";
        setenv("MIRROVANE_CONFIG_DIR", dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root); }

    std::string fileText(const std::string &name)
    {
        std::ifstream in(dir + "/" + name + ".json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string root, dir;
};

std::string python(const std::string &script)
{
    // Debian's interpreter, with Debian's python3-cryptography.
    std::string command = "/usr/bin/python3 -c '" + script + "'";
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), p)) out += buffer;
    EXPECT_EQ(pclose(p), 0) << script;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIV[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const char *kKeyHex = "0102030405060708090a0b0c0d0e0f10";
const char *kIVHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

}  // namespace

TEST_F(KVStore, SurvivesARestartInAnotherProcess)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TWKVStore *s = TWKVStoreWithName("Engine Settings");
        TWString *v = TWStringWithCString("Living room", 0);
        TWKVStoreSetStringForCString(s, v, "name");
        TWNumber *n = TWNumberWithUInt32Value(7400);
        TWKVStoreSetNumberForCString(s, n, "port");
        TWData *d = TWDataWithBytes("\x00\x01\xfe", 3);
        TWKVStoreSetDataForCString(s, d, "blob");
        TWString *again = TWStringWithCString("Kitchen", 0);
        TWKVStoreSetStringForCString(s, again, "name");  // one entry, second value
        TWKVStoreDestroy(s);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    struct stat st;
    ASSERT_EQ(stat((dir + "/Engine%20Settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    TWKVStore *s = TWKVStoreWithName("Engine Settings");
    EXPECT_STREQ(TWStringCString(TWKVStoreStringForCString(s, "name")), "Kitchen");
    EXPECT_EQ(TWNumberUInt32Value(TWKVStoreNumberForCString(s, "port")), 7400u);
    TWData *blob = TWKVStoreDataForCString(s, "blob");
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(TWDataGetLength(blob), 3u);
    EXPECT_EQ(TWDataGetBytes(blob)[2], 0xfe);
    TWArray *keys = TWKVStoreGetKeys(s);
    ASSERT_EQ(TWArrayCount(keys), 3u);
    EXPECT_STREQ(TWStringCString(TWArrayObjectAtIndex(keys, 0)), "name");  // insertion order
    TWObjectRelease(keys);
    TWKVStoreClearValueForCString(s, "port");
    TWKVStoreDestroy(s);

    s = TWKVStoreWithName("Engine Settings");
    EXPECT_EQ(TWKVStoreNumberForCString(s, "port"), nullptr);
    EXPECT_EQ(TWKVStoreNumberForCString(s, "name"), nullptr);  // wrong kind
    TWKVStoreDestroy(s);
}

TEST_F(KVStore, DeferredWritesWaitForPersist)
{
    for (bool exploded : {false, true}) {
        std::string name = exploded ? "exploded" : "plain";
        TWKVStore *s = exploded ? TWKVStoreExplodedStoreWithName(name.c_str()) : TWKVStoreWithName(name.c_str());
        TWKVStoreDeferAutomaticPersist(s, true);
        TWNumber *n = TWNumberWithSInt32Value(-5);
        TWKVStoreSetNumberForCString(s, n, "volume");
        TWObjectRelease(n);
        EXPECT_EQ(fileText(name), "");
        EXPECT_TRUE(TWKVStorePersist(s));
        EXPECT_NE(fileText(name).find("\"volume\""), std::string::npos) << fileText(name);
        TWKVStoreDestroy(s);
        TWKVStore *again = TWKVStoreWithName(name.c_str());
        EXPECT_EQ(TWNumberSInt32Value(TWKVStoreNumberForCString(again, "volume")), -5);
        TWKVStoreDestroy(again);
    }
}

TEST_F(KVStore, UnreadableFilesAreKeptAside)
{
    fs::create_directories(dir);
    const struct {
        const char *name, *contents;
    } cases[] = {{"truncated", "{\"a\":1,\"b\":[1,2"}, {"array", "[1,2,3]"}, {"garbage", "\x01\x02zz"}};
    for (auto &c : cases) {
        std::ofstream(dir + "/" + c.name + ".json") << c.contents;
        TWKVStore *s = TWKVStoreWithName(c.name);
        TWArray *keys = TWKVStoreGetKeys(s);
        EXPECT_EQ(TWArrayCount(keys), 0u) << c.name;
        TWObjectRelease(keys);
        TWKVStoreSetStringForCString(s, TWSTR("fresh"), "k");
        TWKVStoreDestroy(s);
        int aside = 0;
        for (auto &e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(std::string(c.name) + ".json.unreadable-", 0) == 0) {
                aside++;
                std::ifstream in(e.path());
                std::stringstream kept;
                kept << in.rdbuf();
                EXPECT_EQ(kept.str(), c.contents);
            }
        EXPECT_EQ(aside, 1) << c.name;
    }
}

TEST_F(KVStore, NamesStayInsideTheFolder)
{
    TWKVStore *s = TWKVStoreWithName("../../escape/attempt");
    TWKVStoreSetStringForCString(s, TWSTR("v"), "k");
    TWKVStoreDestroy(s);
    EXPECT_FALSE(fs::exists(root + "/escape"));
    int files = 0;
    for (auto &e : fs::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(KVStore, AsyncStoreCallsBackBeforeReturning)
{
    struct Seen {
        TWKVStore *store = nullptr;
        int calls = 0;
    } seen;
    TWKVStore *s = TWKVAsyncStoreWithName(
        "async",
        [](TWKVStore *store, void *context) {
            auto *state = static_cast<Seen *>(context);
            state->store = store;
            state->calls++;
        },
        &seen);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.store, s);
    TWKVStoreDestroy(s);
}

TEST_F(KVStore, SealedStringsInteroperateWithPythonCryptography)
{
    TWKVStore *s = TWKVSecureStoreWithName("secure");
    TWKVStoreSetupSecureStorage(s, kKey, 16, kIV, 16);
    TWString *secret = TWStringWithCString("hunter2 pin", 0);
    ASSERT_TRUE(TWKVStoreSetSecureStringForCString(s, secret, "password"));
    std::string first = TWStringCString(TWKVStoreStringForCString(s, "password"));
    ASSERT_TRUE(TWKVStoreSetSecureStringForCString(s, secret, "password2"));
    std::string second = TWStringCString(TWKVStoreStringForCString(s, "password2"));
    EXPECT_NE(first, second);  // a fresh nonce every time
    EXPECT_EQ(fileText("secure").find("hunter2"), std::string::npos);

    // Ours opens in python: "gcm2:" + base64(nonce | tag | ciphertext).
    std::string opened = python(
        "import base64;from cryptography.hazmat.primitives.ciphers.aead import AESGCM;"
        "raw=base64.b64decode(\"" + first.substr(5) + "\");"
        "print(AESGCM(bytes.fromhex(\"" + kKeyHex + "\")).decrypt(raw[:12],raw[28:]+raw[12:28],None).decode())");
    EXPECT_EQ(opened, "hunter2 pin");

    // Python's seals open with ours, in the current and in the older form.
    std::string current = python(
        "import base64,os;from cryptography.hazmat.primitives.ciphers.aead import AESGCM;n=os.urandom(12);"
        "c=AESGCM(bytes.fromhex(\"" + std::string(kKeyHex) + "\")).encrypt(n,b\"from python\",None);"
        "print(\"gcm2:\"+base64.b64encode(n+c[-16:]+c[:-16]).decode())");
    std::string older = python(
        "import base64;from cryptography.hazmat.primitives.ciphers.aead import AESGCM;"
        "c=AESGCM(bytes.fromhex(\"" + std::string(kKeyHex) + "\")).encrypt(bytes.fromhex(\"" + kIVHex +
        "\"),b\"older form\",None);print(base64.b64encode(c[-16:]+c[:-16]).decode())");
    EXPECT_EQ(older.size(), 36u);  // tag + 10 bytes
    TWString *cur = TWStringWithCString(current.c_str(), 0), *old = TWStringWithCString(older.c_str(), 0);
    TWKVStoreSetStringForCString(s, cur, "py");
    TWKVStoreSetStringForCString(s, old, "legacy");
    TWString *a = TWKVStoreGetSecureStringForCString(s, "py");
    TWString *b = TWKVStoreGetSecureStringForCString(s, "legacy");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(TWStringCString(a), "from python");
    EXPECT_STREQ(TWStringCString(b), "older form");
    // The older form was sealed again in the current form.
    EXPECT_EQ(std::string(TWStringCString(TWKVStoreStringForCString(s, "legacy"))).rfind("gcm2:", 0), 0u);
    TWString *b2 = TWKVStoreGetSecureStringForCString(s, "legacy");
    EXPECT_STREQ(TWStringCString(b2), "older form");

    // One changed character, a number, a short value, an absent key: NULL.
    std::string tampered = first;
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    TWString *t = TWStringWithCString(tampered.c_str(), 0);
    TWKVStoreSetStringForCString(s, t, "tampered");
    EXPECT_EQ(TWKVStoreGetSecureStringForCString(s, "tampered"), nullptr);
    TWNumber *zero = TWNumberWithUInt32Value(0);
    TWKVStoreSetNumberForCString(s, zero, "number");
    TWObjectRelease(zero);
    EXPECT_EQ(TWKVStoreGetSecureStringForCString(s, "number"), nullptr);
    TWKVStoreSetStringForCString(s, TWSTR("AAAA"), "short");
    EXPECT_EQ(TWKVStoreGetSecureStringForCString(s, "short"), nullptr);
    EXPECT_EQ(TWKVStoreGetSecureStringForCString(s, "absent"), nullptr);

    // An empty text seals and opens to an empty string.
    TWString *empty = TWStringCreate(0);
    ASSERT_TRUE(TWKVStoreSetSecureStringForCString(s, empty, "empty"));
    TWString *e = TWKVStoreGetSecureStringForCString(s, "empty");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(TWStringGetLength(e), 0u);

    // Without a key nothing is sealed.
    TWKVStore *nokey = TWKVSecureStoreWithName("nokey");
    EXPECT_FALSE(TWKVStoreSetSecureStringForCString(nokey, secret, "x"));
    EXPECT_EQ(TWKVStoreStringForCString(nokey, "x"), nullptr);
    TWKVStoreDestroy(nokey);

    for (TWObject *o : {secret, cur, old, a, b, b2, t, empty, e}) TWObjectRelease(o);
    TWKVStoreDestroy(s);
}
