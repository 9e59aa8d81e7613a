// SRP-6a (RFC 5054 / RFC 2945) over OpenSSL big numbers, in both roles.
//
// Two hash conventions are offered:
//   kSRPHashDescriptor_SHA512         SHA-512 throughout, K = H(S) (64 bytes);
//   kSRPHashDescriptor_SHA1Interleaved SHA-1 throughout, K = the interleaved
//                                      SHA-1 of S from RFC 2945 (40 bytes).
// Common to both:
//   x  = H(s | H(I | ":" | P))
//   k  = H(N | PAD(g))            g padded to the length of N
//   u  = H(PAD(A) | PAD(B))       A and B padded to the length of N
//   M1 = H(H(N) xor H(g) | H(I) | s | A | B | K)   g, A, B unpadded
//   M2 = H(A | M1 | K)
// where "unpadded" is the big-endian form without leading zero bytes, which is
// also the form in which the public values A and B are handed out.
//
// Secret exponents are used in constant time; a peer's public value that is
// 0 modulo N and a scrambling parameter u of 0 are refused.
//
// Client order: SRP_set_username/SRP_set_user_raw, SRP_set_params,
// SRP_gen_pub (A), SRP_set_auth_password[_raw], SRP_compute_key (B),
// SRP_respond (M1), SRP_verify (M2).
// Server order: SRP_set_username/SRP_set_user_raw, SRP_set_params,
// SRP_set_auth_password[_raw] (makes the verifier), SRP_gen_pub (B),
// SRP_compute_key (A), SRP_verify (M1), SRP_respond (M2).
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct SRP SRP;
typedef struct SRP_METHOD SRP_METHOD;
typedef struct SRPHashDescriptor SRPHashDescriptor;

typedef int SRP_RESULT;
enum : int { SRP_SUCCESS = 0, SRP_ERROR = -1 };

extern const SRPHashDescriptor kSRPHashDescriptor_SHA512;
extern const SRPHashDescriptor kSRPHashDescriptor_SHA1Interleaved;

const SRP_METHOD *SRP6a_client_method(void);
const SRP_METHOD *SRP6a_server_method(void);

// Bytes handed out by the library (public values, session keys, proofs). The
// caller owns them and ends them with SRPBufferClear, which wipes them.
typedef struct SRPBuffer {
    uint8_t *data;
    size_t length;
} SRPBuffer;
void SRPBufferClear(SRPBuffer *buffer);

// The RFC 5054 groups (Appendix A): modulus big-endian, generator one byte.
typedef struct SRPGroup {
    const uint8_t *modulus;
    size_t modulusLength;
    const uint8_t *generator;
    size_t generatorLength;
} SRPGroup;
extern const SRPGroup kSRPGroupRFC5054_1024; // g = 2
extern const SRPGroup kSRPGroupRFC5054_2048; // g = 2
extern const SRPGroup kSRPGroupRFC5054_3072; // g = 5
// The 2048-bit group's modulus (256 bytes), for peers that name it on its own.
extern const uint8_t kSRPModulusRFC5054_2048[256];

// Nothing to prepare with OpenSSL 3; kept so that callers can say when they
// start using the library. Always SRP_SUCCESS.
SRP_RESULT SRP_initialize_library(void);

// NULL for a missing method or descriptor, or when memory runs out.
SRP *SRP_new(const SRP_METHOD *method, const SRPHashDescriptor *hash);
// Wipes every secret and frees the object; NULL is allowed.
void SRP_free(SRP *srp);

SRP_RESULT SRP_set_username(SRP *srp, const char *username);
SRP_RESULT SRP_set_user_raw(SRP *srp, const uint8_t *user, size_t length);
// The modulus must be an odd number of at least 512 bits and the generator
// between 2 and N - 1; the salt may be empty.
SRP_RESULT SRP_set_params(SRP *srp, const uint8_t *modulus, size_t modulusLength, const uint8_t *generator,
                          size_t generatorLength, const uint8_t *salt, size_t saltLength);
// After SRP_set_params (and the user name). On the server it makes the
// verifier v = g^x; on the client it keeps x for SRP_compute_key.
SRP_RESULT SRP_set_auth_password(SRP *srp, const char *password);
SRP_RESULT SRP_set_auth_password_raw(SRP *srp, const uint8_t *password, size_t length);
// The own public value: A = g^a (client) or B = k*v + g^b (server).
SRP_RESULT SRP_gen_pub(SRP *srp, SRPBuffer *result);
// The session key K from the peer's public value.
SRP_RESULT SRP_compute_key(SRP *srp, SRPBuffer *result, const uint8_t *peerPublic, size_t length);
// The own proof: M1 (client) or M2 (server, only after SRP_verify succeeded).
SRP_RESULT SRP_respond(SRP *srp, SRPBuffer *proof);
// Checks the peer's proof (M1 on the server, M2 on the client) in constant time.
SRP_RESULT SRP_verify(SRP *srp, const uint8_t *proof, size_t length);

// The length of K and of the proofs under the object's hash descriptor.
size_t SRP_get_session_key_length(const SRP *srp);
size_t SRP_get_proof_length(const SRP *srp);
