"""What every end-to-end case uses: the Case (a fresh HOME, its output folder, the programs it
started), Program (a process under `vorna run`, its log lines), the judges of a recorded file
(ffprobe and ffmpeg, never our own reader), the sound servers, and the control socket's wire.
The cases live in cases_*.py, one file per area; e2e.py runs them.
"""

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


class Skip(Exception):
    """The case cannot run here (a program it needs is not installed); e2e.py says why in one line."""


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


class Span(float):
    """The seconds a recording covered, as the harness saw it: between the press that started it
    and the one that stopped it. A loaded machine takes a press late, so the program's recording
    may have covered as little as `low` (from the start's announcement to the stop's press) or
    as much as `high` (from the start's press to the stop's announcement)."""

    def __new__(cls, seconds, low, high):
        span = super().__new__(cls, seconds)
        span.low, span.high = min(low, seconds), max(high, seconds)
        return span


def check_recording(path, size, seconds=None, picture_of=None, insets=(0, 0, 0, 0), gears=False,
                    fps=FPS):
    """A finished, playable H.264 file of the given size whose length matches `seconds` (the
    wall-clock time it covered; a Span for the bounds the program's own start and stop lie
    within) and whose frame rate is `fps`."""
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
        low, high = (seconds.low, seconds.high) if isinstance(seconds, Span) else (seconds, seconds)
        check(low - DURATION_SLACK <= length <= high + DURATION_SLACK,
              "%s lasts %.2f s, the recording took %.2f s (%.2f to %.2f s as the log shows it)"
              % (path, length, seconds, low, high))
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

    def start(self, argv, window_name=None, env=None, run_options=(), direct=False, wrap=()):
        p = Program(self, argv, window_name, env or {}, list(run_options), direct, list(wrap))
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
    def __init__(self, case, argv, window_name, extra_env, run_options, direct, wrap):
        """`direct` starts the program itself, with LD_PRELOAD set by hand in `extra_env`,
        instead of through `vorna run`; `wrap` is a command that starts `vorna run` (or the
        program) in its turn."""
        self.case = case
        self.argv = argv
        self.window_name = window_name
        self.window_pid = None  # the pid the program says owns its window, when it is not ours
        self.last_report = None  # (frames, seconds) of the last "Vorna wrote" line
        self.announced = None  # (path, when) of the recording start_recording saw begin
        self.stopped_seen = None  # when stop_recording saw the recording stop
        env = dict(os.environ)
        env.pop("VORNA", None)
        env.pop("VORNA_SERVER", None)
        # The servers' desktop notices reach no desktop of the tester's: a case that wants them
        # names a bus of its own.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(case.root, "no-bus")
        env.update(HOME=case.home, **extra_env)
        command = wrap + (argv if direct else [case.vorna, "run"] + run_options + ["--"] + argv)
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

    def seen_at(self, which, index):
        """When line `index` was read."""
        with self.cond:
            return self.lines[which][index][0]

    def wait_wrote(self, path, timeout=20.0, after=0):
        """The "Vorna wrote" line of the file `path`: recordings finish on threads of their own,
        and another one's line may come first."""
        while True:
            i, m = self.wait_for("err", WROTE.pattern, timeout, after=after)
            if m.group(4) == path:
                return i, m
            after = i + 1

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

    def start_recording(self, press=None, timeout=20.0):
        """Presses the hotkey and waits for the recording to begin; returns (time, path, size).
        `press` types it and returns the time it was sent (default: F8 through XTEST)."""
        mark = self.count("err")
        t = press() if press else self.press("F8")
        self.wait_for("err", STARTING, timeout, after=mark)
        i, m = self.wait_for("err", RECORDING.pattern, timeout, after=mark)
        self.announced = (m.group(4), self.seen_at("err", i))
        return t, m.group(4), (int(m.group(1)), int(m.group(2)))

    def recording_now(self):
        """The file of the last recording this log announced, while it has not been written."""
        with self.cond:
            lines = [l for _, l in self.lines["err"] if l is not None]
        announced = [m.group(4) for m in map(RECORDING.search, lines) if m]
        written = {m.group(4) for m in map(WROTE.search, lines) if m}
        return announced[-1] if announced and announced[-1] not in written else None

    def stop_recording(self, key="F8", press=None, timeout=20.0):
        """Presses the hotkey and waits for the file to be finished; returns (time, path): the
        file of the recording the log last announced, or without one the first file written
        after the press."""
        live = self.recording_now()
        mark = self.count("err")
        t = press() if press else self.press(key)
        i, _ = self.wait_for("err", STOPPED, timeout, after=mark)
        self.stopped_seen = self.seen_at("err", i)
        if live:
            _, m = self.wait_wrote(live, timeout, after=mark)
        else:
            _, m = self.wait_for("err", WROTE.pattern, timeout, after=mark)
        self.last_report = (int(m.group(1)), float(m.group(3)))
        return t, m.group(4)

    def covered(self, t0, t1):
        """The Span of the last recording start_recording and stop_recording saw, pressed at
        `t0` and `t1`."""
        return Span(t1 - t0, t1 - self.announced[1], self.stopped_seen - t0)

    def record(self, seconds=RECORD_SECONDS, press=None, timeout=20.0):
        """One recording of about `seconds`: (path, size, the Span it covered)."""
        t0, path, size = self.start_recording(press, timeout)
        time.sleep(max(0.0, t0 + seconds - time.monotonic()))
        t1, written = self.stop_recording(press=press, timeout=timeout)
        check(written == path, "recording announced %s but wrote %s" % (path, written))
        return path, size, self.covered(t0, t1)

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


# ---------------------------------------------------------------------------------------------
# Programs, and what a process has loaded.

TESTGL_SIZE = (320, 240)


def resolve(case, argv):
    return [case.program_path(argv[0]) if argv[0].startswith("vorna-") else argv[0]] + argv[1:]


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


# ---------------------------------------------------------------------------------------------
# Sound.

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


def check_long_sync(path, samples, server_name):
    """check_in_sync over a run long enough to show a drift: the beeps of the last seconds lie
    where those of the first did. Another program's tone, played all along, stays out."""
    _, offsets = check_in_sync(path, samples, flash_frames(path))
    spread = max(offsets) - min(offsets)
    first, last = offsets[:8], offsets[-8:]
    drift = sum(last) / len(last) - sum(first) / len(first)
    check(abs(drift) < 0.020, "%s: the beeps drift %+.0f ms from the first to the last seconds (offsets %s)"
          % (path, drift * 1000, ["%+.0f" % (o * 1000) for o in offsets]))
    print("sync through %s: offsets %+.0f to %+.0f ms, spread %.0f ms, drift %+.1f ms"
          % (server_name, min(offsets) * 1000, max(offsets) * 1000, spread * 1000, drift * 1000))
    other = level_between_beeps(samples, beep_onsets(samples))
    check(other < QUIET_LEVEL, "%s: another program's tone got in (level %.3f between the beeps)" % (path, other))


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


# ---------------------------------------------------------------------------------------------
# The control socket and the replay buffer's clips.

WIRE_MAGIC, WIRE_VERSION = 0x414E5256, 5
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
    """Starts the program through `vorna run` and returns once `vorna status` lists it."""
    env = {"XDG_RUNTIME_DIR": runtime_dir(case)}
    env.update(extra_env or {})
    p = case.start(argv, window, env=env)
    p.wait_ready()
    wait_listed(case, p)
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


def wait_listed(case, p, timeout=20.0):
    """Waits until `vorna status` lists the program: from then on its hotkey reaches it through
    the server's key watcher too. Its first frame registers it; the server answers status
    requests meanwhile without it."""
    deadline = time.monotonic() + timeout
    while True:
        rc, out, err = control(case, "status")
        if any(l.startswith("%d " % p.proc.pid) for l in out.splitlines()):
            return
        check(time.monotonic() < deadline, "vorna status did not list pid %d within %g s: %d %s %s"
              % (p.proc.pid, timeout, rc, out.strip(), err.strip()))
        time.sleep(0.05)


def toggled(case, p, *args):
    """`vorna toggle ARGS`; returns the time it returned."""
    rc, out, err = control(case, "toggle", *args)
    check(rc == 0, "vorna toggle %s failed (%d): %s" % (" ".join(args), rc, err))
    check(("%d vorna-testgl" % p.proc.pid) in out, "vorna toggle did not name the program: %r" % out)
    return time.monotonic()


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


class Moment(float):
    """The moment a save was asked for; the server cut the buffer at it or later, by `latest`
    (a loaded machine takes the request late)."""

    def __new__(cls, moment, latest):
        m = super().__new__(cls, moment)
        m.latest = max(latest, moment)
        return m


def saved(case, p, *args):
    """`vorna save ARGS`: returns (path, the request's Moment, how long it took)."""
    mark = p.count("err")
    asked = time.monotonic()
    rc, out, err = control(case, "save", *args)
    took = time.monotonic() - asked
    asked = Moment(asked, asked + took)
    check(rc == 0, "vorna save %s failed (%d): %s" % (" ".join(args), rc, err))
    path = out.strip()
    check(os.path.isfile(path), "vorna save printed %r, no file" % out)
    _, m = p.wait_for("err", SAVED.pattern, after=mark)
    check(m.group(2) == path, "the log says %s was saved, vorna save printed %s" % (m.group(2), path))
    return path, asked, took


def check_clip(path, asked, seconds):
    """A clip that starts at a keyframe between `seconds` and `seconds` + 1 before the request,
    ends within half a second of it, starts at time 0, and misses no frame inside. `asked` may
    be a Moment: the request was taken by its `latest`."""
    latest = getattr(asked, "latest", asked)
    frames, length = check_recording(path, TESTGL_SIZE)
    moments = clock_moments(path, asked)
    first, last = moments[0], moments[-1]
    check(asked - seconds - 1.1 <= first <= latest - seconds + 0.05,
          "%s starts %.2f s before the request, should be %g to %g" % (path, asked - first, seconds,
                                                                      seconds + 1))
    check(asked - 0.5 <= last <= latest + 0.05,
          "%s ends %.2f s before the request" % (path, asked - last))
    check(asked - first - DURATION_SLACK <= length <= latest - first + DURATION_SLACK,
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
