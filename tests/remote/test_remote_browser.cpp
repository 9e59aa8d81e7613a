// The host's file browser on a temporary tree: "..", "./Movies", a missing
// folder, dangling and relative links, hidden entries, and the process's
// working directory, which never changes.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "remote/remote.h"
#include "twfoundation/twfoundation.h"

namespace {

std::string cwd()
{
    char b[PATH_MAX];
    return getcwd(b, sizeof(b)) ? b : "";
}

struct Entry {
    int type = -1;
    bool nested = false;
    int targetType = -1;
    std::string targetName, aliasPath;
};

std::map<std::string, Entry> entries(TWDictionary *listing)
{
    std::map<std::string, Entry> out;
    TWArray *list = TWDictionaryArrayObjectForKey(listing, TWSTR("kTWFileBrowserListing"));
    for (uint32_t i = 0; i < TWArrayCount(list); i++) {
        TWDictionary *e = TWArrayDictionaryObjectAtIndex(list, i);
        Entry x;
        x.type = TWNumberSInt32Value(TWDictionaryObjectForKey(e, TWSTR("kTWFileBrowserType")));
        if (TWDictionary *n = TWDictionaryDictionaryObjectForKey(e, TWSTR("kTWFileBrowserListing"))) {
            x.nested = true;
            x.targetType = TWNumberSInt32Value(TWDictionaryObjectForKey(n, TWSTR("kTWFileBrowserType")));
            x.targetName = TWStringCString(TWDictionaryStringObjectForKey(n, TWSTR("kTWFileBrowserName")));
            x.aliasPath =
                TWStringCString(TWDictionaryStringObjectForKey(n, TWSTR("kTWFileBrowserAliasPath")));
        }
        out[TWStringCString(TWDictionaryStringObjectForKey(e, TWSTR("kTWFileBrowserName")))] = x;
    }
    return out;
}

std::string current(TWDictionary *listing)
{
    return TWStringCString(TWDictionaryStringObjectForKey(listing, TWSTR("kTWFileBrowserCurrentPath")));
}

class BrowserTest : public ::testing::Test {
  protected:
    std::string root, home, startDir;
    std::string savedHome;
    void SetUp() override
    {
        char templ[] = "/tmp/mvbrowserXXXXXX";
        root = mkdtemp(templ);
        home = root + "/home";
        mkdir(home.c_str(), 0700);
        mkdir((home + "/Movies").c_str(), 0700);
        mkdir((home + "/Movies/Sub").c_str(), 0700);
        mkdir((home + "/.secret").c_str(), 0700);
        std::ofstream(home + "/Movies/a.mp4") << "x";
        std::ofstream(home + "/Movies/.DS_Store") << "x";
        std::ofstream(home + "/Movies/.hidden") << "x";
        std::ofstream(home + "/.secret/key") << "x";
        symlink("a.mp4", (home + "/Movies/clip").c_str());           // single name: beside the link
        symlink("../Movies/Sub", (home + "/Movies/up").c_str());     // relative with a slash
        symlink("missing.mp4", (home + "/Movies/dangling").c_str()); // dangling
        symlink((home + "/Movies").c_str(), (home + "/MoviesLink").c_str());
        const char *h = std::getenv("HOME");
        savedHome = h ? h : "";
        setenv("HOME", home.c_str(), 1);
        startDir = cwd();
    }
    void TearDown() override
    {
        EXPECT_EQ(cwd(), startDir) << "the working directory changed";
        if (savedHome.empty())
            unsetenv("HOME");
        else
            setenv("HOME", savedHome.c_str(), 1);
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
};

TEST_F(BrowserTest, WalksUpDownAndStaysPutOnMissingFolders)
{
    TWRemoteFileBrowserHost *host = TWRemoteFileBrowserHostCreate(kTWRemoteFileBrowserLocationHome);
    EXPECT_STREQ(TWStringCString(TWRemoteFileBrowserGetCurrentPath(host)), home.c_str());
    struct Step {
        std::string request;
        std::string expected;
    } steps[] = {
        {"./Movies", home + "/Movies"},
        {"no-such-folder", home + "/Movies"},
        {"..", home},
        {"..", root},
        {"home/Movies/Sub", home + "/Movies/Sub"},
        {home + "/MoviesLink", home + "/Movies"},
        {"a.mp4", home + "/Movies"}, // a file is not entered
    };
    for (const Step &s : steps) {
        TWDictionary *listing = TWRemoteFileBrowserHostCD(host, s.request.c_str());
        EXPECT_EQ(current(listing), s.expected) << s.request;
        EXPECT_EQ(
            TWNumberSInt32Value(TWDictionaryObjectForKey(listing, TWSTR("kTWFileBrowserOperatingSystem"))),
            1);
        TWObjectRelease(listing);
    }
    TWRemoteFileBrowserHostDestroy(host);
}

TEST_F(BrowserTest, ListsLinksAndHidesHiddenEntries)
{
    TWRemoteFileBrowserHost *host = TWRemoteFileBrowserHostCreate(kTWRemoteFileBrowserLocationMovies);
    TWDictionary *listing = TWRemoteFileBrowserHostCD(host, ".");
    auto e = entries(listing);
    EXPECT_EQ(e.count(".DS_Store") + e.count(".hidden") + e.count(".") + e.count(".."), 0u);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e["Sub"].type, kTWFileBrowserTypeDirectory);
    EXPECT_EQ(e["a.mp4"].type, kTWFileBrowserTypeFile);
    EXPECT_EQ(e["clip"].type, kTWFileBrowserTypeLink);
    EXPECT_EQ(e["clip"].targetType, kTWFileBrowserTypeFile);
    EXPECT_EQ(e["clip"].aliasPath, home + "/Movies/a.mp4");
    EXPECT_EQ(e["clip"].targetName, "a.mp4");
    EXPECT_EQ(e["up"].type, kTWFileBrowserTypeLink); // examined from the link's folder
    EXPECT_EQ(e["up"].targetType, kTWFileBrowserTypeDirectory);
    EXPECT_EQ(e["up"].aliasPath, "../Movies/Sub");
    EXPECT_EQ(e["dangling"].type, kTWFileBrowserTypeFile);
    EXPECT_FALSE(e["dangling"].nested);
    TWObjectRelease(listing);

    // A hidden folder is neither listed nor entered, also when named.
    for (const std::string &request : {home + "/.secret", std::string("../.secret")}) {
        listing = TWRemoteFileBrowserHostCD(host, request.c_str());
        EXPECT_EQ(current(listing), home + "/Movies") << request;
        TWObjectRelease(listing);
    }
    TWRemoteFileBrowserHostDestroy(host);
}

TEST_F(BrowserTest, DefaultLocations)
{
    struct Case {
        int location;
        std::string expected;
    } cases[] = {{0, home}, {1, home}, {2, home + "/Movies"}, {9, home}};
    for (const Case &c : cases) {
        TWString *path = TWRemoteFileBrowserGetPathForDefaultLocation(c.location);
        EXPECT_EQ(TWStringCString(path), c.expected) << c.location;
        TWObjectRelease(path);
    }
    TWRemoteFileBrowserHost *host = TWRemoteFileBrowserHostCreate(kTWRemoteFileBrowserLocationMovies);
    TWString *gone = TWStringWithCString("/no/such/folder", 0);
    TWRemoteFileBrowserSetCurrentPath(host, gone);
    EXPECT_EQ(TWStringCString(TWRemoteFileBrowserGetCurrentPath(host)), home + "/Movies");
    TWObjectRelease(gone);
    TWRemoteFileBrowserHostDestroy(host);

    unsetenv("HOME");
    TWString *path = TWRemoteFileBrowserGetPathForDefaultLocation(kTWRemoteFileBrowserLocationHome);
    EXPECT_EQ(TWStringCString(path), startDir);
    TWObjectRelease(path);
}

TEST(LinkResolver, SingleNamesResolveBesideTheLink)
{
    char templ[] = "/tmp/mvlinkXXXXXX";
    std::string dir = mkdtemp(templ);
    symlink("other.mp4", (dir + "/clip").c_str());
    symlink("/abs/a", (dir + "/abs").c_str());
    TWString *clip = TWStringWithCString((dir + "/clip").c_str(), 0);
    TWString *abs = TWStringWithCString((dir + "/abs").c_str(), 0);
    TWString *plain = TWStringWithCString(dir.c_str(), 0);
    EXPECT_TRUE(TWMacLinkResolverIsLinkAtPath(clip));
    EXPECT_FALSE(TWMacLinkResolverIsLinkAtPath(plain));
    TWString *r = TWMacLinkResolverResolve(clip);
    EXPECT_EQ(TWStringCString(r), dir + "/other.mp4");
    TWObjectRelease(r);
    r = TWMacLinkResolverResolve(abs);
    EXPECT_STREQ(TWStringCString(r), "/abs/a");
    TWObjectRelease(r);
    EXPECT_EQ(TWMacLinkResolverResolve(plain), nullptr);
    for (TWString *s : {clip, abs, plain})
        TWObjectRelease(s);
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

} // namespace
