#!/usr/bin/env bash
# Runs the end-to-end test in a network namespace of its own with only loopback up, when the
# system allows one (root, or unprivileged user namespaces); otherwise in the current one. Its
# desktop (Xvfb, openbox, xcompmgr, a session bus) comes from scripts/desktop-session, inside
# that namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${QS_E2E_ISOLATED:-}" ] && unshare -n true 2>/dev/null; then
  export QS_E2E_ISOLATED=1
  exec unshare -n "$0" "$@"
fi
if [ -n "${QS_E2E_ISOLATED:-}" ]; then ip link set lo up; fi
exec "$here/../../scripts/desktop-session" -- node "$here/run.mjs" "$@"
