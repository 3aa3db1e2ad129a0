"""Vulkan programs through Vorna's layer: our test program and vkcube, resized, two windows, the
layer switched off.
"""

import signal  # noqa: F401
import time

from files import (
    FPS, FRAME_RATE_FLOOR, RECORD_SECONDS, TESTGL_SIZE, check, check_picture, check_recording,
    decode_frames, run_tool,
)
from programs import (
    RECORDING, WROTE, check_no_errors, check_no_server_left, mapped_libraries, start_controlled,
)
from cases_record import case_two_windows, record_from_first_frame


def case_vulkan_resized(case):
    # The window grows in the middle of the recording and the program makes its swapchain anew
    # for it: the recording goes on at its first size, without a gap, from the new swapchain.
    # Like a GL read, the area keeps its lower-left corner: the new window's bottom-left part.
    case.default_conf()
    p = case.start([case.program_path("vorna-testvk"), "--resize-key", "r", "--resize-to", "400x300"])
    p.wait_ready()
    t0, path, size = p.start_recording()
    time.sleep(RECORD_SECONDS / 2)
    mark = p.count("out")
    p.press("r")
    p.wait_for("out", r": resized to 400x300", after=mark)
    resized_at = time.monotonic()
    time.sleep(RECORD_SECONDS / 2)
    t1, written = p.stop_recording()
    p.quit()
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    check(size == TESTGL_SIZE, "recording announced %dx%d, the window was %dx%d" % (size + TESTGL_SIZE))
    frames, _ = check_recording(path, size, p.covered(t0, t1))
    decoded = decode_frames(path, *size)
    before = int((resized_at - t0 - 0.5) * FPS * FRAME_RATE_FLOOR)
    after = int((t1 - resized_at - 0.5) * FPS * FRAME_RATE_FLOOR)
    check(before > 0 and after > 0, "too short a recording to judge: %d frames" % frames)
    check_picture(path, decoded[:before], size[0], size[1], 320, 240, (0, 0, 0, 0))
    check_picture(path, decoded[-after:], size[0], size[1], 400, 300, (60, 80, 0, 0))
    check_no_errors(p)


def case_vkcube(case, argv=("vkcube", "--c", "400"), env=None, wrap=()):
    # vkcube takes its keys through XCB, which Vorna does not see: `--record` starts the recording
    # at its first present and its exit ends it. Its surface is an XCB one, and its process has no
    # Xlib until Vorna loads one for its own connection.
    case.default_conf()
    p = case.start(list(argv), run_options=["--record"], env=env, wrap=wrap)
    rc = p.wait(60)
    check(rc == 0, "vkcube exited with status %d" % rc)
    _, m = p.wait_for("err", RECORDING.pattern)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    _, wrote = p.wait_for("err", WROTE.pattern)
    check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
    check(size == (500, 500), "recording announced %dx%d, vkcube's window is 500x500" % size)
    check_recording(path, size)
    frames = decode_frames(path, *size)
    last = frames[-1]
    lit = sum(1 for i in range(0, len(last), 3 * 11) if max(last[i:i + 3]) > 60)
    check(lit > 500, "%s: the last frame is nearly black (%d lit samples); no cube" % (path, lit))
    check_no_errors(p)
    check_no_server_left(case)


def case_vkcube_hotkey(case):
    # F8 between two presses: vkcube reads its keys through XCB, so the press reaches the core by
    # way of the server's key watcher. vkcube's window has neither name nor pid, so the keys go
    # where the focus follows the pointer, which is put over the window.
    case.default_conf()
    p = start_controlled(case, ["vkcube"], window="(vkcube has no window name)")
    time.sleep(0.5)

    def press():
        rc, _, err = run_tool([case.xkey, "--delay-ms", "0", "--pointer-at", "350,350", "F8"])
        check(rc == 0, "vorna-xkey F8 failed: %s" % err.strip())
        return time.monotonic()

    mark = p.count("err")
    t0 = press()
    _, m = p.wait_for("err", RECORDING.pattern, after=mark)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
    mark = p.count("err")
    t1 = press()
    _, wrote = p.wait_for("err", WROTE.pattern, after=mark)
    check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
    check(size == (500, 500), "recording announced %dx%d, vkcube's window is 500x500" % size)
    check_recording(path, size, t1 - t0)
    last = decode_frames(path, *size)[-1]
    lit = sum(1 for i in range(0, len(last), 3 * 11) if max(last[i:i + 3]) > 60)
    check(lit > 500, "%s: the last frame is nearly black (%d lit samples); no cube" % (path, lit))
    p.proc.terminate()
    p.wait()
    check_no_errors(p)


def case_vulkan_layer_disabled(case):
    # VORNA_VULKAN_DISABLE=1 keeps the layer out: the program runs, nothing is recorded.
    case.default_conf()
    p = case.start([case.program_path("vorna-testvk"), "--seconds", "2"], run_options=["--record"],
                   env={"VORNA_VULKAN_DISABLE": "1"})
    p.wait_for("out", r": ready window ")
    check("libvorna-vulkan.so" not in mapped_libraries(p.proc.pid),
          "the layer is loaded although VORNA_VULKAN_DISABLE=1")
    rc = p.wait()
    check(rc == 0, "the program exited with status %d" % rc)
    check(case.recordings() == [], "recorded %s with the layer disabled" % case.recordings())
    check_no_errors(p)


CASES = {
    "vulkan-record-option-until-exit": lambda case: record_from_first_frame(case, False, "vorna-testvk"),
    "vulkan-resized": case_vulkan_resized,
    "vulkan-two-windows": lambda case: case_two_windows(case, "vorna-testvk"),
    "vulkan-layer-disabled": case_vulkan_layer_disabled,
    "vkcube-record-option": case_vkcube,
    "vkcube-hotkey": case_vkcube_hotkey,
}
