// The remote-control host on 127.0.0.1:7400 in the private test network:
// our client pairs, is challenged and admitted; newcomers, withdrawals,
// unpairing and ids; a hand-written remote that answers wrongly; and
// `openssl s_client` on the wire (TLS versions, the certificate, an idle
// connection, byte-exact TSP, an endless command packet).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "remote/EPRemoteManagerInternal.h"
#include "remote_peer.h"
#include "test-env/private_network.h"

using namespace remotetest;

namespace {

const bool g_inPrivateNetwork = [] {
    bool inside = reexecInPrivateNetwork();
    static char dir[] = "/tmp/mvremoteXXXXXX";
    if (mkdtemp(dir)) setenv("MIRROVANE_CONFIG_DIR", dir, 1);
    CaptureLog();
    // s_client may end while the test still writes to it.
    signal(SIGPIPE, SIG_IGN);
    return inside;
}();

std::string storeName()
{
    return std::string("com.tarnwick.mvremotes.") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class RemoteLinkTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    }
    std::string clientStore(const char *who) { return storeName() + ".client." + who; }

    // Pairs the client with the host from its first connection.
    void pair(Host &host, Client &client, const std::string &name = "Phone")
    {
        ASSERT_EQ(client.connect(), 0);
        ASSERT_TRUE(client.events.waitFor("needs to pair"));
        ASSERT_TRUE(host.events.waitFor("auth " + name + " 0"));
        TypeCode(host, client);
        ASSERT_TRUE(client.events.waitFor("connected"));
    }
};

TEST_F(RemoteLinkTest, PairsByTypedCodeThenGoesStraightToTheChallenge)
{
    Host host(storeName());
    Client phone(clientStore("a"));
    ASSERT_EQ(phone.connect(), 0);
    ASSERT_TRUE(host.events.waitFor("auth Phone 0"));
    ASSERT_TRUE(phone.events.waitFor("needs to pair"));
    EXPECT_TRUE(EPRemoteManagerHasDirectorConnection(host.manager));
    EXPECT_FALSE(EPRemoteManagerHasAuthorizedDirectorConnection(host.manager));

    // A wrong code asks again with the attempt given.
    TWString *wrong = TWStringWithCString(phone.code() == "1234" ? "4321" : "1234", 0);
    EPRemoteManagerVerifyAuthenticationCode(host.manager, 5, wrong);
    TWObjectRelease(wrong);
    ASSERT_TRUE(host.events.waitFor("auth Phone 5"));
    EXPECT_EQ(phone.events.count("connected"), 0);

    TypeCode(host, phone);
    ASSERT_TRUE(phone.events.waitFor("connected"));
    ASSERT_TRUE(host.events.waitFor("connected Phone 0"));
    EXPECT_TRUE(EPRemoteManagerHasAuthorizedDirectorConnection(host.manager));
    EXPECT_STREQ(TWStringCString(EPRemoteManagerGetConnectedRemoteName(host.manager)), "Phone");
    TWDictionary *paired = EPRemoteManagerGetPairedRemotes(host.manager);
    ASSERT_EQ(TWDictionaryCount(paired), 1u);
    TWDictionary *record = TWArrayDictionaryObjectAtIndex(nullptr, 0);
    record = TWObjectAsDictionary(TWDictionaryValueAtIndex(paired, 0));
    EXPECT_STREQ(TWStringCString(TWDictionaryStringObjectForKey(record, TWSTR("Name"))), "Phone");
    EXPECT_NE(TWDictionaryStringObjectForKey(record, TWSTR("c_time_str")), nullptr);
    TWObjectRelease(paired);

    // A command reaches the controller once admitted.
    EPRemoteClientSendRemoteCommand(phone.client, "PlayPause", nullptr);
    ASSERT_TRUE(host.events.waitFor("command PlayPause"));
    EPRemoteManagerSendCommand(host.manager, "Status", nullptr);
    ASSERT_TRUE(phone.events.waitFor("command Status"));

    // The client goes: disconnected once; it comes back straight to the challenge.
    EPRemoteClientDisconnect(phone.client);
    ASSERT_TRUE(host.events.waitFor("disconnected 0"));
    EXPECT_FALSE(EPRemoteManagerHasDirectorConnection(host.manager));
    ASSERT_EQ(phone.connect(), 0);
    ASSERT_TRUE(phone.events.waitFor("connected", 2));
    EXPECT_EQ(phone.events.count("needs to pair"), 1);
    EXPECT_EQ(host.events.count("auth Phone 0"), 1);
    EXPECT_TRUE(host.events.waitFor("connected Phone 0", 2));
    EXPECT_EQ(host.events.count("disconnected 0"), 1);
}

// A typed code pairs only when it is the whole code: empty, cut short,
// longer or missing codes ask again and store nothing.
TEST_F(RemoteLinkTest, OnlyTheWholeTypedCodePairs)
{
    Host host(storeName());
    Client phone(clientStore("a"));
    ASSERT_EQ(phone.connect(), 0);
    ASSERT_TRUE(host.events.waitFor("auth Phone 0"));
    std::string code = phone.code();
    ASSERT_EQ(code.size(), 4u);
    const std::string wrong[] = {"", code.substr(0, 1), code.substr(0, 3), code + code.substr(0, 1),
                                 code.substr(1), " " + code};
    int attempt = 10;
    for (const std::string &typed : wrong) {
        TWString *text = TWStringWithCString(typed.c_str(), 0);
        EPRemoteManagerVerifyAuthenticationCode(host.manager, attempt, text);
        TWObjectRelease(text);
        EXPECT_TRUE(host.events.waitFor("auth Phone " + std::to_string(attempt))) << "'" << typed << "'";
        attempt++;
    }
    EPRemoteManagerVerifyAuthenticationCode(host.manager, attempt, nullptr);
    EXPECT_TRUE(host.events.waitFor("auth Phone " + std::to_string(attempt)));
    EXPECT_EQ(phone.events.count("connected"), 0);
    EXPECT_FALSE(EPRemoteManagerHasAuthorizedDirectorConnection(host.manager));
    TWDictionary *paired = EPRemoteManagerGetPairedRemotes(host.manager);
    EXPECT_EQ(TWDictionaryCount(paired), 0u);
    TWObjectRelease(paired);
    TypeCode(host, phone);
    ASSERT_TRUE(phone.events.waitFor("connected"));
}

// The Pin Link code shown on the computer goes to the director at once and
// to every later director when its handshake ends.
TEST_F(RemoteLinkTest, DisplayPinLinkCodeReachesTheDirector)
{
    Host host(storeName());
    Client phone(clientStore("a"));
    pair(host, phone);
    TWString *code = TWStringWithCString("ABC-123", 0);
    EPRemoteManagerSetDisplayPinlinkCode(host.manager, code);
    TWObjectRelease(code);
    ASSERT_TRUE(phone.events.waitFor("pinlink ABC-123"));
    EPRemoteClientDisconnect(phone.client);
    ASSERT_TRUE(host.events.waitFor("disconnected 0"));
    ASSERT_EQ(phone.connect(), 0);
    ASSERT_TRUE(phone.events.waitFor("connected"));
    EXPECT_TRUE(phone.events.waitFor("pinlink ABC-123", 2));
    // Cleared: nothing more is sent.
    EPRemoteManagerSetDisplayPinlinkCode(host.manager, nullptr);
    EPRemoteManagerSendPinlinkCode(host.manager);
    EPRemoteManagerSendCommand(host.manager, "Status", nullptr);
    ASSERT_TRUE(phone.events.waitFor("command Status"));
    EXPECT_EQ(phone.events.count("pinlink ABC-123"), 2);
}

TEST_F(RemoteLinkTest, WithdrawnAndDeniedPairing)
{
    Host host(storeName());
    Client phone(clientStore("a"));
    ASSERT_EQ(phone.connect(), 0);
    ASSERT_TRUE(host.events.waitFor("auth Phone 0"));
    EPRemoteClientCancelPairing(phone.client);
    ASSERT_TRUE(host.events.waitFor("auth Unknown -1"));
    EPRemoteManagerDenyPairing(host.manager);
    ASSERT_TRUE(phone.events.waitFor("pairing denied"));
    // The code is forgotten once denied.
    TypeCode(host, phone);
    ASSERT_TRUE(host.events.waitFor("auth Phone 0", 2));
    EXPECT_EQ(phone.events.count("connected"), 0);
}

TEST_F(RemoteLinkTest, NewcomerDoesNotDisplaceTheDirectorUntilAdmitted)
{
    Host host(storeName());
    Client first(clientStore("a"), "First");
    pair(host, first, "First");
    ASSERT_TRUE(host.events.waitFor("connected First 0"));

    Client second(clientStore("b"), "Second");
    ASSERT_EQ(second.connect(), 0);
    ASSERT_TRUE(host.events.waitFor("auth Second 0"));
    // The director stays admitted and reachable while the newcomer waits.
    EXPECT_TRUE(EPRemoteManagerHasAuthorizedDirectorConnection(host.manager));
    EXPECT_STREQ(TWStringCString(EPRemoteManagerGetConnectedRemoteName(host.manager)), "First");
    EPRemoteManagerSendCommand(host.manager, "Ping", nullptr);
    ASSERT_TRUE(first.events.waitFor("command Ping"));
    EXPECT_EQ(second.events.count("command Ping"), 0);
    EXPECT_EQ(host.events.count("disconnected 0"), 0);
    // Commands of the waiting newcomer are not obeyed.
    EPRemoteClientSendRemoteCommand(second.client, "PlayPause", nullptr);
    ASSERT_TRUE(LogLines().waitFor("Ignoring command PlayPause from unauthorized remote"));
    EXPECT_EQ(host.events.count("command PlayPause"), 0);

    // Once paired and admitted it replaces the director, whose link ends once.
    TypeCode(host, second);
    ASSERT_TRUE(second.events.waitFor("connected"));
    ASSERT_TRUE(host.events.waitFor("connected Second 0"));
    ASSERT_TRUE(host.events.waitFor("disconnected 0"));
    ASSERT_TRUE(first.events.waitFor("disconnected"));
    EXPECT_STREQ(TWStringCString(EPRemoteManagerGetConnectedRemoteName(host.manager)), "Second");
    EXPECT_EQ(host.events.count("disconnected 0"), 1);
}

TEST_F(RemoteLinkTest, UnpairingWhileConnectedClosesAndFiresDisconnectedOnce)
{
    Host host(storeName());
    Client phone(clientStore("a"));
    pair(host, phone);
    ASSERT_TRUE(host.events.waitFor("connected Phone 0"));
    TWDictionary *paired = EPRemoteManagerGetPairedRemotes(host.manager);
    ASSERT_EQ(TWDictionaryCount(paired), 1u);
    int id = int(TWNumberUInt32Value(TWDictionaryKeyAtIndex(paired, 0)));
    TWObjectRelease(paired);
    EPRemoteManagerUnpairRemote(host.manager, id);
    ASSERT_TRUE(host.events.waitFor("disconnected 0"));
    ASSERT_TRUE(phone.events.waitFor("disconnected"));
    EXPECT_FALSE(EPRemoteManagerHasDirectorConnection(host.manager));
    EXPECT_FALSE(EPRemoteManagerHasAuthorizedDirectorConnection(host.manager));
    EXPECT_EQ(EPRemoteManagerGetConnectedRemoteName(host.manager), nullptr);
    EXPECT_EQ(EPRemoteManagerGetRemoteForID(host.manager, id), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(host.events.count("disconnected 0"), 1);
    // It must pair again.
    ASSERT_EQ(phone.connect(), 0);
    ASSERT_TRUE(phone.events.waitFor("needs to pair", 2));
}

TEST_F(RemoteLinkTest, IdsCountOnAndRestartAboveTheHighest)
{
    std::vector<int> ids;
    {
        Host host(storeName());
        auto pairOne = [&](const char *who) {
            Client c(clientStore(who), who);
            pair(host, c, who);
            EPRemoteClientDisconnect(c.client);
            ASSERT_TRUE(host.events.waitFor("disconnected 0", int(ids.size()) + 1));
            TWDictionary *paired = EPRemoteManagerGetPairedRemotes(host.manager);
            int highest = 0;
            for (uint32_t i = 0; i < TWDictionaryCount(paired); i++)
                highest = std::max(highest, int(TWNumberUInt32Value(TWDictionaryKeyAtIndex(paired, i))));
            TWObjectRelease(paired);
            ids.push_back(highest);
        };
        pairOne("A");
        pairOne("B");
        EPRemoteManagerUnpairRemote(host.manager, ids[1]);
        pairOne("C");
    }
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[0] + 2);
    Host again(storeName());
    Client d(clientStore("D"), "D");
    pair(again, d, "D");
    TWDictionary *record = EPRemoteManagerGetRemoteForID(again.manager, ids[2] + 1);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(TWStringCString(TWDictionaryStringObjectForKey(record, TWSTR("Name"))), "D");
    TWObjectRelease(record);
}

TEST_F(RemoteLinkTest, ChallengeAnswersMustBeWholeAndFromTheKey)
{
    Host host(storeName());
    EVP_PKEY *key = epremote::GenerateRSAKey();
    std::string pem = epremote::PublicKeyPEM(key);
    auto introduce = [&](RawRemote &raw, const char *code) {
        Bytes sealed;
        ASSERT_TRUE(epremote::PrivateEncrypt(key, reinterpret_cast<const uint8_t *>(code), std::strlen(code),
                                             sealed));
        TWDictionary *info = TWDictionaryWithCapacity(4);
        TWString *name = TWStringWithCString("Raw", 0), *pub = TWStringWithCString(pem.c_str(), 0);
        TWData *sealedData = TWDataWithBytes(sealed.data(), uint32_t(sealed.size()));
        TWString *version = TWStringWithCString("3.1", 0);
        TWDictionarySetObjectForKey(info, name, TWSTR("kEPRemoteName"));
        TWDictionarySetObjectForKey(info, pub, TWSTR("kEPRemotePublic"));
        TWDictionarySetObjectForKey(info, sealedData, TWSTR("kEPRemotePairCode"));
        TWDictionarySetObjectForKey(info, version, TWSTR("remote_version"));
        ASSERT_TRUE(raw.command("kEPRemoteInfoCommand", info));
        for (TWObject *o : {name, pub, sealedData, version, info})
            TWObjectRelease(o);
    };
    auto answer = [&](TWObject *challenge, size_t cut) {
        TWData *bytes = TWObjectGetType(challenge) == kTWObjectTypeString
                            ? TWDataWithBase64EncodedString(challenge)
                            : TWObjectRetain(challenge);
        Bytes out;
        EXPECT_TRUE(epremote::PrivateEncrypt(key, TWDataGetBytes(bytes), TWDataGetLength(bytes), out));
        out.resize(out.size() - cut);
        TWObjectRelease(bytes);
        return TWDataWithBytes(out.data(), uint32_t(out.size()));
    };
    {
        RawRemote raw;
        ASSERT_TRUE(raw.open());
        ASSERT_TRUE(raw.handshake());
        // Before admission, a command other than the pairing ones is ignored.
        TWDictionary *prop = TWDictionaryWithCapacity(2);
        TWDictionarySetObjectForKey(prop, TWSTR("Volume"), TWSTR("PropertyName"));
        TWNumber *zero = TWNumberWithUInt32Value(0);
        TWDictionarySetObjectForKey(prop, zero, TWSTR("clientIdx"));
        ASSERT_TRUE(raw.command("SetDeviceProperty", prop));
        ASSERT_TRUE(LogLines().waitFor("Ignoring command SetDeviceProperty from unauthorized remote"));
        introduce(raw, "4321");
        EXPECT_EQ(raw.nextCommand(), "kEPRemoteNeedsToPairCommand");
        ASSERT_TRUE(host.events.waitFor("auth Raw 0"));
        TWString *code = TWStringWithCString("4321", 0);
        EPRemoteManagerVerifyAuthenticationCode(host.manager, 0, code);
        TWObjectRelease(code);
        TWObject *challenge = nullptr;
        ASSERT_EQ(raw.nextCommand(&challenge), "kEPRemoteValidateCommand");
        // The right bytes, one short: the link is closed without an admission.
        TWData *shortAnswer = answer(challenge, 1);
        ASSERT_TRUE(raw.command("kEPRemoteValidateCommand", shortAnswer));
        EXPECT_TRUE(raw.closedByHost());
        EXPECT_TRUE(
            LogLines().waitFor("Rejected the connection from a remote that did not have its private key"));
        EXPECT_EQ(host.events.count("connected Raw 0"), 0);
        EXPECT_EQ(host.events.count("device property"), 0);
        TWObjectRelease(shortAnswer);
        TWObjectRelease(challenge);
        TWObjectRelease(prop);
        TWObjectRelease(zero);
    }
    {
        // A paired key: challenged at once; a whole answer admits it.
        RawRemote raw;
        ASSERT_TRUE(raw.open());
        ASSERT_TRUE(raw.handshake());
        introduce(raw, "1111");
        TWObject *challenge = nullptr;
        ASSERT_EQ(raw.nextCommand(&challenge), "kEPRemoteValidateCommand");
        TWData *right = answer(challenge, 0);
        ASSERT_TRUE(raw.command("kEPRemoteValidateCommand", right));
        EXPECT_EQ(raw.nextCommand(), "kEPRemoteAuthResponseCommand");
        ASSERT_TRUE(host.events.waitFor("connected Raw 0"));
        EXPECT_TRUE(EPRemoteManagerDirectorSupportsThumbnailImages(host.manager)); // version 3.1
        TWObjectRelease(right);
        TWObjectRelease(challenge);
    }
    EVP_PKEY_free(key);
}

TEST_F(RemoteLinkTest, ClientKeepsDevicesAndLayoutAndBrowsesFiles)
{
    Host host(storeName());
    Client phone(clientStore("a"));
    struct Seen {
        Events events;
        std::string listingPath;
        size_t thumbLength = 0;
    } seen;
    EPRemoteClientSetDeviceListUpdatedCallback(
        phone.client, [](EPRemoteClient *, void *c) { static_cast<Client *>(c)->events.add("devices"); });
    EPRemoteClientSetLayoutUpdatedCallback(
        phone.client, [](EPRemoteClient *, void *c) { static_cast<Client *>(c)->events.add("layout"); });
    EPRemoteClientSetHasThumbnailCallback(phone.client, [](EPRemoteClient *, int index, const uint8_t *,
                                                           size_t length, void *c) {
        static_cast<Client *>(c)->events.add("thumb " + std::to_string(index) + " " + std::to_string(length));
    });
    TWRemoteFileBrowserClient *browser = TWRemoteFileBrowserClientCreate(
        phone.client,
        [](TWRemoteFileBrowserClient *, TWDictionary *listing, void *c) {
            auto *s = static_cast<Seen *>(c);
            s->listingPath =
                TWStringCString(TWDictionaryStringObjectForKey(listing, TWSTR("kTWFileBrowserCurrentPath")));
            s->events.add("listing");
        },
        [](TWRemoteFileBrowserClient *, TWDictionary *, void *c) {
            static_cast<Seen *>(c)->events.add("icons");
        },
        &seen);
    pair(host, phone);

    TWDictionary *device = TWDictionaryWithCapacity(2);
    TWNumber *zero = TWNumberWithUInt32Value(0);
    TWDictionarySetObjectForKey(device, zero, TWSTR("DeviceIdx"));
    TWDictionarySetObjectForKey(device, TWSTR("TV"), TWSTR("Name"));
    TWArray *list = TWArrayWithObjects(device, nullptr);
    EPRemoteManagerUpdateClientList(host.manager, list, kEPRemoteTargetDirector);
    ASSERT_TRUE(phone.events.waitFor("devices"));
    EXPECT_STREQ(TWStringCString(EPRemoteClientGetDeviceProperty(phone.client, 0, TWSTR("Name"))), "TV");
    // Without "PropertyValue" the property goes.
    TWDictionary *change = TWDictionaryWithCapacity(2);
    TWDictionarySetObjectForKey(change, TWSTR("Name"), TWSTR("PropertyName"));
    TWDictionarySetObjectForKey(change, zero, TWSTR("DeviceIdx"));
    EPRemoteManagerSendCommand(host.manager, "DeviceProperty", change);
    ASSERT_TRUE(phone.events.waitFor("devices", 2));
    EXPECT_EQ(EPRemoteClientGetDeviceProperty(phone.client, 0, TWSTR("Name")), nullptr);

    TWDictionary *layout = TWDictionaryWithCapacity(1);
    TWDictionarySetObjectForKey(layout, TWSTR("grid"), TWSTR("Mode"));
    EPRemoteManagerUpdateLayoutSettings(host.manager, layout, kEPRemoteTargetDirector);
    ASSERT_TRUE(phone.events.waitFor("layout"));
    EXPECT_STREQ(TWStringCString(EPRemoteClientGetLayoutProperty(phone.client, TWSTR("Mode"))), "grid");

    // A thumbnail sent as base64 text arrives as bytes.
    TWDictionary *thumb = TWDictionaryWithCapacity(2);
    TWDictionarySetObjectForKey(thumb, zero, TWSTR("clientIdx"));
    TWDictionarySetObjectForKey(thumb, TWSTR("AAECAwQ="), TWSTR("thumb"));
    EPRemoteManagerSendCommand(host.manager, "DeviceThumbnail", thumb);
    ASSERT_TRUE(phone.events.waitFor("thumb 0 5"));

    // The file browser through the host; the last folder is remembered.
    TWRemoteFileBrowserClientCD(browser, "/tmp");
    ASSERT_TRUE(seen.events.waitFor("listing"));
    EXPECT_EQ(seen.listingPath, "/tmp");
    TWArray *icons = TWArrayWithCStrings("kTWIconDirectory", nullptr);
    TWRemoteFileBrowserGetIcons(browser, icons);
    ASSERT_TRUE(seen.events.waitFor("icons"));
    TWRemoteFileBrowserClientDestroy(browser);
    for (TWObject *o : {device, static_cast<TWObject *>(zero), list, change, layout, thumb, icons})
        TWObjectRelease(o);
    EPRemoteClientDisconnect(phone.client);
    ASSERT_TRUE(host.events.waitFor("disconnected 0"));
    Host again(storeName());
    EXPECT_EQ(again.manager->lastBrowserPath ? std::string(TWStringCString(again.manager->lastBrowserPath))
                                             : "",
              "/tmp");
}

TEST_F(RemoteLinkTest, ClientWithoutANameDoesNotIntroduceItself)
{
    Host host(storeName());
    Client phone(clientStore("a"));
    EPRemoteSetRemoteName(phone.client, nullptr);
    int handshakes = LogLines().count("Handshake complete"),
        hellos = LogLines().count("Got command Hello World");
    ASSERT_EQ(phone.connect(), 0);
    ASSERT_TRUE(LogLines().waitFor("Handshake complete", handshakes + 2)); // both ends
    EPRemoteClientSendRemoteCommand(phone.client, "HelloWorld", nullptr);
    ASSERT_TRUE(LogLines().waitFor("Got command Hello World", hellos + 1));
    EXPECT_EQ(host.events.count("auth Phone 0"), 0);
    EXPECT_EQ(EPRemoteClientGetPairCode(phone.client), nullptr);
}

TEST_F(RemoteLinkTest, StudentsPairLikeDirectorsAndGetTheirTargets)
{
    Host host(storeName());
    Client student(clientStore("s"), "Student");
    ASSERT_EQ(student.connect(kStudentPort), 0);
    ASSERT_TRUE(host.events.waitFor("auth Student 0"));
    TypeCode(host, student);
    ASSERT_TRUE(student.events.waitFor("connected"));
    ASSERT_TRUE(host.events.waitFor("connected Student " + std::to_string(kEPRemoteStudentTagBase)));
    EXPECT_EQ(EPRemoteManagerStudentConnectionCount(host.manager), 1);
    EXPECT_FALSE(EPRemoteManagerHasDirectorConnection(host.manager));

    struct Case {
        int target;
        const char *command;
        bool reaches;
    } cases[] = {{-3, "Minus3", false},
                 {0, "Director", false},
                 {-2, "Students", true},
                 {-1, "Everyone", true},
                 {kEPRemoteStudentTagBase, "Tagged", true},
                 {kEPRemoteStudentTagBase + 1, "Other", false}};
    for (const Case &c : cases)
        EPRemoteManagerSendCommandToRemote(host.manager, c.target, c.command, nullptr);
    EPRemoteManagerSendCommandToRemote(host.manager, -2, "End", nullptr);
    ASSERT_TRUE(student.events.waitFor("command End"));
    for (const Case &c : cases)
        EXPECT_EQ(student.events.count(std::string("command ") + c.command), c.reaches ? 1 : 0) << c.target;

    // A student's other commands are not the controller's.
    EPRemoteClientSendRemoteCommand(student.client, "PlayPause", nullptr);
    ASSERT_TRUE(LogLines().waitFor("Unrecognized Command: PlayPause"));
    EXPECT_EQ(host.events.count("command PlayPause"), 0);

    EPRemoteClientDisconnect(student.client);
    ASSERT_TRUE(host.events.waitFor("disconnected " + std::to_string(kEPRemoteStudentTagBase)));
    EXPECT_EQ(EPRemoteManagerStudentConnectionCount(host.manager), 0);
}

TEST_F(RemoteLinkTest, ClientRefusesAHostWhoseCertificateChangedAfterPairing)
{
    Client phone(clientStore("a"));
    {
        Host host(storeName());
        pair(host, phone);
        EPRemoteClientDisconnect(phone.client);
        ASSERT_EQ(phone.connect(), 0); // the same host again: accepted
        ASSERT_TRUE(phone.events.waitFor("connected", 2));
        EPRemoteClientDisconnect(phone.client);
    }
    // Another identity at the same address.
    std::string folder = TWKVStoreGetDirectory();
    ASSERT_EQ(unlink((folder + "/EPRemoteHostKey.pem").c_str()), 0);
    ASSERT_EQ(unlink((folder + "/EPRemoteHostCertificate.pem").c_str()), 0);
    Host other(storeName() + ".other");
    EXPECT_LT(phone.connect(), 0);
    EXPECT_TRUE(LogLines().waitFor(
        "The host at 127.0.0.1:7400 shows another certificate than the one pinned when paired: refusing it"));
    EXPECT_EQ(other.events.count("auth Phone 0"), 0);
}

// ---- openssl s_client on the wire ----

std::vector<std::string> sClient(const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(kPort)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

TEST_F(RemoteLinkTest, TLSVersionsAndTheGeneratedCertificate)
{
    Host host(storeName());
    ASSERT_NE(EPRemoteManagerGetCertificatePEM(host.manager), nullptr);
    {
        Child old(sClient({"-tls1_1"}));
        old.closeInput();
        std::string out;
        old.readToEnd(out);
        EXPECT_NE(old.wait(), 0) << "TLS 1.1 must be refused";
    }
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        Child modern(sClient({version, "-showcerts"}));
        modern.closeInput();
        std::string out;
        ASSERT_TRUE(modern.readToEnd(out));
        EXPECT_EQ(modern.wait(), 0) << version;
        std::string pem = EPRemoteManagerGetCertificatePEM(host.manager);
        EXPECT_NE(out.find(pem.substr(0, pem.find("-----END"))), std::string::npos) << version;
        EXPECT_NE(out.find("Mirrovane Remote Host"), std::string::npos);
    }
    // The key is kept 0600 beside the stores.
    struct stat st;
    std::string key = std::string(TWKVStoreGetDirectory()) + "/EPRemoteHostKey.pem";
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RemoteLinkTest, AKeyOthersMayReadIsRefused)
{
    {
        Host first(storeName());
    } // the identity exists
    std::string key = std::string(TWKVStoreGetDirectory()) + "/EPRemoteHostKey.pem";
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    {
        Host host(storeName());
        EXPECT_EQ(EPRemoteManagerGetCertificatePEM(host.manager), nullptr);
        Child refused(sClient({"-tls1_2"}));
        refused.closeInput();
        std::string out;
        refused.readToEnd(out);
        EXPECT_NE(refused.wait(), 0);
    }
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    Host again(storeName());
    EXPECT_NE(EPRemoteManagerGetCertificatePEM(again.manager), nullptr);
}

TEST_F(RemoteLinkTest, AnIdleConnectionNeitherBlocksHandshakesNorOutlivesItsDeadline)
{
    // The deadline leaves a loaded machine room for s_client's own handshake.
    Host host(storeName(), 6000);
    Child idle(
        {"socat", "-", "TCP:127.0.0.1:" + std::to_string(kPort)}); // holds its input open, sends nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Child modern(sClient({"-tls1_2", "-quiet"}));
    Bytes hello = {0x04, 0x04, 0x00, 0x00, 0x01};
    hello.resize(37, 0);
    ASSERT_TRUE(modern.write(hello));
    Bytes got;
    EXPECT_TRUE(modern.read(37, got, 10)) << "the idle connection held the second handshake up";
    // The idle one is closed by the host at its deadline: socat ends.
    EXPECT_NE(idle.wait(40), -1);
    EXPECT_TRUE(LogLines().waitFor("TLS handshake with a remote failed: it took too long"));
}

TEST_F(RemoteLinkTest, ByteExactHandshakeAndCommandsThroughSClient)
{
    Host host(storeName());
    Child peer(sClient({"-tls1_2", "-quiet"}));
    Bytes chello = {0x04, 0x04, 0x00, 0x00, 0x01};
    chello.resize(37, 0);
    ASSERT_TRUE(peer.write(chello));
    Bytes got;
    ASSERT_TRUE(peer.read(37, got));
    Bytes shello = {0x04, 0x04, 0x00, 0x00, 0x02};
    shello.resize(37, 0);
    EXPECT_EQ(got, shello);
    Bytes makeKey = {0x04, 0x04, 0x00, 0x00, 0x03};
    makeKey.resize(5 + 32, 0);
    makeKey.resize(69, 0xFF);
    ASSERT_TRUE(peer.write(makeKey));
    ASSERT_TRUE(peer.read(37, got));
    Bytes keyMade = {0x04, 0x04, 0x00, 0x00, 0x04};
    keyMade.resize(37, 0);
    EXPECT_EQ(got, keyMade);

    auto chunks = [](TSPPacket *p) {
        Bytes all;
        uint8_t chunk[2048];
        for (int i = 0; i < TSPPacketGetChunkCount(p); i++) {
            int n = TSPPacketGetChunk(p, uint32_t(i), chunk, sizeof(chunk));
            all.insert(all.end(), chunk, chunk + n);
        }
        TSPPacketDestroy(&p);
        return all;
    };
    int hellos = LogLines().count("Got command Hello World");
    ASSERT_TRUE(peer.write(chunks(EPRemoteManagerBuildCommandPacket("HelloWorld", nullptr))));
    EXPECT_TRUE(LogLines().waitFor("Got command Hello World", hellos + 1));
    ASSERT_TRUE(
        peer.write(chunks(EPRemoteManagerBuildCommandPacket("kEPRemoteBrowserCommandCD", TWSTR("/")))));
    EXPECT_TRUE(LogLines().waitFor("Ignoring command kEPRemoteBrowserCommandCD from unauthorized remote"));

    // One command packet that never ends: the link goes at the packet cap.
    std::string filler = "{\"cmd\":\"X\",\"data\":\"" + std::string(3u << 20, 'a') + "\"}";
    TSPPacket *endless = nullptr;
    TSPPacketCreate(&endless);
    endless->version = 0;
    TSPPacketSetOpcode(endless, kTSPOpcodeCommand);
    TSPPacketSetPayload(endless, filler.data(), uint32_t(filler.size()));
    Bytes stream = chunks(endless);
    size_t written = 0;
    for (; written < stream.size(); written += 65536) {
        size_t n = std::min<size_t>(65536, stream.size() - written);
        if (::write(peer.in, stream.data() + written, n) != ssize_t(n)) break;
    }
    std::string rest;
    EXPECT_TRUE(peer.readToEnd(rest, 30)) << "the link outlived the packet cap";
    EXPECT_TRUE(LogLines().waitFor("Unreadable TSP data from a remote (-7): dropping the link"));
    EXPECT_EQ(host.events.count("command X"), 0);
}

} // namespace
