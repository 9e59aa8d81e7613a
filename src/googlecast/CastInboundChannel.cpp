// Inbound channels: a channel around a TLS connection that a listening peer
// accepted. It dispatches and answers PINGs like any channel, but sends no
// CONNECT, runs no heartbeat and never reconnects.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "googlecast/CastChannel.h"
#include "googlecast/CastChannelInternal.h"
#include "socket-set/TWSocketSet.h"
#include "socket-set/TWSocketSetTLS.h"
#include "twfoundation/logger/TWLog.h"

namespace {

// The first line of the TLS library's error text.
void logAcceptFailure(const char *what, int fd)
{
    char text[1024] = {0};
    unsigned long code = ERR_get_error();
    if (code)
        ERR_error_string_n(code, text, 1023);
    else
        std::snprintf(text, sizeof(text), "%s", what);
    if (char *newline = std::strchr(text, '\n')) *newline = 0;
    ERR_clear_error();
    TW_LOGE(GOOGLECAST_TAG, "CastServer: SSL_accept failed: %s on %i", text, fd);
}

// The server handshake on `fd` within the inbound handshake limit. Only a
// result of 1 is a success: 0 (the peer shut the handshake down) fails too.
SSL *acceptWithDeadline(SSL_CTX *context, int fd)
{
    SSL *session = SocketSetNewServerSession(context, fd);
    if (!session) {
        logAcceptFailure("no session", fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        logAcceptFailure("descriptor", fd);
        SSL_free(session);
        return nullptr;
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(CastChannelGetInboundHandshakeTimeout()));
    ERR_clear_error();
    int result;
    for (;;) {
        result = SSL_accept(session);
        if (result == 1) break;
        int code = SSL_get_error(session, result);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ERR_clear_error();
            logAcceptFailure("timed out", fd);
            SSL_free(session);
            fcntl(fd, F_SETFL, flags);
            return nullptr;
        }
        pollfd p{fd, short(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, int(left.count()));
    }
    fcntl(fd, F_SETFL, flags);
    if (result != 1) {
        logAcceptFailure(result == 0 ? "the peer ended the handshake" : "handshake", fd);
        SSL_free(session);
        return nullptr;
    }
    return session;
}

// Lock held. Adds the session's connection to a new socket set; false when
// the set refused it (the set is gone again).
bool adopt(CastChannelContext *c, SSL_CTX *context, SSL *session, int fd)
{
    TWSocketSet *set = createSocketSet();
    if (!set) return false;
    SocketSetSetIdentifier(set, "Cast Channel");
    CastSocketLink *link = _CastChannelAttachSocketSet(c, set);
    SocketSetSetCallbacks(set, _CastSocketDisconnectCallback, nullptr, nullptr, CastSocketReceiveCallback,
                          _CastSocketSendCallback, link);
    SocketSetSetKeepalive(set, true, 5, 10, 1);
    _CastChannelResetReassembly(c);
    if (!SocketSetAddExistingConnectedSSLTCPSocketToSet(set, fd, 1, false, context, session)) {
        _CastChannelCloseSocketSet(c, _CastChannelDetachSocketSet(c));
        return false;
    }
    disableSendBufferForTag(set, 1);
    return true;
}

} // namespace

CastChannelContext *CastChannelFromInboundConnection(CastChannelContext *c, SSL_CTX *context, int fd,
                                                     void *user, CastChannelTimeoutCallback timeout,
                                                     CastChannelDisconnectCallback disconnect)
{
    if (!c || fd < 0) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    SSL *session = acceptWithDeadline(context, fd);
    if (!session) {
        close(fd);
        return nullptr;
    }
    if (!_CastChannelLockAcquire(c)) {
        SSL_free(session);
        close(fd);
        return nullptr;
    }
    c->user = user;
    c->timeout = timeout;
    c->disconnect = disconnect;
    CastAddMessageHandlerCallback(c, kCastNamespaceHeartbeat, _CastRecieveHeartbeatMessage, nullptr);
    c->state = CastChannelStatusConnected;
    c->noReconnect = 1;
    if (c->inboundSession) SSL_free(c->inboundSession);
    c->inboundSession = session;
    if (!adopt(c, context, session, fd)) {
        close(fd);
        c->inboundSession = nullptr;
        SSL_free(session);
        TW_LOGE(GOOGLECAST_TAG, "CastServer: Failed to initialize SSL against accepted connection %d", fd);
        _CastChannelLockRelease(c);
        return nullptr;
    }
    c->noReconnect = 1;
    c->socketTag = 1;
    _CastChannelLockRelease(c);
    return c;
}

CastChannelContext *CastChannelFromInboundConnectionWithSSL(CastChannelContext *c, SSL_CTX *context,
                                                            SSL *session, void *user,
                                                            CastChannelTimeoutCallback timeout,
                                                            CastChannelDisconnectCallback disconnect)
{
    if (!c || !_CastChannelLockAcquire(c)) return nullptr;
    c->user = user;
    c->timeout = timeout;
    c->disconnect = disconnect;
    if (timeout)
        CastAddMessageHandlerCallback(c, kCastNamespaceHeartbeat, _CastRecieveHeartbeatMessage, nullptr);
    c->state = CastChannelStatusConnected;
    c->noReconnect = 1;
    if (session && c->inboundSession != session) {
        if (c->inboundSession) SSL_free(c->inboundSession);
        c->inboundSession = session;
    }
    if (session && !adopt(c, context, session, SSL_get_fd(session))) {
        TW_LOGE(GOOGLECAST_TAG, "CastServer: Failed to initialize SSL against accepted connection %d",
                SSL_get_fd(session));
        _CastChannelLockRelease(c);
        return nullptr;
    }
    c->noReconnect = 1;
    c->socketTag = 1;
    _CastChannelLockRelease(c);
    return c;
}
