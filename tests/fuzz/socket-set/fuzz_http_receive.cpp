// The HTTP/RTSP receive path of an HTTP set over arbitrary bytes: plain, and
// through ChaCha20-Poly1305 and GCM transport ciphers, both as sealed frames
// (possibly with a changed byte) and as raw bytes. The first byte picks the
// mode, the second how the bytes are cut into reads.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "socket-set/TWSocketSetHTTPInternal.h"
#include "twfoundation/twfoundation.h"

namespace {

const uint8_t kKey[32] = {0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const uint8_t kIV[16] = {0};

void OnRequest(TWSocketSet *, int, MVEPHTTPRequest *request, void *)
{
    MVEPHTTPRequest *clone = MVEPHTTPRequestClone(request);
    TWObjectRelease(MVEPHTTPRequestGetAll(clone));
    MVEPHTTPRequestRelease(clone);
}

void OnResponse(TWSocketSet *, int, MVEPHTTPResponse *response, void *)
{
    MVEPHTTPResponse *clone = MVEPHTTPResponseClone(response);
    TWObjectRelease(MVEPHTTPResponseGetHeaders(clone));
    (void)MVEPHTTPResponseGetHeader(clone, "content-type", false);
    MVEPHTTPResponseRelease(clone);
}

void OnPassword(TWSocketSet *, int, char *, int, bool, void *) {}

// The set, held by a reference of ours as a receive thread holds it; a set
// that a failed write ended is replaced.
TWSocketSet *Set()
{
    static TWSocketSet *set = nullptr;
    if (set && !SocketSetIsValid(set)) {
        _TWSocketSetRelease(set);
        set = nullptr;
    }
    if (!set) {
        set = createSocketSet();
        _TWSocketSetRetain(set);
        SocketSetSetCanBeEmpty(set, true);
        HTTPSocketSetSetCallbacks(set, nullptr, nullptr, nullptr, nullptr, nullptr, OnRequest, OnResponse, OnPassword,
                                  nullptr);
    }
    return set;
}

void Drain(int fd)
{
    char buffer[4096];
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const int mode = data[0] % 5;
    const bool change = data[0] & 0x80;
    uint32_t seed = data[1];
    data += 2;
    size -= 2;

    TWSocketSet *set = Set();
    const int tag = 1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    HTTPSocketSetAddExistingOptionalConnectedSocketToSet(set, pair[0], tag, true);
    disableSendBufferForTag(set, tag);
    SocketSetSetPasswordForTag(set, "pw", tag);
    // A request on the wire, so that a challenge has something to re-send.
    HTTPSocketSetSendRequestWithMethod(set, "OPTIONS", "*", "RTSP/1.0", nullptr, nullptr, 0, tag);

    airplay_cipher_context peer{};
    std::vector<uint8_t> stream(data, data + size);
    if (mode == 1 || mode == 2) {
        SocketSetSetEnableCHACHATransportWithInfoForTag(set, kKey, 32, kKey, 32, tag, false);
        airplay_init_chacha20_poly1305(&peer, kKey);
    } else if (mode == 3 || mode == 4) {
        SocketSetSetEnableGCMTransportWithInfoForTag(set, kKey, 16, kIV, 16, kKey, 16, kIV, 16, tag);
        airplay_decrypt_init_gcm(&peer, kIV, 16, kKey, 16);
    }
    if (mode == 1 || mode == 3) {
        uint8_t *frame = nullptr;
        uint32_t n = 0;
        int rc = mode == 1 ? airplay_encrypt_chacha20_poly1305(&peer, data, size, &frame, &n)
                           : airplay_encrypt_gcm(&peer, data, size, &frame, &n);
        if (rc == 0) {
            stream.assign(frame, frame + n);
            if (change && n) stream[seed % n] ^= 0x01;
        }
        std::free(frame);
    }

    // Reads of 1 to 64 bytes, or everything at once when the seed is 0.
    size_t at = 0;
    while (at < stream.size()) {
        size_t n = seed ? 1 + (seed = seed * 1103515245u + 12345u) % 64 : stream.size();
        if (n > stream.size() - at) n = stream.size() - at;
        _TWSocketSetHTTPRecvCallback(set, tag, stream.data() + at, n, nullptr);
        at += n;
        Drain(pair[1]);
    }
    SocketSetRemoveSocketFromSet(set, tag);
    Drain(pair[1]);
    close(pair[1]);
    airplay_gcm_cleanup(&peer);
    return 0;
}
