// The interface side's receiver model: made from discovery dictionaries,
// copied, compared by address and sorted with connected receivers first.
#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <vector>

#include "Mirrovane/MVUIDevice.h"
#include "mdns/MVDevice.h"  // the engine's record of the same name, beside it
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

namespace {

struct Dictionary {
    TWDictionary *d = TWDictionaryWithCapacity(8);
    ~Dictionary() { TWObjectRelease(d); }
    Dictionary &set(TWString *key, TWObject *value)
    {
        TWDictionarySetObjectForKey(d, value, key);
        TWObjectRelease(value);
        return *this;
    }
    Dictionary &text(TWString *key, const char *value) { return set(key, TWStringWithCString(value, 0)); }
    Dictionary &number(TWString *key, int32_t value) { return set(key, TWNumberWithSInt32Value(value)); }
};

MVUI::MVDevice Receiver(const char *name, bool audio, bool video = false, bool media = false)
{
    MVUI::MVDevice device;
    device.setName(QString::fromUtf8(name));
    device.setAddress(QStringLiteral("10.0.0.") + QString::fromUtf8(name));
    device.setIsAudioConnected(audio);
    device.setIsVideoConnected(video);
    device.setIsMediaConnected(media);
    return device;
}

} // namespace

TEST(UIDevice, FromADiscoveryDictionary)
{
    Dictionary full;
    full.text(kTWMDNSDeviceAddress(), "192.168.1.20")
        .text(kTWMDNSName(), "Living Room")
        .number(kTWMDNSDeviceType(), -3)
        .number(kTWMDNSAudioPort(), 5000)
        .number(kTWMDNSMirroringPort(), 7100)
        .number(kTWMDNSPin(), 1)
        .number(kTWMDNSPassword(), 0);
    const MVUI::MVDevice device(full.d);
    EXPECT_EQ(device.address(), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(device.name(), QStringLiteral("Living Room"));
    EXPECT_EQ(device.deviceType(), -3);
    EXPECT_EQ(device.audioPort(), 5000);
    EXPECT_EQ(device.mirroringPort(), 7100);
    EXPECT_TRUE(device.hasPin());
    EXPECT_FALSE(device.hasPassword());
    EXPECT_FALSE(device.isConnected());
    EXPECT_EQ(device.audioState(), 0);

    // Optional entries missing (with or without the type), or of the wrong
    // kind, leave their properties at 0.
    Dictionary partial, noType, wrong;
    partial.text(kTWMDNSDeviceAddress(), "a").text(kTWMDNSName(), "A").number(kTWMDNSDeviceType(), 2);
    noType.text(kTWMDNSDeviceAddress(), "b").text(kTWMDNSName(), "B");
    wrong.number(kTWMDNSDeviceAddress(), 4).text(kTWMDNSName(), "C").text(kTWMDNSMirroringPort(), "7100");
    for (const Dictionary *d : {&partial, &noType, &wrong}) {
        const MVUI::MVDevice other(d->d);
        EXPECT_EQ(other.mirroringPort(), 0);
        EXPECT_EQ(other.audioPort(), 0);
        EXPECT_FALSE(other.hasPin());
    }
    EXPECT_EQ(MVUI::MVDevice(noType.d).deviceType(), 0);
    EXPECT_TRUE(MVUI::MVDevice(wrong.d).address().isEmpty());
}

TEST(UIDevice, EqualityByAddress)
{
    MVUI::MVDevice a = Receiver("1", false), b = Receiver("1", true);
    b.setName(QStringLiteral("Other name"));
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_TRUE(a == b);
    MVUI::MVDevice none, alsoNone;
    EXPECT_TRUE(none.isEqual(none));
    EXPECT_FALSE(none.isEqual(alsoNone));
    EXPECT_FALSE(none.isEqual(a));
    EXPECT_FALSE(a.isEqual(none));
}

TEST(UIDevice, CopyLeavesTheLiveConnectionsBehind)
{
    MVUI::MVDevice device = Receiver("5", true, true, true);
    device.setSupportedProtocols(0x8 | 0x2);
    device.setAudioState(2);
    device.setHasPassword(true);
    device.setIsRecentDevice(true);
    device.setIsAudioEnabled(true);
    device.setAudioPort(5000);
    const MVUI::MVDevice copy = device.copy();
    EXPECT_FALSE(copy.isAudioConnected());
    EXPECT_FALSE(copy.isVideoConnected());
    EXPECT_TRUE(copy.isMediaConnected());
    EXPECT_EQ(copy.supportedProtocols(), 0);
    EXPECT_EQ(copy.audioState(), 2);
    EXPECT_TRUE(copy.hasPassword());
    EXPECT_TRUE(copy.isRecentDevice());
    EXPECT_TRUE(copy.isAudioEnabled());
    EXPECT_EQ(copy.audioPort(), 5000);
    EXPECT_EQ(copy.name(), device.name());
    EXPECT_TRUE(copy.isEqual(device));
}

TEST(UIDevice, AudioConnectionSetsTheAudioStateOnChangeOnly)
{
    MVUI::MVDevice device;
    device.setAudioState(2);
    device.setIsAudioConnected(true);
    EXPECT_EQ(device.audioState(), 1);
    device.setAudioState(2);
    device.setIsAudioConnected(true); // unchanged: the state stays
    EXPECT_EQ(device.audioState(), 2);
    device.setIsAudioConnected(false);
    EXPECT_EQ(device.audioState(), 0);
}

TEST(UIDevice, ConnectedFirstThenByName)
{
    // Two audio-only receivers once each sorted before the other.
    const MVUI::MVDevice audioB = Receiver("b", true), audioA = Receiver("A", true);
    EXPECT_EQ(audioB.compare(audioA), 1);
    EXPECT_EQ(audioA.compare(audioB), -1);
    EXPECT_EQ(Receiver("x", true).compare(Receiver("y", false)), -1);
    EXPECT_EQ(Receiver("a", false).compare(Receiver("z", false, true)), 1);
    EXPECT_EQ(Receiver("same", false).compare(Receiver("SAME", false)), 0);

    std::vector<MVUI::MVDevice> table = {
        Receiver("Kitchen", false),         Receiver("bedroom", true),        Receiver("Office", false, false, true),
        Receiver("attic", false),           Receiver("Den", true, true, true), Receiver("Cellar", false, true),
        Receiver("Atrium", true),           Receiver("garage", false),
    };
    std::vector<MVUI::MVDevice> reversed(table.rbegin(), table.rend());
    for (auto *list : {&table, &reversed}) {
        std::sort(list->begin(), list->end(), MVUI::MVDevice::lessThan);
        QStringList names;
        for (const MVUI::MVDevice &device : *list) names << device.name();
        EXPECT_EQ(names.join(QLatin1Char(',')),
                  QStringLiteral("Atrium,bedroom,Cellar,Den,Office,attic,garage,Kitchen"));
    }
    // Irreflexive and asymmetric over every pair of the table.
    for (const MVUI::MVDevice &a : table) {
        EXPECT_FALSE(MVUI::MVDevice::lessThan(a, a));
        for (const MVUI::MVDevice &b : table) EXPECT_FALSE(MVUI::MVDevice::lessThan(a, b) && MVUI::MVDevice::lessThan(b, a));
    }
}

TEST(UIDevice, LivesBesideTheEngineRecord)
{
    // Both receiver types of the same name compile in one file.
    static_assert(sizeof(::MVDevice) > 0 && sizeof(MVUI::MVDevice) > 0);
    SUCCEED();
}
