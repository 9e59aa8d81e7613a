// MVHLSAVIOBuffer: the growable memory sink the MPEG-TS muxer writes a
// segment into, through an FFmpeg I/O context in direct mode.
//
// The sink also keeps the transport stream continuous from one segment to
// the next: every whole 188-byte packet written is given the next continuity
// counter of its PID (program tables included), starting from the counters
// the previous segment ended with.
#pragma once

#include <cstdint>

enum : int {
    kMVHLSTSPacketSize = 188,
    kMVHLSMaxContinuityPids = 16,
    // A segment larger than this is refused (the write fails).
    kMVHLSAVIOBufferMaxCapacity = 512 << 20,
};

// The counter each PID's next packet carries, per PID seen.
typedef struct MVHLSContinuityTable {
    int count;
    uint16_t pid[kMVHLSMaxContinuityPids];
    uint8_t next[kMVHLSMaxContinuityPids];
} MVHLSContinuityTable;

typedef struct MVHLSAVIOBuffer {
    uint8_t *bytes; // malloc'ed
    int64_t capacity;
    int64_t length;
    int position;
    int64_t stamped; // bytes up to here have had their counters rewritten
    MVHLSContinuityTable counters;
} MVHLSAVIOBuffer;

// A sink of that capacity, NULL when it cannot be allocated.
MVHLSAVIOBuffer *MVHLSAVIOBufferCreate(int capacity);
// Frees the record, and the bytes unless keepBytes (they are then the
// caller's, to free with free).
void MVHLSAVIOBufferDestroy(MVHLSAVIOBuffer *sink, uint8_t keepBytes);
// The I/O callbacks, with the sink as the opaque pointer.
int MVHLSAVIOBufferRead(void *sink, uint8_t *bytes, int n);
int MVHLSAVIOBufferWrite(void *sink, uint8_t *bytes, int n);
int64_t MVHLSAVIOBufferSeek(void *sink, int64_t offset, int whence);

// Continuity counters: the next counter for a PID (-1 when the PID has not
// been seen), and setting it before the first packet of the PID is written.
int MVHLSContinuityTableGet(const MVHLSContinuityTable *table, int pid);
void MVHLSContinuityTableSet(MVHLSContinuityTable *table, int pid, int next);
