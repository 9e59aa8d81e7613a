// The announcement check without the interface, in the private network
// against `openssl s_server -WWW` (a test authority made here): the display
// callback's values, and declines added from another thread while checks
// run (a ThreadSanitizer test).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "Mirrovane/TWInAppAdController.h"
#include "test-env/private_network.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

struct Shown {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    std::string image, action, title;
    int height = 0, width = 0;
    static void display(TWInAppAdController *, TWString *imageURL, int32_t h, int32_t w, TWString *actionURL,
                        TWString *title, void *context)
    {
        auto *self = static_cast<Shown *>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->calls++;
        self->image = TWStringCString(imageURL);
        self->action = TWStringCString(actionURL);
        self->title = title ? TWStringCString(title) : "(none)";
        self->height = h;
        self->width = w;
        self->changed.notify_all();
    }
    // Counts the checks that ended.
    int ended = 0;
    static void log(TWLogLevel, const char *, const char *message, void *context)
    {
        auto *self = static_cast<Shown *>(context);
        if (std::string(message).find("[ADS] Check ads callback cleaning up") == std::string::npos) return;
        std::lock_guard<std::mutex> guard(self->lock);
        self->ended++;
        self->changed.notify_all();
    }
};

int Sh(const std::string &command) { return std::system(command.c_str()); }

class InAppAdController : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!std::getenv("MV_NETNS")) GTEST_SKIP() << "needs the private network (root)";
        char pattern[] = "/tmp/mv-iaa-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        setenv("MIRROVANE_CONFIG_DIR", (dir + "/config").c_str(), 1);
        ASSERT_EQ(Sh("cd " + dir +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
                      "-out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null && openssl req -newkey ec -pkeyopt "
                      "ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
                      "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && openssl x509 -req -in "
                      "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile "
                      "server.ext 2>/dev/null && mkdir -p www/Mirrovane3/Mac"),
                  0);
        std::ifstream ca(dir + "/ca.pem");
        pem.assign(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>());
        std::ofstream(dir + "/www/Mirrovane3/Mac/news")
            << "[{\"display\": 1, \"imageURL\": \"https://127.0.0.1:8443/ad.png\", \"actionURL\": "
               "\"https://127.0.0.1:8443/buy\", \"imageWidth\": 320, \"title\": \"[beta] ]news[\"}]";
        server = fork();
        if (server == 0) {
            if (chdir((dir + "/www").c_str()) != 0) _exit(127);
            execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", "8443", "-cert",
                   (dir + "/server.pem").c_str(), "-key", (dir + "/server.key").c_str(), (char *)nullptr);
            _exit(127);
        }
        ASSERT_GT(server, 0);
        TWLogUpdateLevel(kTWLogLevelVerbose);
        TWLogEnableCallbackOutput(Shown::log, &shown);
        for (int i = 0; i < 200 && Sh("openssl s_client -connect 127.0.0.1:8443 </dev/null >/dev/null 2>&1") != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void TearDown() override
    {
        TWLogEnableCallbackOutput(nullptr, nullptr);
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    TWInAppAdController *make()
    {
        TWInAppAdController *c =
            TWInAppAdControllerCreate(TWSTR("Mirrovane3"), TWSTR("https://127.0.0.1:8443/Mirrovane3/Mac/news"));
        TWInAppAdControllerSetTrustedCertificates(c, pem.c_str());
        TWInAppAdControllerSetCallbackContext(c, &shown);
        TWInAppAdControllerSetDisplayAdCallback(c, Shown::display);
        return c;
    }
    bool waitForCalls(int calls)
    {
        std::unique_lock<std::mutex> guard(shown.lock);
        return shown.changed.wait_for(guard, std::chrono::seconds(60), [&] { return shown.calls >= calls; });
    }

    std::string dir, pem;
    pid_t server = -1;
    Shown shown;
};

} // namespace

TEST_F(InAppAdController, CreationNeedsANameAndAnHttpsEndpoint)
{
    EXPECT_EQ(TWInAppAdControllerCreate(nullptr, TWSTR("https://a/b")), nullptr);
    EXPECT_EQ(TWInAppAdControllerCreate(TWSTR("Mirrovane3"), nullptr), nullptr);
    EXPECT_EQ(TWInAppAdControllerCreate(TWSTR("Mirrovane3"), TWSTR("http://127.0.0.1/Mirrovane3/Mac/news")), nullptr);
    EXPECT_EQ(TWInAppAdControllerCreate(TWSTR("Mirrovane3"), TWSTR("https:///news")), nullptr);
    EXPECT_FALSE(TWInAppAdControllerCheckAds(nullptr));
}

TEST_F(InAppAdController, DisplaysTheDescriptionAndHonoursDeclinesFromAnotherThread)
{
    TWInAppAdController *controller = make();
    ASSERT_NE(controller, nullptr);
    EXPECT_STREQ(TWStringCString(TWInAppAdControllerGetHost(controller)), "127.0.0.1:8443");
    ASSERT_TRUE(TWInAppAdControllerCheckAds(controller));
    ASSERT_TRUE(waitForCalls(1));
    {
        std::lock_guard<std::mutex> guard(shown.lock);
        EXPECT_EQ(shown.image, "https://127.0.0.1:8443/ad.png");
        EXPECT_EQ(shown.action, "https://127.0.0.1:8443/buy");
        EXPECT_EQ(shown.title, "[beta] ]news[");
        EXPECT_EQ(shown.width, 320);
        EXPECT_EQ(shown.height, -1);
    }
    // Declines arrive while further checks run on the client's thread; the
    // last one (another letter case) stops the display.
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(TWInAppAdControllerCheckAds(controller));
        std::string other = "https://127.0.0.1:8443/other" + std::to_string(i) + ".png";
        TWString *address = TWStringWithCString(other.c_str(), 0);
        TWInAppAdControllerIgnoreAd(controller, address);
        TWObjectRelease(address);
        ASSERT_TRUE(waitForCalls(2 + i));
    }
    TWInAppAdControllerIgnoreAd(controller, TWSTR("HTTPS://127.0.0.1:8443/AD.PNG"));
    TWInAppAdControllerDestroy(controller);

    // A later launch reads the declines back and shows nothing.
    int ended;
    {
        std::lock_guard<std::mutex> guard(shown.lock);
        ended = shown.ended;
    }
    controller = make();
    ASSERT_TRUE(TWInAppAdControllerCheckAds(controller));
    {
        std::unique_lock<std::mutex> guard(shown.lock);
        ASSERT_TRUE(shown.changed.wait_for(guard, std::chrono::seconds(60), [&] { return shown.ended > ended; }));
        EXPECT_EQ(shown.calls, 6);
    }
    // A check still running when its controller goes ends first.
    TWInAppAdControllerClearIgnoredAds(controller);
    ASSERT_TRUE(TWInAppAdControllerCheckAds(controller));
    TWInAppAdControllerDestroy(controller);
}
