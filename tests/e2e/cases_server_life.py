"""The recording server's life: a launch chain whose first process leaves before the program, a
server told to leave, a program whose arguments are rewritten in place as Wine does.
"""

import os
import signal
import socket
import time

from files import RECORD_SECONDS, TESTGL_SIZE, check, check_recording
from programs import (
    KEEPS, RECORDING, SUMMARY, WROTE, check_no_errors, check_no_server_left, control, runtime_dir,
    saved, server_socket, servers_of, start_controlled, status_of,
)

READY_PID = r": ready window 0x[0-9a-f]+ pid (\d+) "


def status_lines(case, pid):
    rc, out, err = control(case, "status")
    check(rc == 0, "vorna status failed (%d): %s" % (rc, err))
    return [l for l in out.splitlines() if l.startswith("%d " % pid)]


def case_server_life_first_process_leaves(case, replay=0):
    """`vorna run -- sh -c 'vorna-testgl &'`: the shell vorna run became leaves at once, the
    program draws on. The run's server stays for it: one server, which `vorna status` and F8
    reach, and with REPLAY the buffer in it, which `vorna save` reaches; it ends with the
    program."""
    case.default_conf("REPLAY = %d\n" % replay if replay else "")
    testgl = case.program_path("vorna-testgl")
    p = case.start(["sh", "-c", "'%s' --clock &" % testgl], env={"XDG_RUNTIME_DIR": runtime_dir(case)})
    _, m = p.wait_for("out", READY_PID)
    p.window_pid = int(m.group(1))
    try:
        p.wait_for("err", SUMMARY)
        if replay:
            p.wait_for("err", KEEPS)
        check(p.proc.wait(5) == 0, "the shell did not leave")
        # A server that went with the shell is gone within a second.
        time.sleep(1.5)
        servers = servers_of(case)
        check(len(servers) == 1, "recording servers after the shell left: %s" % servers)
        lines = status_lines(case, p.window_pid)
        check(len(lines) == 1 and lines[0].startswith("%d vorna-testgl 320x240 " % p.window_pid),
              "vorna status said %r" % lines)
        if replay:
            clip, _, _ = saved(case, p)
            check_recording(clip, TESTGL_SIZE)
        path, size, seconds = p.record()
        check(size == TESTGL_SIZE, "recorded %s" % (size,))
        check_recording(path, TESTGL_SIZE, seconds, picture_of=None)
        check(servers_of(case) == servers, "servers while recording: %s, before: %s" % (servers_of(case), servers))
        p.press("Escape")
        check_no_server_left(case)
        check_no_errors(p)
    finally:
        try:
            os.kill(p.window_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def case_server_life_told_to_leave(case):
    """SIGTERM to the server while it records: the file is finished up to the signal, the
    socket removed, the server gone; the program runs on."""
    case.default_conf()
    p = start_controlled(case, [case.program_path("vorna-testgl")])
    t0, path, _ = p.start_recording()
    time.sleep(RECORD_SECONDS)
    servers = servers_of(case)
    check(len(servers) == 1, "recording servers: %s" % servers)
    socket_path = server_socket(case)
    os.kill(servers[0], signal.SIGTERM)
    t1 = time.monotonic()
    check_no_server_left(case)
    check(not os.path.exists(socket_path), "%s is left behind" % socket_path)
    check_recording(path, TESTGL_SIZE, t1 - t0, picture_of=TESTGL_SIZE)
    time.sleep(0.5)
    check(p.proc.poll() is None, "the program ended with the server")
    p.quit()


def case_server_life_wine_names(case):
    """A program whose loader moves its arguments down over the first one, as Wine does: vorna
    status and vorna toggle name it as its file and its settings file do."""
    case.default_conf()
    case.write_conf("FPS = 15\n", os.path.join("programs", "d3d9demo-x86_64"))
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--wine-name", "/games/d3d9demo-x86_64.exe"])
    lines = status_lines(case, p.proc.pid)
    check(lines == ["%d d3d9demo-x86_64 320x240 not recording, replay off" % p.proc.pid],
          "vorna status said %r" % lines)
    mark = p.count("err")
    t0 = p.press("F8")
    _, m = p.wait_for("err", RECORDING.pattern, after=mark)
    path = m.group(4)
    check(m.group(3) == "15.0", "recording at %s fps, not the program's own 15" % m.group(3))
    check(os.path.basename(path).startswith("d3d9demo-x86_64-"), "the file is %s" % path)
    time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
    mark = p.count("err")
    rc, out, err = control(case, "toggle")
    check(rc == 0 and out.startswith("%d d3d9demo-x86_64: stopping the recording to %s" % (p.proc.pid, path)),
          "vorna toggle said %r %r" % (out, err))
    _, m = p.wait_for("err", WROTE.pattern, after=mark)
    check(m.group(4) == path, "wrote %s" % m.group(4))
    p.quit()
    check_recording(path, TESTGL_SIZE, picture_of=TESTGL_SIZE)


def case_server_life_stale_server_replay(case):
    """VORNA_SERVER names a server that has gone (killed) and REPLAY is on: the buffer starts a
    server of the program's own, and F8, the control link and `vorna save` all find that one,
    the one that holds the buffer; no second server is started."""
    case.default_conf("REPLAY = 3\n")
    gone = os.path.join(case.root, "gone.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.bind(gone)
    s.close()
    preload = os.path.join(case.build, "$LIB", "vorna", "libvorna-preload.so")
    p = case.start([case.program_path("vorna-testgl"), "--clock"],
                   env={"LD_PRELOAD": preload, "XDG_RUNTIME_DIR": runtime_dir(case), "VORNA_SERVER": gone},
                   direct=True)
    p.wait_ready()
    p.wait_for("err", KEEPS)
    time.sleep(1.0)
    check("replay holds" in status_of(case, p), "vorna status shows no buffer")
    servers = servers_of(case)
    check(len(servers) == 1, "recording servers: %s" % servers)
    path, size, seconds = p.record(2.0)
    check_recording(path, TESTGL_SIZE, seconds)
    clip, _, _ = saved(case, p)
    check_recording(clip, TESTGL_SIZE)
    check(servers_of(case) == servers, "servers after F8: %s, before: %s" % (servers_of(case), servers))
    p.quit()
    check_no_server_left(case)
    check_no_errors(p)


CASES = {
    "server-life-stale-server-replay": case_server_life_stale_server_replay,
    "server-life-first-process-leaves": case_server_life_first_process_leaves,
    "server-life-first-process-leaves-replay": lambda case: case_server_life_first_process_leaves(case, replay=5),
    "server-life-told-to-leave": case_server_life_told_to_leave,
    "server-life-wine-names": case_server_life_wine_names,
}
