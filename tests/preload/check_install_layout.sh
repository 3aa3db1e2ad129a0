#!/usr/bin/env bash
# check_install_layout.sh BUILD_DIR [i386]: `cmake --install` into a temporary prefix gives a
# tree that works without the build tree: bin/vorna finds lib/x86_64-linux-gnu/vorna/ (and
# lib/i386-linux-gnu/vorna/ when the build made it), the libraries find each other through
# $ORIGIN, and `vorna run` and `vorna config` work from there.
set -euo pipefail
build=$1
i386=${2:-}
prefix=$(mktemp -d)
home=$(mktemp -d)
trap 'rm -rf "$prefix" "$home"' EXIT
# The first vorna run writes a settings file and makes a videos folder in HOME: the test's own.
export HOME=$home
status=0
fail() { echo "FAIL: $*"; status=1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

lib64=lib/x86_64-linux-gnu/vorna
lib32=lib/i386-linux-gnu/vorna
files=(bin/vorna "$lib64/libvorna-preload.so" "$lib64/libvorna.so" "$lib64/libmivo.so.0"
       "$lib64/vorna-config-probe" "$lib64/vorna-recorder" "$lib64/libvorna-vulkan.so"
       share/vulkan/implicit_layer.d/vorna_capture.x86_64.json share/mime/packages/vorna.xml)
linked=("$lib64/libvorna.so" "$lib64/vorna-config-probe")
if [ -n "$i386" ]; then
  files+=("$lib32/libvorna-preload.so" "$lib32/libvorna.so" "$lib32/libmivo.so.0")
  linked+=("$lib32/libvorna.so")
  # The server is 64-bit only: the i386 client finds it in the x86_64 folder.
  [ ! -e "$prefix/$lib32/vorna-recorder" ] || fail "an i386 tree holds a server of its own"
fi
for file in "${files[@]}"; do
  [ -e "$prefix/$file" ] || fail "$file not installed"
done

for file in "${linked[@]}"; do
  runpath=$(readelf -d "$prefix/$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN' ] || fail "$file has RUNPATH '$runpath', wants \$ORIGIN"
  # Every library of ours it needs comes from the installed tree, from its own folder.
  while read -r name arrow path _; do
    case "$name" in
      libvorna*|libmivo*) [[ "$path" == "$prefix/$(dirname "$file")/"* ]] || fail "$file takes $name from $path" ;;
    esac
  done < <(ldd "$prefix/$file")
done

preload=$(env -u LD_PRELOAD "$prefix/bin/vorna" run sh -c 'printf %s "$LD_PRELOAD"')
[ "$preload" = "$prefix/\$LIB/vorna/libvorna-preload.so" ] || fail "vorna run set LD_PRELOAD='$preload'"

# The Vulkan loader finds the layer's manifest through XDG_DATA_DIRS, and the manifest finds the
# layer relative to itself. Its folder goes first, so that the layer reads the picture before
# another overlay's layer draws on it (OVERLAYS = exclude).
vulkan=$(env -u XDG_DATA_DIRS -u VORNA_VULKAN "$prefix/bin/vorna" run sh -c 'printf "%s %s" "$VORNA_VULKAN" "$XDG_DATA_DIRS"')
[ "$vulkan" = "1 $prefix/share:/usr/local/share:/usr/share" ] || fail "vorna run set VORNA_VULKAN XDG_DATA_DIRS to '$vulkan'"
manifest=$prefix/share/vulkan/implicit_layer.d/vorna_capture.x86_64.json
layer=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["layer"]["library_path"])' "$manifest")
[ -e "$(dirname "$manifest")/$layer" ] || fail "$manifest names $layer, which is not there"

mkdir -p "$home/.vorna"
echo "FPS = 12" > "$home/.vorna/conf"
config=$(HOME=$home "$prefix/bin/vorna" config glxgears 2>/dev/null) || fail "vorna config failed"
grep -qx '  FPS = 12' <<<"$config" || fail "vorna config did not show the user's FPS: $config"

exit $status
