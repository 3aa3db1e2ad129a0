"""The replay buffer on disk (REPLAY_STORAGE = disk): its clips judged as the memory one's, its
file nameless in a folder of the user's own and gone however the program and the server end,
and what it says when it cannot be kept there.
"""

import os
import re
import signal
import time

from files import check, check_clip
from programs import (
    KEEPS, check_no_errors, check_no_server_left, check_one_warning, control, saved, servers_of,
    start_controlled, status_of,
)


def cache_of(case):
    return os.path.join(case.root, "cache")


def start_disk_replay(case, seconds, extra=""):
    """vorna-testgl --clock with REPLAY = SECONDS on disk, once its buffer is filling."""
    case.default_conf("REPLAY = %d\nREPLAY_STORAGE = disk\n%s" % (seconds, extra))
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"],
                         extra_env={"XDG_CACHE_HOME": cache_of(case)})
    p.wait_for("err", KEEPS)
    return p


def ring_files(pid, folder):
    """The deleted files under `folder` that process `pid` holds open."""
    found = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith(folder + "/") and target.endswith("(deleted)"):
            found.append(target)
    return found


def check_nothing_left(case):
    folder = os.path.join(cache_of(case), "vorna")
    left = os.listdir(folder) if os.path.isdir(folder) else []
    check(not left, "the cache folder holds %s" % left)


def check_ring_on_disk(case):
    """The one server holds one deleted file in the cache folder, whose folder is 0700 and
    shows no name."""
    folder = os.path.join(cache_of(case), "vorna")
    servers = servers_of(case)
    check(len(servers) == 1, "recording servers: %s" % servers)
    files = ring_files(servers[0], folder)
    check(len(files) == 1, "the server holds %s open in %s" % (files, folder))
    mode = os.stat(folder).st_mode & 0o777
    check(mode == 0o700, "%s has mode %o" % (folder, mode))
    check_nothing_left(case)
    return servers[0]


def case_replay_disk_save(case):
    """REPLAY = 5 on disk, saved 12 s in: the last 5 s and at most one more, to the request, as
    from memory; then only the last 2 s. When the program ends, no file is left."""
    started = time.monotonic()
    p = start_disk_replay(case, 5)
    check("fps on disk;" in p.text("err"), "the buffer does not say it is on disk:\n" + p.text("err"))
    time.sleep(max(0.0, started + 12.0 - time.monotonic()))
    check_ring_on_disk(case)
    first, asked, took = saved(case, p)
    check(took < 1.5, "vorna save took %.2f s" % took)
    check_clip(first, asked, 5)
    second, asked2, _ = saved(case, p, "--last", "2")
    check_clip(second, asked2, 2)
    held = float(re.search(r"replay holds ([\d.]+) s", status_of(case, p)).group(1))
    check(5.0 <= held <= 6.2, "the buffer holds %.1f s after the saves" % held)
    p.quit()
    check_no_server_left(case)
    check_nothing_left(case)
    check(sorted(case.recordings()) == sorted([os.path.basename(first), os.path.basename(second)]),
          "the output directory holds %s" % case.recordings())
    check_no_errors(p)


def case_replay_disk_killed(case):
    """SIGKILL to the program, then to its server: no file of the buffer is left in the cache
    folder."""
    p = start_disk_replay(case, 3)
    time.sleep(2.0)
    server = check_ring_on_disk(case)
    p.proc.send_signal(signal.SIGKILL)
    p.proc.wait()
    os.kill(server, signal.SIGKILL)
    check_no_server_left(case)
    check_nothing_left(case)


def case_replay_disk_warnings(case):
    """A bad REPLAY_STORAGE: one WARN naming the key, and memory. A cache folder that cannot be
    used: one WARN naming REPLAY_STORAGE = disk, and the buffer kept in memory, saved as ever."""
    case.default_conf("REPLAY = 2\nREPLAY_STORAGE = ssd\n")
    rc, out, err = control(case, "config")
    check(rc == 0 and "  REPLAY_STORAGE = memory\n" in out, "vorna config shows %r" % out)
    check("REPLAY_STORAGE = ssd is not a value REPLAY_STORAGE takes, so it is memory" in err,
          "vorna config warned %r" % err)
    p = start_controlled(case, [case.program_path("vorna-testgl"), "--clock"],
                         extra_env={"XDG_CACHE_HOME": cache_of(case)})
    p.wait_for("err", KEEPS)
    check("fps in memory;" in p.text("err"), "the buffer is not in memory:\n" + p.text("err"))
    check_one_warning(p, "REPLAY_STORAGE = ssd is not a value REPLAY_STORAGE takes")
    p.quit()
    check(not os.path.exists(os.path.join(cache_of(case), "vorna")), "a memory buffer made a cache folder")

    os.makedirs(cache_of(case), exist_ok=True)  # Mesa keeps its shader cache there too
    with open(os.path.join(cache_of(case), "vorna"), "w") as f:  # a file where the folder should be
        f.write("in the way")
    p = start_disk_replay(case, 2)
    check("fps in memory;" in p.text("err"), "the buffer is not in memory:\n" + p.text("err"))
    time.sleep(3.0)
    path, asked, _ = saved(case, p)
    check_clip(path, asked, 2)
    check_one_warning(p, "stays in memory, as REPLAY_STORAGE = disk cannot be kept")
    p.quit()


CASES = {
    "replay-disk-save": case_replay_disk_save,
    "replay-disk-killed": case_replay_disk_killed,
    "replay-disk-warnings": case_replay_disk_warnings,
}

# How soon `vorna save` answers.
ALONE = {"replay-disk-save"}
