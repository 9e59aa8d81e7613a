// Pin Link codes: an optional kind prefix ("!" AirPlay v1, "@" AirPlay v2,
// "#" Cast, "$" the maker's receiver protocol, "%" display receiver) followed
// by a receiver's IPv4 address, in base 30 or dotted. Decoding, the receiver
// record a code stands for, and the reverse (an address and a kind to a code).
//
// Codes come from the user and from remotes, and the address they carry ends
// up in request URLs and request lines: a dotted address must be exactly four
// decimal octets, a base-30 address only base-30 digits; anything else does
// not decode.
#pragma once

#include <cstdint>

#include "mdns/MVDevice.h"
#include "twfoundation/TWObject.h"

// Kinds of a code (the receiver record's forcedProtocol).
enum : int32_t {
    kMVPinlinkKindUnknown = 0,
    kMVPinlinkKindAirPlayV1 = 1,
    kMVPinlinkKindAirPlayV2 = 2,
    kMVPinlinkKindCast = 3,
    kMVPinlinkKindTSP = 4,
    kMVPinlinkKindDisplay = 5,
};

// A new string with the code's address (dotted IPv4) and its kind in *kind
// (0 without a prefix; kind may be NULL). NULL when the code is NULL, its
// address part is empty, or the address is neither a dotted IPv4 address nor
// a base-30 number of 32 bits.
TWString *MVConnectionControllerDecodePinlink(const char *code, int32_t *kind);

// The kind's protocol name ("AirPlayV1", "AirPlayV2", "CastV1", "TSP",
// "Mice"; "Unknown" for 0 and any other value).
const char *MVPinlinkKindProtocolName(int32_t kind);
// The mDNS service types a receiver of the kind is asked for ("_airplay._tcp."
// ...): their number, the list in *types (NULL when there is none).
int32_t MVPinlinkKindServiceTypes(int32_t kind, const char *const **types);

// A new receiver record for a code (owned by the caller): name "%s (%s)" (the
// code without its prefix when it has a kind, and the protocol name; at most
// 255 bytes), address and IP address the decoded address, deviceType 8
// (added by code), forcedProtocol the kind, and the kind's ports and fields.
// NULL when the code does not decode; *kind (may be NULL) gets the kind.
MVDevice *MVPinlinkCreateDeviceForCode(const char *code, int32_t *kind);

// The code of a dotted IPv4 address for a kind 1 to 5: the kind's prefix and
// the base-30 form of the address, as a new string. NULL for any other kind
// or an address that does not encode.
TWString *MVPinlinkCreateCodeForAddress(const char *ipAddress, int32_t kind);
