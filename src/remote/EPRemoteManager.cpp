// The remote-control host: connections, the manager's thread (TLS handshakes
// and link teardown), the receive path, command dispatch and sending.
#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "remote/EPRemoteCommand.h"
#include "remote/EPRemoteManagerInternal.h"
#include "socket-set/TWSocketSetTLS.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

bool _EPRemoteLoadTLSIdentity(EPRemoteManager *m);

namespace {

// The connection's peer as numeric text ("" when it has none).
std::string PeerAddressOf(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    char host[NI_MAXHOST] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr *>(&peer), length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
        return "";
    return host;
}

const char *const kTag = "REMOTE";

void wakeService(EPRemoteManager *m)
{
    char b = 1;
    if (m->wake[1] >= 0) (void)!write(m->wake[1], &b, 1);
}

// Lock held.
void postLocked(EPRemoteManager *m, EPRemoteJob job)
{
    m->jobs.push_back(job);
    wakeService(m);
}

void releaseText(TWString *&text)
{
    if (text) TWObjectRelease(text);
    text = nullptr;
}

// Lock held: forgets the link's pairing state.
void clearPairingLocked(EPConnectedRemote *link)
{
    if (link->pendingPairCode)
        OPENSSL_cleanse(const_cast<char *>(TWStringCString(link->pendingPairCode)),
                        TWStringGetLength(link->pendingPairCode));
    releaseText(link->pendingPairCode);
    releaseText(link->publicKeyText);
    EVP_PKEY_free(link->publicKey);
    link->publicKey = nullptr;
    OPENSSL_cleanse(link->challenge, sizeof(link->challenge));
    link->challengeLength = 0;
}

void eraseFrom(std::vector<EPConnectedRemote *> &list, EPConnectedRemote *link)
{
    list.erase(std::remove(list.begin(), list.end(), link), list.end());
}

// ---- socket-set handlers ----

void handlePacket(EPRemoteManager *m, EPConnectedRemote *link, TWSocketSet *set, int tag, TSPPacket *p);

void onReceive(TWSocketSet *set, int tag, unsigned char *bytes, size_t length, void *context)
{
    auto *link = static_cast<EPConnectedRemote *>(context);
    if (!link || link->ending || !link->connection || length == 0) return;
    EPRemoteManager *m = link->manager;
    size_t at = 0;
    while (at < length && !link->ending) {
        TW_LOGI(kTag, "remote recv len: %i", int(length));
        TSPPacket *p = nullptr;
        int n = TSPConnectionProcessData(link->connection, bytes + at, length - at, &p);
        if (n < 0) {
            // A broken stream cannot be read on: the link goes.
            TW_LOGW(kTag, "Unreadable TSP data from a remote (%i): dropping the link", n);
            link->ending = true;
            SocketSetDisconnectTagAfterRecv(set, tag);
            TSPPacketDestroy(&p);
            return;
        }
        if (n == 0) {
            TSPPacketDestroy(&p);
            break;
        }
        at += size_t(n);
        if (p) handlePacket(m, link, set, tag, p);
        TSPPacketDestroy(&p);
    }
}

void onDisconnect(TWSocketSet *, int reason, void *context)
{
    auto *link = static_cast<EPConnectedRemote *>(context);
    EPRemoteManager *m = link->manager;
    TW_LOGI(kTag,
            link->student ? "Remote Manager - Student disconnected: %i"
                          : "Remote Manager - Client disconnected connected: %i",
            reason);
    link->ending = true;
    TSPQOSManagerSetSocketSet(link->qos, nullptr, 0);
    _EPRemoteEndLink(m, link);
    std::lock_guard<std::mutex> l(m->lock);
    link->setDone = true;
    if (!link->freeQueued) {
        link->freeQueued = true;
        postLocked(m, {EPRemoteJob::Free, link, -1, false});
    }
    m->changed.notify_all();
}

// ---- commands ----

bool isCommand(const TWString *cmd, const char *name)
{
    return std::strcmp(TWStringCString(cmd), name) == 0;
}

void handleBrowserCD(EPRemoteManager *m, EPConnectedRemote *link, TWObject *data)
{
    if (!data || TWObjectGetType(data) != kTWObjectTypeString || TWStringGetLength(data) > 4096) return;
    TWDictionary *listing = nullptr;
    if (link->student) {
        if (!link->browser)
            link->browser = TWRemoteFileBrowserHostCreate(kTWRemoteFileBrowserLocationDocuments);
        listing = TWRemoteFileBrowserHostCD(link->browser, TWStringCString(data));
    } else {
        std::lock_guard<std::mutex> b(m->browserLock);
        if (!m->browser) {
            m->browser = TWRemoteFileBrowserHostCreate(kTWRemoteFileBrowserLocationHome);
            if (m->lastBrowserPath) TWRemoteFileBrowserSetCurrentPath(m->browser, m->lastBrowserPath);
        }
        listing = TWRemoteFileBrowserHostCD(m->browser, TWStringCString(data));
        TWString *current = TWRemoteFileBrowserGetCurrentPath(m->browser);
        if (current && (!m->lastBrowserPath || !TWObjectEquals(current, m->lastBrowserPath))) {
            releaseText(m->lastBrowserPath);
            m->lastBrowserPath = TWStringCopy(current);
            TWKVStoreSetStringForCString(m->store, m->lastBrowserPath, "LastFileBrowserPath");
        }
    }
    _EPRemoteSendToLink(m, link, "kEPRemoteBrowserCommandCD", listing);
    TWObjectRelease(listing);
}

void handleBrowserIcons(EPRemoteManager *m, EPConnectedRemote *link, TWObject *data)
{
    if (!data || TWObjectGetType(data) != kTWObjectTypeArray) return;
    TWDictionary *icons = nullptr;
    if (link->student) {
        if (!link->browser)
            link->browser = TWRemoteFileBrowserHostCreate(kTWRemoteFileBrowserLocationDocuments);
        icons = TWRemoteFileBrowserHostGetIcons(link->browser, data);
    } else {
        std::lock_guard<std::mutex> b(m->browserLock);
        if (!m->browser) m->browser = TWRemoteFileBrowserHostCreate(kTWRemoteFileBrowserLocationDocuments);
        icons = TWRemoteFileBrowserHostGetIcons(m->browser, data);
    }
    _EPRemoteSendToLink(m, link, "kEPRemoteBrowserCommandGetIcons", icons);
    TWObjectRelease(icons);
}

void handleDeviceProperty(EPRemoteManager *m, TWObject *data)
{
    if (!data || TWObjectGetType(data) != kTWObjectTypeDictionary) return;
    TWString *name = TWDictionaryStringObjectForKey(data, TWSTR("PropertyName"));
    TWNumber *index = TWDictionaryNumberObjectForKey(data, TWSTR("clientIdx"));
    if (!name || !index) return;
    if (m->deviceProperty)
        m->deviceProperty(m, TWNumberUInt32Value(index), name,
                          TWDictionaryObjectForKey(data, TWSTR("PropertyValue")), m->context);
}

void handleLayoutProperty(EPRemoteManager *m, TWObject *data)
{
    if (!data || TWObjectGetType(data) != kTWObjectTypeDictionary) return;
    TWString *name = TWDictionaryStringObjectForKey(data, TWSTR("PropertyName"));
    if (!name) return;
    if (m->layoutProperty)
        m->layoutProperty(m, name, TWDictionaryObjectForKey(data, TWSTR("PropertyValue")), m->context);
}

void dispatch(EPRemoteManager *m, EPConnectedRemote *link, TWString *cmd, TWObject *data)
{
    if (isCommand(cmd, "HelloWorld")) {
        TW_LOGI(kTag, "Got command Hello World");
        return;
    }
    if (isCommand(cmd, "kEPRemoteValidateCommand")) {
        _EPRemoteHandleValidate(m, link, data);
        return;
    }
    if (isCommand(cmd, "kEPRemoteInfoCommand")) {
        if (link->authorized) {
            TW_LOGW(kTag, "Ignoring an introduction from a remote that is already admitted");
            return;
        }
        _EPRemoteHandleInfo(m, link, data);
        return;
    }
    if (isCommand(cmd, "PairingDenied")) {
        _EPRemoteCallAuthentication(m, TWSTR("Unknown"), -1);
        return;
    }
    if (!link->authorized) {
        TW_LOGW(kTag, "Ignoring command %s from unauthorized remote", _EPRemoteForLog(cmd).c_str());
        return;
    }
    if (isCommand(cmd, "SetDeviceProperty")) {
        handleDeviceProperty(m, data);
    } else if (isCommand(cmd, "SetLayoutProperty")) {
        handleLayoutProperty(m, data);
    } else if (isCommand(cmd, "kEPRemoteBrowserCommandCD")) {
        handleBrowserCD(m, link, data);
    } else if (isCommand(cmd, "kEPRemoteBrowserCommandGetIcons")) {
        handleBrowserIcons(m, link, data);
    } else if (link->student) {
        TW_LOGW(kTag, "Unrecognized Command: %s", _EPRemoteForLog(cmd).c_str());
    } else if (m->receivedCommand) {
        m->receivedCommand(m, cmd, data, m->context);
    }
}

void handlePacket(EPRemoteManager *m, EPConnectedRemote *link, TWSocketSet *set, int tag, TSPPacket *p)
{
    TSPConnection *c = link->connection;
    if (p->opcode == kTSPOpcodeHandshake) {
        TW_LOGV(kTag, "Handshake Packet");
        if (TSPConnectionIsConnected(c)) {
            TW_LOGW(kTag, "Handshake after connection already established!");
            return;
        }
        TW_LOGD(kTag, "Processing handshake...");
        TSPPacket *reply = nullptr;
        int stage = TSPConnectionProcessHandshake(c, p, &reply);
        TW_LOGD(kTag, "At handshake stage %i", stage);
        if (reply) {
            TW_LOGD(kTag, "Sending handshake response");
            {
                std::lock_guard<std::mutex> l(m->lock);
                _EPRemoteQueueLocked(link, reply);
            }
            TSPPacketDestroy(&reply);
            if (stage == kTSPHandshakeSKeyMade) {
                TW_LOGD(kTag, "Handshake complete");
                if (!link->student) EPRemoteManagerSendPinlinkCode(m);
            }
            return;
        }
        TW_LOGE(kTag, "No handshake response - should not happen");
        TW_LOGE(kTag, "No handshake response - should not happen attempting to shutdown socket.");
        link->ending = true;
        SocketSetDisconnectTagAfterRecv(set, tag);
        return;
    }
    if (!TSPConnectionIsConnected(c)) return;
    if (p->opcode == kTSPOpcodeMulticastControl && link->student) {
        TW_LOGV(kTag, "Multicast Control Packet from %s",
                link->name ? _EPRemoteForLog(link->name).c_str() : "Unknown");
        return;
    }
    if (p->opcode != kTSPOpcodeCommand) return;
    _EPRemoteHandleCommandPayload(m, link, TSPPacketGetPayload(p), TSPPacketGetPayloadSize(p));
}

// ---- adopting a link after its handshake (manager's thread) ----

void adopt(EPRemoteManager *m, int fd, SSL *session, bool student)
{
    auto *link = new EPConnectedRemote;
    link->manager = m;
    link->student = student;
    link->tlsSession = session;
    TSPConnectionCreate(&link->connection);
    TSPQOSManagerCreate(&link->qos, link->connection);
    link->set = createSocketSet();
    if (!link->connection || !link->qos || !link->set) {
        TW_LOGE(kTag, "Out of memory for a remote link");
        if (link->set) SocketSetClose(link->set);
        link->set = nullptr;
        close(fd);
        EPConnectedRemoteDestroy(link);
        return;
    }
    SocketSetRetain(link->set);
    SocketSetSetIdentifier(link->set, student ? "EPRemote Student" : "EPRemote");
    SocketSetSetCallbacks(link->set, onDisconnect, nullptr, nullptr, onReceive, nullptr, link);
    SocketSetSetKeepalive(link->set, true, 10, 5, 3);
    link->peerAddress = PeerAddressOf(fd);
    int tag = kEPRemoteDirectorSocketTag;
    EPConnectedRemote *evicted = nullptr;
    {
        std::lock_guard<std::mutex> l(m->lock);
        if (student) {
            link->tag = kEPRemoteStudentTagBase + m->studentTagCounter++;
            tag = link->tag;
            m->students.push_back(link);
        } else if (!m->director) {
            m->director = link;
        } else {
            m->pending.push_back(link);
            if (m->pending.size() > size_t(kEPRemoteMaxPendingRemotes)) {
                evicted = m->pending.front();
                _EPRemoteRetainLocked(evicted);
            }
        }
        link->attached = true;
        m->all.push_back(link);
    }
    if (evicted) {
        TW_LOGW(kTag, "Too many remotes waiting: closing the oldest");
        _EPRemoteEndLink(m, evicted);
        _EPRemoteRelease(evicted);
    }
    if (student) TSPQOSManagerSetPriorityForQueue(link->qos, kTSPOpcodeCommand, 100.0);
    TSPQOSManagerSetSocketSet(link->qos, link->set, tag);
    if (!SocketSetAddExistingConnectedSSLTCPSocketToSet(link->set, fd, tag, false, m->tls, session)) {
        TW_LOGE(kTag, "Could not add a remote's connection to its socket set");
        close(fd);
        _EPRemoteEndLink(m, link);
        return;
    }
    TSPQOSManagerStart(link->qos);
    TW_LOGI(kTag,
            student ? "Remote Manager - new Student connected" : "Remote Manager - new Client connected");
}

// ---- the manager's thread ----

void freeLink(EPRemoteManager *m, EPConnectedRemote *link)
{
    {
        std::lock_guard<std::mutex> l(m->lock);
        eraseFrom(m->all, link);
        m->changed.notify_all();
    }
    _EPRemoteRelease(link);
}

void closeHandshake(EPRemoteManager *m, EPRemoteHandshake &h, const char *why)
{
    if (why) TW_LOGW(kTag, "TLS handshake with a remote failed: %s", why);
    SSL_free(h.session);
    h.session = nullptr;
    if (h.fd >= 0) close(h.fd);
    h.fd = -1;
    std::lock_guard<std::mutex> l(m->lock);
    m->handshakes--;
}

bool stepHandshake(EPRemoteManager *m, EPRemoteHandshake &h);

void startHandshake(EPRemoteManager *m, std::vector<EPRemoteHandshake> &list, int fd, bool student)
{
    EPRemoteHandshake h;
    h.fd = fd;
    h.student = student;
    h.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m->handshakeMs);
    h.flags = fcntl(fd, F_GETFL);
    h.session = SocketSetNewServerSession(m->tls, fd);
    if (!h.session || h.flags < 0 || fcntl(fd, F_SETFL, h.flags | O_NONBLOCK) != 0) {
        closeHandshake(m, h, "no session");
        return;
    }
    if (!stepHandshake(m, h)) list.push_back(h);
}

// One step of a handshake: true when it has ended (adopted or closed).
bool stepHandshake(EPRemoteManager *m, EPRemoteHandshake &h)
{
    ERR_clear_error();
    int result = SSL_accept(h.session);
    if (result == 1) {
        fcntl(h.fd, F_SETFL, h.flags);
        {
            std::lock_guard<std::mutex> l(m->lock);
            m->handshakes--;
        }
        adopt(m, h.fd, h.session, h.student);
        h.fd = -1;
        h.session = nullptr;
        return true;
    }
    int code = SSL_get_error(h.session, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        h.events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return false;
    }
    _TWSocketSetPrintSSLError("Remote TLS handshake failed\n", stderr);
    closeHandshake(m, h, result == 0 ? "the remote ended the handshake" : "handshake error");
    return true;
}

void serviceLoop(EPRemoteManager *m)
{
    TWThreadSetName("EPRemote");
    std::vector<EPRemoteHandshake> handshakes;
    for (;;) {
        std::deque<EPRemoteJob> jobs;
        bool stopping;
        {
            std::lock_guard<std::mutex> l(m->lock);
            jobs.swap(m->jobs);
            stopping = m->stopping;
        }
        for (EPRemoteJob &job : jobs) {
            if (job.kind == EPRemoteJob::Handshake) {
                if (stopping) {
                    close(job.fd);
                    std::lock_guard<std::mutex> l(m->lock);
                    m->handshakes--;
                } else {
                    startHandshake(m, handshakes, job.fd, job.student);
                }
            } else if (job.kind == EPRemoteJob::Close) {
                bool done;
                {
                    std::lock_guard<std::mutex> l(m->lock);
                    done = job.link->setDone;
                }
                // The set's disconnect callback then queues the link's end.
                if (!done) SocketSetForceDisconnectWithCallback(job.link->set);
            } else {
                freeLink(m, job.link);
            }
        }
        if (stopping) {
            for (EPRemoteHandshake &h : handshakes)
                closeHandshake(m, h, nullptr);
            handshakes.clear();
            std::unique_lock<std::mutex> l(m->lock);
            if (m->all.empty() && m->jobs.empty()) return;
            if (m->jobs.empty()) m->changed.wait_for(l, std::chrono::milliseconds(50));
            continue;
        }
        std::vector<pollfd> fds;
        fds.push_back({m->wake[0], POLLIN, 0});
        auto now = std::chrono::steady_clock::now();
        int timeout = 1000;
        for (EPRemoteHandshake &h : handshakes) {
            fds.push_back({h.fd, h.events, 0});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(h.deadline - now).count();
            timeout = std::max(0, std::min<int>(timeout, int(left)));
        }
        poll(fds.data(), fds.size(), timeout);
        if (fds[0].revents) {
            char drain[64];
            while (read(m->wake[0], drain, sizeof(drain)) > 0) {
            }
        }
        now = std::chrono::steady_clock::now();
        std::vector<EPRemoteHandshake> still;
        for (size_t i = 0; i < handshakes.size(); i++) {
            EPRemoteHandshake &h = handshakes[i];
            if (fds[i + 1].revents) {
                if (!stepHandshake(m, h)) still.push_back(h);
            } else if (now >= h.deadline) {
                closeHandshake(m, h, "it took too long");
            } else {
                still.push_back(h);
            }
        }
        handshakes.swap(still);
    }
}

void queueConnection(EPRemoteManager *m, int socket, bool student)
{
    if (!m) {
        if (socket >= 0) close(socket);
        return;
    }
    if (socket < 0) return;
    std::lock_guard<std::mutex> l(m->lock);
    if (!m->tls || m->stopping) {
        TW_LOGW(kTag, "Refusing a remote connection: the remote control is only offered over TLS");
        close(socket);
        return;
    }
    if (m->handshakes >= kEPRemoteMaxHandshakes) {
        TW_LOGW(kTag, "Refusing a remote connection: too many TLS handshakes at once");
        close(socket);
        return;
    }
    m->handshakes++;
    EPRemoteJob job{EPRemoteJob::Handshake, nullptr, socket, student};
    postLocked(m, job);
}

template <typename F> void forTargets(EPRemoteManager *m, int target, F send)
{
    if (target == kEPRemoteTargetDirector || target == kEPRemoteTargetEveryone)
        if (m->director) send(m->director);
    if (target > 0 || target == kEPRemoteTargetEveryone || target == kEPRemoteTargetStudents)
        for (EPConnectedRemote *s : m->students)
            if (target < 0 || s->tag == target) send(s);
}

} // namespace

// ---- helpers shared with pairing ----

void _EPRemoteHandleCommandPayload(EPRemoteManager *m, EPConnectedRemote *link, const uint8_t *bytes,
                                   size_t length)
{
    TWString *cmd = nullptr;
    TWObject *data = nullptr;
    size_t limit = link->authorized ? kEPRemoteMaxCommand : kEPRemoteMaxUnauthorizedCommand;
    if (!EPRemoteDecodeCommand(bytes, length, limit, &cmd, &data)) return;
    dispatch(m, link, cmd, data);
    TWObjectRelease(cmd);
    if (data) TWObjectRelease(data);
}

std::string _EPRemoteForLog(const TWString *text)
{
    if (!text) return "(none)";
    char shown[256];
    TSPEscapeForLog(reinterpret_cast<const uint8_t *>(TWStringCString(text)),
                    std::min<size_t>(TWStringGetLength(text), 60), shown, sizeof(shown));
    return shown;
}

void _EPRemoteRetainLocked(EPConnectedRemote *link)
{
    if (link) link->references++;
}

void _EPRemoteRelease(EPConnectedRemote *link)
{
    if (link && --link->references == 0) EPConnectedRemoteDestroy(link);
}

void _EPRemoteQueueLocked(EPConnectedRemote *link, TSPPacket *packet)
{
    if (link && packet && link->qos && link->attached && !link->ending)
        TSPQOSManagerSendPacket(link->qos, packet);
}

void _EPRemoteSendToLink(EPRemoteManager *m, EPConnectedRemote *link, const char *name, TWObject *value)
{
    TSPPacket *packet = EPRemoteManagerBuildCommandPacket(name, value);
    if (!packet) return;
    {
        std::lock_guard<std::mutex> l(m->lock);
        _EPRemoteQueueLocked(link, packet);
    }
    TSPPacketDestroy(&packet);
}

void _EPRemoteCallAuthentication(EPRemoteManager *m, TWString *name, int attempt)
{
    std::lock_guard<std::recursive_mutex> c(m->callbackLock);
    if (m->authentication) m->authentication(m, name, attempt, m->context);
}

void _EPRemoteEndLink(EPRemoteManager *m, EPConnectedRemote *link)
{
    if (!m || !link) return;
    bool wasAdmitted;
    bool lastStudent = false;
    {
        std::lock_guard<std::mutex> l(m->lock);
        if (!link->attached) return;
        link->attached = false;
        link->ending = true;
        if (m->director == link) {
            m->director = nullptr;
            releaseText(m->connectedName);
        }
        eraseFrom(m->pending, link);
        if (link->student) {
            eraseFrom(m->students, link);
            if (link->admitted && m->studentCount > 0) m->studentCount--;
            lastStudent = m->students.empty();
        }
        if (m->pairingSubject == link) m->pairingSubject = nullptr;
        link->authorized = false;
        clearPairingLocked(link);
        if (!link->setDone) postLocked(m, {EPRemoteJob::Close, link, -1, false});
    }
    if (lastStudent && link->student) _EPRemoteVideoStopEncoders(m);
    std::lock_guard<std::recursive_mutex> c(m->callbackLock);
    wasAdmitted = link->admitted.exchange(false);
    if (wasAdmitted && m->disconnected) m->disconnected(m, 0, link->student ? link->tag : 0, m->context);
}

void _EPRemoteAdmit(EPRemoteManager *m, EPConnectedRemote *link)
{
    EPConnectedRemote *replaced = nullptr;
    {
        std::lock_guard<std::mutex> l(m->lock);
        if (!link->attached) return;
        if (!link->student && m->director != link) {
            replaced = m->director;
            _EPRemoteRetainLocked(replaced);
            m->director = link;
            eraseFrom(m->pending, link);
        }
        if (!link->student) {
            releaseText(m->connectedName);
            if (link->name) m->connectedName = TWStringCopy(link->name);
        }
    }
    if (replaced) {
        TW_LOGI(kTag, "An admitted remote replaces the director");
        _EPRemoteEndLink(m, replaced);
        _EPRemoteRelease(replaced);
    }
    EPRemoteManagerSetupConnectedState(m, link->student ? link : nullptr);
}

// ---- life ----

EPRemoteManager *EPRemoteManagerCreate(const char *storeName)
{
    if (!storeName) return nullptr;
    auto *m = new EPRemoteManager;
    if (pipe2(m->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        delete m;
        return nullptr;
    }
    m->spareStudentSet = createSocketSet();
    m->store = TWKVStoreWithName(storeName);
    TWDictionary *stored = TWKVStoreDictionaryForCString(m->store, "PairedRemotes");
    m->paired = stored ? TWDictionaryCopy(stored) : TWDictionaryWithCapacity(4);
    if (TWObject *path = TWKVStoreStringForCString(m->store, "LastFileBrowserPath"))
        m->lastBrowserPath = TWStringCopy(path);
    uint32_t highest = 0;
    for (uint32_t i = 0; i < TWDictionaryCount(m->paired); i++) {
        TWDictionary *record = TWObjectAsDictionary(TWDictionaryValueAtIndex(m->paired, i));
        TWNumber *id = record ? TWDictionaryNumberObjectForKey(record, TWSTR("id")) : nullptr;
        if (id) highest = std::max(highest, TWNumberUInt32Value(id));
    }
    m->nextRemoteID = highest + 1;
    if (!_EPRemoteLoadTLSIdentity(m) && m->tls) {
        SSL_CTX_free(m->tls);
        m->tls = nullptr;
    }
    m->service = std::thread(serviceLoop, m);
    return m;
}

void EPRemoteManagerDestroy(EPRemoteManager *m)
{
    if (!m) return;
    {
        std::lock_guard<std::recursive_mutex> c(m->callbackLock);
        std::lock_guard<std::mutex> l(m->lock);
        m->authentication = nullptr;
        m->connected = nullptr;
        m->disconnected = nullptr;
        m->deviceProperty = nullptr;
        m->layoutProperty = nullptr;
        m->receivedCommand = nullptr;
        m->wantsPreCache = nullptr;
    }
    std::vector<EPConnectedRemote *> links;
    {
        std::lock_guard<std::mutex> l(m->lock);
        links = m->all;
        for (EPConnectedRemote *link : links)
            _EPRemoteRetainLocked(link);
    }
    for (EPConnectedRemote *link : links) {
        _EPRemoteEndLink(m, link);
        _EPRemoteRelease(link);
    }
    _EPRemoteVideoDestroyControls(m);
    {
        std::lock_guard<std::mutex> l(m->lock);
        m->stopping = true;
        wakeService(m);
    }
    if (m->service.joinable()) m->service.join();
    close(m->wake[0]);
    close(m->wake[1]);
    if (m->spareStudentSet) SocketSetClose(m->spareStudentSet);
    TWKVStoreDestroy(m->store);
    TWObjectRelease(m->paired);
    releaseText(m->pinlinkCode);
    releaseText(m->connectedName);
    releaseText(m->lastBrowserPath);
    TWRemoteFileBrowserHostDestroy(m->browser);
    if (m->tls) SSL_CTX_free(m->tls);
    if (m->certificate) TWObjectRelease(m->certificate);
    if (m->privateKey) {
        OPENSSL_cleanse(TWDataGetBytes(m->privateKey), TWDataGetLength(m->privateKey));
        TWObjectRelease(m->privateKey);
    }
    delete m;
}

void EPRemoteManagerSetHandshakeTimeLimit(EPRemoteManager *m, int milliseconds)
{
    if (!m) return;
    std::lock_guard<std::mutex> l(m->lock);
    m->handshakeMs = std::max(100, milliseconds);
}

const char *EPRemoteManagerGetCertificatePEM(EPRemoteManager *m)
{
    return m && m->tls && !m->certificateText.empty() ? m->certificateText.c_str() : nullptr;
}

// ---- callbacks ----

#define EP_SETTER(Name, field, Type)                                                                         \
    void EPRemoteManagerSet##Name(EPRemoteManager *m, Type value)                                            \
    {                                                                                                        \
        if (!m) return;                                                                                      \
        std::lock_guard<std::recursive_mutex> c(m->callbackLock);                                            \
        std::lock_guard<std::mutex> l(m->lock);                                                              \
        m->field = value;                                                                                    \
    }
EP_SETTER(CallbackContext, context, void *)
EP_SETTER(AuthenticationCallback, authentication, EPRemoteManagerAuthenticationCallback)
EP_SETTER(ConnectedCallback, connected, EPRemoteManagerConnectedCallback)
EP_SETTER(DisconnectedCallback, disconnected, EPRemoteManagerDisconnectedCallback)
EP_SETTER(DevicePropertyCallback, deviceProperty, EPRemoteManagerDevicePropertyCallback)
EP_SETTER(LayoutPropertyCallback, layoutProperty, EPRemoteManagerLayoutPropertyCallback)
EP_SETTER(WantsPreCacheCallback, wantsPreCache, EPRemoteManagerWantsPreCacheCallback)
EP_SETTER(ReceivedRemoteCommandCallback, receivedCommand, EPRemoteManagerReceivedRemoteCommandCallback)
#undef EP_SETTER

// ---- connections ----

void EPRemoteManagerAddNewRemote(EPRemoteManager *m, int socket)
{
    queueConnection(m, socket, false);
}
void EPRemoteManagerAddNewStudent(EPRemoteManager *m, int socket)
{
    queueConnection(m, socket, true);
}

void EPRemoteManagerCloseConnection(EPRemoteManager *m)
{
    if (!m) return;
    EPConnectedRemote *director;
    {
        std::lock_guard<std::mutex> l(m->lock);
        director = m->director;
        _EPRemoteRetainLocked(director);
    }
    _EPRemoteEndLink(m, director);
    _EPRemoteRelease(director);
}

bool EPRemoteManagerHasDirectorConnection(EPRemoteManager *m)
{
    if (!m) return false;
    std::lock_guard<std::mutex> l(m->lock);
    return m->director != nullptr;
}

bool EPRemoteManagerHasAuthorizedDirectorConnection(EPRemoteManager *m)
{
    if (!m) return false;
    std::lock_guard<std::mutex> l(m->lock);
    return m->director && m->director->authorized;
}

bool EPRemoteManagerDirectorSupportsThumbnailImages(EPRemoteManager *m)
{
    if (!m) return false;
    std::lock_guard<std::mutex> l(m->lock);
    return m->director && m->director->version[0] > 2;
}

TWString *EPRemoteManagerGetConnectedRemoteName(EPRemoteManager *m)
{
    if (!m) return nullptr;
    std::lock_guard<std::mutex> l(m->lock);
    return m->connectedName;
}

void EPRemoteManagerSetConnectedRemoteName(EPRemoteManager *m, TWString *name)
{
    if (!m) return;
    std::lock_guard<std::mutex> l(m->lock);
    if (name) TWObjectRetain(name);
    releaseText(m->connectedName);
    m->connectedName = name;
}

int EPRemoteManagerStudentConnectionCount(EPRemoteManager *m)
{
    if (!m) return 0;
    std::lock_guard<std::mutex> l(m->lock);
    return m->studentCount;
}

void EPRemoteManagerSetupConnectedState(EPRemoteManager *m, EPConnectedRemote *student)
{
    if (!m) return;
    EPConnectedRemote *link;
    TWString *name = nullptr;
    {
        std::lock_guard<std::mutex> l(m->lock);
        link = student ? student : m->director;
        if (!link || !link->attached) return;
        if (student) m->studentCount++;
        name = link->name ? TWStringCopy(link->name) : nullptr;
        _EPRemoteRetainLocked(link);
    }
    {
        std::lock_guard<std::recursive_mutex> c(m->callbackLock);
        bool attached;
        {
            std::lock_guard<std::mutex> l(m->lock);
            attached = link->attached;
        }
        if (attached && !link->admitted.exchange(true) && m->connected)
            m->connected(m, name, student ? student->tag : 0, m->context);
    }
    if (name) TWObjectRelease(name);
    _EPRemoteSendVideoControls(m, student);
    if (student) student->connectedStateSent = true;
    _EPRemoteRelease(link);
}

// ---- sending ----

void EPRemoteManagerSendPacketToRemote(EPRemoteManager *m, int target, TSPPacket *packet)
{
    if (m && packet && target >= -2) {
        std::lock_guard<std::mutex> l(m->lock);
        forTargets(m, target, [packet](EPConnectedRemote *link) { _EPRemoteQueueLocked(link, packet); });
    }
    TSPPacketDestroy(&packet);
}

void EPRemoteManagerSendCommandToRemote(EPRemoteManager *m, int target, const char *name, TWObject *value)
{
    if (!m || !name || target < -2) return;
    EPRemoteManagerSendPacketToRemote(m, target, EPRemoteManagerBuildCommandPacket(name, value));
}

void EPRemoteManagerSendCommand(EPRemoteManager *m, const char *name, TWObject *value)
{
    EPRemoteManagerSendCommandToRemote(m, kEPRemoteTargetDirector, name, value);
}

void EPRemoteManagerSendRemoteCommand(EPRemoteManager *m, EPConnectedRemote *student, const char *name,
                                      TWObject *value)
{
    if (!m || !name) return;
    TSPPacket *packet = EPRemoteManagerBuildCommandPacket(name, value);
    {
        std::lock_guard<std::mutex> l(m->lock);
        EPConnectedRemote *link = student ? student : m->director;
        if (link &&
            (!student || std::find(m->students.begin(), m->students.end(), student) != m->students.end()))
            _EPRemoteQueueLocked(link, packet);
    }
    TSPPacketDestroy(&packet);
}

void EPRemoteManagerUpdateClientList(EPRemoteManager *m, TWObject *value, int target)
{
    EPRemoteManagerSendCommandToRemote(m, target, "DeviceList", value);
}

void EPRemoteManagerUpdateLayoutSettings(EPRemoteManager *m, TWObject *value, int target)
{
    EPRemoteManagerSendCommandToRemote(m, target, "LayoutSettings", value);
}

void EPRemoteManagerSetDisplayPinlinkCode(EPRemoteManager *m, TWString *code)
{
    if (!m) return;
    {
        std::lock_guard<std::mutex> l(m->lock);
        if (code) TWObjectRetain(code);
        releaseText(m->pinlinkCode);
        m->pinlinkCode = code;
    }
    EPRemoteManagerSendPinlinkCode(m);
}

void EPRemoteManagerSendPinlinkCode(EPRemoteManager *m)
{
    if (!m) return;
    TWString *code;
    {
        std::lock_guard<std::mutex> l(m->lock);
        code = m->pinlinkCode ? TWStringCopy(m->pinlinkCode) : nullptr;
    }
    if (!code) return;
    EPRemoteManagerSendCommand(m, "SetPinlinkCode", code);
    TWObjectRelease(code);
}

// ---- settings ----

void EPRemoteManagerSetSendEncodedFramesToDirector(EPRemoteManager *m, bool send)
{
    if (!m) return;
    std::lock_guard<std::mutex> l(m->lock);
    m->sendEncodedFramesToDirector = send;
}

void EPRemoteManagerSetVideoDataType(EPRemoteManager *m, int type)
{
    if (!m) return;
    std::lock_guard<std::mutex> l(m->lock);
    m->videoDataType = type;
}

int EPRemoteManagerGetVideoDataType(EPRemoteManager *m)
{
    if (!m) return 0;
    std::lock_guard<std::mutex> l(m->lock);
    return m->videoDataType;
}

void EPRemoteManagerSetAlwaysTranscodeVideoStreamsToStudent(EPRemoteManager *m, bool always)
{
    if (!m) return;
    std::lock_guard<std::mutex> l(m->lock);
    m->alwaysTranscode = always;
}

void EPRemoteManagerSetScaleTranscodedVideoStreamsInHalf(EPRemoteManager *m, bool half)
{
    if (!m) return;
    std::lock_guard<std::mutex> l(m->lock);
    m->scaleInHalf = half;
}

// ---- students' records ----

EPConnectedRemote *EPConnectedRemoteCreate(void)
{
    return new EPConnectedRemote;
}

void EPConnectedRemoteStop(EPConnectedRemote *) {}

void EPConnectedRemoteDestroy(EPConnectedRemote *remote)
{
    if (!remote) return;
    if (remote->qos) TSPQOSManagerStop(remote->qos);
    TSPQOSManagerDestroy(&remote->qos);
    TSPConnectionDestroy(&remote->connection);
    if (remote->set) SocketSetRelease(remote->set);
    remote->set = nullptr;
    SSL_free(remote->tlsSession);
    releaseText(remote->name);
    clearPairingLocked(remote);
    TWRemoteFileBrowserHostDestroy(remote->browser);
    delete remote;
}

EPConnectedRemote *EPRemoteManagerGetRemoteWithTag(EPRemoteManager *m, int tag, TWSocketSet *set)
{
    if (!m) return nullptr;
    std::lock_guard<std::mutex> l(m->lock);
    for (EPConnectedRemote *s : m->students)
        if ((set && s->set == set) || (tag != 0 && s->tag == tag)) return s;
    return nullptr;
}
