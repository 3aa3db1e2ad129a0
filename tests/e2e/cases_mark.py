"""The mark Vorna draws into the program's own picture: a red dot while recording, a green sign
after a clip was saved, a red frame after a save failed, a yellow flag after a chapter mark. Seen in the live window (the X server's
picture of it, through vorna-xshot), never in the file or the clip; GL state the program set is
the same after the swap; INDICATOR = off and INDICATOR_CORNER.
"""

import os
import re
import shutil
import subprocess
import time
import urllib.parse
from files import (
    BLACK, FPS, Failure, GREEN, RECORD_SECONDS, RED, TESTGL_SIZE, WHITE, YELLOW, check, check_clip,
    check_recording, decode_frames, picture, pixel, run_tool,
)
from programs import (
    KEEPS, RECORDING, STOPPED, WROTE, check_no_errors, control, saved, start_controlled,
)

MARK_BOX, MARK_MARGIN = 24, 12
MARK_PROGRAMS = {
    "glx": ["vorna-testgl"],
    "egl": ["vorna-testegl"],
    "egl-gl": ["vorna-testegl", "--api", "gl"],
    "vulkan": ["vorna-testvk"],
}


def window_of(p):
    _, m = p.wait_for("out", r": ready window (0x[0-9a-f]+)")
    return m.group(1)


def shot(case, window):
    """The window as the X server shows it: (width, height, rgb bytes)."""
    done = subprocess.run([case.program_path("vorna-xshot"), window], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=20)
    check(done.returncode == 0, "vorna-xshot %s failed: %s" % (window, done.stderr.decode(errors="replace")))
    m = re.match(rb"P6\n(\d+) (\d+)\n255\n", done.stdout)
    check(m is not None, "vorna-xshot wrote no picture")
    return int(m.group(1)), int(m.group(2)), done.stdout[m.end():]


def box(w, h, corner):
    """The top-left pixel of the mark's box in a w x h picture."""
    x = w - MARK_MARGIN - MARK_BOX if corner.endswith("right") else MARK_MARGIN
    y = h - MARK_MARGIN - MARK_BOX if corner.startswith("bottom") else MARK_MARGIN
    return x, y


def near(got, want, slack=60):
    return all(abs(a - b) <= slack for a, b in zip(got, want))


# What each look shows: (x, y) inside the box and the colour there.
LOOKS = {
    "dot": [((12, 12), RED)],
    "saved": [((12, 12), GREEN), ((2, 12), GREEN)],
    "failed": [((2, 12), RED), ((21, 12), RED)],
    "marked": [((6, 20), YELLOW), ((15, 5), YELLOW)],
}


def shows(picture, corner, look):
    w, h, rgb = picture
    x0, y0 = box(w, h, corner)
    return all(near(pixel(rgb, w, x0 + dx, y0 + dy), want) for (dx, dy), want in LOOKS[look])


def wait_until_look(take, corner, look, present=True, timeout=3.0, what="window"):
    """Takes pictures with `take()` until the look is there (or gone); returns the last one."""
    deadline = time.monotonic() + timeout
    while True:
        picture = take()
        if shows(picture, corner, look) == present:
            return picture
        if time.monotonic() > deadline:
            w, h, rgb = picture
            x0, y0 = box(w, h, corner)
            raise Failure("the %s %s the %s at %s within %g s: the box's middle is %s"
                          % (what, "never showed" if present else "still shows", look, corner, timeout,
                             pixel(rgb, w, x0 + 12, y0 + 12)))
        time.sleep(0.1)


def wait_for_look(case, window, corner, look, present=True, timeout=3.0):
    """The X window's pictures, through XGetImage, until the look is there (or gone)."""
    return wait_until_look(lambda: shot(case, window), corner, look, present, timeout)


CORNERS = ("top-right", "top-left", "bottom-left", "bottom-right")


def no_mark_anywhere(picture):
    for corner in CORNERS:
        for look in LOOKS:
            check(not shows(picture, corner, look), "the window shows a %s at %s" % (look, corner))


def check_file_unmarked(path, size, background):
    """Every frame of the file holds the program's own picture where the mark was drawn: the
    middle and the edge of each corner's box have the colour the program drew there."""
    w, h = size
    for n, frame in enumerate(decode_frames(path, w, h)):
        for corner, want in background.items():
            x0, y0 = box(w, h, corner)
            for dx, dy in ((12, 12), (3, 12), (12, 3)):
                got = pixel(frame, w, x0 + dx, y0 + dy)
                check(near(got, want), "%s frame %d: (%d,%d) in the %s mark's box is %s, the program drew %s"
                      % (path, n, x0 + dx, y0 + dy, corner, got, want))


# The test picture's colour under each corner's box: the top band is white, the bottom one black.
TESTGL_CORNERS = {"top-right": WHITE, "top-left": WHITE, "bottom-left": BLACK, "bottom-right": BLACK}


def mark_while_recording(program):
    def run(case):
        """The red dot at the top right while recording and only then; the file holds the
        program's picture there."""
        case.default_conf()
        p = case.start([case.program_path(MARK_PROGRAMS[program][0])] + MARK_PROGRAMS[program][1:])
        p.wait_ready()
        window = window_of(p)
        time.sleep(0.5)
        no_mark_anywhere(shot(case, window))
        t0, path, size = p.start_recording()
        picture = wait_for_look(case, window, "top-right", "dot")
        for corner in ("top-left", "bottom-left", "bottom-right"):
            check(not shows(picture, corner, "dot"), "a dot at %s too" % corner)
        time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
        t1, written = p.stop_recording()
        check(written == path, "recording announced %s but wrote %s" % (path, written))
        wait_for_look(case, window, "top-right", "dot", present=False)
        check_recording(path, size, p.covered(t0, t1), picture_of=TESTGL_SIZE)
        check_file_unmarked(path, size, TESTGL_CORNERS)
        p.quit()
        check_no_errors(p)
    return run


def window_sized(w, h, timeout=20.0):
    """The id of the top-level window of w x h pixels, as xwininfo finds it (vkcube names none)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rc, out, _ = run_tool(["xwininfo", "-root", "-children"])
        m = re.search(r"^\s+(0x[0-9a-f]+) .*\s%dx%d\+" % (w, h), out.decode(errors="replace"), re.M)
        if rc == 0 and m:
            return m.group(1)
        time.sleep(0.2)
    raise Failure("no window of %dx%d" % (w, h))


def case_mark_vkcube(case):
    """vkcube asks for no TRANSFER_DST usage: the layer adds it where the surface allows, and the
    dot shows in its window, never in the file."""
    case.default_conf()
    p = case.start(["vkcube", "--c", "3000"], run_options=["--record"])
    _, m = p.wait_for("err", RECORDING.pattern)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    wait_for_look(case, window_sized(*size), "top-right", "dot", timeout=10.0)
    rc = p.wait(60)
    check(rc == 0, "vkcube exited with status %d" % rc)
    p.wait_for("err", WROTE.pattern)
    check_recording(path, size)
    w, h = size
    x0, y0 = box(w, h, "top-right")
    for n, frame in enumerate(decode_frames(path, w, h)):
        got = pixel(frame, w, x0 + 12, y0 + 12)
        check(not near(got, RED), "%s frame %d shows the dot: %s" % (path, n, got))
    check_no_errors(p)


def case_mark_vulkan_every_frame(case):
    """A Vulkan program presenting as fast as it can while recording (far more presents than the
    recording takes): the dot is in every one of a run of live pictures, none flickers without
    it, and the file never holds it."""
    case.default_conf()
    p = case.start([case.program_path("vorna-testvk"), "--fps", "0"], run_options=["--record"])
    p.wait_ready()
    window = window_of(p)
    _, m = p.wait_for("err", RECORDING.pattern)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    wait_for_look(case, window, "top-right", "dot", timeout=10.0)
    for n in range(30):
        picture = shot(case, window)
        w, h, rgb = picture
        x0, y0 = box(w, h, "top-right")
        check(shows(picture, "top-right", "dot"),
              "live picture %d after the dot showed has none: the box's middle is %s"
              % (n, pixel(rgb, w, x0 + 12, y0 + 12)))
    p.quit()
    p.wait_for("err", WROTE.pattern)
    check_recording(path, size)
    check_file_unmarked(path, size, TESTGL_CORNERS)
    check_no_errors(p)


def case_mark_corner_and_off(case):
    """INDICATOR_CORNER = bottom-left puts the dot there; INDICATOR = off, read at the next
    recording's start, draws nothing. A corner the key does not take is said by vorna config."""
    case.default_conf("INDICATOR_CORNER = middle\n")
    rc, out, err = control(case, "config")
    check(rc == 0 and "  INDICATOR_CORNER = top-right\n" in out and "  INDICATOR = on\n" in out
          and "INDICATOR_CORNER = middle is not a value INDICATOR_CORNER takes, so it is top-right" in err,
          "vorna config: %r, %r" % (out, err))
    case.default_conf("INDICATOR_CORNER = bottom-left\n")
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    window = window_of(p)
    p.start_recording()
    picture = wait_for_look(case, window, "bottom-left", "dot")
    check(not shows(picture, "top-right", "dot"), "a dot at the top right too")
    p.stop_recording()
    case.default_conf("INDICATOR = off\nINDICATOR_CORNER = bottom-left\n")
    t0, path, size = p.start_recording()
    time.sleep(1.0)
    for _ in range(5):
        no_mark_anywhere(shot(case, window))
        time.sleep(0.2)
    p.stop_recording()
    check_file_unmarked(path, size, TESTGL_CORNERS)
    p.quit()
    check_no_errors(p)


def case_mark_recording_failed(case):
    """A recording that ends on an error (its file removed under it): the dot gives way to the red
    frame, which goes after a moment; the next press stops as the README says."""
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    window = window_of(p)
    _, path, _ = p.start_recording()
    wait_for_look(case, window, "top-right", "dot")
    os.unlink(path)
    p.wait_for("err", r"ERROR.*recording to .* failed")
    wait_for_look(case, window, "top-right", "failed", timeout=2.0)
    picture = wait_for_look(case, window, "top-right", "failed", present=False)
    check(not shows(picture, "top-right", "dot"), "the dot is back after the recording failed")
    mark = p.count("err")
    p.press("F8")
    p.wait_for("err", STOPPED, after=mark)
    no_mark_anywhere(shot(case, window))
    p.quit()


def gl_state_kept(api):
    def run(case):
        """Odd GL state left at every swap of a recorded program (framebuffer objects bound,
        scissor, clear colour, colour mask, rasterizer discard, sRGB, dithering, viewport) reads
        back the same after it, glGetError has nothing, the program's own framebuffer object is
        untouched, and the dot is in its window all the same."""
        case.default_conf()
        p = case.start([case.program_path("vorna-glstate"), "--api", api], run_options=["--record"])
        p.wait_ready()
        window = window_of(p)
        p.wait_for("err", RECORDING.pattern)
        wait_for_look(case, window, "top-right", "dot")
        time.sleep(2.0)
        p.quit()
        out = p.text("out")
        changed = [l for l in out.splitlines() if ": changed at swap" in l]
        check(not changed, "the program's GL state changed:\n" + "\n".join(changed))
        counts = [int(n) for n in re.findall(r"checked (\d+) swaps", out)]
        check(counts and counts[-1] >= 30, "vorna-glstate checked only %s swaps" % counts)
        _, m = p.wait_for("err", WROTE.pattern)
        path = m.group(4)
        check_recording(path, (320, 240))
        check_file_unmarked(path, (320, 240), {c: WHITE for c in TESTGL_CORNERS})
        check_no_errors(p)
    return run


def case_mark_replay_signs(case):
    """A clip saved: a green sign at the corner for about a second, never in the clip. A save
    that fails: a red frame there. A chapter mark: a yellow flag, for less than a second."""
    folder = os.path.join(case.out, "clips")
    case.write_conf("OUTPUT = file://%s/\nFPS = %g\nAUDIO = none\nREPLAY = 3\nINDICATOR_CORNER = top-left\n"
                    % (urllib.parse.quote(folder), FPS))
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"])
    window = window_of(p)
    p.wait_for("err", KEEPS)
    time.sleep(4.0)
    no_mark_anywhere(shot(case, window))
    path, asked, _ = saved(case, p)
    wait_for_look(case, window, "top-left", "saved", timeout=1.0)
    gone = time.monotonic()
    wait_for_look(case, window, "top-left", "saved", present=False)
    check(time.monotonic() - gone < 2.0, "the green sign stayed %.1f s" % (time.monotonic() - gone))
    check_clip(path, asked, 3)
    check_file_unmarked(path, TESTGL_SIZE, TESTGL_CORNERS)

    with open(folder + "-blocked", "w"):
        pass
    shutil.rmtree(folder)
    os.rename(folder + "-blocked", folder)  # a file where the folder should be
    rc, _, _ = control(case, "save")
    check(rc == 1, "vorna save into a blocked folder: status %d" % rc)
    wait_for_look(case, window, "top-left", "failed", timeout=1.0)
    wait_for_look(case, window, "top-left", "failed", present=False)

    rc, _, _ = control(case, "mark")
    check(rc == 0, "vorna mark: status %d" % rc)
    wait_for_look(case, window, "top-left", "marked", timeout=1.0)
    gone = time.monotonic()
    wait_for_look(case, window, "top-left", "marked", present=False)
    check(time.monotonic() - gone < 1.5, "the mark's flag stayed %.1f s" % (time.monotonic() - gone))
    p.quit()


CASES = {
    "mark_glx": mark_while_recording("glx"),
    "mark_egl": mark_while_recording("egl"),
    "mark_egl_gl": mark_while_recording("egl-gl"),
    "mark_vulkan": mark_while_recording("vulkan"),
    "mark_vkcube": case_mark_vkcube,
    "mark_vulkan_every_frame": case_mark_vulkan_every_frame,
    "mark_corner_and_off": case_mark_corner_and_off,
    "mark_glstate_glx": gl_state_kept("glx"),
    "mark_glstate_egl_gl": gl_state_kept("egl-gl"),
    "mark_glstate_egl_es": gl_state_kept("egl-es"),
    "mark_replay_signs": case_mark_replay_signs,
    "mark_recording_failed": case_mark_recording_failed,
}

# The signs show within a second and go within two.
ALONE = {"mark_replay_signs"}
