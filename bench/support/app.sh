# Sourced by the benchmarks that run the real program, on the desktop scripts/desktop-session
# made for them. Sourcing it makes a folder for the run ($work) and the list of processes to end
# ($pids), both cleared away when the script exits.
work=$(mktemp -d /tmp/qs-bench-XXXXXX)
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# start_quellstow BUILD [SETTINGS]: starts BUILD/quellstow with its settings (SETTINGS: more
# members of config.json, such as '"monitor": "cursor"'), home and caches in $work and its hook
# server on a port of its own ($port); sets $qs to its process id and waits until the page has
# loaded (the island's black pill at the top centre), or says so and returns 1. The caches stay
# in $work between starts: the first start of a run is a cold one (no shader or WebKit cache
# yet), later ones are warm. (grep reads the whole window tree: one that stopped at the first
# match, as -q does, would end xwininfo with SIGPIPE on a larger tree, failing the pipeline.)
start_quellstow() {
  local app shown=""
  app="$(cd "$1" && pwd)/quellstow"
  mkdir -p "$work/config/com.quellstow.app" "$work/home"
  port=$(( 20000 + $$ % 20000 ))
  echo "{\"port\": $port${2:+, $2}}" > "$work/config/com.quellstow.app/config.json"
  XDG_CONFIG_HOME="$work/config" CLAUDE_CONFIG_DIR="$work/claude" HOME="$work/home" \
    XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" "$app" >"$work/log" 2>&1 & pids+=($!)
  qs=$!
  for _ in $(seq 300); do
    if [ "$(import -window root -crop 1x1+960+4 +repage -format '%[pixel:p{0,0}]' info: 2>/dev/null)" = "srgb(0,0,0)" ] &&
       xwininfo -root -tree 2>/dev/null | grep -E '"Quellstow": \("quellstow" "Quellstow"\)  480x[0-9]+' >/dev/null; then
      shown=1; break
    fi
    sleep 0.1
  done
  [ -n "$shown" ] || { echo "$(basename "$0" .sh): the island never showed"; cat "$work/log"; return 1; }
}

# stop_quellstow: ends $qs and waits until it and its WebKit processes are gone (10 s at most).
stop_quellstow() {
  local family_now
  family_now=($(family))
  kill "$qs" 2>/dev/null || true
  wait "$qs" 2>/dev/null || true
  for _ in $(seq 100); do
    local left=0
    for p in "${family_now[@]}"; do kill -0 "$p" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && return 0
    sleep 0.1
  done
  for p in "${family_now[@]}"; do kill -9 "$p" 2>/dev/null || true; done
}

# family [PID]: quellstow ($qs, or PID) and every process below it (the WebKit web and network
# processes).
family() {
  local all=("${1:-$qs}") frontier=("${1:-$qs}") next
  while [ ${#frontier[@]} -gt 0 ]; do
    next=()
    for p in "${frontier[@]}"; do
      for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do all+=("$c"); next+=("$c"); done
    done
    frontier=("${next[@]}")
  done
  echo "${all[@]}"
}

# hook_token: the token quellstow wrote into its settings file.
hook_token() {
  node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).token)' \
    "$work/config/com.quellstow.app/config.json"
}

# post_hook TOKEN BODY: sends one hook event to $port as Claude Code does.
post_hook() {
  curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/hook" \
    -H 'Content-Type: application/json' -H "X-Quellstow-Token: $1" --data-binary "$2"
}

# bare_webview BUILD_DIR: builds support/bare_webview.cpp (the floor) into BUILD_DIR with the
# system's compiler; its path, or nothing (and the reason on stderr) when it doesn't build.
build_bare_webview() {
  local out="$1/bare_webview"
  if c++ -O2 -o "$out" "$(dirname "${BASH_SOURCE[0]}")/bare_webview.cpp" \
       $(pkg-config --cflags --libs webkit2gtk-4.1) 2>"$1/bare_build.log"; then
    echo "$out"
  else
    echo "bare_webview didn't build: $(head -c 300 "$1/bare_build.log")" >&2
  fi
}

# The environment quellstow gives its WebKit processes (platform/linux/shell.cpp), for the floor.
# (Malloc=1 too, which bare_webview sets itself once its own allocator has started, as quellstow
# does.)
bare_environment=(WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 WEBKIT_SKIA_CPU_PAINTING_THREADS=0
  MALLOC_ARENA_MAX=2 MALLOC_MMAP_THRESHOLD_=262144 WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1)

# pulse_keyframes: the pulses' keyframes (w1, w2) of the page's stylesheet, for bare_webview.
pulse_keyframes() {
  sed -n '/^@keyframes w[12] {/,/^}/p' "$(dirname "${BASH_SOURCE[0]}")/../../ui/src/styles.css"
}

# start_bare BARE [--pulse]: starts the bare window with its own caches in $work (with --pulse,
# the island's pulses and a clock); sets $qs to its process id (family, the CPU and memory
# readers, stop_quellstow then measure it) and waits until its page has painted the pill at the
# top centre.
start_bare() {
  local shown="" args=("$@")
  [ "${2:-}" = --pulse ] && args=("$1" --pulse "$(pulse_keyframes)")
  env "${bare_environment[@]}" XDG_CACHE_HOME="$work/bare_cache" HOME="$work/home" "${args[@]}" \
    >"$work/bare_log" 2>&1 & pids+=($!)
  qs=$!
  for _ in $(seq 300); do
    if [ "$(import -window root -crop 1x1+960+4 +repage -format '%[pixel:p{0,0}]' info: 2>/dev/null)" = "srgb(0,0,0)" ]; then
      shown=1; break
    fi
    sleep 0.1
  done
  [ -n "$shown" ] || { echo "$(basename "$0" .sh): the bare window never showed"; cat "$work/bare_log"; return 1; }
}

# wakeups PIDS...: the context switches (voluntary and not) of each thread of the processes so
# far, a "thread count" line each; wakeups_between BEFORE AFTER: the wake-ups in between, of the
# threads there at the end (one that ended took its count with it; one that started counts whole).
wakeups() {
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      awk -v t="${t##*/}" '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ {n += $2}
                          END {if (NR) print t, n + 0}' "$t/status" 2>/dev/null || true
    done
  done
}
wakeups_between() {
  awk 'NR == FNR {before[$1] = $2; next} {n += $2 - ($1 in before ? before[$1] : 0)} END {print n + 0}' \
    <(echo "$1") <(echo "$2")
}

# ticks PIDS...: the CPU the processes used so far (utime + stime), in clock ticks.
ticks() {
  local sum=0
  for p in "$@"; do
    [ -r /proc/"$p"/stat ] || continue
    local s; s=$(sed 's/^.*) //' /proc/"$p"/stat)
    set -- $s
    sum=$((sum + ${12} + ${13}))
  done
  echo $sum
}
# median VALUES...: their median.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# web_processes PIDS...: those of them that are WebKit web processes (the pages' script, style,
# layout and drawing).
web_processes() {
  local p
  for p in "$@"; do [ "$(cat /proc/"$p"/comm 2>/dev/null)" = WebKitWebProces ] && echo "$p"; done
  return 0
}
