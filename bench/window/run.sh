#!/usr/bin/env bash
# Window figures: the real program beside a bare WebKitGTK window, measured in the same run.
#
#   bench/window/run.sh PROGRAM BARE
#
# PROGRAM is karvessa-vpn (run with KV_TRACE_STARTUP=1), BARE is bench_bare_webview. Both print
# "load-finished-ms N" on stderr (N = ms from process start to the first finished page load).
# Each start runs alone in its own D-Bus session (the program is single-instance through a bus
# name) and its own X server, with WEBKIT_DISABLE_COMPOSITING_MODE=1 and a fresh HOME/XDG_*
# folder:
#   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" run.sh --measure ...
# After the load has finished and KV_BENCH_IDLE seconds (default 5) of idling, the resident
# memory of the process and all its descendants (the WebKit web and network processes) is summed:
# VmRSS from /proc/PID/status and PSS from /proc/PID/smaps_rollup. Then it is killed. PSS splits
# shared library pages among all the processes that map them, so other WebKit programs running
# on the machine at the same time lower both PSS figures; RSS does not move with them.
# Also printed: when the web process was started, after the process start (the part of the load
# time spent before the page could begin to load), and the PSS of each process.
# The two programs take turns (KV_BENCH_RUNS rounds, default 5, after one warm-up round that is
# not counted). Services that the D-Bus daemon starts on the program's behalf (a Secret Service,
# for instance) are not descendants: they are listed per start, not added to the sums.
# The 1.3x goal is a figure to read, not a pass/fail test: the exit status is 0 either way.
set -euo pipefail

idle="${KV_BENCH_IDLE:-5}"
load_timeout=60

# ---- one start, inside its own D-Bus session and X server ----------------------------------------

# The PIDs of the process $1 and all its descendants, one a line.
descendants() {
  local -A children=()
  local status ppid pid
  for status in /proc/[0-9]*/status; do
    ppid=$(awk '/^PPid:/ {print $2; exit}' "$status" 2>/dev/null) || continue
    [ -n "$ppid" ] || continue
    pid=${status#/proc/}
    pid=${pid%/status}
    children[$ppid]+="$pid "
  done
  local queue=("$1") next
  while [ ${#queue[@]} -gt 0 ]; do
    next=${queue[0]}
    queue=("${queue[@]:1}")
    [ -d "/proc/$next" ] || continue
    echo "$next"
    for pid in ${children[$next]:-}; do queue+=("$pid"); done
  done
}

# "rss_kb pss_kb" of one process (0 0 when it has gone).
memory_of() {
  local rss pss
  rss=$(awk '/^VmRSS:/ {print $2; exit}' "/proc/$1/status" 2>/dev/null || true)
  pss=$(awk '/^Pss:/ {print $2; exit}' "/proc/$1/smaps_rollup" 2>/dev/null || true)
  echo "${rss:-0} ${pss:-0}"
}

comm_of() { cat "/proc/$1/comm" 2>/dev/null || echo "?"; }

# The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat).
start_ticks_of() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $20}'; }

# Processes of this start's session that are not the program's descendants: the services that
# the D-Bus daemon started for it (it hands them over to init). They are told apart by the fresh
# HOME of this start, which they inherit; the dbus-run-session above this script and everything
# under it (the bus daemon, xvfb-run, Xvfb, this script, the program) are left out.
session_services() {
  local home="$1" pid=$$ top="" p environ
  while [ "$pid" -gt 1 ]; do
    case "$(comm_of "$pid")" in dbus-run-sessio*) top=$pid ;; esac
    pid=$(awk '/^PPid:/ {print $2; exit}' "/proc/$pid/status" 2>/dev/null || echo 1)
  done
  local -A inside=()
  if [ -n "$top" ]; then for p in $(descendants "$top"); do inside[$p]=1; done; fi
  for environ in /proc/[0-9]*/environ; do
    p=${environ#/proc/}
    p=${p%/environ}
    [ -n "${inside[$p]:-}" ] && continue
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "HOME=$home"; then echo "$p"; fi
  done
  return 0
}

measure() {
  local kind="$1" binary="$2" log="$3" home="$HOME"
  KV_TRACE_STARTUP=1 "$binary" >/dev/null 2>"$log" &
  local pid=$!
  local ms="" waited=0
  while [ -z "$ms" ]; do
    ms=$(awk '/^load-finished-ms / {print $2; exit}' "$log")
    [ -n "$ms" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "measure: $kind exited before its page had loaded; its output:" >&2
      cat "$log" >&2
      return 1
    fi
    if [ "$waited" -ge $((load_timeout * 100)) ]; then
      echo "measure: $kind did not finish loading in ${load_timeout} s; its output:" >&2
      cat "$log" >&2
      kill -KILL "$pid" 2>/dev/null || true
      return 1
    fi
    sleep 0.01
    waited=$((waited + 1))
  done
  sleep "$idle"

  local pids rss_sum=0 pss_sum=0 procs="" rss pss p web_start="-"
  pids=$(descendants "$pid")
  for p in $pids; do
    read -r rss pss < <(memory_of "$p")
    rss_sum=$((rss_sum + rss))
    pss_sum=$((pss_sum + pss))
    procs+="$(comm_of "$p"):$(((pss + 512) / 1024))MB,"
    # When the web process was started, after the process start: the part of the load time
    # spent before the page could begin to load (10 ms steps).
    if [ "$web_start" = "-" ] && [ "$(comm_of "$p")" = "WebKitWebProces" ]; then
      web_start=$(( ($(start_ticks_of "$p") - $(start_ticks_of "$pid")) * 1000 / $(getconf CLK_TCK) ))
    fi
  done
  local services="" service_pids
  service_pids=$(session_services "$home")
  for p in $service_pids; do
    read -r rss pss < <(memory_of "$p")
    services+="$(comm_of "$p"):$(((pss + 512) / 1024))MB,"
  done

  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  # What is left (a web process that outlives the program, a stuck program) goes by its PID.
  for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
  wait "$pid" 2>/dev/null || true
  # The session's services end with it; those that linger are ended here by their PID.
  for p in $service_pids; do kill -TERM "$p" 2>/dev/null || true; done
  echo "measured $kind $ms $rss_sum $pss_sum $web_start ${procs%,} ${services%,}"
}

if [ "${1:-}" = "--measure" ]; then
  measure "$2" "$3" "$4"
  exit
fi

# ---- the driver ----------------------------------------------------------------------------------

if [ $# -ne 2 ]; then
  echo "usage: $0 PROGRAM BARE   (KV_BENCH_RUNS=5 KV_BENCH_IDLE=5)" >&2
  exit 2
fi
runs="${KV_BENCH_RUNS:-5}"
program=$(realpath "$1")
bare=$(realpath "$2")
self=$(realpath "$0")
for tool in dbus-run-session xvfb-run Xvfb; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kv-bench-window.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One start in a fresh session; prints its "measured ..." line.
one_start() {
  local kind="$1" binary="$2" round="$3"
  local home="$work/$kind-$round"
  mkdir -p "$home"/{config,data,cache,state,runtime}
  chmod 700 "$home/runtime"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XAUTHORITY \
    HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" \
    WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
    "$self" --measure "$kind" "$binary" "$home/stderr.log" 2>"$home/session.log" |
    grep '^measured ' || { echo "run.sh: the $kind start failed:" >&2; cat "$home/session.log" >&2; return 1; }
}

results="$work/results"
: >"$results"
# "measured KIND MS RSS_KB PSS_KB WEB_START_MS PROCS SERVICES" as one readable line.
show() {
  awk -v label="$1" '{
    printf "  %-8s %-7s load-finished %4d ms (web process started at %s ms)  RSS %6.1f MB  PSS %6.1f MB\n", label, $2, $3, $6, $4 / 1024, $5 / 1024
    printf "  %-8s %-7s   PSS by process: %s;  bus services, not counted: %s\n", "", "", $7, ($8 == "" ? "none" : $8)
  }'
}
echo "window figures: karvessa-vpn beside a bare WebKitGTK window; $runs rounds after one warm-up round,"
echo "each start in its own D-Bus session, X server and fresh HOME; memory read after ${idle} s idle"
for round in $(seq 0 "$runs"); do
  # The order changes from round to round, so that neither program always starts second.
  if [ $((round % 2)) -eq 0 ]; then order="program bare"; else order="bare program"; fi
  for kind in $order; do
    if [ "$kind" = program ]; then binary="$program"; else binary="$bare"; fi
    line=$(one_start "$kind" "$binary" "$round")
    if [ "$round" -eq 0 ]; then
      echo "$line" | show "warm-up"
    else
      echo "$line" | show "round $round"
      echo "$line" >>"$results"
    fi
  done
done

awk '
  function median(list, n,    i, j, t, a) {
    split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function row(name, format, a, b) {
    printf "%-34s " format " " format " %11.2fx\n", name, a, b, (b > 0 ? a / b : 0)
  }
  {
    k = $2; n[k]++
    ms[k] = ms[k] " " $3; rss[k] = rss[k] " " $4; pss[k] = pss[k] " " $5; web[k] = web[k] " " $6
    if ($3 + 0 > max[k]) max[k] = $3 + 0
  }
  END {
    for (k in n) {
      m[k] = median(ms[k], n[k]); w[k] = median(web[k], n[k])
      r[k] = median(rss[k], n[k]) / 1024; p[k] = median(pss[k], n[k]) / 1024
    }
    printf "\n%-34s %12s %12s %12s\n", "(n = " n["program"] " each)", "karvessa-vpn", "bare view", "program/bare"
    row("load-finished median (ms)", "%12.0f", m["program"], m["bare"])
    row("load-finished max (ms)", "%12.0f", max["program"], max["bare"])
    row("web process started at (ms)", "%12.0f", w["program"], w["bare"])
    row("RSS median (MB, with descendants)", "%12.1f", r["program"], r["bare"])
    row("PSS median (MB, with descendants)", "%12.1f", p["program"], p["bare"])
    t = m["program"] / m["bare"]; q = p["program"] / p["bare"]; v = r["program"] / r["bare"]
    printf "\ngoal, within 1.3x of the bare view: load time %.2fx: %s; memory PSS %.2fx: %s (RSS %.2fx: %s)\n", \
      t, (t <= 1.3 ? "met" : "NOT met"), q, (q <= 1.3 ? "met" : "NOT met"), v, (v <= 1.3 ? "met" : "NOT met")
  }' "$results"
