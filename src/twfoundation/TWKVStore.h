// TWKVStore: a named dictionary that survives restarts, kept as one JSON file
// per store in the configuration folder ($MIRROVANE_CONFIG_DIR, else
// $XDG_CONFIG_HOME/mirrovane, else ~/.config/mirrovane); it can hold strings
// sealed with AES-128-GCM under a key its owner hands over.
#pragma once

#include <cstdint>

#include "twfoundation/TWObject.h"

typedef struct TWKVStore TWKVStore;
typedef void (*TWKVStoreLoadCallback)(TWKVStore *store, void *context);

TWKVStore *TWKVStoreCreateWithName(const char *name, bool exploded);
TWKVStore *TWKVStoreWithName(const char *name);
TWKVStore *TWKVSecureStoreWithName(const char *name);
TWKVStore *TWKVAsyncStoreWithName(const char *name, TWKVStoreLoadCallback callback, void *context);
TWKVStore *TWKVStoreExplodedStoreWithName(const char *name);
void TWKVStoreDestroy(TWKVStore *store);

TWObject *TWKVStoreValueForKey(TWKVStore *store, const TWString *key);
void TWKVStoreSetValueForKey(TWKVStore *store, TWString *key, TWObject *value);
void TWKVStoreClearValueForKey(TWKVStore *store, const TWString *key);
TWArray *TWKVStoreGetKeys(TWKVStore *store);

TWObject *TWKVStoreStringForCString(TWKVStore *store, const char *key);
TWNumber *TWKVStoreNumberForCString(TWKVStore *store, const char *key);
TWDictionary *TWKVStoreDictionaryForCString(TWKVStore *store, const char *key);
TWArray *TWKVStoreArrayForCString(TWKVStore *store, const char *key);
// Data comes back as data also after a restart, when it was stored as base64 text.
TWData *TWKVStoreDataForCString(TWKVStore *store, const char *key);
void TWKVStoreSetStringForCString(TWKVStore *store, TWObject *value, const char *key);
void TWKVStoreSetNumberForCString(TWKVStore *store, TWNumber *value, const char *key);
void TWKVStoreSetDictionaryForCString(TWKVStore *store, TWDictionary *value, const char *key);
void TWKVStoreSetArrayForCString(TWKVStore *store, TWArray *value, const char *key);
void TWKVStoreSetDataForCString(TWKVStore *store, TWData *value, const char *key);
void TWKVStoreClearValueForCString(TWKVStore *store, const char *key);

void TWKVStoreDeferAutomaticPersist(TWKVStore *store, bool defer);
// Writes the store now; false when it could not be written.
bool TWKVStorePersist(TWKVStore *store);
void TWKVStoreRestore(TWKVStore *store);
void TWKVStoreSetUseExplodedTree(TWKVStore *store, bool exploded);
void TWKVStoreSetAppleSuiteName(const char *suite);

void TWKVStoreSetupSecureStorage(TWKVStore *store, const void *key, int32_t keyLength, const void *iv, int32_t ivLength);
// Seals and stores the text; false (and nothing stored) when sealing fails.
bool TWKVStoreSetSecureStringForCString(TWKVStore *store, const TWString *text, const char *key);
TWString *TWKVStoreGetSecureStringForCString(TWKVStore *store, const char *key);
// Whether the value under the key is a sealed string that opens with the
// store's key (a quiet look: other values are no error).
bool TWKVStoreHoldsSecureStringForCString(TWKVStore *store, const char *key);
// Whether the value under the key has the form of a sealed string, whether or
// not it opens: "gcm2:" and the base64 of at least a nonce and a tag. A value
// of the older form (base64 alone) cannot be told from plain text, so it
// counts only when it opens with the store's key.
bool TWKVStoreHoldsSealedValueForCString(TWKVStore *store, const char *key);

// The folder the stores live in (created 0700 on first write).
const char *TWKVStoreGetDirectory(void);
