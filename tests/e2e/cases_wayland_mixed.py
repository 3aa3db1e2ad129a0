"""One process with both kinds of window: vorna-testwl-x11 draws the test picture into a Wayland
surface (320x240, on the headless sway) and into an X11 window (400x300, on Xvfb), as launchers
do. One recording holds one window, the one that presents after the press, whichever kind it is,
and the next press stops that recording, whichever window it reaches the program through: a
toggle read at the other kind's frame, F8 in the X11 window (Xlib and the key watcher), F8 typed
into the Wayland surface. The replay buffer is one too, of the first window drawn.
"""

import os
import re
import signal
import time

from files import DURATION_SLACK, RECORD_SECONDS, check, check_recording
from programs import (
    KEEPS, STARTING, STOPPED, SUMMARY, WROTE, check_no_errors, control, runtime_dir, saved,
    status_of, wait_listed,
)
from cases_wayland import WL_SIZE, recorded, start_wayland
from compositor import Compositor

X11_SIZE = (400, 300)
SIZES = {WL_SIZE: "Wayland", X11_SIZE: "X11"}


def start_mixed(case, wayland, run_options=(), extra=(), x11_size=X11_SIZE):
    argv = [case.program_path("vorna-testwl-x11"), "--x11-size", "%dx%d" % x11_size] + list(extra)
    return start_wayland(case, wayland, argv, run_options=run_options,
                         extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})


def case_mixed_presses(case):
    case.default_conf()
    with Compositor(case) as wayland:
        p = start_mixed(case, wayland)
        p.wait_for("out", r": ready pid ")
        p.wait_for("err", SUMMARY)
        wait_listed(case, p)

        def draw_only(sig, kind):
            mark = p.count("out")
            p.proc.send_signal(sig)
            p.wait_for("out", "drawing only the %s window" % kind, after=mark)

        def toggle():
            rc, out, err = control(case, "toggle")
            check(rc == 0, "vorna toggle failed (%d): %s" % (rc, err))

        def start(press):
            _, path, size = p.start_recording(press)
            return path, size

        def stop(press, path):
            mark = p.count("err")
            press()
            p.wait_for("err", STOPPED, after=mark)
            _, m = p.wait_for("err", WROTE.pattern, after=mark)
            check(m.group(4) == path, "the press wrote %s, the recording was to %s" % (m.group(4), path))
            time.sleep(1.0)
            later = p.text("err").splitlines()[mark:]
            check(not any(STARTING in line for line in later),
                  "the stopping press started another recording:\n" + "\n".join(later))

        made = []
        # Both draw, the Wayland surface first in each turn: the toggle is read at whichever
        # frame comes next, and the recording is of that window, the other one's frames kept out.
        path, size = start(toggle)
        check(size in SIZES, "recording announced %dx%d, neither window's size" % size)
        time.sleep(RECORD_SECONDS)
        stop(toggle, path)
        made.append((path, size))
        # A toggle read at the X11 window's frame stops a recording of the Wayland surface.
        draw_only(signal.SIGUSR2, "Wayland")
        path, size = start(toggle)
        check(size == WL_SIZE, "recording announced %dx%d, the Wayland surface is %dx%d" % (size + WL_SIZE))
        time.sleep(RECORD_SECONDS)
        draw_only(signal.SIGUSR1, "X11")
        stop(toggle, path)
        made.append((path, size))
        # F8 in the X11 window starts, F8 typed into the Wayland surface stops.
        path, size = start(lambda: p.press("F8"))
        check(size == X11_SIZE, "recording announced %dx%d, the X11 window is %dx%d" % (size + X11_SIZE))
        time.sleep(RECORD_SECONDS)
        draw_only(signal.SIGUSR2, "Wayland")
        stop(lambda: wayland.type("F8"), path)
        made.append((path, size))
        # And the other way round, the X11 window drawing nothing: its F8 comes through Xlib twice
        # (the program peeks at each event before it takes it), with one X time, and stops the
        # recording of the surface once.
        path, size = start(lambda: wayland.type("F8"))
        check(size == WL_SIZE, "recording announced %dx%d, the Wayland surface is %dx%d" % (size + WL_SIZE))
        time.sleep(RECORD_SECONDS)
        stop(lambda: p.press("F8"), path)
        made.append((path, size))

        p.proc.send_signal(signal.SIGTERM)
        check(p.wait() == 0, "vorna-testwl-x11 did not end cleanly")
        check(sorted(case.recordings()) == sorted(os.path.basename(path) for path, _ in made),
              "the output directory holds %s" % case.recordings())
        for path, size in made:
            check_recording(path, size, picture_of=size)
        check_no_errors(p)


def case_mixed_record(case):
    # `vorna run --record`: one recording, of the Wayland surface, which presents first.
    case.default_conf()
    with Compositor(case) as wayland:
        p = start_mixed(case, wayland, run_options=["--record"], extra=["--seconds", str(RECORD_SECONDS)])
        check(p.wait(30) == 0, "vorna-testwl-x11 did not end cleanly")
        path, size = recorded(p)
        check(size == WL_SIZE, "recording announced %dx%d, the Wayland surface is %dx%d" % (size + WL_SIZE))
        check(case.recordings() == [os.path.basename(path)], "the output directory holds %s" % case.recordings())
        check_recording(path, size, picture_of=size)
        check(p.text("err").count(STARTING) == 1, "not one start:\n" + p.text("err"))
        check_no_errors(p)


def case_mixed_replay(case):
    # REPLAY: one buffer, of the Wayland surface, which presents first; no recording nobody
    # asked for, of the X11 window, beside it.
    case.default_conf("REPLAY = 2\n")
    with Compositor(case) as wayland:
        p = start_mixed(case, wayland)
        p.wait_for("err", KEEPS)
        time.sleep(3.0)
        line = status_of(case, p)
        check("not recording" in line, "vorna status says: %r" % line)
        path, _, _ = saved(case, p)
        _, length = check_recording(path, WL_SIZE, picture_of=WL_SIZE)
        check(2.0 - DURATION_SLACK <= length <= 3.0 + DURATION_SLACK,
              "%s lasts %.2f s, REPLAY = 2 keeps 2 to 3 s" % (path, length))
        p.proc.send_signal(signal.SIGTERM)
        check(p.wait() == 0, "vorna-testwl-x11 did not end cleanly")
        check(case.recordings() == [os.path.basename(path)], "the output directory holds %s" % case.recordings())
        check(p.text("err").count(KEEPS) == 1 and STARTING not in p.text("err"), "log:\n" + p.text("err"))
        check_no_errors(p)


# A start at the X11 window that makes no recording, and what each says of it: INSETS leave
# nothing of a small window (the core refuses it), or the window is wider than a recording may be
# (the capture client refuses it, the core's mivoClientCreate fails).
REFUSED_STARTS = {
    "insets": ("INSETS = 0 0 200 0\n", (200, 150), (WL_SIZE[0], WL_SIZE[1] - 200), ["insets too big"]),
    "create": ("", (8200, 120), WL_SIZE,
               ["mivoClientCreate(): the area to record is 8200x120 pixels",
                "vornaCoreCapture(): couldn't create mivo client"]),
}


def refused_start(case, kind):
    # The start the X11 side did not make is one both sides see: the next toggle starts a
    # recording of the surface, and the one after stops it, with no recording of the X11 window
    # asked for meanwhile.
    conf, x11_size, recorded_size, says = REFUSED_STARTS[kind]
    case.default_conf(conf)
    with Compositor(case) as wayland:
        p = start_mixed(case, wayland, x11_size=x11_size)
        p.wait_for("out", r": ready pid ")
        p.wait_for("err", SUMMARY)
        wait_listed(case, p)

        def draw_only(sig, kind):
            mark = p.count("out")
            p.proc.send_signal(sig)
            p.wait_for("out", "drawing only the %s window" % kind, after=mark)

        def toggle():
            rc, out, err = control(case, "toggle")
            check(rc == 0, "vorna toggle failed (%d): %s" % (rc, err))

        draw_only(signal.SIGUSR1, "X11")
        mark = p.count("err")
        p.press("F8")
        p.wait_for("err", re.escape(says[-1]), after=mark)
        draw_only(signal.SIGUSR2, "Wayland")
        _, path, size = p.start_recording(toggle)
        check(size == recorded_size,
              "recording announced %dx%d, the Wayland surface less INSETS is %dx%d" % (size + recorded_size))
        time.sleep(RECORD_SECONDS)
        _, written = p.stop_recording(press=toggle)
        check(written == path, "recording announced %s but wrote %s" % (path, written))

        p.proc.send_signal(signal.SIGTERM)
        check(p.wait() == 0, "vorna-testwl-x11 did not end cleanly")
        check(case.recordings() == [os.path.basename(path)], "the output directory holds %s" % case.recordings())
        check_recording(path, recorded_size)
        check(p.text("err").count(STARTING) == 2, "not two starts:\n" + p.text("err"))
        bad = [msg for lvl, msg in p.vorna_lines() if lvl in ("PANIC", "ERROR", "WARN")]
        check(len(bad) == len(says) and all(any(s in msg for msg in bad) for s in says),
              "unexpected log lines: %s" % bad)


def case_mixed_refused_start(case):
    refused_start(case, "insets")


def case_mixed_failed_create(case):
    refused_start(case, "create")


CASES = {
    "wayland-mixed-presses": case_mixed_presses,
    "wayland-mixed-record": case_mixed_record,
    "wayland-mixed-replay": case_mixed_replay,
    "wayland-mixed-refused-start": case_mixed_refused_start,
    "wayland-mixed-failed-create": case_mixed_failed_create,
}
