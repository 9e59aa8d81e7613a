// The segment sink: growth by whole MiB, reads and seeks for the muxer, and
// the continuity-counter rewrite of finished transport packets.
#include "media-streaming/MVHLSAVIOBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <cstdlib>

#include "media-streaming/MVHLSServerInternal.h"
#include "twfoundation/twfoundation.h"

MVHLSAVIOBuffer *MVHLSAVIOBufferCreate(int capacity)
{
    if (capacity < 0 || capacity > kMVHLSAVIOBufferMaxCapacity) return nullptr;
    auto *sink = new (std::nothrow) MVHLSAVIOBuffer();
    if (!sink) return nullptr;
    sink->bytes = static_cast<uint8_t *>(std::malloc(size_t(std::max(capacity, 1))));
    if (!sink->bytes) {
        delete sink;
        return nullptr;
    }
    sink->capacity = capacity;
    return sink;
}

void MVHLSAVIOBufferDestroy(MVHLSAVIOBuffer *sink, uint8_t keepBytes)
{
    if (!sink) return;
    if (!keepBytes) std::free(sink->bytes);
    delete sink;
}

int MVHLSContinuityTableGet(const MVHLSContinuityTable *table, int pid)
{
    for (int i = 0; i < table->count; i++)
        if (table->pid[i] == pid) return table->next[i];
    return -1;
}

void MVHLSContinuityTableSet(MVHLSContinuityTable *table, int pid, int next)
{
    for (int i = 0; i < table->count; i++) {
        if (table->pid[i] == pid) {
            table->next[i] = uint8_t(next & 15);
            return;
        }
    }
    if (table->count >= kMVHLSMaxContinuityPids) return;
    table->pid[table->count] = uint16_t(pid);
    table->next[table->count] = uint8_t(next & 15);
    table->count++;
}

// Gives every whole packet after the stamped mark its PID's next counter.
static void stampPackets(MVHLSAVIOBuffer *sink)
{
    while (sink->stamped + kMVHLSTSPacketSize <= sink->length) {
        uint8_t *p = sink->bytes + sink->stamped;
        sink->stamped += kMVHLSTSPacketSize;
        if (p[0] != 0x47) continue; // not a transport packet: left as it is
        int pid = ((p[1] & 0x1f) << 8) | p[2];
        if (pid == 0x1fff) continue; // null packets carry no counter
        bool payload = (p[3] & 0x10) != 0;
        int next = MVHLSContinuityTableGet(&sink->counters, pid);
        if (next < 0) next = p[3] & 15; // first sight: the muxer's own start
        // A packet without payload repeats the last counter.
        int counter = payload ? next : (next + 15) & 15;
        p[3] = uint8_t((p[3] & 0xf0) | counter);
        MVHLSContinuityTableSet(&sink->counters, pid, payload ? counter + 1 : next);
    }
}

int MVHLSAVIOBufferWrite(void *opaque, uint8_t *bytes, int n)
{
    auto *sink = static_cast<MVHLSAVIOBuffer *>(opaque);
    if (!sink || n < 0 || (n > 0 && !bytes)) return -22;
    int64_t end = int64_t(sink->position) + n;
    if (end > sink->capacity) {
        const int64_t mib = 1048576;
        int64_t grown = sink->capacity + (end - sink->capacity + mib - 1) / mib * mib;
        if (grown > kMVHLSAVIOBufferMaxCapacity) {
            TW_LOGE(MVHLS_TAG, "Failed to reallocate avio buffer\n");
            return -12;
        }
        auto *bigger = static_cast<uint8_t *>(std::realloc(sink->bytes, size_t(grown)));
        if (!bigger) {
            TW_LOGE(MVHLS_TAG, "Failed to reallocate avio buffer\n");
            return -12;
        }
        sink->bytes = bigger;
        sink->capacity = grown;
    }
    if (n > 0) std::memcpy(sink->bytes + sink->position, bytes, size_t(n));
    sink->position += n;
    sink->length = std::max(sink->length, int64_t(sink->position));
    stampPackets(sink);
    return n;
}

int MVHLSAVIOBufferRead(void *opaque, uint8_t *bytes, int n)
{
    auto *sink = static_cast<MVHLSAVIOBuffer *>(opaque);
    if (!sink || n <= 0 || !bytes) return 0;
    int64_t available = sink->length - sink->position;
    if (available <= 0) return 0;
    int count = int(std::min<int64_t>(n, available));
    std::memcpy(bytes, sink->bytes + sink->position, size_t(count));
    return count;
}

int64_t MVHLSAVIOBufferSeek(void *opaque, int64_t offset, int whence)
{
    auto *sink = static_cast<MVHLSAVIOBuffer *>(opaque);
    if (!sink) return -22;
    int64_t target;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = sink->position + offset;
        break;
    case SEEK_END:
        target = sink->length + offset;
        break;
    default:
        return 0;
    }
    if (target < 0 || target >= sink->length) return -22;
    sink->position = int(target);
    return target;
}
