// The sleep manager's display half against a real X server: a blanked or
// powered-down display reads as asleep, and waking brings it back.
#include <gtest/gtest.h>

#include "capture/x11_test_env.h"
#include "twfoundation/compatibility/TWSystemSleepManager.h"

using x11test::Shell;

namespace {

class DisplayPower : public ::testing::Test {
  protected:
    void SetUp() override { manager = TWSystemSleepManagerCreate(); }
    void TearDown() override
    {
        Shell("xset s reset; xset s off");
        TWSystemSleepManagerDestroy(manager);
    }
    TWSystemSleepManager *manager = nullptr;
};

TEST_F(DisplayPower, ScreenSaverBlankIsSleepAndWakeEndsIt)
{
    EXPECT_FALSE(TWSystemSleepManagerIsDeviceAsleep(manager));
    Shell("xset s blank; xset s activate");
    EXPECT_TRUE(TWSystemSleepManagerIsDeviceAsleep(manager));
    TWSystemSleepManagerWakeDevice(manager);
    EXPECT_FALSE(TWSystemSleepManagerIsDeviceAsleep(manager));
}

TEST_F(DisplayPower, DpmsOffIsSleepAndWakeTurnsTheMonitorOn)
{
    if (Shell("xset q").find("Server does not have the DPMS Extension") != std::string::npos) {
        GTEST_SKIP() << "this X server has no DPMS (Xvfb has none)";
    }
    Shell("xset dpms force off");
    EXPECT_TRUE(TWSystemSleepManagerIsDeviceAsleep(manager));
    TWSystemSleepManagerWakeDevice(manager);
    EXPECT_FALSE(TWSystemSleepManagerIsDeviceAsleep(manager));
    EXPECT_NE(Shell("xset q").find("Monitor is On"), std::string::npos);
}

TEST(DisplayPowerWithoutServer, AnswersAwake)
{
    // No X server at that name: awake, and waking only logs.
    const std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    setenv("DISPLAY", ":1999", 1);
    TWSystemSleepManager *manager = TWSystemSleepManagerCreate();
    EXPECT_FALSE(TWSystemSleepManagerIsDeviceAsleep(manager));
    TWSystemSleepManagerWakeDevice(manager);
    TWSystemSleepManagerDestroy(manager);
    setenv("DISPLAY", saved.c_str(), 1);
}

} // namespace
