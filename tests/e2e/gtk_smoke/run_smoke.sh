#!/usr/bin/env bash
# The window smoke test: the program's GTK backend on a virtual display (xvfb-run) in a D-Bus
# session of its own (dbus-run-session), with a stand-in tray panel (a StatusNotifierWatcher).
#
#   run_smoke.sh <smoke program> <close-request helper> <artifacts folder> <build type>
#
# Checks: the window "Karvessa VPN" appears at 420 x 720, no smaller than 360 x 560; the page comes from the embedded
# table and reaches the native side (a command round trip, a rejected unknown command, a call
# refused by the permission tables); an event reaches the page; the tray item registers with
# the panel and carries its tooltip; a close request hides the window; a second start shows it
# again and ends; the page's storage is there in the next run; with KV_DEV_SERVER=1 a debug build
# loads the page from the development server (here the test's own) and the bridge answers that
# origin, while any other build keeps its embedded page. A screenshot goes to the
# artifacts folder. Exit 77 (skipped) only when xvfb-run is missing.
set -euo pipefail

app=$1
close_request=$2
artifacts=$3
build_type=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KV_SMOKE_INSIDE:-}" ]; then
  if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "SKIPPED: xvfb-run is not installed (apt-get install --no-install-recommends xvfb xauth)"
    exit 77
  fi
  for tool in dbus-run-session xdotool xprop import gdbus /usr/bin/python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is missing (scripts/install-deps)"; exit 1; }
  done
  export KV_SMOKE_INSIDE=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$artifacts" "$work/run"
chmod 700 "$work/run"
export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export XDG_RUNTIME_DIR=$work/run
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export NO_AT_BRIDGE=1
# Under AddressSanitizer: leaks of the system libraries are suppressed (lsan.supp); every other
# check, and leak detection for this program's own memory, stays on. Ignored by other builds.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp:print_suppressions=0"
app_id=com.karvessavpn.desktop.smoke

fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")"; tail -n 40 "$log"; }
  done
  import -window root "$artifacts/gtk-smoke-failure.png" 2>/dev/null || true
  exit 1
}

# Waits up to $2 seconds (default 30) for a line matching the pattern $1 in file $3.
wait_for() {
  local pattern=$1 seconds=${2:-30} file=${3:-$work/app.log}
  for _ in $(seq $((seconds * 10))); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line matching '$pattern' in $(basename "$file") within ${seconds}s"
}

expect_line() {
  grep -qxF "$1" "$work/app.log" || fail "expected the line: $1"
}

visible_window() {
  xdotool search --onlyvisible --name '^Karvessa VPN$' 2>/dev/null | head -n 1
}

# The stand-in panel.
/usr/bin/python3 "$here/status_notifier_watcher.py" "$work/watcher.log" &
pids+=($!)
for _ in $(seq 50); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null |
    grep -q true && break
  sleep 0.1
done

# First run.
"$app" "$app_id" >"$work/app.log" 2>"$work/app-stderr.log" &
app_pid=$!
pids+=($app_pid)
wait_for '^READY$'
wait_for '^REPORT event '

expect_line 'REPORT loaded {"href":"karvessa://localhost/index.html","background":"rgb(16, 27, 46)"}'
expect_line 'REPORT roundtrip {"echo":"ping"}'
expect_line 'REPORT rejected "command no_such_command not found"'
expect_line 'REPORT refused "Command plugin:window|close not allowed by ACL"'
expect_line 'REPORT storage 1'
expect_line 'REPORT event {"n":1}'

window=$(visible_window)
[ -n "$window" ] || fail "no visible window named 'Karvessa VPN'"
geometry=$(xdotool getwindowgeometry "$window")
echo "$geometry" | grep -q 'Geometry: 420x720' || fail "window geometry: $geometry"
hints=$(xprop -id "$window" WM_NORMAL_HINTS)
echo "$hints" | grep -q 'minimum size: 360 by 560' || fail "window size hints: $hints"

# The tray item: registered with the panel, its tooltip (the item's title) set.
wait_for '^REGISTER ' 15 "$work/watcher.log"
read -r _ bus_name item_path < <(grep '^REGISTER ' "$work/watcher.log" | head -n 1)
title=$(gdbus call --session --dest "$bus_name" --object-path "$item_path" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title)
echo "$title" | grep -q 'Karvessa VPN — отключено' || fail "tray item title: $title"
grep -q 'no system tray' "$work/app-stderr.log" && fail "reported a missing tray although one runs"

sleep 0.5
import -window root "$artifacts/gtk-smoke.png" || fail "no screenshot"

# A close request hides the window; the program keeps running.
"$close_request" "$window"
wait_for '^CLOSE_PREVENTED$' 10
for _ in $(seq 50); do [ -z "$(visible_window)" ] && break; sleep 0.1; done
[ -z "$(visible_window)" ] || fail "the window is still visible after the close request"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended on a close request"

# A second start shows the running one's window and ends.
"$app" "$app_id" >"$work/second.log" 2>&1 || fail "the second start failed"
grep -qx HANDED_OVER "$work/second.log" || fail "the second start did not hand over"
for _ in $(seq 50); do [ -n "$(visible_window)" ] && break; sleep 0.1; done
[ -n "$(visible_window)" ] || fail "the second start did not bring the window back"

kill -TERM "$app_pid"
wait "$app_pid" || fail "the program ended with $?"
expect_line 'EXIT 0'

# Next run: the page's storage is still there.
"$app" "$app_id" >"$work/app.log" 2>"$work/app-stderr.log" &
app_pid=$!
pids+=($app_pid)
wait_for '^REPORT storage '
expect_line 'REPORT storage 2'
kill -TERM "$app_pid"
wait "$app_pid" || fail "the second run ended with $?"

# The development server: only a debug build follows KV_DEV_SERVER=1.
python3 - "$here/../../fixtures/web-smoke" "$work/http.port" >"$work/http.log" 2>&1 <<'PY' &
import functools, http.server, os, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
with open(sys.argv[2] + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + '.tmp', sys.argv[2])
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$work/http.port" ] && break; sleep 0.1; done
[ -s "$work/http.port" ] || fail "the test's page server did not start"
port=$(cat "$work/http.port")
KV_DEV_SERVER=1 KV_SMOKE_DEV_PORT=$port "$app" "$app_id" >"$work/app.log" 2>"$work/app-stderr.log" &
app_pid=$!
pids+=($app_pid)
wait_for '^REPORT listening '
if [ "$build_type" = Debug ]; then
  expect_line "REPORT loaded {\"href\":\"http://localhost:$port/index.html\",\"background\":\"rgb(16, 27, 46)\"}"
else
  expect_line 'REPORT loaded {"href":"karvessa://localhost/index.html","background":"rgb(16, 27, 46)"}'
fi
expect_line 'REPORT roundtrip {"echo":"ping"}'
expect_line 'REPORT refused "Command plugin:window|close not allowed by ACL"'
kill -TERM "$app_pid"
wait "$app_pid" || fail "the development server run ended with $?"

echo "PASS: gtk smoke (screenshot: $artifacts/gtk-smoke.png)"
