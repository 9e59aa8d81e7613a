// The enumerator's record and the calls between its portable part
// (TWMDNSEnumerate.cpp) and the daemon back end (linux/).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "mdns/TWMDNSEnumerate.h"
#include "twfoundation/timer/TWTimer.h"

enum TWMDNSServiceKind { kTWMDNSKindAirPlay = 0, kTWMDNSKindRAOP = 1, kTWMDNSKindCast = 2, kTWMDNSKindNone = -1 };

struct TWMDNSBrowseRun; // one connection to the daemon, browse thread only

struct TWMDNSEnumerate {
    std::atomic<bool> running{false};
    std::atomic<bool> starting{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> browsing{false};
    std::atomic<bool> responderRunning{true};
    std::atomic<bool> noMoreComing{false};
    std::atomic<bool> listVisible{false};
    std::atomic<int32_t> browseCount{0};
    std::atomic<bool> refreshing{false};
    std::thread refreshThread;
    std::mutex threadLock; // guards browseThread and refreshThread handles
    std::thread browseThread;
    std::mutex listLock;
    std::mutex timerLock;
    TWMDNSBrowseRun *run = nullptr; // browse thread only
    int directSocket = -1;          // guarded by queryLock
    double windowLength = 20.0;
    TWTimer *windowTimer = nullptr; // guarded by timerLock
    // Window ends under way (guarded by timerLock): one that stops the browse
    // takes its own timer away, so Destroy, finding no timer to join, waits
    // for these instead.
    int windowEndsRunning = 0;
    std::condition_variable windowEndsDone;
    TWTimer *updateTimer = nullptr;
    TWList *merged = nullptr;
    TWList *retired = nullptr; // merged entries unlinked for vanished services
    TWList *services[3] = {nullptr, nullptr, nullptr};
    // The records of each kind by full instance name (a Cast record is renamed
    // by its "fn", and two audio services may share a receiver name).
    std::unordered_map<std::string, MVDevice *> byInstance[3];
    bool browseSettled = false; // browse thread only: every browse has listed what it knew
    std::mutex queryLock; // guards queryQueue and directSocket
    TWList *queryQueue = nullptr;
    TWList *pendingResolves = nullptr; // guarded by listLock
    std::atomic<bool> keepTxtRecords{false};
    std::atomic<bool> resolveIPAddressInBrowse{false};
    std::atomic<bool> normalizationDisabled{false};
    TWMDNSEnumerateCallback devicesUpdated = nullptr;
    TWMDNSEnumerateDeviceCallback resolveFinished = nullptr;
    TWMDNSEnumerateCallback didStop = nullptr;
    TWMDNSEnumerateCallback didStart = nullptr;
    void *context = nullptr;
};

TWMDNSServiceKind TWMDNSKindForType(const char *serviceType);

// Portable part, called by the back end on the browse thread.
// A browse event (added or gone) for one instance; `found` is the record of a
// direct answer (its bits and IP address are folded in) or NULL.
void TWMDNSHandleNewService(TWMDNSEnumerate *e, bool added, bool batchEnded, int interfaceIndex, const char *name,
                            const char *serviceType, const char *domain, MVDevice *found);
// A finished resolve of a record: the host target, port (host order), raw TXT
// bytes and dotted IPv4 address (NULL when none).
void TWMDNSHandleResolved(TWMDNSEnumerate *e, MVDevice *record, const char *fullName, const char *hostTarget,
                          uint16_t port, const uint8_t *txt, uint16_t txtLength, const char *ipAddress);
void TWMDNSHandleResolveFailed(TWMDNSEnumerate *e, MVDevice *record, int error);
// Called when a browse run has ended with its resolves: a record whose resolve
// never answered is resolved again at its next announcement.
void TWMDNSForgetUnfinishedResolves(TWMDNSEnumerate *e);
// A datagram on the direct socket.
void TWMDNSHandleDirectDatagram(TWMDNSEnumerate *e, const uint8_t *bytes, size_t length, const char *sender);
// Opens the direct socket (before the loop) and closes it with the query queue (after).
void TWMDNSOpenDirectSocket(TWMDNSEnumerate *e);
void TWMDNSCloseDirectSocket(TWMDNSEnumerate *e);
void TWMDNSStartWindowTimer(TWMDNSEnumerate *e);
void TWMDNSStopWindowTimer(TWMDNSEnumerate *e);
// Takes the pending TXT-only resolves (not retained).
TWList *TWMDNSTakePendingResolves(TWMDNSEnumerate *e);
// The TXT rules for one record of a kind (shared with stored TXT records).
void TWMDNSApplyTxtRecord(TWMDNSEnumerate *e, MVDevice *record, TWMDNSServiceKind kind, const uint8_t *txt,
                          uint16_t txtLength);

// Back end (linux/TWMDNSAvahi.cpp).
// One browse run: connect, browse the three types, loop until running is
// cleared or a failure; answers 0 or the failure's error code.
int TWMDNSBackendBrowseAll(TWMDNSEnumerate *e);
// Starts a resolve of one record on the current run; false when it cannot.
bool TWMDNSBackendStartResolve(TWMDNSEnumerate *e, MVDevice *record, int interfaceIndex, const char *name,
                               const char *serviceType, const char *domain);
// Blocking IPv4 look-up of a host name; new text (+1) of the address and of
// the answered host name, or NULL; *error the failure code.
TWString *TWMDNSBackendLookupAddress(const char *hostName, TWString **answeredName, int *error);
