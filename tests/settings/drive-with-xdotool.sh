#!/bin/bash
# Drives the real application's settings window with xdotool on a private
# Xvfb display, as a user at the keyboard would, and saves screenshots.
# Usage: tests/settings/drive-with-xdotool.sh <build folder> [output folder]
set -u
D=:73
BUILD=$(cd "${1:?build folder}" && pwd)
# A folder of this user's own: another user's run leaves files no one else may replace.
OUT=${2:-${TMPDIR:-/tmp}/kestrow-tests-$(id -u)/settings-drive}
rm -rf "$OUT"; mkdir -p -m 700 "$OUT/home"
Xvfb $D -screen 0 1600x1000x24 >/dev/null 2>&1 &
XPID=$!
sleep 1
export DISPLAY=$D HOME=$OUT/home XDG_CONFIG_HOME=$OUT/home/.config XDG_DATA_HOME=$OUT/home/.local/share XDG_CACHE_HOME=$OUT/home/.cache
export QT_QPA_PLATFORM=xcb PATH=/usr/bin:/bin
dbus-run-session -- "$BUILD/src/app/kestrow" > $OUT/app.log 2>&1 &
APID=$!
shot() { sleep 1.2; import -window root $OUT/$1.png; }
for i in $(seq 1 40); do xdotool search --name "Kestrow" >/dev/null 2>&1 && break; sleep 0.5; done
sleep 2
W=$(xdotool search --name "^Kestrow$" | head -1)
xdotool windowactivate --sync $W 2>/dev/null; xdotool windowfocus --sync $W
xdotool key ctrl+comma
shot 01-settings
S=$(xdotool search --name "^Settings$" | head -1)
xdotool windowactivate --sync $S 2>/dev/null
# Space on the focused first link (SSH Keys) opens its page; Escape returns.
xdotool key space; shot 02-ssh-keys; xdotool key Escape
# Tab to Gossway Keys and open it.
shot 02b-back; xdotool key Tab; shot 02c-tab; xdotool key space; shot 03-gossway-keys; xdotool key Escape
shot 04-back
# Walk forward to the Connection Log link.
for i in $(seq 1 6); do xdotool key Tab; done; shot 05-tabbed
xdotool key space; shot 06-after-space
xdotool key Escape
# From the Connection Log link: the verbose switch, then Install.
xdotool key Tab Tab; shot 07-install-focused
xdotool key space; shot 08-installed-alert
xdotool key Return; shot 09-after-alert
ls -l $HOME/.local/bin/ > $OUT/bin.txt 2>&1
$HOME/.local/bin/gossway version > $OUT/version.txt 2>&1
echo "settings window: $S"
xdotool key ctrl+w 2>/dev/null
kill $APID 2>/dev/null; sleep 1; kill $XPID
