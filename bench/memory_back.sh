#!/usr/bin/env bash
# Memory that comes back, quellstow and all its WebKit processes together, on a private desktop
# as footprint.sh runs it:
#   burst: after a settle, the private dirty memory (fresh); then 2,000 turns over 50 sessions
#          (a prompt, a tool starting and ending, the Stop), every session ended (SessionEnd),
#          and the private dirty memory 60 s after the last event, beside the fresh figure;
#   starts: five starts, each beside its floor started at the same moment on a second private
#          desktop (the bare WebKitGTK window with the static page, support/bare_webview.cpp, in
#          the environment quellstow gives its web processes), and the USS of both after the
#          settle, whole and by its dirty part.
# Targets: 60 s after the burst at most 1.10x fresh; idle USS at most 1.05x the floor's on each
# start. The load (uptime) is printed with the figures.
# QS_BENCH_STARTS: the number of starts (5); QS_BENCH_SETTLE_SECONDS: the settle (70 s).
set -euo pipefail
if [ "${QS_DESKTOP_SESSION:-}" != x,wm,compositor,bus ]; then
  exec "$(dirname "$0")/../scripts/desktop-session" -- bash "$0" "$@"
fi
build=${1:-build}
settle=${QS_BENCH_SETTLE_SECONDS:-70}
starts=${QS_BENCH_STARTS:-5}
after=60
source "$(dirname "$0")/support/app.sh"

# private_kib [PID]: Private_Dirty and Private_Clean of the family of PID ($qs), in KiB.
private_kib() {
  local d=0 c=0 p
  for p in $(family "${1:-$qs}"); do
    [ -r /proc/"$p"/smaps_rollup ] || continue
    read -r pd pc < <(awk '/^Private_Dirty:/ {d = $2} /^Private_Clean:/ {c = $2} END {print d + 0, c + 0}' \
                        /proc/"$p"/smaps_rollup)
    d=$((d + pd)) c=$((c + pc))
  done
  echo "$d $c"
}
# dirty_by_process LABEL: each process's private dirty memory and its [heap]'s, one line.
dirty_by_process() {
  local line="  $1:" p
  for p in $(family); do
    line+=" $(cat /proc/"$p"/comm 2>/dev/null) $(awk '/^Private_Dirty:/ {d = $2} END {printf "%.1f", d / 1024}' \
      /proc/"$p"/smaps_rollup 2>/dev/null) MiB (heap $(awk '/\[heap\]/ {h = 1; next} /^[0-9a-f]+-/ {h = 0} h && /^Private_Dirty:/ {d += $2} END {printf "%.1f", d / 1024}' /proc/"$p"/smaps 2>/dev/null)),"
  done
  echo "${line%,}"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

bare=$(build_bare_webview "$work")
[ -n "$bare" ] || exit 1

# The burst.
start_quellstow "$build" || exit 1
xdotool mousemove 100 900
sleep "$settle"
read -r fresh_dirty _ < <(private_kib)
dirty_by_process fresh
cat >"$work/turns.mjs" <<'EOF'
import http from 'node:http';
const [port, token, sessions, turns] = process.argv.slice(2).map((v, i) => (i === 1 ? v : Number(v)));
const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
const post = (body) => new Promise((resolve) => {
  const data = JSON.stringify(body);
  const req = http.request({ host: '127.0.0.1', port, path: '/hook', method: 'POST', agent,
    headers: { 'Content-Type': 'application/json', 'X-Quellstow-Token': token,
               'Content-Length': Buffer.byteLength(data) } }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
  req.on('error', () => resolve(0));
  req.end(data);
});
let failed = 0;
const session = async (s) => {
  const id = `memory-${String(s).padStart(4, '0')}`;
  const base = { session_id: id, cwd: `/home/ana/src/project-${s}`, transcript_path: `/nonexistent/${id}.jsonl` };
  for (let t = 0; t < turns / sessions; t++) {
    const tool = { tool_name: 'Bash', tool_input: { command: `npm test -- --shard=${t}`, description: 'Run the tests' },
                   tool_use_id: `toolu_${s}_${t}` };
    for (const body of [
      { ...base, hook_event_name: 'UserPromptSubmit', prompt: `Fix the failing test number ${t}` },
      { ...base, hook_event_name: 'PreToolUse', ...tool },
      { ...base, hook_event_name: 'PostToolUse', ...tool, tool_response: { stdout: 'ok '.repeat(200), stderr: '' } },
      { ...base, hook_event_name: 'Stop', stop_hook_active: false },
    ]) if ((await post(body)) !== 204) failed++;
  }
  if ((await post({ ...base, hook_event_name: 'SessionEnd', reason: 'other' })) !== 204) failed++;
};
const ids = [...Array(sessions).keys()];
for (let i = 0; i < ids.length; i += 10) await Promise.all(ids.slice(i, i + 10).map(session));
console.log(failed);
agent.destroy();
EOF
failed=$(node "$work/turns.mjs" "$port" "$(hook_token)" 50 2000)
read -r peak_dirty _ < <(private_kib)
dirty_by_process "at the end"
sleep "$after"
read -r back_dirty _ < <(private_kib)
dirty_by_process "${after} s later"
stop_quellstow
echo "burst: 2,000 turns over 50 sessions, all ended ($failed events not answered 204); private dirty fresh $(mib "$fresh_dirty") MiB, at the end $(mib "$peak_dirty") MiB, ${after} s later $(mib "$back_dirty") MiB; $(ratio "$back_dirty" "$fresh_dirty")x fresh (target <= 1.10x); load: $(uptime | sed 's/.*load/load/')"
burst_ratio=$(ratio "$back_dirty" "$fresh_dirty")

# The starts, each beside its floor.
ratios=() dirty_ratios=()
for n in $(seq "$starts"); do
  rm -f "$work/floor.pid"
  "$(dirname "$0")/../scripts/desktop-session" -- bash "$(dirname "$0")/support/floor.sh" \
    "$work/floor.pid" "$bare" >"$work/floor_log" 2>&1 &
  floor_session=$!
  pids+=($floor_session)
  start_quellstow "$build" || exit 1
  for _ in $(seq 600); do [ -s "$work/floor.pid" ] && break; sleep 0.1; done
  [ -s "$work/floor.pid" ] || { echo "memory_back: the bare window never showed"; cat "$work/floor_log"; exit 1; }
  floor_pid=$(cat "$work/floor.pid")
  xdotool mousemove 100 900
  sleep "$settle"
  read -r qd qc < <(private_kib)
  read -r fd fc < <(private_kib "$floor_pid")
  ratios+=("$(ratio $((qd + qc)) $((fd + fc)))") dirty_ratios+=("$(ratio "$qd" "$fd")")
  echo "start $n: USS $(mib $((qd + qc))) MiB (dirty $(mib "$qd")); floor (bare window, static page, same moment): $(mib $((fd + fc))) MiB (dirty $(mib "$fd")); ${ratios[-1]}x, dirty ${dirty_ratios[-1]}x; load: $(uptime | sed 's/.*load/load/')"
  for p in $(family "$floor_pid"); do kill "$p" 2>/dev/null || true; done
  wait "$floor_session" 2>/dev/null || true
  stop_quellstow
done
echo "load: $(uptime | sed 's/.*load/load/')"
echo "memory after the burst: ${burst_ratio}x fresh (target <= 1.10x)"
echo "idle USS beside the floor on $starts starts: ${ratios[*]} (dirty ${dirty_ratios[*]}) (target <= 1.05x each)"
