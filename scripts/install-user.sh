#!/usr/bin/env bash
# Builds Kestrow and installs it as one self-contained folder that updates
# itself: <prefix>/bin/kestrow, lib/, libexec/kestrow/ (with the link's
# command-line tool `gossway` and its relay `gossway-relay`), share/ and
# Info.json.
#
#   bash scripts/install-user.sh [PREFIX] [extra cmake settings...]
#
# PREFIX defaults to ~/.local/opt/Kestrow; links in ~/.local/bin point at
# kestrow, gossway and gossway-relay, and one in ~/.local/share/icons at
# Kestrow's icon. The systemd units of dist/systemd are
# copied to <prefix>/share/kestrow/systemd (see the README to enable them). A self-updating build names its distribution and the
# release key's public half, e.g.
#   bash scripts/install-user.sh ~/.local/opt/Kestrow -DKESTROW_UPDATE_PUBLIC_KEY=<base64>
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX=${1:-$HOME/.local/opt/Kestrow}
shift || true
case "$PREFIX" in
  /usr|/usr/*) echo "install-user.sh: $PREFIX belongs to the system's package manager; pick a folder of your own." >&2; exit 1 ;;
  /*) ;;
  *) echo "install-user.sh: the prefix must be an absolute path." >&2; exit 1 ;;
esac
BUILD_DIR=${KESTROW_BUILD_DIR:-build-user}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROW_BUILD_TESTS=OFF -DKESTROW_BUILD_BENCH=OFF \
  -DKESTROW_SELF_CONTAINED_INSTALL=ON -DKESTROW_DISTRIBUTION=developer-id \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" "$@"
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
cmake --install "$BUILD_DIR"
mkdir -p "$HOME/.local/bin" "$PREFIX/share/kestrow/systemd"
ln -sfn "$PREFIX/bin/kestrow" "$HOME/.local/bin/kestrow"
ln -sfn "$PREFIX/libexec/kestrow/gossway" "$HOME/.local/bin/gossway"
ln -sfn "$PREFIX/libexec/kestrow/gossway-relay" "$HOME/.local/bin/gossway-relay"
# The icon joins the user's hicolor theme, where desktops look it up.
mkdir -p "$HOME/.local/share/icons/hicolor/scalable/apps"
ln -sfn "$PREFIX/share/icons/hicolor/scalable/apps/kestrow.svg" "$HOME/.local/share/icons/hicolor/scalable/apps/kestrow.svg"
install -m 644 dist/systemd/gossway-serve.service dist/systemd/gossway-relay.service "$PREFIX/share/kestrow/systemd/"
echo "Installed in $PREFIX (kestrow, gossway and gossway-relay linked into $HOME/.local/bin)"
