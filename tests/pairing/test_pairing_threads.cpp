// The pairing store and the random source used from several threads at once:
// the first opening of the store, saving and looking up receivers, and
// contexts made on every thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pairing/AirPlayPairingInternal.h"
#include "pairing/pairing.h"

TEST(PairingThreads, StoreAndContextsFromManyThreads)
{
    char pattern[] = "/tmp/mv-pairing-threads-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string root = pattern;
    setenv("MIRROVANE_CONFIG_DIR", (root + "/config").c_str(), 1);

    const int kThreads = 6;
    std::vector<std::thread> threads;
    std::vector<int> known(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &known] {
            TWKVStore *store = AirPlayPairingSharedStorage();
            if (!store) return;
            for (int i = 0; i < 20; i++) {
                AirPlayPairingContext *ctx = AirPlayPairingContextCreate(i % 2);
                uint8_t ltpk[32];
                if (!AirPlayRandomBytes(ltpk, sizeof(ltpk))) break;
                std::string peer = "receiver-" + std::to_string(t) + "-" + std::to_string(i);
                AirPlayPairingSessionSavePeer(ctx, ltpk, peer.c_str());
                if (AirPlayPairingIsPeerKnown(peer.c_str())) known[size_t(t)]++;
                AirPlayPairingContextDestroy(ctx);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(known[size_t(t)], 20) << t;
    // One identity for all of them.
    AirPlayPairingContext *a = AirPlayPairingContextCreate(1);
    AirPlayPairingContext *b = AirPlayPairingContextCreate(0);
    EXPECT_EQ(std::memcmp(a->identityPublic, b->identityPublic, 32), 0);
    AirPlayPairingContextDestroy(a);
    AirPlayPairingContextDestroy(b);
    AirPlayPairingClearKnownPeers();
    AirPlayPairingSharedStorageCloseForTesting();
    std::filesystem::remove_all(root);
}
