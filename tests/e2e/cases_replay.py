"""The replay buffer: saves by command and by key, its settings, its memory, a recording riding on
it, its sound, and a window made anew.
"""

import os
import re
import signal  # noqa: F401
import time
import urllib.parse

from files import (
    FPS, Moment, TESTGL_SIZE, check, check_clip, check_recording, clock_moments, h264_and_opus_length,
)
from programs import (
    KEEPS, RECORDING, SAVED, STOPPED, WROTE, check_no_errors, check_no_server_left, control,
    runtime_dir, saved, servers_of, start_controlled, start_replay, status_of, toggled,
)
from sound import PulseAudio, SYNC_EARLY, SYNC_LATE, beep_onsets, decode_sound, flash_times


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
    i, m = p.wait_for("err", SAVED.pattern, after=mark)
    check_clip(m.group(2), Moment(asked, p.seen_at("err", i)), 3)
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


CASES = {
    "replay-save": case_replay_save,
    "replay-unwritable": case_replay_unwritable,
    "replay-bad-values": case_replay_bad_values,
    "replay-memory": case_replay_memory,
    "replay-save-key": case_replay_save_key,
    "replay-and-recording": case_replay_and_recording,
    "replay-sound-in-sync": case_replay_sound_in_sync,
    "replay-window-made-anew": case_replay_window_made_anew,
    "replay-preload-by-hand": case_replay_preload_by_hand,
}

# A clip's beeps against their white frames; how soon `vorna save` answers.
ALONE = {"replay-sound-in-sync", "replay-save"}
