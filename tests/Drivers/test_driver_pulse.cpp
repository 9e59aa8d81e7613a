// The driver helper and installer against a private PulseAudio server: the
// loopback driver is installed (module loaded), found up to date, updated
// from an older version and removed, as the user answers; the check at a
// program's start makes a missing sink for the session and undoes only that,
// leaving one that another running program made for its own session to it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "Drivers/Drivers.h"
#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/loopback_sink_maker.h"
#include "capture/pulse_test_server.h"
#include "twfoundation/logger/TWLog.h"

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
    std::string titles;
    for (const auto &alert : answers_.shown) titles += alert.title + " / " + alert.text + "\n";
    ASSERT_EQ(answers_.shown.size(), 2u) << titles;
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

// The check at a program's start makes the loopback sink for this session
// only when it is missing, and takes away only what it made; a sink of
// another module holding the name is a failure the user is told of.
TEST_F(DriverPulseTest, StartupCheckMakesAMissingSinkAndUndoesOnlyThat)
{
    struct Case {
        const char *name;
        const char *before; // pactl load-module arguments, or none
        int32_t result;
        bool loopbackRunning; // our sink, after the check
        const char *alert;    // the one alert shown, or none
        bool loadedAfterUndo;
    } cases[] = {
        {"missing", nullptr, kMVDriverStartupAudioMade, true, nullptr, false},
        {"present", "module-null-sink sink_name=Mirrovane", kMVDriverStartupAudioPresent, true, nullptr, true},
        {"name taken by another module", "module-remap-sink sink_name=Mirrovane master=speakers",
         kMVDriverStartupAudioFailed, false, "Mirrovane 3® Driver Installation Failed", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<PulseTestServer>(
            std::vector<std::string>{"module-null-sink sink_name=speakers"});
        ASSERT_TRUE(server_->ok());
        answers_.shown.clear();
        if (c.before != nullptr) Pactl(std::string("load-module ") + c.before);
        const std::string modulesBefore = Pactl("list short modules");

        MVDriverStartup startup = MVDriverHelperCheckDriversAtStartup();
        EXPECT_EQ(startup.audio, c.result);
        EXPECT_EQ(MVDriverHelperAudioUserDriverExistsInSystem(), c.loopbackRunning) << Pactl("list short sinks");
        std::string titles;
        for (const auto &alert : answers_.shown) titles += alert.title + "\n";
        EXPECT_EQ(titles, c.alert != nullptr ? std::string(c.alert) + "\n" : std::string());
        // Nothing is kept for the server's next start.
        const std::string home = PulseTestServer::Quote(server_->Home());
        EXPECT_EQ(PulseTestServer::Run("grep -rl Mirrovane " + home + " 2>/dev/null"), "");

        MVDriverHelperUndoStartupCheck(&startup);
        EXPECT_EQ(SinkLoaded(), c.loadedAfterUndo);
        EXPECT_EQ(Pactl("list short modules"), modulesBefore) << "the server is as the check found it";
        MVDriverHelperUndoStartupCheck(&startup); // again: nothing more goes
        EXPECT_EQ(Pactl("list short modules"), modulesBefore);
    }
}

// A sound server that restarts (or the first one of a program started before
// any answered): the check made again makes the sink for the session when
// that server lacks it, and the end takes away only a sink this program made
// in the server then running, never one the server loaded itself, also when
// the end comes before the check (the number of the module this program made
// now belongs to the restarted server's own sink).
TEST_F(DriverPulseTest, CheckAgainFollowsTheServerThatRuns)
{
    const std::vector<std::string> plain{"module-null-sink sink_name=speakers"};
    const std::vector<std::string> withItsOwnSink{
        "module-null-sink sink_name=speakers",
        "module-null-sink sink_name=Mirrovane sink_properties=mirrovane.driver.version=1.0"};
    struct Case {
        const char *name;
        const std::vector<std::string> *restartWith; // none: the same server, not restarted
        bool checkedAgain;
        int32_t result;
        bool loadedAfterUndo;
    } cases[] = {
        {"the server restarted without it", &plain, true, kMVDriverStartupAudioMade, false},
        {"the server restarted with a sink of its own", &withItsOwnSink, true, kMVDriverStartupAudioPresent,
         true},
        {"the server restarted with a sink of its own, not checked again", &withItsOwnSink, false,
         kMVDriverStartupAudioMade, true},
        {"the same server, the sink still there", nullptr, true, kMVDriverStartupAudioMade, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<PulseTestServer>(plain);
        ASSERT_TRUE(server_->ok());
        MVDriverStartup startup = MVDriverHelperCheckDriversAtStartup();
        ASSERT_EQ(startup.audio, kMVDriverStartupAudioMade);
        const uint32_t made = startup.audioModule;
        if (c.restartWith != nullptr) {
            ASSERT_TRUE(server_->Kill());
            EXPECT_FALSE(MVDriverHelperCheckAudioDriverAgain(&startup)) << "no server to make it in";
            ASSERT_TRUE(server_->StartAgain(*c.restartWith));
        }
        const std::string modulesBefore = Pactl("list short modules");
        if (c.checkedAgain) {
            EXPECT_TRUE(MVDriverHelperCheckAudioDriverAgain(&startup));
        } else {
            ASSERT_NE(modulesBefore.find(std::to_string(made) + "\tmodule-null-sink\tsink_name=Mirrovane"),
                      std::string::npos)
                << "the server's own sink is not module " << made << ":\n"
                << modulesBefore;
        }
        EXPECT_EQ(startup.audio, c.result);
        EXPECT_TRUE(SinkLoaded());
        EXPECT_TRUE(answers_.shown.empty());
        MVDriverHelperUndoStartupCheck(&startup);
        EXPECT_EQ(SinkLoaded(), c.loadedAfterUndo) << Pactl("list short sinks");
        if (c.restartWith != nullptr) {
            EXPECT_EQ(Pactl("list short modules"), modulesBefore) << "the restarted server is as it started";
        }
    }
}

// A loopback sink that another running program made for its own session
// (marked as this program marks its own) belongs to that program: the check
// at the start, or made again after the server restarted, finds it present,
// does not take it as this program's, and the end leaves it loaded.
TEST_F(DriverPulseTest, SinkAnotherRunningProgramMadeIsLeftToIt)
{
    const std::vector<std::string> plain{"module-null-sink sink_name=speakers"};
    struct Case {
        const char *name;
        bool ourNumber;    // the mark names this program's process number (another namespace's program)
        bool afterRestart; // made while the server restarted, after this program made its own
    } cases[] = {
        {"made before the start", false, false},
        {"made before the start, its number the same as ours", true, false},
        {"made in the restarted server, checked again", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The last server ends first: each gives back the environment it
        // found, and one ended after the next started would point HOME at
        // its removed folder again.
        server_.reset();
        server_ = std::make_unique<PulseTestServer>(plain);
        ASSERT_TRUE(server_->ok());
        answers_.shown.clear();
        MVDriverStartup startup{kMVDriverStartupAudioPresent, UINT32_MAX};
        if (c.afterRestart) {
            startup = MVDriverHelperCheckDriversAtStartup();
            ASSERT_EQ(startup.audio, kMVDriverStartupAudioMade);
            ASSERT_TRUE(server_->Kill());
            ASSERT_TRUE(server_->StartAgain());
        }
        LoopbackSinkMaker maker(kMVLoopbackAudioDriverVersion, c.ourNumber ? getpid() : 0);
        ASSERT_TRUE(maker.ok()) << maker.why();
        const std::string modulesBefore = Pactl("list short modules");
        ASSERT_NE(modulesBefore.find("mirrovane.session=" + maker.mark()), std::string::npos)
            << modulesBefore;

        if (c.afterRestart)
            EXPECT_TRUE(MVDriverHelperCheckAudioDriverAgain(&startup));
        else
            startup = MVDriverHelperCheckDriversAtStartup();
        EXPECT_EQ(startup.audio, kMVDriverStartupAudioPresent) << "taken as this program's";
        EXPECT_EQ(startup.audioModule, UINT32_MAX) << "recorded as this program's to unload";
        EXPECT_TRUE(answers_.shown.empty());
        EXPECT_EQ(Pactl("list short modules"), modulesBefore) << "the check changed the server";

        MVDriverHelperUndoStartupCheck(&startup);
        EXPECT_EQ(kill(maker.pid(), 0), 0) << "the maker still runs";
        EXPECT_EQ(Pactl("list short modules"), modulesBefore) << "the end took the other program's sink away";
    }
}

// The check made again in the audio back end's server callback, on a server
// that hangs (stopped while it answered): destroying the back end ends the
// check's wait for the server, so the end of a program is not held by the
// check's own time-out.
TEST_F(DriverPulseTest, CheckAgainGivesUpWhenTheBackEndCloses)
{
    struct Lines {
        std::mutex mutex;
        std::string text;
        static void Callback(TWLogLevel, const char *, const char *message, void *context)
        {
            auto *self = static_cast<Lines *>(context);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->text += std::string(message) + "\n";
        }
    } lines;
    struct Check {
        std::string pid;
        std::mutex mutex;
        std::condition_variable changed;
        bool stopped = false, done = false, made = true;
        std::string why;
        MVDriverStartup startup{kMVDriverStartupAudioMade, UINT32_MAX};
        static void Callback(MVAudioCapturePulse *capture, MVAudioCapturePulseServerState state,
                             void *context)
        {
            auto *self = static_cast<Check *>(context);
            if (state != kMVAudioCapturePulseServerAnswers) return;
            PulseTestServer::Run("kill -STOP " + self->pid);
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->stopped = true;
                self->changed.notify_all();
            }
            std::string why;
            bool made = MVDriverHelperCheckAudioDriverAgain(&self->startup,
                                                            MVAudioCapturePulseGetClosingFlag(capture), &why);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->made = made;
            self->why = why;
            self->done = true;
            self->changed.notify_all();
        }
    } check;
    check.pid = PulseTestServer::Run("cat " + PulseTestServer::Quote(server_->dir() + "/server/pid"));
    ASSERT_FALSE(check.pid.empty());
    MVAudioCapturePulse *capture = MVAudioCapturePulseCreate();
    ASSERT_TRUE(MVAudioCapturePulseIsConnected(capture));
    TWLogEnableCallbackOutput(Lines::Callback, &lines);
    MVAudioCapturePulseSetServerCallback(capture, Check::Callback, &check);
    {
        std::unique_lock<std::mutex> lock(check.mutex);
        ASSERT_TRUE(check.changed.wait_for(lock, std::chrono::seconds(30), [&] { return check.stopped; }))
            << "the callback did not hear that the server answers";
    }
    MVAudioCapturePulseDestroy(capture);
    PulseTestServer::Run("kill -CONT " + check.pid);
    TWLogEnableCallbackOutput(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(check.mutex);
    EXPECT_TRUE(check.done) << "the destroy returned before the callback";
    EXPECT_FALSE(check.made);
    EXPECT_EQ(check.why, "the sound server does not answer");
    std::lock_guard<std::mutex> logLock(lines.mutex);
    EXPECT_EQ(lines.text.find("did not answer within"), std::string::npos) << lines.text;
}

// The installed sink comes back when the sound server restarts (as at a new
// login): the installer leaves a drop-in in the user's configuration, which
// keeps what the user had there; removing the driver takes it out again.
TEST(DriverPulseSession, LoopbackSinkSurvivesARestartUntilRemoved)
{
    PulseTestServer server{PulseTestServer::Session{}};
    ASSERT_TRUE(server.ok());
    const std::string script = server.Home() + "/.config/pulse/default.pa";
    const std::string dropIn = server.Home() + "/.config/pipewire/pipewire-pulse.conf.d/mirrovane-loopback.conf";
    // A script of the user's own, which must survive.
    PulseTestServer::Run("printf '.include /etc/pulse/default.pa\\nload-module module-null-sink sink_name=mine\\n' > " +
                         PulseTestServer::Quote(script));
    ASSERT_TRUE(KEXTInstallerInstallDriverWithName(kMVLoopbackAudioDriverName, nullptr, kMVAudioDriverFolder));
    EXPECT_TRUE(SinkLoaded());
    EXPECT_NE(PulseTestServer::Run("cat " + PulseTestServer::Quote(dropIn)).find("module-null-sink sink_name=Mirrovane"),
              std::string::npos);
    // Installing again keeps one block.
    ASSERT_TRUE(KEXTInstallerInstallDriverWithName(kMVLoopbackAudioDriverName, nullptr, kMVAudioDriverFolder));
    EXPECT_EQ(PulseTestServer::Run("grep -c 'sink_name=Mirrovane' " + PulseTestServer::Quote(script)), "1");

    ASSERT_TRUE(server.Restart());
    EXPECT_TRUE(SinkLoaded());
    EXPECT_NE(Pactl("list short sinks").find("mine"), std::string::npos);
    bool installed = false;
    char version[32];
    ASSERT_TRUE(KEXTInstallerGetInstalledDriver(kMVLoopbackAudioDriverName, &installed, version, sizeof(version)));
    EXPECT_TRUE(installed);
    EXPECT_STREQ(version, kMVLoopbackAudioDriverVersion);

    EXPECT_TRUE(KEXTInstallerRemoveDriverWithName(kMVLoopbackAudioDriverName, kMVAudioDriverFolder));
    EXPECT_FALSE(SinkLoaded());
    EXPECT_EQ(PulseTestServer::Run("cat " + PulseTestServer::Quote(script)),
              ".include /etc/pulse/default.pa\nload-module module-null-sink sink_name=mine");
    EXPECT_EQ(PulseTestServer::Run("ls " + PulseTestServer::Quote(dropIn) + " 2>/dev/null"), "");
    ASSERT_TRUE(server.Restart());
    EXPECT_FALSE(SinkLoaded());
}

// Without a script of the user's, the installer makes one that runs the
// system's first, and removing the driver deletes it again.
TEST(DriverPulseSession, ScriptMadeForTheSinkGoesWithIt)
{
    PulseTestServer server{PulseTestServer::Session{}};
    ASSERT_TRUE(server.ok());
    const std::string script = server.Home() + "/.config/pulse/default.pa";
    ASSERT_TRUE(KEXTInstallerInstallDriverWithName(kMVLoopbackAudioDriverName, nullptr, kMVAudioDriverFolder));
    ASSERT_TRUE(server.Restart());
    EXPECT_TRUE(SinkLoaded());
    // The system's script ran too: its sinks and modules are there.
    EXPECT_NE(Pactl("list short modules").find("module-always-sink"), std::string::npos);
    EXPECT_TRUE(KEXTInstallerRemoveDriverWithName(kMVLoopbackAudioDriverName, kMVAudioDriverFolder))
        << Pactl("list short modules") << "\n" << Pactl("list short sinks");
    EXPECT_EQ(PulseTestServer::Run("ls " + PulseTestServer::Quote(script) + " 2>/dev/null"), "");
}

TEST(DriverNoServer, NothingInstalledNothingRunning)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/mirrovane-test", 1);
    EXPECT_FALSE(MVDriverHelperAudioUserDriverExistsInSystem());
    EXPECT_FALSE(MVDriverHelperIsAudioDriverRunning());
    EXPECT_FALSE(MVDriverHelperIsAudioUserDriverUpdateNeeded());
    EXPECT_FALSE(
        KEXTInstallerInstallDriverWithName(kMVLoopbackAudioDriverName, nullptr, kMVAudioDriverFolder));
    // The start-up check asks nothing of a user who has no sound server.
    Answers answers;
    MVDriverHelperSetAlertHandler(Answers::Handler, &answers);
    MVDriverStartup startup = MVDriverHelperCheckDriversAtStartup();
    MVDriverHelperSetAlertHandler(nullptr, nullptr);
    EXPECT_EQ(startup.audio, kMVDriverStartupAudioNoServer);
    EXPECT_TRUE(answers.shown.empty());
    EXPECT_FALSE(MVDriverHelperHasPromptedForDrivers());
}

} // namespace
