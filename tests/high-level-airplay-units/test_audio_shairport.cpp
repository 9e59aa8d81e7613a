// The audio connection end to end against shairport-sync (classic RTSP, ALAC,
// stdout output) inside private network, mount and PID namespaces with their
// own D-Bus and Avahi daemons. A 1 kHz tone goes through the ALAC encoder and
// the connection; the PCM shairport-sync writes is measured with sox.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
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

const int kReceiverPort = 7002;

std::string Lower(std::string s)
{
    for (char &ch : s)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// D-Bus, Avahi and shairport-sync; the receiver's pid in *pid.
int StartReceiver(pid_t *pid, const char *password)
{
    if (int e = StartPrivateBusAndAvahi()) return e;
    ShairportOptions o;
    o.dir = "/run";
    o.port = kReceiverPort;
    o.name = "MV Audio Test";
    o.stdoutPath = "/run/pcm.raw";
    o.flags = {"-vv", "-u"};
    if (*password) o.arguments = {std::string("--password=") + password};
    *pid = StartShairportSync(o);
    return *pid > 0 ? 0 : 13;
}

// Plays a tone to shairport-sync (with `password` when not empty, answering
// the prompts with `answers`) and measures what it wrote; 0 when it matches.
int PlayTone(const char *password, std::vector<const char *> answers, std::vector<int> wantPrompts)
{
    pid_t receiver = 0;
    if (int e = StartReceiver(&receiver, password)) return e;
    NTPServer *timing = NTPServerCreateWithPortAndPacketSize(kMVOAudioTimingPort, 32);
    if (!timing) return 20;
    auto packets = EncodeTone(4.0, 1000, 0.5);
    if (packets.size() < 400) return 21;

    MVOHTTPHeaderSettings *settings = MVOHTTPHeaderSettingsCreate();
    TWString *ip = TWStringWithCString("127.0.0.1", 9);
    MVOHTTPHeaderSettingsSetIPAddress(settings, ip);
    Events events;
    events.answers = answers;
    MVOAudioConnection *c = MVOAudioConnectionCreate(settings, false);
    TWString *address = TWStringWithCString("127.0.0.1", 9);
    if (!WaitForPeerPort(kReceiverPort, 15)) return 22;
    MVOAudioConnectionSetAddressAndPort(c, address, kReceiverPort);
    MVOAudioConnectionSetAudioMode(c, 4);
    MVOAudioConnectionSetCallbacks(c, Events::DidConnect, Events::DidDisconnect, Events::WantsPassword,
                                   Events::Ready, Events::InUse, Events::State, &events);
    MVOAudioConnectionStart(c);
    if (!WaitFor([&] { return events.ready > 0 || events.disconnected > 0; }, 15)) return 23;
    if (events.ready != 1 || events.connected != 1) return 24;
    if (MVOAudioConnectionGetState(c) != kMVOAudioStateStreaming) return 25;
    {
        std::lock_guard<std::mutex> hold(events.lock);
        if (events.prompts != wantPrompts) return 26;
    }

    MVOAudioConnectionSetVolumeLevel(c, -12.0f);
    MVOAudioConnectionSetVolumeLevel(c, -40.0f); // out of range: ignored
    MVOAudioConnectionSetVolumeLevel(c, -10.0f);
    Stream(c, packets, packets.size() / 2); // with a 0.2-s gap half way
    std::this_thread::sleep_for(std::chrono::seconds(2));
    MVOAudioConnectionStop(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string log = Lower(Read("/run/shairport.log"));
    StopShairportSync(receiver);
    MVOAudioConnectionDestroy(c);
    NTPServerDestroy(timing);
    TWStringRelease(address);
    TWStringRelease(ip);
    MVOHTTPHeaderSettingsDestroy(settings);

    double frequency = HeardToneFrequency("/run/pcm.raw");
    double rms = SoxStat("/run/pcm.raw", "RMS     amplitude:");
    double length = SoxStat("/run/pcm.raw", "Length (seconds):");
    std::fprintf(stderr, "received %.2f s, frequency %.0f Hz, RMS %.3f\n", length, frequency, rms);
    int result = 0;
    if (length < 2.5)
        result = 30;
    else if (std::fabs(frequency - 1000) > 20)
        result = 31;
    else if (rms < 0.03 || rms > 0.1) // a 0.5 tone at volume -10 dB: shairport-sync attenuates it by 16 dB
        result = 32;
    else if (log.find("volume") == std::string::npos)
        result = 33;
    else if (log.find("flush") == std::string::npos)
        result = 34;
    else if (log.find("terminated") == std::string::npos)
        result = 35;
    if (result) std::fprintf(stderr, "%s\n", Read("/run/shairport.log").c_str());
    return result;
}

} // namespace

TEST(AudioShairport, ToneArrivesWithVolumeAndFlush)
{
    ASSERT_TRUE(Installed("shairport-sync", "shairport-sync"));
    EXPECT_EQ(InPrivateNamespaces([] { return PlayTone("", {}, {}); }), 0);
}

TEST(AudioShairport, PasswordIsAskedForAgainWhenWrong)
{
    ASSERT_TRUE(Installed("shairport-sync", "shairport-sync"));
    EXPECT_EQ(InPrivateNamespaces([] { return PlayTone("secret", {"wrong", "secret"}, {0, 1}); }), 0);
}

namespace {

// shairport-sync signs the challenge and unwraps the AES key with the key
// built into it: the sender's key file holds the same pair, taken from the
// receiver's binary.
bool ExtractReceiverKey(const char *path)
{
    char command[512];
    std::snprintf(command, sizeof(command),
                  "strings -n 8 \"$(command -v shairport-sync)\" | sed -n "
                  "'/BEGIN RSA PRIVATE KEY/,/END RSA PRIVATE KEY/p' > %s && chmod 600 %s && "
                  "grep -q 'END RSA PRIVATE KEY' %s",
                  path, path, path);
    return std::system(command) == 0;
}

// Opens the RSA/AES sequence with the key at `keyPath`; 0 when shairport-sync's
// Apple-Response passes the check (the ANNOUNCE with the wrapped key follows)
// exactly when `wantVerified`.
int CheckAppleResponse(const char *keyPath, bool wantVerified)
{
    pid_t receiver = 0;
    if (int e = StartReceiver(&receiver, "")) return e;
    NTPServer *timing = NTPServerCreateWithPortAndPacketSize(kMVOAudioTimingPort, 32);
    if (!timing) return 20;
    if (!WaitForPeerPort(kReceiverPort, 15)) return 22;
    AirPlayAESCtxSetPrivateKeyFile(keyPath);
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
    MVOAudioConnectionStart(c);
    int result = 0;
    if (!WaitFor([&] { return events.ready > 0 || events.disconnected > 0; }, 15)) result = 23;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string log = Read("/run/shairport.log");
    StopShairportSync(receiver);
    MVOAudioConnectionDestroy(c);
    NTPServerDestroy(timing);
    TWStringRelease(address);
    TWStringRelease(ip);
    MVOHTTPHeaderSettingsDestroy(settings);
    AirPlayAESCtxSetPrivateKeyFile(nullptr);
    bool announced = log.find("of type \"ANNOUNCE\"") != std::string::npos;
    if (result == 0 && announced != wantVerified) result = 24;
    if (result == 0 && !wantVerified && events.failType != kMVConnectionFailUnknown) result = 25;
    if (result) std::fprintf(stderr, "%s\n", log.c_str());
    return result;
}

} // namespace

// The response is checked against the receiver's own key pair: it passes with
// shairport-sync's key and fails with any other.
TEST(AudioShairport, AppleResponseIsCheckedWithTheReceiversKey)
{
    ASSERT_TRUE(Installed("shairport-sync", "shairport-sync"));
    EXPECT_EQ(InPrivateNamespaces([] {
                  if (!ExtractReceiverKey("/run/sps.key")) return 90;
                  return CheckAppleResponse("/run/sps.key", true);
              }),
              0);
    EXPECT_EQ(InPrivateNamespaces([] {
                  if (std::system("openssl genrsa -traditional -out /run/other.key 2048 2>/dev/null && "
                                  "chmod 600 /run/other.key") != 0)
                      return 91;
                  return CheckAppleResponse("/run/other.key", false);
              }),
              0);
    EXPECT_EQ(InPrivateNamespaces([] { return CheckAppleResponse(nullptr, false); }), 0);
}
