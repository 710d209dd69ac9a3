#!/usr/bin/env bash
# What an ask card derives from its ask: a 5,000-line plan parsed and a
# 10,000-line Write turned into change lines; prints the mean times last.
set -euo pipefail
ui="$(cd "$(dirname "$0")/../ui" && pwd)"
out="${1:-/tmp}/ask_cards.json"
cd "$ui"
log="$(mktemp)"
if ! npx --no vitest bench --run --outputJson "$out" src/asks/cards.bench.ts >"$log" 2>&1; then
  cat "$log"; rm -f "$log"; exit 1
fi
rm -f "$log"
node -e '
  const r = require(process.argv[1]);
  const [plan, write] = r.files[0].groups.flatMap((g) => g.benchmarks);
  console.log(`ask cards: parse_plan of 5,000 lines ${(plan.mean).toFixed(2)} ms, describe_permission of a 10,000-line Write ${(write.mean).toFixed(2)} ms`);
' "$out"
