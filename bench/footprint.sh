#!/usr/bin/env bash
# Footprint of the running program, quellstow and all its WebKit processes together, on a private
# desktop (Xvfb, openbox, xcompmgr and a session bus), started as a new user would, the pointer
# away from the island:
#   cold: the first start, with empty caches (no shader or WebKit cache yet); after a settle of
#         25 s, the CPU used over 60 s with no session, then the memory;
#   warm: a second start with the caches the first one left; the same figures;
#   session: then one working session (a prompt sent to the hook server), whose clock ticks on
#         the island, and the CPU over 60 s again.
# Memory is USS (Private_Clean + Private_Dirty: what ending the program would give back) and PSS
# (shared pages divided among their users: depends on what else runs) beside it.
# Targets: idle CPU at most 0.5 % of one core, with the session at most 2 %; USS at most 100 MiB
# cold and warm. The warm USS is printed last.
set -euo pipefail
# On a desktop of its own (Xvfb, openbox, xcompmgr, a session bus) from scripts/desktop-session.
if [ "${QS_DESKTOP_SESSION:-}" != x,wm,compositor,bus ]; then
  exec "$(dirname "$0")/../scripts/desktop-session" -- bash "$0" "$@"
fi
build=${1:-build}
settle=${QS_BENCH_SETTLE_SECONDS:-25}
idle=${QS_BENCH_IDLE_SECONDS:-60}
source "$(dirname "$0")/support/app.sh"
hz=$(getconf CLK_TCK)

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

# cpu LABEL: the CPU of the whole family over $idle seconds, each process's share beside it;
# sets $pct.
cpu() {
  local procs before=() after=() total_before total_after
  procs=($(family))
  for p in "${procs[@]}"; do before+=("$(ticks "$p")"); done
  total_before=$(ticks "${procs[@]}")
  sleep "$idle"
  total_after=$(ticks "${procs[@]}")
  for i in "${!procs[@]}"; do after+=("$(ticks "${procs[$i]}")"); done
  for i in "${!procs[@]}"; do
    awk -v n="$(cat /proc/"${procs[$i]}"/comm 2>/dev/null || echo gone)" -v a="${after[$i]}" \
        -v b="${before[$i]}" -v hz="$hz" -v t="$idle" \
        'BEGIN { printf "  %-18s %.2f%%\n", n, (a - b) * 100 / (hz * t) }'
  done
  pct=$(awk -v a="$total_after" -v b="$total_before" -v hz="$hz" -v t="$idle" \
      'BEGIN { printf "%.2f", (a - b) * 100 / (hz * t) }')
  echo "$1: $pct% of one core over ${idle}s"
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

idle_case() {  # LABEL: settle, CPU over $idle seconds, memory
  xdotool mousemove 100 900  # away from the island
  sleep "$settle"
  cpu "$1 idle CPU, no session, pointer away"
  idle_pct=$pct
  memory "$1 memory"
}

start_quellstow "$build" || exit 1
idle_case cold
cold_cpu=$idle_pct cold_uss=$uss cold_dirty=$dirty cold_pss=$pss
stop_quellstow

start_quellstow "$build" || exit 1
idle_case warm
warm_cpu=$idle_pct warm_uss=$uss warm_dirty=$dirty warm_pss=$pss

token=$(hook_token)
id=5b3a3b9e-0f6f-4c53-9a5e-footprint000
status=$(post_hook "$token" "{\"session_id\": \"$id\", \"transcript_path\": \"$work/home/$id.jsonl\",
  \"cwd\": \"$work/home\", \"permission_mode\": \"default\", \"hook_event_name\": \"UserPromptSubmit\",
  \"prompt\": \"Build the shop and run every test\"}")
[ "$status" = 204 ] || { echo "footprint: the hook server answered $status to a prompt"; exit 1; }
sleep 5  # the island opens its working row
cpu "warm CPU, one working session with its clock on screen"
session_cpu=$pct

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo "idle CPU, no session, cold start: $cold_cpu% of one core (target <= 0.5%)"
echo "idle CPU, no session, warm start: $warm_cpu% of one core (target <= 0.5%)"
echo "CPU with one working session: $session_cpu% of one core (target <= 2%)"
echo "cold USS: $(mib "$cold_uss") MiB (dirty $(mib "$cold_dirty")), PSS $(mib "$cold_pss") MiB (target USS <= 100 MiB)"
echo "warm USS: $(mib "$warm_uss") MiB (dirty $(mib "$warm_dirty")), PSS $(mib "$warm_pss") MiB (target USS <= 100 MiB)"
