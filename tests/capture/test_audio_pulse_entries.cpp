// The device lists' entries from what the sound server reports: a device
// with two or more ports is listed once per port, with the port as its data
// source ("sid"); one with one port is named after it; monitors, the loopback
// sink and AirPlay sinks stay out, the loopback monitor is "System Audio".
// (No server here has ports without sound hardware, so the server's answer is
// written out.)
#include <gtest/gtest.h>

#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/linux/MVPulseClient.h"

namespace {

MVPulseSink Sink(uint32_t index, const char *description, std::vector<MVPulsePort> ports,
                 const char *driver = "")
{
    MVPulseSink sink;
    sink.index = index;
    sink.name = description;
    sink.description = description;
    sink.driver = driver;
    sink.monitorSource = index + 100;
    sink.ports = std::move(ports);
    return sink;
}

MVPulseSource Source(uint32_t index, const char *description, std::vector<MVPulsePort> ports,
                     uint32_t monitorOf = PA_INVALID_INDEX)
{
    MVPulseSource source;
    source.index = index;
    source.name = description;
    source.description = description;
    source.monitorOfSink = monitorOf;
    source.ports = std::move(ports);
    return source;
}

std::vector<std::string> Describe(const std::vector<MVAudioDeviceEntry> &entries)
{
    std::vector<std::string> out;
    for (const auto &e : entries)
        out.push_back(std::to_string(e.id) + ":" + e.name + (e.sid.empty() ? "" : "/" + e.sid));
    return out;
}

TEST(AudioPulseEntries, DevicesWithSeveralPortsAreListedOncePerPort)
{
    MVPulseSnapshot snapshot;
    snapshot.sinks = {
        Sink(
            1, "Built-in Audio",
            {{"analog-output-speaker", "Speakers", true}, {"analog-output-headphones", "Headphones", false}}),
        Sink(2, "HDMI", {{"hdmi-output-0", "HDMI / DisplayPort", true}}),
        Sink(3, "Null Output", {}),
        Sink(4, "Mirrovane", {}),
        Sink(5, "Living Room", {}, "module-raop-sink.c"),
    };
    snapshot.sources = {
        Source(101, "Monitor of Built-in Audio", {}, 1),
        Source(104, "Monitor of Mirrovane", {}, 4),
        Source(7, "Built-in Audio",
               {{"analog-input-mic", "Microphone", true}, {"analog-input-linein", "Line In", true}}),
        Source(8, "USB Mic", {{"analog-input-mic", "", true}}),
    };
    EXPECT_EQ(
        Describe(MVAudioCapturePulseOutputEntries(snapshot, 4)),
        (std::vector<std::string>{"1:Speakers/analog-output-speaker", "1:Headphones/analog-output-headphones",
                                  "2:HDMI / DisplayPort", "3:Null Output"}));
    // A port without a description keeps the device's name.
    EXPECT_EQ(Describe(MVAudioCapturePulseInputEntries(snapshot, 104)),
              (std::vector<std::string>{"104:System Audio", "7:Microphone/analog-input-mic",
                                        "7:Line In/analog-input-linein", "8:USB Mic"}));
}

} // namespace
