"""The recording server's life: a launch chain whose first process leaves before the program, a
server told to leave, a program whose arguments are rewritten in place as Wine does, a server
killed and another in its place, a helper of the chain that lingers after the program.
"""

import os
import signal
import socket
import struct
import time

from compositor import Compositor
from files import RECORD_SECONDS, TESTGL_SIZE, check, check_recording
from programs import (
    KEEPS, RECORDING, STOPPED, SUMMARY, WROTE, check_no_errors, check_no_server_left, control,
    environment_of, runtime_dir, saved, server_socket, servers_of, start_controlled, status_of,
    toggled, wait_listed,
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


def recorder_path(case):
    return os.path.join(case.build, "lib", "x86_64-linux-gnu", "vorna", "vorna-recorder")


def case_server_life_link_comes_back(case, how):
    """The server of `vorna run` is killed while the program draws, and another comes in its
    place: started again where the first listened ("restarted"), or by the program's next
    recording ("fallback"). The program's control link finds it at a later frame: `vorna status`
    lists the program again, and `vorna toggle` and F8 through the new server's key watcher
    reach it (the restarted case's program reads its keys through XCB alone)."""
    case.default_conf()
    extra = ["--events", "xcb"] if how == "restarted" else []
    p = start_controlled(case, [case.program_path("vorna-testgl")] + extra)
    socket_path = server_socket(case)
    servers = servers_of(case)
    check(len(servers) == 1, "recording servers: %s" % servers)
    os.kill(servers[0], signal.SIGKILL)
    check_no_server_left(case)
    # The server says what it wrote: in its own log when the test started it.
    server_log = p
    if how == "restarted":
        server_log = case.start([recorder_path(case), "--listen", socket_path, "--watch", str(p.proc.pid)],
                                env={"XDG_RUNTIME_DIR": runtime_dir(case)}, direct=True)
        wait_listed(case, p)
    key, toggle = (lambda: p.press("F8")), (lambda: toggled(case, p))
    # In the fallback case the first recording, started by the key the program reads itself,
    # starts the new server.
    for start, stop in [(key, toggle), (toggle, key)]:
        t0, path, size = p.start_recording(press=start)
        wait_listed(case, p)
        time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
        mark, log_mark = p.count("err"), server_log.count("err")
        t1 = stop()
        p.wait_for("err", STOPPED, after=mark)
        _, m = server_log.wait_for("err", WROTE.pattern, after=log_mark)
        check(m.group(4) == path, "recording announced %s but wrote %s" % (path, m.group(4)))
        check_recording(path, size, t1 - t0, picture_of=TESTGL_SIZE)
    check(len(servers_of(case)) == 1, "recording servers: %s" % servers_of(case))
    p.quit()
    check_no_server_left(case)
    check_no_errors(p)
    check_no_errors(server_log)


def case_server_life_link_comes_back_wayland(case):
    """A Wayland program whose server was killed and started again: its control link tells the
    new server the surface's size again (`vorna status`), and F8 typed into the surface reaches
    the new server as the program's keys, named through their keymap, and starts and stops a
    recording."""
    case.default_conf()
    with Compositor(case) as wayland:
        env = dict(wayland.env(), XDG_RUNTIME_DIR=runtime_dir(case))
        p = case.start(["env", "-u", "DISPLAY", case.vorna, "run", "--", case.program_path("vorna-testwl"),
                        "--api", "egl-platform"], env=env, direct=True)
        p.wait_for("out", r": ready pid ")
        wait_listed(case, p)
        socket_path = server_socket(case)
        servers = servers_of(case)
        check(len(servers) == 1, "recording servers: %s" % servers)
        os.kill(servers[0], signal.SIGKILL)
        check_no_server_left(case)
        server_log = case.start([recorder_path(case), "--listen", socket_path, "--watch", str(p.proc.pid)],
                                env={"XDG_RUNTIME_DIR": runtime_dir(case)}, direct=True)
        wait_listed(case, p)
        deadline = time.monotonic() + 20
        while "320x240" not in status_of(case, p):
            check(time.monotonic() < deadline, "vorna status says %r" % status_of(case, p))
            time.sleep(0.1)
        t0, path, size = p.start_recording(press=lambda: wayland.type("F8"))
        time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
        mark, log_mark = p.count("err"), server_log.count("err")
        t1 = wayland.type("F8")
        p.wait_for("err", STOPPED, after=mark)
        _, m = server_log.wait_for("err", WROTE.pattern, after=log_mark)
        check(m.group(4) == path, "recording announced %s but wrote %s" % (path, m.group(4)))
        check_recording(path, size, t1 - t0, picture_of=(320, 240))
        p.proc.send_signal(signal.SIGTERM)
        check(p.wait() == 0, "vorna-testwl did not end cleanly")
        check_no_server_left(case)
        check_no_errors(p)
        check_no_errors(server_log)


def case_server_life_link_tried_once_a_second(case):
    """A server that takes the control link and drops it at once, again and again: the program
    links up again at later frames, each time with its registration first, and at most about
    once a second, never at every frame."""
    case.default_conf()
    path = os.path.join(case.root, "dropping.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(path)
    listener.listen(16)
    listener.settimeout(0.2)
    kinds = []
    preload = os.path.join(case.build, "$LIB", "vorna", "libvorna-preload.so")
    p = case.start([case.program_path("vorna-testgl"), "--progress"],
                   env={"LD_PRELOAD": preload, "XDG_RUNTIME_DIR": runtime_dir(case), "VORNA_SERVER": path},
                   direct=True)
    try:
        p.wait_ready()
        began = time.monotonic()
        while time.monotonic() - began < 4.0:
            try:
                link, _ = listener.accept()
            except socket.timeout:
                continue
            with link:
                link.settimeout(5)
                first = link.recv(4096)
                kinds.append(struct.unpack_from("<IHH", first)[2] if len(first) >= 8 else None)
        seconds = time.monotonic() - began
        _, first = p.wait_for("out", r": (\d+) frames")
        _, later = p.wait_for("out", r": (\d+) frames", after=p.count("out"))
        check(int(later.group(1)) > int(first.group(1)), "the program stopped drawing")
    finally:
        listener.close()
    check(2 <= len(kinds) <= seconds + 2,
          "the program linked up %d times in %.1f s: again after a drop, at most about once a second"
          % (len(kinds), seconds))
    check(all(k == 9 for k in kinds), "a link began with other than its registration: %s" % kinds)
    p.quit()
    check_no_errors(p)


def case_server_life_helper_lingers(case):
    """A helper of the launch chain lingers after the program ends (a launcher's daemon, here a
    `sleep` the shell left behind): the server, with nothing to serve, leaves after its grace
    (shortened here by VORNA_SERVER_IDLE_SECONDS) all the same. A program the chain starts later
    starts a server of its own at its first recording, and its control link finds that one."""
    case.default_conf()
    testgl = case.program_path("vorna-testgl")
    env = {"XDG_RUNTIME_DIR": runtime_dir(case), "VORNA_SERVER_IDLE_SECONDS": "2"}
    p = case.start(["sh", "-c", "sleep 120 & echo helper $!; exec '%s'" % testgl], env=env)
    _, m = p.wait_for("out", r"^helper (\d+)$")
    helper = int(m.group(1))
    try:
        p.wait_ready()
        wait_listed(case, p)
        chain_server = environment_of(helper).get("VORNA_SERVER")
        check(chain_server == server_socket(case), "the helper's VORNA_SERVER is %r" % chain_server)
        p.quit()
        check_no_server_left(case, timeout=15.0)
        os.kill(helper, 0)

        preload = os.path.join(case.build, "$LIB", "vorna", "libvorna-preload.so")
        later = case.start([testgl], env=dict(env, LD_PRELOAD=preload, VORNA_SERVER=chain_server), direct=True)
        later.wait_ready()
        t0, path, size = later.start_recording()
        wait_listed(case, later)
        time.sleep(max(0.0, t0 + RECORD_SECONDS - time.monotonic()))
        t1, written = later.stop_recording(press=lambda: toggled(case, later))
        check(written == path, "recording announced %s but wrote %s" % (path, written))
        check_recording(path, size, t1 - t0, picture_of=TESTGL_SIZE)
        later.quit()
        check_no_server_left(case)
        bad = [(lvl, msg) for lvl, msg in later.vorna_lines() if lvl in ("PANIC", "ERROR", "WARN")]
        check(len(bad) == 1 and bad[0][1].startswith("couldn't reach the recording server at %s (No such file"
                                                     " or directory); `vorna status`, `vorna toggle` and `vorna"
                                                     " save` see this program once" % chain_server),
              "the later program said %s" % bad)
    finally:
        try:
            os.kill(helper, signal.SIGKILL)
        except ProcessLookupError:
            pass


CASES = {
    "server-life-stale-server-replay": case_server_life_stale_server_replay,
    "server-life-first-process-leaves": case_server_life_first_process_leaves,
    "server-life-first-process-leaves-replay": lambda case: case_server_life_first_process_leaves(case, replay=5),
    "server-life-told-to-leave": case_server_life_told_to_leave,
    "server-life-wine-names": case_server_life_wine_names,
    "server-life-link-comes-back-restarted": lambda case: case_server_life_link_comes_back(case, "restarted"),
    "server-life-link-comes-back-fallback": lambda case: case_server_life_link_comes_back(case, "fallback"),
    "server-life-link-comes-back-wayland": case_server_life_link_comes_back_wayland,
    "server-life-link-tried-once-a-second": case_server_life_link_tried_once_a_second,
    "server-life-helper-lingers": case_server_life_helper_lingers,
}
