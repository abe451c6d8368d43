#!/usr/bin/env bash
# Builds Kestrow and runs every benchmark in bench/, printing figure lines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DKESTROW_BUILD_BENCH=ON
# The link's forward figure runs iperf3 at both ends of the tunnel.
if ! command -v iperf3 >/dev/null; then
  if [[ $EUID -eq 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends iperf3 || true
  else
    sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends iperf3 || true
  fi
fi
shopt -s nullglob
for b in build/bench/*/bench_*; do
  [[ -x "$b" && -f "$b" ]] || continue
  echo "== $(basename "$b")"
  run=("$b")
  # The start-up benchmark paints windows: without a display it gets a virtual one.
  if [[ "$b" == */app/* && -z "${DISPLAY:-}" ]]; then
    run=(bash tests/support/run-under-xvfb.sh "$b")
  fi
  # The workspace benchmarks show the screen on a private display of their
  # own; 16 panes of 120x40 need a window of about 5000x3400.
  if [[ "$b" == */workspace/* ]]; then
    run=(env KESTROW_XVFB_SCREEN=5120x3600x24 bash tests/support/run-under-xvfb.sh "$b")
  fi
  "${run[@]}" || echo "benchmark $(basename "$b") failed" >&2
done
