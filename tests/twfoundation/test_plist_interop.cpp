// Our property lists against independent implementations: python3's plistlib,
// libplist's plistutil and jq, on seeded random trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "plist_test_util.h"
#include "twfoundation/twfoundation.h"

using namespace plisttest;

namespace {

class PlistInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/plist-interop-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    void write(const std::string &name, const std::vector<uint8_t> &bytes) const
    {
        std::ofstream f(path(name), std::ios::binary);
        f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::vector<uint8_t> read(const std::string &name) const
    {
        std::ifstream f(path(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    // Runs a shell command; its standard output and exit status.
    static std::string run(const std::string &command, int *status)
    {
        std::string out;
        FILE *p = popen(command.c_str(), "r");
        if (!p) {
            *status = -1;
            return out;
        }
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
        int raw = pclose(p);
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return out;
    }

    std::string dir_;
};

const uint64_t kSeeds[] = {11, 22, 33, 44, 55, 66};

TEST_F(PlistInterop, PlistlibReadsOursAndWeReadPlistlib)
{
    for (uint64_t seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomTree gen(seed);
        TWObject *tree = gen.make(450);
        std::string expected = canonical(tree);
        auto binary = encodeBytes(tree, kTWPlistFormatBinary);
        ASSERT_FALSE(binary.empty());
        ASSERT_EQ(binary[binary.size() - 32 + 7], 2) << "the tree should need 2-byte references";
        write("ours.bplist", binary);
        write("ours.xml", encodeBytes(tree, kTWPlistFormatXML));

        int status;
        std::string out = run(std::string("/usr/bin/python3 '") + MV_SOURCE_DIR + "/tests/twfoundation/plist_interop.py' '" + dir_ + "'", &status);
        ASSERT_EQ(status, 0) << out;
        std::istringstream lines(out);
        std::string fromBinary, fromXML;
        std::getline(lines, fromBinary);
        std::getline(lines, fromXML);
        EXPECT_EQ(fromBinary, expected) << "plistlib read our binary form differently";
        EXPECT_EQ(fromXML, expected) << "plistlib read our XML form differently";

        for (const char *name : {"py.bplist", "py.xml"}) {
            auto bytes = read(name);
            TWObject *decoded = bytes.size() && bytes[0] == 'b' ? decodeBytes(bytes)
                                                                : decodeText(std::string(bytes.begin(), bytes.end()));
            EXPECT_EQ(canonical(decoded), expected) << "we read plistlib's " << name << " differently";
            TWObjectRelease(decoded);
        }
        TWObjectRelease(tree);
    }
}

TEST_F(PlistInterop, LibplistReadsOurBinaryAndXML)
{
    for (uint64_t seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomTree gen(seed);
        TWObject *tree = gen.make(450);
        std::string expected = canonical(tree);
        write("ours.bplist", encodeBytes(tree, kTWPlistFormatBinary));
        write("ours.xml", encodeBytes(tree, kTWPlistFormatXML));

        int status;
        std::string out = run("plistutil -i '" + path("ours.bplist") + "' -o '" + path("lp.xml") + "' 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        auto xml = read("lp.xml");
        TWObject *decoded = decodeText(std::string(xml.begin(), xml.end()));
        // libplist's XML writer drops the sign of -0.0 (its own limitation).
        auto unsignedZero = [](std::string s) {
            for (size_t at; (at = s.find("r8000000000000000")) != std::string::npos;) s[at + 1] = '0';
            return s;
        };
        EXPECT_EQ(unsignedZero(canonical(decoded)), unsignedZero(expected)) << "libplist read our binary form differently";
        TWObjectRelease(decoded);

        out = run("plistutil -i '" + path("ours.xml") + "' -o '" + path("lp.bplist") + "' 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        decoded = decodeBytes(read("lp.bplist"));
        EXPECT_EQ(canonical(decoded), expected) << "libplist read our XML form differently";
        TWObjectRelease(decoded);
        TWObjectRelease(tree);
    }
}

TEST_F(PlistInterop, JqAcceptsEveryJSONOutput)
{
    for (uint64_t seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomTree gen(seed);
        TWObject *tree = gen.make(450);
        // Values JSON cannot hold are written as null.
        TWDictionary *extra = TWDictionaryWithCapacity(4);
        TWObject *values[] = {TWNumberWithDoubleValue(1.0 / 0.0), TWNumberWithDoubleValue(-0.0 / 0.0),
                              TWValueWithValue(nullptr), TWDateWithDouble(1e9), TWNullCreate()};
        for (TWObject *v : values) {
            TWDictionarySetObjectForKey(extra, v, v);  // non-string keys too
            TWObjectRelease(v);
        }
        TWDictionarySetObjectForKey(tree, extra, TWSTR("extra"));
        TWObjectRelease(extra);
        std::string json = encodeText(tree, kTWPlistFormatJSON);
        write("ours.json", std::vector<uint8_t>(json.begin(), json.end()));
        int status;
        run("jq -e . '" + path("ours.json") + "' >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0) << json.substr(0, 2000);
        TWObjectRelease(tree);
    }
}

}  // namespace
