"""The encoder's settings through `vorna run`: the codec the settings ask for is the file's, with
its keyframes at the interval asked and the program's picture intact.
"""

from files import TESTGL_SIZE, check, check_recording, run_tool
from programs import check_no_errors, check_no_server_left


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


def case_hevc(case):
    case.write_conf("OUTPUT = %s\nAUDIO = none\nCODEC = hevc\nQUALITY = high\nKEYFRAME_INTERVAL = 2\n"
                    % case.out_url())
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    path, size, seconds = p.record(seconds=3)
    p.quit()
    check(size == TESTGL_SIZE, "recording announced %dx%d, the window is %dx%d" % (size + TESTGL_SIZE))
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE, codec="hevc")
    keys = keyframe_times(path)
    check(keys and keys[0] == 0.0, "%s does not start with a keyframe: %s" % (path, keys))
    gaps = [b - a for a, b in zip(keys, keys[1:])]
    check(all(gap <= 2.05 for gap in gaps), "%s has keyframes further apart than 2 s: %s" % (path, keys))
    check_no_errors(p)
    check_no_server_left(case)


CASES = {
    "record-hevc": case_hevc,
}
