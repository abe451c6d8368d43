#!/usr/bin/env bash
# Runs a command with a window manager on the display, as a desktop has one:
# run-with-wm.sh wm program args…
# The command starts once the manager has taken the screen, and the manager
# ends with the command.
set -u
wm=$1
shift
if ! command -v "$wm" >/dev/null; then
    echo "run-with-wm.sh: $wm is not installed" >&2
    exit 1
fi
# KWin serves itself on a session bus: one of its own when there is none.
if [ "$wm" = kwin_x11 ] && [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    exec dbus-run-session -- bash "$0" "$wm" "$@"
fi
wm_env=()
case "$wm" in
    openbox) args=(--sm-disable) ;;
    # xfwm4 gave up on the screen ("Could not find a screen to manage") when
    # it reached a session bus without the desktop's settings service on it.
    xfwm4)
        args=(--compositor=off)
        wm_env=(env -u DBUS_SESSION_BUS_ADDRESS)
        ;;
    *) args=() ;;
esac
# A client that stays connected until the manager is up: a display started
# with -terminate would end when the short-lived checks below leave before
# the manager came.
xev -root -event property >/dev/null 2>&1 &
keeper_pid=$!
log=$(mktemp)
wm_pid=
trap 'kill $wm_pid "$keeper_pid" 2>/dev/null; wait $wm_pid "$keeper_pid" 2>/dev/null; rm -f "$log"' EXIT
# A manager that has taken the screen names its check window on the root.
# One that ended before that (seen under heavy load) is started again.
started=
for _attempt in 1 2 3; do
    "${wm_env[@]}" "$wm" "${args[@]}" >"$log" 2>&1 &
    wm_pid=$!
    for _ in $(seq 600); do
        if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
            started=1
            break
        fi
        kill -0 "$wm_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$started" ] && break
    kill "$wm_pid" 2>/dev/null
    wait "$wm_pid" 2>/dev/null
done
kill "$keeper_pid" 2>/dev/null
wait "$keeper_pid" 2>/dev/null
if [ -z "$started" ]; then
    echo "run-with-wm.sh: $wm did not start:" >&2
    cat "$log" >&2
    exit 1
fi
"$@"
