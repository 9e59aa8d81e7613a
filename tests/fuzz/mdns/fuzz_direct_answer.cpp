// The parser of direct mDNS answers reads datagrams from anyone on the network.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mdns/TWMDNSDirectQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TWMDNSDirectAnswer answers[kTWMDNSDirectAnswersMax];
    int count = TWMDNSParseDirectQueryResponseForNames(data, size, answers);
    if (count < 0 || count > kTWMDNSDirectAnswersMax) __builtin_trap();
    for (int i = 0; i < count; i++)
        if (std::strlen(answers[i].ownerName) > 255 || std::strlen(answers[i].instanceName) > 63) __builtin_trap();
    return 0;
}
