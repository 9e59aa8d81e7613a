// Links in the file browser. On Linux only symbolic links are links (alias
// files exist on macOS alone).
#pragma once

#include "twfoundation/TWObject.h"

// True when the item itself (not followed) is a symbolic link.
bool TWMacLinkResolverIsLinkAtPath(const TWString *path);
// New text of the link's destination, or NULL. A destination without any "/"
// is taken relative to the link's folder; any other is returned as it is.
TWString *TWMacLinkResolverResolve(const TWString *path);
