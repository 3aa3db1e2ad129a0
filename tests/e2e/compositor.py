"""A headless Wayland compositor for one case (`with Compositor(case) as wayland:`): sway on wlroots' headless backend with its pixman
renderer, so Wayland programs draw (llvmpipe, lavapipe) with no screen and no GPU, wtype types
into them through the virtual-keyboard protocol, and grim takes pictures of what the compositor
shows (wlroots' screencopy).

sway refuses to run as root, so it runs as nobody, in a runtime folder of that user's (0700). The
tests run as root and reach its socket by its absolute path in WAYLAND_DISPLAY, which libwayland
takes as it is; root passes the folder's mode.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import time

from files import check
from programs import _die_with_this_test

NOBODY = 65534
OUTPUT_SIZE = (1280, 720)

CONFIG = """\
output * resolution %dx%d
default_border none
default_floating_border none
xwayland disable
focus_follows_mouse no
for_window [title=".*"] floating enable
""" % OUTPUT_SIZE


class Compositor:
    def __init__(self, case):
        for program in ("sway", "swaymsg", "setpriv", "wtype", "grim"):
            check(shutil.which(program), "%s is not installed: run scripts/install-deps.sh" % program)
        self.dir = os.path.join(case.root, "wayland")
        os.makedirs(self.dir, mode=0o700)
        os.chown(self.dir, NOBODY, NOBODY)
        # The case's root is root's 0700 folder: nobody must pass through it to its own.
        os.chmod(case.root, 0o711)
        config = os.path.join(self.dir, "sway.conf")
        with open(config, "w") as f:
            f.write(CONFIG)
        os.chmod(config, 0o644)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir,
               "XDG_RUNTIME_DIR": self.dir, "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman",
               "WLR_LIBINPUT_NO_DEVICES": "1"}
        self.log_path = os.path.join(case.root, "sway.log")
        log = open(self.log_path, "wb")
        # A change of user clears the parent-death signal that _die_with_this_test arms, so
        # setpriv arms it again after the change.
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             "--pdeathsig", "KILL", "sway", "-c", config],
            env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            preexec_fn=_die_with_this_test(os.getpid()))
        log.close()
        # sway names its socket itself, wayland-1 in a folder of its own.
        self.socket = None
        deadline = time.monotonic() + 15
        while not self.socket:
            check(self.proc.poll() is None, "sway exited at its start:\n" + self.log())
            check(time.monotonic() < deadline, "sway made no socket within 15 s:\n" + self.log())
            time.sleep(0.05)
            found = [n for n in os.listdir(self.dir) if n.startswith("wayland-") and not n.endswith(".lock")]
            self.socket = os.path.join(self.dir, found[0]) if found else None
        # With no input devices the seat has no keyboard, and a wtype that comes and goes makes
        # one only while it types: a program binds it too late for the keys. One wtype that
        # sleeps gives the seat a keyboard from the start.
        self.keyboard = subprocess.Popen(["wtype", "-s", "3600000"], env=self._client_env(),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL,
                                         preexec_fn=_die_with_this_test(os.getpid()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def env(self):
        """What a Wayland client of this compositor needs in its environment."""
        return {"WAYLAND_DISPLAY": self.socket}

    def _client_env(self):
        return dict(os.environ, WAYLAND_DISPLAY=self.socket)

    def type(self, *keys, held=()):
        """Presses and releases each key (an X key symbol's name) in the focused window, with the
        modifiers `held` (wtype's names: shift, ctrl, alt, logo) down around them. wtype sends a
        keymap of its own first, so the program's keymap changes as it would at a layout switch."""
        argv = ["wtype"]
        for modifier in held:
            argv += ["-M", modifier]
        for key in keys:
            argv += ["-k", key]
        for modifier in held:
            argv += ["-m", modifier]
        p = subprocess.run(argv, env=self._client_env(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        check(p.returncode == 0, "wtype %s failed: %s" % (" ".join(keys), p.stderr.decode().strip()))
        return time.monotonic()

    def start_typing(self, *steps):
        """One wtype in the background that types each step in turn: a key's name, or a pause in
        seconds. Its one keymap goes first, so the keys after a pause come with no new keymap."""
        argv = ["wtype"]
        for step in steps:
            argv += ["-s", str(int(step * 1000))] if isinstance(step, (int, float)) else ["-k", step]
        return subprocess.Popen(argv, env=self._client_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def window_rect(self, app_id, timeout=10.0):
        """Where the toplevel of `app_id` lies on the output: (x, y, width, height), as sway's tree
        has it once the window is mapped."""
        deadline = time.monotonic() + timeout
        while True:
            sockets = glob.glob(os.path.join(self.dir, "sway-ipc.*.sock"))
            check(sockets or time.monotonic() < deadline, "sway made no IPC socket:\n" + self.log())
            if sockets:
                p = subprocess.run(["swaymsg", "-s", sockets[0], "-r", "-t", "get_tree"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
                check(p.returncode == 0, "swaymsg get_tree failed: %s" % p.stderr.decode().strip())
                nodes = [json.loads(p.stdout)]
                while nodes:
                    node = nodes.pop()
                    if node.get("app_id") == app_id and node.get("pid"):
                        r = node["rect"]
                        return r["x"], r["y"], r["width"], r["height"]
                    nodes += node.get("nodes", []) + node.get("floating_nodes", [])
            check(time.monotonic() < deadline, "sway shows no window of %s" % app_id)
            time.sleep(0.1)

    def shot(self, rect=None):
        """What the output shows, or the part of it `rect` (x, y, width, height) covers:
        (width, height, rgb bytes)."""
        argv = ["grim", "-t", "ppm"] + (["-g", "%d,%d %dx%d" % tuple(rect)] if rect else []) + ["-"]
        p = subprocess.run(argv, env=self._client_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        check(p.returncode == 0, "grim failed: %s" % p.stderr.decode(errors="replace").strip())
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", p.stdout)
        check(m is not None, "grim wrote no picture")
        w, h = int(m.group(1)), int(m.group(2))
        return w, h, p.stdout[m.end():m.end() + 3 * w * h]

    def stop(self):
        if self.keyboard.poll() is None:
            self.keyboard.kill()
            self.keyboard.wait()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
