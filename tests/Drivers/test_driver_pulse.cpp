// The driver helper and installer against a private PulseAudio server: the
// loopback driver is installed (module loaded), found up to date, updated
// from an older version and removed, as the user answers.
#include <gtest/gtest.h>

#include <vector>

#include "Drivers/Drivers.h"
#include "capture/pulse_test_server.h"

namespace {

struct Answers {
    int32_t answer = kMVDriverAlertDefault;
    std::vector<MVDriverAlert> shown;
    static int32_t Handler(const MVDriverAlert *alert, void *context)
    {
        auto *self = static_cast<Answers *>(context);
        self->shown.push_back(*alert);
        return self->answer;
    }
};

std::string Pactl(const std::string &arguments)
{
    return PulseTestServer::Run("pactl " + arguments);
}

bool SinkLoaded()
{
    return Pactl("list short sinks").find("Mirrovane") != std::string::npos;
}

class DriverPulseTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        server_ = std::make_unique<PulseTestServer>(
            std::vector<std::string>{"module-null-sink sink_name=speakers"});
        ASSERT_TRUE(server_->ok());
        MVDriverHelperSetAlertHandler(Answers::Handler, &answers_);
    }
    void TearDown() override { MVDriverHelperSetAlertHandler(nullptr, nullptr); }

    std::unique_ptr<PulseTestServer> server_;
    Answers answers_;
};

TEST_F(DriverPulseTest, InstallFindRemove)
{
    EXPECT_FALSE(MVDriverHelperAudioUserDriverExistsInSystem());
    EXPECT_FALSE(MVDriverHelperIsAudioDriverRunning());
    MVDriverHelperInstallDriversIfNeeded(false);
    ASSERT_EQ(answers_.shown.size(), 1u);
    EXPECT_EQ(answers_.shown[0].title, "Mirrovane 3® Driver Not Found");
    EXPECT_TRUE(SinkLoaded());
    EXPECT_TRUE(MVDriverHelperHasPromptedForDrivers());
    EXPECT_TRUE(MVDriverHelperAudioUserDriverExistsInSystem());
    EXPECT_TRUE(MVDriverHelperIsAudioDriverRunning());
    EXPECT_FALSE(MVDriverHelperIsAudioUserDriverUpdateNeeded());
    EXPECT_NE(Pactl("list sinks").find("mirrovane.driver.version = \"1.0\""), std::string::npos);

    // Installed and up to date: nothing more is asked, even when forced.
    MVDriverHelperInstallDriversIfNeeded(true);
    MVDriverHelperCheckForDriverUpdates();
    EXPECT_EQ(answers_.shown.size(), 1u);

    // Removing takes the confirmation's alternate button ("Ok").
    answers_.answer = kMVDriverAlertDefault; // "Cancel"
    MVDriverHelperRemoveAudioDriver();
    EXPECT_TRUE(SinkLoaded());
    answers_.answer = kMVDriverAlertAlternate;
    MVDriverHelperRemoveAudioDriver();
    EXPECT_FALSE(SinkLoaded());
    EXPECT_FALSE(MVDriverHelperAudioUserDriverExistsInSystem());
    // Nothing left to remove: no question, and the installer says so.
    size_t shown = answers_.shown.size();
    MVDriverHelperRemoveAudioDriver();
    EXPECT_EQ(answers_.shown.size(), shown);
    EXPECT_FALSE(KEXTInstallerRemoveDriverWithName(kMVLoopbackAudioDriverName, kMVAudioDriverFolder));
}

TEST_F(DriverPulseTest, DecliningIsRememberedAndNothingIsLoaded)
{
    answers_.answer = kMVDriverAlertAlternate; // "No"
    MVDriverHelperInstallDriversIfNeeded(false);
    EXPECT_EQ(answers_.shown.size(), 1u);
    EXPECT_FALSE(SinkLoaded());
    MVDriverHelperInstallDriversIfNeeded(false); // asked before: silent
    EXPECT_EQ(answers_.shown.size(), 1u);
    answers_.answer = kMVDriverAlertDefault;
    MVDriverHelperInstallDriversIfNeeded(true); // the preferences button
    EXPECT_EQ(answers_.shown.size(), 2u);
    EXPECT_TRUE(SinkLoaded());
}

TEST_F(DriverPulseTest, OlderSinkIsUpdated)
{
    Pactl("load-module module-null-sink sink_name=Mirrovane "
          "\"sink_properties='device.description=Mirrovane mirrovane.driver.version=0.9'\"");
    ASSERT_TRUE(MVDriverHelperAudioUserDriverExistsInSystem());
    EXPECT_TRUE(MVDriverHelperIsAudioUserDriverUpdateNeeded());
    answers_.answer = kMVDriverAlertAlternate; // "Update Later"
    MVDriverHelperCheckForDriverUpdates();
    EXPECT_TRUE(MVDriverHelperIsAudioUserDriverUpdateNeeded());
    answers_.answer = kMVDriverAlertDefault; // "Update Now"
    MVDriverHelperCheckForDriverUpdates();
    ASSERT_EQ(answers_.shown.size(), 2u);
    EXPECT_EQ(answers_.shown[1].title, "Mirrovane 3® Driver Update Available");
    EXPECT_FALSE(MVDriverHelperIsAudioUserDriverUpdateNeeded());
    // One sink of ours, not two.
    std::string sinks = Pactl("list short sinks");
    EXPECT_EQ(sinks.find("Mirrovane"), sinks.rfind("Mirrovane"));
}

TEST_F(DriverPulseTest, FramebufferDriverIsNotNeeded)
{
    EXPECT_TRUE(MVDriverHelperExtendedDisplayDriverExistsInSystem());
    EXPECT_TRUE(MVDriverHelperIsExtendedDisplayDriverRunning());
    EXPECT_FALSE(MVDriverHelperDoesExtendedDriverNeedApproved());
    EXPECT_FALSE(MVDriverHelperIsExtendedDriverUpdateNeeded());
    MVDriverHelperInstallDisplayDriver();
    MVDriverHelperRemoveMirrovaneDrivers();
    EXPECT_TRUE(answers_.shown.empty());
    EXPECT_FALSE(KEXTInstallerDoesKEXTExist(kMVFramebufferDriverName));
}

TEST(DriverNoServer, NothingInstalledNothingRunning)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/mirrovane-test", 1);
    EXPECT_FALSE(MVDriverHelperAudioUserDriverExistsInSystem());
    EXPECT_FALSE(MVDriverHelperIsAudioDriverRunning());
    EXPECT_FALSE(MVDriverHelperIsAudioUserDriverUpdateNeeded());
    EXPECT_FALSE(
        KEXTInstallerInstallDriverWithName(kMVLoopbackAudioDriverName, nullptr, kMVAudioDriverFolder));
}

} // namespace
