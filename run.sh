#!/usr/bin/env bash
# Builds velarin and starts it, with an optional image to open.
set -euo pipefail
args=()
if [ $# -gt 0 ]; then
  # The image is named relative to where the user stands, not to this folder.
  case "$1" in
    /*) args=("$1") ;;
    *) args=("$PWD/$1") ;;
  esac
fi
cd "$(dirname "$0")"
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target velarin
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "velarin needs a graphical display, and this machine has none (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  exit 1
fi
exec "$BUILD_DIR/app/velarin" "${args[@]}"
