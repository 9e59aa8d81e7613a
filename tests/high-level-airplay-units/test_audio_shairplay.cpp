// The RSA/AES sequence of the audio connection against shairplay: the
// receiver's airport.key is a key generated for the test, and the sender's RSA
// key setting names the same key. shairplay plays into a PulseAudio null sink
// whose monitor parec records; sox measures the tone. Signed with another key
// the challenge does not verify and the connection fails.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "airplay-ntp/NTPServer.h"
#include "audio_peer_test_support.h"
#include "audio-tools/TWALACAudioEncoder.h"
#include "high-level-airplay-units/MVOAudioConnection.h"
#include "pairing/airplay_aes.h"
#include "test-env/private_namespaces.h"
#include "test-env/programs.h"
#include "test-env/shairport.h"
#include "test-env/tone_frequency.h"
#include "twfoundation/TWString.h"

using namespace audio_peer_test;

namespace {

const int kReceiverPort = 7003;

// D-Bus, Avahi, PulseAudio with a null sink, shairplay with the generated key.
int StartReceiver()
{
    if (int e = StartPrivateBusAndAvahi()) return e;
    mkdir("/run/sp", 0700);
    if (std::system("openssl genrsa -traditional -out /run/sp/airport.key 2048 2>/dev/null && "
                    "openssl genrsa -traditional -out /run/other.key 2048 2>/dev/null && "
                    "chmod 600 /run/sp/airport.key /run/other.key") != 0)
        return 13;
    std::string pulse = std::string(MV_SOURCE_DIR) +
                        "/scripts/test-env/pulseaudio start /run/pa 'module-null-sink sink_name=speakers' "
                        "> /run/pulse-server";
    if (std::system(pulse.c_str()) != 0) return 14;
    std::string server = Read("/run/pulse-server");
    while (!server.empty() && (server.back() == '\n' || server.back() == ' '))
        server.pop_back();
    setenv("PULSE_SERVER", server.c_str(), 1);
    ShairplayOptions o;
    o.dir = "/run/sp";
    o.port = kReceiverPort;
    o.log = "/run/shairplay.log";
    o.arguments = {"--ao_driver=pulse"};
    if (StartShairplay(o) <= 0) return 15; // the namespace ends it with the test
    if (!WaitForPeerPort(kReceiverPort, 15)) return 16;
    return 0;
}

// Connects with the key at `keyPath`; with wantSound, streams a tone and
// checks the recording, else expects fail type 3.
int PlayWithKey(const char *keyPath, bool wantSound)
{
    if (int e = StartReceiver()) return e;
    AirPlayAESCtxSetPrivateKeyFile(keyPath);
    NTPServer *timing = NTPServerCreateWithPortAndPacketSize(kMVOAudioTimingPort, 32);
    if (!timing) return 20;
    MVOHTTPHeaderSettings *settings = MVOHTTPHeaderSettingsCreate();
    TWString *ip = TWStringWithCString("127.0.0.1", 9);
    MVOHTTPHeaderSettingsSetIPAddress(settings, ip);
    TWString *address = TWStringWithCString("127.0.0.1", 9);
    Events events;
    MVOAudioConnection *c = MVOAudioConnectionCreate(settings, false);
    MVOAudioConnectionSetAddressAndPort(c, address, kReceiverPort);
    MVOAudioConnectionSetAudioMode(c, 4);
    MVOAudioConnectionSetUseAESEncryption(c, true);
    MVOAudioConnectionSetCallbacks(c, Events::DidConnect, Events::DidDisconnect, Events::WantsPassword,
                                   Events::Ready, Events::InUse, Events::State, &events);
    if (std::system("parec --latency-msec=20 -d speakers.monitor --format=s16le --rate=44100 --channels=2 "
                    "> /run/rec.raw 2>/dev/null &") != 0)
        return 21;
    MVOAudioConnectionStart(c);
    int result = 0;
    if (!WaitFor([&] { return events.ready > 0 || events.disconnected > 0; }, 20))
        result = 22;
    else if (!wantSound)
        result = events.failType == kMVConnectionFailUnknown && events.ready == 0 ? 0 : 23;
    else if (events.ready != 1)
        result = 24;
    if (wantSound && result == 0) {
        auto packets = EncodeTone(3.0, 1000, 0.5);
        Stream(c, packets, packets.size()); // no gap
        std::this_thread::sleep_for(std::chrono::seconds(3)); // the stream's latency is 2 s
    }
    MVOAudioConnectionDestroy(c);
    std::system("pkill -x parec; sleep 0.3");
    NTPServerDestroy(timing);
    TWStringRelease(address);
    TWStringRelease(ip);
    MVOHTTPHeaderSettingsDestroy(settings);
    AirPlayAESCtxSetPrivateKeyFile(nullptr);
    if (wantSound && result == 0) {
        double frequency = HeardToneFrequency("/run/rec.raw");
        double rms = SoxStat("/run/rec.raw", "RMS     amplitude:");
        std::fprintf(stderr, "recorded frequency %.0f Hz, RMS %.3f\n", frequency, rms);
        // Recorded from the sound server's monitor: on a busy machine a short
        // underrun leaves a seam, which the period measure passes over.
        if (std::fabs(frequency - 1000) > 50)
            result = 30;
        else if (rms < 0.02)
            result = 31;
    }
    if (result) std::fprintf(stderr, "%s\n", Read("/run/shairplay.log").c_str());
    return result;
}

} // namespace

TEST(AudioShairplay, RSAAESStreamPlaysWithTheReceiversKey)
{
    ASSERT_TRUE(Installed("shairplay", "shairplay"));
    EXPECT_EQ(InPrivateNamespaces([] { return PlayWithKey("/run/sp/airport.key", true); }, 90), 0);
}

TEST(AudioShairplay, AnotherKeyFailsTheChallenge)
{
    ASSERT_TRUE(Installed("shairplay", "shairplay"));
    EXPECT_EQ(InPrivateNamespaces([] { return PlayWithKey("/run/other.key", false); }, 90), 0);
}
