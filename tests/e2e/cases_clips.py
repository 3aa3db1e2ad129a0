"""What becomes of clips and recordings after a save: REPLAY_CLEAR_ON_SAVE empties the buffer,
ON_SAVE runs the user's command on each finished file.
"""

import os
import signal
import stat
import time

from files import TESTGL_SIZE, check, check_recording, clock_moments
from programs import (
    KEEPS, RECORDING, WROTE, check_no_errors, check_no_server_left, control, saved, start_controlled, status_of,
    toggled,
)


def start_buffer(case):
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"])
    p.wait_for("err", KEEPS)
    return p


def case_clips_clear_on_save(case):
    """REPLAY_CLEAR_ON_SAVE = on: the clip after a save begins after that save's moment, within
    a moment of it (a keyframe is made there), and holds everything up to its own request."""
    case.default_conf("REPLAY = 10\nREPLAY_CLEAR_ON_SAVE = on\n")
    p = start_buffer(case)
    time.sleep(4.0)
    first, asked, _ = saved(case, p)
    check(clock_moments(first, asked)[0] <= asked - 3.0, "the first clip does not hold the time before it")
    time.sleep(3.0)
    second, asked2, took = saved(case, p)
    check(took < 1.5, "vorna save took %.2f s" % took)
    check_recording(second, TESTGL_SIZE)
    moments = clock_moments(second, asked2)
    check(moments[0] >= asked - 0.05, "the second clip starts %.2f s before the first save" % (asked - moments[0]))
    check(moments[0] <= asked.latest + 0.5,
          "the second clip starts %.2f s after the first save" % (moments[0] - asked.latest))
    check(moments[-1] >= asked2 - 0.5, "the second clip ends %.2f s before its request" % (asked2 - moments[-1]))
    held = status_of(case, p)
    p.quit()
    check("replay holds" in held, "vorna status: %s" % held)
    check_no_errors(p)


def write_script(case, name, body):
    path = os.path.join(case.root, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, stat.S_IRWXU)
    return path


def case_clips_on_save(case):
    """ON_SAVE gets each file's path and kind, a recording's and a clip's, with the words of the
    command kept; a status of 0 is an INFO line, another a WARN with the first line of its errors."""
    calls = os.path.join(case.root, "calls")
    script = write_script(case, "after save", """
printf '%%s|%%s|%%s|%%s\\n' "$1" "$2" "$3" "$4" >> '%s'
[ "$4" = clip ] && exit 0
echo "no upload for $3" >&2
echo "second line" >&2
exit 4
""" % calls)
    case.default_conf("REPLAY = 3\nON_SAVE = '%s' --to 'my videos'  \n" % script)
    p = start_buffer(case)
    time.sleep(3.5)
    clip, _, _ = saved(case, p)
    p.wait_for("err", r"INFO.*ON_SAVE command for the clip %s exited with status 0" % clip)
    mark = p.count("err")
    toggled(case, p)
    p.wait_for("err", RECORDING.pattern, after=mark)
    time.sleep(1.0)
    toggled(case, p)
    _, wrote = p.wait_for("err", WROTE.pattern, after=mark)
    recording = wrote.group(4)
    _, warned = p.wait_for("err", r"WARN.*ON_SAVE command for the recording (.+) exited with status 4(.*)$",
                           after=mark)
    check(warned.group(1) == recording and warned.group(2) == ": no upload for " + recording,
          "the WARN says %r" % warned.group(0))
    p.quit()
    with open(calls) as f:
        lines = f.read().splitlines()
    check(lines == ["--to|my videos|%s|clip" % clip, "--to|my videos|%s|recording" % recording],
          "the command was given %s" % lines)
    check("second line" not in p.text("err"), "more than the first line of the errors was logged")


def case_clips_on_save_slow(case):
    """A command that sleeps 30 s delays nothing: a save answers and a recording stops as fast as
    without it, and the commands still run after the server has ended."""
    pids = os.path.join(case.root, "pids")
    script = write_script(case, "slow", "echo $$ >> '%s'\nexec sleep 30\n" % pids)
    case.default_conf("REPLAY = 3\nON_SAVE = %s\n" % script)
    p = start_buffer(case)
    time.sleep(3.5)
    for _ in range(2):
        _, _, took = saved(case, p)
        check(took < 1.5, "vorna save took %.2f s" % took)
    mark = p.count("err")
    toggled(case, p)
    p.wait_for("err", RECORDING.pattern, after=mark)
    time.sleep(1.0)
    stopped = toggled(case, p)
    i, _ = p.wait_for("err", WROTE.pattern, after=mark)
    check(p.seen_at("err", i) - stopped < 2.0, "the recording took %.2f s to stop" % (p.seen_at("err", i) - stopped))
    p.quit()
    check_no_server_left(case)
    with open(pids) as f:
        running = [int(line) for line in f.read().split()]
    try:
        check(len(running) == 3, "the command ran %d times" % len(running))
        for pid in running:
            check(os.path.exists("/proc/%d" % pid), "a command ended with the server")
    finally:
        for pid in running:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def case_clips_bad_values(case):
    """A REPLAY_CLEAR_ON_SAVE Vorna does not take: one WARN naming the key, and its default;
    `vorna config` shows both keys."""
    case.default_conf("REPLAY = 2\nREPLAY_CLEAR_ON_SAVE = yes\nON_SAVE = echo  saved \n")
    rc, out, err = control(case, "config")
    check(rc == 0 and "  REPLAY_CLEAR_ON_SAVE = off\n" in out and "  ON_SAVE = echo  saved\n" in out,
          "vorna config shows %r" % out)
    check("REPLAY_CLEAR_ON_SAVE = yes is not a value REPLAY_CLEAR_ON_SAVE takes, so it is off" in err,
          "vorna config warned %r" % err)
    p = start_buffer(case)
    time.sleep(1.0)
    p.quit()
    warnings = [m for lvl, m in p.vorna_lines() if lvl == "WARN"]
    check(len(warnings) == 1 and "REPLAY_CLEAR_ON_SAVE = yes" in warnings[0], "the program warned %s" % warnings)


CASES = {
    "clips-clear-on-save": case_clips_clear_on_save,
    "clips-on-save": case_clips_on_save,
    "clips-on-save-slow": case_clips_on_save_slow,
    "clips-bad-values": case_clips_bad_values,
}

# How soon `vorna save` answers while the clip's command runs.
ALONE = {"clips-clear-on-save", "clips-on-save-slow"}
