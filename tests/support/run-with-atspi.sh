#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus with the accessibility bus
# (AT-SPI) started on it, as a desktop with a screen reader has:
# run-with-atspi.sh program args…
# Qt's bridge then reports accessibility as on, so the program's accessible
# events are sent. The bus, and the AT-SPI daemons it started, end with the command.
set -u
launcher=/usr/libexec/at-spi-bus-launcher
if ! command -v dbus-run-session >/dev/null || [ ! -x "$launcher" ]; then
    echo "run-with-atspi.sh: dbus-run-session or at-spi-bus-launcher missing" >&2
    exit 1
fi
# The bus daemons do not see the display: the launcher would otherwise be the
# first X client to come and go, which ends a display started with -terminate.
# QT_LINUX_ACCESSIBILITY_ALWAYS_ON: no screen reader sets the bus's "enabled"
# flag here; the test listens in its place.
# The launcher puts the accessibility bus's socket in the runtime folder,
# named after the display it does not see: each run gets a folder of its
# own, or parallel runs would take over each other's bus.
export KESTROW_ATSPI_DISPLAY="${DISPLAY:-}"
runtime=$(mktemp -d "${TMPDIR:-/tmp}/kestrow-atspi-XXXXXX") || exit 1
trap 'rm -rf "$runtime"' EXIT
env -u DISPLAY XDG_RUNTIME_DIR="$runtime" dbus-run-session -- bash -c '
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null || exit 1
    DISPLAY="$KESTROW_ATSPI_DISPLAY" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec "$@"' run-with-atspi "$@"
