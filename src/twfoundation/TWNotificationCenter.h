// TWNotificationCenter: an in-process notification centre. Observers register
// a callback for a notification name (or for every name with NULL); a post
// calls, on the posting thread, every observer registered for that name, in
// the order they were added. Safe to use from several threads; an observer
// removed while a post runs is not called after TWNotificationCenterRemoveObserver
// returned (unless the removal happens inside that observer's own call).
#pragma once

#include <cstdint>

#include "twfoundation/TWObject.h"

typedef struct TWNotificationCenter TWNotificationCenter;

// name is lent for the call; object is the poster's (may be NULL).
typedef void (*TWNotificationCallback)(const char *name, void *object, void *context);

// The process's default centre (never freed).
TWNotificationCenter *TWNotificationCenterGetDefault(void);
TWNotificationCenter *TWNotificationCenterCreate(void);
void TWNotificationCenterDestroy(TWNotificationCenter *center);

// Answers a token (never 0) for TWNotificationCenterRemoveObserver; 0 when
// the callback is NULL.
uint64_t TWNotificationCenterAddObserver(TWNotificationCenter *center, const char *name,
                                         TWNotificationCallback callback, void *context);
void TWNotificationCenterRemoveObserver(TWNotificationCenter *center, uint64_t token);
void TWNotificationCenterPostNotification(TWNotificationCenter *center, const char *name, void *object);
