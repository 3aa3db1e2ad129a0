"""REPLAY_HOTKEY as a list of keys, each saving a clip of its own length from the replay buffer.
"""

import os
import time

from files import DURATION_SLACK, Moment, check, check_clip, check_recording
from programs import KEEPS, SAVED, check_no_errors, control, runtime_dir, start_controlled
from compositor import Compositor
from cases_wayland import WL_SIZE, start_wayland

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


def case_clip_keys_wayland(case):
    """The same through a Wayland program's keymap: REPLAY = 4 with Alt+F10 (all of it) and
    Alt+F11:1, each clip as long as its key says, within a keyframe interval."""
    case.default_conf("REPLAY = 4\nREPLAY_HOTKEY = Alt+F10, Alt+F11:1\n")
    with Compositor(case) as wayland:
        started = time.monotonic()
        p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--api", "vulkan"],
                          x_display=False, extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})
        p.wait_for("err", KEEPS)
        time.sleep(max(0.0, started + 6.0 - time.monotonic()))
        clips = []
        for key, seconds in [("F11", 1), ("F10", 4)]:
            mark = p.count("err")
            wayland.type(key, held=["alt"])
            _, m = p.wait_for("err", SAVED.pattern, after=mark)
            _, length = check_recording(m.group(2), WL_SIZE, picture_of=WL_SIZE)
            check(seconds - DURATION_SLACK <= length <= seconds + 1 + DURATION_SLACK,
                  "Alt+%s saved %.2f s, should be %d to %d" % (key, length, seconds, seconds + 1))
            clips.append(os.path.basename(m.group(2)))
        wayland.type("Escape")
        check(p.wait() == 0, "vorna-testwl did not end at Escape")
        check(sorted(case.recordings()) == sorted(clips), "the output directory holds %s" % case.recordings())
        check_no_errors(p)


CASES = {
    "clip-keys-lengths": case_clip_keys_lengths,
    "clip-keys-wayland": case_clip_keys_wayland,
}
