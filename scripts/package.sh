#!/usr/bin/env bash
# package.sh [--build DIR] [--out DIR] [--no-build]: makes Vorna's Debian packages and prints
# their paths, one a line: vorna_VERSION_amd64.deb (the command, the recording server, the
# 64-bit libraries) and, when the build made the i386 libraries, vorna32_VERSION_i386.deb.
# The build tree (default build/) is configured and built first unless --no-build; the packages
# go to --out (default BUILD/packages). Everything else this prints goes to stderr.
set -euo pipefail
# What this writes gets the modes a package wants, not the builder's (umask 002 on many desktops).
umask 022
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build
out=
make_build=true
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-build) make_build=false; shift ;;
    -h|--help) sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown argument '$1'; try --help" >&2; exit 2 ;;
  esac
done
build=$(realpath -m "$build")
out=$(realpath -m "${out:-$build/packages}")

for tool in dpkg-deb dpkg-shlibdeps dpkg-gencontrol; do
  command -v "$tool" >/dev/null ||
    { echo "package.sh: $tool is missing (package dpkg-dev; scripts/install-deps.sh installs it)" >&2; exit 1; }
done

if $make_build; then
  if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" >&2
  else
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  fi
  targets=(vorna-launcher vorna-config-probe vorna-recorder vorna mivo vorna-preload vorna-vulkan)
  grep -qx 'VORNA_I386_BUILT:INTERNAL=ON' "$build/CMakeCache.txt" && targets+=(vorna-i386)
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >&2
fi
[ -f "$build/CMakeCache.txt" ] || { echo "package.sh: $build is not a build tree" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/root cmake --install "$build" --prefix /usr --strip >/dev/null

# dpkg-shlibdeps and dpkg-gencontrol work in a source tree: debian/control, debian/changelog,
# and each package's files in debian/PACKAGE.
mkdir -p "$work/src/debian"
cp "$repo/packaging/debian/control" "$work/src/debian/control"
when=$(git -C "$repo" log -1 --format=%aD 2>/dev/null || date -R)
maintainer=$(sed -n 's/^Maintainer: //p' "$repo/packaging/debian/control")
printf 'vorna (%s) unstable; urgency=medium\n\n  * Built from the source tree.\n\n -- %s  %s\n' \
  "$version" "$maintainer" "$when" >"$work/src/debian/changelog"

# Each file goes to the package of its architecture: vorna32 takes lib/i386-linux-gnu/ and the
# i386 layer manifest, vorna everything else.
split() {
  local package=$1; shift
  local path
  for path in "$@"; do
    [ -e "$work/root/$path" ] || continue
    mkdir -p "$(dirname "$work/src/debian/$package/$path")"
    mv "$work/root/$path" "$work/src/debian/$package/$path"
  done
}
split vorna32 usr/lib/i386-linux-gnu usr/share/vulkan/implicit_layer.d/vorna_capture.i386.json
packages=(vorna)
[ -d "$work/src/debian/vorna32" ] && packages+=(vorna32)
mkdir -p "$work/src/debian/vorna"
cp -a "$work/root/." "$work/src/debian/vorna/"

declare -A arch=([vorna]=amd64 [vorna32]=i386)
mkdir -p "$out"
for package in "${packages[@]}"; do
  dir=$work/src/debian/$package
  mkdir -p "$dir/DEBIAN"
  install -D -m 0644 "$repo/packaging/debian/copyright" "$dir/usr/share/doc/$package/copyright"
  # Every mode by its kind, whatever the install and the copies left: folders 0755, programs
  # 0755, and the rest 0644, shared libraries too (Debian ships them without the execute bits
  # CMake gives them).
  find "$dir" -type d -exec chmod 0755 {} +
  find "$dir" -type f \( -name '*.so*' -o ! -perm /0111 \) -exec chmod 0644 {} +
  find "$dir" -type f ! -name '*.so*' -perm /0111 -exec chmod 0755 {} +
  mapfile -t elves < <(find "$dir" -type f \( -name '*.so*' -o -perm -u+x \) | sort)
  # The libraries find each other through RUNPATH $ORIGIN, which dpkg-shlibdeps follows into
  # this package's tree (the one holding DEBIAN/); what it writes are the system's libraries.
  # The core takes Xlib's functions from the program it is loaded into: --warnings=2 keeps
  # dpkg-shlibdeps from calling each of them a symbol it cannot find. DEB_HOST_ARCH: both tools
  # work for the host's architecture unless told otherwise, and the i386 package is made here.
  (cd "$work/src" &&
   DEB_HOST_ARCH=${arch[$package]} dpkg-shlibdeps --warnings=2 -T"debian/$package.substvars" "${elves[@]#"$work/src/"}" &&
   DEB_HOST_ARCH=${arch[$package]} dpkg-gencontrol -p"$package" -T"debian/$package.substvars" -P"debian/$package")
  (cd "$dir" && find usr -type f | LC_ALL=C sort | xargs -r md5sum >DEBIAN/md5sums)
  chmod 0644 "$dir/DEBIAN/md5sums"
  deb=$out/${package}_${version}_${arch[$package]}.deb
  dpkg-deb --root-owner-group --build "$dir" "$deb" >/dev/null
  echo "$deb"
done
