// Known-answer hooks of the SRP layer: fixing the ephemeral secret and reading
// the intermediate values, so that published test vectors can be checked.
// Not for protocol code.
#pragma once

#include "pairing/SRP.h"

// Fixes the private ephemeral value (a or b) used by the next SRP_gen_pub.
SRP_RESULT SRP_set_private_value(SRP *srp, const uint8_t *value, size_t length);

enum SRPInternalValue { kSRPValueK = 0, kSRPValueU, kSRPValueV, kSRPValueX, kSRPValuePremaster };
// Copies an intermediate value (big-endian, unpadded); SRP_ERROR when it is
// not known yet.
SRP_RESULT SRP_get_internal_value(const SRP *srp, SRPInternalValue which, SRPBuffer *result);
