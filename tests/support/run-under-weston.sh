#!/usr/bin/env bash
# Runs a command as a client of a private Weston compositor, with Qt's Wayland
# platform: run-under-weston.sh program args…
# KESTROW_WESTON_BACKEND picks Weston's backend: headless (the default; no
# seat, so no keyboard or pointer) or x11 (a window on the X display in
# $DISPLAY, whose keyboard and pointer, driven through XTest, are the seat's).
# Weston runs with its debug protocol so that weston-screenshooter may take
# the screen; the compositor ends with the command.
set -u
if ! command -v weston >/dev/null; then
    echo "run-under-weston.sh: weston is not installed" >&2
    exit 1
fi
backend=${KESTROW_WESTON_BACKEND:-headless}
size=${KESTROW_WESTON_SIZE:-1600x1000}
runtime=$(mktemp -d "${TMPDIR:-/tmp}/kestrow-weston-XXXXXX") || exit 1
chmod 700 "$runtime"
socket=wayland-kestrow
weston_pid=
cleanup() {
    [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null
    rm -rf "$runtime"
}
trap cleanup EXIT
# The pixman renderer draws without a GPU; the clients still draw with
# OpenGL (Mesa's software renderer) into shared memory.
XDG_RUNTIME_DIR=$runtime weston --backend="$backend-backend.so" --use-pixman --socket="$socket" \
    --width="${size%x*}" --height="${size#*x}" --idle-time=0 --debug --no-config \
    >"$runtime/log" 2>&1 &
weston_pid=$!
for _ in $(seq 600); do
    [ -S "$runtime/$socket" ] && break
    if ! kill -0 "$weston_pid" 2>/dev/null; then
        echo "run-under-weston.sh: weston did not start:" >&2
        cat "$runtime/log" >&2
        exit 1
    fi
    sleep 0.1
done
# The shell's own clients (panel, background) come up beside the command.
XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland "$@"
