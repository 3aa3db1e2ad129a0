"""The program runs on unharmed whatever happens around Vorna: many Vulkan instances, a fork from
a signal handler in the middle of Vorna's calls, a recording server that stops answering, a
press that reaches the program late, and a program that draws on Wayland.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

from files import Failure, TESTGL_SIZE, check, check_recording
from programs import (
    RECORDING, STARTING, STOPPED, WROTE, _die_with_this_test, check_no_errors, servers_of,
)

# llvmpipe without its rasterizer threads or the shader cache's: a program with one thread.
# glibc's fork() takes malloc's locks in a program with threads, and a signal landing inside
# malloc hangs the program with or without Vorna; alone, the program leaves only Vorna's own
# locks in question.
ONE_THREAD = {"LP_NUM_THREADS": "0", "MESA_SHADER_CACHE_DISABLE": "true"}


def record_until_exit(case, argv, env=None):
    """`vorna run --record` until the program's time is up: the file, judged against the time
    from the recording's start to the program's end (the program's own start may take long on a
    loaded machine, and the file begins only with its first frame)."""
    case.default_conf()
    p = case.start(argv, env=env, run_options=["--record"])
    p.wait_ready()
    started, m = p.wait_for("err", RECORDING.pattern)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    check(p.wait(60) == 0, "the program did not end well:\n" + p.text("err"))
    ended, _ = p.wait_for("out", r"frames in ([\d.]+) s, time is up")
    p.wait_for("err", WROTE.pattern)
    seconds = p.lines["out"][ended][0] - p.lines["err"][started][0]
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check_no_errors(p)
    return p


def case_vulkan_many_instances(case):
    # 20 instances, each with a device, kept to the end, before the one that draws: the layer's
    # tables held 16, and the 17th instance got no functions from it (SIGSEGV).
    record_until_exit(case, [case.program_path("vorna-testvk"), "--more-instances", "20", "--seconds", "3"])


def case_fork_in_signal_handler(case):
    # A SIGALRM every 3 ms on the drawing thread, whose handler forks: the signal lands inside
    # Vorna's calls, holding its lock, many times a second. The program draws on to its end.
    record_until_exit(case, [case.program_path("vorna-testgl"), "--seconds", "4", "--fork-every-ms", "3"],
                      env=ONE_THREAD)


def progress(p, after):
    """The frame count of the next 'N frames' line from `after` on: (index, frames)."""
    i, m = p.wait_for("out", r": (\d+) frames$", timeout=5.0, after=after)
    return i, int(m.group(1))


def case_server_stopped_at_press(case):
    # The recording server is stopped (SIGSTOP) while F8 is pressed, twice: the program keeps
    # drawing, and when the server runs again its key watcher passes on both presses late, after
    # the program took them itself. They count once each: one recording started, one stopped.
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl"), "--progress"])
    p.wait_ready()
    servers = servers_of(case)
    check(len(servers) == 1, "not one recording server: %s" % servers)
    os.kill(servers[0], signal.SIGSTOP)
    try:
        mark = p.count("out")
        p.press("F8")
        p.wait_for("err", STARTING)
        # Two reports a second apart, with frames drawn between them.
        i, first = progress(p, p.count("out"))
        _, second = progress(p, i + 1)
        check(second > first, "no frame drawn while the server was stopped (%d, then %d)" % (first, second))
        p.press("F8")
        p.wait_for("err", STOPPED)
        i, first = progress(p, max(mark, p.count("out")))
        _, second = progress(p, i + 1)
        check(second > first, "no frame drawn after the stop (%d, then %d)" % (first, second))
    finally:
        os.kill(servers[0], signal.SIGCONT)
    # The key watcher's copies of both presses reach the program now; give them time to.
    i, _ = progress(p, p.count("out"))
    progress(p, i + 1)
    p.quit()
    lines = [msg for _, msg in p.vorna_lines()]
    check(sum(msg.startswith(STARTING) for msg in lines) == 1, "not exactly one start:\n" + p.text("err"))
    check(sum(msg.startswith(STOPPED) for msg in lines) == 1, "not exactly one stop:\n" + p.text("err"))


def start_weston(runtime):
    """A headless Wayland compositor, run as nobody (uid 65534) as a desktop's own user would:
    the returned process, once its socket is there."""
    os.chown(runtime, 65534, 65534)
    weston = subprocess.Popen(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         "env", "-i", "XDG_RUNTIME_DIR=" + runtime, "PATH=/usr/bin:/bin",
         "weston", "--backend=headless-backend.so", "--use-pixman", "--socket=wayland-vorna", "--idle-time=0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=_die_with_this_test(os.getpid()))
    deadline = time.monotonic() + 15
    while not os.path.exists(os.path.join(runtime, "wayland-vorna")):
        if weston.poll() is not None or time.monotonic() > deadline:
            weston.kill()
            raise Failure("weston did not start")
        time.sleep(0.1)
    return weston


def case_wayland_egl_unharmed(case):
    # An EGL program on Wayland with Xlib loaded and DISPLAY set, as an SDL2 program with
    # SDL_VIDEODRIVER=wayland under XWayland: its wl_display was taken for an Xlib connection at
    # its first frame (SIGSEGV). It runs to its end, and with no press nothing is recorded.
    program = case.program_path("vorna-testwl")
    check(os.path.exists(program), "%s was not built: install libwayland-dev and wayland-protocols" % program)
    check(shutil.which("weston") and shutil.which("setpriv"), "weston or setpriv missing: see scripts/install-deps.sh")
    runtime = tempfile.mkdtemp(prefix="vorna-wayland-")
    weston = start_weston(runtime)
    try:
        case.default_conf()
        p = case.start([program, "--api", "egl-display", "--load-xlib", "--seconds", "2"],
                       env={"WAYLAND_DISPLAY": os.path.join(runtime, "wayland-vorna")})
        rc = p.wait(30)
        check(rc == 0, "the program exited with status %d:\n%s" % (rc, p.text("err")))
        p.wait_for("out", r"vorna-testwl: ready")
        check_no_errors(p)
        check(case.recordings() == [], "recorded %s" % case.recordings())
    finally:
        weston.kill()
        weston.wait()
        shutil.rmtree(runtime, ignore_errors=True)


CASES = {
    "harm-vulkan-many-instances": case_vulkan_many_instances,
    "harm-fork-in-signal-handler": case_fork_in_signal_handler,
    "harm-server-stopped-at-press": case_server_stopped_at_press,
    "harm-wayland-egl": case_wayland_egl_unharmed,
}
