// Encode and decode of a receiver-information-sized dictionary and of a tree
// of about 1 MiB (binary form), by our codec and by libplist on the same trees.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstring>
#include <string>
#include <vector>

#include "twfoundation/twfoundation.h"

namespace {

void set(TWDictionary *d, const char *key, TWObject *value)
{
    TWString *k = TWStringWithCString(key, 0);
    TWDictionarySetObjectForKey(d, value, k);
    TWObjectRelease(k);
    TWObjectRelease(value);
}

TWString *str(const std::string &s) { return TWStringWithCString(s.c_str(), uint32_t(s.size())); }

// What a receiver answers to GET /info: about 1 KiB in binary form.
TWDictionary *receiverInfo()
{
    TWDictionary *d = TWDictionaryWithCapacity(24);
    set(d, "audioLatencies", [] {
        TWArray *a = TWArrayWithCapacity(2);
        for (int type : {100, 101}) {
            TWDictionary *l = TWDictionaryWithCapacity(4);
            set(l, "audioType", str("default"));
            set(l, "inputLatencyMicros", TWNumberWithUInt32Value(0));
            set(l, "outputLatencyMicros", TWNumberWithUInt32Value(400000));
            set(l, "type", TWNumberWithUInt32Value(uint32_t(type)));
            TWArrayAddObject(a, l);
            TWObjectRelease(l);
        }
        return a;
    }());
    set(d, "deviceID", str("3A:42:7F:00:11:22"));
    set(d, "displays", [] {
        TWArray *a = TWArrayWithCapacity(1);
        TWDictionary *s = TWDictionaryWithCapacity(12);
        set(s, "features", TWNumberWithUInt32Value(14));
        set(s, "height", TWNumberWithUInt32Value(1080));
        set(s, "heightPhysical", TWNumberWithBoolValue(0));
        set(s, "heightPixels", TWNumberWithUInt32Value(1080));
        set(s, "maxFPS", TWNumberWithUInt32Value(30));
        set(s, "overscanned", TWNumberWithBoolValue(0));
        set(s, "refreshRate", TWNumberWithDoubleValue(0.016666666666666666));
        set(s, "rotation", TWNumberWithBoolValue(0));
        set(s, "uuid", str("e0ff8a27-6738-3d56-8a16-cc53aacee925"));
        set(s, "width", TWNumberWithUInt32Value(1920));
        set(s, "widthPhysical", TWNumberWithBoolValue(0));
        set(s, "widthPixels", TWNumberWithUInt32Value(1920));
        TWArrayAddObject(a, s);
        TWObjectRelease(s);
        return a;
    }());
    set(d, "features", TWNumberWithUInt64Value(0x1E5A7FFFF7ull));
    set(d, "keepAliveSendStatsAsBody", TWNumberWithBoolValue(1));
    set(d, "macAddress", str("3A:42:7F:00:11:22"));
    set(d, "model", str("AppleTV3,2"));
    set(d, "name", str("Living Room"));
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i * 7 + 3);
    set(d, "pk", TWDataWithBytes(key.data(), uint32_t(key.size())));
    set(d, "pi", str("2e388006-13ba-4041-9a67-25dd4a43d536"));
    set(d, "sourceVersion", str("220.68"));
    set(d, "statusFlags", TWNumberWithUInt32Value(68));
    set(d, "vv", TWNumberWithUInt32Value(2));
    set(d, "txtAirPlay", TWDataWithBytes("\x05" "acl=0\x1a" "deviceid=3A:42:7F:00:11:22\x1b" "features=0x5A7FFFF7,0x1E", 62));
    set(d, "initialVolume", TWNumberWithDoubleValue(-20.0));
    return d;
}

// About 1 MiB in binary form: an array of records like a media library.
TWArray *bigTree()
{
    TWArray *items = TWArrayWithCapacity(4096);
    for (uint32_t i = 0; TWArrayCount(items) < 6000; i++) {
        TWDictionary *d = TWDictionaryWithCapacity(10);
        set(d, "id", TWNumberWithUInt64Value(0x100000000ull + i));
        set(d, "title", str("Track number " + std::to_string(i) + " \xE2\x80\x93 Caf\xC3\xA9"));
        set(d, "artist", str("Artist " + std::to_string(i % 97)));
        set(d, "duration", TWNumberWithDoubleValue(180.5 + i * 0.25));
        set(d, "rating", TWNumberWithSInt32Value(int32_t(i % 11) - 5));
        set(d, "played", TWNumberWithBoolValue(int(i & 1)));
        std::vector<uint8_t> art(64);
        for (size_t k = 0; k < art.size(); k++) art[k] = uint8_t(i + k * 13);
        set(d, "artwork", TWDataWithBytes(art.data(), uint32_t(art.size())));
        TWArray *tags = TWArrayWithCapacity(3);
        for (uint32_t t = 0; t < 3; t++) {
            TWString *s = str("tag" + std::to_string((i + t) % 50));
            TWArrayAddObject(tags, s);
            TWObjectRelease(s);
        }
        set(d, "tags", tags);
        TWArrayAddObject(items, d);
        TWObjectRelease(d);
    }
    return items;
}

// The same tree as a libplist node.
plist_t toLibplist(const TWObject *o)
{
    switch (TWObjectGetType(o)) {
    case kTWObjectTypeNumber:
        switch (TWNumberGetType(o)) {
        case kTWNumberTypeBool: return plist_new_bool(TWNumberBoolValue(o));
        case kTWNumberTypeDouble: return plist_new_real(TWNumberDoubleValue(o));
        case kTWNumberTypeSInt32: return plist_new_uint(uint64_t(int64_t(TWNumberSInt32Value(o))));
        default: return plist_new_uint(TWNumberUInt64Value(o));
        }
    case kTWObjectTypeString: return plist_new_string(TWStringCString(o));
    case kTWObjectTypeData:
        return plist_new_data(reinterpret_cast<const char *>(TWDataGetBytes(o)), TWDataGetLength(o));
    case kTWObjectTypeArray: {
        plist_t a = plist_new_array();
        for (uint32_t i = 0; i < TWArrayCount(o); i++) plist_array_append_item(a, toLibplist(TWArrayObjectAtIndex(o, i)));
        return a;
    }
    case kTWObjectTypeDictionary: {
        plist_t d = plist_new_dict();
        for (uint32_t i = 0; i < TWDictionaryCount(o); i++)
            plist_dict_set_item(d, TWStringCString(TWDictionaryKeyAtIndex(o, i)), toLibplist(TWDictionaryValueAtIndex(o, i)));
        return d;
    }
    default: return plist_new_string("");
    }
}

struct Fixture {
    TWObject *tree;
    plist_t node;
    TWObject *binary, *xml, *json;
    std::string libBinary, libXML;
};

Fixture &fixture(int which)
{
    static Fixture fixtures[2];
    Fixture &f = fixtures[which];
    if (!f.tree) {
        f.tree = which == 0 ? receiverInfo() : bigTree();
        f.node = toLibplist(f.tree);
        f.binary = TWPlistEncode(f.tree, kTWPlistFormatBinary);
        f.xml = TWPlistEncode(f.tree, kTWPlistFormatXML);
        f.json = TWPlistEncode(f.tree, kTWPlistFormatJSON);
        char *out = nullptr;
        uint32_t n = 0;
        plist_to_bin(f.node, &out, &n);
        f.libBinary.assign(out, n);
        plist_to_bin_free(out);
        plist_to_xml(f.node, &out, &n);
        f.libXML.assign(out, n);
        plist_to_xml_free(out);
    }
    return f;
}

const char *label(int which) { return which == 0 ? "receiver-info" : "1MiB-tree"; }

int64_t binarySize(int which) { return TWDataGetLength(fixture(which).binary); }

void OursEncodeBinary(benchmark::State &state)
{
    Fixture &f = fixture(int(state.range(0)));
    for (auto _ : state) {
        TWObject *e = TWPlistEncode(f.tree, kTWPlistFormatBinary);
        benchmark::DoNotOptimize(e);
        TWObjectRelease(e);
    }
    state.SetBytesProcessed(state.iterations() * binarySize(int(state.range(0))));
    state.SetLabel(label(int(state.range(0))));
}

void LibplistEncodeBinary(benchmark::State &state)
{
    Fixture &f = fixture(int(state.range(0)));
    for (auto _ : state) {
        char *out = nullptr;
        uint32_t n = 0;
        plist_to_bin(f.node, &out, &n);
        benchmark::DoNotOptimize(out);
        plist_to_bin_free(out);
    }
    state.SetBytesProcessed(state.iterations() * binarySize(int(state.range(0))));
    state.SetLabel(label(int(state.range(0))));
}

void OursDecodeBinary(benchmark::State &state)
{
    Fixture &f = fixture(int(state.range(0)));
    for (auto _ : state) {
        TWObject *o = TWPlistDecode(f.binary);
        benchmark::DoNotOptimize(o);
        TWObjectRelease(o);
    }
    state.SetBytesProcessed(state.iterations() * binarySize(int(state.range(0))));
    state.SetLabel(label(int(state.range(0))));
}

void LibplistDecodeBinary(benchmark::State &state)
{
    Fixture &f = fixture(int(state.range(0)));
    for (auto _ : state) {
        plist_t p = nullptr;
        plist_from_bin(f.libBinary.data(), uint32_t(f.libBinary.size()), &p);
        benchmark::DoNotOptimize(p);
        plist_free(p);
    }
    state.SetBytesProcessed(state.iterations() * binarySize(int(state.range(0))));
    state.SetLabel(label(int(state.range(0))));
}

void OursEncodeXML(benchmark::State &state)
{
    Fixture &f = fixture(int(state.range(0)));
    for (auto _ : state) {
        TWObject *e = TWPlistEncode(f.tree, kTWPlistFormatXML);
        benchmark::DoNotOptimize(e);
        TWObjectRelease(e);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(TWStringGetLength(f.xml)));
    state.SetLabel(label(int(state.range(0))));
}

void LibplistEncodeXML(benchmark::State &state)
{
    Fixture &f = fixture(int(state.range(0)));
    for (auto _ : state) {
        char *out = nullptr;
        uint32_t n = 0;
        plist_to_xml(f.node, &out, &n);
        benchmark::DoNotOptimize(out);
        plist_to_xml_free(out);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(TWStringGetLength(f.xml)));
    state.SetLabel(label(int(state.range(0))));
}

void OursDecodeXML(benchmark::State &state)
{
    Fixture &f = fixture(int(state.range(0)));
    for (auto _ : state) {
        TWObject *o = TWPlistDecode(f.xml);
        benchmark::DoNotOptimize(o);
        TWObjectRelease(o);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(TWStringGetLength(f.xml)));
    state.SetLabel(label(int(state.range(0))));
}

void LibplistDecodeXML(benchmark::State &state)
{
    Fixture &f = fixture(int(state.range(0)));
    for (auto _ : state) {
        plist_t p = nullptr;
        plist_from_xml(f.libXML.data(), uint32_t(f.libXML.size()), &p);
        benchmark::DoNotOptimize(p);
        plist_free(p);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(TWStringGetLength(f.xml)));
    state.SetLabel(label(int(state.range(0))));
}

void OursEncodeJSON(benchmark::State &state)
{
    Fixture &f = fixture(int(state.range(0)));
    for (auto _ : state) {
        TWObject *e = TWPlistEncode(f.tree, kTWPlistFormatJSON);
        benchmark::DoNotOptimize(e);
        TWObjectRelease(e);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(TWStringGetLength(f.json)));
    state.SetLabel(label(int(state.range(0))));
}

void OursDecodeJSON(benchmark::State &state)
{
    Fixture &f = fixture(int(state.range(0)));
    for (auto _ : state) {
        TWObject *o = TWPlistDecode(f.json);
        benchmark::DoNotOptimize(o);
        TWObjectRelease(o);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(TWStringGetLength(f.json)));
    state.SetLabel(label(int(state.range(0))));
}

}  // namespace

BENCHMARK(OursEncodeBinary)->Arg(0)->Arg(1);
BENCHMARK(LibplistEncodeBinary)->Arg(0)->Arg(1);
BENCHMARK(OursDecodeBinary)->Arg(0)->Arg(1);
BENCHMARK(LibplistDecodeBinary)->Arg(0)->Arg(1);
BENCHMARK(OursEncodeXML)->Arg(0)->Arg(1);
BENCHMARK(LibplistEncodeXML)->Arg(0)->Arg(1);
BENCHMARK(OursDecodeXML)->Arg(0)->Arg(1);
BENCHMARK(LibplistDecodeXML)->Arg(0)->Arg(1);
BENCHMARK(OursEncodeJSON)->Arg(0)->Arg(1);
BENCHMARK(OursDecodeJSON)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
