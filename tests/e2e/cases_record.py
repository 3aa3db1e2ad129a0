"""Recording X11 programs: each way a program draws and loads GL, the picture judged pixel by
pixel, the hotkey through Xlib and through XCB, windows, signals, settings and children.
"""

import os
import random
import signal  # noqa: F401
import subprocess
import time
import urllib.parse

from files import (
    FPS, Failure, RECORD_SECONDS, TESTGL_SIZE, check, check_picture, check_recording,
    decode_frames, run_tool,
)
from programs import (
    RECORDING, STARTING, STOPPED, SUMMARY, WROTE, check_no_errors, check_no_server_left,
    mapped_libraries, resolve, servers_of, start_controlled,
)


# name -> (argv, window name for vorna-xkey or None to find it by pid, the picture to expect)
FORMS = {
    "linked-nextevent": (["vorna-testgl", "--events", "next"], None, "testgl"),
    "linked-checkwindowevent": (["vorna-testgl", "--events", "checkwindow"], None, "testgl"),
    "getprocaddress": (["vorna-testgl", "--load", "getproc"], None, "testgl"),
    "dlopen": (["vorna-testgl-dlopen"], None, "testgl"),
    "clashing-symbols": (["vorna-testgl-clash"], None, "testgl"),
    # Swaps a GLXWindow id, which XGetGeometry does not take for a drawable.
    "glxwindow": (["vorna-testgl", "--glxwindow"], None, "testgl"),
    "glxwindow-getprocaddress": (["vorna-testgl", "--load", "getproc", "--glxwindow"], None,
                                 "testgl"),
    "glxgears": (["glxgears"], "glxgears", "gears"),
    # OpenGL ES 2 through EGL, no libGL in the process.
    "egl-es2": (["vorna-testegl"], None, "testgl"),
    "egl-es2-platform": (["vorna-testegl", "--display", "platform", "--surface", "platform"], None,
                         "testgl"),
    # Mesa opens a connection of its own; Vorna opens another for the core.
    "egl-es2-default-display": (["vorna-testegl", "--display", "default"], None, "testgl"),
    "egl-desktop-gl": (["vorna-testegl", "--api", "gl"], None, "testgl"),
    "es2gears": (["es2gears_x11"], "es2gears", "gears"),
    # Vulkan on an Xlib surface, through Vorna's layer; keys through Xlib.
    "vulkan": (["vorna-testvk"], None, "testgl"),
}

# Forms that llvmpipe draws slower than FPS while the tests share the machine (es2gears lights
# every vertex in a shader): recorded at this rate instead, so the file's rate can be judged.
SLOW_FORMS = {"es2gears": 10.0}


def record_form(case, form):
    argv, window, kind = FORMS[form]
    fps = SLOW_FORMS.get(form, FPS)
    case.write_conf("OUTPUT = %s\nFPS = %g\nAUDIO = none\n" % (case.out_url(), fps))
    p = case.start(resolve(case, argv), window)
    p.wait_ready()
    path, size, seconds = p.record()
    p.quit()
    expected = TESTGL_SIZE if kind == "testgl" else (300, 300)
    check(size == expected, "recording announced %dx%d, the window is %dx%d" % (size + expected))
    frames, length = check_recording(path, size, seconds,
                                     picture_of=TESTGL_SIZE if kind == "testgl" else None,
                                     gears=kind == "gears", fps=fps)
    # What the user is told must be what the file holds.
    told_frames, told_seconds = p.last_report
    check(told_frames == frames and abs(told_seconds - length) <= 0.1,
          "Vorna reported %d frames and %.2f s, the file holds %d frames and %.2f s"
          % (told_frames, told_seconds, frames, length))
    check_no_errors(p)
    check("the program's own " not in p.text("err"), "the client bound to the program's symbols:\n" + p.text("err"))
    check(case.recordings() == [os.path.basename(path)],
          "the output directory holds %s" % case.recordings())
    check_no_server_left(case)


def case_insets(case):
    # top 10, right 20, bottom 30, left 40: every band keeps a different width.
    case.default_conf("INSETS = 10 20 30 40\n")
    p = case.start([case.program_path("vorna-testgl"), "--size", "400x300"])
    p.wait_ready()
    path, size, seconds = p.record()
    p.quit()
    check(size == (340, 260), "recording announced %dx%d, not 340x260" % size)
    check_recording(path, size, seconds, picture_of=(400, 300), insets=(10, 20, 30, 40))
    check_no_errors(p)


def case_two_windows(case, program="vorna-testgl"):
    # Both windows swap every frame, the second one with the colours inverted; the recording
    # keeps to the first window, whose swap is the first after the press. The Vulkan program
    # presents both swapchains in one call.
    case.default_conf()
    p = case.start([case.program_path(program), "--second-window"])
    p.wait_ready()
    path, size, seconds = p.record()
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_window_made_anew(case, extra=()):
    # The program destroys its window in the middle of the recording and opens another in its
    # place, as programs do to change the video mode: the recording goes on with the new window,
    # with no gap (a gap would show as too few frames for the length).
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl"), "--recreate-key", "r"] + list(extra))
    p.wait_ready()
    t0, path, size = p.start_recording()
    time.sleep(RECORD_SECONDS / 2)
    mark = p.count("out")
    p.press("r")
    p.wait_for("out", r": new window ", after=mark)
    time.sleep(RECORD_SECONDS / 2)
    t1, written = p.stop_recording()
    p.quit()
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    check_recording(path, size, p.covered(t0, t1), picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_killed(case, sig, argv, window=None):
    # Whatever ends the program, the server sees it go, encodes what reached it and finishes
    # the file: indexed, with its duration, up to the kill.
    case.default_conf()
    p = case.start(resolve(case, argv), window)
    p.wait_ready()
    t0, path, size = p.start_recording()
    time.sleep(RECORD_SECONDS)
    p.proc.send_signal(sig)
    killed_at = time.monotonic()
    rc = p.wait()
    check(rc == -sig, "the program ended with %d, not by signal %d" % (rc, sig))
    _, wrote = p.wait_for("err", WROTE.pattern)
    check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
    testgl = argv[0] == "vorna-testgl"
    check_recording(path, size, killed_at - t0, picture_of=TESTGL_SIZE if testgl else None,
                    gears=not testgl)
    check_no_server_left(case)


def case_server_killed(case, program="vorna-testgl"):
    # The server dies in the middle: the program draws on at its pace, says so once, and the
    # hotkey pressed to stop and again to start records anew, with a server of its own. A Vulkan
    # program's copies still in flight then never land in the pool that went, nor in the next.
    case.default_conf()
    p = case.start([case.program_path(program)])
    p.wait_ready()
    p.start_recording()
    time.sleep(1.0)
    servers = servers_of(case)
    check(len(servers) == 1, "expected one recording server, found %s" % servers)
    os.kill(servers[0], signal.SIGKILL)
    p.wait_for("err", r"ERROR \]: mivoClientCapture\(\): the recording server is gone")
    mark = p.count("err")
    p.press("F8")
    p.wait_for("err", STOPPED, after=mark)
    path, size, seconds = p.record()
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    errors = [msg for lvl, msg in p.vorna_lines() if lvl in ("PANIC", "ERROR", "WARN")]
    check(len(errors) == 1, "expected one ERROR line, got %s" % errors)
    check_no_server_left(case)


def case_maps_while_recording(case):
    # Recording maps nothing into the program beyond what it maps alone and Vorna's own three.
    case.default_conf()
    alone = subprocess.Popen([case.program_path("vorna-testgl")], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=case.home))
    try:
        line = alone.stdout.readline().decode()
        check("ready window" in line, "vorna-testgl alone did not start: %r" % line)
        time.sleep(0.5)
        own = mapped_libraries(alone.pid)
    finally:
        alone.kill()
        alone.wait()
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    _, path, size = p.start_recording()
    time.sleep(1.0)
    recording = mapped_libraries(p.proc.pid)
    p.stop_recording()
    p.quit()
    extra = recording - own
    vorna = {"libvorna-preload.so", "libvorna.so", "libmivo.so.0.1.0"}
    check(extra == vorna, "a recording program maps %s beyond its own libraries; only %s may be"
          % (sorted(extra), sorted(vorna)))
    check_recording(path, size, picture_of=TESTGL_SIZE)


def case_preload_by_hand(case, program=None, fps=FPS, wait=20.0):
    # LD_PRELOAD set by hand, no `vorna run`: the client starts a server at the press, and it
    # ends once the recording is finished. A 32-bit client finds the 64-bit server in the
    # x86_64 folder of its tree.
    case.default_conf("FPS = %g\n" % fps)
    preload = os.path.join(case.build, "$LIB", "vorna", "libvorna-preload.so")
    p = case.start([program or case.program_path("vorna-testgl")], env={"LD_PRELOAD": preload},
                   direct=True)
    p.wait_ready(timeout=wait)
    path, size, seconds = p.record()
    check_no_server_left(case)
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE, fps=fps)
    check_no_errors(p)


def case_container(case):
    # A container whose /usr has no FFmpeg, libx264 or libyuv, as a game runtime's has none of
    # the host's: the server runs outside it, started by `vorna run` before the container.
    case.default_conf()
    hidden = []
    for name in ("libavcodec.so.59", "libavformat.so.59", "libavutil.so.57", "libx264.so.164",
                 "libyuv.so.0"):
        real = os.path.realpath(os.path.join("/usr/lib/x86_64-linux-gnu", name))
        check(os.path.exists(real), "%s is not installed" % real)
        hidden += ["--ro-bind", "/dev/null", real]
    program = case.program_path("vorna-testgl")
    probe_libs = subprocess.run(["bwrap", "--dev-bind", "/", "/"] + hidden +
                                ["--", "sh", "-c", "cat %s >/dev/null" % real],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(probe_libs.returncode != 0, "the container still shows %s" % real)
    p = case.start(["bwrap", "--dev-bind", "/", "/"] + hidden + ["--", program])
    _, ready = p.wait_for("out", r": ready window \S+ pid (\d+)")
    p.window_pid = int(ready.group(1))
    p.wait_for("err", SUMMARY)
    path, size, seconds = p.record()
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_exit_while_recording(case):
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl"), "--seconds", "4"])
    p.wait_ready()
    t0, path, size = p.start_recording()
    rc = p.wait()
    check(rc == 0, "the program exited with status %d" % rc)
    _, m = p.wait_for("out", r"(\d+) frames in ([\d.]+) s, time is up")
    ready_at = p.lines["out"][p.wait_for("out", r": ready window ")[0]][0]
    loop_end = ready_at + float(m.group(2))
    check(STOPPED not in p.text("err"), "the core stopped the recording without a hotkey press")
    _, wrote = p.wait_for("err", WROTE.pattern)
    check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
    check_recording(path, size, loop_end - t0, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def record_from_first_frame(case, stop_by_hotkey, program="vorna-testgl", env=None):
    # `vorna run --record` starts at the first frame without a key press; the recording ends at
    # the hotkey or, for programs whose keys never reach Xlib, at the program's exit.
    case.default_conf()
    p = case.start([case.program_path(program), "--seconds", "3"], run_options=["--record"], env=env)
    p.wait_ready()
    ready_at = p.lines["out"][p.wait_for("out", r": ready window ")[0]][0]
    _, m = p.wait_for("err", RECORDING.pattern)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    if stop_by_hotkey:
        time.sleep(2.0)
        t1, written = p.stop_recording()
        check(written == path, "recording announced %s but wrote %s" % (path, written))
        end = t1
    rc = p.wait()
    check(rc == 0, "the program exited with status %d" % rc)
    if not stop_by_hotkey:
        _, ran = p.wait_for("out", r"frames in ([\d.]+) s, time is up")
        end = ready_at + float(ran.group(1))
        p.wait_for("err", WROTE.pattern)
    check(sum(msg.startswith(STARTING) for _, msg in p.vorna_lines()) == 1,
          "not exactly one start:\n" + p.text("err"))
    check_recording(path, size, end - ready_at, picture_of=TESTGL_SIZE)
    check_no_errors(p)
    return p


def case_fixed_name_twice(case):
    # A fixed name in a directory that does not exist yet, with a blank escaped in the URL.
    folder = os.path.join(case.out, "my clips")
    case.write_conf("OUTPUT = file://%s/fixed.mivo\nFPS = %g\nAUDIO = none\n"
                    % (urllib.parse.quote(folder), FPS))
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    first = p.record(1.5)
    second = p.record(1.5)
    p.quit()
    want = [os.path.join(folder, "fixed.mivo"), os.path.join(folder, "fixed-2.mivo")]
    check([first[0], second[0]] == want, "recorded to %s and %s, wanted %s"
          % (first[0], second[0], want))
    for path, size, seconds in (first, second):
        check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check(sorted(os.listdir(folder)) == ["fixed-2.mivo", "fixed.mivo"],
          "the folder holds %s" % os.listdir(folder))
    check_no_errors(p)


def case_unwritable_output(case):
    # /proc refuses new entries even to root, unlike a read-only mode bit.
    case.write_conf("OUTPUT = file:///proc/vorna-e2e/out.mivo\n")
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    mark = p.count("err")
    p.press("F8")
    p.wait_for("err", r"\| ERROR \]: .*/proc/vorna-e2e", after=mark)
    before = p.count("out")
    time.sleep(1.0)
    check(p.proc.poll() is None, "the program ended after the failed start")
    # Still running and drawing: a second press tries again and fails the same way.
    mark = p.count("err")
    p.press("F8")
    p.wait_for("err", r"\| ERROR \]: .*/proc/vorna-e2e", after=mark)
    p.quit()
    _, m = p.wait_for("out", r"(\d+) frames in ([\d.]+) s, quit key", after=before)
    check(int(m.group(1)) > 60, "the program drew only %s frames" % m.group(1))
    check(not any(RECORDING.search(msg) for _, msg in p.vorna_lines()),
          "a recording was announced to an unwritable place")


def case_ten_cycles(case):
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    recorded = [p.record(0.4) for _ in range(10)]
    p.quit()
    paths = [r[0] for r in recorded]
    check(len(set(paths)) == 10, "ten recordings went to %d files: %s" % (len(set(paths)), paths))
    check(len(case.recordings()) == 10, "the output directory holds %s" % case.recordings())
    for path, size, _ in recorded:
        check_recording(path, size, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_random_config(case):
    # The user's file is noise: long lines, NUL bytes, no line end at the end. The per-program
    # file, read after it, only points OUTPUT at the case's directory.
    noise = random.Random(4).randbytes(64 * 1024)
    case.write_conf(noise)
    case.write_conf("OUTPUT = %s\nAUDIO = none\n" % case.out_url(), os.path.join("programs", "vorna-testgl"))
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    summary = p.text("err")
    check("HOTKEY: F8, FPS: 30.0, INSETS: 0/0/0/0" in summary,
          "the defaults do not apply:\n" + summary)
    path, size, seconds = p.record()
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_host_locale(case):
    # The program takes its locale from the environment, one that writes 24,5 for 24.5, before
    # Vorna reads its settings at the first frame.
    case.default_conf("FPS = 24.5\n")
    p = case.start([case.program_path("vorna-testgl"), "--setlocale"],
                   env={"LC_ALL": "de_DE.UTF-8"})
    p.wait_ready()
    check("FPS: 24.5," in p.text("err"), "the summary does not show FPS 24.5:\n" + p.text("err"))
    t0, path, size = p.start_recording()
    time.sleep(RECORD_SECONDS)
    t1, _ = p.stop_recording()
    p.quit()
    _, m = p.wait_for("err", RECORDING.pattern)
    check(m.group(3) == "24.5", "the recording was announced at %s fps" % m.group(3))
    check_recording(path, size, p.covered(t0, t1), picture_of=TESTGL_SIZE, fps=24.5)
    check_no_errors(p)


def case_never_draws(case):
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl"), "--no-draw"])
    p.wait_ready(draws=False)
    p.press("F8")
    time.sleep(0.5)
    p.press("F8")
    p.quit()
    check(p.text("err") == "", "a program that never draws printed:\n" + p.text("err"))
    check(case.recordings() == [], "recorded %s" % case.recordings())


def child_process(case, child):
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl"), "--spawn-key", "c", "--child", child])
    p.wait_ready()
    t0, path, size = p.start_recording()
    time.sleep(1.0)
    p.press("c")
    p.wait_for("out", r"child exited with status 0")
    time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
    t1, written = p.stop_recording()
    p.quit()
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    check("child\n" in p.text("out"), "the child printed nothing")
    check_recording(path, size, p.covered(t0, t1), picture_of=TESTGL_SIZE)
    # One summary at load and one at the capture start: the shell child loads nothing.
    messages = [msg for _, msg in p.vorna_lines()]
    check(sum(m.startswith(SUMMARY) for m in messages) == 2,
          "the summary appears %d times:\n%s" % (sum(m.startswith(SUMMARY) for m in messages),
                                                 p.text("err")))
    check(sum(m.startswith(STARTING) for m in messages) == 1, "more than one capture started")
    check_no_errors(p)


# 32-bit programs: the i386 build's copy of the test program, the same 64-bit server. Where the
# kernel runs no i386 code they run under qemu (tests/support/i386-exec.sh), so they wait longer
# and record at a rate that an emulated llvmpipe keeps up with.


JUDGE_COPIES = [
    # (name, filter, insets (top, right, bottom, left), accepted)
    ("unchanged", "null", (0, 0, 0, 0), True),
    ("upside down", "vflip", (0, 0, 0, 0), False),
    ("mirrored", "hflip", (0, 0, 0, 0), False),
    ("turned half round", "hflip,vflip", (0, 0, 0, 0), False),
    ("shifted 6 right", "pad=326:240:6:0,crop=320:240:0:0", (0, 0, 0, 0), False),
    ("shifted 6 down", "pad=320:246:0:6,crop=320:240:0:0", (0, 0, 0, 0), False),
    ("cut top 10, left 20", "crop=300:200:20:10", (10, 0, 30, 20), True),
    ("cut top and bottom swapped", "crop=300:200:20:30", (10, 0, 30, 20), False),
    ("cut left and right swapped", "crop=300:200:0:10", (10, 0, 30, 20), False),
]


def case_judge_rejects_bad_pictures(case):
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl")])
    p.wait_ready()
    path, size, seconds = p.record(1.0)
    p.quit()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    for n, (name, vf, insets, accepted) in enumerate(JUDGE_COPIES):
        copy = os.path.join(case.root, "copy-%d.mkv" % n)
        rc, _, err = run_tool(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-frames:v", "8",
                               "-vf", vf,
                               "-c:v", "libx264", "-preset", "ultrafast", "-crf", "18",
                               "-pix_fmt", "yuv420p", copy])
        check(rc == 0, "ffmpeg cannot make the copy '%s': %s" % (name, err.strip()))
        w = TESTGL_SIZE[0] - insets[1] - insets[3]
        h = TESTGL_SIZE[1] - insets[0] - insets[2]
        try:
            check_picture(copy, decode_frames(copy, w, h), w, h, TESTGL_SIZE[0], TESTGL_SIZE[1],
                          insets)
            verdict = True
        except Failure:
            verdict = False
        check(verdict == accepted, "the judge %s the copy '%s'"
              % ("refused" if accepted else "accepted", name))


# ---------------------------------------------------------------------------------------------
# Sound: a private PulseAudio per case, vorna-flashbeep's white frames and beeps.


def case_xcb_events_hotkey(case, extra=()):
    """A GLX program that takes its keys through XCB alone: F8 through XTEST still starts and
    stops the recording, by way of the server's key watcher, and the program still gets its
    own keys (Escape ends it). With a second window drawn after the first (--second-window,
    inverted colours) the press reaches the program at whichever window's swap comes next, and
    the recording is still of the window the key went to."""
    case.default_conf()
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--events", "xcb"] + list(extra))
    path, size, seconds = p.record()
    p.quit()
    check(size == TESTGL_SIZE, "recording announced %dx%d" % size)
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check_no_errors(p)


def case_xcb_events_hotkey_changed(case):
    """HOTKEY changed in the file while the program runs: the F8 that starts the recording
    reloads it, and from then on the key watcher watches the new key (F9 stops)."""
    case.default_conf()
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--events", "xcb"])
    case.default_conf("HOTKEY = F9\n")
    t0, path, size = p.start_recording()
    time.sleep(RECORD_SECONDS)
    t1, written = p.stop_recording("F9")
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    p.quit()
    check_recording(path, size, p.covered(t0, t1), picture_of=TESTGL_SIZE)
    check_no_errors(p)


CASES = {"record-" + form: (lambda case, form=form: record_form(case, form)) for form in FORMS}
CASES.update({
    "insets": case_insets,
    "two-windows": case_two_windows,
    "window-made-anew": case_window_made_anew,
    "glxwindow-made-anew": lambda case: case_window_made_anew(case, ["--glxwindow"]),
    "sigkill-while-recording": lambda case: case_killed(case, signal.SIGKILL, ["vorna-testgl"]),
    # glxgears, like many programs, lets SIGTERM end it without a word.
    "sigterm-while-recording": lambda case: case_killed(case, signal.SIGTERM, ["glxgears"], "glxgears"),
    "server-killed-while-recording": case_server_killed,
    "server-killed-while-recording-vulkan": lambda case: case_server_killed(case, "vorna-testvk"),
    "maps-while-recording": case_maps_while_recording,
    "preload-by-hand": case_preload_by_hand,
    "container-without-ffmpeg": case_container,
    "exit-while-recording": case_exit_while_recording,
    "record-option-until-exit": lambda case: record_from_first_frame(case, False),
    "record-option-until-hotkey": lambda case: record_from_first_frame(case, True),
    "fixed-name-twice": case_fixed_name_twice,
    "unwritable-output": case_unwritable_output,
    "ten-cycles": case_ten_cycles,
    "random-config": case_random_config,
    "host-locale": case_host_locale,
    "never-draws": case_never_draws,
    "child-process-exec": lambda case: child_process(case, "exec"),
    "child-process-exit": lambda case: child_process(case, "exit"),
    "judge-rejects-bad-pictures": case_judge_rejects_bad_pictures,
    "xcb-events-hotkey": case_xcb_events_hotkey,
    "two-windows-xcb-events": lambda case: case_xcb_events_hotkey(case, ["--second-window"]),
    "xcb-events-hotkey-changed": case_xcb_events_hotkey_changed,
})
