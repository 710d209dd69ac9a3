#!/usr/bin/env bash
# floor.sh PIDFILE BARE [ARG...]: run inside scripts/desktop-session (a display of its own, beside
# the one quellstow runs on): starts the bare window with the environment quellstow gives its
# web processes, waits until its pill shows at the top centre, writes its process id to PIDFILE
# and lasts as long as the window does.
set -euo pipefail
pidfile=$1; shift
source "$(dirname "$0")/app.sh"
start_bare "$@" || exit 1
pids=()  # the window outlives this script's clean-up only by being waited for below
echo "$qs" > "$pidfile.part" && mv "$pidfile.part" "$pidfile"
wait "$qs" || true
