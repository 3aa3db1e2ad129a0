"""Desktop notices: what the recording server tells the desktop's notification service on the
session bus (a dbus-daemon of the case's own with vorna-notice-service on it), NOTIFY = off, and
no bus at all.
"""

import os
import re
import signal  # noqa: F401
import subprocess
import time
import urllib.parse

from files import FPS, check, check_recording
from programs import (
    KEEPS, SAVED, WROTE, _die_with_this_test, check_no_errors, check_no_server_left, control,
    runtime_dir, saved, start_controlled,
)

# A session bus with nothing to activate: a name nobody owns stays unowned.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

NOTICE_SECONDS = re.compile(r"^(?:The last )?([\d.]+) s in (.+)$")


def unescaped(field):
    return re.sub(r"\\(.)", lambda m: {"t": "\t", "n": "\n"}.get(m.group(1), m.group(1)), field)


class NoticeBus:
    """The case's session bus and the notification service that records each Notify call.
    Its processes die with the test."""

    def __init__(self, case):
        self.dir = os.path.join(case.root, "bus")
        os.makedirs(self.dir)
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % os.path.join(self.dir, "socket"))
        self.record = os.path.join(self.dir, "record")
        open(self.record, "w").close()
        self.processes = []
        daemon = self._start(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"], {})
        address = daemon.stdout.readline().decode().strip()
        check(address, "dbus-daemon did not start")
        self.env = {"DBUS_SESSION_BUS_ADDRESS": address}
        service = self._start([case.program_path("vorna-notice-service"), "--record", self.record], self.env)
        check(service.stdout.readline().decode().strip() == "ready", "vorna-notice-service did not start")

    def _start(self, argv, env):
        p = subprocess.Popen(argv, env=dict(os.environ, **env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, preexec_fn=_die_with_this_test(os.getpid()))
        self.processes.append(p)
        return p

    def notices(self):
        """(app name, summary, body) of each Notify call so far."""
        found = []
        with open(self.record) as f:
            for line in f.read().splitlines():
                app, _, _, summary, body, _ = [unescaped(x) for x in line.split("\t")]
                found.append((app, summary, body))
        return found

    def wait_for(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while len(self.notices()) < count and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.notices()

    def stop(self):
        for p in self.processes[::-1]:
            p.kill()
            p.wait()


def check_notices(got, want):
    """`want`: (summary, a pattern the whole body matches) for each notice, in order."""
    check(len(got) == len(want) and all(app == "Vorna" and summary == s and re.fullmatch(b, body)
                                        for (app, summary, body), (s, b) in zip(got, want)),
          "the notification service was sent %s, wanted %s" % (got, want))


def check_seconds(body, seconds):
    m = NOTICE_SECONDS.match(body)
    check(m and abs(float(m.group(1)) - seconds) <= 0.051, "the notice says %r of %.2f s" % (body, seconds))


def case_notices_recording(case):
    """A recording's start and its file, told to the desktop: one stopped by F8, and one ended by
    the program's exit, whose notice the server sends on its way out."""
    bus = NoticeBus(case)
    try:
        case.default_conf()
        p = case.start([case.program_path("vorna-testgl")], env=bus.env)
        p.wait_ready()
        first, size, took = p.record()
        first_seconds = p.last_report[1]
        _, second, _ = p.start_recording()
        time.sleep(1.0)
        mark = p.count("err")
        p.quit()
        _, m = p.wait_for("err", WROTE.pattern, after=mark)
        check(m.group(4) == second, "recording announced %s but wrote %s" % (second, m.group(4)))
        check_no_server_left(case)
        got = bus.wait_for(4)
        check_notices(got, [("Recording started", re.escape("Recording vorna-testgl to " + first)),
                            ("Recording saved", r"[\d.]+ s in " + re.escape(first)),
                            ("Recording started", re.escape("Recording vorna-testgl to " + second)),
                            ("Recording saved", r"[\d.]+ s in " + re.escape(second))])
        check_seconds(got[1][2], first_seconds)
        check_seconds(got[3][2], float(m.group(3)))
        check_recording(first, size, took)
        check_recording(second, size)
        check_no_errors(p)
    finally:
        bus.stop()


def case_notices_replay(case):
    """A clip saved, a save that cannot write and a recording that cannot start (a file where
    the output folder should be), each told to the desktop with its path or its reason."""
    bus = NoticeBus(case)
    try:
        folder = os.path.join(case.out, "clips")
        case.write_conf("OUTPUT = file://%s/\nFPS = %g\nAUDIO = none\nREPLAY = 3\n"
                        % (urllib.parse.quote(folder), FPS))
        p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"], extra_env=bus.env)
        p.wait_for("err", KEEPS)
        time.sleep(4.0)
        clip, _, _ = saved(case, p)
        clip_seconds = [float(SAVED.search(msg).group(1)) for _, msg in p.vorna_lines() if SAVED.search(msg)][0]

        os.rename(folder, folder + "-kept")
        with open(folder, "w") as f:
            f.write("in the way")
        mark = p.count("err")
        rc, _, err = control(case, "save")
        check(rc == 1, "vorna save into a blocked folder: status %d, %r" % (rc, err))
        _, save_error = p.wait_for("err", r"\| ERROR \]: vornaRecorder\(\): (couldn't save the replay buffer.*)$",
                                   after=mark)
        mark = p.count("err")
        p.press("F8")
        _, start_error = p.wait_for("err", r"\| ERROR \]: mivoClientCreate\(\): (.*)$", after=mark)
        p.quit()

        got = bus.wait_for(3)
        check_notices(got, [("Clip saved", r"The last [\d.]+ s in " + re.escape(clip)),
                            ("Save failed", re.escape(save_error.group(1))),
                            ("Recording failed", re.escape(start_error.group(1)))])
        check_seconds(got[0][2], clip_seconds)
        check(folder in got[2][2], "the failed recording's notice names no folder: %r" % got[2][2])
    finally:
        bus.stop()


def case_notices_off(case):
    """NOTIFY = off: a recording and a clip, and nothing sent. A value NOTIFY does not take gets
    one WARN naming the key, and the default, on."""
    bus = NoticeBus(case)
    try:
        case.default_conf("NOTIFY = maybe\n")
        rc, out, err = control(case, "config")
        check(rc == 0 and "  NOTIFY = on\n" in out and "NOTIFY = maybe is not a value NOTIFY takes, so it is on" in err,
              "vorna config: %r, %r" % (out, err))

        case.default_conf("REPLAY = 2\nNOTIFY = off\n")
        rc, out, _ = control(case, "config")
        check(rc == 0 and "  NOTIFY = off\n" in out, "vorna config shows %r" % out)
        p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"], extra_env=bus.env)
        p.wait_for("err", KEEPS)
        time.sleep(2.5)
        saved(case, p)
        path, size, took = p.record(1.0)
        p.quit()
        check_no_server_left(case)
        check_recording(path, size, took)
        check_no_errors(p)
        time.sleep(1.0)
        check(bus.notices() == [], "NOTIFY = off, yet the service was sent %s" % bus.notices())
    finally:
        bus.stop()


def case_notices_no_bus(case):
    """No session bus where DBUS_SESSION_BUS_ADDRESS points: two recordings as ever, one DEBUG
    line that says no notices are shown, and nothing worse."""
    case.default_conf()
    nowhere = "unix:path=" + os.path.join(case.root, "no-bus")
    p = case.start([case.program_path("vorna-testgl")], env={"DBUS_SESSION_BUS_ADDRESS": nowhere,
                                                             "XDG_RUNTIME_DIR": runtime_dir(case)})
    p.wait_ready()
    recordings = [p.record(1.5), p.record(1.5)]
    p.quit()
    for path, size, took in recordings:
        check_recording(path, size, took)
    check_no_errors(p)
    said = [msg for lvl, msg in p.vorna_lines() if "desktop notices" in msg]
    check(len(said) == 1 and ("DEBUG", said[0]) in p.vorna_lines() and nowhere in said[0],
          "wanted one DEBUG line about the missing bus: %s" % p.vorna_lines())


CASES = {
    "notices-recording": case_notices_recording,
    "notices-replay": case_notices_replay,
    "notices-off": case_notices_off,
    "notices-no-bus": case_notices_no_bus,
}
