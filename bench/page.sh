#!/usr/bin/env bash
# The page's own logic, timed by vitest's bench runner:
# - per render (view choice, panel height, row descriptions) with 50 sessions and 20 runs;
# - what an ask card derives from its ask: a 5,000-line plan parsed and a 10,000-line Write
#   turned into change lines.
# Then the built page in WebKitGTK on a private desktop (ui/e2e/page_bench.mjs): timers and DOM
# changes of the idle island, and the page's work from an ask to its card laid out, for a Bash
# ask and a 40 KB plan.
# Prints the figures with their targets last.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ui="$root/ui"
work="$(mkdir -p "${1:-/tmp}" && cd "${1:-/tmp}" && pwd)"
out="$work/page_bench.json"
dist="$work/page-bench-dist"
cd "$ui"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! npx --no vitest bench --run --outputJson "$out" src/island/render.bench.ts src/asks/cards.bench.ts \
    >"$log" 2>&1; then
  cat "$log"; exit 1
fi
node -e '
  const r = require(process.argv[1]);
  const file = (name) => r.files.find((f) => f.filepath.endsWith(name)).groups.flatMap((g) => g.benchmarks);
  const [render] = file("render.bench.ts");
  const [plan, write] = file("cards.bench.ts");
  console.log(`page render logic (50 sessions, 20 runs): ${(render.mean * 1000).toFixed(1)} µs per render`);
  console.log(`ask cards: parse_plan of 5,000 lines ${(plan.mean).toFixed(2)} ms, describe_permission of a 10,000-line Write ${(write.mean).toFixed(2)} ms`);
' "$out"
if ! npx --no vite build --logLevel error --outDir "$dist" --emptyOutDir >"$log" 2>&1; then
  cat "$log"; exit 1
fi
"$root/scripts/desktop-session" -- node e2e/page_bench.mjs "$dist"
