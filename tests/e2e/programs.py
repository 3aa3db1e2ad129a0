"""The programs a case starts: the Case (a fresh HOME, its output folder, the programs it started),
Program (a process under `vorna run`, its log lines), what a program loaded, the servers left
behind, and the control socket's wire (`vorna status | toggle | save`).
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse

from files import FPS, Failure, Moment, RECORD_SECONDS, Span, check, run_tool


LOG_LINE = re.compile(r"^\[ \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| (PANIC|ERROR|WARN |INFO |DEBUG) \]: (.*)$")
STARTING = "Vorna is starting to capture"
STOPPED = "Vorna stopped capturing"
SUMMARY = "Active configuration"
RECORDING = re.compile(r"Vorna is recording (\d+)x(\d+)(?:, scaled to \d+x\d+)? at ([\d.]+) fps to (.+)$")
WROTE = re.compile(r"Vorna wrote (\d+) frames \((\d+) dropped\), ([\d.]+) s, to (.+)$")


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
        # Nor do its servers put their sockets beside those of the cases running at the same time
        # or of the tester's session, unless the case names a folder.
        env["XDG_RUNTIME_DIR"] = runtime_dir(case)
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


def check_one_warning(p, about):
    warnings = [msg for lvl, msg in p.vorna_lines() if lvl == "WARN"]
    check(len(warnings) == 1 and about in warnings[0], "wanted one WARN line saying '%s': %s" % (about, warnings))
    check(not [msg for lvl, msg in p.vorna_lines() if lvl in ("ERROR", "PANIC")], "errors: %s" % p.vorna_lines())


# ---------------------------------------------------------------------------------------------
# The control socket and the replay buffer's clips.

WIRE_MAGIC, WIRE_VERSION = 0x414E5256, 7
WIRE_COMMAND, WIRE_ANSWER = 11, 12
VERB_STATUS, VERB_TOGGLE, VERB_SAVE, VERB_MARK = 1, 2, 3, 4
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


COMMAND_SIZE, LABEL_SIZE = 288, 256


def command_bytes(verb, pid=0, last=0.0, label=b""):
    return struct.pack("<IHHIIIId%ds" % LABEL_SIZE, WIRE_MAGIC, WIRE_VERSION, WIRE_COMMAND, COMMAND_SIZE, 0,
                       verb, pid, last, label)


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
SAVED = re.compile(r"Vorna saved the last ([\d.]+) s to (.+)$")
KEEPS = "Vorna keeps the last"


def start_replay(case, seconds, *options):
    """vorna-testgl --clock OPTIONS with REPLAY = SECONDS, once its buffer is filling."""
    case.default_conf("REPLAY = %d\n" % seconds)
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"] + list(options))
    p.wait_for("err", KEEPS)
    return p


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
