// Admission of the session by the receiver: HomeKit-style pairing, the older
// AirPlay pairing, PIN pairing and MFi SAP authentication on the control
// connection. Every function here runs with the session's lock held; the
// owner's callbacks go to the deferred list.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "high-level-airplay-units/TWAirPlayClientSessionInternal.h"
#include "pairing/AirPlayPairingInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

enum : size_t { kHomeKitRequestCapacity = 600, kLegacyRequestCapacity = 128, kMFiRequestCapacity = 600 };

void fail(TWAirPlayClientSession *s, APSDeferredList &deferred)
{
    APSFinishNegotiation(s, kTWAirPlayClientSessionNegotiationFailed, deferred);
}

bool usable(const MVEPHTTPResponse *response)
{
    return response && response->statusCode == 200 && response->body && response->bodyLength > 0;
}

bool choosesHomeKit(const TWAirPlayClientSession *s)
{
    return (s->statusFlags | 0x80) == 0x84 || s->isHomeKit;
}

// HomeKit messages go through a request buffer of fixed capacity; a longer
// one is refused rather than cut.
bool sendHomeKit(TWAirPlayClientSession *s, uint8_t *output, uint32_t length, APSDeferredList &deferred)
{
    if (length > kHomeKitRequestCapacity) {
        TW_LOGE(APS_TAG, "HomeKit pairing message of %u bytes is longer than its request buffer", length);
        std::free(output);
        fail(s, deferred);
        return false;
    }
    uint8_t buffer[kHomeKitRequestCapacity];
    if (length) std::memcpy(buffer, output, length);
    std::free(output);
    const char *path = s->state == kTWAirPlayClientSessionStatePairVerify ? "/pair-verify" : "/pair-setup";
    APSSendLocked(s, APSRequestKind::Negotiation, 0, "POST", path,
                  {{"Dacp-Id", APSDacpID(s)},
                   {"Active-Remote", APSActiveRemote(s)},
                   {"User-Agent", APSUserAgent(s)},
                   {"Content-Type", "application/x-apple-binary-plist"},
                   {"X-Apple-Client-Name", APSDeviceName(s)},
                   {"X-Apple-HKP", "1"}},
                  buffer, length);
    return true;
}

void sendLegacy(TWAirPlayClientSession *s, const uint8_t *body, size_t length)
{
    bool verify = s->state == kTWAirPlayClientSessionStatePairVerify ||
                  s->state == kTWAirPlayClientSessionStatePairVerify2;
    APSSendLocked(s, APSRequestKind::Negotiation, 0, "POST", verify ? "/pair-verify" : "/pair-setup",
                  {{"Dacp-Id", APSDacpID(s)},
                   {"Active-Remote", APSActiveRemote(s)},
                   {"User-Agent", APSUserAgent(s)},
                   {"Content-Type", "application/octet-stream"}},
                  body, length);
}

void sendPinSetup(TWAirPlayClientSession *s, const void *body, size_t length)
{
    APSSendLocked(s, APSRequestKind::Pin, 0, "POST", "/pair-setup-pin",
                  {{"Dacp-Id", APSDacpID(s)},
                   {"Active-Remote", APSActiveRemote(s)},
                   {"User-Agent", APSUserAgent(s)},
                   {"Content-Type", "application/x-apple-binary-plist"}},
                  body, length);
}

// The wanted-PIN reply codes of a pairing request.
bool wantsPin(int status)
{
    return status == 403 || status == 470 || status == 500;
}

// The first legacy pair-verify message (state 3), or a failure.
int legacyStartVerify(TWAirPlayClientSession *s, APSDeferredList &deferred)
{
    uint8_t buffer[kLegacyRequestCapacity];
    size_t length = 0;
    uint8_t done = 0;
    s->pairing->verifyState = kAirPlayPairingVerifyClientStart;
    int result = AirPlayPairingContextProcessPairVerify(s->pairing, nullptr, 0, buffer, sizeof(buffer),
                                                        &length, &done);
    if (result != 0 || done || length != 68) {
        TW_LOGE(APS_TAG, "Failed to create client PV1 message. Res: %i, state: %i, outLen: %i", result,
                int(AirPlayPairingContextGetVerifyState(s->pairing)), int(length));
        fail(s, deferred);
        return -1;
    }
    s->state = kTWAirPlayClientSessionStatePairVerify;
    sendLegacy(s, buffer, length);
    return 1;
}

int legacyStart(TWAirPlayClientSession *s, APSDeferredList &deferred)
{
    if (!s->pairing) {
        TW_LOGE(APS_TAG, "Legacy pairing without a pairing context");
        fail(s, deferred);
        return -1;
    }
    if (AirPlayPairingContextIsPaired(s->pairing)) return legacyStartVerify(s, deferred);
    uint8_t buffer[kLegacyRequestCapacity];
    size_t length = 0;
    uint8_t done = 0;
    s->pairing->setupState = kAirPlayPairingSetupClientStart;
    int result =
        AirPlayPairingContextProcessPairSetup(s->pairing, nullptr, 0, buffer, sizeof(buffer), &length, &done);
    if (result != 0 || done || length != 32) {
        TW_LOGE(APS_TAG, "Failed to create client PS1 message. Res: %i, state: %i, outLen: %i", result,
                int(AirPlayPairingContextGetSetupState(s->pairing)), int(length));
        fail(s, deferred);
        return -1;
    }
    s->state = kTWAirPlayClientSessionStatePairSetup;
    sendLegacy(s, buffer, length);
    return 1;
}

void forgetLegacyPeer(TWAirPlayClientSession *s)
{
    if (!s->pairing) return;
    if (s->pairing->paired) {
        std::memcpy(s->expectedPeerKey, s->pairing->peerLTPK, 32);
        s->expectingPeerKey = true;
    }
    s->pairing->paired = 0;
    s->pairing->setupState = kAirPlayPairingSetupClientStart;
    s->pairing->verifyState = kAirPlayPairingVerifyClientStart;
}

// After a pair-setup that ran while a key was stored: the same key, or a
// receiver that made itself a new identity.
void compareWithStoredKey(TWAirPlayClientSession *s)
{
    if (!s->expectingPeerKey || !s->pairing) return;
    s->expectingPeerKey = false;
    if (CRYPTO_memcmp(s->expectedPeerKey, s->pairing->peerLTPK, 32) != 0)
        TW_LOGW(APS_TAG,
                "The receiver's identity changed: its key differs from the stored one; it is paired again");
    else
        TW_LOGI(APS_TAG, "The receiver's key matches the stored key.");
    OPENSSL_cleanse(s->expectedPeerKey, sizeof(s->expectedPeerKey));
}

} // namespace

void _AirPlaySessionStartNegotiation(TWAirPlayClientSession *s, APSDeferredList &deferred)
{
    int result;
    if (s->useMFiSAP)
        result = _TWAirPlayClientSessionProcessAuthSetup(s, nullptr, deferred);
    else if (choosesHomeKit(s))
        result = _TWAirPlayClientSessionProcessAirPortHomeKit(s, nullptr, deferred);
    else
        result = _TWAirPlayClientSessionProcessClientPairSetupVerify(s, nullptr, deferred);
    if (result == 0) {
        s->state = kTWAirPlayClientSessionStateNegotiated;
        APSFinishNegotiation(s, 0, deferred);
    }
}

void APSHandleNegotiationReply(TWAirPlayClientSession *s, MVEPHTTPResponse *response,
                               APSDeferredList &deferred)
{
    uint32_t state = s->state;
    int result = 1;
    if (state >= 1 && state <= 11) {
        if (s->useMFiSAP)
            result = _TWAirPlayClientSessionProcessAuthSetup(s, response, deferred);
        else if (choosesHomeKit(s))
            result = _TWAirPlayClientSessionProcessAirPortHomeKit(s, response, deferred);
        else
            result = _TWAirPlayClientSessionProcessClientPairSetupVerify(s, response, deferred);
    } else if (state >= 13 && state <= 19) {
        if (!s->password) {
            TW_LOGI(APS_TAG, "Got Response for pin pair start, but waiting on user password.");
            return;
        }
        result = _TWAirPlayClientSessionProcessClientPairPinSetup(s, response, deferred);
    } else if (state == kTWAirPlayClientSessionStateInfo && choosesHomeKit(s)) {
        // A HomeKit reply that arrives while the session waits for the PIN.
        TW_LOGI(APS_TAG, "Pairing reply %i while waiting for the PIN: dropped", response->statusCode);
        return;
    }
    if (result == 0) {
        s->state = kTWAirPlayClientSessionStateNegotiated;
        APSFinishNegotiation(s, 0, deferred);
    }
}

// ---- HomeKit ----

int _TWAirPlayClientSessionProcessAirPortHomeKit(TWAirPlayClientSession *s, MVEPHTTPResponse *response,
                                                 APSDeferredList &deferred)
{
    if (response && !usable(response)) {
        int status = response->statusCode;
        if (wantsPin(status)) {
            if (s->audioAccessory) {
                // An audio accessory never shows a PIN: waiting would never end.
                TW_LOGE(APS_TAG, "Pair-setup refused (%i) by an audio accessory", status);
                fail(s, deferred);
                return -1;
            }
            TW_LOGI(APS_TAG, "Pair-setup Connection wants pin.");
            APSAskForPassword(s, 0, deferred);
            return 1;
        }
        if (status == 511) {
            if (s->pairSetupRestarted) {
                TW_LOGE(APS_TAG, "Pair-setup answered 511 again");
                fail(s, deferred);
                return -1;
            }
            // The receiver forgot us: pair-setup from the beginning, once.
            TW_LOGW(APS_TAG, "Pair-verify answered 511: pairing again");
            s->pairSetupRestarted = 1;
            s->peerKnown = 0;
            if (s->homeKit) AirplayHomeKitPairingContextDestroy(s->homeKit);
            s->homeKit = nullptr;
            s->state = kTWAirPlayClientSessionStateInfo;
            return _TWAirPlayClientSessionProcessAirPortHomeKit(s, nullptr, deferred);
        }
        TW_LOGI(APS_TAG, "Pair-Setup/Verify response code %i, no data", status);
        fail(s, deferred);
        return -1;
    }
    const uint8_t *body = response ? response->body : nullptr;
    uint32_t bodyLength = response ? uint32_t(response->bodyLength) : 0;
    uint8_t *output = nullptr;
    uint32_t outputLength = 0;

    switch (s->state) {
    case kTWAirPlayClientSessionStateConnecting:
    case kTWAirPlayClientSessionStatePinStart:
    case kTWAirPlayClientSessionStateInfo: {
        if (!s->homeKit) s->homeKit = AirplayHomeKitPairingCtxCreate(kAirplayHomeKitPairingRoleController);
        if (!s->homeKit) {
            fail(s, deferred);
            return -1;
        }
        if (s->peerIdentifier && !s->pairSetupRestarted &&
            AirPlayPairingIsPeerKnown(TWStringCString(s->peerIdentifier))) {
            s->peerKnown = 1;
            AirplayHomeKitPairingContextSetPeerIdentifier(s->homeKit, s->peerIdentifier);
        }
        if (s->statusFlags == 0x84) {
            if (!s->password) {
                APSAskForPassword(s, 0, deferred);
                _TWAirPlayClientSessionSendPinPairStart(s);
                return 1;
            }
            AirplayHomeKitPairingContextSetPassword(s->homeKit, TWStringCString(s->password));
        } else {
            AirplayHomeKitPairingContextSetPassword(s->homeKit, kAirplayHomeKitPairingDefaultSetupCode);
        }
        s->waitingForUser = false;
        int result;
        if (s->peerKnown) {
            s->state = kTWAirPlayClientSessionStatePairVerify;
            result = AirplayHomeKitPairingProcessVerify(s->homeKit, nullptr, 0, &output, &outputLength);
        } else {
            s->state = kTWAirPlayClientSessionStatePairSetup;
            result = AirplayHomeKitPairingProcess(s->homeKit, nullptr, 0, &output, &outputLength);
        }
        if (result != 0 || !output) {
            std::free(output);
            fail(s, deferred);
            return -1;
        }
        sendHomeKit(s, output, outputLength, deferred);
        return 1;
    }
    case kTWAirPlayClientSessionStatePairSetup: {
        int result = AirplayHomeKitPairingProcess(s->homeKit, body, bodyLength, &output, &outputLength);
        if (result != 0 || !output) {
            std::free(output);
            fail(s, deferred);
            return -1;
        }
        s->state = kTWAirPlayClientSessionStatePairSetupContinue;
        sendHomeKit(s, output, outputLength, deferred);
        return 1;
    }
    case kTWAirPlayClientSessionStatePairSetupContinue: {
        int result = AirplayHomeKitPairingProcess(s->homeKit, body, bodyLength, &output, &outputLength);
        if (result == kAirplayHomeKitPairingErrorAuthentication) {
            std::free(output);
            s->state = kTWAirPlayClientSessionStateInfo;
            s->statusFlags = 0x84;
            APSAskForPassword(s, 0, deferred);
            return 1;
        }
        if (result != 0) {
            std::free(output);
            fail(s, deferred);
            return -1;
        }
        if (AirplayHomeKitPairingContextGetSetupState(s->homeKit) == 7) {
            std::free(output);
            output = nullptr;
            outputLength = 0;
            s->state = kTWAirPlayClientSessionStatePairVerify;
            // The engine starts pair-verify from no input.
            result = AirplayHomeKitPairingProcessVerify(s->homeKit, nullptr, 0, &output, &outputLength);
            if (result != 0 || !output) {
                std::free(output);
                fail(s, deferred);
                return -1;
            }
        }
        if (!output) {
            fail(s, deferred);
            return -1;
        }
        sendHomeKit(s, output, outputLength, deferred);
        return 1;
    }
    case kTWAirPlayClientSessionStatePairVerify: {
        int result = AirplayHomeKitPairingProcessVerify(s->homeKit, body, bodyLength, &output, &outputLength);
        if (AirplayHomeKitPairingContextGetVerifyState(s->homeKit) == 4) {
            std::free(output);
            if (result != 0) {
                TW_LOGI(APS_TAG, "HK Pair Verify complete, but error.");
                fail(s, deferred);
                return -1;
            }
            TW_LOGI(APS_TAG, "HK Pair Verify complete.");
            TWDictionary *cryptors = AirplayHomeKitPairingGetCryptors(s->homeKit);
            TWData *readKey = cryptors ? TWDictionaryObjectForCKey(cryptors, "control-read") : nullptr;
            TWData *writeKey = cryptors ? TWDictionaryObjectForCKey(cryptors, "control-write") : nullptr;
            if (!readKey || !writeKey || TWDataGetLength(readKey) != 32 || TWDataGetLength(writeKey) != 32 ||
                !s->socketSet) {
                if (cryptors) TWObjectRelease(cryptors);
                fail(s, deferred);
                return -1;
            }
            uint8_t read[32], write[32];
            std::memcpy(read, TWDataGetBytes(readKey), 32);
            std::memcpy(write, TWDataGetBytes(writeKey), 32);
            TWObjectRelease(cryptors);
            SocketSetSetEnableCHACHATransportWithInfoForTag(s->socketSet, read, 32, write, 32,
                                                            kTWAirPlayClientSessionTagControl, false);
            OPENSSL_cleanse(read, sizeof(read));
            OPENSSL_cleanse(write, sizeof(write));
            return 0;
        }
        if (result != 0 || !output) {
            std::free(output);
            fail(s, deferred);
            return -1;
        }
        sendHomeKit(s, output, outputLength, deferred);
        return 1;
    }
    default:
        TW_LOGW(APS_TAG, "HomeKit pairing step in state %u", s->state);
        return 1;
    }
}

// ---- legacy ----

int _TWAirPlayClientSessionProcessClientPairSetupVerify(TWAirPlayClientSession *s, MVEPHTTPResponse *response,
                                                        APSDeferredList &deferred)
{
    if (!response) return legacyStart(s, deferred);
    // The last pair-verify message is answered with an empty 200.
    if (s->state == kTWAirPlayClientSessionStatePairVerify2 && response->statusCode == 200) {
        TW_LOGI(APS_TAG, "Pairing complete!");
        return 0;
    }
    if (s->state == kTWAirPlayClientSessionStatePairVerify && response->statusCode == 200 &&
        !usable(response) && !s->pairSetupPerConnection) {
        // A receiver that verifies only after a pair-setup on the same
        // connection: pair-setup, then pair-verify (the stored key is checked).
        TW_LOGI(APS_TAG, "Receiver answered pair-verify without data: pair-setup first");
        s->pairSetupPerConnection = true;
        forgetLegacyPeer(s);
        return legacyStart(s, deferred);
    }
    if (!usable(response)) {
        int status = response->statusCode;
        if (wantsPin(status)) {
            if (s->audioAccessory) {
                TW_LOGE(APS_TAG, "Pair-setup refused (%i) by an audio accessory", status);
                fail(s, deferred);
                return -1;
            }
            TW_LOGI(APS_TAG, "Pair-setup Connection wants pin.");
            _TWAirPlayClientSessionProcessClientPairPinSetup(s, nullptr, deferred);
            APSAskForPassword(s, 0, deferred);
            return 1;
        }
        if (status == 511) {
            if (s->pairSetupRestarted) {
                TW_LOGE(APS_TAG, "Pair-setup answered 511 again");
                fail(s, deferred);
                return -1;
            }
            s->pairSetupRestarted = 1;
            forgetLegacyPeer(s);
            return legacyStart(s, deferred);
        }
        TW_LOGI(APS_TAG, "Pair-Setup/Verify response code %i, no data", status);
        fail(s, deferred);
        return -1;
    }
    uint8_t buffer[kLegacyRequestCapacity];
    size_t length = 0;
    uint8_t done = 0;
    switch (s->state) {
    case kTWAirPlayClientSessionStatePairSetup: {
        int result = AirPlayPairingContextProcessPairSetup(s->pairing, response->body, response->bodyLength,
                                                           buffer, sizeof(buffer), &length, &done);
        if (result != 0 || !done || length != 32) {
            TW_LOGE(APS_TAG, "Failed to process server PS2 message on client. Res: %i, state: %i, outLen: %i",
                    result, int(AirPlayPairingContextGetSetupState(s->pairing)), int(length));
            fail(s, deferred);
            return -1;
        }
        compareWithStoredKey(s);
        return legacyStartVerify(s, deferred);
    }
    case kTWAirPlayClientSessionStatePairVerify: {
        int result = AirPlayPairingContextProcessPairVerify(s->pairing, response->body, response->bodyLength,
                                                            buffer, sizeof(buffer), &length, &done);
        if (result == 0 && !done && length == 68) {
            s->state = kTWAirPlayClientSessionStatePairVerify2;
            sendLegacy(s, buffer, length);
            return 1;
        }
        TW_LOGE(APS_TAG, "Failed to process server PV2 message on client. Res: %i, state: %i, outLen: %i",
                result, int(AirPlayPairingContextGetVerifyState(s->pairing)), int(length));
        if (s->pairVerifyRetried) {
            fail(s, deferred);
            return -1;
        }
        // The receiver may have made itself a new key: pair once more (the new
        // key is compared with the stored one).
        TW_LOGI(APS_TAG, "Pair-verify failed: pairing again");
        s->pairVerifyRetried = 1;
        forgetLegacyPeer(s);
        return legacyStart(s, deferred);
    }
    default:
        TW_LOGW(APS_TAG, "Legacy pairing reply in state %u", s->state);
        return 1;
    }
}

// ---- PIN ----

void _TWAirPlayClientSessionSendPinPairStart(TWAirPlayClientSession *s)
{
    s->state = kTWAirPlayClientSessionStatePinStart;
    s->pinPairingStarted = 1;
    APSSendLocked(s, APSRequestKind::PinStart, 0, "POST", "/pair-pin-start",
                  {{"Dacp-Id", APSDacpID(s)},
                   {"Active-Remote", APSActiveRemote(s)},
                   {"User-Agent", APSUserAgent(s)},
                   {"Content-Type", "application/x-apple-binary-plist"},
                   {"X-Apple-HKP", "6"}},
                  nullptr, 0);
}

int _TWAirPlayClientSessionProcessClientPairPinSetup(TWAirPlayClientSession *s, MVEPHTTPResponse *response,
                                                     APSDeferredList &deferred)
{
    if (!response) {
        s->state = kTWAirPlayClientSessionStatePinStart;
        s->pinPairingStarted = 1;
        APSSendLocked(s, APSRequestKind::PinStart, 0, "POST", "/pair-pin-start",
                      {{"Dacp-Id", APSDacpID(s)},
                       {"Active-Remote", APSActiveRemote(s)},
                       {"User-Agent", APSUserAgent(s)},
                       {"Content-Type", "application/x-apple-binary-plist"}},
                      nullptr, 0);
        return 1;
    }
    int status = response->statusCode;
    if (status == 200 && s->state == kTWAirPlayClientSessionStatePinStart) {
        s->state = kTWAirPlayClientSessionStatePinSetup1;
        if (s->pinPairing) AirPlayPinPairingContextDestroy(s->pinPairing);
        s->pinPairing = AirPlayPinPairingContextCreate(kAirPlayPinPairingRoleClient);
        if (!s->pinPairing) {
            fail(s, deferred);
            return -1;
        }
        std::string user = APSDeviceID(s);
        AirPlayPinPairingContextSetPairingContext(s->pinPairing, s->pairing);
        AirPlayPinPairingContextSetUsername(s->pinPairing, user.c_str());
        if (s->password)
            AirPlayPinPairingContextSetPassword(s->pinPairing, TWStringCString(s->password));
        else
            TW_LOGE(APS_TAG, "Sending pair-setup-pin, but no password has been set!");
        TWString *method = TWStringWithCString("pin", 3);
        TWString *userText = TWStringWithCString(user.c_str(), uint32_t(user.size()));
        TWString *methodKey = TWStringWithCString("method", 6);
        TWString *userKey = TWStringWithCString("user", 4);
        TWDictionary *message = TWDictionaryWithCapacity(2);
        TWDictionarySetObjectForKey(message, method, methodKey);
        TWDictionarySetObjectForKey(message, userText, userKey);
        TWObject *encoded = TWPlistEncode(message, 2);
        for (TWObject *o : {method, userText, methodKey, userKey, message})
            TWObjectRelease(o);
        if (!encoded || TWObjectGetType(encoded) != kTWObjectTypeData || TWDataGetLength(encoded) == 0) {
            TW_LOGE(APS_TAG, "Pin Pairing failed to encode pin pair dictionary.");
            sendPinSetup(s, nullptr, 0);
        } else {
            sendPinSetup(s, TWDataGetBytes(encoded), TWDataGetLength(encoded));
        }
        if (encoded) TWObjectRelease(encoded);
        return 1;
    }
    if (status == 200 && (s->state == kTWAirPlayClientSessionStatePinSetup1 ||
                          s->state == kTWAirPlayClientSessionStatePinSetup2 ||
                          s->state == kTWAirPlayClientSessionStatePinSetup3)) {
        if (!response->body || response->bodyLength == 0) {
            // Nothing to go on: the exchange cannot continue.
            TW_LOGE(APS_TAG, "pair-setup-pin invalid http response.");
            fail(s, deferred);
            return -1;
        }
        uint8_t *output = nullptr;
        uint32_t outputLength = 0;
        int result = AirPlayPinPairingProcessPinSetup(s->pinPairing, response->body,
                                                      uint32_t(response->bodyLength), &output, &outputLength);
        uint32_t pairState = AirPlayPinPairingGetPairState(s->pinPairing);
        if (result != 0) {
            std::free(output);
            TW_LOGE(APS_TAG, "Pin Pairing Client failed %i.", int(pairState));
            fail(s, deferred);
            return -1;
        }
        if (pairState == kAirPlayPinPairingStateClientDone) {
            std::free(output);
            TW_LOGI(APS_TAG, "Pin Pairing finished.");
            return _TWAirPlayClientSessionProcessClientPairSetupVerify(s, nullptr, deferred);
        }
        if (output && outputLength) {
            if (pairState == kAirPlayPinPairingStateClientWaitKey)
                s->state = kTWAirPlayClientSessionStatePinSetup3;
            else if (pairState == kAirPlayPinPairingStateClientWaitProof)
                s->state = kTWAirPlayClientSessionStatePinSetup2;
            sendPinSetup(s, output, outputLength);
            std::free(output);
            return 1;
        }
        std::free(output);
        TW_LOGE(APS_TAG, "pair-setup-pin failed, invalid request data.");
        fail(s, deferred);
        return -1;
    }
    if (status == 470 || status == 500) {
        TW_LOGE(APS_TAG, "Pin pairing invalid password, prompting again.");
        s->state = kTWAirPlayClientSessionStatePinStart;
        if (s->password) TWObjectRelease(s->password);
        s->password = nullptr;
        APSAskForPassword(s, 1, deferred);
        return 1;
    }
    TW_LOGE(APS_TAG, "Pin Pairing failed with resonse: %i on step: %i", status, int(s->state));
    fail(s, deferred);
    return -1;
}

void APSResumeWithPassword(TWAirPlayClientSession *s, APSDeferredList &deferred)
{
    int result = 1;
    switch (s->state) {
    case kTWAirPlayClientSessionStatePairSetupContinue:
    case kTWAirPlayClientSessionStateInfo:
        if (s->statusFlags == 0x84 || s->isHomeKit)
            result = _TWAirPlayClientSessionProcessAirPortHomeKit(s, nullptr, deferred);
        break;
    case kTWAirPlayClientSessionStatePinStart:
    case kTWAirPlayClientSessionStatePinSetup1:
        if (s->statusFlags == 4 || s->isHomeKit)
            result = _TWAirPlayClientSessionProcessAirPortHomeKit(s, nullptr, deferred);
        else
            result = _TWAirPlayClientSessionProcessClientPairPinSetup(s, nullptr, deferred);
        break;
    default:
        break;
    }
    s->waitingForUser = false;
    if (result == 0) {
        s->state = kTWAirPlayClientSessionStateNegotiated;
        APSFinishNegotiation(s, 0, deferred);
    }
}

// ---- MFi SAP ----

int _TWAirPlayClientSessionProcessAuthSetup(TWAirPlayClientSession *s, MVEPHTTPResponse *response,
                                            APSDeferredList &deferred)
{
    TW_LOGI(APS_TAG, "Process Auth Setup: %i", int(s->state));
    if (!response && !s->mfiSAP) {
        s->mfiSAP = AirPlayMFiSAPCtxCreate(kAirPlayMFiSAPRoleClient);
        s->state = kTWAirPlayClientSessionStatePairSetup;
        if (!s->mfiSAP) {
            fail(s, deferred);
            return -1;
        }
    }
    uint8_t *output = nullptr;
    size_t outputLength = 0;
    uint8_t done = 0;
    int result = AirPlayMFiSAPCtxProcess(s->mfiSAP, response ? response->body : nullptr,
                                         response ? response->bodyLength : 0, &output, &outputLength, &done);
    if (result != 0) {
        std::free(output);
        TW_LOGE(APS_TAG, "AirPlayMFiSAPCtxProcess Failure, res: %i", result);
        fail(s, deferred);
        return -1;
    }
    if (outputLength > kMFiRequestCapacity) {
        std::free(output);
        TW_LOGE(APS_TAG, "MFi SAP message of %zu bytes is longer than its request buffer", outputLength);
        fail(s, deferred);
        return -1;
    }
    uint8_t buffer[kMFiRequestCapacity];
    if (output && outputLength) std::memcpy(buffer, output, outputLength);
    std::free(output);
    if (done) {
        TW_LOGI(APS_TAG, "Auth-Setup is Done!");
        return 0;
    }
    APSSendLocked(s, APSRequestKind::Negotiation, 0, "POST", "/auth-setup",
                  {{"User-Agent", APSUserAgent(s)},
                   {"Content-Type", "application/octet-stream"},
                   {"Dacp-Id", APSDacpID(s)},
                   {"Active-Remote", APSActiveRemote(s)},
                   {"Client-Instance", "7DE716BAA3C43E9D"}},
                  buffer, outputLength);
    return 1;
}
