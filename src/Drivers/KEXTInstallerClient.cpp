#include "Drivers/KEXTInstallerClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "twfoundation/TWData.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *kTag = "KEXTINSTALL";

bool WriteAll(int socket, const uint8_t *bytes, size_t length)
{
    while (length > 0) {
        ssize_t sent = send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        length -= size_t(sent);
    }
    return true;
}

bool ReadAll(int socket, uint8_t *bytes, size_t length)
{
    while (length > 0) {
        ssize_t got = recv(socket, bytes, length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false; // closed, failed or timed out
        bytes += got;
        length -= size_t(got);
    }
    return true;
}

} // namespace

struct in_addr client_host_id_address(long hostId)
{
    const uint32_t id = uint32_t(hostId);
    struct in_addr address {};
    address.s_addr = (id << 16) | (id >> 16);
    return address;
}

int client_connect_to(struct in_addr address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr = address;
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&peer), sizeof(peer)) != 0) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address, text, sizeof(text));
        TW_LOGW(kTag, "Cannot connect to %s:%u: %s", text, unsigned(port), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int client_connect(void)
{
    return client_connect_to(client_host_id_address(gethostid()), kKEXTInstallerClientPort);
}

bool client_send_request(int socket, TWObject *request, TWObject **reply)
{
    if (reply != nullptr) *reply = nullptr;
    if (socket < 0 || request == nullptr || reply == nullptr) return false;
    TWObject *encoded = TWPlistEncode(request, kTWPlistFormatBinary);
    if (encoded == nullptr) {
        TW_LOGE(kTag, "The request cannot be written as a property list");
        return false;
    }
    const uint32_t length = TWDataGetLength(static_cast<TWData *>(encoded));
    if (size_t(length) + 4 > kKEXTInstallerClientBufferSize) {
        TW_LOGE(kTag, "The request of %u bytes does not fit", unsigned(length));
        TWObjectRelease(encoded);
        return false;
    }
    std::vector<uint8_t> message(size_t(length) + 4);
    for (int i = 0; i < 4; i++)
        message[size_t(i)] = uint8_t(length >> (8 * i));
    std::memcpy(message.data() + 4, TWDataGetBytes(static_cast<TWData *>(encoded)), length);
    TWObjectRelease(encoded);
    if (!WriteAll(socket, message.data(), message.size())) return false;

    struct timeval timeout {
        3, 0
    };
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    uint8_t header[4];
    if (!ReadAll(socket, header, sizeof(header))) return false;
    const uint32_t announced = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                               uint32_t(header[3]) << 24;
    if (size_t(announced) + 4 > kKEXTInstallerClientBufferSize) {
        TW_LOGE(kTag, "The reply announces %u bytes, more than fit", unsigned(announced));
        return false;
    }
    std::vector<uint8_t> body(announced);
    if (!ReadAll(socket, body.data(), body.size())) return false;
    TWData *data = TWDataWithBytes(body.data(), announced);
    TWObject *parsed = data != nullptr ? TWPlistDecode(data) : nullptr;
    TWObjectRelease(data);
    if (parsed == nullptr) return false;
    *reply = parsed;
    return TWObjectEquals(parsed, request);
}
