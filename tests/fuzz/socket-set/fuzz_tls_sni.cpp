// The server-name reader on arbitrary bytes: any buffer gives a result code
// without reading outside it, and written fields are terminated in their buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "socket-set/TWSocketSetTLS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char f[7][32];
    int rc = ParseDataFromTLSSNI_2(data, size, f[0], 32, f[1], 32, f[2], 32, f[3], 32, f[4], 32, f[5], 32,
                                   f[6], 16);
    if (rc == 0) {
        for (int i = 0; i < 7; i++)
            if (!std::memchr(f[i], 0, i == 6 ? 16 : 32)) __builtin_trap();
    }
    char small[4];
    ParseDataFromTLSSNI(data, size, small, sizeof(small), small, sizeof(small), small, sizeof(small), nullptr,
                        0, nullptr, 0);
    return 0;
}
