// Portable faces of platform services: thread names, the main queue, the
// machine's network identity, locale, byte order and small text helpers.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "twfoundation/TWObject.h"

// Names the calling thread with the first 15 characters of the name.
void TWThreadSetName(const char *name);

// The main queue. On Linux it is a run loop of our own: whichever thread runs
// TWMainQueueRun (or drains it from its event loop) is the main thread; until
// one does, the process's initial thread is. dispatch_on_main_sync and
// dispatch_on_main_async run the work at once when called on the main thread;
// otherwise they post it to the main queue (sync also waits until it has run).
typedef void (*TWMainQueueWork)(void *context);
void dispatch_on_main_sync(TWMainQueueWork work, void *context);
void dispatch_on_main_async(TWMainQueueWork work, void *context);
void dispatch_on_main_sync(const std::function<void()> &block);
void dispatch_on_main_async(std::function<void()> block);
// Makes the calling thread the main thread and runs posted work until
// TWMainQueueStop (from any thread, or from posted work) is called.
void TWMainQueueRun(void);
void TWMainQueueStop(void);
// For an application event loop: makes the calling thread the main thread and
// runs the work posted so far; answers how many items ran.
int TWMainQueueDrain(void);
// Called on the posting thread whenever work arrives, so that an event loop
// can schedule TWMainQueueDrain on its own thread.
void TWMainQueueSetWakeupHandler(void (*handler)(void *context), void *context);
bool TWMainQueueIsCurrent(void);

// Link-layer address of the interface of the default route (else of the first
// up, non-loopback interface with a 6-byte address): style 0 "aa-bb-..",
// 1 "aa:bb:..", 2 "0xaabb..". NULL for another style or when there is none.
TWString *GetMacAddress(int32_t style);
// The IPv4 address of the first up and running non-loopback interface,
// preferring a routable address over a link-local one; NULL when there is none.
TWString *GetIPAddress(void);

// The current locale as "language-COUNTRY" (e.g. en-US), new text the caller
// frees; NULL when either part is missing.
char *TWLocaleGetSystemLanguageCode(void);

uint32_t swab32(uint32_t value);
void flip32(void *destination, const void *source);
void flip64(void *destination, const void *source);
void flip80(void *destination, const void *source);
void be32enc(void *address, uint32_t value);
void le32enc(void *address, uint32_t value);
void be32enc_vect(uint32_t *destination, const uint32_t *source, uint32_t count);
void le32enc_vect(uint32_t *destination, const uint32_t *source, uint32_t count);
void endian_flip32(void *destination, const void *source);
char *tw_strlwr(char *text);
char *tw_strlwrs(char *text, size_t length);
bool TW_FD_ISSET(int descriptor, const fd_set *set);
