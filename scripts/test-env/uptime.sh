# Sourced by the test-environment scripts. uptime_cs NAME sets NAME to the
# centiseconds since boot, read by the shell itself. Unlike the wall clock
# (and bash's SECONDS, which follows it) it never steps: a machine whose
# clock was set forward mid-run had every wait give up at once.
uptime_cs() {
  local up _
  read -r up _ </proc/uptime
  printf -v "$1" '%d' "$((10#${up%.*} * 100 + 10#${up#*.}))"
}
