// Streaming ChaCha20, Poly1305 and ChaCha20-Poly1305 (RFC 8439), with the
// whole state in the caller's record. Poly1305 keeps five 26-bit limbs.
#include <openssl/crypto.h>

#include <cstring>

#include "socket-set/ciphers/chacha20_poly1305.h"

namespace {

inline uint32_t load32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t rotl(uint32_t v, int c)
{
    return (v << c) | (v >> (32 - c));
}

#define QUARTER(a, b, c, d)                                                                                  \
    a += b;                                                                                                  \
    d = rotl(d ^ a, 16);                                                                                     \
    c += d;                                                                                                  \
    b = rotl(b ^ c, 12);                                                                                     \
    a += b;                                                                                                  \
    d = rotl(d ^ a, 8);                                                                                      \
    c += d;                                                                                                  \
    b = rotl(b ^ c, 7);

// One keystream block from the state, then the block counter moves on
// (word 12, carrying into word 13 in both layouts).
void keystreamBlock(chacha20_state *state, uint8_t out[64])
{
    uint32_t x[16];
    std::memcpy(x, state->input, sizeof(x));
    for (int i = 0; i < 10; i++) {
        QUARTER(x[0], x[4], x[8], x[12])
        QUARTER(x[1], x[5], x[9], x[13])
        QUARTER(x[2], x[6], x[10], x[14])
        QUARTER(x[3], x[7], x[11], x[15])
        QUARTER(x[0], x[5], x[10], x[15])
        QUARTER(x[1], x[6], x[11], x[12])
        QUARTER(x[2], x[7], x[8], x[13])
        QUARTER(x[3], x[4], x[9], x[14])
    }
    for (int i = 0; i < 16; i++)
        store32(out + 4 * i, x[i] + state->input[i]);
    if (++state->input[12] == 0) ++state->input[13];
}

void xorBlock(chacha20_state *state, const uint8_t *in, uint8_t *out, size_t n)
{
    uint8_t stream[64];
    keystreamBlock(state, stream);
    for (size_t i = 0; i < n; i++)
        out[i] = uint8_t(in[i] ^ stream[i]);
    OPENSSL_cleanse(stream, sizeof(stream));
}

void initKey(chacha20_state *state, const uint8_t key[32])
{
    static const uint8_t sigma[16] = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '3',
                                      '2', '-', 'b', 'y', 't', 'e', ' ', 'k'};
    for (int i = 0; i < 4; i++)
        state->input[i] = load32(sigma + 4 * i);
    for (int i = 0; i < 8; i++)
        state->input[4 + i] = load32(key + 4 * i);
    state->carryLength = 0;
}

constexpr uint32_t kMask26 = 0x3ffffff;

void polyBlocks(poly1305_state *st, const uint8_t *m, size_t bytes, uint32_t hibit)
{
    const uint32_t r0 = st->r[0], r1 = st->r[1], r2 = st->r[2], r3 = st->r[3], r4 = st->r[4];
    const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
    while (bytes >= 16) {
        h0 += load32(m + 0) & kMask26;
        h1 += (load32(m + 3) >> 2) & kMask26;
        h2 += (load32(m + 6) >> 4) & kMask26;
        h3 += (load32(m + 9) >> 6) & kMask26;
        h4 += (load32(m + 12) >> 8) | hibit;
        uint64_t d0 =
            uint64_t(h0) * r0 + uint64_t(h1) * s4 + uint64_t(h2) * s3 + uint64_t(h3) * s2 + uint64_t(h4) * s1;
        uint64_t d1 =
            uint64_t(h0) * r1 + uint64_t(h1) * r0 + uint64_t(h2) * s4 + uint64_t(h3) * s3 + uint64_t(h4) * s2;
        uint64_t d2 =
            uint64_t(h0) * r2 + uint64_t(h1) * r1 + uint64_t(h2) * r0 + uint64_t(h3) * s4 + uint64_t(h4) * s3;
        uint64_t d3 =
            uint64_t(h0) * r3 + uint64_t(h1) * r2 + uint64_t(h2) * r1 + uint64_t(h3) * r0 + uint64_t(h4) * s4;
        uint64_t d4 =
            uint64_t(h0) * r4 + uint64_t(h1) * r3 + uint64_t(h2) * r2 + uint64_t(h3) * r1 + uint64_t(h4) * r0;
        uint32_t c = uint32_t(d0 >> 26);
        h0 = uint32_t(d0) & kMask26;
        d1 += c;
        c = uint32_t(d1 >> 26);
        h1 = uint32_t(d1) & kMask26;
        d2 += c;
        c = uint32_t(d2 >> 26);
        h2 = uint32_t(d2) & kMask26;
        d3 += c;
        c = uint32_t(d3 >> 26);
        h3 = uint32_t(d3) & kMask26;
        d4 += c;
        c = uint32_t(d4 >> 26);
        h4 = uint32_t(d4) & kMask26;
        h0 += c * 5;
        c = h0 >> 26;
        h0 &= kMask26;
        h1 += c;
        m += 16;
        bytes -= 16;
    }
    st->h[0] = h0;
    st->h[1] = h1;
    st->h[2] = h2;
    st->h[3] = h3;
    st->h[4] = h4;
}

void polyPad16(poly1305_state *st, uint64_t length)
{
    static const uint8_t zeros[16] = {};
    if (length % 16) poly1305_update(st, zeros, 16 - size_t(length % 16));
}

void aeadInit(chacha20_poly1305_state *state)
{
    uint8_t block0[64];
    keystreamBlock(&state->chacha, block0);
    poly1305_init2(&state->poly, block0);
    OPENSSL_cleanse(block0, sizeof(block0));
    state->aadLength = 0;
    state->cipherLength = 0;
    state->aadPadded = false;
}

void aeadPadAAD(chacha20_poly1305_state *state)
{
    if (state->aadPadded) return;
    polyPad16(&state->poly, state->aadLength);
    state->aadPadded = true;
}

// The ciphertext padding and the two lengths, then the tag.
void aeadTag(chacha20_poly1305_state *state, uint8_t tag[16])
{
    polyPad16(&state->poly, state->cipherLength);
    uint8_t lengths[16];
    for (int i = 0; i < 8; i++) {
        lengths[i] = uint8_t(state->aadLength >> (8 * i));
        lengths[8 + i] = uint8_t(state->cipherLength >> (8 * i));
    }
    poly1305_update(&state->poly, lengths, 16);
    poly1305_final(&state->poly, tag);
}

} // namespace

void chacha20_init_64x64(chacha20_state *state, const uint8_t key[32], const uint8_t nonce[8],
                         uint64_t counter)
{
    initKey(state, key);
    state->input[12] = uint32_t(counter);
    state->input[13] = uint32_t(counter >> 32);
    state->input[14] = nonce ? load32(nonce) : 0;
    state->input[15] = nonce ? load32(nonce + 4) : 0;
}

void chacha20_init_96x32(chacha20_state *state, const uint8_t key[32], const uint8_t nonce[12],
                         uint32_t counter)
{
    initKey(state, key);
    state->input[12] = counter;
    for (int i = 0; i < 3; i++)
        state->input[13 + i] = nonce ? load32(nonce + 4 * i) : 0;
}

size_t chacha20_update(chacha20_state *state, const uint8_t *in, size_t n, uint8_t *out)
{
    size_t written = 0;
    if (state->carryLength) {
        size_t take = 64 - state->carryLength < n ? 64 - state->carryLength : n;
        std::memcpy(state->carry + state->carryLength, in, take);
        state->carryLength += take;
        in += take;
        n -= take;
        if (state->carryLength < 64) return 0;
        xorBlock(state, state->carry, out, 64);
        state->carryLength = 0;
        written = 64;
    }
    while (n >= 64) {
        xorBlock(state, in, out + written, 64);
        in += 64;
        n -= 64;
        written += 64;
    }
    if (n) {
        std::memcpy(state->carry, in, n);
        state->carryLength = n;
    }
    return written;
}

size_t chacha20_final(chacha20_state *state, uint8_t *out)
{
    size_t tail = state->carryLength;
    if (tail) xorBlock(state, state->carry, out, tail);
    OPENSSL_cleanse(state, sizeof(*state));
    return tail;
}

void poly1305_init2(poly1305_state *st, const uint8_t key[32])
{
    st->r[0] = load32(key + 0) & 0x3ffffff;
    st->r[1] = (load32(key + 3) >> 2) & 0x3ffff03;
    st->r[2] = (load32(key + 6) >> 4) & 0x3ffc0ff;
    st->r[3] = (load32(key + 9) >> 6) & 0x3f03fff;
    st->r[4] = (load32(key + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 5; i++)
        st->h[i] = 0;
    for (int i = 0; i < 4; i++)
        st->pad[i] = load32(key + 16 + 4 * i);
    st->leftover = 0;
}

void poly1305_update(poly1305_state *st, const uint8_t *bytes, size_t n)
{
    if (st->leftover) {
        size_t take = 16 - st->leftover < n ? 16 - st->leftover : n;
        std::memcpy(st->buffer + st->leftover, bytes, take);
        st->leftover += take;
        bytes += take;
        n -= take;
        if (st->leftover < 16) return;
        polyBlocks(st, st->buffer, 16, 1u << 24);
        st->leftover = 0;
    }
    size_t whole = n & ~size_t(15);
    if (whole) {
        polyBlocks(st, bytes, whole, 1u << 24);
        bytes += whole;
        n -= whole;
    }
    if (n) {
        std::memcpy(st->buffer, bytes, n);
        st->leftover = n;
    }
}

void poly1305_final(poly1305_state *st, uint8_t tag[16])
{
    if (st->leftover) {
        // The last partial block carries its 0x01 marker itself.
        st->buffer[st->leftover] = 1;
        for (size_t i = st->leftover + 1; i < 16; i++)
            st->buffer[i] = 0;
        polyBlocks(st, st->buffer, 16, 0);
    }
    uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
    uint32_t c = h1 >> 26;
    h1 &= kMask26;
    h2 += c;
    c = h2 >> 26;
    h2 &= kMask26;
    h3 += c;
    c = h3 >> 26;
    h3 &= kMask26;
    h4 += c;
    c = h4 >> 26;
    h4 &= kMask26;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= kMask26;
    h1 += c;

    // g = h + 5 - 2^130; keep g when h >= p.
    uint32_t g0 = h0 + 5;
    c = g0 >> 26;
    g0 &= kMask26;
    uint32_t g1 = h1 + c;
    c = g1 >> 26;
    g1 &= kMask26;
    uint32_t g2 = h2 + c;
    c = g2 >> 26;
    g2 &= kMask26;
    uint32_t g3 = h3 + c;
    c = g3 >> 26;
    g3 &= kMask26;
    uint32_t g4 = h4 + c - (1u << 26);
    uint32_t keepG = (g4 >> 31) - 1;
    uint32_t keepH = ~keepG;
    h0 = (h0 & keepH) | (g0 & keepG);
    h1 = (h1 & keepH) | (g1 & keepG);
    h2 = (h2 & keepH) | (g2 & keepG);
    h3 = (h3 & keepH) | (g3 & keepG);
    h4 = (h4 & keepH) | (g4 & keepG);

    uint32_t w0 = h0 | (h1 << 26);
    uint32_t w1 = (h1 >> 6) | (h2 << 20);
    uint32_t w2 = (h2 >> 12) | (h3 << 14);
    uint32_t w3 = (h3 >> 18) | (h4 << 8);
    uint64_t f = uint64_t(w0) + st->pad[0];
    store32(tag + 0, uint32_t(f));
    f = uint64_t(w1) + st->pad[1] + (f >> 32);
    store32(tag + 4, uint32_t(f));
    f = uint64_t(w2) + st->pad[2] + (f >> 32);
    store32(tag + 8, uint32_t(f));
    f = uint64_t(w3) + st->pad[3] + (f >> 32);
    store32(tag + 12, uint32_t(f));
    OPENSSL_cleanse(st, sizeof(*st));
}

void chacha20_poly1305_init_64x64(chacha20_poly1305_state *state, const uint8_t key[32],
                                  const uint8_t nonce[8])
{
    chacha20_init_64x64(&state->chacha, key, nonce, 0);
    aeadInit(state);
}

void chacha20_poly1305_init_96x32(chacha20_poly1305_state *state, const uint8_t key[32],
                                  const uint8_t nonce[12])
{
    chacha20_init_96x32(&state->chacha, key, nonce, 0);
    aeadInit(state);
}

void chacha20_poly1305_add_aad(chacha20_poly1305_state *state, const uint8_t *aad, size_t n)
{
    if (!n) return;
    poly1305_update(&state->poly, aad, n);
    state->aadLength += n;
}

size_t chacha20_poly1305_encrypt(chacha20_poly1305_state *state, const uint8_t *in, size_t n, uint8_t *out)
{
    aeadPadAAD(state);
    size_t written = chacha20_update(&state->chacha, in, n, out);
    poly1305_update(&state->poly, out, written);
    state->cipherLength += n;
    return written;
}

size_t chacha20_poly1305_decrypt(chacha20_poly1305_state *state, const uint8_t *in, size_t n, uint8_t *out)
{
    aeadPadAAD(state);
    // The MAC takes the ciphertext before it is overwritten (in == out).
    poly1305_update(&state->poly, in, n);
    state->cipherLength += n;
    return chacha20_update(&state->chacha, in, n, out);
}

size_t chacha20_poly1305_final(chacha20_poly1305_state *state, uint8_t *out, uint8_t tag[16])
{
    aeadPadAAD(state);
    size_t tail = chacha20_final(&state->chacha, out);
    poly1305_update(&state->poly, out, tail);
    aeadTag(state, tag);
    OPENSSL_cleanse(state, sizeof(*state));
    return tail;
}

size_t chacha20_poly1305_verify(chacha20_poly1305_state *state, uint8_t *out, const uint8_t tag[16],
                                int *result)
{
    aeadPadAAD(state);
    size_t tail = chacha20_final(&state->chacha, out);
    uint8_t computed[16];
    aeadTag(state, computed);
    int differs = memcmp_constant_time(computed, tag, 16);
    if (result) *result = differs == 0 ? 0 : kChaCha20Poly1305TagMismatch;
    OPENSSL_cleanse(computed, sizeof(computed));
    OPENSSL_cleanse(state, sizeof(*state));
    return tail;
}
