# Sourced by the test-environment scripts. A pid alone does not name a
# process for long: once the process has ended and been reaped, the kernel
# gives its pid to a new one (pids wrap at /proc/sys/kernel/pid_max, 32768
# here, within minutes on a busy run). A pid together with its start time
# does.
#   start_time PID NAME   sets NAME to the process's start time (clock ticks
#                         since boot), or to "" when there is no such process
#   same_process PID START   true while PID is the process that started then
# Both read /proc themselves, without starting a process.
start_time() {
  local line="" fields
  printf -v "$2" '%s' ""
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 0
  # The name in parentheses may hold spaces; the start time is the 20th
  # field after it.
  read -ra fields <<<"${line##*) }"
  printf -v "$2" '%s' "${fields[19]:-}"
}
same_process() {
  local now
  [[ -n "$1" && -n "$2" ]] || return 1
  start_time "$1" now
  [[ "$now" == "$2" ]]
}
