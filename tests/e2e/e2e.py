#!/usr/bin/env python3
"""End-to-end recordings: real programs run through `vorna run` on the Xvfb that with-xvfb.sh
started, the hotkey typed through XTEST by vorna-xkey, the files judged by ffprobe and ffmpeg.

    e2e.py --build BUILD_DIR --case NAME     run one case (ctest runs each on its own Xvfb)
    e2e.py --list [--i386]                   print the case names (with the 32-bit ones)

Each case gets a fresh HOME whose .vorna/conf points OUTPUT at a directory of its own, so the
recordings of cases running side by side never meet. A failing case keeps that directory and
says where it is.
"""

import argparse
import array
import ctypes
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

# How long the recordings of most cases last, and how far a file may stray from the clock on a
# loaded two-core machine.
RECORD_SECONDS = 3.0
DURATION_SLACK = 0.5
FRAME_RATE_SLACK = 0.20
# The rate is a ceiling, not a promise: a program that the machine starves hands over fewer
# frames, and the file holds just those. Below half the rate something other than load is wrong.
FRAME_RATE_FLOOR = 0.5
FPS = 30.0

LOG_LINE = re.compile(r"^\[ \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| (PANIC|ERROR|WARN |INFO |DEBUG) \]: (.*)$")
STARTING = "Vorna is starting to capture"
STOPPED = "Vorna stopped capturing"
SUMMARY = "Active configuration"
RECORDING = re.compile(r"Vorna is recording (\d+)x(\d+)(?:, scaled to \d+x\d+)? at ([\d.]+) fps to (.+)$")
WROTE = re.compile(r"Vorna wrote (\d+) frames \((\d+) dropped\), ([\d.]+) s, to (.+)$")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---------------------------------------------------------------------------------------------
# The test picture of tests/programs/testgl.cpp, in window coordinates (origin top left).

BAND = 48
MARKER = 24
WHITE, BLACK, GREY, CYAN = (255, 255, 255), (0, 0, 0), (128, 128, 128), (0, 255, 255)
RED, GREEN, BLUE, YELLOW, MAGENTA = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (255, 0, 255)


def picture(w, h):
    """(name, x0, y0, x1, y1, colour) for each part; later parts are drawn over earlier ones."""
    mx = BAND + (w - 2 * BAND) // 2
    my = BAND + (h - 2 * BAND) // 2
    return [
        ("top band", 0, 0, w, BAND, WHITE),
        ("bottom band", 0, h - BAND, w, h, BLACK),
        ("left band", 0, BAND, BAND, h - BAND, GREY),
        ("right band", w - BAND, BAND, w, h - BAND, CYAN),
        ("top-left quadrant", BAND, BAND, mx, my, RED),
        ("top-right quadrant", mx, BAND, w - BAND, my, GREEN),
        ("bottom-left quadrant", BAND, my, mx, h - BAND, BLUE),
        ("bottom-right quadrant", mx, my, w - BAND, h - BAND, YELLOW),
        ("corner marker", BAND, BAND, BAND + MARKER, BAND + MARKER, MAGENTA),
    ]


def probe_points(w, h, insets):
    """Points of the recorded frame with the colour they must have, given the window size and
    INSETS (top, right, bottom, left). Each visible piece of each part is probed at its centre
    and a few pixels inside each of its corners, so a frame that is flipped, mirrored, shifted
    or cut at the wrong side puts some probe on the wrong colour."""
    top, right, bottom, left = insets
    vx0, vy0, vx1, vy1 = left, top, w - right, h - bottom
    parts = picture(w, h)
    inside = 4  # chroma is shared by 2x2 pixels and blurs an edge by a pixel or two

    def colour_at(x, y):
        found = None
        for part in parts:
            if part[1] <= x < part[3] and part[2] <= y < part[4]:
                found = part
        return found

    points = []
    for name, x0, y0, x1, y1, _ in parts:
        x0, y0, x1, y1 = max(x0, vx0), max(y0, vy0), min(x1, vx1), min(y1, vy1)
        if x1 - x0 < 2 * inside + 1 or y1 - y0 < 2 * inside + 1:
            continue
        for x, y in [((x0 + x1) // 2, (y0 + y1) // 2), (x0 + inside, y0 + inside),
                     (x1 - 1 - inside, y0 + inside), (x0 + inside, y1 - 1 - inside),
                     (x1 - 1 - inside, y1 - 1 - inside)]:
            part = colour_at(x, y)
            points.append((x - vx0, y - vy0, part[5], "%s at window (%d,%d)" % (part[0], x, y)))
    return points


# ---------------------------------------------------------------------------------------------
# Judging a file with ffprobe and ffmpeg.

def run_tool(argv, timeout=60):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def probe(path):
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries",
                             "stream=codec_name,width,height,pix_fmt,nb_read_frames:"
                             "format=format_name,duration",
                             "-of", "json", path])
    check(rc == 0, "ffprobe cannot read %s: %s" % (path, err.strip()))
    info = json.loads(out)
    check(info.get("streams"), "%s holds no video stream" % path)
    return info


def decode_frames(path, w, h):
    # One picture per stored frame: passthrough repeats none to even out the frame times, and
    # the file's own time base keeps two frames a millisecond apart from sharing a tick.
    rc, out, err = run_tool(["ffmpeg", "-v", "error", "-nostdin", "-i", path,
                             "-fps_mode", "passthrough", "-enc_time_base", "-1",
                             "-f", "rawvideo", "-pix_fmt", "rgb24", "-"])
    check(rc == 0, "ffmpeg cannot decode %s: %s" % (path, err.strip()))
    check(err.strip() == "", "ffmpeg reports errors decoding %s: %s" % (path, err.strip()))
    size = w * h * 3
    check(len(out) >= size and len(out) % size == 0,
          "%s decodes to %d bytes, not whole %dx%d frames" % (path, len(out), w, h))
    return [out[i:i + size] for i in range(0, len(out), size)]


def pixel(frame, w, x, y):
    i = (y * w + x) * 3
    return tuple(frame[i:i + 3])


def check_picture(path, frames, w, h, win_w, win_h, insets):
    points = probe_points(win_w, win_h, insets)
    for n, frame in enumerate(frames):
        for x, y, want, what in points:
            got = pixel(frame, w, x, y)
            check(all(abs(a - b) <= 60 for a, b in zip(got, want)),
                  "%s frame %d of %d: pixel (%d,%d), the %s, is %s, should be %s"
                  % (path, n, len(frames), x, y, what, got, want))


def check_gears(path, frames, w, h):
    """glxgears draws red, green and blue gears on black."""
    for n in (0, len(frames) // 2, len(frames) - 1):
        frame = frames[n]
        corner = pixel(frame, w, 2, 2)
        check(max(corner) < 40, "%s frame %d: the corner is %s, not the black background"
              % (path, n, corner))
        reds = sum(1 for i in range(0, len(frame), 3 * 7)
                   if frame[i] > 150 and frame[i + 1] < 60 and frame[i + 2] < 60)
        check(reds > 50, "%s frame %d shows no red gear" % (path, n))


def check_recording(path, size, seconds=None, picture_of=None, insets=(0, 0, 0, 0), gears=False,
                    fps=FPS):
    """A finished, playable H.264 file of the given size whose length matches `seconds` (the
    wall-clock time it covered) and whose frame rate is `fps`."""
    check(os.path.isfile(path), "no recording at %s" % path)
    info = probe(path)
    stream, fmt = info["streams"][0], info.get("format", {})
    w, h = size
    check("matroska" in fmt.get("format_name", ""), "%s is not Matroska: %s" % (path, fmt))
    check(stream.get("codec_name") == "h264", "%s is not H.264: %s" % (path, stream))
    check(stream.get("pix_fmt") == "yuv420p", "%s is not yuv420p: %s" % (path, stream))
    check((stream.get("width"), stream.get("height")) == (w, h),
          "%s is %sx%s, should be %dx%d" % (path, stream.get("width"), stream.get("height"), w, h))
    frames = int(stream.get("nb_read_frames", 0))
    check(frames > 0, "%s holds no frame" % path)

    check("duration" in fmt, "%s has no duration: it was not finished" % path)
    length = float(fmt["duration"])
    if seconds is not None:
        check(seconds - DURATION_SLACK <= length <= seconds + DURATION_SLACK,
              "%s lasts %.2f s, the recording took %.2f s" % (path, length, seconds))
        want = length * fps
        check(FRAME_RATE_FLOOR * want <= frames <= (1 + FRAME_RATE_SLACK) * want,
              "%s holds %d frames over %.2f s, should be at most about %.0f at %g fps, and over"
              " half that" % (path, frames, length, want, fps))

    decoded = decode_frames(path, w, h)
    check(len(decoded) == frames, "%s decodes to %d frames, ffprobe counted %d"
          % (path, len(decoded), frames))
    if picture_of:
        check_picture(path, decoded, w, h, picture_of[0], picture_of[1], insets)
    if gears:
        check_gears(path, decoded, w, h)
    return frames, length


# ---------------------------------------------------------------------------------------------
# Running a program through `vorna run`.

_LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_this_test(parent):
    """A preexec_fn: the child is killed when the test that started it ends, however it ends (a
    ctest timeout kills the test alone, and a daemon would outlive it)."""
    def arm():
        _LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:
            os._exit(1)
    return arm


class Case:
    def __init__(self, build):
        self.build = build
        self.vorna = os.path.join(build, "bin", "vorna")
        self.xkey = os.path.join(build, "bin", "vorna-xkey")
        self.root = tempfile.mkdtemp(prefix="vorna-e2e-")
        self.home = os.path.join(self.root, "home")
        self.out = os.path.join(self.root, "out")
        os.makedirs(os.path.join(self.home, ".vorna", "programs"))
        os.makedirs(self.out)
        self.programs = []
        self.sound = None

    def program_path(self, name):
        return os.path.join(self.build, "tests", name)

    def i386_program_path(self, name):
        return os.path.join(self.build, "i386", "tests", name)

    def out_url(self):
        return "file://" + urllib.parse.quote(self.out) + "/"

    def write_conf(self, content, name="conf"):
        path = os.path.join(self.home, ".vorna", name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())

    def default_conf(self, extra="", audio="none"):
        """Most cases record no sound: without a sound server, AUDIO = program would WARN."""
        self.write_conf("OUTPUT = %s\nFPS = %g\nAUDIO = %s\n%s" % (self.out_url(), FPS, audio, extra))

    def start(self, argv, window_name=None, env=None, run_options=(), direct=False):
        p = Program(self, argv, window_name, env or {}, list(run_options), direct)
        self.programs.append(p)
        return p

    def recordings(self):
        return sorted(os.listdir(self.out))

    def close(self, ok):
        for p in self.programs:
            p.kill()
        if self.sound:
            self.sound.stop()
        if ok:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print("kept the case's files in %s" % self.root)
            for p in self.programs:
                print("--- %s stdout:\n%s--- stderr:\n%s" % (" ".join(p.argv), p.text("out"),
                                                             p.text("err")))


class Program:
    def __init__(self, case, argv, window_name, extra_env, run_options, direct):
        """`direct` starts the program itself, with LD_PRELOAD set by hand in `extra_env`,
        instead of through `vorna run`."""
        self.case = case
        self.argv = argv
        self.window_name = window_name
        self.window_pid = None  # the pid the program says owns its window, when it is not ours
        self.last_report = None  # (frames, seconds) of the last "Vorna wrote" line
        env = dict(os.environ)
        env.pop("VORNA", None)
        env.pop("VORNA_SERVER", None)
        env.update(HOME=case.home, **extra_env)
        command = argv if direct else [case.vorna, "run"] + run_options + ["--"] + argv
        self.proc = subprocess.Popen(command, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=_die_with_this_test(os.getpid()))
        self.lines = {"out": [], "err": []}
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "out")),
                        threading.Thread(target=self._read, args=(self.proc.stderr, "err"))]
        for t in self.readers:
            t.daemon = True
            t.start()

    def _read(self, stream, which):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines[which].append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.lines[which].append((time.monotonic(), None))
            self.cond.notify_all()

    def text(self, which):
        with self.cond:
            return "".join(l + "\n" for _, l in self.lines[which] if l is not None)

    def vorna_lines(self):
        """(level, message) of every log line on stderr."""
        found = []
        for line in self.text("err").splitlines():
            m = LOG_LINE.match(line)
            if m:
                found.append((m.group(1).strip(), m.group(2)))
        return found

    def wait_for(self, which, pattern, timeout=20.0, after=0):
        """Waits for the first line from index `after` on that matches; returns (index, match)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                lines = self.lines[which]
                for i in range(after, len(lines)):
                    line = lines[i][1]
                    if line is None:
                        raise Failure("%s ended before printing /%s/" % (self.argv[0], pattern))
                    m = regex.search(line)
                    if m:
                        return i, m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("%s printed no /%s/ within %g s" % (self.argv[0], pattern, timeout))
                self.cond.wait(left)

    def count(self, which):
        with self.cond:
            return len(self.lines[which])

    def wait_ready(self, draws=True, timeout=20.0):
        """Ready once its window is up and, for a drawing program, the first frame has loaded
        the core (it loads at the first swap, and key presses before that pass by)."""
        if draws:
            self.wait_for("err", SUMMARY, timeout)
        if self.window_name is None:
            self.wait_for("out", r": ready window ", timeout)

    def press(self, *keys):
        """Types the keys into the program's window; returns the time the last one was sent."""
        target = (["--window-name", self.window_name] if self.window_name
                  else ["--window-pid", str(self.window_pid or self.proc.pid)])
        rc, _, err = run_tool([self.case.xkey, "--delay-ms", "0", "--timeout-ms", "10000"]
                              + target + list(keys))
        check(rc == 0, "vorna-xkey %s failed: %s" % (" ".join(keys), err.strip()))
        return time.monotonic()

    def start_recording(self):
        """Presses the hotkey and waits for the recording to begin; returns (time, path, size)."""
        mark = self.count("err")
        t = self.press("F8")
        self.wait_for("err", STARTING, after=mark)
        _, m = self.wait_for("err", RECORDING.pattern, after=mark)
        return t, m.group(4), (int(m.group(1)), int(m.group(2)))

    def stop_recording(self, key="F8"):
        """Presses the hotkey and waits for the file to be finished; returns (time, path)."""
        mark = self.count("err")
        t = self.press(key)
        self.wait_for("err", STOPPED, after=mark)
        _, m = self.wait_for("err", WROTE.pattern, after=mark)
        self.last_report = (int(m.group(1)), float(m.group(3)))
        return t, m.group(4)

    def record(self, seconds=RECORD_SECONDS):
        t0, path, size = self.start_recording()
        time.sleep(max(0.0, t0 + seconds - time.monotonic()))
        t1, written = self.stop_recording()
        check(written == path, "recording announced %s but wrote %s" % (path, written))
        return path, size, t1 - t0

    def wait(self, timeout=20.0):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("%s did not exit within %g s" % (self.argv[0], timeout))
        for t in self.readers:
            t.join(5)
        return rc

    def quit(self, key="Escape"):
        self.press(key)
        rc = self.wait()
        check(rc == 0, "%s exited with status %d" % (self.argv[0], rc))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def servers_of(case):
    """Pids of the recording servers started for this case: they carry the case's HOME."""
    marker = ("HOME=" + case.home).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command = f.read().split(b"\0")
            if os.path.basename(command[0]) != b"vorna-recorder":
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def check_no_server_left(case, timeout=10.0):
    deadline = time.monotonic() + timeout
    while servers_of(case) and time.monotonic() < deadline:
        time.sleep(0.1)
    check(not servers_of(case), "recording servers still running after the program: %s" % servers_of(case))


def mapped_libraries(pid):
    """File names of the shared libraries process `pid` maps."""
    names = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6 and ".so" in parts[5]:
                names.add(os.path.basename(parts[5].strip()))
    return names


def check_no_errors(p):
    bad = [(lvl, msg) for lvl, msg in p.vorna_lines() if lvl in ("PANIC", "ERROR", "WARN")]
    check(not bad, "unexpected log lines: %s" % bad)


# ---------------------------------------------------------------------------------------------
# The cases.

TESTGL_SIZE = (320, 240)

# name -> (argv, window name for vorna-xkey or None to find it by pid, the picture to expect)
FORMS = {
    "linked-nextevent": (["vorna-testgl", "--events", "next"], None, "testgl"),
    "linked-checkwindowevent": (["vorna-testgl", "--events", "checkwindow"], None, "testgl"),
    "getprocaddress": (["vorna-testgl", "--load", "getproc"], None, "testgl"),
    "dlopen": (["vorna-testgl-dlopen"], None, "testgl"),
    "clashing-symbols": (["vorna-testgl-clash"], None, "testgl"),
    # Swaps a GLXWindow id, which XGetGeometry does not take for a drawable.
    "glxwindow": (["vorna-testgl", "--glxwindow"], None, "testgl"),
    "glxwindow-getprocaddress": (["vorna-testgl", "--load", "getproc", "--glxwindow"], None,
                                 "testgl"),
    "glxgears": (["glxgears"], "glxgears", "gears"),
    # OpenGL ES 2 through EGL, no libGL in the process.
    "egl-es2": (["vorna-testegl"], None, "testgl"),
    "egl-es2-platform": (["vorna-testegl", "--display", "platform", "--surface", "platform"], None,
                         "testgl"),
    # Mesa opens a connection of its own; Vorna opens another for the core.
    "egl-es2-default-display": (["vorna-testegl", "--display", "default"], None, "testgl"),
    "egl-desktop-gl": (["vorna-testegl", "--api", "gl"], None, "testgl"),
    "es2gears": (["es2gears_x11"], "es2gears", "gears"),
    # Vulkan on an Xlib surface, through Vorna's layer; keys through Xlib.
    "vulkan": (["vorna-testvk"], None, "testgl"),
}

# Forms that llvmpipe draws slower than FPS while the tests share the machine (es2gears lights
# every vertex in a shader): recorded at this rate instead, so the file's rate can be judged.
SLOW_FORMS = {"es2gears": 10.0}


def resolve(case, argv):
    return [case.program_path(argv[0]) if argv[0].startswith("vorna-") else argv[0]] + argv[1:]


def record_form(case, form):
    argv, window, kind = FORMS[form]
    fps = SLOW_FORMS.get(form, FPS)
    case.write_conf("OUTPUT = %s\nFPS = %g\nAUDIO = none\n" % (case.out_url(), fps))
    p = case.start(resolve(case, argv), window)
    p.wait_ready()
    path, size, seconds = p.record()
    p.quit()
    expected = TESTGL_SIZE if kind == "testgl" else (300, 300)
    check(size == expected, "recording announced %dx%d, the window is %dx%d" % (size + expected))
    frames, length = check_recording(path, size, seconds,
                                     picture_of=TESTGL_SIZE if kind == "testgl" else None,
                                     gears=kind == "gears", fps=fps)
    # What the user is told must be what the file holds.
    told_frames, told_seconds = p.last_report
    check(told_frames == frames and abs(told_seconds - length) <= 0.1,
          "Vorna reported %d frames and %.2f s, the file holds %d frames and %.2f s"
          % (told_frames, told_seconds, frames, length))
    check_no_errors(p)
    check("own " not in p.text("err"), "the client bound to the program's symbols:\n" + p.text("err"))
    check(case.recordings() == [os.path.basename(path)],
          "the output directory holds %s" % case.recordings())
    check_no_server_left(case)


def case_insets(case):
    # top 10, right 20, bottom 30, left 40: every band keeps a different width.
    case.default_conf("INSETS = 10 20 30 40\n")
    p = case.start([case.program_path("vorna-testgl"), "--size", "400x300"])
    p.wait_ready()
    path, size, seconds = p.record()
    p.quit()
    check(size == (340, 260), "recording announced %dx%d, not 340x260" % size)
    check_recording(path, size, seconds, picture_of=(400, 300), insets=(10, 20, 30, 40))
    check_no_errors(p)


def case_two_windows(case, program="vorna-testgl"):
    # Both windows swap every frame, the second one with the colours inverted; the recording
    # keeps to the first window, whose swap is the first after the press. The Vulkan program
    # presents both swapchains in one call.
    case.default_conf()
    p = case.start([case.program_path(program), "--second-window"])
    p.wait_ready()
    path, size, seconds = p.record()
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_window_made_anew(case, extra=()):
    # The program destroys its window in the middle of the recording and opens another in its
    # place, as programs do to change the video mode: the recording goes on with the new window,
    # with no gap (a gap would show as too few frames for the length).
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl"), "--recreate-key", "r"] + list(extra))
    p.wait_ready()
    t0, path, size = p.start_recording()
    time.sleep(RECORD_SECONDS / 2)
    mark = p.count("out")
    p.press("r")
    p.wait_for("out", r": new window ", after=mark)
    time.sleep(RECORD_SECONDS / 2)
    t1, written = p.stop_recording()
    p.quit()
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    check_recording(path, size, t1 - t0, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_killed(case, sig, argv, window=None):
    # Whatever ends the program, the server sees it go, encodes what reached it and finishes
    # the file: indexed, with its duration, up to the kill.
    case.default_conf()
    p = case.start(resolve(case, argv), window)
    p.wait_ready()
    t0, path, size = p.start_recording()
    time.sleep(RECORD_SECONDS)
    p.proc.send_signal(sig)
    killed_at = time.monotonic()
    rc = p.wait()
    check(rc == -sig, "the program ended with %d, not by signal %d" % (rc, sig))
    _, wrote = p.wait_for("err", WROTE.pattern)
    check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
    testgl = argv[0] == "vorna-testgl"
    check_recording(path, size, killed_at - t0, picture_of=TESTGL_SIZE if testgl else None,
                    gears=not testgl)
    check_no_server_left(case)


def case_server_killed(case):
    # The server dies in the middle: the program draws on at its pace, says so once, and the
    # hotkey pressed to stop and again to start records anew, with a server of its own.
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    p.start_recording()
    time.sleep(1.0)
    servers = servers_of(case)
    check(len(servers) == 1, "expected one recording server, found %s" % servers)
    os.kill(servers[0], signal.SIGKILL)
    p.wait_for("err", r"ERROR \]: mivoClientCapture\(\): the recording server is gone")
    mark = p.count("err")
    p.press("F8")
    p.wait_for("err", STOPPED, after=mark)
    path, size, seconds = p.record()
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    errors = [msg for lvl, msg in p.vorna_lines() if lvl in ("PANIC", "ERROR", "WARN")]
    check(len(errors) == 1, "expected one ERROR line, got %s" % errors)
    check_no_server_left(case)


def case_maps_while_recording(case):
    # Recording maps nothing into the program beyond what it maps alone and Vorna's own three.
    case.default_conf()
    alone = subprocess.Popen([case.program_path("vorna-testgl")], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=case.home))
    try:
        line = alone.stdout.readline().decode()
        check("ready window" in line, "vorna-testgl alone did not start: %r" % line)
        time.sleep(0.5)
        own = mapped_libraries(alone.pid)
    finally:
        alone.kill()
        alone.wait()
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    _, path, size = p.start_recording()
    time.sleep(1.0)
    recording = mapped_libraries(p.proc.pid)
    p.stop_recording()
    p.quit()
    extra = recording - own
    vorna = {"libvorna-preload.so", "libvorna.so", "libmivo.so.0.1.0"}
    check(extra == vorna, "a recording program maps %s beyond its own libraries; only %s may be"
          % (sorted(extra), sorted(vorna)))
    check_recording(path, size, picture_of=TESTGL_SIZE)


def case_preload_by_hand(case, program=None, fps=FPS, wait=20.0):
    # LD_PRELOAD set by hand, no `vorna run`: the client starts a server at the press, and it
    # ends once the recording is finished. A 32-bit client finds the 64-bit server in the
    # x86_64 folder of its tree.
    case.default_conf("FPS = %g\n" % fps)
    preload = os.path.join(case.build, "$LIB", "vorna", "libvorna-preload.so")
    p = case.start([program or case.program_path("vorna-testgl")], env={"LD_PRELOAD": preload},
                   direct=True)
    p.wait_ready(timeout=wait)
    path, size, seconds = p.record()
    check_no_server_left(case)
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE, fps=fps)
    check_no_errors(p)


def case_container(case):
    # A container whose /usr has no FFmpeg, libx264 or libyuv, as a game runtime's has none of
    # the host's: the server runs outside it, started by `vorna run` before the container.
    case.default_conf()
    hidden = []
    for name in ("libavcodec.so.59", "libavformat.so.59", "libavutil.so.57", "libx264.so.164",
                 "libyuv.so.0"):
        real = os.path.realpath(os.path.join("/usr/lib/x86_64-linux-gnu", name))
        check(os.path.exists(real), "%s is not installed" % real)
        hidden += ["--ro-bind", "/dev/null", real]
    program = case.program_path("vorna-testgl")
    probe_libs = subprocess.run(["bwrap", "--dev-bind", "/", "/"] + hidden +
                                ["--", "sh", "-c", "cat %s >/dev/null" % real],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(probe_libs.returncode != 0, "the container still shows %s" % real)
    p = case.start(["bwrap", "--dev-bind", "/", "/"] + hidden + ["--", program])
    _, ready = p.wait_for("out", r": ready window \S+ pid (\d+)")
    p.window_pid = int(ready.group(1))
    p.wait_for("err", SUMMARY)
    path, size, seconds = p.record()
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_exit_while_recording(case):
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl"), "--seconds", "4"])
    p.wait_ready()
    t0, path, size = p.start_recording()
    rc = p.wait()
    check(rc == 0, "the program exited with status %d" % rc)
    _, m = p.wait_for("out", r"(\d+) frames in ([\d.]+) s, time is up")
    ready_at = p.lines["out"][p.wait_for("out", r": ready window ")[0]][0]
    loop_end = ready_at + float(m.group(2))
    check(STOPPED not in p.text("err"), "the core stopped the recording without a hotkey press")
    _, wrote = p.wait_for("err", WROTE.pattern)
    check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
    check_recording(path, size, loop_end - t0, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def record_from_first_frame(case, stop_by_hotkey, program="vorna-testgl"):
    # `vorna run --record` starts at the first frame without a key press; the recording ends at
    # the hotkey or, for programs whose keys never reach Xlib, at the program's exit.
    case.default_conf()
    p = case.start([case.program_path(program), "--seconds", "3"], run_options=["--record"])
    p.wait_ready()
    ready_at = p.lines["out"][p.wait_for("out", r": ready window ")[0]][0]
    _, m = p.wait_for("err", RECORDING.pattern)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    if stop_by_hotkey:
        time.sleep(2.0)
        t1, written = p.stop_recording()
        check(written == path, "recording announced %s but wrote %s" % (path, written))
        end = t1
    rc = p.wait()
    check(rc == 0, "the program exited with status %d" % rc)
    if not stop_by_hotkey:
        _, ran = p.wait_for("out", r"frames in ([\d.]+) s, time is up")
        end = ready_at + float(ran.group(1))
        p.wait_for("err", WROTE.pattern)
    check(sum(msg.startswith(STARTING) for _, msg in p.vorna_lines()) == 1,
          "not exactly one start:\n" + p.text("err"))
    check_recording(path, size, end - ready_at, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_vulkan_resized(case):
    # The window grows in the middle of the recording and the program makes its swapchain anew
    # for it: the recording goes on at its first size, without a gap, from the new swapchain.
    # Like a GL read, the area keeps its lower-left corner: the new window's bottom-left part.
    case.default_conf()
    p = case.start([case.program_path("vorna-testvk"), "--resize-key", "r", "--resize-to", "400x300"])
    p.wait_ready()
    t0, path, size = p.start_recording()
    time.sleep(RECORD_SECONDS / 2)
    mark = p.count("out")
    p.press("r")
    p.wait_for("out", r": resized to 400x300", after=mark)
    resized_at = time.monotonic()
    time.sleep(RECORD_SECONDS / 2)
    t1, written = p.stop_recording()
    p.quit()
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    check(size == TESTGL_SIZE, "recording announced %dx%d, the window was %dx%d" % (size + TESTGL_SIZE))
    frames, _ = check_recording(path, size, t1 - t0)
    decoded = decode_frames(path, *size)
    before = int((resized_at - t0 - 0.5) * FPS * FRAME_RATE_FLOOR)
    after = int((t1 - resized_at - 0.5) * FPS * FRAME_RATE_FLOOR)
    check(before > 0 and after > 0, "too short a recording to judge: %d frames" % frames)
    check_picture(path, decoded[:before], size[0], size[1], 320, 240, (0, 0, 0, 0))
    check_picture(path, decoded[-after:], size[0], size[1], 400, 300, (60, 80, 0, 0))
    check_no_errors(p)


def case_vkcube(case):
    # vkcube takes its keys through XCB, which Vorna does not see: `--record` starts the recording
    # at its first present and its exit ends it. Its surface is an XCB one, and its process has no
    # Xlib until Vorna loads one for its own connection.
    case.default_conf()
    p = case.start(["vkcube", "--c", "400"], run_options=["--record"])
    rc = p.wait(60)
    check(rc == 0, "vkcube exited with status %d" % rc)
    _, m = p.wait_for("err", RECORDING.pattern)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    _, wrote = p.wait_for("err", WROTE.pattern)
    check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
    check(size == (500, 500), "recording announced %dx%d, vkcube's window is 500x500" % size)
    check_recording(path, size)
    frames = decode_frames(path, *size)
    last = frames[-1]
    lit = sum(1 for i in range(0, len(last), 3 * 11) if max(last[i:i + 3]) > 60)
    check(lit > 500, "%s: the last frame is nearly black (%d lit samples); no cube" % (path, lit))
    check_no_errors(p)
    check_no_server_left(case)


def case_vkcube_hotkey(case):
    # F8 between two presses: vkcube reads its keys through XCB, so the press reaches the core by
    # way of the server's key watcher. vkcube's window has neither name nor pid, so the keys go
    # where the focus follows the pointer, which is put over the window.
    case.default_conf()
    p = start_controlled(case, ["vkcube"], window="(vkcube has no window name)")
    time.sleep(0.5)

    def press():
        rc, _, err = run_tool([case.xkey, "--delay-ms", "0", "--pointer-at", "350,350", "F8"])
        check(rc == 0, "vorna-xkey F8 failed: %s" % err.strip())
        return time.monotonic()

    mark = p.count("err")
    t0 = press()
    _, m = p.wait_for("err", RECORDING.pattern, after=mark)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
    mark = p.count("err")
    t1 = press()
    _, wrote = p.wait_for("err", WROTE.pattern, after=mark)
    check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
    check(size == (500, 500), "recording announced %dx%d, vkcube's window is 500x500" % size)
    check_recording(path, size, t1 - t0)
    last = decode_frames(path, *size)[-1]
    lit = sum(1 for i in range(0, len(last), 3 * 11) if max(last[i:i + 3]) > 60)
    check(lit > 500, "%s: the last frame is nearly black (%d lit samples); no cube" % (path, lit))
    p.proc.terminate()
    p.wait()
    check_no_errors(p)


def case_vulkan_layer_disabled(case):
    # VORNA_VULKAN_DISABLE=1 keeps the layer out: the program runs, nothing is recorded.
    case.default_conf()
    p = case.start([case.program_path("vorna-testvk"), "--seconds", "2"], run_options=["--record"],
                   env={"VORNA_VULKAN_DISABLE": "1"})
    p.wait_for("out", r": ready window ")
    check("libvorna-vulkan.so" not in mapped_libraries(p.proc.pid),
          "the layer is loaded although VORNA_VULKAN_DISABLE=1")
    rc = p.wait()
    check(rc == 0, "the program exited with status %d" % rc)
    check(case.recordings() == [], "recorded %s with the layer disabled" % case.recordings())
    check_no_errors(p)


def case_fixed_name_twice(case):
    # A fixed name in a directory that does not exist yet, with a blank escaped in the URL.
    folder = os.path.join(case.out, "my clips")
    case.write_conf("OUTPUT = file://%s/fixed.mivo\nFPS = %g\nAUDIO = none\n"
                    % (urllib.parse.quote(folder), FPS))
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    first = p.record(1.5)
    second = p.record(1.5)
    p.quit()
    want = [os.path.join(folder, "fixed.mivo"), os.path.join(folder, "fixed-2.mivo")]
    check([first[0], second[0]] == want, "recorded to %s and %s, wanted %s"
          % (first[0], second[0], want))
    for path, size, seconds in (first, second):
        check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check(sorted(os.listdir(folder)) == ["fixed-2.mivo", "fixed.mivo"],
          "the folder holds %s" % os.listdir(folder))
    check_no_errors(p)


def case_unwritable_output(case):
    # /proc refuses new entries even to root, unlike a read-only mode bit.
    case.write_conf("OUTPUT = file:///proc/vorna-e2e/out.mivo\n")
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    mark = p.count("err")
    p.press("F8")
    p.wait_for("err", r"\| ERROR \]: .*/proc/vorna-e2e", after=mark)
    before = p.count("out")
    time.sleep(1.0)
    check(p.proc.poll() is None, "the program ended after the failed start")
    # Still running and drawing: a second press tries again and fails the same way.
    mark = p.count("err")
    p.press("F8")
    p.wait_for("err", r"\| ERROR \]: .*/proc/vorna-e2e", after=mark)
    p.quit()
    _, m = p.wait_for("out", r"(\d+) frames in ([\d.]+) s, quit key", after=before)
    check(int(m.group(1)) > 60, "the program drew only %s frames" % m.group(1))
    check(not any(RECORDING.search(msg) for _, msg in p.vorna_lines()),
          "a recording was announced to an unwritable place")


def case_ten_cycles(case):
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    recorded = [p.record(0.4) for _ in range(10)]
    p.quit()
    paths = [r[0] for r in recorded]
    check(len(set(paths)) == 10, "ten recordings went to %d files: %s" % (len(set(paths)), paths))
    check(len(case.recordings()) == 10, "the output directory holds %s" % case.recordings())
    for path, size, _ in recorded:
        check_recording(path, size, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_random_config(case):
    # The user's file is noise: long lines, NUL bytes, no line end at the end. The per-program
    # file, read after it, only points OUTPUT at the case's directory.
    noise = random.Random(4).randbytes(64 * 1024)
    case.write_conf(noise)
    case.write_conf("OUTPUT = %s\nAUDIO = none\n" % case.out_url(), os.path.join("programs", "vorna-testgl"))
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    summary = p.text("err")
    check("HOTKEY: F8, FPS: 30.0, INSETS: 0/0/0/0" in summary,
          "the defaults do not apply:\n" + summary)
    path, size, seconds = p.record()
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_host_locale(case):
    # The program takes its locale from the environment, one that writes 24,5 for 24.5, before
    # Vorna reads its settings at the first frame.
    case.default_conf("FPS = 24.5\n")
    p = case.start([case.program_path("vorna-testgl"), "--setlocale"],
                   env={"LC_ALL": "de_DE.UTF-8"})
    p.wait_ready()
    check("FPS: 24.5," in p.text("err"), "the summary does not show FPS 24.5:\n" + p.text("err"))
    t0, path, size = p.start_recording()
    time.sleep(RECORD_SECONDS)
    t1, _ = p.stop_recording()
    p.quit()
    _, m = p.wait_for("err", RECORDING.pattern)
    check(m.group(3) == "24.5", "the recording was announced at %s fps" % m.group(3))
    check_recording(path, size, t1 - t0, picture_of=TESTGL_SIZE, fps=24.5)
    check_no_errors(p)


def case_never_draws(case):
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl"), "--no-draw"])
    p.wait_ready(draws=False)
    p.press("F8")
    time.sleep(0.5)
    p.press("F8")
    p.quit()
    check(p.text("err") == "", "a program that never draws printed:\n" + p.text("err"))
    check(case.recordings() == [], "recorded %s" % case.recordings())


def child_process(case, child):
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl"), "--spawn-key", "c", "--child", child])
    p.wait_ready()
    t0, path, size = p.start_recording()
    time.sleep(1.0)
    p.press("c")
    p.wait_for("out", r"child exited with status 0")
    time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
    t1, written = p.stop_recording()
    p.quit()
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    check("child\n" in p.text("out"), "the child printed nothing")
    check_recording(path, size, t1 - t0, picture_of=TESTGL_SIZE)
    # One summary at load and one at the capture start: the shell child loads nothing.
    messages = [msg for _, msg in p.vorna_lines()]
    check(sum(m.startswith(SUMMARY) for m in messages) == 2,
          "the summary appears %d times:\n%s" % (sum(m.startswith(SUMMARY) for m in messages),
                                                 p.text("err")))
    check(sum(m.startswith(STARTING) for m in messages) == 1, "more than one capture started")
    check_no_errors(p)


# 32-bit programs: the i386 build's copy of the test program, the same 64-bit server. Where the
# kernel runs no i386 code they run under qemu (tests/support/i386-exec.sh), so they wait longer
# and record at a rate that an emulated llvmpipe keeps up with.
I386_WAIT = 60.0
I386_FPS = 10.0
LAYER = "libvorna-preload.so"


def environment_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return dict(e.decode(errors="replace").split("=", 1) for e in f.read().split(b"\0") if b"=" in e)


def check_layer_of_class(pid, triplet, layer=LAYER):
    """Process `pid` maps the layer from lib/TRIPLET/vorna/ and from nowhere else."""
    layers = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6 and parts[5].strip().endswith("/" + layer):
                layers.add(os.path.normpath(os.path.dirname(parts[5].strip())))
    want = "/lib/%s/vorna" % triplet
    check(len(layers) == 1 and next(iter(layers)).endswith(want),
          "process %d maps %s from %s, wants one copy from ...%s"
          % (pid, layer, sorted(layers) or "nowhere", want))


def check_loaded_cleanly(p):
    err = p.text("err")
    check("wrong ELF class" not in err and "cannot be preloaded" not in err,
          "the loader refused the layer:\n" + err)
    check_no_errors(p)


def case_i386_record(case):
    case.default_conf("FPS = %g\n" % I386_FPS)
    p = case.start([case.i386_program_path("vorna-testgl")])
    p.wait_ready(timeout=I386_WAIT)
    check_layer_of_class(p.proc.pid, "i386-linux-gnu")
    path, size, seconds = p.record()
    p.quit()
    check(size == TESTGL_SIZE, "recording announced %dx%d, the window is %dx%d" % (size + TESTGL_SIZE))
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE, fps=I386_FPS)
    check_loaded_cleanly(p)
    check(case.recordings() == [os.path.basename(path)],
          "the output directory holds %s" % case.recordings())
    check_no_server_left(case)


def case_i386_child_of_64_bit_shell(case):
    # A 64-bit launcher (here a shell) that starts a 32-bit game and waits for it, as Steam and
    # Wine do: one LD_PRELOAD entry, each process the layer of its own class.
    case.default_conf("FPS = %g\n" % I386_FPS)
    p = case.start(["sh", "-c", '"$0"; echo "shell still here"', case.i386_program_path("vorna-testgl")])
    _, ready = p.wait_for("out", r": ready window \S+ pid (\d+)", I386_WAIT)
    p.window_pid = int(ready.group(1))
    check(p.window_pid != p.proc.pid, "the shell ran the program in its own place")
    p.wait_for("err", SUMMARY, I386_WAIT)
    t0, path, size = p.start_recording()
    check_layer_of_class(p.proc.pid, "x86_64-linux-gnu")
    check_layer_of_class(p.window_pid, "i386-linux-gnu")
    time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
    t1, written = p.stop_recording()
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    check(p.proc.poll() is None, "the shell ended while its child was recorded")
    p.quit()
    check("shell still here" in p.text("out"), "the shell did not go on after its child")
    check_recording(path, size, t1 - t0, picture_of=TESTGL_SIZE, fps=I386_FPS)
    check_loaded_cleanly(p)


def case_i386_and_64_bit_at_once(case):
    # A 32-bit and a 64-bit program recording at the same time, into one recording server: the
    # second `vorna run` finds the first one's server answering and keeps it.
    case.default_conf("FPS = %g\n" % I386_FPS)
    p64 = case.start([case.program_path("vorna-testgl")])
    p64.wait_ready()
    server = environment_of(p64.proc.pid).get("VORNA_SERVER")
    check(server, "vorna run gave the program no VORNA_SERVER")
    p32 = case.start([case.i386_program_path("vorna-testgl")], env={"VORNA_SERVER": server})
    p32.wait_ready(timeout=I386_WAIT)
    check(environment_of(p32.proc.pid).get("VORNA_SERVER") == server,
          "the 32-bit program got a server of its own")
    recordings = {}
    for name, p in (("64", p64), ("32", p32)):
        recordings[name] = p.start_recording()
    check(len(servers_of(case)) == 1, "%d recording servers run, want 1" % len(servers_of(case)))
    time.sleep(RECORD_SECONDS)
    t0, path, size = recordings["64"]
    t1, written = p64.stop_recording()
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    recordings["64"] = (path, size, t1 - t0)
    # The server says what it wrote on the standard error it was started with: the first
    # program's.
    t0, path, size = recordings["32"]
    mark, mark64 = p32.count("err"), p64.count("err")
    t1 = p32.press("F8")
    p32.wait_for("err", STOPPED, after=mark)
    p64.wait_for("err", WROTE.pattern.replace("(.+)$", re.escape(path) + "$"), after=mark64)
    recordings["32"] = (path, size, t1 - t0)
    for p in (p64, p32):
        p.quit()
    check(recordings["64"][0] != recordings["32"][0], "both programs wrote %s" % recordings["64"][0])
    for name, p in (("64", p64), ("32", p32)):
        path, size, seconds = recordings[name]
        check_recording(path, size, seconds, picture_of=TESTGL_SIZE, fps=I386_FPS)
        check_loaded_cleanly(p)
    check_no_server_left(case)


def case_i386_vulkan(case):
    # A 32-bit Vulkan program on lavapipe i386, through the i386 Vulkan loader and the i386
    # layer's manifest. Under qemu that loader cannot list folders on ext4 (its directory reads
    # are 32-bit), so the test hands it the driver's manifest by name and puts the layers' folder
    # on a tmpfs with the two manifests bound back in; the layer's path, relative to its
    # manifest, still resolves. The product needs none of this on a kernel that runs i386 code.
    program = case.i386_program_path("vorna-testvk")
    check(os.path.exists(program), "%s was not built: install libvulkan-dev:i386" % program)
    layers = os.path.join(case.build, "share", "vulkan", "implicit_layer.d")
    binds = []
    for name in sorted(os.listdir(layers)):
        binds += ["--ro-bind", os.path.join(layers, name), os.path.join(layers, name)]
    case.default_conf("FPS = %g\n" % I386_FPS)
    p = case.start(["bwrap", "--dev-bind", "/", "/", "--tmpfs", layers] + binds + ["--", program],
                   env={"VK_DRIVER_FILES": "/usr/share/vulkan/icd.d/lvp_icd.i686.json"})
    _, ready = p.wait_for("out", r": ready window \S+ pid (\d+)", I386_WAIT)
    p.window_pid = int(ready.group(1))
    p.wait_for("err", SUMMARY, I386_WAIT)
    check_layer_of_class(p.window_pid, "i386-linux-gnu", "libvorna-vulkan.so")
    path, size, seconds = p.record()
    p.quit()
    check(size == TESTGL_SIZE, "recording announced %dx%d, the window is %dx%d" % (size + TESTGL_SIZE))
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE, fps=I386_FPS)
    check_loaded_cleanly(p)
    check_no_server_left(case)


I386_CASES = {
    "i386-vulkan": case_i386_vulkan,
    "i386-record": case_i386_record,
    "i386-child-of-64-bit-shell": case_i386_child_of_64_bit_shell,
    "i386-and-64-bit-at-once": case_i386_and_64_bit_at_once,
    "i386-preload-by-hand": lambda case: case_preload_by_hand(
        case, case.i386_program_path("vorna-testgl"), I386_FPS, I386_WAIT),
}


# The judge itself: copies of a good recording, re-encoded through one ffmpeg filter each, and
# whether check_picture must accept them. w x h is the window; insets are what the copy claims.
JUDGE_COPIES = [
    # (name, filter, insets (top, right, bottom, left), accepted)
    ("unchanged", "null", (0, 0, 0, 0), True),
    ("upside down", "vflip", (0, 0, 0, 0), False),
    ("mirrored", "hflip", (0, 0, 0, 0), False),
    ("turned half round", "hflip,vflip", (0, 0, 0, 0), False),
    ("shifted 6 right", "pad=326:240:6:0,crop=320:240:0:0", (0, 0, 0, 0), False),
    ("shifted 6 down", "pad=320:246:0:6,crop=320:240:0:0", (0, 0, 0, 0), False),
    ("cut top 10, left 20", "crop=300:200:20:10", (10, 0, 30, 20), True),
    ("cut top and bottom swapped", "crop=300:200:20:30", (10, 0, 30, 20), False),
    ("cut left and right swapped", "crop=300:200:0:10", (10, 0, 30, 20), False),
]


def case_judge_rejects_bad_pictures(case):
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    path, size, seconds = p.record(1.0)
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    for n, (name, vf, insets, accepted) in enumerate(JUDGE_COPIES):
        copy = os.path.join(case.root, "copy-%d.mkv" % n)
        rc, _, err = run_tool(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-frames:v", "8",
                               "-vf", vf,
                               "-c:v", "libx264", "-preset", "ultrafast", "-crf", "18",
                               "-pix_fmt", "yuv420p", copy])
        check(rc == 0, "ffmpeg cannot make the copy '%s': %s" % (name, err.strip()))
        w = TESTGL_SIZE[0] - insets[1] - insets[3]
        h = TESTGL_SIZE[1] - insets[0] - insets[2]
        try:
            check_picture(copy, decode_frames(copy, w, h), w, h, TESTGL_SIZE[0], TESTGL_SIZE[1],
                          insets)
            verdict = True
        except Failure:
            verdict = False
        check(verdict == accepted, "the judge %s the copy '%s'"
              % ("refused" if accepted else "accepted", name))


# ---------------------------------------------------------------------------------------------
# Sound: a private PulseAudio per case, vorna-flashbeep's white frames and beeps.

SOUND_RATE = 48000
# Where a beep may start in the file, from its white frame: what people do not notice.
SYNC_EARLY, SYNC_LATE = 0.045, 0.100
BEEP_LEVEL = 0.3     # the beep's amplitude is 0.6
QUIET_LEVEL = 0.01


class SoundServer:
    """A sound server started for one case, on a runtime directory of its own, with two null
    sinks: `speakers`, the default, and `mic_feed`, whose monitor stands in for a microphone.
    Its processes die with the test. It runs as root as well."""

    def __init__(self, case):
        self.dir = os.path.join(case.root, "runtime")
        os.makedirs(self.dir, mode=0o700)
        self.logs = case.root
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, HOME=case.home)
        for name in ("PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "DBUS_SESSION_BUS_ADDRESS",
                     "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"):
            self.env.pop(name, None)
        self.daemons = []
        self.players = []
        self.start()
        deadline = time.monotonic() + 10
        while self.run_pactl("info").returncode != 0:
            check(time.monotonic() < deadline, "%s does not answer" % self.name)
            time.sleep(0.1)
        self.make_sinks()
        # The default sink is chosen by a session manager on some servers: once it is up.
        while self.run_pactl("set-default-sink", "speakers").returncode != 0:
            check(time.monotonic() < deadline, "%s takes no default sink" % self.name)
            time.sleep(0.1)

    def daemon(self, argv, **options):
        log = open(os.path.join(self.logs, os.path.basename(argv[0]) + ".log"), "wb")
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             preexec_fn=_die_with_this_test(os.getpid()), **options)
        log.close()
        self.daemons.append(p)
        return p

    def run_pactl(self, *args):
        return subprocess.run(["pactl"] + list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=20)

    def pactl(self, *args):
        p = self.run_pactl(*args)
        check(p.returncode == 0, "pactl %s: %s" % (" ".join(args), p.stderr.decode().strip()))

    def play_tone(self, path, sink="speakers"):
        """Plays a tone through the sound server from a process outside the program's tree."""
        p = subprocess.Popen(["paplay", "--device", sink, path], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=_die_with_this_test(os.getpid()))
        self.players.append(p)
        return p

    def stop(self):
        for p in self.players + self.daemons[::-1]:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class PulseAudio(SoundServer):
    name = "pulseaudio"

    def start(self):
        self.daemon(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                     "--disable-shm=yes", "--log-target=stderr",
                     "--load=module-native-protocol-unix"])

    def make_sinks(self):
        self.pactl("load-module", "module-null-sink", "sink_name=speakers")
        self.pactl("load-module", "module-null-sink", "sink_name=mic_feed")
        # A null sink mixes in blocks as long as the lowest latency any stream asks of it, two
        # seconds with none, and takes a new one up only when its block runs out: a recording
        # that starts then would wait up to two seconds for its first samples. A listener with
        # a 10 ms latency on each keeps them mixing in small blocks, as a sound card's sink does,
        # once the first block, started with the sink, has run out.
        for sink in ("speakers", "mic_feed"):
            self.players.append(subprocess.Popen(
                ["parec", "--latency-msec=10", "--device", sink + ".monitor", "--raw"], env=self.env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                preexec_fn=_die_with_this_test(os.getpid())))
        time.sleep(2.2)


class PipeWire(SoundServer):
    """PipeWire with its session manager and its PulseAudio server, on a D-Bus session bus of
    their own: the session manager will not run without one."""
    name = "pipewire-pulse"

    def start(self):
        bus = os.path.join(self.dir, "bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        for program in ("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"):
            check(shutil.which(program), "%s is not installed: run scripts/install-deps.sh" % program)
        self.daemon(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=" + self.env["DBUS_SESSION_BUS_ADDRESS"]])
        deadline = time.monotonic() + 10
        while not os.path.exists(bus):
            check(time.monotonic() < deadline, "dbus-daemon did not start")
            time.sleep(0.05)
        self.daemon(["pipewire"])
        self.daemon(["wireplumber"])
        self.daemon(["pipewire-pulse"])

    def make_sinks(self):
        for sink in ("speakers", "mic_feed"):
            self.pactl("load-module", "module-null-sink", "sink_name=" + sink)


def write_tone(path, hz, seconds, level):
    """A stereo 16-bit WAV of a sine."""
    import math
    import wave
    frames = int(seconds * SOUND_RATE)
    samples = array.array("h")
    for i in range(frames):
        v = int(level * 32767 * math.sin(2 * math.pi * hz * i / SOUND_RATE))
        samples.extend((v, v))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(SOUND_RATE)
        w.writeframes(samples.tobytes())


def streams_of(path):
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-show_entries",
                             "stream=codec_type,codec_name,sample_rate,channels,start_time,duration:"
                             "format=duration", "-of", "json", path])
    check(rc == 0, "ffprobe cannot read %s: %s" % (path, err.strip()))
    return json.loads(out)


def h264_and_opus_length(path):
    """The length of a file that holds a picture and one sound track, as they should be."""
    info = streams_of(path)
    check([s.get("codec_name") for s in info["streams"]] == ["h264", "opus"],
          "%s holds %s, wanted H.264 and Opus" % (path, info["streams"]))
    return float(info["format"]["duration"])


def decode_sound(path, track):
    """Track `track`'s samples, the two channels averaged, at 48 kHz, from the file's time zero on."""
    rc, out, err = run_tool(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:a:%d" % track,
                             "-af", "pan=mono|c0=0.5*c0+0.5*c1", "-ar", str(SOUND_RATE), "-f", "f32le", "-"])
    check(rc == 0, "ffmpeg cannot decode the sound of %s: %s" % (path, err.strip()))
    samples = array.array("f")
    samples.frombytes(out[:len(out) - len(out) % 4])
    return samples


# A white frame that comes after a longer gap than this in the file was presented late by a
# program the machine starved: its beep, played on time by the sound server, looks early by the
# stall, so it is judged against the late edge of the window only.
STALL_BEFORE_FLASH = 0.050


def flash_times(path):
    """The times of the first white frame of each flash, by the file's own frame times."""
    return [t for t, _ in flash_frames(path)]


def flash_frames(path):
    """(time, gap since the frame before) of the first white frame of each flash."""
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=pts_time", "-of", "csv=p=0", path])
    check(rc == 0, "ffprobe cannot list the frames of %s: %s" % (path, err.strip()))
    times = [float(line.split(",")[0]) for line in out.decode().split()]
    rc, out, err = run_tool(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-fps_mode", "passthrough",
                             "-enc_time_base", "-1", "-vf", "scale=8:8", "-f", "rawvideo", "-pix_fmt", "gray", "-"])
    check(rc == 0, "ffmpeg cannot decode %s: %s" % (path, err.strip()))
    levels = [sum(out[i:i + 64]) / 64 for i in range(0, len(out), 64)]
    check(len(levels) == len(times), "%s: %d frame times for %d frames" % (path, len(times), len(levels)))
    flashes, before, last = [], 0, None
    for t, level in zip(times, levels):
        if level > 128 and before <= 128:
            flashes.append((t, t - last if last is not None else 0.0))
        before, last = level, t
    return flashes


def beep_onsets(samples):
    """Where each beep starts: its first loud sample, 200 ms or more after the last beep's."""
    onsets, last = [], -SOUND_RATE
    for i, v in enumerate(samples):
        if abs(v) > BEEP_LEVEL:
            if i - last >= SOUND_RATE // 5:
                onsets.append(i / SOUND_RATE)
            last = i
    return onsets


def level_between_beeps(samples, onsets, start=0.0, end=None):
    """The loudest sample from `start` to `end` s more than 200 ms away from every beep."""
    loudest = 0.0
    last = len(samples) if end is None else min(len(samples), int(end * SOUND_RATE))
    for i in range(int(start * SOUND_RATE), last, 7):
        t = i / SOUND_RATE
        if all(t < b - 0.2 or t > b + 0.3 for b in onsets):
            loudest = max(loudest, abs(samples[i]))
    return loudest


def check_sound_track(path, video_length, fps=FPS):
    info = streams_of(path)
    sound = [s for s in info["streams"] if s.get("codec_type") == "audio"]
    check(sound, "%s holds no sound track: %s" % (path, info["streams"]))
    for s in sound:
        check(s.get("codec_name") == "opus" and s.get("sample_rate") == "48000" and s.get("channels") == 2,
              "%s: the sound track is not stereo Opus at 48 kHz: %s" % (path, s))
    samples = decode_sound(path, 0)
    length = len(samples) / SOUND_RATE
    check(abs(length - video_length) <= 1.0 / fps,
          "%s: the sound lasts %.3f s, the picture %.3f s" % (path, length, video_length))
    return sound, samples


def check_in_sync(path, samples, frames):
    """`frames` from flash_frames(): every beep within the sync window of its white frame; one
    whose white frame came after a stall (see STALL_BEFORE_FLASH) only not too late, and at most
    a quarter of them so."""
    onsets = beep_onsets(samples)
    flashes = [t for t, _ in frames]
    check(len(flashes) >= 2, "%s shows %d white frames" % (path, len(flashes)))
    check(len(onsets) == len(flashes), "%s: %d white frames at %s but %d beeps at %s"
          % (path, len(flashes), flashes, len(onsets), onsets))
    offsets = [b - f for f, b in zip(flashes, onsets)]
    stalled = [gap > STALL_BEFORE_FLASH for _, gap in frames]
    check(sum(stalled) <= len(flashes) // 4, "%s: %d of %d white frames came after a stall of over %.0f ms"
          % (path, sum(stalled), len(flashes), STALL_BEFORE_FLASH * 1000))
    for f, off, late in zip(flashes, offsets, stalled):
        check((late or -SYNC_EARLY <= off) and off <= SYNC_LATE,
              "%s: the beep of the white frame at %.3f s is %+.0f ms off (offsets %s)"
              % (path, f, off * 1000, ["%+.0f" % (o * 1000) for o in offsets]))
    judged = [o for o, late in zip(offsets, stalled) if not late]
    return onsets, judged


def record_beeps(case, seconds, audio="program", extra="", beeps=True, fps=FPS):
    case.default_conf("FPS = %g\n%s" % (fps, extra), audio=audio)
    env = case.sound.env if case.sound else {"XDG_RUNTIME_DIR": os.path.join(case.root, "nothing"),
                                             "PULSE_SERVER": "unix:" + os.path.join(case.root, "nothing")}
    argv = [case.program_path("vorna-flashbeep"), "--period", "0.7"] + ([] if beeps else ["--silent"])
    p = case.start(argv, env={k: v for k, v in env.items() if k in ("XDG_RUNTIME_DIR", "PULSE_SERVER")})
    p.wait_ready()
    path, size, took = p.record(seconds)
    p.quit()
    frames, length = check_recording(path, size, took, fps=fps)
    return p, path, length


def case_sound_in_sync(case, server=PulseAudio, seconds=20.0):
    """The program's own beeps, each within the sync window of its white frame, over a run long
    enough to show a drift; a tone another process plays at the same time stays out."""
    case.sound = server(case)
    tone = os.path.join(case.root, "tone.wav")
    write_tone(tone, 440, 60, 0.1)
    case.sound.play_tone(tone)
    # At the program's own 60 fps, so that the white frame in the file is the one it flashed.
    p, path, length = record_beeps(case, seconds, fps=60)
    check_no_errors(p)
    _, samples = check_sound_track(path, length, fps=60)
    _, offsets = check_in_sync(path, samples, flash_frames(path))
    spread = max(offsets) - min(offsets)
    first, last = offsets[:8], offsets[-8:]
    drift = sum(last) / len(last) - sum(first) / len(first)
    check(abs(drift) < 0.020, "%s: the beeps drift %+.0f ms from the first to the last seconds (offsets %s)"
          % (path, drift * 1000, ["%+.0f" % (o * 1000) for o in offsets]))
    print("sync through %s: offsets %+.0f to %+.0f ms, spread %.0f ms, drift %+.1f ms"
          % (server.name, min(offsets) * 1000, max(offsets) * 1000, spread * 1000, drift * 1000))
    other = level_between_beeps(samples, beep_onsets(samples))
    check(other < QUIET_LEVEL, "%s: another program's tone got in (level %.3f between the beeps)" % (path, other))


def case_sound_mp4(case):
    """OUTPUT .mp4: the sound goes into the fragmented MP4 as Opus, in sync as well."""
    case.sound = PulseAudio(case)
    case.write_conf("OUTPUT = file://%s/clip.mp4\nFPS = 60\nAUDIO = program\n" % urllib.parse.quote(case.out))
    p = case.start([case.program_path("vorna-flashbeep"), "--period", "0.7"],
                   env={"XDG_RUNTIME_DIR": case.sound.dir})
    p.wait_ready()
    path, _, took = p.record(3.0)
    p.quit()
    check_no_errors(p)
    length = h264_and_opus_length(path)
    check(abs(length - took) <= DURATION_SLACK, "%s lasts %.2f s, the recording took %.2f s" % (path, length, took))
    samples = decode_sound(path, 0)
    check_in_sync(path, samples, flash_frames(path))


def case_sound_past_the_server(case):
    """A program that holds an ALSA playback device open plays past the sound server: one WARN
    line names the program and the device, and its track is silent. The container shows a
    file as the card's device, so no sound card is needed."""
    case.sound = PulseAudio(case)
    case.default_conf(audio="program")
    device = os.path.join(case.root, "pcm")
    open(device, "wb").close()
    program = [case.program_path("vorna-flashbeep"), "--period", "0.7", "--silent"]
    p = case.start(["bwrap", "--dev-bind", "/", "/", "--dev", "/dev", "--dir", "/dev/snd",
                    "--bind", device, "/dev/snd/pcmC0D0p", "--",
                    "sh", "-c", 'exec "$@" 3>/dev/snd/pcmC0D0p', "sh"] + program,
                   env={"XDG_RUNTIME_DIR": case.sound.dir})
    _, ready = p.wait_for("out", r": ready window \S+ pid (\d+)")
    p.window_pid = int(ready.group(1))
    p.wait_for("err", SUMMARY)
    path, size, took = p.record(3.0)
    p.quit()
    _, length = check_recording(path, size, took)
    check_one_warning(p, "vorna-flashbeep (pid %d) plays to /dev/snd/pcmC0D0p directly" % p.window_pid)
    _, samples = check_sound_track(path, length)
    check(max(abs(v) for v in samples) < QUIET_LEVEL, "%s: the track is not silent" % path)


def case_sound_desktop(case):
    """AUDIO = desktop takes everything the default sink plays: the other tone as well."""
    case.sound = PulseAudio(case)
    tone = os.path.join(case.root, "tone.wav")
    write_tone(tone, 440, 60, 0.1)
    case.sound.play_tone(tone)
    p, path, length = record_beeps(case, 4.0, audio="desktop")
    check_no_errors(p)
    _, samples = check_sound_track(path, length)
    other = level_between_beeps(samples, beep_onsets(samples))
    check(0.05 < other < 0.2, "%s: the other program's tone is missing (level %.3f between the beeps)"
          % (path, other))


def case_sound_silent_program(case):
    """A program that plays nothing still gets a sound track, silent, as long as the picture."""
    case.sound = PulseAudio(case)
    p, path, length = record_beeps(case, 3.0, beeps=False)
    check_no_errors(p)
    _, samples = check_sound_track(path, length)
    check(max(abs(v) for v in samples) < QUIET_LEVEL, "%s: the silent program's track is not silent" % path)


def case_sound_microphone(case):
    """MICROPHONE takes a source onto a second track: here the monitor of a null sink that a
    tone is played to."""
    case.sound = PulseAudio(case)
    tone = os.path.join(case.root, "tone.wav")
    write_tone(tone, 440, 60, 0.25)
    case.sound.play_tone(tone, sink="mic_feed")
    p, path, length = record_beeps(case, 4.0, extra="MICROPHONE = mic_feed.monitor\n")
    check_no_errors(p)
    sound, program = check_sound_track(path, length)
    check(len(sound) == 2, "%s holds %d sound tracks, not the program's and the microphone's" % (path, len(sound)))
    microphone = decode_sound(path, 1)
    check(abs(len(microphone) - len(program)) <= SOUND_RATE // 20,
          "%s: the microphone track lasts %.3f s, the program's %.3f s"
          % (path, len(microphone) / SOUND_RATE, len(program) / SOUND_RATE))
    middle = microphone[len(microphone) // 4:3 * len(microphone) // 4]
    check(0.15 < max(abs(v) for v in middle) < 0.35, "%s: the microphone's tone is not on its track" % path)
    check(level_between_beeps(program, beep_onsets(program)) < QUIET_LEVEL,
          "%s: the microphone's tone got into the program's track" % path)


def record_beeps_while(case, seconds, extra, during, around=(), fps=FPS):
    """record_beeps, with `during()` called halfway through the recording; `around` goes before
    vorna-flashbeep's command line."""
    case.default_conf("FPS = %g\n%s" % (fps, extra), audio="program")
    p = case.start(list(around) + [case.program_path("vorna-flashbeep"), "--period", "0.7"],
                   env={"XDG_RUNTIME_DIR": case.sound.dir})
    p.wait_ready()
    t0, path, size = p.start_recording()
    time.sleep(seconds / 2)
    during()
    time.sleep(max(0.0, t0 + seconds - time.monotonic()))
    t1, _ = p.stop_recording()
    p.quit()
    _, length = check_recording(path, size, t1 - t0, fps=fps)
    return p, path, length


def check_one_warning(p, about):
    warnings = [msg for lvl, msg in p.vorna_lines() if lvl == "WARN"]
    check(len(warnings) == 1 and about in warnings[0], "wanted one WARN line saying '%s': %s" % (about, warnings))
    check(not [msg for lvl, msg in p.vorna_lines() if lvl in ("ERROR", "PANIC")], "errors: %s" % p.vorna_lines())


def case_sound_child_stream(case):
    """A child of the program starts a stream of its own halfway through the recording and ends
    it before the end: picked up, mixed with the program's beeps, let go."""
    case.sound = PulseAudio(case)
    tone = os.path.join(case.root, "tone.wav")
    write_tone(tone, 440, 1.5, 0.1)
    go = os.path.join(case.root, "go")
    child = 'while [ ! -e "$0" ]; do sleep 0.02; done; exec paplay "$1"'
    around = ["sh", "-c", 'sh -c \'%s\' "$0" "$1" & shift; exec "$@"' % child, go, tone]
    # At the program's own 60 fps, as in sound-in-sync: at 30 the file's white frame may be the
    # one after the flash, a frame late against the beep.
    p, path, length = record_beeps_while(case, 6.0, "", lambda: open(go, "wb").close(), around, fps=60)
    check_no_errors(p)
    _, samples = check_sound_track(path, length)
    check_in_sync(path, samples, flash_frames(path))
    onsets = beep_onsets(samples)
    levels = [level_between_beeps(samples, onsets, a, b) for a, b in ((0, 2.8), (3.5, 4.4), (5.3, None))]
    check(levels[0] < QUIET_LEVEL and 0.05 < levels[1] < 0.2 and levels[2] < QUIET_LEVEL,
          "%s: the child's tone, played from about 3 s to 4.5 s, has levels %.3f before, %.3f while and "
          "%.3f after" % (path, levels[0], levels[1], levels[2]))


def case_sound_stream_moved(case, server=PulseAudio):
    """The program's stream is moved to another sink halfway through, as a user does in the
    sound settings: its monitor follows it, and every beep after the move is still there."""
    case.sound = server(case)

    def move():
        listed = case.sound.run_pactl("list", "short", "sink-inputs")
        streams = listed.stdout.decode().split("\n")
        streams = [line.split("\t")[0] for line in streams if line.strip()]
        check(len(streams) == 1, "the sound server lists the sink inputs %s, wanted the program's alone" % streams)
        case.sound.pactl("move-sink-input", streams[0], "mic_feed")

    p, path, length = record_beeps_while(case, 6.0, "", move, fps=60)
    check_no_errors(p)
    _, samples = check_sound_track(path, length)
    check_in_sync(path, samples, flash_frames(path))


def case_sound_server_gone(case):
    """The sound server ends in the middle: the recording goes on, its track silent from there,
    as long as the picture, with one WARN line."""
    case.sound = PulseAudio(case)
    p, path, length = record_beeps_while(case, 4.0, "", case.sound.stop)
    check_one_warning(p, "the sound server went away")
    _, samples = check_sound_track(path, length)
    onsets = beep_onsets(samples)
    check(onsets and max(onsets) < length / 2 + 0.3, "%s: beeps at %s, after the sound server ended" % (path, onsets))


def case_sound_microphone_missing(case):
    """A microphone that does not exist: its track is silent, the program's goes on, one WARN."""
    case.sound = PulseAudio(case)
    p, path, length = record_beeps(case, 3.0, extra="MICROPHONE = no_such_source\n")
    check_one_warning(p, "recording the microphone from the sound server failed")
    sound, program = check_sound_track(path, length)
    check(len(sound) == 2, "%s holds %d sound tracks, wanted 2" % (path, len(sound)))
    check(beep_onsets(program), "%s: the program's beeps are missing" % path)
    check(max(abs(v) for v in decode_sound(path, 1)) < QUIET_LEVEL, "%s: the missing microphone is not silent" % path)


def case_sound_no_server(case):
    """No sound server at all: a file with the picture only, one WARN line, the full frame rate."""
    p, path, length = record_beeps(case, 3.0, beeps=False)
    warnings = [msg for lvl, msg in p.vorna_lines() if lvl == "WARN"]
    check(len(warnings) == 1 and "no sound server" in warnings[0] and "AUDIO = none" in warnings[0],
          "wanted one WARN line about the missing sound server: %s" % warnings)
    check(not [msg for lvl, msg in p.vorna_lines() if lvl in ("ERROR", "PANIC")], "errors: %s" % p.vorna_lines())
    kinds = [s.get("codec_type") for s in streams_of(path)["streams"]]
    check(kinds == ["video"], "%s holds %s, wanted the picture alone" % (path, kinds))


# ---------------------------------------------------------------------------------------------
# Control from outside: vorna status, toggle and save through the servers' sockets.

WIRE_MAGIC, WIRE_VERSION = 0x414E5256, 3
WIRE_COMMAND, WIRE_ANSWER = 11, 12
VERB_STATUS, VERB_TOGGLE, VERB_SAVE = 1, 2, 3
ANSWER_SIZE = 4128


def runtime_dir(case):
    """A socket folder of the case's own, so `vorna status` sees none of the cases beside it:
    its sound server's, when it has one."""
    if case.sound:
        return case.sound.dir
    path = os.path.join(case.root, "runtime")
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def control(case, *args, timeout=60):
    """Runs `vorna ARGS` as a user's shell would; returns (status, stdout, stderr)."""
    env = dict(os.environ, HOME=case.home, XDG_RUNTIME_DIR=runtime_dir(case))
    env.pop("VORNA_SERVER", None)
    p = subprocess.run([case.vorna] + list(args), env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def start_controlled(case, argv, window=None, extra_env=None):
    env = {"XDG_RUNTIME_DIR": runtime_dir(case)}
    env.update(extra_env or {})
    p = case.start(argv, window, env=env)
    p.wait_ready()
    return p


def server_socket(case):
    folder = os.path.join(runtime_dir(case), "vorna")
    found = [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".sock")]
    check(len(found) == 1, "the case's socket folder holds %s" % found)
    return found[0]


def command_bytes(verb, pid=0, last=0.0):
    return struct.pack("<IHHIIIId", WIRE_MAGIC, WIRE_VERSION, WIRE_COMMAND, 32, 0, verb, pid, last)


def raw_request(path, data):
    """Sends `data` as one packet to the server at `path`; returns the answers it sends back,
    as (ok, last, programs, text), until it closes the connection."""
    answers = []
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(10)
        s.connect(path)
        s.send(data)
        while True:
            try:
                packet = s.recv(ANSWER_SIZE + 64)
            except ConnectionResetError:
                break
            if not packet:
                break
            check(len(packet) == ANSWER_SIZE, "the server answered with %d bytes" % len(packet))
            magic, version, kind, size, _, ok, last, programs, _ = struct.unpack_from("<IHHIIIIII",
                                                                                     packet)
            check((magic, version, kind, size) == (WIRE_MAGIC, WIRE_VERSION, WIRE_ANSWER, ANSWER_SIZE),
                  "not an answer: %r" % packet[:16])
            answers.append((ok, last, programs, packet[32:].split(b"\0")[0].decode()))
            if last:
                break
    return answers


def status_of(case, p):
    rc, out, err = control(case, "status")
    check(rc == 0, "vorna status failed (%d): %s" % (rc, err))
    lines = [l for l in out.splitlines() if l.startswith("%d " % p.proc.pid)]
    check(len(lines) == 1, "vorna status shows pid %d %d times:\n%s" % (p.proc.pid, len(lines), out))
    return lines[0]


def toggled(case, p, *args):
    """`vorna toggle ARGS`; returns the time it returned."""
    rc, out, err = control(case, "toggle", *args)
    check(rc == 0, "vorna toggle %s failed (%d): %s" % (" ".join(args), rc, err))
    check(("%d vorna-testgl" % p.proc.pid) in out, "vorna toggle did not name the program: %r" % out)
    return time.monotonic()


def case_control_toggle_and_status(case):
    """vorna toggle starts and stops as F8 does, mixed with F8 itself, and vorna status tells
    what each program does."""
    case.default_conf()
    p = start_controlled(case, [case.program_path("vorna-testgl")])
    line = status_of(case, p)
    check(line == "%d vorna-testgl 320x240 not recording, replay off" % p.proc.pid,
          "vorna status said %r" % line)

    recordings = []
    for start, stop in [("toggle", "F8"), ("F8", "toggle-pid")]:
        mark = p.count("err")
        t0 = toggled(case, p) if start == "toggle" else p.press("F8")
        p.wait_for("err", STARTING, after=mark)
        _, m = p.wait_for("err", RECORDING.pattern, after=mark)
        path = m.group(4)
        line = status_of(case, p)
        check(line.endswith("recording to %s, replay off" % path), "vorna status said %r" % line)
        time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
        mark = p.count("err")
        t1 = toggled(case, p, str(p.proc.pid)) if stop == "toggle-pid" else p.press("F8")
        p.wait_for("err", STOPPED, after=mark)
        _, m = p.wait_for("err", WROTE.pattern, after=mark)
        check(m.group(4) == path, "recording announced %s but wrote %s" % (path, m.group(4)))
        recordings.append((path, t1 - t0))
    check("not recording" in status_of(case, p), "still recording after the stops")
    p.quit()
    for path, seconds in recordings:
        check_recording(path, TESTGL_SIZE, seconds, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_control_refusals(case):
    """Nothing to act on, usage errors, malformed requests and another user's connection: each
    is answered or refused, and none changes anything."""
    case.default_conf()
    # Socket files left by killed servers: the one whose process is gone is cleared away; the
    # one whose process lives may be a server between bind() and listen(), and stays.
    folder = os.path.join(runtime_dir(case), "vorna")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    ended = subprocess.Popen(["true"])
    ended.wait()
    left = {pid: os.path.join(folder, "server-%d.sock" % pid) for pid in (ended.pid, os.getpid())}
    for path in left.values():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.bind(path)
        s.close()
    for args in [("status",), ("toggle",), ("save",), ("toggle", "4242")]:
        rc, out, err = control(case, *args)
        check(rc == 1 and "vorna: " in err and not out,
              "vorna %s with no program: status %d, %r, %r" % (" ".join(args), rc, out, err))
    check(not os.path.exists(left[ended.pid]) and os.path.exists(left[os.getpid()]),
          "left socket files: the folder holds %s" % sorted(os.listdir(folder)))
    os.unlink(left[os.getpid()])
    for args in [("toggle", "abc"), ("toggle", "-3"), ("save", "--last"), ("save", "--last", "0"),
                 ("save", "--last", "nan"), ("status", "1", "2")]:
        rc, _, err = control(case, *args)
        check(rc == 2 and "vorna: " in err, "vorna %s: status %d, %r" % (" ".join(args), rc, err))

    p = start_controlled(case, [case.program_path("vorna-testgl")])
    path = server_socket(case)
    bad = [
        ("garbage", b"not a request at all"),
        ("oversized", command_bytes(VERB_TOGGLE) + b"\0" * 5000),
        ("unknown verb", command_bytes(9)),
        ("seconds not a number", command_bytes(VERB_SAVE, last=float("nan"))),
        ("seconds out of range", command_bytes(VERB_SAVE, last=-1.0)),
        ("another kind of message first", struct.pack("<IHHIIII", WIRE_MAGIC, WIRE_VERSION, 10, 24, 0, 0, 0)),
    ]
    for name, data in bad:
        answers = raw_request(path, data)
        check(len(answers) == 1 and answers[0][0] == 0 and answers[0][1] == 1
              and "nothing was changed" in answers[0][3],
              "%s: the server answered %s" % (name, answers))
    check("not recording" in status_of(case, p), "a malformed request changed something")

    # Another user reaches the socket only when the folders let it: opened up here to show
    # that the server itself refuses the connection.
    if os.getuid() == 0:
        folders = [case.root, runtime_dir(case), os.path.dirname(path)]
        for folder in folders:
            os.chmod(folder, 0o711)
        os.chmod(path, 0o666)
        mark = p.count("err")
        child = os.fork()
        if child == 0:
            code = 3
            try:
                os.setgid(65534)
                os.setuid(65534)
                code = 0 if raw_request(path, command_bytes(VERB_TOGGLE)) == [] else 1
            except Exception:
                code = 2
            os._exit(code)
        _, status = os.waitpid(child, 0)
        os.chmod(path, 0o600)
        for folder in folders:
            os.chmod(folder, 0o700)
        check(os.WEXITSTATUS(status) == 0, "another user's request was not refused (%d)" % status)
        p.wait_for("err", r"refused a connection from pid \d+ of user 65534", after=mark)
    check("not recording" in status_of(case, p), "another user's toggle went through")
    p.quit()
    check(not case.recordings(), "something was recorded: %s" % case.recordings())


# ---------------------------------------------------------------------------------------------
# The replay buffer. vorna-testgl --clock draws each frame's time: the file says which moments
# it holds.

CLOCK_BITS, CLOCK_COLUMNS, CLOCK_BLOCK, CLOCK_TOP = 28, 14, 20, 60
SAVED = re.compile(r"Vorna saved the last ([\d.]+) s to (.+)$")
KEEPS = "Vorna keeps the last"


def clock_moments(path, reference, w=320, h=240):
    """The time each frame of `path` shows, on time.monotonic()'s clock (the program's clock
    wraps its low bits; `reference` is a moment near the file's)."""
    left = (w - CLOCK_COLUMNS * CLOCK_BLOCK) // 2
    period = (1 << CLOCK_BITS) / 100.0
    moments = []
    for frame in decode_frames(path, w, h):
        value = 0
        for bit in range(CLOCK_BITS):
            x = left + (bit % CLOCK_COLUMNS) * CLOCK_BLOCK + CLOCK_BLOCK // 2
            y = CLOCK_TOP + (bit // CLOCK_COLUMNS) * CLOCK_BLOCK + CLOCK_BLOCK // 2
            if sum(pixel(frame, w, x, y)) > 3 * 128:
                value |= 1 << bit
        t = value / 100.0
        moments.append(t + round((reference - t) / period) * period)
    return moments


def start_replay(case, seconds, *options):
    """vorna-testgl --clock OPTIONS with REPLAY = SECONDS, once its buffer is filling."""
    case.default_conf("REPLAY = %d\n" % seconds)
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"] + list(options))
    p.wait_for("err", KEEPS)
    return p


def saved(case, p, *args):
    """`vorna save ARGS`: returns (path, the request's time, how long it took)."""
    mark = p.count("err")
    asked = time.monotonic()
    rc, out, err = control(case, "save", *args)
    took = time.monotonic() - asked
    check(rc == 0, "vorna save %s failed (%d): %s" % (" ".join(args), rc, err))
    path = out.strip()
    check(os.path.isfile(path), "vorna save printed %r, no file" % out)
    _, m = p.wait_for("err", SAVED.pattern, after=mark)
    check(m.group(2) == path, "the log says %s was saved, vorna save printed %s" % (m.group(2), path))
    return path, asked, took


def check_clip(path, asked, seconds):
    """A clip that starts at a keyframe between `seconds` and `seconds` + 1 before the request,
    ends within half a second of it, starts at time 0, and misses no frame inside."""
    frames, length = check_recording(path, TESTGL_SIZE)
    moments = clock_moments(path, asked)
    first, last = moments[0], moments[-1]
    check(asked - seconds - 1.1 <= first <= asked - seconds + 0.05,
          "%s starts %.2f s before the request, should be %g to %g" % (path, asked - first, seconds,
                                                                      seconds + 1))
    check(asked - 0.5 <= last <= asked + 0.05,
          "%s ends %.2f s before the request" % (path, asked - last))
    check(abs(length - (asked - first)) <= DURATION_SLACK,
          "%s lasts %.2f s but shows %.2f s" % (path, length, asked - first))
    gaps = [b - a for a, b in zip(moments, moments[1:])]
    check(min(gaps) >= 0, "%s shows its moments out of order" % path)
    # A frame the loaded machine made the client drop leaves a gap of a frame or a few; a piece
    # of the ring lost, or a clip stitched wrongly at a keyframe, a second or more.
    check(max(gaps) <= 0.5, "%s misses %.2f s after %.2f s in" % (path, max(gaps),
                                                                   moments[gaps.index(max(gaps))] - first))
    info = json.loads(run_tool(["ffprobe", "-v", "error", "-show_entries", "stream=start_time",
                                "-of", "json", path])[1])
    check(float(info["streams"][0]["start_time"]) == 0.0, "%s does not start at 0: %s" % (path, info))


def case_replay_save(case):
    """REPLAY = 5, saved 12 s in: the last 5 s and at most one more, to the request; then only
    the last 2 s; the buffer goes on filling, nothing else is written."""
    started = time.monotonic()
    p = start_replay(case, 5)
    time.sleep(max(0.0, started + 12.0 - time.monotonic()))
    first, asked, took = saved(case, p)
    check(took < 1.5, "vorna save took %.2f s" % took)
    check("replay-" in os.path.basename(first), "%s is not named as a replay" % first)
    check_clip(first, asked, 5)
    second, asked2, _ = saved(case, p, "--last", "2")
    check(second != first, "the second save overwrote the first")
    check_clip(second, asked2, 2)
    held = float(re.search(r"replay holds ([\d.]+) s", status_of(case, p)).group(1))
    check(5.0 <= held <= 6.2, "the buffer holds %.1f s after the saves" % held)
    p.quit()
    check(sorted(case.recordings()) == sorted([os.path.basename(first), os.path.basename(second)]),
          "the output directory holds %s" % case.recordings())
    check_no_errors(p)


def case_replay_preload_by_hand(case):
    """LD_PRELOAD set by hand, no `vorna run`: the buffer's own server listens where `vorna save`
    and the control link look, so saving, toggling and the status work as under `vorna run`;
    that server ends with the program."""
    case.default_conf("REPLAY = 3\n")
    preload = os.path.join(case.build, "$LIB", "vorna", "libvorna-preload.so")
    p = case.start([case.program_path("vorna-testgl"), "--clock"],
                   env={"LD_PRELOAD": preload, "XDG_RUNTIME_DIR": runtime_dir(case)}, direct=True)
    p.wait_ready()
    p.wait_for("err", KEEPS)
    time.sleep(4.0)
    check("replay holds" in status_of(case, p), "vorna status shows no buffer")
    path, asked, _ = saved(case, p)
    check_clip(path, asked, 3)
    toggled(case, p)
    p.wait_for("err", RECORDING.pattern)
    time.sleep(1.0)
    mark = p.count("err")
    toggled(case, p)
    _, wrote = p.wait_for("err", WROTE.pattern, after=mark)
    check_recording(wrote.group(4), TESTGL_SIZE)
    p.quit()
    check_no_server_left(case)
    check_no_errors(p)


def case_replay_unwritable(case):
    """A save that cannot write: an ERROR line, a non-zero vorna save, and the buffer whole for
    the next try."""
    folder = os.path.join(case.out, "clips")
    case.write_conf("OUTPUT = file://%s/\nFPS = %g\nAUDIO = none\nREPLAY = 3\n"
                    % (urllib.parse.quote(folder), FPS))
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"])
    p.wait_for("err", KEEPS)
    time.sleep(4.0)
    with open(folder, "w") as f:  # a file where the folder should be
        f.write("in the way")
    mark = p.count("err")
    rc, out, err = control(case, "save")
    check(rc == 1 and not out.strip() and "couldn't save the replay buffer" in err,
          "vorna save into a blocked folder: status %d, %r, %r" % (rc, out, err))
    p.wait_for("err", r"ERROR.*couldn't save the replay buffer.*the buffer is kept", after=mark)
    os.unlink(folder)
    path, asked, _ = saved(case, p)
    check_clip(path, asked, 3)
    p.quit()


def case_replay_bad_values(case):
    """Bad REPLAY and REPLAY_HOTKEY: one WARN each, naming the key, and their defaults."""
    case.default_conf("REPLAY = 5s\nREPLAY_HOTKEY = Hyper+F10\n")
    rc, out, err = control(case, "config")
    check(rc == 0 and "  REPLAY = 0\n" in out and "  REPLAY_HOTKEY = Alt+F10\n" in out,
          "vorna config shows %r" % out)
    check("REPLAY = 5s" in err and "REPLAY_HOTKEY = Hyper+F10" in err, "vorna config warned %r" % err)
    p = start_controlled(case, [case.program_path("vorna-testgl")])
    time.sleep(1.0)
    warnings = [m for lvl, m in p.vorna_lines() if lvl == "WARN"]
    check(len(warnings) == 2 and "REPLAY = 5s" in warnings[0] and "REPLAY_HOTKEY = Hyper+F10" in warnings[1],
          "the program warned %s" % warnings)
    check(KEEPS not in p.text("err"), "a buffer was kept with REPLAY off")
    check(status_of(case, p).endswith("replay off"), "vorna status: %s" % status_of(case, p))
    p.quit()

    # Well formed, but no key of X's: said by vorna config and by the server, once.
    case.default_conf("REPLAY = 2\nREPLAY_HOTKEY = Alt+NoSuchKey\n")
    rc, out, err = control(case, "config")
    check(rc == 0 and "  REPLAY_HOTKEY = Alt+NoSuchKey\n" in out and "key NoSuchKey is no key X knows" in err,
          "vorna config: %r, %r" % (out, err))
    p = start_controlled(case, [case.program_path("vorna-testgl")])
    p.wait_for("err", KEEPS)
    p.wait_for("err", r"WARN.*REPLAY_HOTKEY's key NoSuchKey is no key X knows")
    p.quit()
    check(len([m for lvl, m in p.vorna_lines() if lvl == "WARN"]) == 1, "warnings: %s" % p.vorna_lines())


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def case_replay_memory(case):
    """A noisy picture, the encoder's worst, over three times REPLAY: the server's memory stops
    growing once the buffer is full."""
    seconds = 2
    case.default_conf("REPLAY = %d\n" % seconds)
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--noise", "--size", "640x480"])
    p.wait_for("err", KEEPS)
    servers = servers_of(case)
    check(len(servers) == 1, "recording servers: %s" % servers)
    start = time.monotonic()
    samples = []
    while time.monotonic() - start < 3 * seconds + 1:
        time.sleep(0.25)
        samples.append((time.monotonic() - start, resident_bytes(servers[0])))
    full = [b for t, b in samples if seconds + 1.5 <= t <= 2 * seconds + 1]
    later = [b for t, b in samples if t > 2 * seconds + 1]
    check(full and later, "too few samples: %s" % samples)
    grew = max(later) - max(full)
    check(grew <= 8 << 20, "the server grew by %.1f MiB after the buffer was full: %s"
          % (grew / 2.0 ** 20, [(round(t, 1), b >> 20) for t, b in samples]))
    held = float(re.search(r"replay holds ([\d.]+) s", status_of(case, p)).group(1))
    check(seconds <= held <= seconds + 1.2, "the buffer holds %.1f s of REPLAY = %d" % (held, seconds))
    p.quit()


def case_xcb_events_hotkey(case, extra=()):
    """A GLX program that takes its keys through XCB alone: F8 through XTEST still starts and
    stops the recording, by way of the server's key watcher, and the program still gets its
    own keys (Escape ends it). With a second window drawn after the first (--second-window,
    inverted colours) the press reaches the program at whichever window's swap comes next, and
    the recording is still of the window the key went to."""
    case.default_conf()
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--events", "xcb"] + list(extra))
    path, size, seconds = p.record()
    p.quit()
    check(size == TESTGL_SIZE, "recording announced %dx%d" % size)
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_xcb_events_hotkey_changed(case):
    """HOTKEY changed in the file while the program runs: the F8 that starts the recording
    reloads it, and from then on the key watcher watches the new key (F9 stops)."""
    case.default_conf()
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--events", "xcb"])
    case.default_conf("HOTKEY = F9\n")
    t0, path, size = p.start_recording()
    time.sleep(RECORD_SECONDS)
    t1, written = p.stop_recording("F9")
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    p.quit()
    check_recording(path, size, t1 - t0, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_replay_save_key(case):
    """REPLAY_HOTKEY in the program's window saves, its modifiers counting: F10 alone saves
    nothing. The program reads its keys through XCB: the key watcher sees them anyway."""
    p = start_replay(case, 3, "--events", "xcb")
    time.sleep(4.0)
    mark = p.count("err")
    p.press("F10")
    time.sleep(1.5)
    check(not SAVED.search(p.text("err")), "F10 alone saved:\n" + p.text("err"))
    asked = p.press("Alt_L+F10")
    _, m = p.wait_for("err", SAVED.pattern, after=mark)
    check_clip(m.group(2), asked, 3)
    p.quit()
    check(case.recordings() == [os.path.basename(m.group(2))], "the output directory holds %s"
          % case.recordings())
    check_no_errors(p)


def case_replay_and_recording(case):
    """F8 while the buffer runs records from the press, from the buffer's own encoder (one read
    and one encode a frame: the file's frames are the clip's), and the buffer goes on through
    the recording and after it; `vorna toggle` stops it."""
    p = start_replay(case, 8)
    began = time.monotonic()
    time.sleep(3.0)
    pressed, path, size = p.start_recording()
    time.sleep(3.0)
    mark = p.count("err")
    stopped = toggled(case, p)
    p.wait_for("err", STOPPED, after=mark)
    _, m = p.wait_for("err", WROTE.pattern, after=mark)
    check(m.group(4) == path, "recording announced %s but wrote %s" % (path, m.group(4)))
    time.sleep(max(1.0, began + 10.0 - time.monotonic()))
    clip, asked, _ = saved(case, p)
    p.quit()
    check_no_errors(p)

    check(size == TESTGL_SIZE, "recording announced %dx%d" % size)
    check_recording(path, size, stopped - pressed)
    recorded = clock_moments(path, pressed)
    check(abs(recorded[0] - pressed) <= 0.25,
          "%s starts %.2f s after the press, not at it" % (path, recorded[0] - pressed))
    check(abs(recorded[-1] - stopped) <= 0.5, "%s ends %.2f s before the stop" % (path, stopped - recorded[-1]))
    check_clip(clip, asked, 8)
    kept = [t for t in clock_moments(clip, asked) if recorded[0] <= t <= recorded[-1]]
    check(kept == recorded, "the recording's %d frames are not the buffer's %d frames over the same time"
          % (len(recorded), len(kept)))


def case_replay_sound_in_sync(case):
    """The program's own sound in a clip: each beep within the sync window of its white frame,
    every track placed against the clip's first frame."""
    case.sound = PulseAudio(case)
    case.default_conf("FPS = 60\nREPLAY = 4\n", audio="program")
    p = start_controlled(case, [case.program_path("vorna-flashbeep"), "--period", "0.7"])
    p.wait_for("err", KEEPS)
    time.sleep(7.0)
    path, _, _ = saved(case, p)
    p.quit()
    check_no_errors(p)
    length = h264_and_opus_length(path)
    check(4.0 <= length <= 5.1, "%s lasts %.2f s of REPLAY = 4" % (path, length))
    onsets = beep_onsets(decode_sound(path, 0))
    # The sound lags the picture by the server's encoding delay: the clip's last moments have
    # their picture only.
    flashes = [f for f in flash_times(path) if 0.2 <= f <= length - 0.6]
    check(len(flashes) >= 3 and onsets, "%s: white frames %s, beeps %s" % (path, flashes, onsets))
    for f in flashes:
        off = min(onsets, key=lambda o: abs(o - f)) - f
        check(-SYNC_EARLY <= off <= SYNC_LATE, "%s: the beep of the white frame at %.3f s is %+.0f ms off"
              % (path, f, off * 1000))


def case_replay_window_made_anew(case):
    """A program that makes its window anew (as for a new video mode): the buffer goes on with
    the new window, no stretch missing from the clip."""
    p = start_replay(case, 4, "--recreate-key", "r")
    time.sleep(2.0)
    mark = p.count("out")
    p.press("r")
    p.wait_for("out", r": new window ", after=mark)
    time.sleep(3.0)
    path, asked, _ = saved(case, p)
    p.quit()
    check_clip(path, asked, 4)
    check_no_errors(p)


CASES = {"record-" + form: (lambda case, form=form: record_form(case, form)) for form in FORMS}
CASES.update({
    "insets": case_insets,
    "two-windows": case_two_windows,
    "window-made-anew": case_window_made_anew,
    "glxwindow-made-anew": lambda case: case_window_made_anew(case, ["--glxwindow"]),
    "sigkill-while-recording": lambda case: case_killed(case, signal.SIGKILL, ["vorna-testgl"]),
    # glxgears, like many programs, lets SIGTERM end it without a word.
    "sigterm-while-recording": lambda case: case_killed(case, signal.SIGTERM, ["glxgears"], "glxgears"),
    "server-killed-while-recording": case_server_killed,
    "maps-while-recording": case_maps_while_recording,
    "preload-by-hand": case_preload_by_hand,
    "container-without-ffmpeg": case_container,
    "exit-while-recording": case_exit_while_recording,
    "record-option-until-exit": lambda case: record_from_first_frame(case, False),
    "record-option-until-hotkey": lambda case: record_from_first_frame(case, True),
    "vulkan-record-option-until-exit": lambda case: record_from_first_frame(case, False, "vorna-testvk"),
    "vulkan-resized": case_vulkan_resized,
    "vulkan-two-windows": lambda case: case_two_windows(case, "vorna-testvk"),
    "vulkan-layer-disabled": case_vulkan_layer_disabled,
    "vkcube-record-option": case_vkcube,
    "vkcube-hotkey": case_vkcube_hotkey,
    "fixed-name-twice": case_fixed_name_twice,
    "unwritable-output": case_unwritable_output,
    "ten-cycles": case_ten_cycles,
    "random-config": case_random_config,
    "host-locale": case_host_locale,
    "never-draws": case_never_draws,
    "child-process-exec": lambda case: child_process(case, "exec"),
    "child-process-exit": lambda case: child_process(case, "exit"),
    "judge-rejects-bad-pictures": case_judge_rejects_bad_pictures,
    "sound-in-sync": case_sound_in_sync,
    "control-toggle-and-status": case_control_toggle_and_status,
    "control-refusals": case_control_refusals,
    "replay-save": case_replay_save,
    "replay-unwritable": case_replay_unwritable,
    "replay-bad-values": case_replay_bad_values,
    "replay-memory": case_replay_memory,
    "replay-save-key": case_replay_save_key,
    "replay-and-recording": case_replay_and_recording,
    "replay-sound-in-sync": case_replay_sound_in_sync,
    "replay-window-made-anew": case_replay_window_made_anew,
    "xcb-events-hotkey": case_xcb_events_hotkey,
    "two-windows-xcb-events": lambda case: case_xcb_events_hotkey(case, ["--second-window"]),
    "xcb-events-hotkey-changed": case_xcb_events_hotkey_changed,
    "replay-preload-by-hand": case_replay_preload_by_hand,
    "sound-desktop": case_sound_desktop,
    # PipeWire's PulseAudio server, for as long as the other sound cases.
    "sound-pipewire": lambda case: case_sound_in_sync(case, PipeWire, 6.0),
    "sound-past-the-server": case_sound_past_the_server,
    "sound-mp4": case_sound_mp4,
    "sound-silent-program": case_sound_silent_program,
    "sound-microphone": case_sound_microphone,
    "sound-no-server": case_sound_no_server,
    "sound-server-gone": case_sound_server_gone,
    "sound-child-stream": case_sound_child_stream,
    "sound-stream-moved": case_sound_stream_moved,
    "sound-stream-moved-pipewire": lambda case: case_sound_stream_moved(case, PipeWire),
    "sound-microphone-missing": case_sound_microphone_missing,
})
CASES.update(I386_CASES)


def main():
    parser = argparse.ArgumentParser(description="Vorna's end-to-end recordings")
    parser.add_argument("--build", help="the build directory")
    parser.add_argument("--case", choices=sorted(CASES), help="the case to run")
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--i386", action="store_true", help="with --list: the 32-bit cases too")
    args = parser.parse_args()
    if args.list:
        print(";".join(c for c in CASES if args.i386 or c not in I386_CASES))
        return 0
    if not args.build or not args.case:
        parser.error("--build and --case are needed")
    if not os.environ.get("DISPLAY"):
        print("e2e.py: no DISPLAY; run it under tests/support/with-xvfb.sh", file=sys.stderr)
        return 2
    case = Case(os.path.abspath(args.build))
    ok = False
    try:
        CASES[args.case](case)
        ok = True
    except Failure as e:
        print("FAILED %s: %s" % (args.case, e))
    finally:
        case.close(ok)
    if ok:
        print("passed %s" % args.case)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
