#!/usr/bin/env bash
# Runs bench_terminal_renderers on a private 4K Xvfb display, whose GLX is
# Mesa's (llvmpipe): run-renderers-bench.sh path/to/bench_terminal_renderers
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
KESTROW_XVFB_SCREEN=3840x2200x24 QT_QPA_PLATFORM=xcb \
  exec bash "$here/../../tests/support/run-under-xvfb.sh" "$@"
