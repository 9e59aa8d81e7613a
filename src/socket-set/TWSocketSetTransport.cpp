// Switching transport framing on for the sockets of a tag or for a whole set.
#include <cstring>
#include <new>

#include "socket-set/TWSocketSetHTTPInternal.h"
#include "twfoundation/logger/TWLog.h"

namespace {

enum class Kind { kGCM, kChaCha };

struct Keys {
    const uint8_t *readKey, *readIV, *writeKey, *writeIV;
    size_t readKeyLength, readIVLength, writeKeyLength, writeIVLength;
};

void initialise(airplay_cipher_context *ctx, Kind kind, const uint8_t *key, size_t keyLength, const uint8_t *iv,
                size_t ivLength)
{
    std::memset(ctx, 0, sizeof(*ctx));
    if (kind == Kind::kGCM)
        airplay_decrypt_init_gcm(ctx, iv, ivLength, key, keyLength);
    else
        airplay_init_chacha20_poly1305(ctx, key);
}

void enableForTag(TWSocketSet *set, Kind kind, const Keys &k, int tag, bool appendNonce)
{
    if (!set || !k.readKey || !k.writeKey) return;
    if (kind == Kind::kGCM && (!k.readIV || !k.writeIV)) return;
    _TWSocketSetHTTPInstallHooks();
    std::lock_guard<std::mutex> g(set->guard);
    for (int i = 0; i <= set->highest && i < kSocketSetMaxSockets; i++) {
        TWSocketSetSocket &s = set->sockets[i];
        if (!s.inUse || s.tag != tag) continue;
        if (kind == Kind::kGCM ? s.gcm : s.chacha) continue;
        auto *read = new (std::nothrow) airplay_cipher_context;
        auto *write = new (std::nothrow) airplay_cipher_context;
        if (!read || !write) {
            delete read;
            delete write;
            TW_LOGE(SOCKETSET_TAG, "Could not allocate the transport ciphers of tag %i", tag);
            continue;
        }
        initialise(read, kind, k.readKey, k.readKeyLength, k.readIV, k.readIVLength);
        initialise(write, kind, k.writeKey, k.writeKeyLength, k.writeIV, k.writeIVLength);
        void *oldRead = nullptr, *oldWrite = nullptr;
        {
            std::lock_guard<std::mutex> l(s.slotLock);
            if (s.ownsCiphers) {
                oldRead = s.readCipher;
                oldWrite = s.writeCipher;
            }
            s.readCipher = read;
            s.writeCipher = write;
            s.ownsCiphers = true;
        }
        for (void *old : {oldRead, oldWrite}) {
            auto *c = static_cast<airplay_cipher_context *>(old);
            if (!c) continue;
            airplay_gcm_cleanup(c);
            delete c;
        }
        if (kind == Kind::kGCM) {
            s.gcm = true;
            s.chacha = false;
        } else {
            s.chacha = true;
            s.gcm = false;
            s.appendNonce = appendNonce;
        }
    }
}

void enableForSet(TWSocketSet *set, Kind kind, const Keys &k)
{
    if (!set || !k.readKey || !k.writeKey) return;
    if (kind == Kind::kGCM && (!k.readIV || !k.writeIV)) return;
    _TWSocketSetHTTPInstallHooks();
    std::lock_guard<std::mutex> g(set->guard);
    if (set->setGCM || set->setChaCha) {
        TW_LOGW(SOCKETSET_TAG, "The set's transport cipher is already on");
        return;
    }
    initialise(&set->setReadContext, kind, k.readKey, k.readKeyLength, k.readIV, k.readIVLength);
    initialise(&set->setWriteContext, kind, k.writeKey, k.writeKeyLength, k.writeIV, k.writeIVLength);
    set->setReadCipher = &set->setReadContext;
    set->setWriteCipher = &set->setWriteContext;
    if (kind == Kind::kGCM)
        set->setGCM = true;
    else
        set->setChaCha = true;
    set->setAppendNonce = false;
    for (int i = 0; i <= set->highest && i < kSocketSetMaxSockets; i++) {
        TWSocketSetSocket &s = set->sockets[i];
        if (!s.inUse || (kind == Kind::kGCM ? s.gcm : s.chacha) || s.ownsCiphers) continue;
        {
            std::lock_guard<std::mutex> l(s.slotLock);
            s.readCipher = set->setReadCipher;
            s.writeCipher = set->setWriteCipher;
        }
        s.gcm = kind == Kind::kGCM;
        s.chacha = kind == Kind::kChaCha;
        s.appendNonce = false;
    }
}

}  // namespace

void SocketSetSetEnableGCMTransportWithInfoForTag(TWSocketSet *set, const uint8_t *readKey, size_t readKeyLength,
                                                  const uint8_t *readIV, size_t readIVLength, const uint8_t *writeKey,
                                                  size_t writeKeyLength, const uint8_t *writeIV,
                                                  size_t writeIVLength, int tag)
{
    Keys k{readKey, readIV, writeKey, writeIV, readKeyLength, readIVLength, writeKeyLength, writeIVLength};
    enableForTag(set, Kind::kGCM, k, tag, false);
}

void SocketSetSetEnableCHACHATransportWithInfoForTag(TWSocketSet *set, const uint8_t readKey[32], size_t,
                                                     const uint8_t writeKey[32], size_t, int tag, bool appendNonce)
{
    Keys k{readKey, nullptr, writeKey, nullptr, 32, 0, 32, 0};
    enableForTag(set, Kind::kChaCha, k, tag, appendNonce);
}

void SocketSetSetEnableGCMTransportWithInfo(TWSocketSet *set, const uint8_t *readKey, size_t readKeyLength,
                                            const uint8_t *readIV, size_t readIVLength, const uint8_t *writeKey,
                                            size_t writeKeyLength, const uint8_t *writeIV, size_t writeIVLength)
{
    Keys k{readKey, readIV, writeKey, writeIV, readKeyLength, readIVLength, writeKeyLength, writeIVLength};
    enableForSet(set, Kind::kGCM, k);
}

void SocketSetSetEnableCHACHATransportWithInfo(TWSocketSet *set, const uint8_t readKey[32], size_t,
                                               const uint8_t writeKey[32])
{
    Keys k{readKey, nullptr, writeKey, nullptr, 32, 0, 32, 0};
    enableForSet(set, Kind::kChaCha, k);
}
