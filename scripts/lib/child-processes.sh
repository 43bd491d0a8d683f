# Sourced by scripts that start long-running children.
#   kv_stop_process PID   asks PID to end (SIGTERM) and waits for it; after 20 s it is killed.
#                         PID must be a child of the calling shell; nothing happens for an empty
#                         PID or an ended process.
#   "${kv_parent_death[@]}" COMMAND...
#                         runs COMMAND with a parent-death signal (SIGTERM), so that it ends with
#                         the calling shell even when the shell is killed outright (SIGKILL) and
#                         its traps never run. Empty where util-linux's setpriv is missing.
kv_parent_death=()
command -v setpriv >/dev/null 2>&1 && kv_parent_death=(setpriv --pdeathsig TERM --)

kv_stop_process() {
  local pid=$1 waited=0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  # A hang guard only: the programs started here end within a second of SIGTERM.
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 200 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
