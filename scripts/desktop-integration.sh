#!/usr/bin/env bash
# Puts an installed Kestrow into the desktop's application menu, or takes it
# out again: the desktop entry and the icon go into the user's XDG data
# folder ($XDG_DATA_HOME, else ~/.local/share), where menus look them up.
#
#   bash scripts/desktop-integration.sh install PREFIX
#   bash scripts/desktop-integration.sh uninstall PREFIX
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=${1:-}
PREFIX=${2:-}
if [[ -z "$action" || -z "$PREFIX" || "$PREFIX" != /* ]]; then
  echo "usage: desktop-integration.sh install|uninstall /absolute/prefix" >&2
  exit 2
fi
data=${XDG_DATA_HOME:-$HOME/.local/share}
entry="$data/applications/kestrow.desktop"
icon="$data/icons/hicolor/scalable/apps/kestrow.svg"

refresh() {
  # Menus notice the change without these too, only later.
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$data/applications" 2>/dev/null || true
  fi
  if command -v gtk-update-icon-cache >/dev/null 2>&1 && [[ -f "$data/icons/hicolor/index.theme" ]]; then
    gtk-update-icon-cache -q -t "$data/icons/hicolor" 2>/dev/null || true
  fi
}

case "$action" in
  install)
    mkdir -p "$data/applications" "$(dirname "$icon")"
    python3 "$here/desktop-entry.py" "$PREFIX/bin/kestrow" "$entry"
    # A copy, not a link: the icon stays when the install folder moves.
    rm -f "$icon"
    install -m 644 "$PREFIX/share/icons/hicolor/scalable/apps/kestrow.svg" "$icon"
    refresh
    ;;
  uninstall)
    rm -f "$entry" "$icon"
    refresh
    ;;
  *)
    echo "desktop-integration.sh: unknown action '$action' (install or uninstall)." >&2
    exit 2
    ;;
esac
