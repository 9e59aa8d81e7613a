// Every header of src/<folder>/ other than the *Internal.h ones is reachable
// through #include lines from the folder's umbrella src/<folder>/<folder>.h.
// (all_umbrellas.cpp, generated beside this file, includes every umbrella, so
// that they also compile together.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static const fs::path kSource = fs::path(MV_SOURCE_DIR) / "src";

// Headers named by "folder/..." include lines, followed from the umbrella.
static std::set<std::string> Reachable(const std::string &umbrella)
{
    static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
    std::set<std::string> seen;
    std::vector<std::string> pending{umbrella};
    while (!pending.empty()) {
        const std::string header = pending.back();
        pending.pop_back();
        if (seen.count(header) != 0 || !fs::exists(kSource / header)) {
            continue;
        }
        seen.insert(header);
        std::ifstream in(kSource / header);
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (std::regex_search(line, match, include)) {
                pending.push_back(match[1]);
            }
        }
    }
    return seen;
}

TEST(UmbrellaHeaders, EveryPublicHeaderIsReachable)
{
    size_t folders = 0;
    for (const fs::directory_entry &folder : fs::directory_iterator(kSource)) {
        if (!folder.is_directory()) {
            continue;
        }
        const std::string name = folder.path().filename().string();
        const std::string umbrella = name + "/" + name + ".h";
        if (!fs::exists(kSource / umbrella)) {
            ADD_FAILURE() << name << " has no umbrella header " << umbrella;
            continue;
        }
        ++folders;
        const std::set<std::string> reachable = Reachable(umbrella);
        for (const fs::directory_entry &file : fs::recursive_directory_iterator(folder.path())) {
            const std::string header = fs::relative(file.path(), kSource).string();
            const std::string stem = file.path().stem().string();
            if (file.path().extension() != ".h" || stem.ends_with("Internal")) {
                continue;
            }
            EXPECT_TRUE(reachable.count(header) != 0) << header << " is not reachable from " << umbrella;
        }
    }
    EXPECT_GT(folders, 0u);
}
