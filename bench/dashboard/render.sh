#!/usr/bin/env bash
# Render benchmark of the dashboard (render.mjs) in a private network namespace, so that the
# plug-in's fixed feed address 127.0.0.1:10300 is its own.
#   bench/dashboard/render.sh [BUILD_DIR]     default build/; OPENS, STREAM_SECONDS, STOCKS
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
export BUILD="$(cd "${1:-$root/build}" && pwd)"
exec unshare -n bash -c 'ip link set lo up && exec node "$0"' "$root/bench/dashboard/render.mjs"
