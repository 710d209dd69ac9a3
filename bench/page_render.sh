#!/usr/bin/env bash
# The page's per-render logic (view choice, panel height, row descriptions) with
# 50 sessions and 20 runs; prints the mean time of one render last.
set -euo pipefail
ui="$(cd "$(dirname "$0")/../ui" && pwd)"
out="${1:-/tmp}/page_render.json"
cd "$ui"
log="$(mktemp)"
if ! npx --no vitest bench --run --outputJson "$out" src/island/render.bench.ts >"$log" 2>&1; then
  cat "$log"; rm -f "$log"; exit 1
fi
rm -f "$log"
node -e '
  const r = require(process.argv[1]);
  const b = r.files[0].groups[0].benchmarks[0];
  console.log(`page render logic (50 sessions, 20 runs): ${(b.mean * 1000).toFixed(1)} µs per render`);
' "$out"
