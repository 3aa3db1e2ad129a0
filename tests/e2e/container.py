#!/usr/bin/env python3
"""container.py KIND [--] PROGRAM [ARGS...]: starts PROGRAM in a bubblewrap container, as a game
launcher does after `vorna run` has set the environment (`vorna run container.py KIND -- GAME`).

KIND `runtime` behaves as the common game runtime does: its own /usr (the host's, without
FFmpeg, libx264, libyuv, libX11's extensions and libpulse), the host's root under /run/host,
LD_PRELOAD's entries and the program moved there (`$LIB` left for the container's loader to
expand, for either architecture), the host's XDG data folders after the runtime's own under
/run/host (where its Vulkan loader finds the host's implicit layers), /tmp private with the X
socket shared, $XDG_RUNTIME_DIR and $HOME shared, PIDs shared.

KIND `sandbox` is Flatpak-like: the same, and a PID namespace of its own.

KIND `runtime-unrewritten` leaves LD_PRELOAD as it was: host paths that do not exist inside.

A `+pulse` after the kind keeps libpulse in the container's /usr, as the runtime carries one of
its own for the game's sound.

The environment the program gets is handed to bwrap with --setenv: bwrap itself runs outside,
where the /run/host paths do not exist.
"""

import os
import sys

HOST = "/run/host"
HIDDEN = ["libavcodec.so.59", "libavformat.so.59", "libavutil.so.57", "libx264.so.164", "libyuv.so.0",
          "libXi.so.6", "libXtst.so.6"]
SOUND = ["libpulse.so.0", "libpulse-simple.so.0"]
LIBRARIES = "/usr/lib/x86_64-linux-gnu"


def on_host(path):
    return HOST + path if path.startswith("/") and not path.startswith(HOST + "/") else path


def main(argv):
    kind, program = argv[1], argv[2:]
    kind, pulse = kind.split("+")[0], kind.endswith("+pulse")
    if program and program[0] == "--":
        program = program[1:]
    env = dict(os.environ)
    args = ["bwrap", "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc",
            "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
            "--symlink", "usr/bin", "/bin", "--symlink", "usr/sbin", "/sbin",
            "--ro-bind", "/", HOST, "--proc", "/proc", "--dev", "/dev",
            "--tmpfs", "/tmp", "--bind", "/tmp/.X11-unix", "/tmp/.X11-unix",
            "--die-with-parent"]
    for name in HIDDEN + ([] if pulse else SOUND):
        real = os.path.realpath(os.path.join(LIBRARIES, name))
        if os.path.exists(real):
            args += ["--ro-bind", "/dev/null", real]
    for shared in (env.get("XDG_RUNTIME_DIR"), env.get("HOME")):
        if shared:
            args += ["--bind", shared, shared]
    if kind == "sandbox":
        args += ["--unshare-pid"]
    preload = env.pop("LD_PRELOAD", "")
    if kind != "runtime-unrewritten":
        preload = ":".join(on_host(e) for e in preload.replace(" ", ":").split(":") if e)
    if preload:
        args += ["--setenv", "LD_PRELOAD", preload]
    own = ["/usr/local/share", "/usr/share"]
    host = [on_host(d) for d in env.get("XDG_DATA_DIRS", "").split(":") if d and d not in own]
    args += ["--setenv", "XDG_DATA_DIRS", ":".join(own + host)]
    args += ["--"] + [on_host(program[0]) if "/" in program[0] else program[0]] + program[1:]
    os.execvpe("bwrap", args, env)


if __name__ == "__main__":
    main(sys.argv)
