"""Programs that draw on Wayland, on a headless sway: our test picture through EGL (a platform
display, plain eglGetDisplay of the wl_display, OpenGL ES 2 and desktop GL) and through Vulkan,
recorded and judged pixel by pixel, with and without an X display beside it; F8 and
REPLAY_HOTKEY typed into the program; `vorna toggle`, `vorna status` and `vorna save`; and
third-party programs. Vorna loads no Xlib into them.
"""

import os
import shutil
import signal
import time

from files import (
    DURATION_SLACK, FPS, Failure, RECORD_SECONDS, TESTGL_SIZE, check, check_recording, decode_frames,
)
from programs import (
    KEEPS, RECORDING, SAVED, STARTING, STOPPED, SUMMARY, WROTE, check_no_errors, control,
    mapped_libraries, runtime_dir, saved, status_of, wait_listed,
)
from sound import PulseAudio, SOUND_RATE, check_sound_track, write_tone
from compositor import Compositor

WL_SIZE = (320, 240)


def start_wayland(case, wayland, argv, x_display=True, run_options=(), extra_env=None):
    """`vorna run` on the compositor; without `x_display`, no DISPLAY anywhere in the chain."""
    env = dict(wayland.env(), **(extra_env or {}))
    if x_display:
        return case.start(argv, env=env, run_options=run_options)
    command = ["env", "-u", "DISPLAY", case.vorna, "run"] + list(run_options) + ["--"] + argv
    return case.start(command, env=env, direct=True)


def check_no_xlib(p):
    libraries = mapped_libraries(p.proc.pid)
    check("libX11.so.6" not in libraries, "a Wayland program maps libX11 under Vorna: %s" % sorted(libraries))


def recorded(p):
    """The path and size of the recording that `--record` started, once it is written."""
    _, m = p.wait_for("err", RECORDING.pattern, timeout=30)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    _, wrote = p.wait_for("err", WROTE.pattern, timeout=30)
    check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
    return path, size


def record_picture(api):
    def run(case):
        # On a desktop DISPLAY is set as well (XWayland): the program must still be taken for the
        # Wayland program it is, also with Xlib loaded (as SDL2 loads it), where a wl_display taken
        # for an Xlib Display would be handed to Xlib. INSETS cut a different amount from each side,
        # so a frame that is flipped, mirrored or cut at the wrong side shows.
        with Compositor(case) as wayland:
            for x_display, xlib, insets in ((True, False, (10, 20, 30, 40)), (True, True, (0, 0, 0, 0)),
                                            (False, False, (0, 0, 0, 0))):
                case.default_conf("INSETS = %d %d %d %d\n" % insets)
                p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--api", api,
                                                  "--seconds", str(RECORD_SECONDS)]
                                  + (["--load-xlib"] if xlib else []),
                                  x_display=x_display, run_options=["--record"])
                p.wait_for("out", r": ready pid ")
                if not xlib:
                    check_no_xlib(p)
                rc = p.wait(30)
                check(rc == 0, "vorna-testwl --api %s exited with status %d" % (api, rc))
                path, size = recorded(p)
                want = (WL_SIZE[0] - insets[1] - insets[3], WL_SIZE[1] - insets[0] - insets[2])
                check(size == want, "recording announced %dx%d, should be %dx%d" % (size + want))
                check_recording(path, size, picture_of=WL_SIZE, insets=insets)
                check_no_errors(p)
                check(p.text("err").count(STARTING) == 1, "not one start:\n" + p.text("err"))
    return run


def case_wayland_toggle(case):
    # `vorna toggle` reaches a Wayland program through its control link, as it reaches X11 ones:
    # the first starts a recording at the next frame, the second ends it.
    case.default_conf()
    with Compositor(case) as wayland:
        p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--api", "egl-platform"],
                          extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})
        p.wait_for("out", r": ready pid ")
        p.wait_for("err", SUMMARY)
        line = status_of(case, p)
        check("vorna-testwl" in line and "not recording" in line, "vorna status says: %r" % line)

        def toggle():
            rc, out, err = control(case, "toggle")
            check(rc == 0, "vorna toggle failed (%d): %s" % (rc, err))
            check(("%d vorna-testwl" % p.proc.pid) in out, "vorna toggle did not name the program: %r" % out)
            return time.monotonic()

        mark = p.count("err")
        t0 = toggle()
        p.wait_for("err", STARTING, after=mark)
        _, m = p.wait_for("err", RECORDING.pattern, after=mark)
        path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
        check(path in status_of(case, p), "vorna status does not name %s" % path)
        time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
        mark = p.count("err")
        t1 = toggle()
        p.wait_for("err", STOPPED, after=mark)
        _, wrote = p.wait_for("err", WROTE.pattern, after=mark)
        check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
        check(size == WL_SIZE, "recording announced %dx%d, the surface is %dx%d" % (size + WL_SIZE))
        check_recording(path, size, t1 - t0, picture_of=WL_SIZE)
        p.proc.send_signal(signal.SIGTERM)
        check(p.wait() == 0, "vorna-testwl did not end cleanly")
        check_no_errors(p)


def case_wayland_replay(case):
    # REPLAY on a Wayland program: the buffer fills from the first frame, `vorna save` writes the
    # last seconds of the picture, and a recording toggled meanwhile rides on the buffer.
    case.default_conf("REPLAY = 2\n")
    with Compositor(case) as wayland:
        p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--api", "vulkan"],
                          extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})
        p.wait_for("err", KEEPS)
        started = time.monotonic()
        time.sleep(4.0)
        path, asked, _ = saved(case, p)
        check("replay" in os.path.basename(path), "%s is not named as a replay" % path)
        _, length = check_recording(path, WL_SIZE, picture_of=WL_SIZE)
        check(2.0 - DURATION_SLACK <= length <= 3.0 + DURATION_SLACK,
              "%s lasts %.2f s, REPLAY = 2 keeps 2 to 3 s" % (path, length))
        check(asked - started > length, "the clip is longer than the program ran")
        p.proc.send_signal(signal.SIGTERM)
        check(p.wait() == 0, "vorna-testwl did not end cleanly")
        check_no_errors(p)


def case_wayland_hotkey(case):
    # F8 typed into the program through the compositor: the program's own keyboard events reach
    # the server, which names them through the keymap the compositor sent. Each wtype sends a
    # keymap of its own, in which F8 has a key code unlike a PC keyboard's (the program's Escape
    # handler, which reads the keymap, must not take it for Escape). F8 starts and stops;
    # REPLAY_HOTKEY (Alt+F10) saves, F10 without Alt does not; Escape still reaches the program.
    case.default_conf("REPLAY = 2\n")
    with Compositor(case) as wayland:
        p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--api", "vulkan"],
                          x_display=False, extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})
        p.wait_for("out", r": ready pid ")
        p.wait_for("err", KEEPS)
        path, size, seconds = p.record(press=lambda: wayland.type("F8"))
        check_recording(path, size, seconds, picture_of=WL_SIZE)

        mark = p.count("err")
        wayland.type("F10")
        time.sleep(1.0)
        check(not any(SAVED.search(l) for l in p.text("err").splitlines()[mark:]),
              "F10 without Alt saved the replay buffer")
        wayland.type("F10", held=["alt"])
        _, m = p.wait_for("err", SAVED.pattern, after=mark)
        check_recording(m.group(2), WL_SIZE, picture_of=WL_SIZE)
        wayland.type("Escape")
        check(p.wait() == 0, "vorna-testwl did not end at Escape")
        check(p.text("err").count(STARTING) == 1, "F8 started more than once:\n" + p.text("err"))
        check(sorted(case.recordings()) == sorted([os.path.basename(path), os.path.basename(m.group(2))]),
              "the output directory holds %s" % case.recordings())
        check_no_errors(p)


# (program, how many times it takes its keyboard again before its first frame): the test program
# as built here (code for a shared object) and as users build a program, a position-independent
# executable, which holds its own copy of wl_keyboard_interface; then each after it let go of its
# keyboard and took a new one, whose proxy may lie where a freed one lay. wayland-hotkey types
# into the first keyboard of the build as it is here.
KEYBOARDS = [
    ("vorna-testwl-pie", 0),
    ("vorna-testwl", 18),
    ("vorna-testwl-pie", 18),
]


def case_wayland_keyboards(case):
    # F8 typed into each program's keyboard starts and stops a recording, and the program reads
    # both presses itself.
    case.default_conf()
    with Compositor(case) as wayland:
        for program, rounds in KEYBOARDS:
            what = "%s, keyboard taken %d times more" % (program, rounds)
            p = start_wayland(case, wayland, [case.program_path(program), "--api", "egl-platform",
                                              "--keyboard-rounds", str(rounds)],
                              x_display=False, extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})
            p.wait_for("out", r": ready pid ")
            wait_listed(case, p)
            try:
                path, size, seconds = p.record(press=lambda: wayland.type("F8"))
            except Failure as e:
                raise Failure("%s: %s" % (what, e))
            check_recording(path, size, seconds, picture_of=WL_SIZE)
            wayland.type("Escape")
            check(p.wait() == 0, "%s did not end at Escape" % what)
            _, read = p.wait_for("out", r": read F8 (\d+) times")
            check(read.group(1) == "2", "%s: the program read F8 %s times, it was typed twice" % (what, read.group(1)))
            check_no_errors(p)


def case_wayland_sound(case):
    # AUDIO = program for a Wayland program: a tone its child plays through the sound server is
    # on the track, which lasts as long as the picture.
    case.sound = PulseAudio(case)
    tone = os.path.join(case.root, "tone.wav")
    write_tone(tone, 440, 6, 0.3)
    case.default_conf(audio="program")
    with Compositor(case) as wayland:
        # The shell becomes the program, so the player is the program's child.
        argv = ["sh", "-c", 'paplay --device speakers "$1" & exec "$2" --api vulkan --seconds 4', "sh", tone,
                case.program_path("vorna-testwl")]
        p = start_wayland(case, wayland, argv, x_display=False, run_options=["--record"],
                          extra_env={"XDG_RUNTIME_DIR": case.sound.dir})
        check(p.wait(30) == 0, "vorna-testwl did not end cleanly")
        path, size = recorded(p)
        _, length = check_recording(path, size, picture_of=WL_SIZE)
        _, samples = check_sound_track(path, length)
        middle = samples[int(SOUND_RATE * 1.0):int(SOUND_RATE * (length - 0.5))]
        check(middle and max(abs(v) for v in middle) > 0.15,
              "%s: the program's tone is not on its track (loudest %.3f)"
              % (path, max([abs(v) for v in middle] or [0])))
        check_no_errors(p)


def case_wayland_beside_x11(case):
    # The X11 and the Wayland build of a program from one launch chain: each records its own
    # window from its first frame into a file of its own.
    case.default_conf()
    with Compositor(case) as wayland:
        argv = ["sh", "-c", '"$1" --seconds 4 & "$2" --api egl-platform --seconds 4; wait', "sh",
                case.program_path("vorna-testgl"), case.program_path("vorna-testwl")]
        p = start_wayland(case, wayland, argv, run_options=["--record"])
        check(p.wait(40) == 0, "the launch chain did not end cleanly")
        first, _ = p.wait_for("err", WROTE.pattern)
        p.wait_for("err", WROTE.pattern, after=first + 1)
        files = sorted(case.recordings())
        check(len(files) == 2 and any(f.startswith("vorna-testgl") for f in files)
              and any(f.startswith("vorna-testwl") for f in files),
              "the output directory holds %s, not one file of each program" % files)
        for name in files:
            check_recording(os.path.join(case.out, name), TESTGL_SIZE, picture_of=TESTGL_SIZE)
        check_no_errors(p)


# (program and arguments, how it ends, the size of its surface)
THIRD_PARTY = [
    (["vkcube-wayland", "--c", "120"], None, (500, 500)),
    (["weston-simple-egl"], signal.SIGINT, (250, 250)),
    (["es2gears_wayland"], signal.SIGINT, (300, 300)),
]


def case_wayland_third_party(case):
    # Programs of others, recorded from their first frame: Vulkan on a Wayland surface, and EGL
    # with eglSwapBuffersWithDamageEXT (weston-simple-egl) and eglSwapBuffers (es2gears).
    case.default_conf()
    with Compositor(case) as wayland:
        for argv, ending, want in THIRD_PARTY:
            check(shutil.which(argv[0]), "%s is not installed: run scripts/install-deps.sh" % argv[0])
            p = start_wayland(case, wayland, argv, x_display=False, run_options=["--record"])
            p.wait_for("err", RECORDING.pattern, timeout=30)
            check_no_xlib(p)
            if ending:
                time.sleep(RECORD_SECONDS)
                p.proc.send_signal(ending)
            p.wait(60)
            path, size = recorded(p)
            check(size == want, "%s: recording announced %dx%d, its surface is %dx%d"
                  % ((argv[0],) + size + want))
            check_recording(path, size)
            # weston-simple-egl's translucent triangle fades to nearly black and back about once a
            # second, so where the program stops decides how bright its last frame is: the last
            # second is judged, not its last frame.
            lit = max(sum(1 for i in range(0, len(frame), 3 * 7) if max(frame[i:i + 3]) > 60)
                      for frame in decode_frames(path, *size)[-int(FPS):])
            check(lit > 100, "%s: the last second of %s is nearly black" % (argv[0], path))
            check_no_errors(p)


def case_wayland_surface_gone(case):
    # A surface the program destroys (eglDestroySurface, vkDestroySurfaceKHR) is no longer the one
    # `vorna status` shows: the next surface drawn, in a second window, takes its place.
    case.default_conf()
    then = (400, 300)
    with Compositor(case) as wayland:
        for api in ("egl-platform", "vulkan"):
            p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--api", api, "--seconds", "3",
                                              "--then-size", "%dx%d" % then],
                              extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})

            def shows(size):
                # While the window of that size is drawn.
                want = "Wayland surface %dx%d" % size
                said = None
                while p.proc.poll() is None:
                    _, out, _ = control(case, "status")
                    said = [l for l in out.splitlines() if l.startswith("%d " % p.proc.pid)] or said
                    if said and want in said[0]:
                        return
                    time.sleep(0.1)
                raise Failure("--api %s: vorna status said %r while the window drew, not %r" % (api, said, want))

            p.wait_for("out", r": ready pid \d+ size %dx%d" % WL_SIZE)
            shows(WL_SIZE)
            p.wait_for("out", r": ready pid \d+ size %dx%d" % then, timeout=30)
            shows(then)
            check(p.wait(30) == 0, "vorna-testwl --api %s did not end cleanly" % api)
            check_no_errors(p)


def case_wayland_log_level(case):
    # VERBOSE holds for the capture client's and the recording server's lines in a Wayland
    # program as in an X11 one, where they follow the core's level. (The lines about the files
    # merged come before VERBOSE is read, on both.)
    with Compositor(case) as wayland:
        for verbose, debug in ((5, True), (3, False)):
            case.default_conf("VERBOSE = %d\n" % verbose)
            p = start_wayland(case, wayland, [case.program_path("vorna-testwl"), "--seconds", "2"],
                              x_display=False, run_options=["--record"])
            check(p.wait(30) == 0, "vorna-testwl did not end cleanly")
            recorded(p)
            err = p.text("err")
            for line in ("were encoded on idle CPU time", "The recorder spent"):
                check((line in err) == debug, "VERBOSE = %d: the DEBUG line %r is %s:\n%s"
                      % (verbose, line, "missing" if debug else "printed", err))
            check_no_errors(p)


CASES = {
    "wayland-egl-platform": record_picture("egl-platform"),
    "wayland-egl-display": record_picture("egl-display"),
    "wayland-egl-desktop-gl": record_picture("egl-desktop-gl"),
    "wayland-vulkan": record_picture("vulkan"),
    "wayland-toggle": case_wayland_toggle,
    "wayland-replay": case_wayland_replay,
    "wayland-hotkey": case_wayland_hotkey,
    "wayland-keyboards": case_wayland_keyboards,
    "wayland-sound": case_wayland_sound,
    "wayland-beside-x11": case_wayland_beside_x11,
    "wayland-third-party": case_wayland_third_party,
    "wayland-log-level": case_wayland_log_level,
    "wayland-surface-gone": case_wayland_surface_gone,
}
