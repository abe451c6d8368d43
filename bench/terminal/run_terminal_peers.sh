#!/usr/bin/env bash
# Runs bench_terminal_peers: installs the peer terminals (alacritty, kitty,
# xterm) when they are missing, starts a private Xvfb with a window manager,
# and passes its arguments on. Usage (from the build folder):
#   ../bench/terminal/run_terminal_peers.sh [--size-mb N] [--rounds N] [--busy N] [--keys N]
set -euo pipefail
here=$(pwd)
bench=${KESTROW_BENCH_DIR:-$here/bench/terminal}
missing=()
for t in alacritty kitty xterm script Xvfb openbox; do
  command -v "$t" >/dev/null || missing+=("$t")
done
if ((${#missing[@]})); then
  sudo=(); [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get install -y --no-install-recommends alacritty kitty xterm bsdutils xvfb openbox
fi
display=:$((100 + RANDOM % 800))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $wm $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
wm=$!
sleep 1
# The peers draw with OpenGL: Mesa's software renderer on Xvfb.
export LIBGL_ALWAYS_SOFTWARE=1
"$bench/bench_terminal_peers" "$@"
