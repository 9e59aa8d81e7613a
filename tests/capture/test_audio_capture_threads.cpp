// Stopping and ending the audio capture while its back end's thread delivers
// blocks: no packet after Stop returns, encoders never freed under a block in
// progress, a stop from inside the owner's callback, and fresh encoders after
// a restart.
#include <gtest/gtest.h>

#include <random>

#include "audio_capture_test_backend.h"

namespace {

struct Owner {
    std::atomic<bool> stopped{false}; // set once Stop has returned
    std::atomic<int> packets{0};
    std::atomic<int> afterStop{0};
    std::atomic<bool> stopFromCallback{false};
    std::atomic<int> slowEvery{7};

    static void Encoded(MVAudioCapture *capture, const void *data, uint32_t length, struct timeval, uint64_t,
                        TWAudioMode, void *context) {
        auto *self = static_cast<Owner *>(context);
        if (self->stopped.load()) self->afterStop++;
        // Touch the packet: it must still be valid.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < length; i++) sum = uint8_t(sum + static_cast<const uint8_t *>(data)[i]);
        int n = ++self->packets;
        if (n % self->slowEvery.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (self->stopFromCallback.exchange(false)) {
            MVAudioCaptureStop(capture);
            self->stopped = true;
        }
    }
};

void WaitForPackets(const Owner &owner, int count) {
    for (int i = 0; i < 2000 && owner.packets.load() < count; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(AudioCaptureThreads, StopDuringDeliveryEndsPacketsAndEncodersCleanly) {
    TestAudioBackEnd backEnd;
    backEnd.threaded = true;
    MVAudioCapture *capture = MVAudioCaptureCreate(backEnd.record());
    Owner owner;
    MVAudioCaptureSetCallbacks(capture, Owner::Encoded, nullptr, nullptr, nullptr, nullptr, &owner);
    MVAudioCaptureSetEncoderModes(capture, TWAudioModeALAC | TWAudioModeOpus | TWAudioModeAAC_ELD);
    std::mt19937 random(3);
    int runsWithPackets = 0;
    for (int run = 0; run < 25; run++) {
        owner.stopped = false;
        int before = owner.packets.load();
        MVAudioCaptureStart(capture);
        WaitForPackets(owner, before + 1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        MVAudioCaptureStop(capture);
        owner.stopped = true;
        runsWithPackets += owner.packets.load() > before;
        // The back end's thread may still hand over a block: it is dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(owner.afterStop.load(), 0);
    EXPECT_EQ(runsWithPackets, 25);
    MVAudioCaptureDestroy(capture);
}

TEST(AudioCaptureThreads, StopFromInsideTheOwnerCallbackAndRestart) {
    TestAudioBackEnd backEnd;
    backEnd.threaded = true;
    MVAudioCapture *capture = MVAudioCaptureCreate(backEnd.record());
    Owner owner;
    MVAudioCaptureSetCallbacks(capture, Owner::Encoded, nullptr, nullptr, nullptr, nullptr, &owner);
    MVAudioCaptureSetEncoderModes(capture, TWAudioModeALAC | TWAudioModeOpus);
    for (int run = 0; run < 5; run++) {
        owner.stopped = false;
        int before = owner.packets.load();
        MVAudioCaptureStart(capture);
        WaitForPackets(owner, before + 3);
        owner.stopFromCallback = true;
        for (int i = 0; i < 2000 && !owner.stopped.load(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(owner.stopped.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(owner.afterStop.load(), 0) << run;
        EXPECT_FALSE(MVAudioCaptureIsRunning(capture));
    }
    MVAudioCaptureDestroy(capture);
}

// Destroy while blocks arrive: the capture takes its handlers out of the
// record and waits for the block in progress.
TEST(AudioCaptureThreads, DestroyWhileDelivering) {
    TestAudioBackEnd backEnd;
    backEnd.threaded = true;
    for (int run = 0; run < 10; run++) {
        MVAudioCapture *capture = MVAudioCaptureCreate(backEnd.record());
        Owner owner;
        MVAudioCaptureSetCallbacks(capture, Owner::Encoded, nullptr, nullptr, nullptr, nullptr, &owner);
        MVAudioCaptureSetEncoderModes(capture, TWAudioModeALAC | TWAudioModeOpus);
        MVAudioCaptureStart(capture);
        WaitForPackets(owner, 2);
        MVAudioCaptureSetEncoderModes(capture, TWAudioModeOpus); // changed while blocks arrive
        MVAudioCaptureDestroy(capture);
        owner.stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(owner.afterStop.load(), 0);
    }
}

} // namespace
