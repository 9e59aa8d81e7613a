// The test-environment scripts never signal a process by a pid that may by
// now name another. A pid alone names a process only until that process has
// ended and been reaped; then the kernel gives it to a new one, which on a
// busy run can be any test's program (an X client, a receiver, an X server).
//
// Each case runs in PID, mount and network namespaces of its own, with its
// own /tmp and /run, where the next pid can be chosen (/proc/sys/kernel/ns_last_pid):
// the script's process ends, a bystander takes its pid, and the script then
// does what it does at its end. The bystander must live on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Shell functions every case uses. take PID starts a bystander (sleep) whose
// pid is PID; gone PID waits until PID has ended; alive PID is true while PID
// runs (a zombie counts as ended); report says what became of the bystander.
const char *kPrelude = R"SH(
set -u
take() {
  local i
  for i in $(seq 100); do
    echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid
    sleep 1000 </dev/null >/dev/null 2>&1 &
    if [[ $! == "$1" ]]; then bystander=$!; return 0; fi
    kill -KILL $!
  done
  echo "pid $1 could not be taken"
  exit 98
}
gone() {
  local i
  for i in $(seq 400); do [[ -e /proc/$1 ]] || return 0; sleep 0.05; done
  echo "pid $1 did not end"
  exit 99
}
alive() {
  local line
  { read -r line </proc/"$1"/stat; } 2>/dev/null || return 1
  line=${line##*) }
  [[ ${line%% *} != Z ]]
}
report() {
  sleep 0.5
  if alive "$bystander"; then echo "bystander alive"; else echo "bystander signalled"; fi
}
export -f take gone alive
)SH";

struct Case {
    const char *name;
    const char *script;
};

const Case kCases[] = {
    {"the sound server's stop, after the server ended by itself",
     R"SH(
"$S/pulseaudio" start /tmp/pa >/dev/null || { echo "no sound server"; exit 96; }
server=$(cat /tmp/pa/pid)
kill -KILL "$server"
gone "$server"
take "$server"
"$S/pulseaudio" stop /tmp/pa
report
)SH"},
    // The watch that ends the server with its owner is held while the
    // server ends and its pid is taken, and let go before the owner ends.
    {"the sound server's watch of its owner, after the server ended",
     R"SH(
sleep 1000 </dev/null >/dev/null 2>&1 &
owner=$!
MV_PULSE_OWNER_PID=$owner "$S/pulseaudio" start /tmp/pa >/dev/null || { echo "no sound server"; exit 96; }
server=$(cat /tmp/pa/pid)
watch=$(pgrep -f ' [w]atcher ')
[[ -n "$watch" ]] || { echo "no watch"; exit 96; }
kill -STOP $watch
kill -KILL "$server"
gone "$server"
take "$server"
kill -CONT $watch
kill -KILL $owner
sleep 3
report
)SH"},
    {"the PipeWire stack's stop, after its pulse server ended by itself",
     R"SH(
"$S/pipewire" start /tmp/pw --without-session-manager >/dev/null || { echo "no PipeWire"; exit 96; }
server=$(cat /tmp/pw/pids/pipewire-pulse)
kill -KILL "$server"
gone "$server"
take "$server"
"$S/pipewire" stop /tmp/pw
report
)SH"},
    {"the X server script's end, after the server ended before its command",
     R"SH(
"$S/xvfb" bash -c 'kill -KILL $MV_XVFB_PID; gone $MV_XVFB_PID; take $MV_XVFB_PID; echo $bystander >/tmp/bystander' \
    2>/dev/null
bystander=$(cat /tmp/bystander 2>/dev/null) || { echo "no bystander"; exit 96; }
report
)SH"},
};

std::string Quote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

TEST(TestEnvironmentScripts, NeverSignalAProcessThatTookTheirProcessesPid) {
    if (geteuid() != 0) GTEST_SKIP() << "namespaces and ns_last_pid need root";
    const std::string scripts = std::string(MV_SOURCE_DIR) + "/scripts/test-env";
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // The scripts are copied out first: the checkout may be under /tmp.
        const std::string body = "mount -t tmpfs tmpfs /run && cp -r " + Quote(scripts) +
                                 " /run/test-env && mount -t tmpfs tmpfs /tmp || exit 97\nS=/run/test-env\n" +
                                 kPrelude + c.script;
        const std::string command =
            "unshare --pid --net --mount --fork --mount-proc bash -c " + Quote(body) + " 2>&1";
        std::string out;
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, count);
        const int status = pclose(pipe);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("bystander alive"), std::string::npos) << out;
    }
}

}  // namespace
