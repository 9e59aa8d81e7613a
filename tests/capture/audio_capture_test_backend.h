// A capture back end for tests: a record whose slots keep what they were
// given, delivers blocks of a 1 kHz tone either on the calling thread
// (deliver) or continuously from its own thread between start and stop. It
// keeps the promise the real back ends keep: no callback after the slot that
// cleared or replaced it has returned, and no block after stop has returned
// (stop waits for its thread, unless called from a block on that thread).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../audio-tools/audio_test_util.h"
#include "capture/capture.h"
#include "twfoundation/compatibility/TWCallbackGate.h"
#include "twfoundation/compatibility/TWCompatibility.h"

class TestAudioBackEnd {
public:
    static constexpr uint32_t kBlockFrames = 512;

    explicit TestAudioBackEnd(bool withVolumeSlots = true) {
        record_ = MVAudioCaptureMethodCreate();
        record_->context = this;
        record_->start = [](MVAudioCaptureMethod *m) { self(m)->start(); };
        record_->stop = [](MVAudioCaptureMethod *m) { self(m)->stop(); };
        record_->isRunning = [](MVAudioCaptureMethod *m) { return self(m)->running_.load(); };
        record_->isOK = [](MVAudioCaptureMethod *) { return true; };
        record_->setRawFrameCallback = [](MVAudioCaptureMethod *m, MVAudioCaptureMethodRawFrameCallback cb, void *c) {
            self(m)->gate_.Replace([&] {
                self(m)->raw_ = cb;
                self(m)->rawContext_ = c;
            });
        };
        record_->setEncodedFrameCallback = [](MVAudioCaptureMethod *m, MVAudioCaptureMethodEncodedFrameCallback cb,
                                              void *c) {
            self(m)->gate_.Replace([&] {
                self(m)->encoded_ = cb;
                self(m)->encodedContext_ = c;
            });
        };
        record_->setHasDataDiscontinuityCallback = [](MVAudioCaptureMethod *m,
                                                      MVAudioCaptureMethodDiscontinuityCallback cb) {
            self(m)->gate_.Replace([&] { self(m)->discontinuity_ = cb; });
        };
        record_->setOutputFormat = [](MVAudioCaptureMethod *m, TWAudioFormat *f) { self(m)->outputFormat = f; };
        record_->getRecorderFormat = [](MVAudioCaptureMethod *m, TWAudioFormat **f) {
            *f = self(m)->hasRecorderFormat ? &self(m)->recorder : nullptr;
        };
        if (withVolumeSlots) {
            record_->setVolume = [](MVAudioCaptureMethod *m, double v) { self(m)->volumes.push_back(v); };
            record_->getVolume = [](MVAudioCaptureMethod *) { return 0.75; };
            record_->setVolumeForDevice = [](MVAudioCaptureMethod *m, double v, int64_t id) {
                self(m)->volumes.push_back(v);
                self(m)->volumeDevice = id;
            };
            record_->setVolumeChangedCallback = [](MVAudioCaptureMethod *m,
                                                   MVAudioCaptureMethodVolumeChangedCallback cb, void *c) {
                self(m)->gate_.Replace([&] {
                    self(m)->volumeChanged_ = cb;
                    self(m)->volumeContext_ = c;
                });
            };
            record_->setInputDevicesChangedCallback = [](MVAudioCaptureMethod *m,
                                                         MVAudioCaptureMethodDevicesChangedCallback cb, void *c) {
                self(m)->gate_.Replace([&] {
                    self(m)->inputsChanged_ = cb;
                    self(m)->inputsContext_ = c;
                });
            };
        }
    }

    ~TestAudioBackEnd() {
        stop();
        MVAudioCaptureMethodDestroy(record_);
    }

    MVAudioCaptureMethod *record() { return record_; }

    // One block of the tone on the calling thread, dated `time` (or NULL).
    void deliver(const struct timeval *time, uint32_t frames = kBlockFrames) {
        auto bytes = audiotest::Sine(44100, 2, frames, 1000, 0.5, true, position_);
        position_ += frames;
        MVAudioCaptureMethodRawFrameCallback cb;
        void *context;
        TWCallbackGate::Call call(gate_, [&] {
            cb = raw_;
            context = rawContext_;
        });
        if (cb != nullptr) {
            cb(record_, bytes.data(), uint32_t(bytes.size()), frames, time, TWTimestampNow(), 1.0, context);
        }
    }

    void sendEncoded(const std::vector<uint8_t> &packet, struct timeval time) {
        MVAudioCaptureMethodEncodedFrameCallback cb;
        void *context;
        TWCallbackGate::Call call(gate_, [&] {
            cb = encoded_;
            context = encodedContext_;
        });
        if (cb) cb(record_, packet.data(), uint32_t(packet.size()), time, context);
    }
    void sendDiscontinuity() {
        MVAudioCaptureMethodDiscontinuityCallback cb;
        void *context;
        TWCallbackGate::Call call(gate_, [&] {
            cb = discontinuity_;
            context = rawContext_;
        });
        if (cb) cb(record_, context);
    }
    void sendVolumeChanged(double volume) {
        MVAudioCaptureMethodVolumeChangedCallback cb;
        void *context;
        TWCallbackGate::Call call(gate_, [&] {
            cb = volumeChanged_;
            context = volumeContext_;
        });
        if (cb) cb(record_, volume, context);
    }
    void sendInputDevicesChanged() {
        MVAudioCaptureMethodDevicesChangedCallback cb;
        void *context;
        TWCallbackGate::Call call(gate_, [&] {
            cb = inputsChanged_;
            context = inputsContext_;
        });
        if (cb) cb(record_, context);
    }

    // Between start and stop a thread of its own delivers blocks.
    bool threaded = false;
    TWAudioFormat recorder = audiotest::PCMFormat(44100, 2, true);
    bool hasRecorderFormat = true;
    TWAudioFormat *outputFormat = nullptr;
    std::vector<double> volumes;
    int64_t volumeDevice = 0;
    std::atomic<int> starts{0};

private:
    static TestAudioBackEnd *self(MVAudioCaptureMethod *m) { return static_cast<TestAudioBackEnd *>(m->context); }

    void start() {
        starts++;
        if (running_.load()) return;
        joinThread(); // the previous run's, when it stopped itself from a block
        running_ = true;
        if (!threaded) return;
        thread_ = std::thread([this] {
            TWThreadSetName("Test Audio");
            struct timeval time = {100, 0};
            while (running_.load()) {
                deliver(&time);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }

    void stop() {
        running_ = false;
        joinThread();
    }

    void joinThread() {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    MVAudioCaptureMethod *record_;
    TWCallbackGate gate_;
    MVAudioCaptureMethodRawFrameCallback raw_ = nullptr;
    void *rawContext_ = nullptr;
    MVAudioCaptureMethodEncodedFrameCallback encoded_ = nullptr;
    void *encodedContext_ = nullptr;
    MVAudioCaptureMethodDiscontinuityCallback discontinuity_ = nullptr;
    MVAudioCaptureMethodVolumeChangedCallback volumeChanged_ = nullptr;
    void *volumeContext_ = nullptr;
    MVAudioCaptureMethodDevicesChangedCallback inputsChanged_ = nullptr;
    void *inputsContext_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread thread_;
    size_t position_ = 0;
};
