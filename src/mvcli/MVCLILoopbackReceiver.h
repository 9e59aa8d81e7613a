// The engine's own AirPlay mirroring receiver inside this process, on
// ephemeral loopback ports: the session's receiver role pairs with the sender
// and answers SETUP of the video stream with the port of its packet reader,
// which takes the encrypted frames off the connection, decrypts and decodes
// them, and counts what arrived.
//
// Senders pair with it the legacy way, which never hands the stream key to a
// receiver: the owner gives the key it took from the sending connection in
// this process (MVCLILoopbackReceiverKeyCallback), so the frames still go
// through real encryption, the loopback socket and real decryption.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"

typedef struct MVCLILoopbackReceiver MVCLILoopbackReceiver;

// Fills the AES-128-CTR key and IV of the stream; answers the cipher (0 none,
// 1 AES-CTR, anything else not readable here). Called on the reader's thread
// when the first frame arrives.
typedef int (*MVCLILoopbackReceiverKeyCallback)(uint8_t key[32], uint8_t iv[16], void *context);

typedef struct MVCLILoopbackReceiverStats {
    uint64_t framesReceived;  // video packets that decrypted and decoded
    uint64_t framesUndecodable;
    uint32_t width, height;  // of the last decoded picture
    uint64_t bytesReceived;  // payload bytes of video packets
    int32_t cipher;          // as the key callback answered; -1 before the first frame
} MVCLILoopbackReceiverStats;

// NULL when a loopback port cannot be opened.
MVCLILoopbackReceiver *MVCLILoopbackReceiverCreate(MVOHTTPHeaderSettings *settings,
                                                   MVCLILoopbackReceiverKeyCallback key, void *context);
// Ends the session and the reader; no callback runs once it returns.
void MVCLILoopbackReceiverDestroy(MVCLILoopbackReceiver *receiver);
// The port the sender connects its session to.
uint16_t MVCLILoopbackReceiverGetPort(MVCLILoopbackReceiver *receiver);
MVCLILoopbackReceiverStats MVCLILoopbackReceiverGetStats(MVCLILoopbackReceiver *receiver);

// Capture-to-receipt latencies: the owner tells when each encoded frame left
// capture for the encoder (its bytes as the sender hands them over); the
// reader matches each decrypted frame to it. Milliseconds, in arrival order.
void MVCLILoopbackReceiverNoteSentFrame(MVCLILoopbackReceiver *receiver, const uint8_t *frame, uint64_t length,
                                        struct timeval captureTime);
std::vector<double> MVCLILoopbackReceiverCopyLatencies(MVCLILoopbackReceiver *receiver);
