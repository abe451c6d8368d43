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
  xvfb xauth x11-utils imagemagick
  libxcb1-dev libxcb-shm0-dev libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-randr0-dev libxcb-damage0-dev
  libxcb-xkb-dev libxkbcommon-dev libxkbcommon-x11-dev x11-xserver-utils xterm xdotool tigervnc-standalone-server
  syncthing desktop-file-utils
  fonts-dejavu-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this script as root (or install them with apt-get)." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The file viewer's web assets (highlight.js, diff2html, github-markdown-css)
# come from the npm registry when the build folder is configured. A machine
# whose Node.js already brings npm keeps it; otherwise Debian's npm is added.
if ! command -v npm >/dev/null 2>&1; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing: npm (install Debian's npm package as root)." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends npm
fi

# lwIP is built from the source of Debian's lwip package with our own options;
# its source is fetched once into .cache/lwip (the machine's apt sources are
# left as they are).
bash "$(dirname "$0")/fetch-lwip.sh"
