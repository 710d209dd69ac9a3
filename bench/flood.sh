#!/usr/bin/env bash
# A flood of 10,000 hook events against the running program: quellstow on a private desktop
# (as footprint.sh starts it), 1,000 sessions started by a prompt each, then 10,000 events over
# them (tools starting and ending, 1.5 KB commands) sent as fast as the hook server takes them
# on 8 connections, while the memory of the WebKit web processes is sampled every 0.2 s, and
# for 10 s after. Each event makes a `sessions` list of all 1,000 sessions for the island, far
# faster than the page can take them in. Targets: at least 2,000 events a second, and the web
# process stays under 400 MiB (its peak PSS, printed last; its RSS, which counts the libraries it
# shares in full, beside it).
set -euo pipefail
# On a desktop of its own (Xvfb, openbox, xcompmgr, a session bus) from scripts/desktop-session.
if [ "${QS_DESKTOP_SESSION:-}" != x,wm,compositor,bus ]; then
  exec "$(dirname "$0")/../scripts/desktop-session" -- bash "$0" "$@"
fi
build=${1:-build}
events=${QS_BENCH_FLOOD_EVENTS:-10000}
sessions=1000
source "$(dirname "$0")/support/app.sh"
start_quellstow "$build" || exit 1
sleep 3  # the page settles

token=$(hook_token)

# The WebKit web processes below quellstow.
web_processes() {
  for p in $(family); do
    case "$(cat /proc/"$p"/comm 2>/dev/null)" in WebKitWebProces*) echo "$p" ;; esac
  done
}
# One line a sample: the largest RSS and PSS among the web processes, in KiB.
sample() {
  while :; do
    local rss=0 pss=0
    for p in $(web_processes); do
      read -r r s < <(awk '/^Rss:/ {r=$2} /^Pss:/ {s=$2} END {print r+0, s+0}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0 0)
      [ "$r" -gt "$rss" ] && rss=$r
      [ "$s" -gt "$pss" ] && pss=$s
    done
    echo "$rss $pss"
    sleep 0.2
  done
}
[ -n "$(web_processes)" ] || { echo "flood: no WebKit web process below quellstow"; exit 1; }
sample >"$work/before" & sampler=$!; pids+=($sampler)
sleep 1
kill "$sampler"; wait "$sampler" 2>/dev/null || true

cat >"$work/flood.mjs" <<'EOF'
import http from 'node:http';
const [port, token] = process.argv.slice(2, 4);
const [total, sessions] = process.argv.slice(4).map(Number);
const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
const command = 'npm run build -- --filter=shop && ' + 'echo step && '.repeat(115) + 'true';
// Event i: the sessions' prompts first, then their tools starting and ending.
const body = (i) => {
  const s = i % sessions;
  const id = `flood-${String(s).padStart(5, '0')}`;
  const kind = i < sessions ? 'UserPromptSubmit' : Math.floor(i / sessions) % 2 ? 'PreToolUse' : 'PostToolUse';
  return JSON.stringify({
    session_id: id, hook_event_name: kind, cwd: `/home/ana/src/project-${s}`,
    transcript_path: `/nonexistent/${id}.jsonl`, prompt: 'Build the shop and run every test',
    tool_name: 'Bash', tool_input: { command, description: 'Build the shop' },
    tool_use_id: `toolu_${s}_${Math.floor(i / (2 * sessions))}`,
  });
};
let failed = 0;
// Sends events [from, to) on 8 connections; resolves with the milliseconds it took.
const run = (from, to) => new Promise((resolve) => {
  let next = from, done = from;
  const start = Date.now();
  const finished = () => {
    if (++done < to) return send();
    if (done === to) resolve(Date.now() - start);
  };
  const send = () => {
    if (next >= to) return;
    const data = body(next++);
    const req = http.request({ host: '127.0.0.1', port, path: '/hook', method: 'POST', agent,
      headers: { 'Content-Type': 'application/json', 'X-Quellstow-Token': token,
                 'Content-Length': Buffer.byteLength(data) } }, (res) => {
      if (res.statusCode !== 204) failed++;
      res.resume();
      res.on('end', finished);
    });
    req.on('error', () => { failed++; finished(); });
    req.end(data);
  };
  for (let k = 0; k < 8; k++) send();
});
// Each new session's terminal is looked up once (a scan of /proc): that part is timed apart.
const setup = await run(0, sessions);
const flood = await run(sessions, sessions + total);
console.log(`${failed} ${setup} ${flood}`);
agent.destroy();
EOF
sample >"$work/during" & sampler=$!; pids+=($sampler)
read -r failed setup_ms ms < <(node "$work/flood.mjs" "$port" "$token" "$events" "$sessions")
sleep 10  # the page works through what is left
kill "$sampler"; wait "$sampler" 2>/dev/null || true
kill -0 "$qs" 2>/dev/null || { echo "flood: quellstow ended during the flood"; cat "$work/log"; exit 1; }

awk -v events="$events" -v sessions="$sessions" -v failed="$failed" -v ms="$ms" -v setup_ms="$setup_ms" \
    -v before="$(tail -1 "$work/before")" '
  { if ($1 > rss) rss = $1; if ($2 > pss) pss = $2; last = $0 }
  END {
    split(before, b, " "); split(last, l, " ")
    printf "flood: %d sessions started in %.1f s, then %d events in %.1f s (%.0f events/s, target >= 2,000); %d not answered 204\n", sessions, setup_ms / 1000, events, ms / 1000, events * 1000 / ms, failed
    printf "flood: web process before: RSS %.1f MiB, PSS %.1f MiB; 10 s after: RSS %.1f MiB, PSS %.1f MiB\n", b[1] / 1024, b[2] / 1024, l[1] / 1024, l[2] / 1024
    printf "flood: web process peak during the flood: PSS %.1f MiB, RSS %.1f MiB (target < 400 MiB)\n", pss / 1024, rss / 1024
  }' "$work/during"
