"""REPLAY_HOTKEY as a list of keys, each saving a clip of its own length from the replay buffer.
"""

import os
import time

from files import Moment, check, check_clip
from programs import KEEPS, SAVED, control, start_controlled

HOTKEYS = "Alt+F10, Alt+F11:2, Alt+F12:4, F7:30"


def case_clip_keys_lengths(case):
    """REPLAY = 6 with Alt+F10 (all of it), Alt+F11:2, Alt+F12:4 and F7:30: each key's clip is
    its own length by the rule of `vorna save --last`, the one over REPLAY the whole buffer after
    one WARN; `vorna config` shows the list as read."""
    case.default_conf("REPLAY = 6\nREPLAY_HOTKEY = %s\n" % HOTKEYS)
    rc, out, err = control(case, "config")
    check(rc == 0 and "  REPLAY_HOTKEY = Alt+F10, Alt+F11:2, Alt+F12:4, F7\n" in out,
          "vorna config shows %r" % out)
    check("REPLAY_HOTKEY = F7:30" in err, "vorna config warned %r" % err)
    started = time.monotonic()
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"])
    p.wait_for("err", KEEPS)
    time.sleep(max(0.0, started + 8.0 - time.monotonic()))
    clips = []
    for keys, seconds in [("Alt_L+F11", 2), ("Alt_L+F10", 6), ("Alt_L+F12", 4), ("F7", 6)]:
        mark = p.count("err")
        asked = p.press(keys)
        i, m = p.wait_for("err", SAVED.pattern, after=mark)
        check_clip(m.group(2), Moment(asked, p.seen_at("err", i)), seconds)
        clips.append(os.path.basename(m.group(2)))
    p.quit()
    warnings = [m for lvl, m in p.vorna_lines() if lvl == "WARN"]
    check(len(warnings) == 1 and "REPLAY_HOTKEY = F7:30" in warnings[0] and "all REPLAY's 6 s" in warnings[0],
          "the program warned %s" % warnings)
    check(not [m for lvl, m in p.vorna_lines() if lvl in ("PANIC", "ERROR")], "errors: %s" % p.vorna_lines())
    check(sorted(case.recordings()) == sorted(clips), "the output directory holds %s" % case.recordings())


CASES = {
    "clip-keys-lengths": case_clip_keys_lengths,
}
