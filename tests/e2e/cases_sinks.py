"""Recordings riding the replay buffer, through F8 as a user makes them: each owns its file from
start to finish, whatever the order of presses.
"""

import time
from files import check, check_clip, check_recording, clock_moments
from programs import RECORDING, WROTE, check_no_errors, saved, start_replay


def case_sinks_stop_then_start_at_once(case):
    """REPLAY on; F8 records, then F8 twice in a row stops that recording and starts the next
    while the first one's stop still waits for its last frames; F8 ends the second. Both files
    are whole, each with its own stretch of the program's clock, and the buffer goes on."""
    p = start_replay(case, 4)
    time.sleep(2.0)
    first_start, first, size = p.start_recording()
    time.sleep(2.0)
    mark = p.count("err")
    first_stop = p.press("F8")
    second_start = p.press("F8")
    _, wrote = p.wait_for("err", WROTE.pattern, after=mark)
    _, announced = p.wait_for("err", RECORDING.pattern, after=mark)
    second = announced.group(4)
    check(wrote.group(4) == first, "the first stop reported %s, not %s" % (wrote.group(4), first))
    check(second != first, "the second recording was announced into the first one's file")
    time.sleep(2.0)
    second_stop, written = p.stop_recording()
    check(written == second, "the second stop reported %s, not %s" % (written, second))
    clip, asked, _ = saved(case, p)
    p.quit()
    check_no_errors(p)
    for path, began, ended in ((first, first_start, first_stop), (second, second_start, second_stop)):
        check_recording(path, size, ended - began)
        moments = clock_moments(path, began)
        check(abs(moments[0] - began) <= 0.3, "%s starts %.2f s after its press" % (path, moments[0] - began))
        check(abs(moments[-1] - ended) <= 0.5, "%s ends %.2f s before its stop" % (path, ended - moments[-1]))
    check_clip(clip, asked, 4)


CASES = {
    "sinks-stop-then-start-at-once": case_sinks_stop_then_start_at_once,
}
