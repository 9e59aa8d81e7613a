// DMAP song information as a peer could send it: the reader and the
// diagnostic walk over any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "high-level-airplay-units/MVDMAPWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (std::freopen("/dev/null", "w", stdout) != nullptr);
    (void)quiet;
    char *artist = nullptr, *album = nullptr, *title = nullptr;
    DMAPReadAirPlaySongInfo(data, size, &artist, &album, &title);
    std::free(artist);
    std::free(album);
    std::free(title);
    std::free(DMAPReadAirPlaySongInfo(data, size, nullptr, nullptr, nullptr));
    DMAPRead(data, size);
    return 0;
}
