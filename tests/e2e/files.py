"""The judges of a recorded file: ffprobe and ffmpeg (never our own reader), the picture the test
programs draw, a recording's length and rate against the clock, and a clip of the replay buffer.
"""

import json
import os
import subprocess
import time


# How long the recordings of most cases last, and how far a file may stray from the clock on a
# loaded two-core machine.
RECORD_SECONDS = 3.0
DURATION_SLACK = 0.5
FRAME_RATE_SLACK = 0.20
# The rate is a ceiling, not a promise: a program that the machine starves hands over fewer
# frames, and the file holds just those. Below half the rate something other than load is wrong.
FRAME_RATE_FLOOR = 0.5
FPS = 30.0


class Failure(Exception):
    pass


class Skip(Exception):
    """The case cannot run here (a program it needs is not installed); e2e.py says why in one line."""


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---------------------------------------------------------------------------------------------
# The test picture of tests/programs/testgl.cpp, in window coordinates (origin top left).

BAND = 48
MARKER = 24
WHITE, BLACK, GREY, CYAN = (255, 255, 255), (0, 0, 0), (128, 128, 128), (0, 255, 255)
RED, GREEN, BLUE, YELLOW, MAGENTA = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (255, 0, 255)


def picture(w, h):
    """(name, x0, y0, x1, y1, colour) for each part; later parts are drawn over earlier ones."""
    mx = BAND + (w - 2 * BAND) // 2
    my = BAND + (h - 2 * BAND) // 2
    return [
        ("top band", 0, 0, w, BAND, WHITE),
        ("bottom band", 0, h - BAND, w, h, BLACK),
        ("left band", 0, BAND, BAND, h - BAND, GREY),
        ("right band", w - BAND, BAND, w, h - BAND, CYAN),
        ("top-left quadrant", BAND, BAND, mx, my, RED),
        ("top-right quadrant", mx, BAND, w - BAND, my, GREEN),
        ("bottom-left quadrant", BAND, my, mx, h - BAND, BLUE),
        ("bottom-right quadrant", mx, my, w - BAND, h - BAND, YELLOW),
        ("corner marker", BAND, BAND, BAND + MARKER, BAND + MARKER, MAGENTA),
    ]


def probe_points(w, h, insets):
    """Points of the recorded frame with the colour they must have, given the window size and
    INSETS (top, right, bottom, left). Each visible piece of each part is probed at its centre
    and a few pixels inside each of its corners, so a frame that is flipped, mirrored, shifted
    or cut at the wrong side puts some probe on the wrong colour."""
    top, right, bottom, left = insets
    vx0, vy0, vx1, vy1 = left, top, w - right, h - bottom
    parts = picture(w, h)
    inside = 4  # chroma is shared by 2x2 pixels and blurs an edge by a pixel or two

    def colour_at(x, y):
        found = None
        for part in parts:
            if part[1] <= x < part[3] and part[2] <= y < part[4]:
                found = part
        return found

    points = []
    for name, x0, y0, x1, y1, _ in parts:
        x0, y0, x1, y1 = max(x0, vx0), max(y0, vy0), min(x1, vx1), min(y1, vy1)
        if x1 - x0 < 2 * inside + 1 or y1 - y0 < 2 * inside + 1:
            continue
        for x, y in [((x0 + x1) // 2, (y0 + y1) // 2), (x0 + inside, y0 + inside),
                     (x1 - 1 - inside, y0 + inside), (x0 + inside, y1 - 1 - inside),
                     (x1 - 1 - inside, y1 - 1 - inside)]:
            part = colour_at(x, y)
            points.append((x - vx0, y - vy0, part[5], "%s at window (%d,%d)" % (part[0], x, y)))
    return points


# ---------------------------------------------------------------------------------------------
# Judging a file with ffprobe and ffmpeg.

def run_tool(argv, timeout=60):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def probe(path):
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries",
                             "stream=codec_name,width,height,pix_fmt,nb_read_frames:"
                             "format=format_name,duration",
                             "-of", "json", path])
    check(rc == 0, "ffprobe cannot read %s: %s" % (path, err.strip()))
    info = json.loads(out)
    check(info.get("streams"), "%s holds no video stream" % path)
    return info


def decode_frames(path, w, h):
    # One picture per stored frame: passthrough repeats none to even out the frame times, and
    # the file's own time base keeps two frames a millisecond apart from sharing a tick.
    rc, out, err = run_tool(["ffmpeg", "-v", "error", "-nostdin", "-i", path,
                             "-fps_mode", "passthrough", "-enc_time_base", "-1",
                             "-f", "rawvideo", "-pix_fmt", "rgb24", "-"])
    check(rc == 0, "ffmpeg cannot decode %s: %s" % (path, err.strip()))
    check(err.strip() == "", "ffmpeg reports errors decoding %s: %s" % (path, err.strip()))
    size = w * h * 3
    check(len(out) >= size and len(out) % size == 0,
          "%s decodes to %d bytes, not whole %dx%d frames" % (path, len(out), w, h))
    return [out[i:i + size] for i in range(0, len(out), size)]


def pixel(frame, w, x, y):
    i = (y * w + x) * 3
    return tuple(frame[i:i + 3])


def check_picture(path, frames, w, h, win_w, win_h, insets):
    points = probe_points(win_w, win_h, insets)
    for n, frame in enumerate(frames):
        for x, y, want, what in points:
            got = pixel(frame, w, x, y)
            check(all(abs(a - b) <= 60 for a, b in zip(got, want)),
                  "%s frame %d of %d: pixel (%d,%d), the %s, is %s, should be %s"
                  % (path, n, len(frames), x, y, what, got, want))


def check_gears(path, frames, w, h):
    """glxgears draws red, green and blue gears on black."""
    for n in (0, len(frames) // 2, len(frames) - 1):
        frame = frames[n]
        corner = pixel(frame, w, 2, 2)
        check(max(corner) < 40, "%s frame %d: the corner is %s, not the black background"
              % (path, n, corner))
        reds = sum(1 for i in range(0, len(frame), 3 * 7)
                   if frame[i] > 150 and frame[i + 1] < 60 and frame[i + 2] < 60)
        check(reds > 50, "%s frame %d shows no red gear" % (path, n))


class Span(float):
    """The seconds a recording covered, as the harness saw it: between the press that started it
    and the one that stopped it. A loaded machine takes a press late, so the program's recording
    may have covered as little as `low` (from the start's announcement to the stop's press) or
    as much as `high` (from the start's press to the stop's announcement)."""

    def __new__(cls, seconds, low, high):
        span = super().__new__(cls, seconds)
        span.low, span.high = min(low, seconds), max(high, seconds)
        return span


def check_recording(path, size, seconds=None, picture_of=None, insets=(0, 0, 0, 0), gears=False,
                    fps=FPS, codec="h264"):
    """A finished, playable file of `codec` of the given size whose length matches `seconds` (the
    wall-clock time it covered; a Span for the bounds the program's own start and stop lie
    within) and whose frame rate is `fps`."""
    check(os.path.isfile(path), "no recording at %s" % path)
    info = probe(path)
    stream, fmt = info["streams"][0], info.get("format", {})
    w, h = size
    check("matroska" in fmt.get("format_name", ""), "%s is not Matroska: %s" % (path, fmt))
    check(stream.get("codec_name") == codec, "%s is not %s: %s" % (path, codec, stream))
    check(stream.get("pix_fmt") == "yuv420p", "%s is not yuv420p: %s" % (path, stream))
    check((stream.get("width"), stream.get("height")) == (w, h),
          "%s is %sx%s, should be %dx%d" % (path, stream.get("width"), stream.get("height"), w, h))
    frames = int(stream.get("nb_read_frames", 0))
    check(frames > 0, "%s holds no frame" % path)

    check("duration" in fmt, "%s has no duration: it was not finished" % path)
    length = float(fmt["duration"])
    if seconds is not None:
        low, high = (seconds.low, seconds.high) if isinstance(seconds, Span) else (seconds, seconds)
        check(low - DURATION_SLACK <= length <= high + DURATION_SLACK,
              "%s lasts %.2f s, the recording took %.2f s (%.2f to %.2f s as the log shows it)"
              % (path, length, seconds, low, high))
        want = length * fps
        check(FRAME_RATE_FLOOR * want <= frames <= (1 + FRAME_RATE_SLACK) * want,
              "%s holds %d frames over %.2f s, should be at most about %.0f at %g fps, and over"
              " half that" % (path, frames, length, want, fps))

    decoded = decode_frames(path, w, h)
    check(len(decoded) == frames, "%s decodes to %d frames, ffprobe counted %d"
          % (path, len(decoded), frames))
    if picture_of:
        check_picture(path, decoded, w, h, picture_of[0], picture_of[1], insets)
    if gears:
        check_gears(path, decoded, w, h)
    return frames, length


# ---------------------------------------------------------------------------------------------
# The cases.


# ---------------------------------------------------------------------------------------------
# Programs, and what a process has loaded.

TESTGL_SIZE = (320, 240)


def streams_of(path):
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-show_entries",
                             "stream=codec_type,codec_name,sample_rate,channels,start_time,duration:"
                             "format=duration", "-of", "json", path])
    check(rc == 0, "ffprobe cannot read %s: %s" % (path, err.strip()))
    return json.loads(out)


def h264_and_opus_length(path, tracks=1):
    """The length of a file that holds a picture and `tracks` sound tracks, as they should be."""
    info = streams_of(path)
    check([s.get("codec_name") for s in info["streams"]] == ["h264"] + ["opus"] * tracks,
          "%s holds %s, wanted H.264 and %d Opus" % (path, info["streams"], tracks))
    return float(info["format"]["duration"])


CLOCK_BITS, CLOCK_COLUMNS, CLOCK_BLOCK, CLOCK_TOP = 28, 14, 20, 60


def clock_moments(path, reference, w=320, h=240):
    """The time each frame of `path` shows, on time.monotonic()'s clock (the program's clock
    wraps its low bits; `reference` is a moment near the file's)."""
    left = (w - CLOCK_COLUMNS * CLOCK_BLOCK) // 2
    period = (1 << CLOCK_BITS) / 100.0
    moments = []
    for frame in decode_frames(path, w, h):
        value = 0
        for bit in range(CLOCK_BITS):
            x = left + (bit % CLOCK_COLUMNS) * CLOCK_BLOCK + CLOCK_BLOCK // 2
            y = CLOCK_TOP + (bit // CLOCK_COLUMNS) * CLOCK_BLOCK + CLOCK_BLOCK // 2
            if sum(pixel(frame, w, x, y)) > 3 * 128:
                value |= 1 << bit
        t = value / 100.0
        moments.append(t + round((reference - t) / period) * period)
    return moments


class Moment(float):
    """The moment a save was asked for; the server cut the buffer at it or later, by `latest`
    (a loaded machine takes the request late)."""

    def __new__(cls, moment, latest):
        m = super().__new__(cls, moment)
        m.latest = max(latest, moment)
        return m


def check_clip(path, asked, seconds):
    """A clip that starts at a keyframe between `seconds` and `seconds` + 1 before the request,
    ends within half a second of it, starts at time 0, and misses no frame inside. `asked` may
    be a Moment: the request was taken by its `latest`."""
    latest = getattr(asked, "latest", asked)
    frames, length = check_recording(path, TESTGL_SIZE)
    moments = clock_moments(path, asked)
    first, last = moments[0], moments[-1]
    check(asked - seconds - 1.1 <= first <= latest - seconds + 0.05,
          "%s starts %.2f s before the request, should be %g to %g" % (path, asked - first, seconds,
                                                                      seconds + 1))
    check(asked - 0.5 <= last <= latest + 0.05,
          "%s ends %.2f s before the request" % (path, asked - last))
    check(asked - first - DURATION_SLACK <= length <= latest - first + DURATION_SLACK,
          "%s lasts %.2f s but shows %.2f s" % (path, length, asked - first))
    gaps = [b - a for a, b in zip(moments, moments[1:])]
    check(min(gaps) >= 0, "%s shows its moments out of order" % path)
    # A frame the loaded machine made the client drop leaves a gap of a frame or a few; a piece
    # of the ring lost, or a clip stitched wrongly at a keyframe, a second or more.
    check(max(gaps) <= 0.5, "%s misses %.2f s after %.2f s in" % (path, max(gaps),
                                                                   moments[gaps.index(max(gaps))] - first))
    info = json.loads(run_tool(["ffprobe", "-v", "error", "-show_entries", "stream=start_time",
                                "-of", "json", path])[1])
    check(float(info["streams"][0]["start_time"]) == 0.0, "%s does not start at 0: %s" % (path, info))
