#!/usr/bin/env bash
# Runs a command on a private Xvfb display: run-under-xvfb.sh program args…
# Xvfb picks a free display itself (-displayfd), so parallel test processes
# never race for a display number the way `xvfb-run -a` can, and a cookie
# keeps other local users off the display. -terminate ends the server when
# its last client leaves, so a killed test leaves no Xvfb behind.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrow-xvfb-XXXXXX") || exit 1
cookie=$(mcookie)
# The server loads every cookie in the file, whatever display it names.
xauth -q -f "$dir/auth" add :0 . "$cookie" 2>/dev/null
coproc XVFB { exec Xvfb -displayfd 1 -auth "$dir/auth" -nolisten tcp -terminate \
    -screen 0 "${KESTROW_XVFB_SCREEN:-1600x1000x24}" 2>"$dir/log"; }
xvfb_pid=$XVFB_PID
cleanup() {
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
if ! read -r display <&"${XVFB[0]}"; then
    echo "Xvfb did not start:" >&2
    cat "$dir/log" >&2
    exit 1
fi
xauth -q -f "$dir/auth" add ":$display" . "$cookie"
DISPLAY=":$display" XAUTHORITY="$dir/auth" "$@"
