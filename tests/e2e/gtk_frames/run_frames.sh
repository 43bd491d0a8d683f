#!/usr/bin/env bash
# Only the page's main frame reaches the native side: the frames program on a virtual display of
# its own in a D-Bus session of its own (tests/e2e/session.py).
#
#   run_frames.sh <frames program>
#
# Checks: three iframes of the page (a sandboxed srcdoc frame, a srcdoc frame, an about:blank
# frame) post a profile save to their own message handler and are refused, none of them reaching
# the program's commands; the page's own profile save still arrives.
set -euo pipefail

app=$1
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KV_FRAMES_INSIDE:-}" ]; then
  export KV_FRAMES_INSIDE=1
  # A desktop session of its own: fresh HOME and XDG folders, its own display and bus, all ended
  # afterwards.
  exec /usr/bin/python3 "$here/../session.py" -- "$0" "$@"
fi

source "$here/../e2e_lib.sh"

export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/../gtk_smoke/lsan.supp:print_suppressions=0"

"$app" >"$work/app.log" 2>"$work/app-stderr.log" &
app_pid=$!
pids+=($app_pid)
wait_for '^READY$'
wait_for '^CALL frames_(done|error)'
grep -q '^CALL frames_error' "$work/app.log" && fail "the page failed"

# Every frame did post; none of the posts reached the program.
grep -qxF 'CALL frames_heard {"heard":["posted","posted","posted"]}' "$work/app.log" ||
  fail "the frames did not all post to their handler"
grep -q 'evil.example' "$work/app.log" && fail "a frame's call reached the program"
refused=$(grep -c "a message from a frame other than the page's own main frame was refused" \
  "$work/app-stderr.log" || true)
[ "$refused" -eq 3 ] || fail "expected 3 refused frame messages, saw $refused"
# The page itself still gets through.
grep -qxF 'CALL vpn_save_profile {"connectionUri":"vless://page@example.com:443","profileLabel":"page"}' \
  "$work/app.log" || fail "the page's own call did not arrive"

kill -TERM "$app_pid"
wait "$app_pid" || fail "the program ended with $?"
grep -qx 'EXIT 0' "$work/app.log" || fail "no orderly exit"
echo "PASS: gtk frames"
