// The portable half of discovery, driven the way the daemon back end drives
// it: browse events and resolve results in, classified and merged receivers
// out. No daemon is involved.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "mdns/TWMDNSEnumerateInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWString.h"

namespace {

std::string text(const TWString *s) { return s ? TWStringCString(s) : "(null)"; }

std::vector<uint8_t> txt(std::initializer_list<const char *> items)
{
    std::vector<uint8_t> out;
    for (const char *item : items) {
        const size_t length = std::strlen(item);
        out.push_back(uint8_t(length));
        for (size_t i = 0; i < length; i++) out.push_back(uint8_t(item[i]));
    }
    return out;
}

struct Discovery : ::testing::Test {
    TWMDNSEnumerate *e = TWMDNSEnumerateCreate(nullptr, nullptr);
    ~Discovery() override { TWMDNSEnumerateDestroy(e); }

    MVDevice *record(const char *type, const char *instance)
    {
        auto &index = e->byInstance[TWMDNSKindForType(type)];
        auto at = index.find(instance);
        return at == index.end() ? nullptr : at->second;
    }
    MVDevice *found(const char *type, const char *instance, const char *host, uint16_t port,
                    const std::vector<uint8_t> &record_txt, const char *ip = "10.0.0.7")
    {
        TWMDNSHandleNewService(e, true, false, 1, instance, type, "local.", nullptr);
        MVDevice *r = record(type, instance);
        EXPECT_NE(r, nullptr);
        if (r) TWMDNSHandleResolved(e, r, type, host, port, record_txt.data(), uint16_t(record_txt.size()), ip);
        return r;
    }
    void gone(const char *type, const char *instance)
    {
        TWMDNSHandleNewService(e, false, false, 1, instance, type, "local.", nullptr);
    }
    std::vector<MVDevice *> merged()
    {
        std::vector<MVDevice *> out;
        for (TWList *n = TWMDNSEnumerateGetDevices(e); n; n = n->next) out.push_back(static_cast<MVDevice *>(n->data));
        return out;
    }
};

} // namespace

TEST_F(Discovery, AirPlayAndAudioServicesOfOneReceiverMerge)
{
    found("_raop._tcp.", "AABBCCDDEEFF@Living Room", "tv.local", 5000,
          txt({"am=AppleTV3,2", "cn=0,1,2", "et=0,3,5", "vs=220.68", "sf=0x44"}));
    found("_airplay._tcp.", "Living Room", "tv.local", 7000,
          txt({"deviceid=AA:BB:CC:DD:EE:FF", "features=0x5A7FFFF7,0x1E", "model=AppleTV3,2", "srcvers=220.68"}));
    auto list = merged();
    ASSERT_EQ(list.size(), 1u);
    MVDevice *d = list[0];
    EXPECT_EQ(text(d->name), "Living Room");
    EXPECT_EQ(d->supportedProtocols, 0x7u);
    EXPECT_EQ(d->deviceType, 5);
    EXPECT_EQ(text(d->deviceId), "aabbccddeeff");
    EXPECT_EQ(d->audioPort, 5000);
    EXPECT_EQ(d->mirroringPort, 7000);
    EXPECT_EQ(d->mediaPort, 7000);
    EXPECT_EQ(text(d->address), "tv.local");
    EXPECT_EQ(text(d->ipAddress), "10.0.0.7");
    EXPECT_EQ(d->features, 0x1E5A7FFFF7); // the second part is the high half
    EXPECT_EQ(d->audioModes, 2u | 4u | 8u);
    EXPECT_EQ(d->airplayEncryptionTypes, (1u << 0) | (1u << 3) | (1u << 5));
    EXPECT_DOUBLE_EQ(d->sourceVersion, 220.68);
    // The merged entry is a copy: the service records stay the enumerator's own.
    EXPECT_NE(d, record("_airplay._tcp.", "Living Room"));
}

// Receivers that share a host (two receiver programs on one computer, a
// speaker and its group on one Cast device) are told apart by their device
// ids; each one's own services still merge.
TEST_F(Discovery, ReceiversSharingAHostStayApart)
{
    found("_airplay._tcp.", "Living Room", "host.local", 7000, txt({"deviceid=AA:BB:CC:DD:EE:FF"}));
    found("_raop._tcp.", "AABBCCDDEEFF@Living Room", "host.local", 5000, txt({"cn=0,1"}));
    found("_airplay._tcp.", "Bedroom", "host.local", 7100, txt({"deviceid=11:22:33:44:55:66"}));
    found("_raop._tcp.", "112233445566@Bedroom", "host.local", 5100, txt({"cn=1"}));
    found("_googlecast._tcp.", "Speaker-1", "host.local", 8009, txt({"id=0a0b", "fn=Speaker"}));
    found("_googlecast._tcp.", "Group-2", "host.local", 32187, txt({"id=0c0d", "fn=Everywhere"}));
    auto list = merged();
    ASSERT_EQ(list.size(), 4u);
    // Sorted by name.
    EXPECT_EQ(text(list[0]->name), "Bedroom");
    EXPECT_EQ(text(list[0]->deviceId), "112233445566");
    EXPECT_EQ(list[0]->mirroringPort, 7100);
    EXPECT_EQ(list[0]->audioPort, 5100);
    EXPECT_EQ(text(list[1]->name), "Everywhere");
    EXPECT_EQ(list[1]->mediaPort, 32187);
    EXPECT_EQ(text(list[2]->name), "Living Room");
    EXPECT_EQ(list[2]->mirroringPort, 7000);
    EXPECT_EQ(list[2]->audioPort, 5000);
    EXPECT_EQ(text(list[3]->name), "Speaker");
    EXPECT_EQ(list[3]->mediaPort, 8009);
}

TEST_F(Discovery, AudioOnlyReceiverStandsAlone)
{
    MVDevice *r = found("_raop._tcp.", "112233445566@Kitchen", "speaker.local", 47000, txt({"cn=1", "pw=true"}), "10.0.0.8");
    EXPECT_EQ(r->mirroringPort, 7100);
    found("_airplay._tcp.", "Living Room", "tv.local", 7000, txt({"deviceid=AA:BB"}));
    auto list = merged();
    ASSERT_EQ(list.size(), 2u);
    MVDevice *speaker = list[0];
    EXPECT_EQ(text(speaker->name), "Kitchen");
    EXPECT_EQ(speaker->deviceType, 7);
    EXPECT_EQ(speaker->supportedProtocols, 0x1u);
    EXPECT_EQ(speaker->mirroringPort, 7100);
    EXPECT_EQ(text(speaker->deviceId), "112233445566");
    EXPECT_TRUE(speaker->hasPassword);
    EXPECT_EQ(list[1]->supportedProtocols, 0x7u);
}

TEST_F(Discovery, TxtRules)
{
    struct Case {
        const char *type;
        std::vector<uint8_t> record;
        int32_t deviceType;
        uint32_t protocols;
        int64_t features;
        int32_t width;
        bool pin, legacy;
    } cases[] = {
        {"_airplay._tcp.", txt({}), 5, 0x7, 0, 1920, false, false},
        {"_airplay._tcp.", txt({"features=0x5A7FFFF7"}), 5, 0x7, 0x5A7FFFF7, 1920, false, false},
        {"_airplay._tcp.", txt({"features=0x5A7FFFF7,0x1E"}), 5, 0x7, 0x1E5A7FFFF7, 1920, false, false},
        {"_airplay._tcp.", txt({"features=0x5A7FFFF7,0x1E,0x1"}), 5, 0x7, 0, 1920, false, false},
        {"_airplay._tcp.", txt({"ft=0x200"}), 7, 0x1, 0x200, 1920, false, false},
        {"_airplay._tcp.", txt({"model=AppleTV6,2"}), 5, 0x7, 0, 3840, false, false},
        {"_airplay._tcp.", txt({"model=AppleTV5,3"}), 5, 0x7, 0, 1920, false, false},
        {"_airplay._tcp.", txt({"model=AudioAccessory5,1"}), 12, 0x1, 0, 1920, false, false},
        {"_airplay._tcp.", txt({"manufacturer=Sonos"}), 7, 0x1, 0, 1920, false, false},
        {"_airplay._tcp.", txt({"manufacturer=Acme", "features=0x5A7FFFF7"}), 13, 0x7, 0x5A7FFFF7, 1920, false, false},
        {"_airplay._tcp.", txt({"manufacturer=Apple Inc.", "features=0x5A7FFFF7"}), 5, 0x7, 0x5A7FFFF7, 1920, false, false},
        {"_airplay._tcp.", txt({"rmodel=MacBookPro16,1"}), 1, 0x7, 0, 1920, false, true},
        {"_airplay._tcp.", txt({"rmodel=MacPro7,1"}), 11, 0x7, 0, 1920, false, true},
        {"_airplay._tcp.", txt({"rmodel=PC"}), 3, 0x7, 0, 1920, false, true},
        {"_airplay._tcp.", txt({"rmodel=Android"}), 6, 0x7, 0, 1920, false, true},
        {"_airplay._tcp.", txt({"rmodel=Linux"}), 4, 0x7, 0, 1920, false, true},
        {"_airplay._tcp.", txt({"pin=true"}), 5, 0x7, 0, 1920, true, false},
        {"_airplay._tcp.", txt({"pin=0"}), 5, 0x7, 0, 1920, false, false},
        {"_raop._tcp.", txt({"am=AirPort10,115"}), 7, 0x1, 0, 1920, false, false},
        {"_raop._tcp.", txt({"am=AppleTV3,2"}), 5, 0x7, 0, 1920, false, false},
        {"_raop._tcp.", txt({"am=AudioAccessory1,1"}), 12, 0x1, 0, 1920, false, false},
        {"_raop._tcp.", txt({"am="}), 5, 0x7, 0, 1920, false, false}, // an empty value counts as absent, the key does not
        {"_googlecast._tcp.", txt({"md=Chromecast"}), 9, 0x88, 0, 1920, false, false},
        {"_googlecast._tcp.", txt({"md=Chromecast Audio"}), 7, 0x80, 0, 1920, false, false},
        {"_googlecast._tcp.", txt({"md=LG Music Flow H5"}), 7, 0x80, 0, 1920, false, false},
        {"_googlecast._tcp.", txt({"md=Chromecast Ultra"}), 9, 0x88, 0, 3840, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string instance = "AABBCCDDEE" + std::to_string(10 + n++) + "@Receiver";
        MVDevice *r = found(c.type, instance.c_str(), "h.local", 7000, c.record);
        ASSERT_NE(r, nullptr);
        SCOPED_TRACE(c.type + std::string(" case ") + std::to_string(n));
        EXPECT_EQ(r->deviceType, c.deviceType);
        EXPECT_EQ(r->supportedProtocols, c.protocols);
        EXPECT_EQ(r->features, c.features);
        EXPECT_EQ(r->maxMediaResWidth, c.width);
        EXPECT_EQ(r->hasPin, c.pin);
        EXPECT_EQ(r->isLegacyAirPlay, c.legacy);
    }
}

// The audio codecs (cn: 0 L16, 1 ALAC, 2 AAC, 3 AAC-ELD) and encryption types
// (et: bit numbers below 32) of an audio service, at and past their ranges:
// numbers outside them, and parts that are not whole numbers, are skipped.
TEST_F(Discovery, TxtCodecAndEncryptionRanges)
{
    struct Case {
        const char *cn;
        uint32_t audioModes;
        const char *et;
        uint32_t encryption;
    } cases[] = {
        {"cn=0", 2, "et=0", 1u << 0},
        {"cn=3", 16, "et=31", 1u << 31},
        {"cn=0,1,2,3", 2 | 4 | 8 | 16, "et=0,31", (1u << 0) | (1u << 31)},
        {"cn=4", 0, "et=32", 0},
        {"cn=-1", 0, "et=-1", 0},
        {"cn=3,4", 16, "et=1,32", 1u << 1},
        {"cn=1x,2", 8, "et=4x,4", 1u << 4},
        {"cn=", 1, "et=", 0},  // an empty value counts as absent: codecs unknown
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string instance = "A0B0C0D0E0" + std::to_string(10 + n++) + "@Speaker";
        MVDevice *r = found("_raop._tcp.", instance.c_str(), "s.local", 5000, txt({c.cn, c.et}));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->audioModes, c.audioModes) << c.cn;
        EXPECT_EQ(r->airplayEncryptionTypes, c.encryption) << c.et;
    }
}

TEST_F(Discovery, CastReceiver)
{
    MVDevice *r = found("_googlecast._tcp.", "Chromecast-Ultra-1234", "cast.local", 8009,
                        txt({"id=A1:B2:C3", "md=Chromecast Ultra", "fn=Bedroom TV"}), "10.0.0.9");
    EXPECT_EQ(text(r->name), "Bedroom TV");
    EXPECT_EQ(text(r->deviceId), "a1b2c3");
    EXPECT_EQ(r->audioModes, 0x20u);
    EXPECT_FLOAT_EQ(r->underscan, 0.05f);
    EXPECT_EQ(r->mirroringPort, 8009);
    EXPECT_EQ(r->audioPort, 8009);
    // An AirPlay receiver on the same host is a receiver of its own.
    found("_airplay._tcp.", "Bedroom", "cast.local", 7000, txt({}), "10.0.0.9");
    ASSERT_EQ(merged().size(), 2u);

    // The renamed record is still found by its instance name when it goes.
    gone("_googlecast._tcp.", "Chromecast-Ultra-1234");
    EXPECT_FALSE(r->isVisible);
    auto list = merged();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(text(list[0]->name), "Bedroom");
}

TEST_F(Discovery, VanishedServiceKeepsItsRecord)
{
    found("_raop._tcp.", "AABBCCDDEEFF@Living Room", "tv.local", 5000, txt({"am=AppleTV3,2"}));
    MVDevice *airplay = found("_airplay._tcp.", "Living Room", "tv.local", 7000, txt({}));
    ASSERT_EQ(merged().size(), 1u);
    gone("_airplay._tcp.", "Living Room");
    MVDevice *raop = record("_raop._tcp.", "AABBCCDDEEFF@Living Room");
    for (MVDevice *r : {airplay, raop}) {
        EXPECT_FALSE(r->isVisible);
        EXPECT_FALSE(r->isResolving);
        EXPECT_EQ(r->address, nullptr);
    }
    EXPECT_EQ(merged().size(), 0u);
    // Announced again, the same record comes back and is resolved anew.
    found("_airplay._tcp.", "Living Room", "tv.local", 7000, txt({}));
    EXPECT_EQ(record("_airplay._tcp.", "Living Room"), airplay);
    EXPECT_EQ(merged().size(), 1u);
}

TEST_F(Discovery, StaleRecordsGoAtTheEndOfABatch)
{
    e->browseCount = 1;
    MVDevice *old = found("_airplay._tcp.", "Old", "old.local", 7000, txt({}), "10.0.0.1");
    e->browseCount = 2;
    MVDevice *fresh = found("_airplay._tcp.", "Fresh", "fresh.local", 7000, txt({}), "10.0.0.2");
    EXPECT_TRUE(old->isVisible);
    TWMDNSHandleNewService(e, true, true, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(old->isVisible);
    EXPECT_EQ(old->address, nullptr);
    EXPECT_TRUE(fresh->isVisible);
}

TEST_F(Discovery, AudioServiceWithoutReceiverNameIsIgnored)
{
    TWMDNSHandleNewService(e, true, false, 1, "NoAtSign", "_raop._tcp.", "local.", nullptr);
    TWMDNSHandleNewService(e, true, false, 1, "a@b@c", "_raop._tcp.", "local.", nullptr);
    EXPECT_EQ(e->services[kTWMDNSKindRAOP], nullptr);
}

TEST_F(Discovery, StoredTxtRecord)
{
    MVDevice *d = MVDeviceCreate();
    std::vector<uint8_t> record = txt({"deviceid=AA:BB:CC", "rmodel=Macmini9,1", "srcvers=366.0", "pw=1"});
    TWData *data = TWDataWithBytes(record.data(), uint32_t(record.size()));
    TWString *base64 = TWDataBase64EncodedString(data);
    EXPECT_TRUE(TWMDNSParseMirroringMDNSRecord(d, base64));
    EXPECT_EQ(text(d->deviceId), "aabbcc");
    EXPECT_EQ(d->deviceType, 2);
    EXPECT_TRUE(d->isLegacyAirPlay);
    EXPECT_TRUE(d->hasPassword);
    EXPECT_DOUBLE_EQ(d->sourceVersion, 366.0);
    TWString *bad = TWStringWithCString("abcde", 5);
    EXPECT_FALSE(TWMDNSParseMirroringMDNSRecord(d, bad));
    EXPECT_FALSE(TWMDNSParseMirroringMDNSRecordData(d, nullptr));
    TWObjectRelease(bad);
    TWObjectRelease(base64);
    TWObjectRelease(data);
    MVDeviceRelease(d);
}

TEST_F(Discovery, DirectAnswersOnlyFromTheAskedAddress)
{
    TWMDNSOpenDirectSocket(e);
    MVDevice *suspect = MVDeviceCreate();
    TWString *address = TWStringWithCString("127.0.0.1", 9);
    MVDeviceSetAddress(suspect, address);
    TWObjectRelease(address);
    const char *types[] = {"_airplay._tcp."};
    TWMDNSEnumerateCheckoutSuspectedDevice(e, suspect, 0x30, types, 1);
    ASSERT_NE(e->queryQueue, nullptr);
    TWMDNSEnumerateCheckoutSuspectedDevice(e, suspect, 0x30, types, 1); // already asked
    EXPECT_EQ(TWListCount(e->queryQueue), 1u);

    // Avahi's answer naming "Living Room" (see the parser's tests).
    const uint8_t reply[] = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0, 8, '_', 'a', 'i', 'r', 'p', 'l', 'a', 'y', 4, '_',
                             't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1, 0xC0, 0x0C, 0, 12, 0, 1, 0, 0,
                             0, 10, 0, 14, 11, 'L', 'i', 'v', 'i', 'n', 'g', ' ', 'R', 'o', 'o', 'm', 0xC0, 0x0C};
    TWMDNSHandleDirectDatagram(e, reply, sizeof(reply), "127.0.0.2");
    EXPECT_EQ(record("_airplay._tcp.", "Living Room"), nullptr);
    EXPECT_EQ(TWListCount(e->queryQueue), 1u);

    TWMDNSHandleDirectDatagram(e, reply, sizeof(reply), "127.0.0.1");
    MVDevice *r = record("_airplay._tcp.", "Living Room");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->supportedProtocols & 0x30, 0x30u);
    EXPECT_TRUE(r->isVisible);
    EXPECT_EQ(e->queryQueue, nullptr);
    EXPECT_EQ(suspect->referenceCount.load(), 1); // the queue let go of it
    TWMDNSCloseDirectSocket(e);
    MVDeviceRelease(suspect);
}
