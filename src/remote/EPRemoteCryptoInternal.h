// RSA and file helpers of the remote control: the keys of remotes and of the
// host, PKCS#1 v1.5 type-1 transforms (the remote "encrypts" with its private
// key, the host recovers with the public one), and files that hold secrets.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace epremote {

// A new RSA key of 2048 bits with exponent 65537, or NULL.
EVP_PKEY *GenerateRSAKey();
// An RSA public key from PEM text (PKCS#1 "RSA PUBLIC KEY" or a
// SubjectPublicKeyInfo); NULL unless it has 2048 to 4096 bits and e = 65537.
EVP_PKEY *PublicKeyFromPEM(const char *text, size_t length);
// An RSA private key from PEM text, or NULL.
EVP_PKEY *PrivateKeyFromPEM(const char *text, size_t length);
// PKCS#1 PEM texts; empty on failure.
std::string PublicKeyPEM(EVP_PKEY *key);
std::string PrivateKeyPEM(EVP_PKEY *key);
// Private-key transform with PKCS#1 v1.5 type-1 padding (what RSA's
// "private encrypt" did); the input is at most the key size less 11 bytes.
bool PrivateEncrypt(EVP_PKEY *key, const uint8_t *in, size_t length, std::vector<uint8_t> &out);
// The inverse with the public key; false unless the padding checks out.
bool PublicDecrypt(EVP_PKEY *key, const uint8_t *in, size_t length, std::vector<uint8_t> &out);

// Reads a file that holds a secret: a regular file (no link followed) of at
// most 64 KiB that neither group nor others may read or write. False (and a
// log line) otherwise; `missing` tells that the file does not exist.
bool ReadSecretFile(const std::string &path, std::string &out, bool *missing);
// Writes the bytes to the path with mode 0600 (temporary file, fsync,
// rename), creating the folder with mode 0700 when needed.
bool WriteSecretFile(const std::string &path, const std::string &bytes);
// Creates the folder and its parents (mode 0700) when missing.
bool MakeFolder(const std::string &path);

// Uniform random integers from the CSPRNG: false when it fails.
bool RandomUInt32(uint32_t *out);

} // namespace epremote
