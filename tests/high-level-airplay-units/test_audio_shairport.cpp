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
#include "audio-tools/TWALACAudioEncoder.h"
#include "high-level-airplay-units/MVOAudioConnection.h"
#include "test-env/programs.h"
#include "twfoundation/TWString.h"

namespace {

const int kReceiverPort = 7002;
const uint32_t kClockBase = 1329095810;

int InPrivateNamespaces(const std::function<int()> &body, unsigned seconds = 60)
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

std::string Lower(std::string s)
{
    for (char &ch : s)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// dbus, avahi and shairport-sync; the receiver's pid in *pid.
int StartReceiver(pid_t *pid, const char *password)
{
    mkdir("/run/dbus", 0755);
    if (std::system("dbus-daemon --system --fork --nopidfile") != 0) return 10;
    if (!WaitFor([] { return access("/run/dbus/system_bus_socket", F_OK) == 0; }, 10)) return 11;
    Write("/run/mv-avahi.conf", "[server]\nallow-interfaces=lo\nuse-ipv6=no\nenable-dbus=yes\n"
                                "[publish]\npublish-workstation=no\n");
    if (std::system("avahi-daemon -f /run/mv-avahi.conf --no-drop-root --no-chroot -D 2>/dev/null") != 0)
        return 12;
    Write("/run/mv-shairport.conf",
          "general = { mdns_backend = \"avahi\"; udp_port_base = 6310; udp_port_range = 10; "
          "name = \"MV Audio Test\"; };\n");
    pid_t child = fork();
    if (child == 0) {
        freopen("/run/pcm.raw", "w", stdout);
        freopen("/run/shairport.log", "w", stderr);
        std::string port = std::to_string(kReceiverPort),
                    passwordOption = std::string("--password=") + password;
        if (*password)
            execlp("shairport-sync", "shairport-sync", "-c", "/run/mv-shairport.conf", "-o", "stdout", "-vv",
                   "-u", "-p", port.c_str(), passwordOption.c_str(), (char *)nullptr);
        else
            execlp("shairport-sync", "shairport-sync", "-c", "/run/mv-shairport.conf", "-o", "stdout", "-vv",
                   "-u", "-p", port.c_str(), (char *)nullptr);
        _exit(127);
    }
    *pid = child;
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
    // Answers the prompts from `answers` in turn and records each prompt's flag.
    std::vector<const char *> answers;
    std::vector<int> prompts;
    std::mutex lock;
    static int WantsPassword(MVOAudioConnection *c, uint8_t flag, void *context)
    {
        auto *e = static_cast<Events *>(context);
        const char *answer = nullptr;
        {
            std::lock_guard<std::mutex> hold(e->lock);
            e->prompts.push_back(flag);
            if (e->prompts.size() <= e->answers.size()) answer = e->answers[e->prompts.size() - 1];
        }
        if (answer) {
            TWString *text = TWStringWithCString(answer, uint32_t(std::strlen(answer)));
            MVOAudioConnectionSetSavedPassword(c, text);
            TWStringRelease(text);
        }
        return 0;
    }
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
            int16_t(std::lround(amplitude * 32767 * std::sin(2 * M_PI * frequency * i / 44100)));
    TWALACAudioEncoderEncode(encoder, pcm.data(), uint32_t(pcm.size() * 2), uint32_t(frames), timeval{0, 0},
                             {}, 0);
    TWALACAudioEncoderDestroy(encoder);
    return packets;
}

// Sends the packets paced at their play rate, with an optional gap before one.
void Stream(MVOAudioConnection *c, const std::vector<std::vector<uint8_t>> &packets, size_t gapBefore)
{
    auto start = std::chrono::system_clock::now();
    auto offset = std::chrono::microseconds(0);
    for (size_t i = 0; i < packets.size(); i++) {
        if (i == gapBefore) offset += std::chrono::milliseconds(200);
        auto due = start + offset + std::chrono::microseconds(int64_t(i) * 352 * 1000000 / 44100);
        std::this_thread::sleep_until(due);
        auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        MVOAudioConnectionSendFrame(c, packets[i].data(), packets[i].size(),
                                    uint32_t(now / 1000000 - kClockBase), uint32_t(now % 1000000));
    }
}

// "Rough   frequency:  1001" and friends from sox's stat of the left channel.
double SoxStat(const std::string &field)
{
    FILE *p = popen("sox -t raw -r 44100 -e signed -b 16 -c 2 /run/pcm.raw -n remix 1 stat 2>&1", "r");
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
    bool up = WaitFor(
        [&] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kReceiverPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
            close(fd);
            return ok;
        },
        15);
    if (!up) return 22;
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
    kill(receiver, SIGTERM);
    waitpid(receiver, nullptr, 0);
    MVOAudioConnectionDestroy(c);
    NTPServerDestroy(timing);
    TWStringRelease(address);
    TWStringRelease(ip);
    MVOHTTPHeaderSettingsDestroy(settings);

    double frequency = SoxStat("Rough   frequency:");
    double rms = SoxStat("RMS     amplitude:");
    double length = SoxStat("Length (seconds):");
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
