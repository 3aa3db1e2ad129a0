#!/usr/bin/env bash
# dxvk-test.sh [BUILD]: records a Direct3D 11 program through DXVK under Wine, the path of most
# Windows games, with the Vorna of build tree BUILD (default: build).
#
# Debian 12 packages no DXVK, so it is built from the source tree DXVK_SRC names (a checkout of
# DXVK with its submodules) with mingw-w64 and meson, once per source tree: the build is cached in
# ${XDG_CACHE_HOME:-~/.cache}/vorna/dxvk/, keyed by the tree's commit (or its path without git).
# Building it takes long on two cores, so this is not part of scripts/test.sh: there the case
# e2e.dxvk-d3d11 skips with one line unless VORNA_DXVK names a build.
#
# What it installs when missing (apt-get, as root or with sudo): the Windows cross compiler
# (DXVK and the test program), meson and glslang (DXVK's build), and Wine to run the program.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)

if [ -z "${DXVK_SRC:-}" ] || [ ! -f "$DXVK_SRC/meson.build" ]; then
  echo "dxvk-test.sh: set DXVK_SRC to a DXVK source tree (git clone --recursive of DXVK's repository)" >&2
  exit 1
fi
src=$(cd "$DXVK_SRC" && pwd)

packages=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix meson ninja-build glslang-tools wine wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

key=$(git -C "$src" rev-parse HEAD 2>/dev/null || printf '%s' "$src" | sha256sum | cut -c1-16)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vorna/dxvk/$key"
if [ ! -f "$cache/install/bin/d3d11.dll" ] || [ ! -f "$cache/install/bin/dxgi.dll" ]; then
  echo "dxvk-test.sh: building DXVK $key into $cache (this takes a while)"
  rm -rf "$cache"
  meson setup --cross-file "$src/build-win64.txt" --buildtype release --prefix "$cache/install" \
    --bindir bin --libdir lib "$cache/build" "$src"
  ninja -C "$cache/build" install
fi

program="$cache/vorna-d3d11-clear.exe"
if [ ! -f "$program" ] || [ "$here/tests/programs/d3d11_clear.c" -nt "$program" ]; then
  x86_64-w64-mingw32-gcc -O2 -o "$program" "$here/tests/programs/d3d11_clear.c" -ld3d11 -ldxgi -ldxguid
fi

export VORNA_DXVK="$cache/install/bin" VORNA_DXVK_PROGRAM="$program"
exec "$here/tests/support/with-xvfb.sh" python3 "$here/tests/e2e/e2e.py" --build "$build" --case dxvk-d3d11
