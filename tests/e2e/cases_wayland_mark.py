"""What a player sees of a Wayland program, as of an X11 one: the mark in its own picture (grim's
picture of the window as the compositor shows it), never in the file or the clip, through EGL
(OpenGL ES 2 and 3, desktop GL) and Vulkan, in the corner INDICATOR_CORNER names, with no Xlib in
the program; `vorna status` naming its surface and that surface's size; and F8 in a forked child
that draws on.
"""

import re
import signal
import time

from files import DURATION_SLACK, RECORD_SECONDS, WHITE, check, check_recording, picture
from programs import (
    KEEPS, RECORDING, STARTING, WROTE, check_no_errors, control, runtime_dir, saved, status_of,
    wait_listed,
)
from compositor import Compositor
from cases_mark import CORNERS, TESTGL_CORNERS, check_file_unmarked, no_mark_anywhere, shows, wait_until_look
from cases_wayland import WL_SIZE, check_no_xlib, start_wayland


def wait_for_look(wayland, rect, corner, look, present=True, timeout=3.0):
    """The Wayland window's pictures, through grim, until the look is there (or gone)."""
    return wait_until_look(lambda: wayland.shot(rect), corner, look, present, timeout, "Wayland window")


def toggle(case):
    """`vorna toggle`; returns the moments before it ran and after it returned, since on a busy
    machine either end may be far from the moment the program took the press."""
    before = time.monotonic()
    rc, _, err = control(case, "toggle")
    check(rc == 0, "vorna toggle failed (%d): %s" % (rc, err))
    return before, time.monotonic()


def mark_while_recording(api, corner):
    def run(case):
        """The red dot in the corner asked for while recording and only then, placed by the
        surface's own size (GL counts rows from the bottom, Vulkan from the top); the file holds
        the program's picture there, and the program never maps Xlib for it."""
        case.default_conf("" if corner == "top-right" else "INDICATOR_CORNER = %s\n" % corner)
        with Compositor(case) as wayland:
            p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--api", api],
                              x_display=False, extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})
            p.wait_for("out", r": ready pid ")
            wait_listed(case, p)
            rect = wayland.window_rect("vorna-testwl")
            check(rect[2:] == WL_SIZE, "the window is %dx%d on the output, not %dx%d" % (rect[2:] + WL_SIZE))
            no_mark_anywhere(wayland.shot(rect))
            mark = p.count("err")
            t0 = toggle(case)
            _, m = p.wait_for("err", RECORDING.pattern, after=mark)
            path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
            picture = wait_for_look(wayland, rect, corner, "dot")
            for other in CORNERS:
                check(other == corner or not shows(picture, other, "dot"), "a dot at %s too" % other)
            check_no_xlib(p)
            time.sleep(max(0.0, t0[1] + RECORD_SECONDS - time.monotonic()))
            mark = p.count("err")
            t1 = toggle(case)
            _, wrote = p.wait_for("err", WROTE.pattern, after=mark)
            check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
            wait_for_look(wayland, rect, corner, "dot", present=False)
            _, length = check_recording(path, size, picture_of=WL_SIZE)
            shortest, longest = t1[0] - t0[1], t1[1] - t0[0]
            check(shortest - DURATION_SLACK <= length <= longest + DURATION_SLACK,
                  "%s lasts %.2f s, the recording took %.2f to %.2f s" % (path, length, shortest, longest))
            check_file_unmarked(path, size, TESTGL_CORNERS)
            p.proc.send_signal(signal.SIGTERM)
            check(p.wait() == 0, "vorna-testwl did not end cleanly")
            check_no_errors(p)
    return run


def case_wayland_mark_replay_sign(case):
    """A clip of a Wayland program's replay buffer saved: the green sign on the buffer's surface
    for about a second, never in the clip."""
    case.default_conf("REPLAY = 3\n")
    with Compositor(case) as wayland:
        p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--api", "egl-platform"],
                          x_display=False, extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})
        p.wait_for("err", KEEPS)
        rect = wayland.window_rect("vorna-testwl")
        time.sleep(4.0)
        no_mark_anywhere(wayland.shot(rect))
        path, _, _ = saved(case, p)
        wait_for_look(wayland, rect, "top-right", "saved", timeout=1.0)
        gone = time.monotonic()
        wait_for_look(wayland, rect, "top-right", "saved", present=False)
        check(time.monotonic() - gone < 2.0, "the green sign stayed %.1f s" % (time.monotonic() - gone))
        check_recording(path, WL_SIZE, picture_of=WL_SIZE)
        check_file_unmarked(path, WL_SIZE, TESTGL_CORNERS)
        p.proc.send_signal(signal.SIGTERM)
        check(p.wait() == 0, "vorna-testwl did not end cleanly")
        check_no_errors(p)


def gl_state_kept(api):
    def run(case):
        """vorna-glstate on Wayland: the odd GL state it leaves at each swap reads back the same
        after it, glGetError has nothing, its own framebuffer object is untouched, and the dot is
        in its window all the same; in an OpenGL ES 2 context too, which lacks the separate draw
        framebuffer binding and rasterizer discard."""
        case.default_conf()
        # Mesa makes every OpenGL ES 2 context a 3.2 one unless told to keep to the version asked.
        env = {"MESA_GLES_VERSION_OVERRIDE": "2.0"} if api == "wayland-es2" else {}
        with Compositor(case) as wayland:
            p = start_wayland(case, wayland, [case.program_path("vorna-glstate"), "--api", api, "--seconds", "6"],
                              x_display=False, run_options=["--record"], extra_env=env)
            p.wait_for("out", r": ready pid ")
            _, m = p.wait_for("out", r": GL_VERSION is (.*)$")
            if api == "wayland-es2":
                check(m.group(1).startswith("OpenGL ES 2."), "asked for OpenGL ES 2, got %s" % m.group(1))
            p.wait_for("err", RECORDING.pattern)
            wait_for_look(wayland, wayland.window_rect("vorna-glstate"), "top-right", "dot")
            check(p.wait(30) == 0, "vorna-glstate did not end cleanly")
            out = p.text("out")
            changed = [l for l in out.splitlines() if ": changed at swap" in l]
            check(not changed, "the program's GL state changed:\n" + "\n".join(changed))
            counts = [int(n) for n in re.findall(r"checked (\d+) swaps", out)]
            check(counts and counts[-1] >= 30, "vorna-glstate checked only %s swaps" % counts)
            _, m = p.wait_for("err", WROTE.pattern)
            check_recording(m.group(4), (320, 240))
            check_file_unmarked(m.group(4), (320, 240), {c: WHITE for c in CORNERS})
            check_no_errors(p)
    return run


def case_wayland_status(case):
    """`vorna status` shows a Wayland program's surface and its real size, drawn through EGL or
    Vulkan, while it records and while it does not."""
    case.default_conf()
    with Compositor(case) as wayland:
        for api, size in (("egl-platform", (400, 300)), ("vulkan", (360, 200))):
            p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--api", api,
                                              "--size", "%dx%d" % size],
                              x_display=False, extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})
            p.wait_for("out", r": ready pid ")
            wait_listed(case, p)
            who = "%d vorna-testwl Wayland surface %dx%d " % ((p.proc.pid,) + size)
            line = status_of(case, p)
            check(line == who + "not recording, replay off", "%s: vorna status said %r" % (api, line))
            mark = p.count("err")
            toggle(case)
            _, m = p.wait_for("err", RECORDING.pattern, after=mark)
            line = status_of(case, p)
            check(line == who + "recording to %s, replay off" % m.group(4), "%s: vorna status said %r" % (api, line))
            mark = p.count("err")
            toggle(case)
            p.wait_for("err", WROTE.pattern, after=mark)
            p.proc.send_signal(signal.SIGTERM)
            check(p.wait() == 0, "vorna-testwl did not end cleanly")
            check_no_errors(p)


def case_wayland_hotkey_in_forked_child(case):
    """A Wayland program forks after its keymap went to the server over its control link, and the
    child draws on: the child's own link gets the keymap the process holds, so F8 typed into it
    (no new keymap comes with it) starts and stops a recording of the child's frames."""
    case.default_conf()
    with Compositor(case) as wayland:
        # llvmpipe's drawing threads are not in a forked child: it draws on the calling thread.
        p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--fork-on-f9", "--seconds", "30"],
                          x_display=False, extra_env={"XDG_RUNTIME_DIR": runtime_dir(case), "LP_NUM_THREADS": "0"})
        p.wait_for("out", r": ready pid ")
        wait_listed(case, p)
        typing = wayland.start_typing("F9", 4.0, "F8", RECORD_SECONDS, "F8")
        _, m = p.wait_for("out", r": forked pid (\d+)")
        child = int(m.group(1))
        _, m = p.wait_for("err", RECORDING.pattern, timeout=15)
        path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
        check(typing.wait(30) == 0, "wtype failed: %s" % typing.stderr.read().decode(errors="replace"))
        _, wrote = p.wait_for("err", WROTE.pattern)
        check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
        check_recording(path, size, RECORD_SECONDS, picture_of=WL_SIZE)
        rc, out, err = control(case, "status")
        check(rc == 0 and any(l.startswith("%d vorna-testwl " % child) for l in out.splitlines()),
              "vorna status does not list the child %d: %r %r" % (child, out, err))
        wayland.type("Escape")
        check(p.wait(30) == 0, "vorna-testwl did not end at Escape")
        check(p.text("err").count(STARTING) == 1, "F8 started more than once:\n" + p.text("err"))
        check_no_errors(p)


CASES = {
    "wayland-mark-egl-es2": mark_while_recording("egl-platform", "top-right"),
    "wayland-mark-egl-desktop-gl": mark_while_recording("egl-desktop-gl", "bottom-left"),
    "wayland-mark-vulkan": mark_while_recording("vulkan", "bottom-right"),
    "wayland-mark-replay-sign": case_wayland_mark_replay_sign,
    "wayland-mark-glstate-gl": gl_state_kept("wayland-gl"),
    "wayland-mark-glstate-es2": gl_state_kept("wayland-es2"),
    "wayland-mark-glstate-es3": gl_state_kept("wayland-es3"),
    "wayland-status": case_wayland_status,
    "wayland-hotkey-in-forked-child": case_wayland_hotkey_in_forked_child,
}

# The sign shows within a second and goes within two.
ALONE = {"wayland-mark-replay-sign"}
