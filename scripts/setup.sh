#!/usr/bin/env bash
# Installs every Debian package Kestrow needs to build, run and test.
# Safe to run repeatedly: only missing packages are installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-16 libclang-rt-16-dev
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-tools-dev
  qcoro-qt6-dev
  qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev qt6-pdf-dev qt6-svg-dev
  libssh-dev libssl-dev
  libvterm-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11 at-spi2-core
  libcurl4-openssl-dev nlohmann-json3-dev libasio-dev libsodium-dev
  libzstd-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libarchive-dev
  libheif-dev
  libavcodec-dev libavutil-dev libswscale-dev ffmpeg protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client fish
  python3 procps iproute2 socat nftables curl
  dpkg-dev patch linux-perf
  xvfb xauth x11-utils imagemagick openbox kwin-x11 xfwm4 weston qt6-wayland libglib2.0-bin
  libxcb1-dev libxcb-shm0-dev libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-randr0-dev libxcb-damage0-dev
  libxcb-xkb-dev libxkbcommon-dev libxkbcommon-x11-dev x11-xserver-utils xterm xdotool tigervnc-standalone-server
  syncthing
  fonts-dejavu-core fonts-noto-color-emoji
  desktop-file-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  # A package whose triggers have yet to run (another install in progress)
  # is installed all the same.
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -Eq "^install ok (installed|triggers-pending|triggers-awaited)$"; then
    missing+=("$p")
  fi
done
# The file viewer's web assets (highlight.js, diff2html, github-markdown-css)
# come from the npm registry when the build folder is configured. A machine
# whose Node.js already brings npm keeps it; otherwise Debian's npm is added.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

# Packages are the one step that needs root: an ordinary user installs them
# through sudo (which asks for the user's password), and a machine without
# sudo is told the command to run as root. Everything after this runs as
# whoever started the script.
if ((${#missing[@]})); then
  install=(apt-get install -y --no-install-recommends "${missing[@]}")
  if [[ $(id -u) -eq 0 ]]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    "${install[@]}"
  elif command -v sudo >/dev/null 2>&1; then
    echo "Installing missing packages with sudo: ${missing[*]}" >&2
    sudo env DEBIAN_FRONTEND=noninteractive apt-get update
    sudo env DEBIAN_FRONTEND=noninteractive "${install[@]}"
  else
    echo "These packages are missing: ${missing[*]}" >&2
    echo "There is no sudo here, so install them as root, then run this script again:" >&2
    echo "  su -c 'apt-get update && ${install[*]}'" >&2
    exit 1
  fi
fi

# lwIP is built from the source of Debian's lwip package with our own options;
# its source is fetched once into .cache/lwip (the machine's apt sources are
# left as they are).
bash "$(dirname "$0")/fetch-lwip.sh"
