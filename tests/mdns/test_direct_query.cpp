// Direct questions to UDP port 5353 and the parser of their answers, which
// reads datagrams from the network.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mdns/TWMDNSDirectQuery.h"

namespace {

std::vector<uint8_t> hex(const char *text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) out.push_back(uint8_t(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return out;
}

// Avahi's answer to a PTR question for _airplay._tcp.local from port 40000:
// the PTR, then TXT, SRV, AAAA and A records whose owner names point at the
// instance name, which itself points at the question.
const char *kAvahiReply =
    "000084000001000500000000085f616972706c6179045f746370056c6f63616c00000c0001c00c000c00010000000a000e0b4c6976696e6720"
    "526f6f6dc00cc031001000010000000a001b1a64657669636569643d41413a42423a43433a44443a45453a4646c031002100010000000a000b"
    "000000001b5802766dc01ac078001c00010000000a001000000000000000000000000000000001c078000100010000000a00047f000001";

// A reply header, the question _airplay._tcp.local and answers with the
// given owner bytes and data.
struct Reply {
    std::vector<uint8_t> bytes;
    uint16_t answers = 0;
    Reply()
    {
        static const uint8_t head[] = {0,   0,   0x84, 0,   0,   1,   0,   0,   0,   0,   0,   0,   8,
                                       '_', 'a', 'i',  'r', 'p', 'l', 'a', 'y', 4,   '_', 't', 'c', 'p',
                                       5,   'l', 'o',  'c', 'a', 'l', 0,   0,   12,  0,   1};
        bytes.assign(std::begin(head), std::end(head));
    }
    Reply &answer(std::vector<uint8_t> owner, std::vector<uint8_t> data)
    {
        bytes.insert(bytes.end(), owner.begin(), owner.end());
        bytes.insert(bytes.end(), {0, 12, 0, 1, 0, 0, 0, 10, uint8_t(data.size() >> 8), uint8_t(data.size())});
        bytes.insert(bytes.end(), data.begin(), data.end());
        answers++;
        bytes[7] = uint8_t(answers);
        return *this;
    }
};

std::vector<uint8_t> instance(const std::string &name)
{
    std::vector<uint8_t> data(name.size() + 3);
    data[0] = uint8_t(name.size());
    std::copy(name.begin(), name.end(), data.begin() + 1);
    data[name.size() + 1] = 0xC0;
    data[name.size() + 2] = 0x0C;
    return data;
}

int parse(const std::vector<uint8_t> &bytes, TWMDNSDirectAnswer *answers)
{
    // An exact-size heap copy, so that AddressSanitizer sees any read past the end.
    std::vector<uint8_t> copy(bytes);
    copy.shrink_to_fit();
    return TWMDNSParseDirectQueryResponseForNames(copy.data(), copy.size(), answers);
}

} // namespace

TEST(TWMDNSDirectQuery, Question)
{
    uint8_t buffer[64];
    int length = TWMDNSCreateDirectServiceQuery("_airplay._tcp.local", buffer, sizeof(buffer));
    std::vector<uint8_t> expected = hex("000000000001000000000000085f616972706c6179045f746370056c6f63616c00000c0001");
    ASSERT_EQ(length, int(expected.size()));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), expected);
    // Empty labels are skipped; a buffer below the name's length + 17 is refused.
    EXPECT_EQ(TWMDNSCreateDirectServiceQuery("_raop._tcp..local.", buffer, sizeof(buffer)), 12 + 18 + 4);
    EXPECT_EQ(TWMDNSCreateDirectServiceQuery("_airplay._tcp.local", buffer, 19 + 16), -1);
    EXPECT_EQ(TWMDNSCreateDirectServiceQuery(std::string(64, 'a').c_str(), buffer, sizeof(buffer) * 2), -1);
}

TEST(TWMDNSDirectQuery, AvahiReply)
{
    TWMDNSDirectAnswer answers[kTWMDNSDirectAnswersMax];
    ASSERT_EQ(parse(hex(kAvahiReply), answers), 1);
    EXPECT_STREQ(answers[0].ownerName, "_airplay._tcp.");
    EXPECT_STREQ(answers[0].instanceName, "Living Room");
}

TEST(TWMDNSDirectQuery, AtMostThreeAnswers)
{
    Reply reply;
    for (const char *name : {"One", "Two", "Three", "Four"}) reply.answer({0xC0, 0x0C}, instance(name));
    TWMDNSDirectAnswer answers[kTWMDNSDirectAnswersMax];
    ASSERT_EQ(parse(reply.bytes, answers), 3);
    EXPECT_STREQ(answers[2].instanceName, "Three");
}

TEST(TWMDNSDirectQuery, MalformedRepliesAreIgnored)
{
    std::vector<uint8_t> longName;
    for (int i = 0; i < 5; i++) {
        longName.push_back(60);
        longName.insert(longName.end(), 60, 'x');
    }
    longName.push_back(0); // 305 bytes of name
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"shorter than a header and one byte", std::vector<uint8_t>(12, 0)},
        {"non-zero id", [] { Reply r; r.answer({0xC0, 0x0C}, instance("A")); r.bytes[1] = 1; return r.bytes; }()},
        {"forward pointer", Reply().answer({0xC0, 0x40}, instance("A")).bytes},
        {"pointer to itself", [] { Reply r; uint8_t at = uint8_t(r.bytes.size()); r.answer({0xC0, at}, instance("A")); return r.bytes; }()},
        {"pointer past the end", Reply().answer({0xFF, 0xFF}, instance("A")).bytes},
        {"pointer cut in half", [] { Reply r; r.bytes.push_back(0xC0); r.bytes[7] = 1; return r.bytes; }()},
        {"name over 255 bytes", Reply().answer(longName, instance("A")).bytes},
        {"label past the end", [] { Reply r; r.bytes.insert(r.bytes.end(), {40, 'a', 'b'}); r.bytes[7] = 1; return r.bytes; }()},
        {"data longer than the datagram", [] { Reply r; r.answer({0xC0, 0x0C}, instance("A")); r.bytes.resize(r.bytes.size() - 3); return r.bytes; }()},
        {"instance label longer than the data", Reply().answer({0xC0, 0x0C}, {9, 'a', 'b'}).bytes},
        {"record fields cut off", [] { Reply r; r.bytes.insert(r.bytes.end(), {0xC0, 0x0C, 0, 12, 0}); r.bytes[7] = 1; return r.bytes; }()},
        {"question cut off", [] { Reply r; r.bytes.resize(r.bytes.size() - 2); return r.bytes; }()},
        {"more questions than present", [] { Reply r; r.bytes[5] = 9; return r.bytes; }()},
        {"extended label type", Reply().answer({0x40, 0x0C}, instance("A")).bytes},
        {"empty instance label", Reply().answer({0xC0, 0x0C}, {0}).bytes},
    };
    for (const Case &c : cases) {
        TWMDNSDirectAnswer answers[kTWMDNSDirectAnswersMax];
        EXPECT_EQ(parse(c.bytes, answers), 0) << c.what;
    }
}

TEST(TWMDNSDirectQuery, DoubleReferenceEndsTheReply)
{
    // The second answer's owner points at a name that itself ends in a
    // pointer: only one is followed, and what came before stands.
    Reply reply;
    size_t firstData = reply.bytes.size() + 2 + 10;
    reply.answer({0xC0, 0x0C}, instance("Kept"));
    reply.answer({0xC0, uint8_t(firstData)}, instance("Dropped"));
    TWMDNSDirectAnswer answers[kTWMDNSDirectAnswersMax];
    ASSERT_EQ(parse(reply.bytes, answers), 1);
    EXPECT_STREQ(answers[0].instanceName, "Kept");
}
