#!/usr/bin/env bash
# Footprint of the running program, quellstow and all its WebKit processes together, on a private
# desktop (Xvfb, openbox, xcompmgr and a session bus), started as a new user would, the pointer
# away from the island, each figure beside its floor: a bare WebKitGTK window made like the
# island (support/bare_webview.cpp: RGBA visual, transparent page, 480x400 at the top centre,
# the environment quellstow gives its web processes), on a second private desktop in the same
# 60 s, or, for memory, alone:
#   cold: the first start, with empty caches (no shader or WebKit cache yet); after a settle of
#         70 s, the CPU used over 60 s with no session and the program's own wake-ups, then
#         the memory;
#   warm: a second start with the caches the first one left; the same figures, beside the bare
#         window with a static page;
#   session: then one working session (a prompt sent to the hook server), whose clock ticks on
#         the island, and the CPU over 60 s again, three rounds (QS_BENCH_SESSION_ROUNDS), each
#         beside the bare window showing the same pulses and a clock (bare_webview --pulse); the
#         medians; each process's wake-ups a second show how often it draws;
#   memory floor: the bare window with the pulse page alone, after the same settle;
#   quiet sessions: a third start; after the settle, the web process's CPU and its main thread's
#         wake-ups over 60 s with no session, then with 100 sessions at rest: each sent a prompt,
#         then their Stops 0.2 s apart, measured from 10 s after the last one (the minute in
#         which their rows turn idle).
#   follow the cursor: a start with "monitor": "cursor" on two monitors (RandR monitors of the
#         one screen) and the pointer still, no session: after the settle, the CPU over 60 s and
#         the wake-ups of the island watchdog's thread, which looks at the pointer on a clock
#         there (a program's warp of the pointer moves no device, so no input tells of it).
# Memory is USS (Private_Clean + Private_Dirty: what ending the program would give back) and PSS
# (shared pages divided among their users: depends on what else runs) beside it.
# Targets: idle at most 0.10 % of one core and 0.1 wake-ups a second in the program; with the
# session at most 0.8x the bare pulse window; warm USS at most 1.05x the bare pulse window's;
# following the cursor with the pointer still, at most one look at the pointer a second, which
# wakes the watchdog twice (its clock, then the X server's answer): about 2 wake-ups a second.
# A bench on a shared machine is noisy: the load (uptime) is printed with the figures.
# QS_BENCH_ONLY=session: one start and the session's rounds alone; QS_BENCH_ONLY=quiet: the quiet
# sessions alone.
set -euo pipefail
# On a desktop of its own (Xvfb, openbox, xcompmgr, a session bus) from scripts/desktop-session.
if [ "${QS_DESKTOP_SESSION:-}" != x,wm,compositor,bus ]; then
  exec "$(dirname "$0")/../scripts/desktop-session" -- bash "$0" "$@"
fi
build=${1:-build}
# 70 s: past the start's one-off work (the page's load and clean-up, the first update check 60 s
# after the start), so the idle figure is the program's steady state.
settle=${QS_BENCH_SETTLE_SECONDS:-70}
idle=${QS_BENCH_IDLE_SECONDS:-60}
rounds=${QS_BENCH_SESSION_ROUNDS:-3}
only=${QS_BENCH_ONLY:-}  # "session": the session's rounds alone (no idle starts, no memory); "quiet",
# "cursor": that case alone
source "$(dirname "$0")/support/app.sh"
hz=$(getconf CLK_TCK)


# cpu LABEL: the CPU of the whole family over $idle seconds, each process's share beside it, and
# the wake-ups of quellstow's own process; the floor's family ($floor_pid, when it runs) in the
# same seconds. Sets $pct, $wakes (a second) and $floor_pct.
cpu() {
  local procs floor_procs=() before=() after=() total_before total_after fb=0 fa=0 wb wa
  procs=($(family))
  [ -z "${floor_pid:-}" ] || floor_procs=($(family "$floor_pid"))
  # Each process's own line, the floor's too (marked): its CPU and its wake-ups a second (read
  # around the figures, over the seconds between the reads).
  local all=("${procs[@]}" "${floor_procs[@]}") wakes_before=() wakes_after=() t0 t1
  t0=$(date +%s.%N)
  for p in "${all[@]}"; do wakes_before+=("$(wakeups "$p")"); done
  wb=$(wakeups "$qs")
  for p in "${all[@]}"; do before+=("$(ticks "$p")"); done
  total_before=$(ticks "${procs[@]}")
  [ ${#floor_procs[@]} = 0 ] || fb=$(ticks "${floor_procs[@]}")
  sleep "$idle"
  total_after=$(ticks "${procs[@]}")
  [ ${#floor_procs[@]} = 0 ] || fa=$(ticks "${floor_procs[@]}")
  for p in "${all[@]}"; do after+=("$(ticks "$p")"); done
  wa=$(wakeups "$qs")
  for p in "${all[@]}"; do wakes_after+=("$(wakeups "$p")"); done
  t1=$(date +%s.%N)
  # The window's process and the floor's: their CPU, and how often their display link (WebKit's
  # VBlankMonitor thread) woke: the frames they were asked for.
  ui_pct=$(awk -v a="${after[0]}" -v b="${before[0]}" -v hz="$hz" -v t="$idle" 'BEGIN { printf "%.2f", (a - b) * 100 / (hz * t) }')
  vblank=$(thread_rate "${all[0]}" VBlankMonitor "${wakes_before[0]}" "${wakes_after[0]}" "$t0" "$t1")
  floor_ui_pct="" floor_vblank=""
  if [ ${#floor_procs[@]} -gt 0 ]; then
    local f=${#procs[@]}
    floor_ui_pct=$(awk -v a="${after[$f]}" -v b="${before[$f]}" -v hz="$hz" -v t="$idle" 'BEGIN { printf "%.2f", (a - b) * 100 / (hz * t) }')
    floor_vblank=$(thread_rate "${all[$f]}" VBlankMonitor "${wakes_before[$f]}" "${wakes_after[$f]}" "$t0" "$t1")
  fi
  for i in "${!all[@]}"; do
    local name; name=$(cat /proc/"${all[$i]}"/comm 2>/dev/null || echo gone)
    [ "$i" -lt "${#procs[@]}" ] || name="floor $name"
    awk -v n="$name" -v a="${after[$i]}" -v b="${before[$i]}" -v hz="$hz" -v t="$idle" \
        -v w="$(wakeups_between "${wakes_before[$i]}" "${wakes_after[$i]}")" -v s="$t0" -v e="$t1" \
        -v top="$(busiest_threads "${all[$i]}" "${wakes_before[$i]}" "${wakes_after[$i]}" "$t0" "$t1")" \
        'BEGIN { printf "  %-24s %.2f%%, %.1f wake-ups/s (%s)\n", n, (a - b) * 100 / (hz * t), w / (e - s), top }'
  done
  pct=$(awk -v a="$total_after" -v b="$total_before" -v hz="$hz" -v t="$idle" \
      'BEGIN { printf "%.2f", (a - b) * 100 / (hz * t) }')
  wakes=$(awk -v n="$(wakeups_between "$wb" "$wa")" -v t="$idle" 'BEGIN { printf "%.2f", n / t }')
  floor_pct=$(awk -v a="$fa" -v b="$fb" -v hz="$hz" -v t="$idle" \
      'BEGIN { printf "%.2f", (a - b) * 100 / (hz * t) }')
  echo "$1: $pct% of one core over ${idle}s, $wakes wake-ups/s in the program$( [ ${#floor_procs[@]} = 0 ] || echo ", floor $floor_pct%"); load: $(uptime | sed 's/.*load/load/')"
}

# start_floor [--pulse]: the bare window on a second private desktop; sets $floor_pid.
# stop_floor: ends it and its desktop.
start_floor() {
  rm -f "$work/floor.pid"
  "$(dirname "$0")/../scripts/desktop-session" -- bash "$(dirname "$0")/support/floor.sh" \
    "$work/floor.pid" "$bare" "$@" >"$work/floor_log" 2>&1 &
  floor_session=$!
  pids+=($floor_session)
  for _ in $(seq 600); do [ -s "$work/floor.pid" ] && break; sleep 0.1; done
  [ -s "$work/floor.pid" ] || { echo "footprint: the bare window never showed"; cat "$work/floor_log"; exit 1; }
  floor_pid=$(cat "$work/floor.pid")
}
stop_floor() {
  local p
  for p in $(family "$floor_pid"); do kill "$p" 2>/dev/null || true; done
  wait "$floor_session" 2>/dev/null || true
  floor_pid=""
}

# memory LABEL: USS and PSS of each process of the family and of all of them; sets $uss, $dirty
# and $pss (KiB). USS is split into its dirty part (heap, stacks, relocated data: the process's
# own) and its clean part (mostly library code that no other process has mapped: the same
# program counts less here while another WebKit program runs).
memory() {
  local total_dirty=0 total_clean=0 total_pss=0
  for p in $(family); do
    [ -r /proc/"$p"/smaps_rollup ] || continue
    local d c s
    read -r d c s < <(awk '/^Private_Dirty:/ {d = $2} /^Private_Clean:/ {c = $2} /^Pss:/ {s = $2}
                           END {print d + 0, c + 0, s + 0}' /proc/"$p"/smaps_rollup)
    total_dirty=$((total_dirty + d)); total_clean=$((total_clean + c)); total_pss=$((total_pss + s))
    awk -v n="$(cat /proc/"$p"/comm)" -v d="$d" -v c="$c" -v s="$s" \
      'BEGIN { printf "  %-18s USS %6.1f MiB (dirty %5.1f, clean %5.1f)  PSS %6.1f MiB\n", n, (d + c) / 1024, d / 1024, c / 1024, s / 1024 }'
  done
  awk -v l="$1" -v d="$total_dirty" -v c="$total_clean" -v s="$total_pss" \
    'BEGIN { printf "%s: USS %.1f MiB (dirty %.1f, clean %.1f), PSS %.1f MiB\n", l, (d + c) / 1024, d / 1024, c / 1024, s / 1024 }'
  uss=$((total_dirty + total_clean)) dirty=$total_dirty pss=$total_pss
}

# busiest_threads PID BEFORE AFTER START END: the process's three threads that woke most often
# in between, each with its wake-ups a second ("name 60.1/s").
busiest_threads() {
  local pid=$1 s=$4 e=$5
  awk 'NR == FNR {before[$1] = $2; next} {print $2 - ($1 in before ? before[$1] : 0), $1}' \
      <(echo "$2") <(echo "$3") | sort -rn | head -3 | while read -r n tid; do
    printf '%s %.1f/s, ' "$(cat /proc/"$pid"/task/"$tid"/comm 2>/dev/null || echo gone)" \
      "$(awk -v n="$n" -v s="$s" -v e="$e" 'BEGIN { print n / (e - s) }')"
  done | sed 's/, $//'
}
# thread_rate PID NAME BEFORE AFTER START END: the wake-ups a second of the process's threads
# named NAME, in between.
thread_rate() {
  local pid=$1 name=$2 n=0 tid count
  while read -r tid count; do
    [ "$(cat /proc/"$pid"/task/"$tid"/comm 2>/dev/null)" = "$name" ] && n=$((n + count))
  done < <(awk 'NR == FNR {before[$1] = $2; next} {print $1, $2 - ($1 in before ? before[$1] : 0)}' \
             <(echo "$3") <(echo "$4"))
  awk -v n="$n" -v s="$5" -v e="$6" 'BEGIN { printf "%.1f", n / (e - s) }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

idle_case() {  # LABEL: settle, CPU over $idle seconds, memory
  xdotool mousemove 100 900  # away from the island
  sleep "$settle"
  cpu "$1 idle CPU, no session, pointer away"
  idle_pct=$pct idle_wakes=$wakes idle_floor=$floor_pct
  [ -n "${floor_pid:-}" ] && stop_floor
  memory "$1 memory"
}

# web_cpu LABEL: over $idle seconds, the CPU of the web processes (the page's script, style,
# layout and drawing) and the wake-ups of their main threads, where the page's timers run; and
# the whole family's CPU. Sets $web_pct, $web_wakes and $pct.
web_cpu() {
  local procs webs p t0 t1 wb=0 wa=0 tb ta fb fa
  procs=($(family))
  webs=($(web_processes "${procs[@]}"))
  main_wakes() { local n=0; for p in "${webs[@]}"; do n=$((n + $(wakeups_between "" "$(wakeups "$p" | grep "^$p ")"))); done; echo $n; }
  t0=$(date +%s.%N); wb=$(main_wakes); tb=$(ticks "${webs[@]}"); fb=$(ticks "${procs[@]}")
  sleep "$idle"
  fa=$(ticks "${procs[@]}"); ta=$(ticks "${webs[@]}"); wa=$(main_wakes); t1=$(date +%s.%N)
  web_pct=$(awk -v a="$ta" -v b="$tb" -v hz="$hz" -v t="$idle" 'BEGIN { printf "%.2f", (a - b) * 100 / (hz * t) }')
  pct=$(awk -v a="$fa" -v b="$fb" -v hz="$hz" -v t="$idle" 'BEGIN { printf "%.2f", (a - b) * 100 / (hz * t) }')
  web_wakes=$(awk -v a="$wa" -v b="$wb" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.2f", (a - b) / (e - s) }')
  echo "$1: web process $web_pct% of one core, its main thread $web_wakes wake-ups/s; all $pct%; load: $(uptime | sed 's/.*load/load/')"
}

# quiet_case: a start of its own, no session and then 100 sessions at rest after their turns.
quiet_case() {
  start_quellstow "$build" || exit 1
  xdotool mousemove 100 900  # away from the island
  sleep "$settle"
  web_cpu "no session, pointer away"
  local none_web=$web_pct none_wakes=$web_wakes none_all=$pct token i status
  token=$(hook_token)
  # turn_event I EVENT MEMBERS: one hook event of the Ith session.
  turn_event() {
    local id=5b3a3b9e-0f6f-4c53-9a5e-quiet0000$1
    status=$(post_hook "$token" "{\"session_id\": \"$id\", \"transcript_path\": \"$work/home/$id.jsonl\",
      \"cwd\": \"$work/home/p$1\", \"permission_mode\": \"default\", \"hook_event_name\": \"$2\", $3}")
    [ "$status" = 204 ] || { echo "footprint: the hook server answered $status to a $2"; exit 1; }
  }
  for i in $(seq -w 100); do turn_event "$i" UserPromptSubmit "\"prompt\": \"Run the tests of part $i\""; done
  for i in $(seq -w 100); do
    turn_event "$i" Stop "\"stop_hook_active\": false, \"last_assistant_message\": \"All done.\", \"background_tasks\": []"
    sleep 0.2
  done
  sleep 10  # the page takes in the last states (a delivery each 50 ms at most)
  web_cpu "100 sessions at rest after their turns, pointer away"
  stop_quellstow
  quiet_line="web process with 100 sessions at rest: $web_pct% of one core, its main thread $web_wakes wake-ups/s (all processes $pct%); with none: $none_web%, $none_wakes/s (all $none_all%) (target <= 0.2%)"
}
# The watchdog following the cursor over two monitors, nothing moving. Sets $cursor_line.
cursor_case() {
  start_quellstow "$build" '"monitor": "cursor"' || exit 1
  xrandr --setmonitor QS-LEFT 960/254x1080/286+0+0 screen >/dev/null
  xrandr --setmonitor QS-RIGHT 960/254x1080/286+960+0 none >/dev/null
  xdotool mousemove 100 900
  sleep "$settle"
  local wb wa t0 t1 rate
  t0=$(date +%s.%N); wb=$(wakeups "$qs")
  cpu "idle CPU, no session, \"Follow the cursor\" on two monitors, pointer still"
  wa=$(wakeups "$qs"); t1=$(date +%s.%N)
  rate=$(thread_rate "$qs" island-watchdog "$wb" "$wa" "$t0" "$t1")
  cursor_line="\"Follow the cursor\" on two monitors, pointer still, no session: $pct% of one core, $wakes wake-ups/s in the program, $rate/s in the island watchdog (target: one look a second, about 2/s)"
  stop_quellstow
  xrandr --delmonitor QS-RIGHT >/dev/null
  xrandr --delmonitor QS-LEFT >/dev/null
}
if [ "$only" = cursor ]; then
  cursor_case
  echo "load: $(uptime | sed 's/.*load/load/')"
  echo "$cursor_line"
  exit 0
fi
if [ "$only" = quiet ]; then
  quiet_case
  echo "load: $(uptime | sed 's/.*load/load/')"
  echo "$quiet_line"
  exit 0
fi

bare=$(build_bare_webview "$work")
[ -n "$bare" ] || exit 1
floor_pid=""

if [ "$only" != session ]; then
  start_quellstow "$build" || exit 1
  idle_case cold
  cold_cpu=$idle_pct cold_wakes=$idle_wakes cold_uss=$uss cold_dirty=$dirty cold_pss=$pss
  stop_quellstow

  start_quellstow "$build" || exit 1
  start_floor
  idle_case warm
  warm_cpu=$idle_pct warm_wakes=$idle_wakes warm_floor=$idle_floor
  warm_uss=$uss warm_dirty=$dirty warm_pss=$pss
else
  start_quellstow "$build" || exit 1
  xdotool mousemove 100 900  # away from the island
  sleep "$settle"
fi

token=$(hook_token)
id=5b3a3b9e-0f6f-4c53-9a5e-footprint000
start_floor --pulse
status=$(post_hook "$token" "{\"session_id\": \"$id\", \"transcript_path\": \"$work/home/$id.jsonl\",
  \"cwd\": \"$work/home\", \"permission_mode\": \"default\", \"hook_event_name\": \"UserPromptSubmit\",
  \"prompt\": \"Build the shop and run every test\"}")
[ "$status" = 204 ] || { echo "footprint: the hook server answered $status to a prompt"; exit 1; }
sleep 5  # the island opens its working row
# A few rounds side by side: the median of each figure and of the rounds' ratios.
session_cpus=() session_floors=() session_ratios=() uis=() floor_uis=() vblanks=() floor_vblanks=()
for round in $(seq "$rounds"); do
  cpu "warm CPU, one working session with its clock on screen (round $round)"
  session_cpus+=("$pct") session_floors+=("$floor_pct") session_ratios+=("$(ratio "$pct" "$floor_pct")")
  uis+=("$ui_pct") floor_uis+=("$floor_ui_pct") vblanks+=("$vblank") floor_vblanks+=("$floor_vblank")
done
session_cpu=$(median "${session_cpus[@]}") session_floor=$(median "${session_floors[@]}")
session_ratio=$(median "${session_ratios[@]}")
stop_floor
stop_quellstow

if [ "$only" != session ]; then
  # The memory floor: the bare window with the pulse page, alone, after the same settle.
  start_bare "$bare" --pulse || exit 1
  sleep "$settle"
  memory "floor memory, the bare window with the pulse page"
  floor_uss=$uss floor_dirty=$dirty
  stop_quellstow
fi

[ "$only" = session ] || quiet_case
[ "$only" = session ] || cursor_case

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo "load: $(uptime | sed 's/.*load/load/')"
if [ "$only" != session ]; then
  echo "idle CPU, no session, cold start: $cold_cpu% of one core, $cold_wakes wake-ups/s in the program (target <= 0.10%, <= 0.1/s)"
  echo "idle CPU, no session, warm start: $warm_cpu% of one core, $warm_wakes wake-ups/s in the program; floor (bare window, static page, same 60 s): $warm_floor% (target <= 0.10%, <= 0.1/s)"
  echo "cold USS: $(mib "$cold_uss") MiB (dirty $(mib "$cold_dirty")), PSS $(mib "$cold_pss") MiB"
fi
# What the island's smaller window doesn't save: the window's own process draws every frame
# WebKit's display link asks for (60 a second while the pulses change 5 times a second), as the
# floor's does, and that costs both about the same whatever the window's size.
echo "CPU with one working session, median of $rounds rounds of ${idle}s: $session_cpu% of one core (${session_cpus[*]}); floor (bare window, pulses and clock at 480x400, same seconds): $session_floor% (${session_floors[*]}); ${session_ratio}x (rounds ${session_ratios[*]}) (target <= 0.8x); the rest is the display link's 60 Hz: the window's process $(median "${uis[@]}")% at $(median "${vblanks[@]}") VBlankMonitor wake-ups/s, the floor's $(median "${floor_uis[@]}")% at $(median "${floor_vblanks[@]}")/s"
if [ "$only" = session ]; then exit 0; fi
# USS's clean part is library code no other process maps at that moment: it shrinks while other
# WebKit programs run on the machine, so the dirty part (the processes' own) is compared too.
echo "$quiet_line"
echo "$cursor_line"
echo "warm USS: $(mib "$warm_uss") MiB (dirty $(mib "$warm_dirty")), PSS $(mib "$warm_pss") MiB; floor (bare window, pulse page, alone): $(mib "$floor_uss") MiB (dirty $(mib "$floor_dirty")); $(ratio "$warm_uss" "$floor_uss")x, dirty $(ratio "$warm_dirty" "$floor_dirty")x (target <= 1.05x)"
