#!/usr/bin/env bash
# Start to island painted: the time from quellstow's start until the island's black pill shows on
# screen (the pixel at the top centre of the 1920x1080 screen turns black, read every 2 ms by
# bench/support/first_paint.cpp), on a private desktop (Xvfb, openbox, xcompmgr, a session bus).
# One cold start (empty caches), then five warm ones with the caches it left; the warm median is
# the figure, printed last beside its floor, measured the same way: a bare WebKitGTK window made
# like the island showing a static page (support/bare_webview.cpp, built here, with the
# environment quellstow gives its web processes), five warm starts, median. Most of quellstow's
# figure is that floor: loading WebKit's libraries, its GL set-up in this process and in the web
# process, and starting the web and network processes. Target: at most 1.05x the floor.
set -euo pipefail
if [ "${QS_DESKTOP_SESSION:-}" != x,wm,compositor,bus ]; then
  exec "$(dirname "$0")/../scripts/desktop-session" -- bash "$0" "$@"
fi
build=$(cd "${1:-build}" && pwd)
source "$(dirname "$0")/support/app.sh"
mkdir -p "$work/config/com.quellstow.app" "$work/home"
port=$(( 20000 + $$ % 20000 ))
echo "{\"port\": $port}" > "$work/config/com.quellstow.app/config.json"
xdotool mousemove 100 900

paint() {
  XDG_CONFIG_HOME="$work/config" CLAUDE_CONFIG_DIR="$work/claude" HOME="$work/home" \
    XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
    "$build/first_paint" 960 4 "$build/quellstow"
}
cold=$(paint)
echo "start to island painted, cold: $cold ms"
warm=()
for i in 1 2 3 4 5; do
  sleep 1  # the screen shows the empty root again
  warm+=("$(paint)")
done
echo "warm starts: ${warm[*]} ms"

# The floor: the same measure of a bare WebKitGTK window.
bare_median=""
if bare=$(build_bare_webview "$work") && [ -n "$bare" ]; then
  bare=()
  for i in 1 2 3 4 5 6; do  # the first one fills its caches
    sleep 1
    t=$(env "${bare_environment[@]}" XDG_CACHE_HOME="$work/bare_cache" HOME="$work/home" \
          "$build/first_paint" 960 4 "$work/bare_webview") || t=""
    [ "$i" = 1 ] || bare+=("$t")
  done
  bare_median=$(printf '%s\n' "${bare[@]}" | sort -n | sed -n 3p)
  echo "floor, a bare WebKitGTK window with a static page: ${bare[*]} ms, median $bare_median ms"
fi
median=$(printf '%s\n' "${warm[@]}" | sort -n | sed -n 3p)
echo "load: $(uptime | sed 's/.*load/load/')"
echo "start to island painted, warm (median of 5): $median ms; floor $bare_median ms; $(awk -v a="$median" -v b="$bare_median" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "n/a" }') (target <= 1.05x)"
