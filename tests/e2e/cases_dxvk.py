"""A Direct3D 11 program through DXVK under Wine, the path of most Windows games: Wine's Vulkan
reaches the host's loader, and Vorna's layer takes DXVK's presents like any Vulkan program's.

Debian 12 packages no DXVK: scripts/dxvk-test.sh builds it from a source tree (cached) and the
test program with mingw-w64, and runs this case with VORNA_DXVK (the folder of DXVK's d3d11.dll
and dxgi.dll) and VORNA_DXVK_PROGRAM (vorna-d3d11-clear.exe) set. Without them the case skips
with one line, so the default test run does no work for it.
"""

import os
import shutil
import subprocess

from files import Skip, check, check_recording, decode_frames, pixel
from programs import RECORDING, WROTE, check_no_errors

# The colour vorna-d3d11-clear clears its back buffer to.
CLEAR = (51, 102, 204)


def case_dxvk_d3d11(case):
    dlls, program = os.environ.get("VORNA_DXVK", ""), os.environ.get("VORNA_DXVK_PROGRAM", "")
    if not (os.path.isfile(os.path.join(dlls, "d3d11.dll")) and os.path.isfile(program)):
        raise Skip("no DXVK build here; scripts/dxvk-test.sh builds one from DXVK_SRC and runs this case")
    wine = shutil.which("wine64") or shutil.which("wine")
    if not wine:
        raise Skip("Wine is not installed (scripts/dxvk-test.sh installs it)")
    folder = os.path.join(case.root, "game")
    os.makedirs(folder)
    for name in ("d3d11.dll", "dxgi.dll"):
        shutil.copy(os.path.join(dlls, name), folder)
    exe = shutil.copy(program, folder)
    # DXVK's DLLs beside the program, taken before Wine's own; a prefix of the case's own, made
    # before the recording so its first start's minute does not count.
    env = {"WINEPREFIX": os.path.join(case.root, "wine"), "WINEDLLOVERRIDES": "d3d11,dxgi=n,b",
           "WINEDEBUG": "-all", "DXVK_LOG_LEVEL": "none"}
    subprocess.run([wine, "wineboot", "-i"], env=dict(os.environ, HOME=case.home, **env),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600, check=True)
    case.default_conf()
    p = case.start([wine, exe, "4"], run_options=["--record"], env=env)
    _, m = p.wait_for("err", RECORDING.pattern, timeout=120)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    rc = p.wait(120)
    check(rc == 0, "the program under Wine exited with status %d" % rc)
    _, wrote = p.wait_for("err", WROTE.pattern)
    check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
    check(size == (320, 240), "recording announced %dx%d, the program's window is 320x240" % size)
    check_recording(path, size)
    for n, frame in enumerate(decode_frames(path, *size)):
        got = pixel(frame, size[0], 160, 120)
        check(all(abs(a - b) <= 24 for a, b in zip(got, CLEAR)),
              "%s frame %d: the middle is %s, the program clears to %s" % (path, n, got, CLEAR))
    check_no_errors(p)


CASES = {"dxvk-d3d11": case_dxvk_d3d11}
