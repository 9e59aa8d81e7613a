// Pairing of remotes: the introduction, the code the user types, challenges
// and their answers, and the paired remotes kept under "PairedRemotes".
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "remote/EPRemoteCommand.h"
#include "remote/EPRemoteCryptoInternal.h"
#include "remote/EPRemoteManagerInternal.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "REMOTE";
const uint32_t kMaxName = 256, kMaxKeyText = 8192, kMaxPairCode = 16, kMaxEncoded = 2048;

// Data, or a string of base64 (bounded), as bytes.
bool bytesOf(TWObject *value, std::vector<uint8_t> &out)
{
    out.clear();
    if (!value) return false;
    if (TWObjectGetType(value) == kTWObjectTypeData) {
        if (TWDataGetLength(value) > kMaxEncoded) return false;
        out.assign(TWDataGetBytes(value), TWDataGetBytes(value) + TWDataGetLength(value));
        return true;
    }
    if (TWObjectGetType(value) != kTWObjectTypeString || TWStringGetLength(value) > kMaxEncoded) return false;
    TWData *decoded = TWDataWithBase64EncodedString(value);
    if (!decoded) return false;
    out.assign(TWDataGetBytes(decoded), TWDataGetBytes(decoded) + TWDataGetLength(decoded));
    TWObjectRelease(decoded);
    return true;
}

void parseVersion(const TWString *text, int version[4])
{
    for (int i = 0; i < 4; i++)
        version[i] = 0;
    if (!text || TWStringGetLength(text) > 64) return;
    TWArray *parts = TWStringComponentsSeperatedByString(text, ".");
    for (uint32_t i = 0; i < TWArrayCount(parts) && i < 4; i++) {
        TWString *part = TWArrayStringObjectAtIndex(parts, i);
        long value = part ? std::strtol(TWStringCString(part), nullptr, 10) : 0;
        version[i] = value < 0 ? 0 : value > 1000000 ? 1000000 : int(value);
    }
    TWObjectRelease(parts);
    TW_LOGI(kTag, "Connected Remote Version: %i.%i.%i.%i", version[0], version[1], version[2], version[3]);
}

bool isPairedLocked(EPRemoteManager *m, const TWString *keyText)
{
    return keyText && TWDictionaryObjectForStrictKey(m->paired, keyText);
}

void sendTo(EPRemoteManager *m, EPConnectedRemote *link, const char *name, TWObject *value)
{
    _EPRemoteSendToLink(m, link, name, value);
}

void setRecordTime(TWDictionary *record, time_t now)
{
    TWString *date = nullptr, *time = nullptr;
    TWNumber *seconds = nullptr;
    _EPRemoteFormatConnectionTime(now, &date, &time, &seconds);
    TWDictionarySetObjectForKey(record, date, TWSTR("c_date_str"));
    TWDictionarySetObjectForKey(record, time, TWSTR("c_time_str"));
    TWDictionarySetObjectForKey(record, seconds, TWSTR("c_time_timet"));
    TWObjectRelease(date);
    TWObjectRelease(time);
    TWObjectRelease(seconds);
}

} // namespace

void _EPRemoteFormatConnectionTime(time_t when, TWString **date, TWString **time, TWNumber **seconds)
{
    struct tm local;
    localtime_r(&when, &local);
    int hour = local.tm_hour < 13 ? local.tm_hour : local.tm_hour - 12;
    if (date) *date = TWStringWithFormat("%i/%i/%i", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
    if (time) *time = TWStringWithFormat("%i:%02d %s", hour, local.tm_min, local.tm_hour >= 12 ? "PM" : "AM");
    if (seconds) *seconds = TWNumberWithUInt64Value(uint64_t(when < 0 ? 0 : when));
}

void EPRemoteManagerGetConnectionTimeInfo(TWString **date, TWString **time, TWNumber **seconds)
{
    _EPRemoteFormatConnectionTime(std::time(nullptr), date, time, seconds);
}

void _EPRemoteSavePairedLocked(EPRemoteManager *m)
{
    TWDictionary *copy = TWDictionaryCopy(m->paired);
    TWKVStoreSetDictionaryForCString(m->store, copy, "PairedRemotes");
    TWObjectRelease(copy);
}

void _EPRemoteUpdateConnectionTimeLocked(EPRemoteManager *m, EPConnectedRemote *link)
{
    if (!link || !link->publicKeyText || TWDictionaryCount(m->paired) == 0) return;
    TWDictionary *record =
        TWObjectAsDictionary(TWDictionaryObjectForStrictKey(m->paired, link->publicKeyText));
    if (!record) return;
    if (link->name) TWDictionarySetObjectForKey(record, link->name, TWSTR("Name"));
    setRecordTime(record, std::time(nullptr));
    _EPRemoteSavePairedLocked(m);
}

void _EPRemoteSendChallengeLocked(EPRemoteManager *m, EPConnectedRemote *link)
{
    (void)m;
    uint32_t r = 0;
    uint8_t bytes[256];
    size_t length = 0;
    bool ok = epremote::RandomUInt32(&r);
    if (ok) {
        length = 48 + r % 100;
        for (size_t i = 0; i < length && ok; i++) {
            ok = epremote::RandomUInt32(&r);
            bytes[i] = uint8_t(r % 255);
        }
    }
    if (!ok) {
        TW_LOGE(kTag, "No random bytes for a remote's challenge");
        return;
    }
    if (!link || !link->attached) return;
    std::memcpy(link->challenge, bytes, length);
    link->challengeLength = length;
    TWData *data = TWDataWithBytes(bytes, uint32_t(length));
    TSPPacket *packet = EPRemoteManagerBuildCommandPacket("kEPRemoteValidateCommand", data);
    _EPRemoteQueueLocked(link, packet);
    TSPPacketDestroy(&packet);
    TWObjectRelease(data);
}

void _EPRemoteHandleInfo(EPRemoteManager *m, EPConnectedRemote *link, TWObject *data)
{
    TWDictionary *info = data && TWObjectGetType(data) == kTWObjectTypeDictionary ? data : nullptr;
    TWString *name = info ? TWDictionaryStringObjectForKey(info, TWSTR("kEPRemoteName")) : nullptr;
    TWString *keyText = info ? TWDictionaryStringObjectForKey(info, TWSTR("kEPRemotePublic")) : nullptr;
    TWObject *code = info ? TWDictionaryObjectForKey(info, TWSTR("kEPRemotePairCode")) : nullptr;
    int version[4] = {0, 0, 0, 0};
    {
        std::lock_guard<std::mutex> l(m->lock);
        for (int &v : link->version)
            v = 0;
    }
    if (!name || !keyText || !code) {
        TW_LOGE(kTag, "Rejecting connection with missing parameters");
        return;
    }
    TWString *versionText = TWDictionaryStringObjectForKey(info, TWSTR("remote_version"));
    if (versionText) parseVersion(versionText, version);
    std::vector<uint8_t> codeBytes;
    if (TWStringGetLength(name) == 0 || TWStringGetLength(name) > kMaxName ||
        TWStringGetLength(keyText) > kMaxKeyText || !bytesOf(code, codeBytes)) {
        TW_LOGE(kTag, "Rejecting an introduction with oversized or malformed parameters");
        return;
    }
    EVP_PKEY *key = epremote::PublicKeyFromPEM(TWStringCString(keyText), TWStringGetLength(keyText));
    if (!key) {
        TW_LOGE(kTag, "Rejecting a remote whose public key cannot be read");
        return;
    }
    bool known;
    TWString *pairCode = nullptr;
    {
        std::lock_guard<std::mutex> l(m->lock);
        if (!link->attached) {
            EVP_PKEY_free(key);
            return;
        }
        for (int i = 0; i < 4; i++)
            link->version[i] = version[i];
        if (link->name) TWObjectRelease(link->name);
        link->name = TWStringCopy(name);
        if (m->director == link) {
            if (m->connectedName) TWObjectRelease(m->connectedName);
            m->connectedName = TWStringCopy(name);
        }
        if (link->publicKeyText) TWObjectRelease(link->publicKeyText);
        link->publicKeyText = TWStringCopy(keyText);
        EVP_PKEY_free(link->publicKey);
        link->publicKey = key;
        link->challengeLength = 0;
        if (link->pendingPairCode) TWObjectRelease(link->pendingPairCode);
        link->pendingPairCode = nullptr;
        known = isPairedLocked(m, keyText);
        if (!known) {
            std::vector<uint8_t> plain;
            if (epremote::PublicDecrypt(key, codeBytes.data(), codeBytes.size(), plain) && !plain.empty() &&
                plain.size() <= kMaxPairCode && !std::memchr(plain.data(), 0, plain.size())) {
                link->pendingPairCode =
                    TWStringWithCString(reinterpret_cast<const char *>(plain.data()), uint32_t(plain.size()));
                OPENSSL_cleanse(plain.data(), plain.size());
            }
            m->pairingSubject = link;
            pairCode = link->name ? TWStringCopy(link->name) : nullptr;
        } else {
            _EPRemoteSendChallengeLocked(m, link);
        }
    }
    if (known) return;
    sendTo(m, link, "kEPRemoteNeedsToPairCommand", nullptr);
    _EPRemoteCallAuthentication(m, pairCode, 0);
    if (pairCode) TWObjectRelease(pairCode);
}

void _EPRemoteHandleValidate(EPRemoteManager *m, EPConnectedRemote *link, TWObject *data)
{
    std::vector<uint8_t> answer;
    if (!bytesOf(data, answer)) return;
    bool passed;
    {
        std::lock_guard<std::mutex> l(m->lock);
        if (!link->attached || link->challengeLength == 0 || !link->publicKey) return;
        std::vector<uint8_t> plain;
        passed = isPairedLocked(m, link->publicKeyText) &&
                 epremote::PublicDecrypt(link->publicKey, answer.data(), answer.size(), plain) &&
                 plain.size() == link->challengeLength &&
                 CRYPTO_memcmp(plain.data(), link->challenge, plain.size()) == 0;
        OPENSSL_cleanse(link->challenge, sizeof(link->challenge));
        link->challengeLength = 0;
        if (passed) {
            link->authorized = true;
            _EPRemoteUpdateConnectionTimeLocked(m, link);
        }
    }
    if (!passed) {
        TW_LOGE(kTag, "Rejected the connection from a remote that did not have its private key");
        _EPRemoteEndLink(m, link);
        return;
    }
    TWDictionary *empty = TWDictionaryWithCapacity(0);
    sendTo(m, link, "kEPRemoteAuthResponseCommand", empty);
    TWObjectRelease(empty);
    _EPRemoteAdmit(m, link);
}

void EPRemoteManagerVerifyAuthenticationCode(EPRemoteManager *m, int attempt, TWString *code)
{
    if (!m) return;
    EPConnectedRemote *link = nullptr;
    TWString *name = nullptr;
    bool matched = false;
    {
        std::lock_guard<std::mutex> l(m->lock);
        link = m->pairingSubject;
        if (link && link->name) name = TWStringCopy(link->name);
        if (link && link->attached && link->pendingPairCode && link->publicKeyText && code &&
            TWStringGetLength(code) == TWStringGetLength(link->pendingPairCode) &&
            CRYPTO_memcmp(TWStringCString(code), TWStringCString(link->pendingPairCode),
                          TWStringGetLength(code)) == 0) {
            matched = true;
            OPENSSL_cleanse(const_cast<char *>(TWStringCString(link->pendingPairCode)),
                            TWStringGetLength(link->pendingPairCode));
            TWObjectRelease(link->pendingPairCode);
            link->pendingPairCode = nullptr;
            TWDictionary *record = TWDictionaryWithCapacity(5);
            TWNumber *id = TWNumberWithUInt32Value(m->nextRemoteID++);
            TWDictionarySetObjectForKey(record, id, TWSTR("id"));
            TWObjectRelease(id);
            TWDictionarySetObjectForKey(record, link->name ? link->name : TWSTR("Unknown"), TWSTR("Name"));
            setRecordTime(record, std::time(nullptr));
            TWDictionarySetObjectForKey(m->paired, record, link->publicKeyText);
            TWObjectRelease(record);
            _EPRemoteSavePairedLocked(m);
            _EPRemoteSendChallengeLocked(m, link);
        }
    }
    if (!matched) _EPRemoteCallAuthentication(m, name, attempt);
    if (name) TWObjectRelease(name);
}

TWString *EPRemoteManagerCopyPairingRemoteAddress(EPRemoteManager *m)
{
    if (!m) return nullptr;
    std::lock_guard<std::mutex> l(m->lock);
    EPConnectedRemote *link = m->pairingSubject;
    if (!link || !link->attached || link->peerAddress.empty()) return nullptr;
    return TWStringWithCString(link->peerAddress.c_str(), uint32_t(link->peerAddress.size()));
}

void EPRemoteManagerDenyPairing(EPRemoteManager *m)
{
    if (!m) return;
    TSPPacket *packet = EPRemoteManagerBuildCommandPacket("PairingDenied", nullptr);
    {
        std::lock_guard<std::mutex> l(m->lock);
        EPConnectedRemote *link = m->pairingSubject ? m->pairingSubject : m->director;
        if (link) {
            if (link->pendingPairCode) TWObjectRelease(link->pendingPairCode);
            link->pendingPairCode = nullptr;
            _EPRemoteQueueLocked(link, packet);
        }
    }
    TSPPacketDestroy(&packet);
}

TWDictionary *EPRemoteManagerGetPairedRemotes(EPRemoteManager *m)
{
    TWDictionary *out = TWDictionaryWithCapacity(4);
    if (!m) return out;
    std::lock_guard<std::mutex> l(m->lock);
    for (uint32_t i = 0; i < TWDictionaryCount(m->paired); i++) {
        TWDictionary *record = TWObjectAsDictionary(TWDictionaryValueAtIndex(m->paired, i));
        TWNumber *id = record ? TWDictionaryNumberObjectForKey(record, TWSTR("id")) : nullptr;
        if (!id) continue;
        TWDictionary *copy = TWDictionaryCopy(record);
        TWDictionarySetObjectForKey(out, copy, id);
        TWObjectRelease(copy);
    }
    return out;
}

TWDictionary *EPRemoteManagerGetRemoteForID(EPRemoteManager *m, int id)
{
    if (!m) return nullptr;
    std::lock_guard<std::mutex> l(m->lock);
    for (uint32_t i = 0; i < TWDictionaryCount(m->paired); i++) {
        TWDictionary *record = TWObjectAsDictionary(TWDictionaryValueAtIndex(m->paired, i));
        TWNumber *n = record ? TWDictionaryNumberObjectForKey(record, TWSTR("id")) : nullptr;
        if (n && int64_t(TWNumberUInt32Value(n)) == int64_t(id)) return TWDictionaryCopy(record);
    }
    return nullptr;
}

void EPRemoteManagerUnpairRemote(EPRemoteManager *m, int id)
{
    if (!m) return;
    std::vector<EPConnectedRemote *> close;
    {
        std::lock_guard<std::mutex> l(m->lock);
        TWString *key = nullptr;
        for (uint32_t i = 0; i < TWDictionaryCount(m->paired) && !key; i++) {
            TWDictionary *record = TWObjectAsDictionary(TWDictionaryValueAtIndex(m->paired, i));
            TWNumber *n = record ? TWDictionaryNumberObjectForKey(record, TWSTR("id")) : nullptr;
            if (n && int64_t(TWNumberUInt32Value(n)) == int64_t(id))
                key = TWStringCopy(TWDictionaryKeyAtIndex(m->paired, i));
        }
        if (!key) return;
        TWDictionaryRemoveObjectForKey(m->paired, key);
        _EPRemoteSavePairedLocked(m);
        // Every link of that remote goes (the director, a waiting one, students).
        for (EPConnectedRemote *link : m->all)
            if (link->attached && link->publicKeyText && TWObjectEquals(link->publicKeyText, key)) {
                _EPRemoteRetainLocked(link);
                close.push_back(link);
            }
        TWObjectRelease(key);
    }
    for (EPConnectedRemote *link : close) {
        _EPRemoteEndLink(m, link);
        _EPRemoteRelease(link);
    }
}

void EPRemoteManagerValidateRemote(EPRemoteManager *m)
{
    if (!m) return;
    std::lock_guard<std::mutex> l(m->lock);
    _EPRemoteSendChallengeLocked(m, m->director);
}

void EPRemoteManagerUpdatePairedRemoteConnectionTime(EPRemoteManager *m)
{
    if (!m) return;
    std::lock_guard<std::mutex> l(m->lock);
    _EPRemoteUpdateConnectionTimeLocked(m, m->director);
}
