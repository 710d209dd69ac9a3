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

# start_quellstow BUILD: starts BUILD/quellstow with its settings, home and caches in $work and
# its hook server on a port of its own ($port); sets $qs to its process id and waits until the
# page has loaded (the island's black pill at the top centre), or says so and returns 1. The
# caches stay in $work between starts: the first start of a run is a cold one (no shader or
# WebKit cache yet), later ones are warm.
start_quellstow() {
  local app shown=""
  app="$(cd "$1" && pwd)/quellstow"
  mkdir -p "$work/config/com.quellstow.app" "$work/home"
  port=$(( 20000 + $$ % 20000 ))
  echo "{\"port\": $port}" > "$work/config/com.quellstow.app/config.json"
  XDG_CONFIG_HOME="$work/config" CLAUDE_CONFIG_DIR="$work/claude" HOME="$work/home" \
    XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" "$app" >"$work/log" 2>&1 & pids+=($!)
  qs=$!
  for _ in $(seq 300); do
    if [ "$(import -window root -crop 1x1+960+4 +repage -format '%[pixel:p{0,0}]' info: 2>/dev/null)" = "srgb(0,0,0)" ] &&
       xwininfo -root -tree 2>/dev/null | grep -q '"Quellstow": ("quellstow" "Quellstow")  480x400'; then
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

# family: quellstow ($qs) and every process below it (the WebKit web and network processes).
family() {
  local all=("$qs") frontier=("$qs") next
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
