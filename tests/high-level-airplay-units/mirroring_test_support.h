// What the mirroring tests share: x264 output of the test pattern, a
// receiver-side reader of mirroring packets on a TCP connection (optionally
// preceded by the classic HTTP exchange), the connection's callbacks recorded,
// and ffprobe over the received stream.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h264/TWH264Encoder.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "h264/TWPixelBuffer.h"
#include "h264/TWRGB2YUV.h"
#include "high-level-airplay-units/high-level-airplay-units.h"
#include "testpattern/TWTestPatternGenerator.h"

namespace mirroring_test {

using Bytes = std::vector<uint8_t>;

// Length-prefixed access units and the avcC given with each (empty on some
// frames: the output hub passes the last one it had).
struct Encoded {
    std::vector<Bytes> avcC, units;
    std::vector<bool> keys;
    static void collect(TWH264EncoderRef, TWH264EncoderStatus status, const uint8_t *avcC,
                        uint64_t avcCLength, const uint8_t *data, uint64_t length, uint64_t, uint64_t,
                        void *user)
    {
        if (status != 0) return;
        auto *self = static_cast<Encoded *>(user);
        self->avcC.emplace_back(avcC, avcC + avcCLength);
        self->units.emplace_back(data, data + length);
        self->keys.push_back(MVMirroringFrameDataIsKeyFrame(data, length));
    }
};

inline Encoded EncodeTestPattern(int frames, int width, int height)
{
    Encoded out;
    TWH264EncoderRegistrationDropAll();
    TWH264X264EncoderRegister();
    TWH264EncoderRef encoder = nullptr;
    if (TWH264EncoderOpen(TWH264EncodersAll, 30, 0, 0, 2, 0, float(width), float(height), float(width),
                          float(height), TWPixelBufferTypeYUV420, Encoded::collect, nullptr, 4, &out,
                          &encoder) != 0)
        return out;
    TWTestPatternGenerator *pattern =
        TWTestPatternGeneratorCreate(width, height, kTWTestPatternMovingCircles, kTWTestPatternBorderLine);
    TWRGB2YUVConverter *converter = TWRGB2YUVConverterCreate(1);
    for (int i = 0; i < frames; i++) {
        TWPixelBufferRef rgba = TWTestPatternGeneratorGetPixelBuffer(pattern, kTWTestPatternMaximumFrameRate);
        TWPixelBufferRef yuv = TWPixelBufferInitRetainedBufferWithParams(
            TWPixelBufferTypeYUV420, uint32_t(width), uint32_t(height), true);
        TWYUVPlanes planes{TWPixelBufferGetPlane(yuv, 0),  TWPixelBufferGetPlane(yuv, 1),
                           TWPixelBufferGetPlane(yuv, 2),  TWPixelBufferGetStride(yuv, 0),
                           TWPixelBufferGetStride(yuv, 1), TWPixelBufferGetStride(yuv, 2)};
        TWRGB2YUVConverterConvert(converter, TWPixelBufferGetPlane(rgba, 0), TWPixelBufferGetStride(rgba, 0),
                                  kTWRGBByteOrderRGBA, width, height, planes, kTWYUVMatrixBT709Full);
        TWPixelBufferSetPTS(yuv, i * 33);
        TWH264EncoderEncode(encoder, yuv, &out);
        TWPixelBufferRelease(yuv);
        TWPixelBufferRelease(rgba);
    }
    TWRGB2YUVConverterDestroy(converter);
    TWTestPatternGeneratorDestroy(&pattern);
    TWH264EncoderClose(encoder);
    TWH264EncoderRegistrationDropAll();
    return out;
}

struct Packet {
    uint8_t type = 0;
    Bytes header, payload;
    uint32_t length() const
    {
        uint32_t n;
        std::memcpy(&n, header.data(), 4);
        return n;
    }
    float f32(size_t at) const
    {
        float v;
        std::memcpy(&v, header.data() + at, 4);
        return v;
    }
};

inline bool ReadAll(int fd, void *to, size_t n)
{
    auto *p = static_cast<uint8_t *>(to);
    while (n) {
        pollfd w{fd, POLLIN, 0};
        if (poll(&w, 1, 30000) != 1) return false;
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

// A TCP listener on 127.0.0.1 (port 0: any) that takes one connection and
// reads mirroring packets from it. classic: the connection first carries
// GET /stream.xml (answered with `status` and `displayBody`) and POST /stream.
// address: another loopback address to listen on.
class PacketSink {
  public:
    explicit PacketSink(uint16_t port = 0, bool classic = false, int status = 200,
                        std::string displayBody = "", uint32_t address = INADDR_LOOPBACK)
        : classic_(classic), status_(status), displayBody_(std::move(displayBody))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(port);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, 4) == 0;
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PacketSink()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        if (conn_ >= 0) close(conn_);
    }
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    std::vector<Packet> packets()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return packets_;
    }
    size_t count(uint8_t type)
    {
        std::lock_guard<std::mutex> hold(lock_);
        size_t n = 0;
        for (auto &p : packets_)
            n += p.type == type;
        return n;
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }
    Bytes streamBody()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return streamBody_;
    }
    bool closed() const { return closed_; }
    // Ends the stream connection from this side, as a receiver that hangs up.
    void hangUp()
    {
        const int conn = conn_;
        if (conn >= 0) shutdown(conn, SHUT_RDWR);
    }

  private:
    // One HTTP request: its head text, and its body into *body.
    bool readRequest(std::string *head, Bytes *body)
    {
        head->clear();
        char c;
        while (head->find("\r\n\r\n") == std::string::npos) {
            if (!ReadAll(conn_, &c, 1)) return false;
            head->push_back(c);
        }
        size_t length = 0;
        size_t at = head->find("Content-Length: ");
        if (at != std::string::npos) length = std::strtoul(head->c_str() + at + 16, nullptr, 10);
        body->resize(length);
        return length == 0 || ReadAll(conn_, body->data(), length);
    }
    void serve()
    {
        pollfd w{fd_, POLLIN, 0};
        while (!stop_ && poll(&w, 1, 200) == 0) {
        }
        if (stop_) return;
        conn_ = accept(fd_, nullptr, nullptr);
        if (conn_ < 0) return;
        if (classic_) {
            std::string head;
            Bytes body;
            if (!readRequest(&head, &body)) return finish();
            {
                std::lock_guard<std::mutex> hold(lock_);
                requests_.push_back(head);
            }
            std::string reply = "HTTP/1.1 " + std::to_string(status_) + (status_ == 200 ? " OK" : " Error") +
                                "\r\nContent-Length: " + std::to_string(displayBody_.size()) + "\r\n\r\n" +
                                displayBody_;
            send(conn_, reply.data(), reply.size(), MSG_NOSIGNAL);
            if (status_ != 200) return finish();
            if (!readRequest(&head, &body)) return finish();
            std::lock_guard<std::mutex> hold(lock_);
            requests_.push_back(head);
            streamBody_ = body;
        }
        for (;;) {
            Packet p;
            p.header.resize(128);
            if (!ReadAll(conn_, p.header.data(), 128)) break;
            p.type = p.header[4];
            p.payload.resize(p.length());
            if (p.length() > (64u << 20) || !ReadAll(conn_, p.payload.data(), p.payload.size())) break;
            std::lock_guard<std::mutex> hold(lock_);
            packets_.push_back(std::move(p));
        }
        finish();
    }
    void finish() { closed_ = true; }

    int fd_ = -1;
    std::atomic<int> conn_{-1};
    bool bound_ = false;
    uint16_t port_ = 0;
    bool classic_;
    int status_;
    std::string displayBody_;
    std::atomic<bool> stop_{false}, closed_{false};
    std::mutex lock_;
    std::vector<Packet> packets_;
    std::vector<std::string> requests_;
    Bytes streamBody_;
    std::thread thread_;
};

struct Events {
    std::atomic<int> connected{0}, disconnected{0}, ready{0}, inUse{0}, fills{0}, displays{0}, failType{-1};
    std::mutex lock;
    std::vector<std::pair<int32_t, int32_t>> states;
    std::vector<int> passwordRetries; // the retry flag of each password request
    mv_size display{};
    uint8_t overscanned = 0;
    std::atomic<MVOMirroringConnection *> stopOnFill{nullptr};

    static Events *self(void *c) { return static_cast<Events *>(c); }
    static void DidConnect(MVOMirroringConnection *, void *c) { self(c)->connected++; }
    static void DidDisconnect(MVOMirroringConnection *, int32_t type, void *c)
    {
        self(c)->failType = type;
        self(c)->disconnected++;
    }
    static int WantsPassword(MVOMirroringConnection *, uint8_t retry, void *c)
    {
        std::lock_guard<std::mutex> hold(self(c)->lock);
        self(c)->passwordRetries.push_back(retry);
        return 0;
    }
    std::vector<int> Passwords()
    {
        std::lock_guard<std::mutex> hold(lock);
        return passwordRetries;
    }
    static void Ready(MVOMirroringConnection *, void *c) { self(c)->ready++; }
    static void InUse(MVOMirroringConnection *, void *c) { self(c)->inUse++; }
    static void State(MVOMirroringConnection *, int32_t from, int32_t to, void *c)
    {
        std::lock_guard<std::mutex> hold(self(c)->lock);
        self(c)->states.emplace_back(from, to);
    }
    static void Display(MVOMirroringConnection *, mv_size size, uint8_t over, void *c)
    {
        std::lock_guard<std::mutex> hold(self(c)->lock);
        self(c)->display = size;
        self(c)->overscanned = over;
        self(c)->displays++;
    }
    static void Fill(MVOMirroringConnection *, void *c) { self(c)->fills++; }
    void install(MVOMirroringConnection *connection)
    {
        MVOMirroringConnectionSetCallbacks(connection, DidConnect, DidDisconnect, WantsPassword, Ready, InUse,
                                           State, Display, Fill, this);
    }
    bool sawState(int32_t to)
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto &s : states)
            if (s.second == to) return true;
        return false;
    }
};

// A path in /tmp no other process uses, to which a test adds its own
// suffixes (".h264", ".pkt" ...). A process id would not do: tests run in
// pid namespaces of their own, where two test programs side by side (two
// suites on one machine) can have the same id. The name itself stays as an
// empty file until the test removes it.
inline std::string UniqueTmpBase(const std::string &prefix)
{
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd >= 0) close(fd);
    return name;
}

inline std::string Shell(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), p))
        out += buffer;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Annex B of an avcC record's parameter sets.
inline Bytes AnnexBFromAvcC(const Bytes &avcC)
{
    Bytes out;
    if (avcC.size() < 7) return out;
    size_t at = 5;
    int sps = avcC[at++] & 0x1f;
    for (int k = 0; k < 2; k++) {
        int count = k == 0 ? sps : avcC[at++];
        for (int i = 0; i < count && at + 2 <= avcC.size(); i++) {
            size_t n = size_t(avcC[at]) << 8 | avcC[at + 1];
            at += 2;
            if (at + n > avcC.size()) return out;
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), avcC.begin() + long(at), avcC.begin() + long(at + n));
            at += n;
        }
    }
    return out;
}

inline Bytes AnnexBFromUnit(const Bytes &unit)
{
    Bytes out;
    size_t at = 0;
    while (at + 4 <= unit.size()) {
        size_t n =
            size_t(unit[at]) << 24 | size_t(unit[at + 1]) << 16 | size_t(unit[at + 2]) << 8 | unit[at + 3];
        at += 4;
        if (at + n > unit.size()) break;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin() + long(at), unit.begin() + long(at + n));
        at += n;
    }
    return out;
}

// Writes the received codec data and (plain) video payloads as an H.264
// elementary stream and answers ffprobe's "frames,width,height".
inline std::string Probe(const std::vector<Packet> &packets, const std::vector<Bytes> &videoPayloads,
                         const std::string &path)
{
    Bytes stream;
    size_t v = 0;
    for (auto &p : packets) {
        if (p.type == 1) {
            Bytes b = AnnexBFromAvcC(p.payload);
            stream.insert(stream.end(), b.begin(), b.end());
        } else if (p.type == 0 && v < videoPayloads.size()) {
            Bytes b = AnnexBFromUnit(videoPayloads[v++]);
            stream.insert(stream.end(), b.begin(), b.end());
        }
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(stream.data()), long(stream.size()));
    return Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                 "stream=nb_read_frames,width,height -of csv=p=0 " +
                 path);
}

} // namespace mirroring_test
