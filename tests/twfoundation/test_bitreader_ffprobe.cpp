// The bit reader's view of the committed H.264 fixtures against ffprobe's.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "bitreader_sps.h"

namespace {

std::string ffprobe(const std::string &path)
{
    std::string command =
        "ffprobe -v error -select_streams v:0 -show_entries stream=profile,width,height -of csv=p=0 '" + path + "'";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, p)) out += buffer;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string profileName(const SpsInfo &sps)
{
    static const std::map<uint32_t, std::string> names = {
        {66, "Baseline"}, {77, "Main"}, {88, "Extended"}, {100, "High"},
        {110, "High 10"}, {122, "High 4:2:2"}, {244, "High 4:4:4 Predictive"}};
    auto it = names.find(sps.profile);
    std::string name = it == names.end() ? "unknown" : it->second;
    if (sps.profile == 66 && (sps.constraints & 0x40)) name = "Constrained Baseline";
    return name;
}

}  // namespace

TEST(BitstreamReaderFFprobe, SizeAndProfileAgreeWithFFprobe)
{
    for (const char *file : {"sps-testsrc-94x50-high.h264", "sps-testsrc-80x48-baseline.h264",
                             "sps-testsrc-70x34-high444.h264"}) {
        SCOPED_TRACE(file);
        std::string path = std::string(MV_FIXTURES_DIR) + "/h264/" + file;
        auto sps = parseSpsFile(path);
        ASSERT_TRUE(sps.has_value());
        std::string ours = profileName(*sps) + "," + std::to_string(sps->width) + "," + std::to_string(sps->height);
        EXPECT_EQ(ours, ffprobe(path));
    }
}
