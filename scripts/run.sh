#!/usr/bin/env bash
# Installs what is missing, builds Kestrow and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: starting Kestrow on a virtual X display (Xvfb)." >&2
  exec xvfb-run -a -s "-screen 0 1600x1000x24" ./build/src/app/kestrow "$@"
fi
exec ./build/src/app/kestrow "$@"
