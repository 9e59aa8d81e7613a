// The Cast channel's receive path (reassembly from 1400-byte deliveries,
// decoding, required-field check, dispatch of a copy to a namespace handler)
// beside the least any reader must do: protobuf parsing the same envelopes
// from a buffer that already holds each one whole.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "googlecast/CastChannelInternal.h"
#include "mv_bench.h"
#include "twfoundation/TWData.h"
#include "twfoundation/logger/TWLog.h"

namespace {

// 64 envelopes of the mirroring connection's kind (a JSON text of about
// 300 bytes on the webrtc namespace), framed back to back.
std::string makeStream(int count, std::vector<std::string> *bodies)
{
    std::string payload = "{\"type\":\"ANSWER\",\"seqNum\":1,\"result\":\"ok\",\"answer\":{\"udpPort\":50000,"
                          "\"sendIndexes\":[0,1],\"ssrcs\":[123,456],\"receiverRtcpEventLog\":[0,1]," +
                          std::string(160, 'x') + "}}";
    std::string stream;
    for (int i = 0; i < count; i++) {
        CastMessage m = CastBuildMessage(nullptr, kCastNamespaceWebRTC, payload, CastMessage::STRING,
                                         "sender-0", "web-1");
        std::string frame;
        CastEncodeFrame(m, &frame);
        bodies->push_back(frame.substr(4));
        stream += frame;
    }
    return stream;
}

void OnMessage(const CastMessage *m, CastChannelContext *, void *user)
{
    *static_cast<size_t *>(user) += m->payload_utf8().size();
}

void BM_ChannelReceivePath(benchmark::State &state)
{
    TWLogUpdateLevel(kTWLogLevelError);
    std::vector<std::string> bodies;
    std::string stream = makeStream(64, &bodies);
    std::vector<TWData *> deliveries;
    for (size_t at = 0; at < stream.size(); at += 1400)
        deliveries.push_back(
            TWDataWithBytes(stream.data() + at, uint32_t(std::min<size_t>(1400, stream.size() - at))));
    size_t seen = 0;
    CastChannelContext *c = CastCreateCastChannelContext(nullptr, nullptr);
    CastChannelFromInboundConnectionWithSSL(c, nullptr, nullptr, nullptr, nullptr, nullptr);
    CastAddMessageHandlerCallback(c, kCastNamespaceWebRTC, OnMessage, &seen);
    for (auto _ : state)
        for (TWData *d : deliveries)
            CastProcessMessage(c, d);
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(int64_t(state.iterations()) * 64);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    CastChannelContextRelease(c);
    for (TWData *d : deliveries)
        TWObjectRelease(d);
}
BENCHMARK(BM_ChannelReceivePath)->MinTime(MVBenchMinTime(1));

void BM_ProtobufParseOnly(benchmark::State &state)
{
    std::vector<std::string> bodies;
    std::string stream = makeStream(64, &bodies);
    CastMessage m;
    size_t seen = 0;
    for (auto _ : state)
        for (const std::string &b : bodies) {
            m.ParseFromArray(b.data(), int(b.size()));
            seen += m.payload_utf8().size();
        }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(int64_t(state.iterations()) * 64);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_ProtobufParseOnly)->MinTime(MVBenchMinTime(1));

} // namespace

int main(int argc, char **argv)
{
    return MVBenchRunWithRatios(argc, argv, {{"BM_ChannelReceivePath", "BM_ProtobufParseOnly"}});
}
