"""Control from outside: vorna toggle and vorna status, and what the control socket refuses.
"""

import os
import signal  # noqa: F401
import socket
import struct
import subprocess
import time

from files import RECORD_SECONDS, TESTGL_SIZE, check, check_recording
from programs import (
    RECORDING, STARTING, STOPPED, VERB_MARK, VERB_SAVE, VERB_TOGGLE, WIRE_MAGIC, WIRE_VERSION, WROTE,
    check_no_errors, command_bytes, control, raw_request, runtime_dir, server_socket,
    start_controlled, status_of, toggled,
)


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
        ("a mark's title not terminated", command_bytes(VERB_MARK, label=b"x" * 256)),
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
                # The server closes such a connection without a word, often before our send.
                try:
                    answers = raw_request(path, command_bytes(VERB_TOGGLE))
                except (BrokenPipeError, ConnectionResetError):
                    answers = []
                code = 0 if answers == [] else 1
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


CASES = {
    "control-toggle-and-status": case_control_toggle_and_status,
    "control-refusals": case_control_refusals,
}
