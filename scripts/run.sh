#!/usr/bin/env bash
# Installs what is missing, builds what the application needs and starts
# Kestrow. Only the application's own targets are built (not the tests,
# fuzz targets and benchmarks); a second run with nothing changed starts it
# at once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${KESTROW_BUILD_DIR:-build}
export KESTROW_BUILD_DIR=$BUILD_DIR
# The application and the gossway tool its settings install.
KESTROW_TARGETS="kestrow gossway_cli" bash scripts/build.sh
app="./$BUILD_DIR/src/app/kestrow"
if [[ $(id -u) -eq 0 && -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  # Root's keyring and settings are not the user's, and the web views lose
  # their sandbox: the script is meant for the user's own account.
  echo "Kestrow is starting as root. To run it as yourself, run this script from your own account;" \
       "it asks for sudo only to install missing packages." >&2
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  # Nothing to show a window on: the application still starts, on a virtual
  # X display that no screen shows, and says so.
  exec xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
    cat >&2 <<MSG
No display found, so Kestrow is running on a virtual X display ($DISPLAY) that no screen shows.
To see it, run this script on a desktop, or over SSH with X forwarding (ssh -X).
To take a picture of the virtual display meanwhile, from another shell:
  DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY import -window root kestrow.png
MSG
    exec "$0" "$@"' "$app" "$@"
fi
exec "$app" "$@"
