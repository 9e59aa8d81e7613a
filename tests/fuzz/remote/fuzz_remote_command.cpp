// The remote-control host reads commands from remotes that have not been
// admitted: the JSON decoding with its bounds, and what an unadmitted remote
// may do (its introduction with key and pair code, challenge answers,
// withdrawals), on a link without a socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "remote/EPRemoteManagerInternal.h"
#include "remote/remote.h"

namespace {

EPRemoteManager *Manager()
{
    static EPRemoteManager *manager = [] {
        static char dir[] = "/tmp/mvfuzzremoteXXXXXX";
        if (mkdtemp(dir)) setenv("MIRROVANE_CONFIG_DIR", dir, 1);
        return EPRemoteManagerCreate("com.tarnwick.mvremotes.fuzz");
    }();
    return manager;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EPRemoteManager *m = Manager();
    auto *link = EPConnectedRemoteCreate();
    link->manager = m;
    link->attached = true;
    link->setDone = true; // no socket set to close
    // The first bytes may hold a second command, after a NUL.
    size_t split = 0;
    while (split < size && data[split] != 0)
        split++;
    _EPRemoteHandleCommandPayload(m, link, data, split);
    if (split + 1 < size) _EPRemoteHandleCommandPayload(m, link, data + split + 1, size - split - 1);
    _EPRemoteEndLink(m, link);
    EPConnectedRemoteDestroy(link);
    return 0;
}
