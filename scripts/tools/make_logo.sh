#!/usr/bin/env bash
# Regenerates app/assets/branding/quillmark-logo.png from make_logo.cpp.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -fPIC "$root/scripts/tools/make_logo.cpp" -o "$tmp/make_logo" $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$tmp/make_logo" "$root/app/assets/fonts/Signika-Bold.ttf" \
  "$root/app/assets/branding/quillmark-logo.png"
