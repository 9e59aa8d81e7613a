// The receiver record: defaults, identity, merging, lists and the stored forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mdns/MVDevice.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

namespace {

TWString *str(const char *text) { return TWStringWithCString(text, uint32_t(std::strlen(text))); }

void set(MVDevice *d, void (*setter)(MVDevice *, TWString *), const char *value)
{
    TWString *s = str(value);
    setter(d, s);
    TWStringRelease(s);
}

std::string text(const TWString *s) { return s ? TWStringCString(s) : "(null)"; }

struct Device {
    MVDevice *d;
    explicit Device(uint32_t protocols = 7, const char *address = nullptr, const char *ip = nullptr,
                    const char *id = nullptr, const char *name = nullptr)
        : d(MVDeviceCreate())
    {
        d->supportedProtocols = protocols;
        if (address) set(d, MVDeviceSetAddress, address);
        if (ip) set(d, MVDeviceSetIPAddress, ip);
        if (id) set(d, MVDeviceSetDeviceId, id);
        if (name) set(d, MVDeviceSetName, name);
    }
    ~Device() { MVDeviceRelease(d); }
    MVDevice *operator->() { return d; }
};

} // namespace

TEST(MVDevice, Defaults)
{
    Device d;
    EXPECT_EQ(d->referenceCount.load(), 1);
    EXPECT_EQ(d->mirroringPort, 7000);
    EXPECT_EQ(d->audioPort, 0);
    EXPECT_EQ(d->mediaPort, 7000);
    EXPECT_EQ(d->supportedProtocols, 7u);
    EXPECT_TRUE(d->audioEnabled);
    EXPECT_FLOAT_EQ(d->volumeLevel, -15.0f);
    EXPECT_FLOAT_EQ(d->underscan, 0.0f);
    EXPECT_EQ(d->audioModes, 1u);
    EXPECT_EQ(d->maxMediaResWidth, 1920);
    EXPECT_EQ(d->maxMediaResHeight, 1080);
    EXPECT_EQ(d->deviceType, 0);
    EXPECT_EQ(d->name, nullptr);
    EXPECT_FALSE(d->isVisible);
}

TEST(MVDevice, AddressAndIdentifier)
{
    Device ipOnly(7, nullptr, "10.0.0.5");
    EXPECT_EQ(text(MVDeviceGetIdentifier(ipOnly.d)), "10.0.0.5");
    EXPECT_EQ(text(MVDeviceGetAddress(ipOnly.d)), "10.0.0.5");

    Device full(7, "tv.local", "10.0.0.6", "aabbccddeeff");
    EXPECT_EQ(text(MVDeviceGetIdentifier(full.d)), "aabbccddeeff");
    EXPECT_EQ(text(MVDeviceGetAddress(full.d)), "10.0.0.6"); // the IP address before the host name
    set(full.d, MVDeviceSetRouterAddress, "192.168.1.1");
    EXPECT_EQ(text(MVDeviceGetAddress(full.d)), "10.0.0.6");
    full->useRouterAddress = true;
    EXPECT_EQ(text(MVDeviceGetAddress(full.d)), "192.168.1.1");
}

TEST(MVDevice, SettersKeepEqualValuesAndReleaseOldOnes)
{
    Device d(7, "tv.local");
    TWString *first = d->address;
    set(d.d, MVDeviceSetAddress, "tv.local");
    EXPECT_EQ(d->address, first); // an equal text leaves the field alone
    TWString *id = str("abc");
    MVDeviceSetDeviceId(d.d, id);
    EXPECT_EQ(TWObjectGetRetainCount(id), 2);
    MVDeviceSetDeviceId(d.d, nullptr);
    EXPECT_EQ(TWObjectGetRetainCount(id), 1);
    EXPECT_EQ(d->deviceId, nullptr);
    TWStringRelease(id);
}

TEST(MVDevice, ConnectionStates)
{
    struct Case {
        bool mirroring, waiting, active, error, connected, connecting;
    } cases[] = {
        {true, false, true, false, true, false},
        {true, true, true, false, false, true}, // waiting on a password: not yet connected
        {true, true, false, false, false, false},
        {false, false, true, true, false, false},
        {false, false, true, false, false, true},
    };
    for (const Case &c : cases) {
        Device d;
        d->mirroringConnected = c.mirroring;
        d->waitingOnPassword = c.waiting;
        d->isActive = c.active;
        d->hasError = c.error;
        EXPECT_EQ(MVDeviceIsConnected(d.d), c.connected);
        EXPECT_EQ(MVDeviceIsConnecting(d.d), c.connecting);
    }
}

TEST(MVDevice, PreferredAudioMode)
{
    struct {
        uint32_t modes, expected;
    } cases[] = {{1, 16}, {28, 16}, {6, 4}, {0x20, 32}, {2, 2}, {8 | 2, 8}, {0, 16}};
    for (auto c : cases) {
        Device d;
        d->audioModes = c.modes;
        EXPECT_EQ(MVDeviceGetAudioMode(d.d), c.expected) << c.modes;
    }
}

TEST(MVDevice, Equality)
{
    struct Case {
        uint32_t protocolsA;
        const char *addressA, *ipA, *idA;
        uint32_t protocolsB;
        const char *addressB, *ipB, *idB;
        bool equal;
    } cases[] = {
        {0x88, "h.local", nullptr, nullptr, 0x7, "h.local", nullptr, nullptr, false}, // Cast vs AirPlay
        {0x7, nullptr, "10.0.0.2", nullptr, 0x1, nullptr, "10.0.0.2", nullptr, true},
        {0x7, "a.local", "10.0.0.2", nullptr, 0x7, "b.local", "10.0.0.2", nullptr, false}, // addresses decide first
        {0x7, nullptr, nullptr, "id1", 0x2, "b.local", nullptr, "id1", true},
        {0x7, nullptr, nullptr, "id1", 0x7, nullptr, nullptr, "id2", false},
        {0x7, nullptr, nullptr, nullptr, 0x7, nullptr, nullptr, nullptr, false},
        {0x80, "c.local", nullptr, nullptr, 0x80, "c.local", nullptr, nullptr, true},  // neither Cast video nor AirPlay
        {0x7, "h.local", nullptr, nullptr, 0x107, "h.local", nullptr, nullptr, false}, // TSP differs
        {0x88, "h.local", nullptr, nullptr, 0x8, "h.local", nullptr, nullptr, true},
    };
    for (const Case &c : cases) {
        Device a(c.protocolsA, c.addressA, c.ipA, c.idA), b(c.protocolsB, c.addressB, c.ipB, c.idB);
        EXPECT_EQ(MVDeviceEquals(a.d, b.d), c.equal) << std::hex << c.protocolsA << " vs " << c.protocolsB;
        EXPECT_EQ(MVDeviceEquals(b.d, a.d), c.equal);
    }
    Device same;
    EXPECT_TRUE(MVDeviceEquals(same.d, same.d));
}

TEST(MVDevice, Merge)
{
    Device target(0x7, "tv.local", nullptr, "aabb", "Old");
    TWData *txt = TWDataWithBytes("\x05" "a=b=c", 6);
    MVDeviceSetMirroringTxtRecord(target.d, txt);
    target->airplayEncryptionTypes = 0x2;
    target->features = 0x1234;
    target->isLegacyAirPlay = true;

    Device source(0x1, nullptr, "10.0.0.9", "other", "New");
    TWData *otherTxt = TWDataWithBytes("\x03" "x=y", 4);
    MVDeviceSetMirroringTxtRecord(source.d, otherTxt);
    MVDeviceSetAudioTxtRecord(source.d, otherTxt);
    source->audioPort = 5000;
    source->mirroringPort = 7100;
    source->airplayEncryptionTypes = 0x8;
    source->features = 0;
    source->browseGeneration = 4;
    source->audioModes = 6;

    MVDeviceUpdateIfIneeded(target.d, source.d);
    EXPECT_EQ(text(target->name), "New");
    EXPECT_EQ(text(target->address), "tv.local"); // the source has none
    EXPECT_EQ(text(target->ipAddress), "10.0.0.9");
    EXPECT_EQ(text(target->deviceId), "aabb"); // never merged
    EXPECT_EQ(target->mirroringTxtRecord, txt); // kept: the target had one
    EXPECT_EQ(target->audioTxtRecord, otherTxt);
    EXPECT_EQ(target->audioPort, 5000);
    EXPECT_EQ(target->mirroringPort, 7100);
    EXPECT_EQ(target->browseGeneration, 4);
    EXPECT_EQ(target->audioModes, 6u);
    EXPECT_EQ(target->features, 0x1234); // a zero never overwrites
    EXPECT_TRUE(target->isLegacyAirPlay);
    EXPECT_EQ(target->supportedProtocols, 0x7u);
    EXPECT_EQ(target->airplayEncryptionTypes, 0x2u);
    TWObjectRelease(txt);
    TWObjectRelease(otherTxt);

    // A Cast record merged into an AirPlay-marked record leaves only the Cast bit.
    Device airplay(0x7, "h.local"), cast(0x88, "h.local");
    MVDeviceUpdateIfIneeded(airplay.d, cast.d);
    EXPECT_EQ(airplay->supportedProtocols, 0x8u);
}

TEST(MVDevice, CopyLeavesPerRecordStateBehind)
{
    Device d(0x7, "tv.local", "10.0.0.1", "id", "TV");
    d->audioModes = 6;
    d->statusFlags = 4;
    d->isResolving = true;
    d->probed = true;
    d->isVisible = true;
    d->volumeLevel = -7.5f;
    set(d.d, MVDeviceSetDisplayName, "Shown");
    MVDevice *copy = MVDeviceCopy(d.d);
    EXPECT_NE(copy->name, d->name); // a copy, not the same object
    EXPECT_EQ(text(copy->name), "TV");
    EXPECT_EQ(text(copy->ipAddress), "10.0.0.1");
    EXPECT_EQ(copy->audioModes, 1u);
    EXPECT_EQ(copy->statusFlags, 0u);
    EXPECT_FALSE(copy->isResolving);
    EXPECT_FALSE(copy->probed);
    EXPECT_TRUE(copy->isVisible);
    EXPECT_FLOAT_EQ(copy->volumeLevel, -7.5f);
    EXPECT_EQ(copy->displayName, nullptr);
    MVDeviceRelease(copy);
}

TEST(MVDevice, Lists)
{
    Device tv(0x7, "tv.local", "10.0.0.1", "aa", "Living Room");
    Device speaker(0x1, "sp.local", "10.0.0.2", "bb", "Bathroom");
    Device cast(0x88, "tv.local", "10.0.0.1", "cc", "Kitchen");
    TWList *list = nullptr;
    list = MVDeviceAppend(list, tv.d);
    list = MVDeviceAppend(list, speaker.d);
    list = MVDevicePrepend(list, cast.d);
    EXPECT_EQ(tv->referenceCount.load(), 2);

    EXPECT_EQ(TWListGetMVDeviceForAddress(list, "10.0.0.2"), speaker.d);
    EXPECT_EQ(TWListGetMVDeviceForAddress(list, "tv.local"), cast.d); // first in the list
    EXPECT_EQ(TWListGetMVDeviceForAddress(list, nullptr), nullptr);
    EXPECT_EQ(TWListGetDeviceForDeviceId(list, "bb"), speaker.d);
    EXPECT_EQ(TWListGetMVDeviceForName(list, "Living Room"), tv.d);
    EXPECT_EQ(TWListGetMVDeviceWithInfo(list, "tv.local", nullptr, nullptr, 0x7), tv.d);
    EXPECT_EQ(TWListGetMVDeviceWithInfo(list, "tv.local", nullptr, nullptr, 0x3), nullptr);
    EXPECT_EQ(TWListGetMVDeviceWithInfoMirroring(list, nullptr, nullptr, "cc", 0xA), cast.d);
    EXPECT_EQ(TWListGetMVDeviceWithInfoMirroring(list, nullptr, nullptr, "cc", 0x2), nullptr);
    EXPECT_EQ(MVDeviceListIndexOfDevice(list, speaker.d), 2);

    Device probe(0x3, nullptr, "10.0.0.1");
    EXPECT_EQ(TWListGetMatchingDevice(list, probe.d), tv.d); // the Cast record never matches AirPlay

    // Removing without releasing leaves the record to its other holders.
    list = MVDeviceRemoveFromList(list, probe.d, false);
    EXPECT_EQ(TWListCount(list), 2u);
    EXPECT_EQ(tv->referenceCount.load(), 2);
    MVDeviceRelease(tv.d);
    list = MVDeviceRemoveFromList(list, speaker.d, true);
    EXPECT_EQ(speaker->referenceCount.load(), 1);
    EXPECT_EQ(TWListCount(list), 1u);
    list = MVDeviceRemoveFromList(list, probe.d, true); // nothing equal left: unchanged
    EXPECT_EQ(TWListCount(list), 1u);

    list = MVDeviceAppend(list, speaker.d);
    list = TWListSortUsingFunction(list, MVDeviceNameCompare, nullptr);
    EXPECT_EQ(list->data, speaker.d); // Bathroom before Kitchen
    for (TWList *n = list; n; n = n->next) MVDeviceRelease(static_cast<MVDevice *>(n->data));
    TWListDestroy(list);
}

TEST(MVDevice, RecentDeviceRoundTrip)
{
    Device d(0x7, "tv.local", "10.0.0.1", "aabbcc", "Living Room");
    d->deviceType = 13;
    d->forcedProtocol = 3;
    d->airplayEncryptionTypes = 0x8000000A;
    d->audioPort = 7000;
    d->mirroringPort = 7100;
    d->mediaPort = 7001;
    d->underscan = 0.05f;
    d->volumeLevel = -144.0f;
    d->isVolumeLevelManual = true;
    d->audioEnabled = false;
    d->previouslyConnected = true;
    d->maxMediaResWidth = 3840;
    d->maxMediaResHeight = 2160;
    TWDictionary *dict = MVDeviceRecentDeviceDict(d.d);
    MVDevice *back = MVDeviceCreateWithRecentDeviceDict(dict);
    TWObjectRelease(dict);
    EXPECT_TRUE(back->recentDevice);
    EXPECT_EQ(back->deviceType, 13);
    EXPECT_EQ(back->supportedProtocols, 0x7u);
    EXPECT_EQ(back->forcedProtocol, 3);
    EXPECT_EQ(back->airplayEncryptionTypes, 0x8000000Au);
    EXPECT_EQ(back->audioPort, 7000);
    EXPECT_EQ(back->mirroringPort, 7100);
    EXPECT_EQ(back->mediaPort, 7001);
    EXPECT_FLOAT_EQ(back->underscan, 0.05f);
    EXPECT_FLOAT_EQ(back->volumeLevel, -144.0f);
    EXPECT_TRUE(back->isVolumeLevelManual);
    EXPECT_FALSE(back->audioEnabled);
    EXPECT_TRUE(back->previouslyConnected);
    EXPECT_EQ(back->maxMediaResWidth, 3840);
    EXPECT_EQ(back->maxMediaResHeight, 2160);
    EXPECT_EQ(text(back->name), "Living Room");
    EXPECT_EQ(text(back->address), "tv.local");
    EXPECT_EQ(text(back->ipAddress), "10.0.0.1");
    EXPECT_EQ(text(back->deviceId), "aabbcc");
    MVDeviceRelease(back);

    // Half a resolution is no resolution; no dictionary at all is just a recent record.
    TWDictionary *half = TWDictionaryWithCapacity(1);
    TWNumber *width = TWNumberWithSInt32Value(3840);
    TWString *key = str("maxMediaResWidth");
    TWDictionarySetObjectForKey(half, width, key);
    MVDevice *partial = MVDeviceCreateWithRecentDeviceDict(half);
    EXPECT_EQ(partial->maxMediaResWidth, 1920);
    EXPECT_EQ(partial->maxMediaResHeight, 1080);
    MVDeviceRelease(partial);
    TWObjectRelease(half);
    TWObjectRelease(width);
    TWObjectRelease(key);
    MVDevice *empty = MVDeviceCreateWithRecentDeviceDict(nullptr);
    EXPECT_TRUE(empty->recentDevice);
    EXPECT_EQ(empty->supportedProtocols, 7u);
    MVDeviceRelease(empty);
}

TEST(MVDevice, RemoteDestinationRoundTrip)
{
    Device d(0x88, "cast.local", nullptr, "cc", "Kitchen");
    d->deviceType = 9;
    d->mediaConnected = true;
    d->underscan = 0.05f;
    TWDictionary *dict = MVDeviceRemoteDestinationDict(d.d);
    EXPECT_EQ(TWDictionaryObjectForCKey(dict, "ipAddress"), nullptr); // only texts that are present
    EXPECT_EQ(TWNumberSInt32Value(TWDictionaryObjectForCKey(dict, "supportedProtocols")), 0x88);
    MVDevice *back = MVDeviceCreateWithRemoteDestinationDict(dict);
    TWObjectRelease(dict);
    EXPECT_EQ(back->deviceType, 9);
    EXPECT_EQ(back->supportedProtocols, 0x88u);
    EXPECT_TRUE(back->mediaConnected);
    EXPECT_FLOAT_EQ(back->underscan, 0.05f);
    EXPECT_EQ(text(back->name), "Kitchen");
    EXPECT_EQ(text(back->deviceId), "cc");
    MVDeviceRelease(back);
}
