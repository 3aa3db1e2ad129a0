#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian 12's archive. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  # scripts/package.sh: dpkg-shlibdeps and dpkg-gencontrol.
  dpkg-dev
  libx11-dev libxtst-dev libgl-dev libegl-dev libgles-dev
  # XInput 2 for the server's key watcher; XCB for a test program that reads its keys through it.
  libxi-dev libxcb1-dev
  libavcodec-dev libavformat-dev libavutil-dev libyuv-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils libgl1-mesa-dri libegl-mesa0 mesa-utils mesa-utils-bin glmark2-x11 ffmpeg
  locales python3 bubblewrap
  # Sound: libpulse for the server's capture; a PulseAudio of their own for the sound tests,
  # and PipeWire's PulseAudio server with its session manager, which needs a D-Bus session bus.
  libpulse-dev pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus-daemon
  # sd-bus (libsystemd's D-Bus client) for the server's desktop notices; the notices' tests run
  # a session bus of their own with the dbus-daemon above.
  libsystemd-dev
  # Wayland: a test program that draws through EGL on Wayland (wayland-egl, xdg-shell), and a
  # headless compositor for it to draw on.
  libwayland-dev wayland-protocols weston
  # Vulkan: the loader's layer header, lavapipe to draw on under Xvfb, vkcube and vulkaninfo.
  libvulkan-dev mesa-vulkan-drivers vulkan-tools
  # MangoHud, the overlay many players run: the tests run Vulkan programs with its layer above
  # and below Vorna's.
  mangohud
  # The package's shared-mime-info entry (*.mivo is Matroska video): the database's builder, and
  # xdg-mime with mimetype, which reads that database, to check it as a desktop would.
  shared-mime-info xdg-utils libfile-mimeinfo-perl
  # Wayland: the client library, wayland-egl and the scanner (libwayland-dev, libwayland-bin),
  # xdg-shell's protocol file for the Wayland test program, libxkbcommon for the server's key
  # names; sway, a headless compositor for the tests (wlroots' headless backend and pixman
  # renderer), wtype to type into it, grim for pictures of what it shows (the mark in a Wayland
  # window), and weston for weston-simple-egl.
  libwayland-dev libwayland-bin libwayland-egl1 wayland-protocols libxkbcommon-dev sway wtype grim weston
  # 32-bit programs: the in-process libraries built for i386, the 32-bit test programs on Mesa,
  # and qemu for kernels that run no i386 code themselves.
  gcc-multilib g++-multilib libx11-dev:i386 libgl-dev:i386 libopengl-dev:i386
  libgl1-mesa-dri:i386 libglx-mesa0:i386 qemu-user-static
  # ... and the 32-bit Vulkan test program on lavapipe, through the i386 Vulkan loader.
  libvulkan-dev:i386 mesa-vulkan-drivers:i386
  # ... and the 32-bit Wayland test program: its client libraries and keyboard, EGL and GLES to
  # link it, and Mesa's EGL driver, which GLVND's i386 libEGL needs at run time.
  libwayland-dev:i386 libxkbcommon-dev:i386 libegl-dev:i386 libgles-dev:i386 libegl-mesa0:i386
  # Live streams: nginx with its RTMP module is the tests' RTMP receiver on the loopback (FFmpeg,
  # above, is the SRT one).
  nginx libnginx-mod-rtmp
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
added_i386=false
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  added_i386=true
fi

# With a second architecture, an unqualified name such as libx11-dev matches both packages and
# dpkg-query prints a status for each: ask for the native one first, then for the name as given
# (packages of architecture "all", and names that carry their own).
native=$(dpkg --print-architecture)
installed() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$1:$native" 2>/dev/null) ||
    status=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || return 1
  [ "$status" = installed ]
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if ((${#missing[@]})) || $added_i386; then
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, for the tests that check numbers do not follow the host's locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $sudo localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
fi
