"""A program in a sandbox that does not share the folder of the recording server's socket: the
server of `vorna run` outside cannot be reached. Where a server can run inside, the program's own
records; where it cannot (the sandbox's /usr lacks a library the server needs), one line says why
and what to do, and nothing starts that would fail with the loader's words.
"""

import os
import re
import shutil

from files import TESTGL_SIZE, Skip, check, check_recording
from programs import LAYER, SUMMARY, environment_of, runtime_dir, servers_of

LIBRARIES = "/usr/lib/x86_64-linux-gnu"


def sandbox(case, lacking=None):
    """bwrap around the program: the host's root with an empty folder in place of the case's
    runtime folder, and, with `lacking`, a library folder without that library, made of links to
    the host's own files (bound elsewhere), so that the loader finds it nowhere."""
    if not shutil.which("bwrap"):
        raise Skip("bwrap is not installed: run scripts/install-deps.sh")
    argv = ["bwrap", "--die-with-parent", "--dev-bind", "/", "/", "--tmpfs", runtime_dir(case)]
    if lacking:
        real, links = os.path.join(case.root, "real-libraries"), os.path.join(case.root, "libraries")
        os.makedirs(real)
        os.makedirs(links)
        for name in os.listdir(LIBRARIES):
            if not name.startswith(lacking):
                os.symlink(os.path.join(real, name), os.path.join(links, name))
        argv += ["--ro-bind", LIBRARIES, real, "--ro-bind", links, LIBRARIES]
    return argv + ["--"]


def start_inside(case, lacking=None, direct=False):
    """vorna-testgl in the sandbox, under `vorna run` outside it, or `direct` with LD_PRELOAD set
    by hand; returns the program once it draws, and the socket folder of a server outside."""
    case.default_conf()
    env = {"XDG_RUNTIME_DIR": runtime_dir(case)}
    if direct:
        env["LD_PRELOAD"] = os.path.join(case.build, "$LIB", "vorna", "libvorna-preload.so")
    p = case.start(sandbox(case, lacking) + [case.program_path("vorna-testgl")], env=env, direct=direct)
    # bwrap runs the program as a child of its own: the window is that child's.
    _, m = p.wait_for("out", r": ready window 0x[0-9a-f]+ pid (\d+) ")
    p.window_pid = int(m.group(1))
    p.wait_for("err", SUMMARY)
    return p, os.path.join(runtime_dir(case), "vorna")


def unreachable_lines(p):
    return [(lvl, msg) for lvl, msg in p.vorna_lines() if "recording server" in msg or "error while loading" in msg]


def case_reach_cannot_run_inside(case, through_run):
    """No server can run inside (the sandbox's /usr lacks libXi). Under `vorna run` outside, whose
    server is out of reach: one ERROR line at the first frame names the socket, the library the
    server lacks here and the folder to share. Without `vorna run`: the first F8 says once where
    the server must run. Either way no server starts that would fail with the loader's words, and
    a second press adds no line of the kind."""
    p, folder = start_inside(case, lacking="libXi.so", direct=not through_run)
    if through_run:
        want = ("couldn't reach the recording server at %s/server-%d.sock (No such file or directory) and none"
                " can run here (vorna-recorder lacks libXi.so.6), so nothing is recorded; the server runs outside:"
                " share %s into this sandbox, e.g. bwrap --bind %s %s" % (folder, p.proc.pid, folder, folder, folder))
        p.wait_for("err", re.escape(want))
    else:
        want = ("mivoClientCreate(): no recording server can run here (vorna-recorder lacks libXi.so.6), so nothing"
                " is recorded; start the program through `vorna run` outside this sandbox and share %s into the"
                " sandbox, e.g. bwrap --bind %s %s" % (folder, folder, folder))
    outside = servers_of(case)
    for _ in range(2):
        mark = p.count("err")
        p.press("F8")
        p.wait_for("err", "couldn't create mivo client", after=mark)
    check(unreachable_lines(p) == [("ERROR", want)], "wanted only %r: %s" % (want, unreachable_lines(p)))
    check("libXi" not in p.text("err").replace(want, ""), "the loader's words got out:\n" + p.text("err"))
    check(servers_of(case) == outside, "servers started inside: %s, outside: %s" % (servers_of(case), outside))
    check(case.recordings() == [], "recorded %s" % case.recordings())
    p.quit()


def case_reach_server_runs_inside(case):
    """The server of `vorna run` is out of reach but one can run inside: the line says so, with
    the folder to share for `vorna status` to see the program, and F8 records through a server
    of the program's own, as without a sandbox."""
    p, folder = start_inside(case)
    socket_path = os.path.join(folder, "server-%d.sock" % p.proc.pid)
    want = ("couldn't reach the recording server at %s (No such file or directory), so `vorna status`, `vorna"
            " toggle` and `vorna save` don't see this program; F8 still records, through a server of the program's"
            " own; for them to see it, share %s into this sandbox, e.g. bwrap --bind %s %s"
            % (socket_path, folder, folder, folder))
    p.wait_for("err", re.escape(want))
    path, size, seconds = p.record()
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)
    check(unreachable_lines(p) == [("ERROR", want)], "wanted only %r: %s" % (want, unreachable_lines(p)))
    p.quit()


def case_reach_run_inside_cannot_run(case):
    """`vorna run` inside a sandbox where no server can run: one line from it says why and where
    the server must run, and the program runs as it would without Vorna: nothing of Vorna is
    loaded into it, so nothing else is said."""
    case.default_conf()
    p = case.start([case.program_path("vorna-testgl")], env={"XDG_RUNTIME_DIR": runtime_dir(case)},
                   wrap=sandbox(case, lacking="libXi.so"))
    _, m = p.wait_for("out", r": ready window 0x[0-9a-f]+ pid (\d+) ")
    p.window_pid = int(m.group(1))
    folder = os.path.join(runtime_dir(case), "vorna")
    want = ("vorna: no recording server can run here (vorna-recorder lacks libXi.so.6), so nothing is recorded;"
            " start the program through `vorna run` outside this sandbox and share %s into the sandbox, e.g. bwrap"
            " --bind %s %s" % (folder, folder, folder))
    check(LAYER not in environment_of(p.window_pid).get("LD_PRELOAD", ""), "the layer went into the program")
    check(servers_of(case) == [], "servers started: %s" % servers_of(case))
    p.quit()
    check(p.text("err") == want + "\n", "wanted only %r on stderr:\n%s" % (want, p.text("err")))


CASES = {
    "reach-server-cannot-run-inside": lambda case: case_reach_cannot_run_inside(case, through_run=True),
    "reach-no-server-cannot-run-inside": lambda case: case_reach_cannot_run_inside(case, through_run=False),
    "reach-server-runs-inside": case_reach_server_runs_inside,
    "reach-run-inside-cannot-run": case_reach_run_inside_cannot_run,
}
