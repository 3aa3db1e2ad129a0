"""32-bit programs: the i386 libraries picked by the loader, alone, as a 64-bit shell's child,
beside a 64-bit program, and on the i386 Vulkan loader.
"""

import os
import re
import signal  # noqa: F401
import time

from files import RECORD_SECONDS, TESTGL_SIZE, check, check_recording
from programs import (
    STOPPED, SUMMARY, WROTE, check_layer_of_class, check_loaded_cleanly, check_no_server_left,
    environment_of, servers_of,
)
from cases_record import case_preload_by_hand


I386_WAIT = 60.0
I386_FPS = 10.0


def case_i386_record(case):
    case.default_conf("FPS = %g\n" % I386_FPS)
    p = case.start([case.i386_program_path("vorna-testgl")])
    p.wait_ready(timeout=I386_WAIT)
    check_layer_of_class(p.proc.pid, "i386-linux-gnu")
    path, size, seconds = p.record()
    p.quit()
    check(size == TESTGL_SIZE, "recording announced %dx%d, the window is %dx%d" % (size + TESTGL_SIZE))
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE, fps=I386_FPS)
    check_loaded_cleanly(p)
    check(case.recordings() == [os.path.basename(path)],
          "the output directory holds %s" % case.recordings())
    check_no_server_left(case)


def case_i386_child_of_64_bit_shell(case):
    # A 64-bit launcher (here a shell) that starts a 32-bit game and waits for it, as Steam and
    # Wine do: one LD_PRELOAD entry, each process the layer of its own class.
    case.default_conf("FPS = %g\n" % I386_FPS)
    p = case.start(["sh", "-c", '"$0"; echo "shell still here"', case.i386_program_path("vorna-testgl")])
    _, ready = p.wait_for("out", r": ready window \S+ pid (\d+)", I386_WAIT)
    p.window_pid = int(ready.group(1))
    check(p.window_pid != p.proc.pid, "the shell ran the program in its own place")
    p.wait_for("err", SUMMARY, I386_WAIT)
    t0, path, size = p.start_recording()
    check_layer_of_class(p.proc.pid, "x86_64-linux-gnu")
    check_layer_of_class(p.window_pid, "i386-linux-gnu")
    time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
    t1, written = p.stop_recording()
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    check(p.proc.poll() is None, "the shell ended while its child was recorded")
    p.quit()
    check("shell still here" in p.text("out"), "the shell did not go on after its child")
    check_recording(path, size, p.covered(t0, t1), picture_of=TESTGL_SIZE, fps=I386_FPS)
    check_loaded_cleanly(p)


def case_i386_and_64_bit_at_once(case):
    # A 32-bit and a 64-bit program recording at the same time, into one recording server: the
    # second `vorna run` finds the first one's server answering and keeps it.
    case.default_conf("FPS = %g\n" % I386_FPS)
    p64 = case.start([case.program_path("vorna-testgl")])
    p64.wait_ready()
    server = environment_of(p64.proc.pid).get("VORNA_SERVER")
    check(server, "vorna run gave the program no VORNA_SERVER")
    p32 = case.start([case.i386_program_path("vorna-testgl")], env={"VORNA_SERVER": server})
    p32.wait_ready(timeout=I386_WAIT)
    check(environment_of(p32.proc.pid).get("VORNA_SERVER") == server,
          "the 32-bit program got a server of its own")
    recordings = {}
    for name, p in (("64", p64), ("32", p32)):
        recordings[name] = p.start_recording()
    check(len(servers_of(case)) == 1, "%d recording servers run, want 1" % len(servers_of(case)))
    time.sleep(RECORD_SECONDS)
    t0, path, size = recordings["64"]
    t1, written = p64.stop_recording()
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    recordings["64"] = (path, size, t1 - t0)
    # The server says what it wrote on the standard error it was started with: the first
    # program's.
    t0, path, size = recordings["32"]
    mark, mark64 = p32.count("err"), p64.count("err")
    t1 = p32.press("F8")
    p32.wait_for("err", STOPPED, after=mark)
    p64.wait_for("err", WROTE.pattern.replace("(.+)$", re.escape(path) + "$"), after=mark64)
    recordings["32"] = (path, size, t1 - t0)
    for p in (p64, p32):
        p.quit()
    check(recordings["64"][0] != recordings["32"][0], "both programs wrote %s" % recordings["64"][0])
    for name, p in (("64", p64), ("32", p32)):
        path, size, seconds = recordings[name]
        check_recording(path, size, seconds, picture_of=TESTGL_SIZE, fps=I386_FPS)
        check_loaded_cleanly(p)
    check_no_server_left(case)


def i386_vulkan(case, argv):
    """`argv` (a 32-bit Vulkan program) run on lavapipe i386, through the i386 Vulkan loader and
    the i386 layer's manifest: the command and the environment to add. Under qemu that loader
    cannot list folders on ext4 (its directory reads are 32-bit), so it is handed the driver's
    manifest by name, and the layers' folder is a tmpfs with the two manifests bound back in;
    the layer's path, relative to its manifest, still resolves. The product needs none of this
    on a kernel that runs i386 code."""
    layers = os.path.join(case.build, "share", "vulkan", "implicit_layer.d")
    binds = []
    for name in sorted(os.listdir(layers)):
        binds += ["--ro-bind", os.path.join(layers, name), os.path.join(layers, name)]
    return (["bwrap", "--dev-bind", "/", "/", "--tmpfs", layers] + binds + ["--"] + list(argv),
            {"VK_DRIVER_FILES": "/usr/share/vulkan/icd.d/lvp_icd.i686.json"})


def case_i386_vulkan(case):
    # A 32-bit Vulkan program on the i386 Vulkan loader, lavapipe and layer.
    program = case.i386_program_path("vorna-testvk")
    check(os.path.exists(program), "%s was not built: install libvulkan-dev:i386" % program)
    case.default_conf("FPS = %g\n" % I386_FPS)
    argv, env = i386_vulkan(case, [program])
    p = case.start(argv, env=env)
    _, ready = p.wait_for("out", r": ready window \S+ pid (\d+)", I386_WAIT)
    p.window_pid = int(ready.group(1))
    p.wait_for("err", SUMMARY, I386_WAIT)
    check_layer_of_class(p.window_pid, "i386-linux-gnu", "libvorna-vulkan.so")
    path, size, seconds = p.record()
    p.quit()
    check(size == TESTGL_SIZE, "recording announced %dx%d, the window is %dx%d" % (size + TESTGL_SIZE))
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE, fps=I386_FPS)
    check_loaded_cleanly(p)
    check_no_server_left(case)


CASES = {
    "i386-vulkan": case_i386_vulkan,
    "i386-record": case_i386_record,
    "i386-child-of-64-bit-shell": case_i386_child_of_64_bit_shell,
    "i386-and-64-bit-at-once": case_i386_and_64_bit_at_once,
    "i386-preload-by-hand": lambda case: case_preload_by_hand(
        case, case.i386_program_path("vorna-testgl"), I386_FPS, I386_WAIT),
}

