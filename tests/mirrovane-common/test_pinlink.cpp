// Pin Link codes: decoding (kinds, base 30, dotted addresses and the texts
// that must not decode), the receiver record a code stands for, and the
// reverse from an address and a kind.
#include <gtest/gtest.h>

#include <string>

#include "mirrovane-common/MVPinlink.h"
#include "twfoundation/TWString.h"

namespace {

// 192.168.1.20 in base 30 (independently: python3, digits 0-9A-T).
constexpr const char *kCode = "4D0CD36";

struct Decoded {
    bool ok;
    std::string address;
    int32_t kind;
};

Decoded Decode(const char *code)
{
    int32_t kind = -1;
    TWString *address = MVConnectionControllerDecodePinlink(code, &kind);
    Decoded d{address != nullptr, address ? TWStringCString(address) : "", kind};
    TWStringRelease(address);
    return d;
}

TEST(Pinlink, DecodesKindsAndAddresses)
{
    struct Case {
        std::string code;
        std::string address;
        int32_t kind;
    } cases[] = {
        {kCode, "192.168.1.20", 0},
        {std::string("!") + kCode, "192.168.1.20", 1},
        {std::string("@") + kCode, "192.168.1.20", 2},
        {std::string("#") + kCode, "192.168.1.20", 3},
        {std::string("$") + kCode, "192.168.1.20", 4},
        {std::string("%") + kCode, "192.168.1.20", 5},
        {"@4d0cd36", "192.168.1.20", 2},  // either case
        // Skipped prefixes give no kind.
        {std::string("&") + kCode, "192.168.1.20", 0},
        {std::string("(") + kCode, "192.168.1.20", 0},
        {std::string(")") + kCode, "192.168.1.20", 0},
        {std::string("*") + kCode, "192.168.1.20", 0},
        {std::string("^") + kCode, "192.168.1.20", 0},
        // A dotted address is kept as typed.
        {"!10.0.0.7", "10.0.0.7", 1},
        {"0", "0.0.0.0", 0},
    };
    for (const Case &c : cases) {
        Decoded d = Decode(c.code.c_str());
        ASSERT_TRUE(d.ok) << c.code;
        EXPECT_EQ(d.address, c.address) << c.code;
        EXPECT_EQ(d.kind, c.kind) << c.code;
    }
}

TEST(Pinlink, RefusesTextsThatAreNoAddress)
{
    const char *refused[] = {
        "", "@", "&", "!",                       // no address part
        "1.2.3.4/x", "@1.2.3.4/x", "a@b.c.d",    // a path, user info
        "1.2.3.4\r\nHost: x", "!1.2.3.4 ", " 1.2.3.4", "1.2.3.4:80",
        "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "example.com",
        "4D0CD36\r\n", "4D0CD36/", "4D0CDU6", "@@4D0CD36", "&@4D0CD36",
        "192.168.001.20", "ZZZZZZZZ", "4D0CD36 4D0CD36", "5QMCPQG",  // 2^32: past 32 bits
    };
    for (const char *code : refused) EXPECT_FALSE(Decode(code).ok) << code;
    int32_t kind = 9;
    EXPECT_EQ(MVConnectionControllerDecodePinlink(nullptr, &kind), nullptr);
    EXPECT_EQ(kind, 0);
}

TEST(Pinlink, CodeBecomesReceiverRecord)
{
    struct Case {
        std::string code;
        int32_t kind;
        std::string name;
        int32_t mirroring, audio, media;
        double sourceVersion;
        bool legacy;
        uint32_t protocols;
    } cases[] = {
        {std::string("@") + kCode, 2, std::string(kCode) + " (AirPlayV2)", 7000, 7000, 7000, 300.0, false, 7},
        {std::string("!") + kCode, 1, std::string(kCode) + " (AirPlayV1)", 7100, 47000, 7000, 198.0, true, 7},
        {std::string("#") + kCode, 3, std::string(kCode) + " (CastV1)", 8009, 8009, 8009, 0, false, 0x8},
        {std::string("$") + kCode, 4, std::string(kCode) + " (TSP)", 55200, 55200, 55200, 0, false, 0x100},
        {std::string("%") + kCode, 5, std::string(kCode) + " (Mice)", 7250, 7250, 7250, 0, false, 0x200},
        {"!10.0.0.7", 1, "10.0.0.7 (AirPlayV1)", 7100, 47000, 7000, 198.0, true, 7},
    };
    MVDevice *defaults = MVDeviceCreate();
    for (const Case &c : cases) {
        int32_t kind = -1;
        MVDevice *device = MVPinlinkCreateDeviceForCode(c.code.c_str(), &kind);
        ASSERT_NE(device, nullptr) << c.code;
        EXPECT_EQ(kind, c.kind);
        EXPECT_STREQ(TWStringCString(device->name), c.name.c_str());
        EXPECT_STREQ(TWStringCString(device->address), TWStringCString(device->ipAddress));
        EXPECT_EQ(device->deviceType, kMVDeviceTypeTyped);
        EXPECT_EQ(device->forcedProtocol, c.kind);
        EXPECT_EQ(device->mirroringPort, c.mirroring) << c.code;
        EXPECT_EQ(device->audioPort, c.audio) << c.code;
        EXPECT_EQ(device->mediaPort, c.media) << c.code;
        EXPECT_EQ(device->sourceVersion, c.sourceVersion ? c.sourceVersion : defaults->sourceVersion) << c.code;
        EXPECT_EQ(device->isLegacyAirPlay, c.legacy) << c.code;
        EXPECT_EQ(device->supportedProtocols, c.protocols) << c.code;
        MVDeviceRelease(device);
    }

    // No kind: the whole code in the name and the record's default ports.
    std::string skipped = std::string("&") + kCode;
    MVDevice *unknown = MVPinlinkCreateDeviceForCode(skipped.c_str(), nullptr);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(std::string(TWStringCString(unknown->name)), skipped + " (Unknown)");
    EXPECT_EQ(unknown->mirroringPort, defaults->mirroringPort);
    EXPECT_EQ(unknown->audioPort, defaults->audioPort);
    EXPECT_EQ(unknown->supportedProtocols, defaults->supportedProtocols);
    EXPECT_STREQ(TWStringCString(unknown->address), "192.168.1.20");
    MVDeviceRelease(unknown);
    MVDeviceRelease(defaults);

    EXPECT_EQ(MVPinlinkCreateDeviceForCode("a@b.c.d", nullptr), nullptr);
}

TEST(Pinlink, AddressAndKindBecomeCode)
{
    for (int32_t kind = 1; kind <= 5; kind++) {
        TWString *code = MVPinlinkCreateCodeForAddress("192.168.1.20", kind);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(std::string(TWStringCString(code)), std::string(1, "!@#$%"[kind - 1]) + kCode);
        Decoded back = Decode(TWStringCString(code));
        EXPECT_EQ(back.kind, kind);
        EXPECT_EQ(back.address, "192.168.1.20");
        TWStringRelease(code);
    }
    EXPECT_EQ(MVPinlinkCreateCodeForAddress("192.168.1.20", 0), nullptr);
    EXPECT_EQ(MVPinlinkCreateCodeForAddress("192.168.1.20", 6), nullptr);
    EXPECT_EQ(MVPinlinkCreateCodeForAddress("1.2.3.4/x", 2), nullptr);
    EXPECT_EQ(MVPinlinkCreateCodeForAddress("", 2), nullptr);

    const char *const *types = nullptr;
    EXPECT_EQ(MVPinlinkKindServiceTypes(2, &types), 2);
    EXPECT_STREQ(types[0], "_airplay._tcp.");
    EXPECT_STREQ(types[1], "_raop._tcp.");
    EXPECT_EQ(MVPinlinkKindServiceTypes(3, &types), 1);
    EXPECT_STREQ(types[0], "_googlecast._tcp.");
    EXPECT_EQ(MVPinlinkKindServiceTypes(5, &types), 1);
    EXPECT_STREQ(types[0], "_display._tcp.");
    EXPECT_EQ(MVPinlinkKindServiceTypes(4, &types), 0);
    EXPECT_EQ(types, nullptr);
    EXPECT_STREQ(MVPinlinkKindProtocolName(7), "Unknown");
}

}  // namespace
