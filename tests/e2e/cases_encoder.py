"""The encoder's settings through `vorna run`: the codec the settings ask for is the file's, with
its keyframes at the interval asked and the program's picture intact; FRAME_RATE_MODE = constant
gives every frame exactly 1/FPS, in recordings and clips alike.
"""

import time
import urllib.parse
from fractions import Fraction

from files import TESTGL_SIZE, check, check_recording, run_tool
from programs import check_no_errors, check_no_server_left, saved, start_controlled


def keyframe_times(path):
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "packet=pts_time,flags", "-of", "csv=p=0", path])
    check(rc == 0, "ffprobe cannot read the packets of %s: %s" % (path, err.strip()))
    times = []
    for line in out.decode().splitlines():
        when, _, flags = line.partition(",")
        if flags.startswith("K"):
            times.append(float(when))
    return times


def frame_times(path):
    """The video's packet times as exact fractions of a second, and the file's duration."""
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=time_base:packet=pts:format=duration", "-of", "default=nw=1", path])
    check(rc == 0, "ffprobe cannot read %s: %s" % (path, err.strip()))
    base, times, duration = None, [], None
    for line in out.decode().splitlines():
        key, _, value = line.partition("=")
        if key == "time_base":
            base = Fraction(value)
        elif key == "pts":
            times.append(int(value))
        elif key == "duration":
            duration = float(value)
    check(base is not None and times and duration, "ffprobe says nothing of %s: %r" % (path, out))
    return [t * base for t in times], duration


def check_constant(path, fps):
    times, duration = frame_times(path)
    gaps = sorted({b - a for a, b in zip(times, times[1:])})
    check(gaps == [Fraction(1) / Fraction(fps)], "%s: frames %s apart, not exactly 1/%g s" % (path, gaps, fps))
    check(abs(len(times) - duration * fps) <= 2,
          "%s holds %d frames in %.2f s at %g fps" % (path, len(times), duration, fps))


def record_codec(case, codec):
    case.write_conf("OUTPUT = %s\nAUDIO = none\nCODEC = %s\nQUALITY = high\nKEYFRAME_INTERVAL = 2\n"
                    % (case.out_url(), codec))
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    path, size, seconds = p.record(seconds=3)
    p.quit()
    check(size == TESTGL_SIZE, "recording announced %dx%d, the window is %dx%d" % (size + TESTGL_SIZE))
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE, codec=codec)
    keys = keyframe_times(path)
    check(keys and keys[0] == 0.0, "%s does not start with a keyframe: %s" % (path, keys))
    gaps = [b - a for a, b in zip(keys, keys[1:])]
    check(all(gap <= 2.05 for gap in gaps), "%s has keyframes further apart than 2 s: %s" % (path, keys))
    check_no_errors(p)
    check_no_server_left(case)


def case_hevc(case):
    record_codec(case, "hevc")


def case_av1(case):
    """CODEC = av1: SVT-AV1's packets come a few frames late, the file still holds every one."""
    record_codec(case, "av1")


def case_constant_frame_rate(case):
    """FRAME_RATE_MODE = constant for each codec and container, and for a clip of the buffer: every
    frame's time is a whole frame after the last, as many as the length asks. Matroska counts in
    milliseconds, so its cases run at an FPS whose frames are whole milliseconds."""
    cases = [("h264", "mp4", 30), ("hevc", "mkv", 25), ("av1", "mp4", 30), ("av1", "mkv", 50)]
    for codec, container, fps in cases:
        case.write_conf("OUTPUT = file://%s/cfr-%s.%s\nFPS = %g\nAUDIO = none\nCODEC = %s\n"
                        "FRAME_RATE_MODE = constant\n" % (urllib.parse.quote(case.out), codec, container, fps, codec))
        p = case.start([case.program_path("vorna-testgl")])
        p.wait_ready()
        path, _, _ = p.record(seconds=2)
        p.quit()
        check(path.endswith("." + container), "recorded %s" % path)
        check_constant(path, fps)
        check_no_errors(p)
    case.write_conf("OUTPUT = %s\nFPS = 30\nAUDIO = none\nREPLAY = 3\nCODEC = av1\nFRAME_RATE_MODE = constant\n"
                    % case.out_url())
    p = start_controlled(case, [case.program_path("vorna-testgl")])
    time.sleep(3.5)
    clip, _, _ = saved(case, p)
    p.quit()
    check_recording(clip, TESTGL_SIZE, codec="av1")
    check(abs(frame_times(clip)[1] - 3.0) < 1.2, "the clip lasts %.2f s" % frame_times(clip)[1])
    times, _ = frame_times(clip)
    gaps = sorted({round(float(b - a) * 1000) for a, b in zip(times, times[1:])})
    check(set(gaps) <= {33, 34}, "the clip's frames are %s ms apart" % gaps)
    check_no_errors(p)
    check_no_server_left(case)


def case_encoder_bad_values(case):
    """Values CODEC and FRAME_RATE_MODE do not take: one WARN each, naming the key and its default,
    and the recording goes on with the defaults."""
    case.write_conf("OUTPUT = %s\nAUDIO = none\nCODEC = av2\nFRAME_RATE_MODE = fixed\n" % case.out_url())
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    path, size, seconds = p.record(seconds=1)
    p.quit()
    check_recording(path, size, seconds, codec="h264")
    # The settings are read at each start of a capture, and each reading says it once.
    readings = sum(1 for lvl, m in p.vorna_lines() if m.startswith("Active configuration"))
    warnings = [m for lvl, m in p.vorna_lines() if lvl == "WARN"]
    for key, value, default in [("CODEC", "av2", "h264"), ("FRAME_RATE_MODE", "fixed", "variable")]:
        said = [w for w in warnings if w.startswith("%s = %s " % (key, value))]
        check(len(said) == readings and all("so it is %s;" % default in w for w in said),
              "for %s the program warned %s in %d readings" % (key, warnings, readings))
    check(len(warnings) == 2 * readings, "the program warned %s" % warnings)
    check_no_server_left(case)


CASES = {
    "record-hevc": case_hevc,
    "record-av1": case_av1,
    "record-constant-frame-rate": case_constant_frame_rate,
    "encoder-bad-values": case_encoder_bad_values,
}

# Every frame exactly 1/FPS s apart, and the frame count against the length, with SVT-AV1 as
# well, which takes a core of its own.
ALONE = {"record-constant-frame-rate"}
