#!/usr/bin/env bash
# check_packages.sh BUILD_DIR [i386]: scripts/package.sh makes the Debian packages from the
# build tree. Their fields, files and dependencies are checked; unpacked with dpkg -x (never
# installed on this machine) they record from where they lie, and, laid over /usr in a mount
# namespace of this test's own, as they would once installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
status=0
fail() { echo "FAIL: $*"; status=1; }

# record NAME COMMAND...: runs COMMAND (a vorna run) with NAME as the recording's file and
# checks with ffprobe that the file holds H.264 frames. Waits for stderr to close, so the
# recording server that COMMAND started has finished the file and ended.
record() {
  local name=$1; shift
  local file=$out/$name.mivo
  printf 'OUTPUT = file://%s\n' "$file" >"$HOME/.vorna/conf"
  "$@" 2>&1 </dev/null | cat >"$out/$name.log" || true
  if [ ! -s "$file" ]; then
    fail "$name: no recording; its log:"; sed 's/^/    /' "$out/$name.log"; return
  fi
  local probe
  probe=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "$file")
  [[ "$probe" =~ ^h264,([0-9]+)$ ]] && ((BASH_REMATCH[1] >= 10)) ||
    fail "$name: ffprobe reads '$probe' from $file, wants h264 and at least 10 frames"
}

# layer_loaded NAME COMMAND...: runs COMMAND with the loader's trace and prints the Vulkan
# layers it started, one a line.
layer_loaded() {
  local name=$1; shift
  mkdir -p "$out/$name.ld"
  LD_DEBUG=files LD_DEBUG_OUTPUT=$out/$name.ld/trace "$@" 2>&1 </dev/null | cat >"$out/$name.log" || true
  cat "$out/$name.ld/"* 2>/dev/null | sed -n 's/.*calling init: \(.*libvorna-vulkan\.so\)$/\1/p' | sort -u
}

# The packages as a system that installed them sees them: run as `check_packages.sh --installed
# ROOT BUILD OUT I386` inside its own mount namespace, with ROOT/usr laid over /usr.
if [ "${1:-}" = --installed ]; then
  root=$2 build=$3 out=$4 i386=$5
  mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr
  export HOME=$out/home
  mkdir -p "$HOME/.vorna"
  unset XDG_DATA_DIRS VORNA_VULKAN VORNA_VULKAN_DISABLE LD_PRELOAD VORNA VORNA_SERVER

  # The loader finds the layer's manifest in /usr/share by itself: the program keeps its
  # environment as it was.
  seen=$(/usr/bin/vorna run sh -c 'printf "%s|%s|%s" "${XDG_DATA_DIRS-unset}" "$VORNA_VULKAN" "$LD_PRELOAD"')
  [ "$seen" = 'unset|1|/usr/$LIB/vorna/libvorna-preload.so' ] ||
    fail "installed: vorna run gave XDG_DATA_DIRS|VORNA_VULKAN|LD_PRELOAD = '$seen'"

  record installed-glxgears timeout -s TERM 4 /usr/bin/vorna run --record glxgears
  record installed-vulkan /usr/bin/vorna run --record "$build/tests/vorna-testvk" --seconds 2
  if [ -n "$i386" ]; then
    record installed-i386 /usr/bin/vorna run --record "$build/i386/tests/vorna-testgl" --seconds 3 --fps 15
  fi

  system=/usr/share/vulkan/implicit_layer.d/../../../lib/x86_64-linux-gnu/vorna/libvorna-vulkan.so
  ours=$build/share/vulkan/implicit_layer.d/../../../lib/x86_64-linux-gnu/vorna/libvorna-vulkan.so
  layers=$(layer_loaded installed-layer /usr/bin/vorna run "$build/tests/vorna-testvk" --seconds 1)
  [ "$layers" = "$system" ] || fail "installed: vorna run started the layers '$layers', wants $system"
  # The manifest is there for every Vulkan program, and enables the layer only for those that
  # vorna run starts.
  found=$(VK_LOADER_DEBUG=layer "$build/tests/vorna-testvk" --seconds 0.5 2>&1 </dev/null || true)
  grep -q '/usr/share/vulkan/implicit_layer.d/vorna_capture.x86_64.json' <<<"$found" ||
    fail "installed: the loader does not see the manifest"
  layers=$(layer_loaded alone "$build/tests/vorna-testvk" --seconds 0.5)
  [ -z "$layers" ] || fail "a Vulkan program started without vorna run loaded '$layers'"
  # A build tree's vorna run beside the installed package uses the build tree's layer.
  layers=$(layer_loaded build-tree "$build/bin/vorna" run "$build/tests/vorna-testvk" --seconds 1)
  [ "$layers" = "$ours" ] || fail "build tree beside the package: the layers started were '$layers', want $ours"
  exit $status
fi

build=$(realpath "$1")
i386=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=$tmp/out
mkdir -p "$out" "$tmp/home/.vorna"
export HOME=$tmp/home
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

# Under umask 002, as on many desktops: the packages' modes must not follow the builder's.
if ! (umask 002 && "$repo/scripts/package.sh" --build "$build" --out "$tmp/debs" --no-build >"$tmp/printed" 2>"$tmp/package.log"); then
  echo "FAIL: package.sh failed:"; cat "$tmp/package.log"; exit 1
fi
amd64=$tmp/debs/vorna_${version}_amd64.deb
i386deb=$tmp/debs/vorna32_${version}_i386.deb
expected=$amd64
[ -n "$i386" ] && expected+=$'\n'$i386deb
[ "$(cat "$tmp/printed")" = "$expected" ] || fail "package.sh printed '$(cat "$tmp/printed")', wants '$expected'"

# Fields: package, architecture, and Multi-Arch, which lets the i386 package sit next to the
# amd64 one and depend on it.
check_fields() {
  local deb=$1; shift
  local pair name want got
  for pair in "$@"; do
    name=${pair%%=*} want=${pair#*=}
    got=$(dpkg-deb -f "$deb" "$name")
    [ "$got" = "$want" ] || fail "$(basename "$deb"): $name is '$got', wants '$want'"
  done
}
check_fields "$amd64" Package=vorna Version="$version" Architecture=amd64 Multi-Arch=foreign
[ -z "$i386" ] ||
  check_fields "$i386deb" Package=vorna32 Version="$version" Architecture=i386 Multi-Arch=same Recommends=libx11-6

# Contents: every file, its mode and its owner, and nothing more; every folder 0755 root's.
listing() { dpkg-deb -c "$1" | awk '$6 !~ /\/$/ { print $1, $2, $6, $7, $8 }' | sed 's/ *$//' | LC_ALL=C sort -k3; }
lib64=./usr/lib/x86_64-linux-gnu/vorna
lib32=./usr/lib/i386-linux-gnu/vorna
layers=./usr/share/vulkan/implicit_layer.d
want_amd64="-rwxr-xr-x root/root ./usr/bin/vorna
lrwxrwxrwx root/root $lib64/libmivo.so.0 -> libmivo.so.0.1.0
-rw-r--r-- root/root $lib64/libmivo.so.0.1.0
-rw-r--r-- root/root $lib64/libvorna-preload.so
-rw-r--r-- root/root $lib64/libvorna-vulkan.so
-rw-r--r-- root/root $lib64/libvorna.so
-rwxr-xr-x root/root $lib64/vorna-config-probe
-rwxr-xr-x root/root $lib64/vorna-recorder
-rw-r--r-- root/root ./usr/share/doc/vorna/copyright
-rw-r--r-- root/root ./usr/share/mime/packages/vorna.xml
-rw-r--r-- root/root $layers/vorna_capture.x86_64.json"
want_i386="lrwxrwxrwx root/root $lib32/libmivo.so.0 -> libmivo.so.0.1.0
-rw-r--r-- root/root $lib32/libmivo.so.0.1.0
-rw-r--r-- root/root $lib32/libvorna-preload.so
-rw-r--r-- root/root $lib32/libvorna-vulkan.so
-rw-r--r-- root/root $lib32/libvorna.so
-rw-r--r-- root/root ./usr/share/doc/vorna32/copyright
-rw-r--r-- root/root $layers/vorna_capture.i386.json"
[ "$(listing "$amd64")" = "$want_amd64" ] ||
  fail "vorna holds:"$'\n'"$(listing "$amd64")"$'\n'"wants:"$'\n'"$want_amd64"
if [ -n "$i386" ]; then
  [ "$(listing "$i386deb")" = "$want_i386" ] ||
    fail "vorna32 holds:"$'\n'"$(listing "$i386deb")"$'\n'"wants:"$'\n'"$want_i386"
fi
for deb in $(cat "$tmp/printed"); do
  folders=$(dpkg-deb -c "$deb" | awk '$6 ~ /\/$/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print $1, $2, $6 }')
  [ -z "$folders" ] || fail "$(basename "$deb") holds folders that are not drwxr-xr-x root/root:"$'\n'"$folders"
done

# The copyright file of each package is machine-readable (the copyright format 1.0): paragraphs
# of fields, a Files paragraph for every file with its Copyright and License, a text for every
# licence it names, and the project's own under the MIT (Expat) licence.
check_copyright() {
  local deb=$1 package=$2
  local root=$tmp/copyright/$package
  mkdir -p "$root"
  dpkg -x "$deb" "$root"
  python3 - "$root/usr/share/doc/$package/copyright" <<'EOF' || status=1
import re, sys
path = sys.argv[1]
def fail(why):
    print("FAIL: %s: %s" % (path, why))
    sys.exit(1)
try:
    text = open(path, encoding="utf-8").read()
except OSError as error:
    fail(error.strerror)
lines = text.split("\n")
if lines[0] != "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/":
    fail("its first line is %r, not the copyright format's Format field" % lines[0])
paragraphs = []
for block in re.split(r"\n\s*\n", text.strip("\n")):
    fields, name = {}, None
    for line in block.split("\n"):
        if line.startswith((" ", "\t")) and name:
            fields[name] += "\n" + line.strip()
            continue
        match = re.match(r"([A-Za-z][A-Za-z0-9-]*):\s?(.*)$", line)
        if not match:
            fail("%r is neither a field nor a continuation line" % line)
        name = match.group(1)
        if name in fields:
            fail("field %s twice in one paragraph" % name)
        fields[name] = match.group(2)
    paragraphs.append(fields)
header, rest = paragraphs[0], paragraphs[1:]
for field in ("Upstream-Name", "Upstream-Contact"):
    if field not in header:
        fail("the header has no %s" % field)
files = [p for p in rest if "Files" in p]
texts = {p["License"].split("\n")[0].strip(): p["License"] for p in rest if "Files" not in p and "License" in p}
if not files or files[0]["Files"].strip() != "*":
    fail("the first Files paragraph is not Files: *")
for p in files:
    for field in ("Copyright", "License"):
        if not p.get(field, "").strip():
            fail("Files: %s has no %s" % (p["Files"], field))
    first = p["License"].split("\n")[0].strip()
    if "\n" not in p["License"] and first not in texts:
        fail("Files: %s names the licence %s, whose text is nowhere" % (p["Files"], first))
if files[0]["License"].split("\n")[0].strip() != "Expat" or "The Vorna developers" not in files[0]["Copyright"]:
    fail("Vorna's own files are not The Vorna developers' under the MIT (Expat) licence")
if "Permission is hereby granted, free of charge" not in texts.get("Expat", ""):
    fail("the Expat licence's text is missing")
if "vorna-recorder" not in header.get("Comment", "") or "GNU General Public License" not in header["Comment"]:
    fail("the header does not say under which terms vorna-recorder, linking FFmpeg, is distributed")
EOF
}
check_copyright "$amd64" vorna
[ -z "$i386" ] || check_copyright "$i386deb" vorna32
[ "$(dpkg-deb -f "$amd64" Maintainer)" = "The Vorna developers <developers@vorna.invalid>" ] ||
  fail "vorna's Maintainer is '$(dpkg-deb -f "$amd64" Maintainer)', wants the project's"

# Each package unpacked alone: its binaries are of its architecture, its manifest loads its own
# layer only where VORNA_VULKAN=1, and its Depends are the packages that hold the libraries its
# binaries need, as dpkg -S names them, beside what is declared by hand.
check_package() {
  local deb=$1 triplet=$2 machine=$3 bits=$4 declared=$5
  local root=$tmp/alone/$(basename "$deb" .deb)
  mkdir -p "$root"
  dpkg -x "$deb" "$root"
  local file name needed=() owner
  while read -r file; do
    [[ "$(readelf -h "$file")" =~ Machine:\ *$machine ]] || fail "$file is not a $machine binary"
    for name in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [ -e "$root/usr/lib/$triplet/vorna/$name" ] && continue
      # Under either path: the merged /usr leaves dpkg knowing only the one it was shipped at.
      owner=$( (dpkg -S "/lib/$triplet/$name" "/usr/lib/$triplet/$name" 2>/dev/null || true) | head -n1 | cut -d: -f1)
      [ -n "$owner" ] || fail "no package holds $name, which $file needs"
      needed+=("$owner")
    done
  done < <(find "$root/usr" -type f \( -name '*.so*' -o -perm -u+x \))
  local want have
  want=$( (printf '%s\n' "${needed[@]}"; [ -z "$declared" ] || echo "$declared") | sort -u)
  have=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ *(.*//' | sort)
  [ "$want" = "$have" ] || fail "$(basename "$deb"): Depends names"$'\n'"$have"$'\n'"wants"$'\n'"$want"
  python3 - "$root" "$triplet" "$bits" <<'EOF' || status=1
import json, os, sys
root, triplet, bits = sys.argv[1:]
arch = triplet.split("-")[0]
path = os.path.join(root, "usr/share/vulkan/implicit_layer.d/vorna_capture.%s.json" % arch)
layer = json.load(open(path))["layer"]
wanted = {"library_arch": bits, "enable_environment": {"VORNA_VULKAN": "1"},
          "disable_environment": {"VORNA_VULKAN_DISABLE": "1"}}
for key, value in wanted.items():
    if layer.get(key) != value:
        print("FAIL: %s: %s is %r, wants %r" % (path, key, layer.get(key), value))
        sys.exit(1)
library = os.path.normpath(os.path.join(os.path.dirname(path), layer["library_path"]))
if library != os.path.join(root, "usr/lib", triplet, "vorna/libvorna-vulkan.so"):
    print("FAIL: %s names %s, not its own package's layer" % (path, library))
    sys.exit(1)
EOF
}
check_package "$amd64" x86_64-linux-gnu 'Advanced Micro Devices X86-64' 64 ""
[ -z "$i386" ] || check_package "$i386deb" i386-linux-gnu 'Intel 80386' 32 vorna
[ -z "$i386" ] || [[ "$(dpkg-deb -f "$i386deb" Depends)" == *"vorna (= $version)"* ]] ||
  fail "vorna32 does not depend on vorna of its own version"

# The desktop takes *.mivo for Matroska video: the package's shared-mime-info entry, built by
# update-mime-database into a data folder of this test's own, decides what xdg-mime says of a file
# that only its name can tell (its bytes are text); .mkv and .mp4 keep their types. Without the
# entry the same .mivo is text, so the answer comes from the entry.
check_mime() {
  local dir=$tmp/mime entry=$tmp/alone/vorna_${version}_amd64/usr/share/mime/packages/vorna.xml
  mkdir -p "$dir/data/mime/packages" "$dir/none" "$dir/home"
  [ -f "$entry" ] || { fail "the vorna package holds no usr/share/mime/packages/vorna.xml"; return; }
  cp "$entry" "$dir/data/mime/packages/"
  update-mime-database "$dir/data/mime" || { fail "update-mime-database refuses $entry"; return; }
  local name want got pair data
  for pair in "clip.mivo=$dir/data=video/x-matroska" "clip.mkv=$dir/data=video/x-matroska" \
              "clip.mp4=$dir/data=video/mp4" "clip.mivo=$dir/none=text/plain"; do
    IFS== read -r name data want <<<"$pair"
    echo "not a video" >"$dir/$name"
    # A desktop of none of xdg-mime's kinds: it asks shared-mime-info through mimetype.
    got=$(env -i PATH=/usr/bin:/bin HOME="$dir/home" XDG_DATA_HOME="$data" XDG_DATA_DIRS=/usr/share \
      xdg-mime query filetype "$dir/$name" 2>&1) || true
    [ "$got" = "$want" ] ||
      fail "xdg-mime takes $name for '$got' with the data folder $data, wants $want (it needs mimetype, from libfile-mimeinfo-perl)"
  done
}
check_mime

# Both unpacked into one root: vorna run from there records a GL and a Vulkan program.
root=$tmp/root
mkdir -p "$root"
for deb in $(cat "$tmp/printed"); do dpkg -x "$deb" "$root"; done
record unpacked-gl "$root/usr/bin/vorna" run --record "$build/tests/vorna-testgl" --seconds 2
record unpacked-vulkan "$root/usr/bin/vorna" run --record "$build/tests/vorna-testvk" --seconds 2

# As installed: root may make a mount namespace, anyone else one inside a user namespace.
namespace=(unshare -m)
[ "$(id -u)" -eq 0 ] || namespace=(unshare -r -m)
"${namespace[@]}" -- "$0" --installed "$root" "$build" "$out" "$i386" || status=1

exit $status
