// The audio capture object on a test back end: which encoders a block feeds
// and in what order, packet modes and times, elapsed time, the relayed
// notices and the volume scalar.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_capture_test_backend.h"
#include "twfoundation/logger/TWLog.h"

namespace {

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void Callback(TWLogLevel, const char *tag, const char *message, void *context) {
        auto *self = static_cast<LogLines *>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(std::string(tag) + ": " + message);
    }
    size_t count(const std::string &part) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto &line : lines) n += line.find(part) != std::string::npos;
        return n;
    }
};

struct OwnerPacket {
    int block;
    TWAudioMode mode;
    int64_t micros;
    uint64_t elapsed;
    size_t length;
};

struct Owner {
    MVAudioCapture *capture = nullptr;
    int block = -1; // the block being delivered
    std::vector<OwnerPacket> packets;
    std::vector<double> volumes;
    int inputsChanged = 0, discontinuities = 0;

    static void Encoded(MVAudioCapture *capture, const void *, uint32_t length, struct timeval time, uint64_t elapsed,
                        TWAudioMode mode, void *context) {
        auto *self = static_cast<Owner *>(context);
        EXPECT_EQ(capture, self->capture);
        self->packets.push_back({self->block, mode, audiotest::Micros(time), elapsed, length});
    }
    static void Volume(MVAudioCapture *, double volume, void *context) {
        static_cast<Owner *>(context)->volumes.push_back(volume);
    }
    static void Inputs(MVAudioCapture *, void *context) { static_cast<Owner *>(context)->inputsChanged++; }
    static void Discontinuity(MVAudioCapture *, void *context) { static_cast<Owner *>(context)->discontinuities++; }
};

class AudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        TWLogEnableCallbackOutput(LogLines::Callback, &log);
        capture = MVAudioCaptureCreate(backEnd.record());
        ASSERT_NE(capture, nullptr);
        owner.capture = capture;
        MVAudioCaptureSetCallbacks(capture, Owner::Encoded, nullptr, Owner::Volume, Owner::Inputs, nullptr, &owner);
        MVAudioCaptureSetDiscontinuityCallback(capture, Owner::Discontinuity);
    }
    void TearDown() override {
        MVAudioCaptureDestroy(capture);
        TWLogEnableCallbackOutput(nullptr, nullptr);
    }

    // Delivers n blocks of 512 frames, dated as the frames they start with.
    void deliverBlocks(int n) {
        for (int i = 0; i < n; i++) {
            owner.block = i;
            int64_t micros = kStartMicros + int64_t(delivered) * 1000000 / 44100;
            struct timeval time = {time_t(micros / 1000000), suseconds_t(micros % 1000000)};
            backEnd.deliver(&time);
            delivered += TestAudioBackEnd::kBlockFrames;
        }
    }

    static constexpr int64_t kStartMicros = 50000000;
    LogLines log;
    TestAudioBackEnd backEnd;
    MVAudioCapture *capture = nullptr;
    Owner owner;
    size_t delivered = 0;
};

TEST_F(AudioCaptureTest, CreationSetsDefaultsAndHandsTheOutputFormatToTheBackEnd) {
    EXPECT_EQ(MVAudioCaptureGetAudioModes(capture), TWAudioModeAAC_ELD);
    EXPECT_EQ(MVAudioCaptureGetAudioMode(capture), TWAudioModeAAC_ELD);
    ASSERT_NE(backEnd.outputFormat, nullptr);
    EXPECT_EQ(backEnd.outputFormat->sampleRate, 44100);
    EXPECT_EQ(backEnd.outputFormat->channels, 2);
    EXPECT_EQ(backEnd.outputFormat->framesPerPacket, 480);
}

// Every block goes to AAC-ELD, ALAC and Opus in that order. There is no
// AAC-ELD encoder here: the mode is tried once per run, logged once, and the
// others carry on.
TEST_F(AudioCaptureTest, AllModesFanOutInOrderWithTheirOwnTimes) {
    MVAudioCaptureSetEncoderModes(capture, TWAudioModeALAC | TWAudioModeAAC_ELD | TWAudioModeOpus);
    MVAudioCaptureStart(capture);
    deliverBlocks(40);
    EXPECT_EQ(log.count("AAC-ELD encoding is not available"), 1u);

    size_t alac = 0, opus = 0;
    for (size_t i = 0; i < owner.packets.size(); i++) {
        const OwnerPacket &p = owner.packets[i];
        ASSERT_TRUE(p.mode == TWAudioModeALAC || p.mode == TWAudioModeOpus) << p.mode;
        if (i > 0 && owner.packets[i - 1].block == p.block) {
            // Within a block, ALAC before Opus.
            EXPECT_FALSE(owner.packets[i - 1].mode == TWAudioModeOpus && p.mode == TWAudioModeALAC) << i;
        }
        if (p.mode == TWAudioModeALAC) {
            // Each ALAC packet is dated by its first frame.
            int64_t expected = kStartMicros + int64_t(alac) * 352 * 1000000 / 44100;
            EXPECT_NEAR(double(p.micros), double(expected), 2.0) << "ALAC packet " << alac;
            alac++;
        } else {
            // Opus packets: the block's time, then 10 ms steps.
            int64_t blockMicros = kStartMicros + int64_t(p.block) * 512 * 1000000 / 44100;
            size_t k = 0;
            while (k < i && owner.packets[i - 1 - k].block == p.block &&
                   owner.packets[i - 1 - k].mode == TWAudioModeOpus)
                k++;
            EXPECT_EQ(p.micros, blockMicros + int64_t(k) * 10000) << "Opus packet " << opus;
            opus++;
        }
        EXPECT_GT(p.length, 0u);
    }
    EXPECT_EQ(alac, 40u * 512 / 352);
    // 40 blocks are 0.464 s: 46 Opus packets, less what the resampler and the
    // carry hold back.
    EXPECT_GE(opus, 44u);
    EXPECT_LE(opus, 46u);
    EXPECT_EQ(owner.packets.front().elapsed, 0u);
    for (size_t i = 1; i < owner.packets.size(); i++) {
        EXPECT_GE(owner.packets[i].elapsed, owner.packets[i - 1].elapsed);
    }

    // After a stop the next run tries AAC-ELD again and starts fresh
    // encoders: the first ALAC packet of the new run is dated by its block.
    MVAudioCaptureStop(capture);
    owner.packets.clear();
    MVAudioCaptureStart(capture);
    delivered = 0;
    deliverBlocks(1);
    EXPECT_EQ(log.count("AAC-ELD encoding is not available"), 2u);
    ASSERT_FALSE(owner.packets.empty());
    EXPECT_EQ(owner.packets.front().mode, TWAudioModeALAC);
    EXPECT_EQ(owner.packets.front().micros, kStartMicros);
}

TEST_F(AudioCaptureTest, ModesWithoutAnEncoderHereReportNothing) {
    for (TWAudioMode modes : {TWAudioModeL16, TWAudioModeAAC, TWAudioModeAAC_ELD, TWAudioModeUnknown}) {
        MVAudioCaptureSetEncoderModes(capture, modes);
        MVAudioCaptureStart(capture);
        deliverBlocks(10);
        MVAudioCaptureStop(capture);
        EXPECT_TRUE(owner.packets.empty()) << modes;
    }
}

TEST_F(AudioCaptureTest, EncoderModesAreLoggedOnlyWhenTheyChange) {
    MVAudioCaptureSetEncoderModes(capture, TWAudioModeALAC | TWAudioModeOpus);
    MVAudioCaptureSetEncoderModes(capture, TWAudioModeALAC | TWAudioModeOpus);
    EXPECT_EQ(log.count("CAPTURE: MVAudioCapture: Setting Encoder Modes: ALAC: 1 ELD: 0 AAC: 0 L16: 0 Opus: 1"), 1u);
    EXPECT_EQ(log.count("Setting Encoder Modes"), 1u);
    MVAudioCaptureSetEncoderModes(capture, TWAudioModeAAC_ELD | TWAudioModeAAC | TWAudioModeL16);
    EXPECT_EQ(log.count("Setting Encoder Modes: ALAC: 0 ELD: 1 AAC: 1 L16: 1 Opus: 0"), 1u);
    MVAudioCaptureSetEncoderModes(nullptr, TWAudioModeALAC);
}

// The elapsed count restarts with the first block after a start on a stopped
// back end, not on a second start while it runs.
TEST_F(AudioCaptureTest, ElapsedTimeRestartsOnlyFromAStoppedBackEnd) {
    MVAudioCaptureSetEncoderModes(capture, TWAudioModeALAC);
    MVAudioCaptureStart(capture);
    deliverBlocks(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    MVAudioCaptureStart(capture);
    deliverBlocks(1);
    ASSERT_EQ(owner.packets.size(), 2u);
    EXPECT_EQ(owner.packets[0].elapsed, 0u);
    EXPECT_GE(owner.packets[1].elapsed, 30u);
    EXPECT_EQ(backEnd.starts.load(), 2);

    MVAudioCaptureStop(capture);
    MVAudioCaptureStart(capture);
    owner.packets.clear();
    deliverBlocks(1);
    ASSERT_EQ(owner.packets.size(), 1u);
    EXPECT_EQ(owner.packets[0].elapsed, 0u);
}

TEST_F(AudioCaptureTest, BlocksWithoutTimeOrRecorderFormat) {
    MVAudioCaptureSetEncoderModes(capture, TWAudioModeALAC);
    MVAudioCaptureStart(capture);
    // No time: the wall clock at arrival.
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    backEnd.deliver(nullptr, 352);
    gettimeofday(&after, nullptr);
    ASSERT_EQ(owner.packets.size(), 1u);
    EXPECT_GE(owner.packets[0].micros, audiotest::Micros(before));
    EXPECT_LE(owner.packets[0].micros, audiotest::Micros(after));
    // No recorder format: dropped with a note.
    backEnd.hasRecorderFormat = false;
    backEnd.deliver(nullptr, 352);
    EXPECT_EQ(owner.packets.size(), 1u);
    EXPECT_EQ(log.count("MVAudioCapture: Couldn't find Recorder format..."), 1u);
    // Blocks after a stop are dropped.
    backEnd.hasRecorderFormat = true;
    MVAudioCaptureStop(capture);
    backEnd.deliver(nullptr, 352);
    EXPECT_EQ(owner.packets.size(), 1u);
}

TEST_F(AudioCaptureTest, BackEndNoticesAndItsOwnPacketsAreRelayed) {
    backEnd.sendVolumeChanged(0.25);
    backEnd.sendInputDevicesChanged();
    backEnd.sendDiscontinuity();
    backEnd.sendEncoded({1, 2, 3}, timeval{7, 8});
    ASSERT_EQ(owner.volumes.size(), 1u);
    EXPECT_EQ(owner.volumes[0], 0.25);
    EXPECT_EQ(owner.inputsChanged, 1);
    EXPECT_EQ(owner.discontinuities, 1);
    ASSERT_EQ(owner.packets.size(), 1u);
    EXPECT_EQ(owner.packets[0].mode, TWAudioModeAAC_ELD);
    EXPECT_EQ(owner.packets[0].elapsed, 0u);
    EXPECT_EQ(owner.packets[0].micros, 7000008);
    EXPECT_EQ(owner.packets[0].length, 3u);
}

// Receiver volumes in dB become the back end's 0..1 scalar; mute (-144) and
// anything below -30 is 0, never negative.
TEST_F(AudioCaptureTest, VolumeScalarStaysWithinZeroAndOne) {
    const struct {
        float decibels;
        double scalar;
    } cases[] = {{-144.0f, 0.0}, {-30.0f, 0.0}, {-40.0f, 0.0}, {-15.0f, 0.5}, {0.0f, 1.0}, {6.0f, 1.0}, {NAN, 0.0}};
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(MVAudioCaptureVolumeFromDecibels(c.decibels), c.scalar) << c.decibels;
    }
    MVAudioCaptureSetVolumeForDevice(capture, (-144.0 + 30.0) / 30.0, 42);
    MVAudioCaptureSetVolumeForDevice(capture, 1.5, 42);
    MVAudioCaptureSetVolume(capture, 0.4);
    EXPECT_EQ(backEnd.volumes, (std::vector<double>{0.0, 1.0, 0.4}));
    EXPECT_EQ(backEnd.volumeDevice, 42);
    EXPECT_EQ(MVAudioCaptureGetVolume(capture), 0.75);
}

TEST(AudioCaptureSlots, EmptySlotsAnswerDefaults) {
    LogLines log;
    TWLogEnableCallbackOutput(LogLines::Callback, &log);
    TestAudioBackEnd backEnd(false);
    MVAudioCapture *capture = MVAudioCaptureCreate(backEnd.record());
    EXPECT_EQ(MVAudioCaptureGetVolume(capture), 0.0);
    EXPECT_FALSE(MVAudioCaptureGetMute(capture));
    EXPECT_EQ(MVAudioCaptureGetInputDevices(capture), nullptr);
    EXPECT_EQ(MVAudioCaptureGetOutputDevices(capture), nullptr);
    EXPECT_TRUE(MVAudioCaptureIsPlaying(capture));
    EXPECT_TRUE(MVAudioCaptureIsPlaying(nullptr));
    MVAudioCaptureSetPauseState(capture, true);
    MVAudioCaptureSetAudioMode(capture, TWAudioModeALAC);
    MVAudioCaptureSetAudioMode(capture, TWAudioModeALAC);
    EXPECT_EQ(log.count("MVAudioCaptureMethod: Set Paused State not supported."), 1u);
    EXPECT_EQ(log.count("MVAudioCaptureMethod: Set Audio Mode not supported."), 1u);
    EXPECT_EQ(MVAudioCaptureGetAudioMode(capture), TWAudioModeALAC);
    MVAudioCaptureStop(nullptr);
    MVAudioCaptureDestroy(capture);
    TWLogEnableCallbackOutput(nullptr, nullptr);
}

} // namespace
