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
#include "audio-tools/TWALACAudioEncoder.h"
#include "high-level-airplay-units/MVOAudioConnection.h"
#include "pairing/airplay_aes.h"
#include "test-env/programs.h"
#include "twfoundation/TWString.h"

namespace {

const int kReceiverPort = 7003;
const uint32_t kClockBase = 1329095810;

int InPrivateNamespaces(const std::function<int()> &body, unsigned seconds = 90)
{
    pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) _exit(90);
        pid_t inner = fork();
        if (inner == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
            if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) _exit(92);
            if (std::system("ip link set lo up && ip link set lo multicast on") != 0) _exit(93);
            alarm(seconds);
            _exit(body());
        }
        int status = 0;
        waitpid(inner, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    int status = 0;
    waitpid(outer, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitFor(const std::function<bool()> &ready, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

void Write(const char *path, const std::string &text)
{
    std::ofstream(path) << text;
}

std::string Read(const char *path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Listening(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// D-Bus, Avahi, PulseAudio with a null sink, shairplay with the generated key.
int StartReceiver()
{
    mkdir("/run/dbus", 0755);
    if (std::system("dbus-daemon --system --fork --nopidfile") != 0) return 10;
    if (!WaitFor([] { return access("/run/dbus/system_bus_socket", F_OK) == 0; }, 10)) return 11;
    Write("/run/mv-avahi.conf", "[server]\nallow-interfaces=lo\nuse-ipv6=no\nenable-dbus=yes\n"
                                "[publish]\npublish-workstation=no\n");
    if (std::system("avahi-daemon -f /run/mv-avahi.conf --no-drop-root --no-chroot -D 2>/dev/null") != 0)
        return 12;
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
    std::string command = "cd /run/sp && shairplay -a MVTest -o " + std::to_string(kReceiverPort) +
                          " --ao_driver=pulse > /run/shairplay.log 2>&1 &";
    if (std::system(command.c_str()) != 0) return 15;
    if (!WaitFor([] { return Listening(kReceiverPort); }, 15)) return 16;
    return 0;
}

struct Events {
    std::atomic<int> connected{0}, ready{0}, disconnected{0}, failType{-1};
    static void DidConnect(MVOAudioConnection *, void *c) { static_cast<Events *>(c)->connected++; }
    static void DidDisconnect(MVOAudioConnection *, int32_t type, void *c)
    {
        static_cast<Events *>(c)->failType = type;
        static_cast<Events *>(c)->disconnected++;
    }
    static int WantsPassword(MVOAudioConnection *, uint8_t, void *) { return 0; }
    static void Ready(MVOAudioConnection *, void *c) { static_cast<Events *>(c)->ready++; }
    static void InUse(MVOAudioConnection *, void *) {}
    static void State(MVOAudioConnection *, int32_t, int32_t, void *) {}
};

std::vector<std::vector<uint8_t>> EncodeTone(double seconds, double frequency, double amplitude)
{
    TWAudioFormat input{};
    input.sampleRate = 44100;
    input.channels = 2;
    input.framesPerPacket = 1;
    input.bitsPerSample = input.bitsPerChannel = 16;
    input.bytesPerFrame = input.bytesPerPacket = 4;
    input.formatID = kTWAudioFormatLinearPCM;
    TWAudioFormat output{};
    output.sampleRate = 44100;
    output.channels = 2;
    output.framesPerPacket = 352;
    std::vector<std::vector<uint8_t>> packets;
    TWALACAudioEncoder *encoder = TWALACAudioEncoderCreate(&input, &output);
    if (!encoder) return packets;
    TWALACAudioEncoderSetCallbacks(
        encoder,
        [](void *, const void *data, uint32_t length, struct timeval, TWTimestamp, uint64_t, void *context) {
            auto *list = static_cast<std::vector<std::vector<uint8_t>> *>(context);
            const auto *p = static_cast<const uint8_t *>(data);
            list->emplace_back(p, p + length);
        },
        &packets);
    size_t frames = size_t(seconds * 44100);
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; i++)
        pcm[2 * i] = pcm[2 * i + 1] =
            int16_t(std::lround(amplitude * 32767 * std::sin(2 * M_PI * frequency * double(i) / 44100)));
    TWALACAudioEncoderEncode(encoder, pcm.data(), uint32_t(pcm.size() * 2), uint32_t(frames), timeval{0, 0},
                             {}, 0);
    TWALACAudioEncoderDestroy(encoder);
    return packets;
}

double SoxStat(const char *file, const std::string &field)
{
    std::string command =
        std::string("sox -t raw -r 44100 -e signed -b 16 -c 2 ") + file + " -n remix 1 stat 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return -1;
    char line[256];
    double value = -1;
    while (fgets(line, sizeof(line), p)) {
        std::string s(line);
        if (s.rfind(field, 0) == 0) value = std::atof(s.substr(s.find(':') + 1).c_str());
    }
    pclose(p);
    return value;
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
        auto start = std::chrono::system_clock::now();
        for (size_t i = 0; i < packets.size(); i++) {
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(int64_t(i) * 352 * 1000000 / 44100));
            auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            MVOAudioConnectionSendFrame(c, packets[i].data(), packets[i].size(),
                                        uint32_t(now / 1000000 - kClockBase), uint32_t(now % 1000000));
        }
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
        double frequency = SoxStat("/run/rec.raw", "Rough   frequency:");
        double rms = SoxStat("/run/rec.raw", "RMS     amplitude:");
        std::fprintf(stderr, "recorded frequency %.0f Hz, RMS %.3f\n", frequency, rms);
        if (std::fabs(frequency - 1000) > 20)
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
    EXPECT_EQ(InPrivateNamespaces([] { return PlayWithKey("/run/sp/airport.key", true); }), 0);
}

TEST(AudioShairplay, AnotherKeyFailsTheChallenge)
{
    ASSERT_TRUE(Installed("shairplay", "shairplay"));
    EXPECT_EQ(InPrivateNamespaces([] { return PlayWithKey("/run/other.key", false); }), 0);
}
