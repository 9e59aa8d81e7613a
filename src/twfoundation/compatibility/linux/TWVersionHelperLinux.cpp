#include "twfoundation/compatibility/TWVersionHelper.h"

// Linux is not macOS: there is no macOS version, so every gate stays closed.
bool TWVersionHelperGetSystemVersion(TWOperatingSystemVersion *) { return false; }
