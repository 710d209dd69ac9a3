#!/usr/bin/env bash
# What a hover costs: the real program on a private desktop (scripts/desktop-session) with one
# working session (its clock and pulses on the pill), in rounds of two spans of 10 s each: one
# with the pointer away, one with the pointer over the pill for 3 s (the window grows, the panel
# opens, then closes and the window shrinks again) and away for the rest. For each span: the
# frames drawn into the island's window, counted by the X server's damage on it
# (support/frame_count.cpp), and the CPU of quellstow and its WebKit processes (the web
# process apart). A hover's cost is the hover span's less the away span's: its frames and its
# CPU-seconds (medians of the rounds). QS_BENCH_HOVER_ROUNDS rounds (5); QS_BENCH_SHOTS=DIR
# keeps a screenshot of the collapsed pill and of the open panel of the first round there.
# The load (uptime) is printed with the figures.
set -euo pipefail
if [ "${QS_DESKTOP_SESSION:-}" != x,wm,compositor,bus ]; then
  exec "$(dirname "$0")/../scripts/desktop-session" -- bash "$0" "$@"
fi
build=${1:-build}
settle=${QS_BENCH_HOVER_SETTLE_SECONDS:-30}
rounds=${QS_BENCH_HOVER_ROUNDS:-5}
shots=${QS_BENCH_SHOTS:-}
span=10
source "$(dirname "$0")/support/app.sh"
hz=$(getconf CLK_TCK)
counter="$build/frame_count"
[ -x "$counter" ] || { echo "hover: $counter is missing (make bench builds it)"; exit 1; }


start_quellstow "$build" || exit 1
xdotool mousemove 100 900
sleep "$settle"
token=$(hook_token)
id=5b3a3b9e-0f6f-4c53-9a5e-hover0000000
status=$(post_hook "$token" "{\"session_id\": \"$id\", \"transcript_path\": \"$work/home/$id.jsonl\",
  \"cwd\": \"$work/home\", \"permission_mode\": \"default\", \"hook_event_name\": \"UserPromptSubmit\",
  \"prompt\": \"Build the shop and run every test\"}")
[ "$status" = 204 ] || { echo "hover: the hook server answered $status to a prompt"; exit 1; }
sleep 5  # the pill shows the working session
# awk reads the whole tree: one that stopped at the first match would end xwininfo with SIGPIPE
# on a larger tree, and pipefail would end the bench with it.
window=$(xwininfo -root -tree | awk '/"Quellstow": \("quellstow" "Quellstow"\)  480x/ && !found {print $1; found = 1}')
[ -n "$window" ] || { echo "hover: no island window"; exit 1; }
"$counter" "$window" >"$work/frames" & pids+=($!)
procs=($(family))
webs=($(web_processes "${procs[@]}"))
frames() { wc -l <"$work/frames"; }
shot() { [ -z "$shots" ] || { mkdir -p "$shots"; import -window root -crop 480x400+720+0 +repage "$shots/$1.png"; }; }

# span HOVER: one span of $span s; with HOVER 1 the pointer is over the pill for its first 3 s.
# Sets $span_frames, $span_cpu (CPU-seconds, all processes) and $span_web (the web processes, %).
span() {
  local f0 c0 w0
  f0=$(frames); c0=$(ticks "${procs[@]}"); w0=$(ticks "${webs[@]}")
  if [ "$1" = 1 ]; then
    xdotool mousemove 960 18
    sleep 1.5; [ "$round" != 1 ] || shot panel
    sleep 1.5
    xdotool mousemove 100 900
    sleep $((span - 3))
  else
    [ "$round" != 1 ] || shot pill
    sleep "$span"
  fi
  span_frames=$(($(frames) - f0))
  span_cpu=$(awk -v a="$(ticks "${procs[@]}")" -v b="$c0" -v hz="$hz" 'BEGIN { printf "%.3f", (a - b) / hz }')
  span_web=$(awk -v a="$(ticks "${webs[@]}")" -v b="$w0" -v hz="$hz" -v t="$span" 'BEGIN { printf "%.1f", (a - b) * 100 / (hz * t) }')
}

hover_frames=() hover_cpus=() away_frames=() away_cpus=() per_frames=() per_cpus=() hover_webs=() away_webs=()
for round in $(seq "$rounds"); do
  span 0
  away_frames+=("$span_frames") away_cpus+=("$span_cpu") away_webs+=("$span_web")
  span 1
  hover_frames+=("$span_frames") hover_cpus+=("$span_cpu") hover_webs+=("$span_web")
  per_frames+=($((hover_frames[-1] - away_frames[-1])))
  per_cpus+=("$(awk -v a="${hover_cpus[-1]}" -v b="${away_cpus[-1]}" 'BEGIN { printf "%.3f", a - b }')")
  echo "round $round: away ${away_frames[-1]} frames, ${away_cpus[-1]} CPU-s (web process ${away_webs[-1]}%); with a hover ${hover_frames[-1]} frames, ${hover_cpus[-1]} CPU-s (web process ${hover_webs[-1]}%); load: $(uptime | sed 's/.*load/load/')"
done
stop_quellstow
echo "load: $(uptime | sed 's/.*load/load/')"
echo "a hover (3 s over the pill, panel open and close, one working session), median of $rounds rounds: $(median "${per_frames[@]}") frames (${per_frames[*]}), $(median "${per_cpus[@]}") CPU-seconds (${per_cpus[*]}); ${span} s with the hover: $(median "${hover_frames[@]}") frames, web process $(median "${hover_webs[@]}")%; the same away: $(median "${away_frames[@]}") frames, web process $(median "${away_webs[@]}")%"
