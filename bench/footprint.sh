#!/usr/bin/env bash
# Footprint of the running program: starts quellstow on a private desktop (Xvfb, openbox,
# xcompmgr and a session bus), waits until the island shows, then reports the memory of
# quellstow and its WebKit processes and the CPU they use over 30 idle seconds, with the
# pointer away from the island (the island watchdog still tests it every 16 ms).
# Targets: total PSS under 200 MiB, idle CPU under 1% of one core, for all of them and for
# quellstow's own process. PSS is printed last.
set -euo pipefail
# On a desktop of its own (Xvfb, openbox, xcompmgr, a session bus) from scripts/desktop-session.
if [ "${QS_DESKTOP_SESSION:-}" != x,wm,compositor,bus ]; then
  exec "$(dirname "$0")/../scripts/desktop-session" -- bash "$0" "$@"
fi
build=${1:-build}
idle=${QS_BENCH_IDLE_SECONDS:-30}
source "$(dirname "$0")/support/app.sh"
start_quellstow "$build" || exit 1
xdotool mousemove 100 900  # away from the island

ticks() {  # utime + stime of the given processes, in clock ticks
  local sum=0
  for p in "$@"; do
    [ -r /proc/"$p"/stat ] || continue
    local s; s=$(sed 's/^.*) //' /proc/"$p"/stat)
    set -- $s
    sum=$((sum + ${12} + ${13}))
  done
  echo $sum
}

# Settled once the program and its WebKit processes have spent a second under 5 % of a core
# (its start-up work done), 15 s at most.
hz=$(getconf CLK_TCK)
for _ in $(seq 15); do
  procs=($(family))
  a=$(ticks "${procs[@]}")
  sleep 1
  b=$(ticks "${procs[@]}")
  [ $(( (b - a) * 100 )) -lt $(( 5 * hz )) ] && break
done

procs=($(family))
before=$(ticks "${procs[@]}")
own_before=$(ticks "$qs")
sleep "$idle"
procs=($(family))
after=$(ticks "${procs[@]}")
own_after=$(ticks "$qs")

if [ -n "${QS_BENCH_PER_PROCESS_CPU:-}" ]; then
  for p in "${procs[@]}"; do echo "cpu ticks so far: $(cat /proc/$p/comm) $(ticks $p)"; done
fi
total_rss=0; total_pss=0
for p in "${procs[@]}"; do
  [ -r /proc/"$p"/smaps_rollup ] || continue
  name=$(tr '\0' ' ' </proc/"$p"/cmdline | awk '{print $1}' | xargs basename)
  rss=$(awk '/^Rss:/ {print $2}' /proc/"$p"/smaps_rollup)
  pss=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup)
  total_rss=$((total_rss + rss)); total_pss=$((total_pss + pss))
  awk -v n="$name" -v p="$p" -v r="$rss" -v s="$pss" \
    'BEGIN { printf "%-24s pid %-7s RSS %7.1f MiB  PSS %7.1f MiB\n", n, p, r / 1024, s / 1024 }'
done
awk -v a="$after" -v b="$before" -v oa="$own_after" -v ob="$own_before" -v hz="$hz" -v t="$idle" \
    -v r="$total_rss" -v s="$total_pss" 'BEGIN {
  printf "idle CPU of quellstow itself, watchdog running, pointer away, over %ss: %.2f%% of one core (target < 1%%)\n", t, (oa - ob) * 100 / (hz * t)
  printf "idle CPU over %ss: %.2f%% of one core (target < 1%%)\n", t, (a - b) * 100 / (hz * t)
  printf "total RSS: %.1f MiB\n", r / 1024
  printf "total PSS: %.1f MiB (target < 200 MiB)\n", s / 1024
}'
