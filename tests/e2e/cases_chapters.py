"""Chapter marks (MARK_HOTKEY, `vorna mark`): chapters in a recording at the moment asked, in the
clips of the replay buffer that hold that moment, a sidecar beside a file whose server was
killed, and the answer when there is nothing to mark.
"""

import json
import os
import signal
import time

from files import FPS, TESTGL_SIZE, check, check_recording, clock_moments, run_tool
from programs import (
    KEEPS, check_no_errors, control, runtime_dir, saved, servers_of, start_controlled, start_replay,
)
from compositor import Compositor
from cases_wayland import WL_SIZE, start_wayland

MARKED = r"Vorna marked ([\d.]+) s of (.+): (.*)$"
BUFFER_MARKED = r"Vorna marked the replay buffer of"
FRAME = 1.0 / FPS
# How late a loaded machine may show a frame after the moment it was captured at: the program's
# clock is read when it draws, the capture a moment later.
DRAW_SLACK = 0.05


def chapters_of(path):
    """(start, end, title) of each chapter ffprobe finds in `path`."""
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-show_chapters", "-of", "json", path])
    check(rc == 0, "ffprobe cannot read the chapters of %s: %s" % (path, err.strip()))
    return [(float(c["start_time"]), float(c["end_time"]), c.get("tags", {}).get("title"))
            for c in json.loads(out).get("chapters", [])]


def frame_times(path):
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=best_effort_timestamp_time", "-of", "json", path])
    check(rc == 0, "ffprobe cannot read the frames of %s: %s" % (path, err.strip()))
    return [float(f["best_effort_timestamp_time"]) for f in json.loads(out)["frames"]]


def shown_at(path, seconds, reference):
    """The moment the frame on screen at `seconds` into `path` shows on its clock."""
    times, moments = frame_times(path), clock_moments(path, reference)
    check(len(times) == len(moments), "%s: %d frame times, %d pictures" % (path, len(times), len(moments)))
    at = max([i for i, t in enumerate(times) if t <= seconds + 0.0005] or [0])
    return moments[at]


def check_moment(path, chapter, before, after):
    """The chapter starts on the frame captured when the mark was asked for, between `before`
    and `after` (time.monotonic()), give or take a frame."""
    shown = shown_at(path, chapter[0], before)
    check(before - FRAME - DRAW_SLACK <= shown <= after + FRAME,
          "%s: chapter %r at %.3f s shows %.3f, the mark was asked for %.3f to %.3f" %
          (path, chapter[2], chapter[0], shown, before, after))


def marked(case, *args):
    """`vorna mark ARGS`: (time before, time after, its output)."""
    before = time.monotonic()
    rc, out, err = control(case, "mark", *args)
    after = time.monotonic()
    check(rc == 0, "vorna mark %s failed (%d): %s" % (" ".join(args), rc, err))
    return before, after, out


def case_chapters_recording(case):
    """A recording marked by `vorna mark LABEL` and by MARK_HOTKEY (Alt+F9 through XTEST; F9
    alone marks nothing): a chapter each, titled LABEL and "Mark 2", each starting on the frame
    of its moment; the sidecar holds them while the file is written and is gone once it is
    finished; `vorna config` shows the key."""
    case.default_conf()
    rc, out, _ = control(case, "config")
    check(rc == 0 and "  MARK_HOTKEY = Alt+F9\n" in out, "vorna config shows %r" % out)
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"])
    _, path, _ = p.start_recording()
    time.sleep(1.5)
    mark = p.count("err")
    before, after, out = marked(case, "boss", "fight")
    check(("%d vorna-testgl: marked in %s" % (p.proc.pid, path)) in out, "vorna mark said %r" % out)
    p.wait_for("err", MARKED, after=mark)
    time.sleep(1.0)
    mark = p.count("err")
    p.press("F9")
    time.sleep(0.5)
    key_before = time.monotonic()
    key_after = p.press("Alt_L+F9")
    _, m = p.wait_for("err", MARKED, after=mark)
    check(m.group(3) == "Mark 2", "the key's mark is titled %r" % m.group(3))
    sidecar = path + ".chapters.txt"
    with open(sidecar) as f:
        text = f.read()
    check(text.startswith(";FFMETADATA1\n") and text.count("[CHAPTER]") == 2 and "title=boss fight\n" in text,
          "the sidecar of the recording holds %r" % text)
    time.sleep(1.0)
    p.stop_recording()
    p.quit()
    _, length = check_recording(path, TESTGL_SIZE)
    chapters = chapters_of(path)
    check([c[2] for c in chapters] == ["boss fight", "Mark 2"], "%s has the chapters %s" % (path, chapters))
    check_moment(path, chapters[0], before, after)
    check_moment(path, chapters[1], key_before, key_after)
    check(abs(chapters[0][1] - chapters[1][0]) < 0.002 and abs(chapters[1][1] - length) < 0.1,
          "%s: the chapters end at %s, the file at %.2f" % (path, chapters, length))
    check(not os.path.exists(sidecar), "the sidecar %s is left beside the finished file" % sidecar)
    check_no_errors(p)


def case_chapters_clip(case):
    """REPLAY = 5: a mark that the ring has dropped is in no clip; one inside a clip's span is
    there, relative to the clip's start, on the frame of its moment, as often as it is saved;
    REPLAY_CLEAR_ON_SAVE empties the marks with the pictures."""
    started = time.monotonic()
    p = start_replay(case, 5)
    time.sleep(max(0.0, started + 1.5 - time.monotonic()))
    mark = p.count("err")
    marked(case, "gone")
    p.wait_for("err", BUFFER_MARKED, after=mark)
    time.sleep(max(0.0, started + 9.0 - time.monotonic()))
    before, after, out = marked(case, "kept")
    check(out.strip() == "%d vorna-testgl: marked in its replay buffer" % p.proc.pid, "vorna mark said %r" % out)
    time.sleep(1.5)
    for last in ("3", None):
        path, asked, _ = saved(case, p, *(["--last", last] if last else []))
        chapters = chapters_of(path)
        check([c[2] for c in chapters] == ["kept"], "%s has the chapters %s" % (path, chapters))
        check(1.0 <= chapters[0][0] <= (3 if last else 5) + 1, "%s: %s" % (path, chapters))
        check_moment(path, chapters[0], before, after)
        check(not os.path.exists(path + ".chapters.txt"), "a clip has a sidecar")
    p.quit()
    check_no_errors(p)


def case_chapters_cleared(case):
    """REPLAY_CLEAR_ON_SAVE = on: a mark before a save is not in the next clip."""
    case.default_conf("REPLAY = 5\nREPLAY_CLEAR_ON_SAVE = on\n")
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"])
    p.wait_for("err", KEEPS)
    time.sleep(2.0)
    marked(case, "first")
    time.sleep(0.5)
    path, _, _ = saved(case, p)
    check([c[2] for c in chapters_of(path)] == ["first"], "%s has %s" % (path, chapters_of(path)))
    time.sleep(2.0)
    path, _, _ = saved(case, p)
    check(chapters_of(path) == [], "%s, saved after the buffer was cleared, has %s" % (path, chapters_of(path)))
    p.quit()
    check_no_errors(p)


def case_chapters_server_killed(case):
    """The server SIGKILLed after two marks: the file keeps them in its sidecar, which ffmpeg's
    -map_metadata puts into a copy of the file."""
    case.default_conf()
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"])
    _, path, _ = p.start_recording()
    time.sleep(1.0)
    mark = p.count("err")
    marked(case, "one")
    p.wait_for("err", MARKED, after=mark)
    time.sleep(1.0)
    mark = p.count("err")
    marked(case)
    p.wait_for("err", MARKED, after=mark)
    time.sleep(1.0)
    servers = servers_of(case)
    check(len(servers) == 1, "expected one recording server, found %s" % servers)
    os.kill(servers[0], signal.SIGKILL)
    p.wait_for("err", r"the recording server is gone")
    p.quit()
    sidecar = path + ".chapters.txt"
    check(os.path.exists(sidecar), "no sidecar beside %s: %s" % (path, os.listdir(os.path.dirname(path))))
    check(not os.path.exists(sidecar + ".new"), "the sidecar's temporary file is left")
    merged = os.path.join(case.root, "merged.mkv")
    rc, _, err = run_tool(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-i", sidecar,
                           "-map_metadata", "1", "-c", "copy", merged])
    check(rc == 0, "ffmpeg could not merge %s: %s" % (sidecar, err))
    chapters = chapters_of(merged)
    check([c[2] for c in chapters] == ["one", "Mark 2"] and 0.5 < chapters[0][0] < chapters[1][0],
          "the merged file has the chapters %s" % chapters)


def case_chapters_nothing(case):
    """Nothing recording and no replay buffer: `vorna mark`, with and without --pid, says so and
    fails; nothing is marked."""
    case.default_conf()
    rc, out, err = control(case, "mark")
    check(rc == 1 and not out and "no program of yours is recording" in err, "no program: %d %r %r" % (rc, out, err))
    p = start_controlled(case, [case.program_path("vorna-testgl")])
    rc, out, err = control(case, "mark", "x")
    check(rc == 1 and not out and "no program of yours is recording" in err, "vorna mark: %d %r %r" % (rc, out, err))
    rc, out, err = control(case, "mark", "--pid", str(p.proc.pid))
    check(rc == 1 and not out and "nothing is recording and there is no replay buffer" in err,
          "vorna mark --pid: %d %r %r" % (rc, out, err))
    for args in (("--pid",), ("--pid", "x"), ("y" * 300,)):
        rc, _, err = control(case, "mark", *args)
        check(rc == 2 and "vorna: " in err, "vorna mark %s: %d %r" % (args[0][:10], rc, err))
    p.quit()
    check(not [l for l in p.text("err").splitlines() if "Vorna marked" in l], "something was marked")
    check_no_errors(p)


def case_chapters_wayland(case):
    """MARK_HOTKEY through a Wayland program's keymap: a chapter in the recording at about the
    moment Alt+F9 was typed."""
    case.default_conf()
    with Compositor(case) as wayland:
        p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--api", "vulkan"],
                          x_display=False, extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})
        p.wait_for("out", r": ready pid ")
        t0, path, _ = p.start_recording(press=lambda: wayland.type("F8"))
        time.sleep(1.5)
        mark = p.count("err")
        typed = wayland.type("F9", held=["alt"])
        _, m = p.wait_for("err", MARKED, after=mark)
        time.sleep(1.0)
        p.stop_recording(press=lambda: wayland.type("F8"))
        wayland.type("Escape")
        check(p.wait() == 0, "vorna-testwl did not end at Escape")
    check_recording(path, WL_SIZE, picture_of=WL_SIZE)
    chapters = chapters_of(path)
    check([c[2] for c in chapters] == ["Mark 1"], "%s has the chapters %s" % (path, chapters))
    check(0.5 <= chapters[0][0] <= typed - t0 + 0.5, "the chapter starts at %.2f s, Alt+F9 was typed %.2f s in"
          % (chapters[0][0], typed - t0))
    check_no_errors(p)


CASES = {
    "chapters-recording": case_chapters_recording,
    "chapters-clip": case_chapters_clip,
    "chapters-cleared": case_chapters_cleared,
    "chapters-server-killed": case_chapters_server_killed,
    "chapters-nothing": case_chapters_nothing,
    "chapters-wayland": case_chapters_wayland,
}


def case_chapters_mp4(case):
    """OUTPUT naming an .mp4 file: fragmented MP4 cannot take chapters at its end, so the finished
    file keeps its sidecar, ending at the file's end, and the merge puts the chapter in a copy."""
    case.default_conf()
    case.write_conf("OUTPUT = file://%s/game.mp4\n" % os.path.join(case.root, "out"), "programs/vorna-testgl")
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"])
    _, path, _ = p.start_recording()
    time.sleep(1.0)
    mark = p.count("err")
    marked(case, "only")
    p.wait_for("err", MARKED, after=mark)
    time.sleep(1.0)
    p.stop_recording()
    p.quit()
    length = float(json.loads(run_tool(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                                        "-of", "json", path])[1])["format"]["duration"])
    sidecar = path + ".chapters.txt"
    check(os.path.exists(sidecar), "no sidecar beside %s" % path)
    # Into Matroska: an MP4 that is not fragmented takes chapters too, but FFmpeg's MP4 muxer moves
    # a first chapter that does not start at 0 to 0.
    merged = os.path.join(case.root, "merged.mkv")
    rc, _, err = run_tool(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-i", sidecar,
                           "-map_metadata", "1", "-c", "copy", merged])
    check(rc == 0, "ffmpeg could not merge %s: %s" % (sidecar, err))
    chapters = chapters_of(merged)
    check([c[2] for c in chapters] == ["only"] and 0.5 < chapters[0][0] and abs(chapters[0][1] - length) < 0.1,
          "the merged file has the chapters %s, the recording lasts %.2f s" % (chapters, length))


def case_chapters_riding(case):
    """A recording riding on the replay buffer: one `vorna mark` is a chapter of the recording
    and of a clip that holds its moment, each on the frame of that moment."""
    p = start_replay(case, 5)
    _, path, _ = p.start_recording()
    time.sleep(1.5)
    mark = p.count("err")
    before, after, out = marked(case, "both")
    check(out.strip() == "%d vorna-testgl: marked in %s and in its replay buffer" % (p.proc.pid, path),
          "vorna mark said %r" % out)
    p.wait_for("err", MARKED, after=mark)
    time.sleep(1.0)
    p.stop_recording()
    clip, _, _ = saved(case, p)
    p.quit()
    for name in (path, clip):
        chapters = chapters_of(name)
        check([c[2] for c in chapters] == ["both"], "%s has the chapters %s" % (name, chapters))
        check_moment(name, chapters[0], before, after)
    check(not os.path.exists(path + ".chapters.txt"), "the riding recording left its sidecar")
    check_no_errors(p)


CASES["chapters-mp4"] = case_chapters_mp4
CASES["chapters-riding"] = case_chapters_riding

# A chapter's start against the frame drawn when the mark was asked for, within DRAW_SLACK.
ALONE = {"chapters-recording", "chapters-clip", "chapters-riding"}
