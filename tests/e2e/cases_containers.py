"""Programs in containers, started as a game launcher starts them: `vorna run container.py KIND
-- PROGRAM`, so the recording server runs outside and the container gets the environment
`vorna run` set. One table: the container's kind (container.py says what each is) x the API x
what is checked, each file judged as the desktop's are.

The checks: `record` (`vorna run --record`, the program's exit ends it), `f8` (F8 through XTEST
in the program's window, taken through Xlib), `watcher` (F8 to a program that reads its keys
through XCB alone, through the server's key watcher), `toggle` (`vorna toggle`, with
`vorna status` naming the program), `save` (the replay buffer saved by `vorna save`).
"""

import os
import sys
import time

from files import RECORD_SECONDS, TESTGL_SIZE, check, check_recording
from programs import RECORDING, STOPPED, SUMMARY, WROTE, check_loaded_cleanly, control, runtime_dir, saved
from sound import PulseAudio, check_in_sync, check_sound_track, flash_frames

CONTAINER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "container.py")
READY = r": ready window \S+ pid (\d+)"


def outer_pid(case, inner, name):
    """The pid, as seen from here, of the case's process named `name` whose pid in its own
    namespace is `inner` (the last field of NSpid). The case's HOME tells it from the same
    program in the sandbox of a case running beside it, whose pid there is the same."""
    home = ("HOME=" + case.home).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as f:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
            if fields.get("Name") != name[:15] or fields.get("NSpid", "").split()[-1:] != [str(inner)]:
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if home in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def start_in(case, kind, argv, run_options=(), extra_env=None):
    env = {"XDG_RUNTIME_DIR": runtime_dir(case)}
    env.update(extra_env or {})
    p = case.start([sys.executable, CONTAINER, kind, "--"] + argv, env=env, run_options=run_options)
    _, ready = p.wait_for("out", READY)
    # The pid the program knows itself by, in its own namespace: the one on its window.
    p.window_pid = int(ready.group(1))
    p.pid_here = outer_pid(case, p.window_pid, os.path.basename(argv[0]))
    check(p.pid_here, "no process %s with pid %d in its namespace" % (argv[0], p.window_pid))
    check((p.pid_here != p.window_pid) == kind.startswith("sandbox"),
          "pid %d here, %d in the container: wrong for a %s" % (p.pid_here, p.window_pid, kind))
    return p


def status_line(case, p, name):
    rc, out, err = control(case, "status")
    check(rc == 0, "vorna status failed (%d): %s" % (rc, err))
    lines = [l for l in out.splitlines() if l.startswith("%d %s " % (p.pid_here, name))]
    check(len(lines) == 1, "vorna status does not name pid %d %s:\n%s" % (p.pid_here, name, out))
    return lines[0]


def wait_status(case, p, name, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        rc, out, _ = control(case, "status")
        if any(l.startswith("%d %s " % (p.pid_here, name)) for l in out.splitlines()):
            return
        check(time.monotonic() < deadline, "vorna status did not list pid %d:\n%s" % (p.pid_here, out))
        time.sleep(0.1)


def check_record(case, kind, path):
    case.default_conf()
    p = start_in(case, kind, [path, "--seconds", "3"], run_options=["--record"])
    _, m = p.wait_for("err", RECORDING.pattern)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    check(p.wait(30) == 0, "the container's program failed")
    _, ran = p.wait_for("out", r"frames in ([\d.]+) s, time is up")
    p.wait_for("err", WROTE.pattern)
    check_recording(path, size, float(ran.group(1)), picture_of=TESTGL_SIZE)
    check_loaded_cleanly(p)


def check_f8(case, kind, path, events=()):
    case.default_conf()
    p = start_in(case, kind, [path] + list(events))
    p.wait_for("err", SUMMARY)
    if events:
        wait_status(case, p, os.path.basename(path))
    path, size, seconds = p.record()
    p.quit()
    check(size == TESTGL_SIZE, "recording announced %dx%d" % size)
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check_loaded_cleanly(p)


def check_toggle(case, kind, path):
    program = os.path.basename(path)
    case.default_conf()
    p = start_in(case, kind, [path])
    wait_status(case, p, program)
    line = status_line(case, p, program)
    check(line == "%d %s 320x240 not recording, replay off" % (p.pid_here, program),
          "vorna status said %r" % line)
    mark = p.count("err")
    t0 = time.monotonic()
    rc, out, err = control(case, "toggle", str(p.pid_here))
    check(rc == 0 and ("%d %s" % (p.pid_here, program)) in out, "vorna toggle: %d %r %r" % (rc, out, err))
    _, m = p.wait_for("err", RECORDING.pattern, after=mark)
    path = m.group(4)
    check(status_line(case, p, program).endswith("recording to %s, replay off" % path),
          "vorna status does not say it records")
    time.sleep(RECORD_SECONDS)
    mark = p.count("err")
    rc, out, err = control(case, "toggle")
    t1 = time.monotonic()
    check(rc == 0, "vorna toggle: %d %r" % (rc, err))
    p.wait_for("err", STOPPED, after=mark)
    _, m = p.wait_for("err", WROTE.pattern, after=mark)
    check(m.group(4) == path, "recording announced %s but wrote %s" % (path, m.group(4)))
    p.quit()
    check_recording(path, TESTGL_SIZE, t1 - t0, picture_of=TESTGL_SIZE)
    check_loaded_cleanly(p)


def check_save(case, kind, path):
    case.default_conf("REPLAY = 10\n")
    p = start_in(case, kind, [path])
    p.wait_for("err", "Vorna keeps the last")
    wait_status(case, p, os.path.basename(path))
    time.sleep(3.0)
    path, _, _ = saved(case, p, str(p.pid_here))
    p.quit()
    check_recording(path, TESTGL_SIZE, picture_of=TESTGL_SIZE)
    check_loaded_cleanly(p)


def check_sound(case, kind, path):
    # The program's sound server is reached through $XDG_RUNTIME_DIR, shared with the container.
    case.sound = PulseAudio(case)
    case.default_conf("FPS = 60\n", audio="program")
    p = start_in(case, kind, [path, "--period", "0.7"])
    p.wait_for("err", SUMMARY)
    path, size, took = p.record(3.0)
    p.quit()
    _, length = check_recording(path, size, took, fps=60)
    _, samples = check_sound_track(path, length, fps=60)
    check_in_sync(path, samples, flash_frames(path))
    check_loaded_cleanly(p)


def check_unrewritten(case, kind, program):
    # Without the preload list moved to /run/host the loader cannot find Vorna's library: the
    # program runs unrecorded, and the loader's line is all that is said.
    case.default_conf()
    p = start_in(case, kind, [case.program_path(program), "--seconds", "2"], run_options=["--record"])
    check(p.wait(30) == 0, "the container's program failed")
    check("cannot be preloaded" in p.text("err"), "no loader line:\n" + p.text("err"))
    check(case.recordings() == [], "recorded: %s" % case.recordings())


CHECKS = {"record": check_record, "f8": check_f8, "toggle": check_toggle, "save": check_save,
          "sound": check_sound,
          "watcher": lambda case, kind, path: check_f8(case, kind, path, ["--events", "xcb"])}

# (kind, program, check); the 32-bit ones ("i386-" rows) run the i386 build of the program, whose
# loader expands LD_PRELOAD's $LIB to the i386 folder.
TABLE = [
    ("runtime", "vorna-testgl", "record"),
    ("runtime", "vorna-testvk", "record"),
    ("runtime", "vorna-testgl", "f8"),
    ("runtime", "vorna-testvk", "f8"),
    ("runtime", "vorna-testgl", "watcher"),
    ("runtime", "vorna-testgl", "toggle"),
    ("runtime", "vorna-testgl", "save"),
    ("runtime+pulse", "vorna-flashbeep", "sound"),
    ("i386-runtime", "vorna-testgl", "f8"),
    ("sandbox", "vorna-testgl", "record"),
    ("sandbox", "vorna-testvk", "record"),
    ("sandbox", "vorna-testgl", "f8"),
    ("sandbox", "vorna-testgl", "watcher"),
    ("sandbox", "vorna-testgl", "toggle"),
    ("sandbox", "vorna-testgl", "save"),
]

API = {"vorna-testgl": "gl", "vorna-testvk": "vulkan", "vorna-flashbeep": "gl"}


def row(case, kind, program, check_name):
    if kind.startswith("i386-"):
        path, kind = case.i386_program_path(program), kind[len("i386-"):]
    else:
        path = case.program_path(program)
    CHECKS[check_name](case, kind, path)


CASES = {"container-runtime-unrewritten-preload":
         lambda case: check_unrewritten(case, "runtime-unrewritten", "vorna-testgl")}
for _kind, _program, _check in TABLE:
    _name = "container-%s-%s-%s" % (_kind.split("+")[0], API[_program], _check)
    if _kind.startswith("i386-"):
        _name = "i386-" + _name.replace("i386-", "")
    CASES[_name] = lambda case, k=_kind, p=_program, c=_check: row(case, k, p, c)

# The beeps against their white frames.
ALONE = {name for name in CASES if name.endswith("-sound")}
