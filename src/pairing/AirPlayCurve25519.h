// Ed25519 and X25519 on OpenSSL's EVP, in the shape the pairing code uses:
// 32-byte keys, 64-byte signatures. The Ed25519 private key kept here is the
// 32-byte seed (RFC 8032's private key), not the clamped scalar derived from it.
#pragma once

#include <cstddef>
#include <cstdint>

// Public key and private key (a copy of the seed) from a 32-byte seed; false
// when OpenSSL refuses.
bool ed25519_create_keypair(uint8_t publicKey[32], uint8_t privateKey[32], const uint8_t seed[32]);
// Signs the message with the private key (seed); the public key is not needed
// by OpenSSL and is accepted for the callers' convenience (may be NULL).
bool ed25519_sign(uint8_t signature[64], const uint8_t *message, size_t length, const uint8_t publicKey[32],
                  const uint8_t privateKey[32]);
// True when the signature over the message verifies under the public key.
bool ed25519_verify(const uint8_t signature[64], const uint8_t *message, size_t length,
                    const uint8_t publicKey[32]);

extern const uint8_t kCurve25519BasePoint[32]; // 9
// X25519: out = scalar * point. With the base point it gives the public key.
// False when OpenSSL refuses, including when the result is all zeros (a
// low-order peer point).
bool curve25519_donna(uint8_t out[32], const uint8_t secret[32], const uint8_t point[32]);
