// What the driver helper asks and does for each combination of installed
// drivers, and how driver versions compare.
#include <gtest/gtest.h>

#include "Drivers/Drivers.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWString.h"

namespace {

struct InstallCase {
    const char *name;
    MVDriverFacts facts; // U, K, D, invalid OS, user-space form supported, asked before
    bool force;
    int32_t outcome;
    bool unsupportedAlert;
    const char *textStart; // of the question, when asked
    bool installAudio;
    bool installDisplay;
};

const char *kAudioAlone = "Mirrovane 3 needs to install a driver to use AirPlay or Google Cast as a speaker.";
const char *kDisplayOnly =
    "Mirrovane 3 needs to install a display driver to use AirPlay or Google Cast as an external";
const char *kBoth =
    "Mirrovane 3 needs to install a display driver in order to use AirPlay or Google Cast as an";

TEST(DriverHelperPlan, MissingDriverQuestion)
{
    const InstallCase cases[] = {
        {"all present",
         {true, true, true, false, true, false},
         false,
         kMVDriverPlanDriversExist,
         false,
         nullptr,
         false,
         false},
        {"asked before",
         {false, false, false, false, true, true},
         false,
         kMVDriverPlanAlreadyAsked,
         false,
         nullptr,
         false,
         false},
        {"asked before, forced",
         {false, false, true, false, true, true},
         true,
         kMVDriverPlanAsk,
         false,
         kAudioAlone,
         true,
         false},
        {"first launch, nothing installed",
         {false, false, false, false, true, false},
         false,
         kMVDriverPlanAsk,
         false,
         kBoth,
         true,
         true},
        {"virtual displays and user-space audio",
         {true, false, true, false, true, false},
         false,
         kMVDriverPlanNothing,
         false,
         nullptr,
         false,
         false},
        {"display missing, kernel audio only",
         {false, true, false, false, true, false},
         false,
         kMVDriverPlanAsk,
         false,
         kDisplayOnly,
         true,
         true},
        {"display missing, user-space audio",
         {true, false, false, false, true, false},
         false,
         kMVDriverPlanAsk,
         false,
         kDisplayOnly,
         false,
         true},
        {"unsupported system, no audio",
         {false, false, false, true, true, false},
         false,
         kMVDriverPlanAsk,
         true,
         kAudioAlone,
         true,
         false},
        {"unsupported system, audio present",
         {false, true, false, true, true, false},
         false,
         kMVDriverPlanNothing,
         true,
         nullptr,
         false,
         false},
        {"audio missing on an old system",
         {false, false, true, false, false, false},
         false,
         kMVDriverPlanAsk,
         false,
         kAudioAlone,
         false,
         false},
        {"Linux: sink missing",
         {false, false, true, false, true, false},
         false,
         kMVDriverPlanAsk,
         false,
         kAudioAlone,
         true,
         false},
        {"Linux: sink loaded",
         {true, false, true, false, true, false},
         true,
         kMVDriverPlanNothing,
         false,
         nullptr,
         false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MVDriverInstallPlan plan = MVDriverHelperPlanInstall(&c.facts, c.force);
        EXPECT_EQ(plan.outcome, c.outcome);
        EXPECT_EQ(plan.showUnsupportedSystemAlert, c.unsupportedAlert);
        if (c.outcome != kMVDriverPlanAsk) continue;
        EXPECT_EQ(plan.question.title, "Mirrovane 3® Driver Not Found");
        EXPECT_EQ(plan.question.text.rfind(c.textStart, 0), 0u) << plan.question.text;
        EXPECT_EQ(plan.question.text.find("%@"), std::string::npos);
        EXPECT_EQ(plan.question.defaultButton, "Yes");
        EXPECT_EQ(plan.question.alternateButton, "No");
        EXPECT_EQ(plan.installAudio, c.installAudio);
        EXPECT_EQ(plan.installDisplay, c.installDisplay);
    }
}

TEST(DriverHelperPlan, UpdateQuestion)
{
    struct Case {
        bool kernelAudio, display, userAudio;
        const char *textStart; // nullptr: nothing asked
        bool updateAudio, updateDisplay;
    } cases[] = {
        {false, false, false, nullptr, false, false},
        {false, false, true, "Mirrovane 3 needs to update your audio driver, macOS", true, false},
        {true, false, false, "Mirrovane 3 needs to update your audio driver. macOS", true, false},
        {true, false, true, "Mirrovane 3 needs to update your audio driver, macOS", true, false},
        {false, true, false, "Mirrovane 3 needs to update your extended desktop driver", false, true},
        {true, true, false, "Mirrovane 3 needs to update your drivers.", true, true},
        {false, true, true, "Mirrovane 3 needs to update your extended desktop driver", true, true},
        {true, true, true, "Mirrovane 3 needs to update your drivers.", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.kernelAudio << c.display << c.userAudio);
        MVDriverUpdatePlan plan = MVDriverHelperPlanUpdate(c.kernelAudio, c.display, c.userAudio);
        EXPECT_EQ(plan.ask, c.textStart != nullptr);
        if (!plan.ask) continue;
        EXPECT_EQ(plan.question.title, "Mirrovane 3® Driver Update Available");
        EXPECT_EQ(plan.question.text.rfind(c.textStart, 0), 0u) << plan.question.text;
        EXPECT_EQ(plan.question.defaultButton, "Update Now");
        EXPECT_EQ(plan.question.alternateButton, "Update Later");
        EXPECT_EQ(plan.updateAudio, c.updateAudio);
        EXPECT_EQ(plan.updateDisplay, c.updateDisplay);
    }
}

TEST(DriverVersions, DottedVersionsComparePartByPart)
{
    struct Case {
        const char *installed, *packaged;
        bool update;
    } cases[] = {
        {"1.5", "1.10", true}, // not 1.5 > 1.1 as decimal numbers
        {"1.10", "1.5", false},  {"1.1.9", "1.2.0", true}, {"1.2.0", "1.2.0", false},
        {"1.2", "1.2.0", false}, {"1.2.0", "1.2.1", true}, {"2.0", "1.99", false},
        {"1.9", "1.10", true},   {"", "1.0", false},       {"1.0", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.installed << " -> " << c.packaged);
        EXPECT_EQ(MVDriverHelperIsVersionUpdate(c.installed, c.packaged), c.update);
        if (c.installed[0] == '\0' || c.packaged[0] == '\0') continue;
        TWDictionary *installed = TWDictionaryWithCapacity(1);
        TWDictionary *packaged = TWDictionaryWithCapacity(1);
        TWString *a = TWStringWithCString(c.installed, uint32_t(strlen(c.installed)));
        TWString *b = TWStringWithCString(c.packaged, uint32_t(strlen(c.packaged)));
        TWDictionarySetObjectForKey(installed, a, TWSTR("CFBundleVersion"));
        TWDictionarySetObjectForKey(packaged, b, TWSTR("CFBundleVersion"));
        EXPECT_EQ(KEXTInstallerIsPackagedVersionNewer(installed, packaged), c.update);
        TWObjectRelease(a);
        TWObjectRelease(b);
        TWObjectRelease(installed);
        TWObjectRelease(packaged);
    }
    // A missing Info.plist or version is no update.
    TWDictionary *empty = TWDictionaryWithCapacity(0);
    EXPECT_FALSE(KEXTInstallerIsPackagedVersionNewer(nullptr, empty));
    EXPECT_FALSE(KEXTInstallerIsPackagedVersionNewer(empty, empty));
    TWObjectRelease(empty);
}

TEST(DriverHelperTexts, FailureAlertsNameProductAndSupport)
{
    MVDriverHelperSetSupportAddress("help@example.org");
    MVDriverAlert alert = MVDriverHelperInstallFailedAlert();
    EXPECT_EQ(alert.title, "Mirrovane 3® Driver Installation Failed");
    EXPECT_EQ(alert.text,
              "The Mirrovane 3 driver was not able to be installed.  Please contact help@example.org for "
              "assistance.");
    EXPECT_EQ(MVDriverHelperUnsupportedSystemAlert().text.find("%@"), std::string::npos);
    EXPECT_EQ(MVDriverHelperRemoveAudioAlert().defaultButton, "Cancel");
    EXPECT_EQ(MVDriverHelperRemoveAudioAlert().alternateButton, "Ok");
}

} // namespace
