// The keychain's face for the kit: generic-password items found by a query of
// attributes (item class, service, account), with the keychain's own status
// numbers. On Linux the items live in the Secret Service (libsecret); without
// a reachable service every call answers kTWKeychainNotAvailable.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <cstdint>

// Statuses.
enum : int32_t {
    kTWKeychainSuccess = 0,
    kTWKeychainParam = -50,           // a malformed query
    kTWKeychainNotAvailable = -25291, // no keychain (no Secret Service)
    kTWKeychainAuthFailed = -25293,   // locked and could not be unlocked
    kTWKeychainDuplicateItem = -25299,
    kTWKeychainItemNotFound = -25300,
    kTWKeychainInteractionNotAllowed = -25308,
};

// Query keys and the one item class.
inline constexpr char kTWKeychainClassKey[] = "class";
inline constexpr char kTWKeychainServiceKey[] = "service";
inline constexpr char kTWKeychainAccountKey[] = "account";
inline constexpr char kTWKeychainValueDataKey[] = "v_Data";  // QByteArray
inline constexpr char kTWKeychainReturnDataKey[] = "r_Data"; // bool
inline constexpr char kTWKeychainClassGenericPassword[] = "genp";

// Finds the first item matching the query; with kTWKeychainReturnDataKey true
// its value lands in *data.
int32_t TWKeychainCopyMatching(const QVariantMap &query, QByteArray *data);
// Adds an item made of the attributes and kTWKeychainValueDataKey.
int32_t TWKeychainAdd(const QVariantMap &attributes);
// Gives every item matching the query the value kTWKeychainValueDataKey of changes.
int32_t TWKeychainUpdate(const QVariantMap &query, const QVariantMap &changes);
// Deletes every item matching the query.
int32_t TWKeychainDelete(const QVariantMap &query);
