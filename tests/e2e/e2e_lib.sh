# Sourced by the end-to-end shell tests, inside their session (tests/e2e/session.py): a work
# folder, the processes the test starts (ended with it), and waits with a hang guard.
#   pids+=(PID)           a process to end when the test ends
#   kv_on_fail            a function the test may define, run by fail before it exits
#   fail TEXT             prints TEXT and the tails of the work folder's logs, exits 1
#   wait_for RE [FILE]    until a line of FILE (default $work/app.log) matches RE
#   wait_until WHAT CMD…  until CMD succeeds

# Generous: a cold sanitizer build on two busy cores starts slowly. A hang guard, not a measure.
guard=${KV_E2E_WAIT_S:-120}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")"; tail -n 40 "$log"; }
  done
  if declare -F kv_on_fail >/dev/null; then kv_on_fail || true; fi
  exit 1
}

wait_for() {
  local pattern=$1 file=${2:-$work/app.log} deadline=$((SECONDS + guard))
  until grep -qE "$pattern" "$file" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no line matching '$pattern' in $(basename "$file") within ${guard}s"
    sleep 0.1
  done
}

wait_until() {
  local what=$1 deadline=$((SECONDS + guard))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what: not within ${guard}s"
    sleep 0.1
  done
}
