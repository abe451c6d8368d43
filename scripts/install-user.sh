#!/usr/bin/env bash
# Builds Kestrow and installs it as one self-contained folder that updates
# itself: <prefix>/bin/kestrow, lib/, libexec/kestrow/ (with the link's
# command-line tool `gossway` and its relay `gossway-relay`), share/ and
# Info.json, and puts it in the desktop's application menu.
#
#   bash scripts/install-user.sh [PREFIX] [extra cmake settings...]
#   bash scripts/install-user.sh --uninstall [PREFIX]
#
# PREFIX defaults to ~/.local/opt/Kestrow; links in ~/.local/bin point at
# kestrow, gossway and gossway-relay; the menu entry (kestrow.desktop) and
# the icon go into the user's XDG data folder. The systemd units of
# dist/systemd are copied to <prefix>/share/kestrow/systemd (see the README
# to enable them). A self-updating build names its distribution and the
# release key's public half, e.g.
#   bash scripts/install-user.sh ~/.local/opt/Kestrow -DKESTROW_UPDATE_PUBLIC_KEY=<base64>
#
# --uninstall removes what an install put there: the menu entry and icon,
# the links in ~/.local/bin that point into PREFIX, and PREFIX itself.
# Settings, keys and caches stay (~/.config/Kestrow, ~/.local/share/Kestrow,
# ~/.cache/Kestrow and the keyring's items).
set -euo pipefail
cd "$(dirname "$0")/.."
uninstall=false
if [[ ${1:-} == --uninstall ]]; then
  uninstall=true
  shift
fi
PREFIX=${1:-$HOME/.local/opt/Kestrow}
shift || true
PREFIX=${PREFIX%/}
case "$PREFIX" in
  /usr|/usr/*) echo "install-user.sh: $PREFIX belongs to the system's package manager; pick a folder of your own." >&2; exit 1 ;;
  /*) ;;
  *) echo "install-user.sh: the prefix must be an absolute path." >&2; exit 1 ;;
esac
if $uninstall; then
  bash scripts/desktop-integration.sh uninstall "$PREFIX"
  for name in kestrow gossway gossway-relay; do
    link="$HOME/.local/bin/$name"
    if [[ -L "$link" && "$(readlink "$link")" == "$PREFIX"/* ]]; then
      rm -f "$link"
    fi
  done
  # Only a folder that holds nothing but an installation is removed whole:
  # a prefix shared with other programs (~/.local, say) is left to its owner.
  ours=true
  [[ -f "$PREFIX/Info.json" && -x "$PREFIX/bin/kestrow" ]] || ours=false
  for entry in "$PREFIX"/* "$PREFIX"/.[!.]*; do
    [[ -e "$entry" ]] || continue
    case "${entry##*/}" in bin|lib|libexec|share|Info.json) ;; *) ours=false ;; esac
  done
  for entry in "$PREFIX"/bin/*; do
    [[ -e "$entry" && "${entry##*/}" != kestrow ]] && ours=false
  done
  if $ours; then
    rm -rf "$PREFIX"
  elif [[ -e "$PREFIX" ]]; then
    echo "install-user.sh: $PREFIX holds more than a Kestrow installation, so it was left as it is; remove what is Kestrow's by hand." >&2
  fi
  echo "Removed Kestrow from $PREFIX and the application menu (settings and keys are kept)."
  exit 0
fi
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
bash scripts/desktop-integration.sh install "$PREFIX"
install -m 644 dist/systemd/gossway-serve.service dist/systemd/gossway-relay.service "$PREFIX/share/kestrow/systemd/"
echo "Installed in $PREFIX (kestrow, gossway and gossway-relay linked into $HOME/.local/bin; Kestrow is in the application menu)"
