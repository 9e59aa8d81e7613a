#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "socket-set/ciphers/airplay_cipher.h"
#include "socket-set/ciphers/chacha20_poly1305.h"
#include "twfoundation/twfoundation.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string toHex(const Bytes &b)
{
    return toHex(b.data(), b.size());
}

Bytes randomBytes(std::mt19937 &random, size_t n)
{
    Bytes b(n);
    for (auto &c : b)
        c = uint8_t(random());
    return b;
}

// Runs a python3 program (Debian's, with python3-cryptography) over lines of
// input and returns its output lines.
std::vector<std::string> python(const std::string &program, const std::string &input)
{
    char script[] = "/tmp/mv-cipher-py-XXXXXX", data[] = "/tmp/mv-cipher-in-XXXXXX";
    int fs = mkstemp(script), fd = mkstemp(data);
    EXPECT_EQ(write(fs, program.data(), program.size()), ssize_t(program.size()));
    EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fs);
    close(fd);
    std::string command = std::string("/usr/bin/python3 ") + script + " < " + data;
    FILE *p = popen(command.c_str(), "r");
    std::vector<std::string> lines;
    char buffer[1 << 16];
    while (fgets(buffer, sizeof(buffer), p)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    EXPECT_EQ(pclose(p), 0);
    unlink(script);
    unlink(data);
    return lines;
}

struct Context {
    airplay_cipher_context c{};
    ~Context() { airplay_gcm_cleanup(&c); }
};

} // namespace

TEST(ChaCha20Poly1305, RFC8439Vectors)
{
    // Section 2.8.2.
    Bytes key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    Bytes nonce = fromHex("070000004041424344454647");
    Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    Bytes plain(text.begin(), text.end()), cipher(plain.size());
    uint8_t tag[16];
    ASSERT_TRUE(chacha20_poly1305_encrypt_all_96x32(key.data(), nonce.data(), aad.data(), aad.size(),
                                                    plain.data(), plain.size(), cipher.data(), tag));
    EXPECT_EQ(toHex(cipher).substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
    EXPECT_EQ(toHex(cipher).substr(toHex(cipher).size() - 4), "6116");
    EXPECT_EQ(toHex(tag, 16), "1ae10b594f09e26a7e902ecbd0600691");
    Bytes opened(plain.size(), 0);
    EXPECT_EQ(chacha20_poly1305_decrypt_all_96x32(key.data(), nonce.data(), aad.data(), aad.size(),
                                                  cipher.data(), cipher.size(), opened.data(), tag),
              0);
    EXPECT_EQ(opened, plain);

    // A changed bit of tag, AAD or ciphertext: -6754 and the output untouched.
    for (int which = 0; which < 3; which++) {
        Bytes a = aad, c = cipher;
        uint8_t t[16];
        std::memcpy(t, tag, 16);
        (which == 0 ? t[3] : which == 1 ? a[0] : c[50]) ^= 0x10;
        Bytes out(plain.size(), 0xEE);
        EXPECT_EQ(chacha20_poly1305_decrypt_all_96x32(key.data(), nonce.data(), a.data(), a.size(), c.data(),
                                                      c.size(), out.data(), t),
                  -6754);
        EXPECT_EQ(out, Bytes(plain.size(), 0xEE));
    }

    // Section 2.4.2: the keystream from block counter 1.
    Bytes k2 = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Bytes n2 = fromHex("000000000000004a00000000");
    Bytes out(plain.size());
    ASSERT_TRUE(chacha20_all_96x32(k2.data(), n2.data(), 1, plain.data(), plain.size(), out.data()));
    EXPECT_EQ(toHex(out).substr(0, 32), "6e2e359a2568f98041ba0728dd0d6981");
    // The 64-bit layout: counter words 12-13, nonce words 14-15.
    Bytes n3 = fromHex("00000000000000004a000000"); // word 13 = 0, then the 8 nonce bytes
    Bytes out64(plain.size());
    ASSERT_TRUE(chacha20_all_64x64(k2.data(), n3.data() + 4, 1, plain.data(), plain.size(), out64.data()));
    Bytes out96(plain.size());
    ASSERT_TRUE(chacha20_all_96x32(k2.data(), n3.data(), 1, plain.data(), plain.size(), out96.data()));
    EXPECT_EQ(out64, out96);

    // Section 2.5.2: Poly1305.
    Bytes mkey = fromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    std::string message = "Cryptographic Forum Research Group";
    uint8_t mac[16];
    ASSERT_TRUE(
        poly1305(mac, reinterpret_cast<const uint8_t *>(message.data()), message.size(), mkey.data()));
    EXPECT_EQ(toHex(mac, 16), "a8061dc1305136c6c22b8baf0c0127a9");
    EXPECT_EQ(memcmp_constant_time("abc", "abd", 3), 'c' ^ 'd');
    EXPECT_EQ(memcmp_constant_time("abc", "abc", 3), 0);
}

TEST(ChaCha20Poly1305, AgreesWithPythonCryptography)
{
    // Ours seals, python opens; python seals, ours opens — on random inputs,
    // with the 64-bit nonce widened by four zero bytes.
    std::mt19937 random(7);
    std::string input;
    struct Case {
        Bytes key, nonce, aad, plain, cipher;
        uint8_t tag[16];
    };
    std::vector<Case> cases;
    for (int i = 0; i < 40; i++) {
        Case c;
        c.key = randomBytes(random, 32);
        c.nonce = randomBytes(random, 8);
        c.aad = randomBytes(random, random() % 3 == 0 ? 0 : random() % 140);
        c.plain = randomBytes(random, i == 0 ? 0 : random() % 3000);
        c.cipher.resize(c.plain.size());
        ASSERT_TRUE(chacha20_poly1305_encrypt_all_64x64(c.key.data(), c.nonce.data(), c.aad.data(),
                                                        c.aad.size(), c.plain.data(), c.plain.size(),
                                                        c.cipher.data(), c.tag));
        input += toHex(c.key) + " " + toHex(c.nonce) + " " + (c.aad.empty() ? "-" : toHex(c.aad)) + " " +
                 (c.plain.empty() ? "-" : toHex(c.plain)) + " " + toHex(c.cipher) + toHex(c.tag, 16) + "\n";
        cases.push_back(std::move(c));
    }
    auto lines = python(R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
h = lambda s: b"" if s == "-" else bytes.fromhex(s)
for line in sys.stdin:
    key, nonce, aad, plain, sealed = line.split()
    a = ChaCha20Poly1305(h(key))
    n = b"\0\0\0\0" + h(nonce)
    ok = a.decrypt(n, h(sealed), h(aad) or None) == h(plain)
    print(("ok" if ok else "bad") + " " + a.encrypt(n, h(plain)[::-1], h(aad) or None).hex())
)",
                        input);
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        auto &c = cases[i];
        ASSERT_EQ(lines[i].substr(0, 3), "ok ") << i;
        Bytes sealed = fromHex(lines[i].substr(3));
        ASSERT_EQ(sealed.size(), c.plain.size() + 16);
        Bytes out(c.plain.size());
        ASSERT_EQ(chacha20_poly1305_decrypt_all_64x64(c.key.data(), c.nonce.data(), c.aad.data(),
                                                      c.aad.size(), sealed.data(), c.plain.size(), out.data(),
                                                      sealed.data() + c.plain.size()),
                  0);
        EXPECT_EQ(out, Bytes(c.plain.rbegin(), c.plain.rend()));
    }
}

TEST(TransportCiphers, AESModesAgreeWithPythonCryptography)
{
    std::mt19937 random(11);
    std::string input;
    Bytes key = randomBytes(random, 16), iv = randomBytes(random, 16);
    Bytes plain = randomBytes(random, 1000);

    // GCM frames: ours seals three, python opens them with IV+1, +2, +3.
    Context w;
    airplay_decrypt_init_gcm(&w.c, iv.data(), 16, key.data(), 16);
    std::string frames;
    for (int i = 0; i < 3; i++) {
        uint8_t *out = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(airplay_encrypt_gcm(&w.c, plain.data(), 100 * (i + 1), &out, &length), 0);
        EXPECT_EQ(length, 100u * (i + 1) + 20);
        frames += toHex(out, length) + " ";
        free(out);
    }
    // CTR: ours over pieces of 20 and 12 and the rest; CBC: python encrypts, ours decrypts.
    Context ctr;
    airplay_init_aes(&ctr.c, key.data(), iv.data());
    Bytes ctrOut(plain.size());
    ASSERT_EQ(airplay_decrypt(&ctr.c, plain.data(), 20, ctrOut.data()), 0);
    ASSERT_EQ(airplay_decrypt(&ctr.c, plain.data() + 20, 12, ctrOut.data() + 20), 0);
    ASSERT_EQ(airplay_decrypt(&ctr.c, plain.data() + 32, plain.size() - 32, ctrOut.data() + 32), 0);

    input = toHex(key) + " " + toHex(iv) + " " + toHex(plain) + " " + toHex(ctrOut) + " " + frames + "\n";
    auto lines = python(R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, iv, plain, ctr, *frames = [bytes.fromhex(x) for x in sys.stdin.read().split()]
ivn = int.from_bytes(iv, "big")
for i, f in enumerate(frames):
    n = int.from_bytes(f[:4], "big")
    nonce = ((ivn + i + 1) % (1 << 128)).to_bytes(16, "big")
    assert AESGCM(key).decrypt(nonce, f[4:], f[:4]) == plain[:n]
e = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
assert e.update(plain) + e.finalize() == ctr
e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
print((e.update(plain[:992]) + e.finalize()).hex())
)",
                        input);
    ASSERT_EQ(lines.size(), 1u);
    Bytes cbc = fromHex(lines[0]);
    Context dec;
    airplay_init_aes(&dec.c, key.data(), iv.data());
    Bytes back(cbc.size() + 5);
    Bytes withTail = cbc;
    withTail.insert(withTail.end(), {1, 2, 3, 4, 5});
    ASSERT_EQ(airplay_audio_decrypt(&dec.c, withTail.data(), int(withTail.size()), back.data()), 1);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 992), Bytes(plain.begin(), plain.begin() + 992));
    EXPECT_EQ(Bytes(back.end() - 5, back.end()), (Bytes{1, 2, 3, 4, 5})); // an unencrypted tail stays
    EXPECT_EQ(Bytes(dec.c.iv, dec.c.iv + 16), iv);                        // the IV is not advanced
}

// Audio payloads: the whole blocks in CBC from the stored IV on every packet,
// the tail left as it is; checked against Python's cryptography package.
TEST(TransportCiphers, AudioCBCEncryptsWholeBlocksFromTheStoredIV)
{
    Bytes key = fromHex("000102030405060708090a0b0c0d0e0f"), iv = fromHex("f0e0d0c0b0a090807060504030201000");
    Bytes frame(37);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = uint8_t(i * 7 + 1);
    auto lines = python(R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key, iv, plain = [bytes.fromhex(x) for x in sys.stdin.read().split()]
e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
print((e.update(plain[:32]) + e.finalize()).hex())
)",
                        toHex(key) + " " + toHex(iv) + " " + toHex(frame));
    ASSERT_EQ(lines.size(), 1u);
    Context enc;
    airplay_init_aes(&enc.c, key.data(), iv.data());
    for (int packet = 0; packet < 2; packet++) { // the same frame twice gives the same payload
        Bytes out(frame.size());
        ASSERT_EQ(airplay_audio_encrypt(&enc.c, frame.data(), int(frame.size()), out.data()), 1);
        EXPECT_EQ(toHex(out.data(), 32), lines[0]);
        EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(frame.begin() + 32, frame.end()));
    }
    EXPECT_EQ(Bytes(enc.c.iv, enc.c.iv + 16), iv);

    Bytes inPlace = frame; // in place, and back through the decryption
    ASSERT_EQ(airplay_audio_encrypt(&enc.c, inPlace.data(), int(inPlace.size()), inPlace.data()), 1);
    Context dec;
    airplay_init_aes(&dec.c, key.data(), iv.data());
    Bytes back(frame.size());
    ASSERT_EQ(airplay_audio_decrypt(&dec.c, inPlace.data(), int(inPlace.size()), back.data()), 1);
    EXPECT_EQ(back, frame);

    Bytes shortFrame(frame.begin(), frame.begin() + 10), shortOut(10); // under one block: unchanged
    ASSERT_EQ(airplay_audio_encrypt(&enc.c, shortFrame.data(), 10, shortOut.data()), 1);
    EXPECT_EQ(shortOut, shortFrame);
}

TEST(TransportCiphers, GCMCountersWrap)
{
    Bytes key(16, 3), iv(16, 0xFF);
    Context a, b;
    airplay_decrypt_init_gcm(&a.c, iv.data(), 16, key.data(), 16);
    Bytes zero(16, 0);
    airplay_decrypt_init_gcm(&b.c, zero.data(), 16, key.data(), 16);
    uint8_t *out = nullptr, *tag = nullptr;
    uint32_t length = 0, tagLength = 0;
    ASSERT_EQ(airplay_encrypt_gcm2(&a.c, key.data(), 16, &out, &length, &tag, &tagLength), 0);
    EXPECT_EQ(Bytes(a.c.iv, a.c.iv + 16), zero); // FF..FF is followed by 00..00
    // A reader that starts one step earlier (00..00 - 1 = FF..FF) opens it.
    Context r;
    airplay_decrypt_init_gcm(&r.c, iv.data(), 16, key.data(), 16);
    uint8_t *plain = nullptr;
    int plainLength = 0;
    ASSERT_EQ(airplay_decrypt_gcm2(&r.c, out, length, tag, tagLength, &plain, &plainLength), 0);
    EXPECT_EQ(Bytes(plain, plain + plainLength), key);
    free(plain);
    tag[0] ^= 1;
    Context r2;
    airplay_decrypt_init_gcm(&r2.c, iv.data(), 16, key.data(), 16);
    EXPECT_EQ(airplay_decrypt_gcm2(&r2.c, out, length, tag, tagLength, &plain, &plainLength), -1);
    EXPECT_EQ(plain, nullptr);
    free(out);
    free(tag);
}

namespace {

enum class Framing { GCM, ChaCha };

struct Pair {
    Context w, r;
    Framing framing;
    explicit Pair(Framing f) : framing(f)
    {
        Bytes key(32, 0x42), iv(16, 0x07);
        if (f == Framing::GCM) {
            airplay_decrypt_init_gcm(&w.c, iv.data(), 16, key.data(), 16);
            airplay_decrypt_init_gcm(&r.c, iv.data(), 16, key.data(), 16);
        } else {
            airplay_init_chacha20_poly1305(&w.c, key.data());
            airplay_init_chacha20_poly1305(&r.c, key.data());
        }
    }
    Bytes seal(const std::string &message)
    {
        uint8_t *out = nullptr;
        uint32_t length = 0;
        int rc =
            framing == Framing::GCM
                ? airplay_encrypt_gcm(&w.c, reinterpret_cast<const uint8_t *>(message.data()), message.size(),
                                      &out, &length)
                : airplay_encrypt_chacha20_poly1305(&w.c, reinterpret_cast<const uint8_t *>(message.data()),
                                                    message.size(), &out, &length);
        EXPECT_EQ(rc, 0);
        Bytes b(out, out + length);
        free(out);
        return b;
    }
    // Feeds bytes in pieces; returns what opened, or "<error>".
    std::string open(const Bytes &wire, size_t piece)
    {
        std::string got;
        for (size_t at = 0; at < wire.size(); at += piece) {
            size_t n = std::min(piece, wire.size() - at);
            uint8_t *out = nullptr;
            uint32_t length = 0;
            int rc = framing == Framing::GCM
                         ? airplay_decrypt_gcm(&r.c, wire.data() + at, n, &out, &length)
                         : airplay_decrypt_chacha20_poly1305(&r.c, wire.data() + at, n, &out, &length);
            if (rc == -1) return "<error>";
            if (rc == -2) {
                EXPECT_EQ(out, nullptr);
                continue;
            }
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(out[length], 0);
            got.append(reinterpret_cast<char *>(out), length);
            free(out);
        }
        return got;
    }
};

} // namespace

TEST(TransportCiphers, FramesSurviveAnySplit)
{
    for (Framing f : {Framing::GCM, Framing::ChaCha}) {
        SCOPED_TRACE(f == Framing::GCM ? "GCM" : "ChaCha");
        std::string a = "GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n", b(300, 'x'), c = "";
        for (size_t piece : {size_t(1), size_t(7), size_t(0)}) {
            Pair p(f);
            Bytes wire = p.seal(a), second = p.seal(b), third = p.seal(c);
            wire.insert(wire.end(), second.begin(), second.end());
            wire.insert(wire.end(), third.begin(), third.end());
            EXPECT_EQ(p.open(wire, piece ? piece : wire.size()), a + b + c) << piece;
        }
        // One and a half frames per call: the half stays buffered.
        Pair p(f);
        Bytes one = p.seal(a), two = p.seal(b);
        Bytes first(one);
        first.insert(first.end(), two.begin(), two.begin() + two.size() / 2);
        EXPECT_EQ(p.open(first, first.size()), a);
        EXPECT_EQ(p.open(Bytes(two.begin() + two.size() / 2, two.end()), 1000), b);

        // A changed byte fails, and nothing is delivered.
        Pair q(f);
        Bytes bad = q.seal(a);
        bad[bad.size() / 2] ^= 1;
        EXPECT_EQ(q.open(bad, bad.size()), "<error>");
    }
}

TEST(TransportCiphers, ChaChaFrameLayoutAndLimits)
{
    Pair p(Framing::ChaCha);
    p.seal("one");
    EXPECT_EQ(p.w.c.nonce[0], 1);
    // The appended-nonce form of a 10-byte message: 36 bytes ending in the counter used.
    uint8_t *out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(airplay_encrypt_chacha20_poly1305_append_nonce(
                  &p.w.c, reinterpret_cast<const uint8_t *>("0123456789"), 10, &out, &length),
              0);
    EXPECT_EQ(length, 36u);
    EXPECT_EQ(Bytes(out + 28, out + 36), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    free(out);

    // Over 65535 bytes: consecutive 1024-byte frames that open to the whole message.
    Pair big(Framing::ChaCha);
    std::string message(70000, 'm');
    for (size_t i = 0; i < message.size(); i++)
        message[i] = char('a' + i % 26);
    Bytes wire = big.seal(message);
    size_t frames = (message.size() + 1023) / 1024;
    EXPECT_EQ(wire.size(), message.size() + 18 * frames);
    EXPECT_EQ(wire[0] | wire[1] << 8, 1024);
    EXPECT_EQ(big.open(wire, 5000), message);

    // A peer announcing a GCM frame over the cap fails at once.
    Pair g(Framing::GCM);
    Bytes huge{0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    EXPECT_EQ(g.open(huge, huge.size()), "<error>");
}

TEST(TransportCiphers, StreamPackets)
{
    Bytes key(32, 9), header(128, 0xAB), plain(500, 0x5A);
    Context w, r;
    airplay_init_chacha20_poly1305(&w.c, key.data());
    airplay_init_chacha20_poly1305(&r.c, key.data());
    Bytes packet(plain.size() + 24);
    uint32_t length = 0;
    ASSERT_EQ(airplay_encrypt_chacha20_poly1305_append_nonce_aad(&w.c, header.data(), 8, plain.data(),
                                                                 plain.size(), packet.data(), &length),
              0);
    EXPECT_EQ(length, plain.size() + 24);
    Bytes out(plain.size());
    uint32_t outLength = 0;
    EXPECT_EQ(airplay_decrypt_chacha20_poly1305_audio_packet(&r.c, header.data(), 8, packet.data(), length,
                                                             out.data(), &outLength),
              0);
    EXPECT_EQ(out, plain);

    Bytes video(plain.size() + 16);
    int videoLength = 0;
    ASSERT_EQ(airplay_encrypt_chacha20_poly1305_append_aad(&w.c, header.data(), 128, plain.data(),
                                                           plain.size(), video.data(), &videoLength),
              0);
    EXPECT_EQ(w.c.nonce[0], 1); // the caller advances the counter for video
    Context rv;
    airplay_init_chacha20_poly1305(&rv.c, key.data());
    rv.c.nonce[0] = 1;
    int opened = 0;
    EXPECT_EQ(airplay_decrypt_chacha20_poly1305_video_packet(&rv.c, header.data(), 128, video.data(),
                                                             video.size(), out.data(), &opened),
              0);
    EXPECT_EQ(opened, int(plain.size()));
    EXPECT_EQ(rv.c.nonce[0], 2);
    EXPECT_EQ(airplay_decrypt_chacha20_poly1305_video_packet(&rv.c, header.data(), 128, video.data(), 10,
                                                             out.data(), &opened),
              -6754);
}

namespace {

// Feeds `in` to a streaming step in random pieces; returns the concatenated output.
template <typename Step, typename Final>
Bytes streamInPieces(std::mt19937 &random, const Bytes &in, Step step, Final final)
{
    Bytes out(in.size() + 64);
    size_t at = 0, written = 0;
    while (at < in.size()) {
        size_t piece = std::min(in.size() - at, size_t(random() % 3 == 0 ? random() % 200 : random() % 70));
        written += step(in.data() + at, piece, out.data() + written);
        at += piece;
    }
    written += final(out.data() + written);
    out.resize(written);
    return out;
}

} // namespace

TEST(ChaCha20Poly1305Streaming, RFC8439Vectors)
{
    // 2.4.2: ChaCha20 from block counter 1, in pieces of 1, 63 and 200 bytes.
    Bytes key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Bytes nonce = fromHex("000000000000004a00000000");
    std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    Bytes plain(text.begin(), text.end());
    for (size_t piece : {size_t(1), size_t(63), size_t(200)}) {
        chacha20_state st;
        chacha20_init_96x32(&st, key.data(), nonce.data(), 1);
        Bytes out(plain.size() + 64);
        size_t written = 0;
        for (size_t at = 0; at < plain.size(); at += piece)
            written += chacha20_update(&st, plain.data() + at, std::min(piece, plain.size() - at),
                                       out.data() + written);
        EXPECT_EQ(written % 64, 0u);
        written += chacha20_final(&st, out.data() + written);
        ASSERT_EQ(written, plain.size());
        out.resize(written);
        EXPECT_EQ(toHex(out).substr(0, 32), "6e2e359a2568f98041ba0728dd0d6981") << piece;
        EXPECT_EQ(toHex(out).substr(toHex(out).size() - 12), "f2785e42874d") << piece;
    }

    // 2.5.2: Poly1305 in pieces.
    Bytes mkey = fromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    std::string message = "Cryptographic Forum Research Group";
    poly1305_state ps;
    poly1305_init2(&ps, mkey.data());
    poly1305_update(&ps, reinterpret_cast<const uint8_t *>(message.data()), 5);
    poly1305_update(&ps, reinterpret_cast<const uint8_t *>(message.data()) + 5, message.size() - 5);
    uint8_t mac[16];
    poly1305_final(&ps, mac);
    EXPECT_EQ(toHex(mac, 16), "a8061dc1305136c6c22b8baf0c0127a9");

    // 2.8.2: the AEAD, sealed and opened in pieces.
    Bytes akey = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    Bytes anonce = fromHex("070000004041424344454647");
    Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    chacha20_poly1305_state as;
    chacha20_poly1305_init_96x32(&as, akey.data(), anonce.data());
    chacha20_poly1305_add_aad(&as, aad.data(), 5);
    chacha20_poly1305_add_aad(&as, aad.data() + 5, aad.size() - 5);
    Bytes cipher(plain.size() + 64);
    size_t w = chacha20_poly1305_encrypt(&as, plain.data(), 70, cipher.data());
    w += chacha20_poly1305_encrypt(&as, plain.data() + 70, plain.size() - 70, cipher.data() + w);
    uint8_t tag[16];
    w += chacha20_poly1305_final(&as, cipher.data() + w, tag);
    ASSERT_EQ(w, plain.size());
    cipher.resize(w);
    EXPECT_EQ(toHex(cipher).substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
    EXPECT_EQ(toHex(tag, 16), "1ae10b594f09e26a7e902ecbd0600691");

    for (int flip = 0; flip < 2; flip++) {
        chacha20_poly1305_init_96x32(&as, akey.data(), anonce.data());
        chacha20_poly1305_add_aad(&as, aad.data(), aad.size());
        Bytes back(cipher.size() + 64);
        size_t r = chacha20_poly1305_decrypt(&as, cipher.data(), 1, back.data());
        r += chacha20_poly1305_decrypt(&as, cipher.data() + 1, cipher.size() - 1, back.data() + r);
        uint8_t t[16];
        std::memcpy(t, tag, 16);
        t[15] ^= uint8_t(flip);
        int result = 1;
        r += chacha20_poly1305_verify(&as, back.data() + r, t, &result);
        EXPECT_EQ(result, flip ? -6754 : 0);
        back.resize(r);
        if (!flip) {
            EXPECT_EQ(back, plain);
        }
    }

    // Empty AAD and empty text: the tag of the two zero lengths alone.
    uint8_t oneShot[16], streamed[16];
    ASSERT_TRUE(chacha20_poly1305_encrypt_all_64x64(akey.data(), anonce.data(), nullptr, 0, nullptr, 0,
                                                    nullptr, oneShot));
    chacha20_poly1305_init_64x64(&as, akey.data(), anonce.data());
    EXPECT_EQ(chacha20_poly1305_final(&as, nullptr, streamed), 0u);
    EXPECT_EQ(toHex(streamed, 16), toHex(oneShot, 16));
}

TEST(ChaCha20Poly1305Streaming, EqualsOneShotOnRandomSplits)
{
    std::mt19937 random(41);
    for (int i = 0; i < 60; i++) {
        SCOPED_TRACE(i);
        Bytes key = randomBytes(random, 32), nonce = randomBytes(random, 12);
        Bytes aad = randomBytes(random, random() % 4 == 0 ? 0 : random() % 100);
        Bytes plain = randomBytes(random, i == 0 ? 0 : random() % 2000);
        bool wide = i % 2; // 96x32 or 64x64

        // ChaCha20 alone, from a random counter.
        uint32_t counter = random() % 1000;
        Bytes expected(plain.size());
        chacha20_state cs;
        if (wide) {
            ASSERT_TRUE(chacha20_all_96x32(key.data(), nonce.data(), counter, plain.data(), plain.size(),
                                           expected.data()));
            chacha20_init_96x32(&cs, key.data(), nonce.data(), counter);
        } else {
            ASSERT_TRUE(chacha20_all_64x64(key.data(), nonce.data(), counter, plain.data(), plain.size(),
                                           expected.data()));
            chacha20_init_64x64(&cs, key.data(), nonce.data(), counter);
        }
        Bytes streamed = streamInPieces(
            random, plain,
            [&](const uint8_t *in, size_t n, uint8_t *out) { return chacha20_update(&cs, in, n, out); },
            [&](uint8_t *out) { return chacha20_final(&cs, out); });
        EXPECT_EQ(streamed, expected);

        // Poly1305 alone.
        uint8_t mac1[16], mac2[16];
        ASSERT_TRUE(poly1305(mac1, plain.data(), plain.size(), key.data()));
        poly1305_state ps;
        poly1305_init2(&ps, key.data());
        streamInPieces(
            random, plain,
            [&](const uint8_t *in, size_t n, uint8_t *) {
                poly1305_update(&ps, in, n);
                return size_t(0);
            },
            [&](uint8_t *) {
                poly1305_final(&ps, mac2);
                return size_t(0);
            });
        EXPECT_EQ(toHex(mac2, 16), toHex(mac1, 16));

        // The AEAD both ways.
        Bytes cipher(plain.size());
        uint8_t tag[16], streamTag[16];
        chacha20_poly1305_state as;
        if (wide) {
            ASSERT_TRUE(chacha20_poly1305_encrypt_all_96x32(key.data(), nonce.data(), aad.data(), aad.size(),
                                                            plain.data(), plain.size(), cipher.data(), tag));
            chacha20_poly1305_init_96x32(&as, key.data(), nonce.data());
        } else {
            ASSERT_TRUE(chacha20_poly1305_encrypt_all_64x64(key.data(), nonce.data(), aad.data(), aad.size(),
                                                            plain.data(), plain.size(), cipher.data(), tag));
            chacha20_poly1305_init_64x64(&as, key.data(), nonce.data());
        }
        size_t cut = aad.empty() ? 0 : random() % aad.size();
        chacha20_poly1305_add_aad(&as, aad.data(), cut);
        chacha20_poly1305_add_aad(&as, aad.data() + cut, aad.size() - cut);
        Bytes sealed = streamInPieces(
            random, plain,
            [&](const uint8_t *in, size_t n, uint8_t *out) {
                return chacha20_poly1305_encrypt(&as, in, n, out);
            },
            [&](uint8_t *out) { return chacha20_poly1305_final(&as, out, streamTag); });
        EXPECT_EQ(sealed, cipher);
        EXPECT_EQ(toHex(streamTag, 16), toHex(tag, 16));

        if (wide)
            chacha20_poly1305_init_96x32(&as, key.data(), nonce.data());
        else
            chacha20_poly1305_init_64x64(&as, key.data(), nonce.data());
        chacha20_poly1305_add_aad(&as, aad.data(), aad.size());
        int result = 1;
        Bytes opened = streamInPieces(
            random, cipher,
            [&](const uint8_t *in, size_t n, uint8_t *out) {
                return chacha20_poly1305_decrypt(&as, in, n, out);
            },
            [&](uint8_t *out) { return chacha20_poly1305_verify(&as, out, tag, &result); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(opened, plain);
    }
}

TEST(TransportCiphers, RekeyingReplacesTheKey)
{
    // Each framing is re-keyed twice on a used context; what it then seals
    // opens only with the newest key (and ASan sees nothing leak).
    Bytes k1(32, 1), k2(32, 2), k3(32, 3), iv(16, 0), plain(100, 0x33);
    for (Framing f : {Framing::GCM, Framing::ChaCha}) {
        SCOPED_TRACE(f == Framing::GCM ? "GCM" : "ChaCha");
        Context w;
        Bytes frame;
        for (const Bytes *k : {&k1, &k2, &k3}) {
            if (f == Framing::GCM)
                airplay_decrypt_init_gcm(&w.c, iv.data(), 16, k->data(), 16);
            else
                airplay_init_chacha20_poly1305(&w.c, k->data());
            frame.assign(plain.size() + 20, 0);
            long n =
                f == Framing::GCM
                    ? airplay_seal_gcm_frame(&w.c, plain.data(), plain.size(), frame.data(), frame.size())
                    : airplay_seal_chacha20_poly1305_frame(&w.c, plain.data(), plain.size(), false,
                                                           frame.data(), frame.size());
            ASSERT_GT(n, 0);
            frame.resize(size_t(n));
        }
        // A partly received frame is dropped by a re-key too.
        Context r;
        for (const Bytes *k : {&k1, &k2, &k3}) {
            if (f == Framing::GCM)
                airplay_decrypt_init_gcm(&r.c, iv.data(), 16, k->data(), 16);
            else
                airplay_init_chacha20_poly1305(&r.c, k->data());
            uint8_t *out = nullptr;
            uint32_t length = 0;
            int rc = f == Framing::GCM
                         ? airplay_decrypt_gcm(&r.c, frame.data(), 10, &out, &length)
                         : airplay_decrypt_chacha20_poly1305(&r.c, frame.data(), 10, &out, &length);
            EXPECT_EQ(rc, -2);
        }
        auto openWith = [&](const Bytes &k) {
            Context o;
            if (f == Framing::GCM)
                airplay_decrypt_init_gcm(&o.c, iv.data(), 16, k.data(), 16);
            else
                airplay_init_chacha20_poly1305(&o.c, k.data());
            uint8_t *out = nullptr;
            uint32_t length = 0;
            int rc = f == Framing::GCM
                         ? airplay_decrypt_gcm(&o.c, frame.data(), frame.size(), &out, &length)
                         : airplay_decrypt_chacha20_poly1305(&o.c, frame.data(), frame.size(), &out, &length);
            free(out);
            return rc;
        };
        EXPECT_EQ(openWith(k3), 0);
        EXPECT_EQ(openWith(k1), -1);
        EXPECT_EQ(openWith(k2), -1);
    }

    // CTR: after a re-key the keystream is the new key's.
    Bytes a(16, 0xA), b(16, 0xB), counter(16, 0), zeros(48, 0);
    Context used, fresh;
    Bytes out1(48), out2(48);
    airplay_init_aes(&used.c, a.data(), counter.data());
    ASSERT_EQ(airplay_decrypt(&used.c, zeros.data(), 20, out1.data()), 0);
    airplay_init_aes(&used.c, a.data(), counter.data());
    airplay_init_aes(&used.c, b.data(), counter.data());
    ASSERT_EQ(airplay_decrypt(&used.c, zeros.data(), 48, out1.data()), 0);
    airplay_init_aes(&fresh.c, b.data(), counter.data());
    ASSERT_EQ(airplay_decrypt(&fresh.c, zeros.data(), 48, out2.data()), 0);
    EXPECT_EQ(out1, out2);
}

TEST(TransportCiphers, FramesSealedAndOpenedInPlace)
{
    // A message built where the ciphertext goes is sealed in place; the
    // allocating reader opens it, and the in-place opener opens the next.
    for (Framing f : {Framing::GCM, Framing::ChaCha}) {
        SCOPED_TRACE(f == Framing::GCM ? "GCM" : "ChaCha");
        Pair p(f);
        size_t header = f == Framing::GCM ? 4 : 2;
        std::string message = "SETUP rtsp://x RTSP/1.0\r\n\r\n";
        Bytes frame(header + message.size() + 16);
        std::memcpy(frame.data() + header, message.data(), message.size());
        long n = f == Framing::GCM
                     ? airplay_seal_gcm_frame(&p.w.c, frame.data() + header, message.size(), frame.data(),
                                              frame.size())
                     : airplay_seal_chacha20_poly1305_frame(&p.w.c, frame.data() + header, message.size(),
                                                            false, frame.data(), frame.size());
        ASSERT_EQ(n, long(frame.size()));
        EXPECT_EQ(p.open(frame, 5), message);

        // Too small a buffer is refused.
        Bytes small(frame.size() - 1);
        EXPECT_EQ(
            f == Framing::GCM
                ? airplay_seal_gcm_frame(&p.w.c, frame.data(), message.size(), small.data(), small.size())
                : airplay_seal_chacha20_poly1305_frame(&p.w.c, frame.data(), message.size(), false,
                                                       small.data(), small.size()),
            -1);

        Bytes next = p.seal(message);
        next.push_back(0xEE); // a byte of the following frame stays alone
        size_t plainLength = 0, frameLength = 0;
        auto openFrame = [&](Bytes &wire, size_t length) {
            return f == Framing::GCM
                       ? airplay_open_gcm_frame(&p.r.c, wire.data(), length, wire.data() + header,
                                                &plainLength, &frameLength)
                       : airplay_open_chacha20_poly1305_frame(
                             &p.r.c, wire.data(), length, wire.data() + header, &plainLength, &frameLength);
        };
        EXPECT_EQ(openFrame(next, next.size() - 2), -2); // cut: nothing consumed
        ASSERT_EQ(openFrame(next, next.size()), 0);
        EXPECT_EQ(frameLength, next.size() - 1);
        EXPECT_EQ(std::string(next.begin() + long(header), next.begin() + long(header + plainLength)),
                  message);
        Bytes bad = p.seal(message);
        bad[header] ^= 1;
        EXPECT_EQ(openFrame(bad, bad.size()), -1);
    }
}

TEST(TransportCiphers, CTRKeystreamAgreesWithOpenSSLEncOnAnySplit)
{
    // Counters that carry across the 32- and 64-bit boundaries and wrap past
    // the top; each stream cut at random points, and a context set up again
    // from the fields mid-block continues where the first stood.
    std::mt19937 random(57);
    const char *counters[] = {"000102030405060708090a0b0c0d0e0f", "0f0e0d0c0b0a0908fffffffffffffff0",
                              "0f0e0d0c0b0a0908ffffffff7ffffffe", "fffffffffffffffffffffffffffffffa"};
    for (const char *hex : counters) {
        SCOPED_TRACE(hex);
        Bytes key = randomBytes(random, 16), iv = fromHex(hex);
        Bytes plain = randomBytes(random, 3000 + random() % 2000);
        char in[] = "/tmp/mv-ctr-in-XXXXXX", out[] = "/tmp/mv-ctr-out-XXXXXX";
        int fi = mkstemp(in), fo = mkstemp(out);
        ASSERT_EQ(write(fi, plain.data(), plain.size()), ssize_t(plain.size()));
        close(fi);
        close(fo);
        std::string command = "openssl enc -aes-128-ctr -K " + toHex(key) + " -iv " + toHex(iv) + " -in " + in +
                              " -out " + out;
        ASSERT_EQ(std::system(command.c_str()), 0);
        Bytes expected(plain.size());
        FILE *f = std::fopen(out, "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fread(expected.data(), 1, expected.size(), f), expected.size());
        std::fclose(f);
        unlink(in);
        unlink(out);

        for (int round = 0; round < 20; round++) {
            Context a, b;
            airplay_init_aes(&a.c, key.data(), iv.data());
            Bytes got(plain.size());
            size_t done = 0, handOver = plain.size() / 2 + random() % 64;
            airplay_cipher_context *ctx = &a.c;
            while (done < plain.size()) {
                size_t n = std::min<size_t>(plain.size() - done, random() % (round < 10 ? 40 : 600));
                if (ctx == &a.c && done >= handOver) {
                    airplay_init_aes(&b.c, key.data(), a.c.iv);
                    b.c.position = a.c.position;
                    ctx = &b.c;
                }
                ASSERT_EQ(airplay_decrypt(ctx, plain.data() + done, n, got.data() + done), 0);
                done += n;
            }
            ASSERT_TRUE(got == expected) << "round " << round;
        }
        // One call over the whole, in place.
        Context whole;
        airplay_init_aes(&whole.c, key.data(), iv.data());
        Bytes inPlace = plain;
        ASSERT_EQ(airplay_decrypt(&whole.c, inPlace.data(), inPlace.size(), inPlace.data()), 0);
        EXPECT_EQ(inPlace, expected);
    }
}
