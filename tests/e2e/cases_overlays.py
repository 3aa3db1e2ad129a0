"""Another overlay beside Vorna, in either order: MangoHud in an OpenGL program (glxgears) and a
Vulkan one (vkcube), started around `vorna run` (`mangohud vorna run ...`) and inside it
(`vorna run mangohud ...`), with OVERLAYS = exclude (the default: the file holds the program's
picture) and include; and MangoHud's library put ahead of Vorna's after `vorna run`, where Vorna
can only say so. MangoHud is told to draw an opaque magenta box at the top-left, a colour
neither program shows, so the file shows whether its drawing went in.

Where the order allows it: in Vulkan the layers stack in the order the loader finds their
manifests, and `vorna run` puts Vorna's above or below. In OpenGL MangoHud's swap calls the
driver itself, so Vorna's hook must come first and copies the picture before MangoHud draws:
include cannot be met there, and the program says so once.
"""

import os
import shutil
import time

from files import Skip, check, check_recording, decode_frames
from programs import RECORDING, WROTE, check_no_errors, check_no_server_left

MANGOHUD_LOOK = "position=top-left,background_color=FF00FF,background_alpha=1"
MANGOHUD_LIBRARY = "/usr/lib/x86_64-linux-gnu/mangohud/libMangoHud.so"
ORDER_LINE = "comes before libvorna-preload.so in LD_PRELOAD"
INCLUDE_UNMET = "OVERLAYS = include can't be met"


def need_mangohud():
    if not shutil.which("mangohud") or not os.path.exists(MANGOHUD_LIBRARY):
        raise Skip("mangohud is not installed (Debian's mangohud package)")


def magenta_in_corner(frame, w, box=(0, 0, 60, 24)):
    """How many pixels of the top-left box are MangoHud's magenta."""
    x0, y0, x1, y1 = box
    found = 0
    for y in range(y0, y1):
        for x in range(x0, x1):
            i = (y * w + x) * 3
            r, g, b = frame[i], frame[i + 1], frame[i + 2]
            found += r > 170 and b > 170 and g < 100
    return found


def check_overlay_in_file(path, size, wanted):
    frames = decode_frames(path, *size)
    check(len(frames) >= 4, "%s: too few frames to judge (%d)" % (path, len(frames)))
    # MangoHud may draw nothing in the program's first frames, before its fonts are made.
    judged = frames[len(frames) // 2:]
    counts = [magenta_in_corner(f, size[0]) for f in judged]
    box = 60 * 24
    if wanted:
        # Its text and rounded corners cover part of the box.
        check(all(c > box // 4 for c in counts),
              "%s: MangoHud's box is missing at the top-left; magenta pixels per frame %s"
              % (path, counts))
    else:
        check(all(c == 0 for c in counts),
              "%s: MangoHud's drawing is in the file; magenta pixels per frame %s" % (path, counts))


def launch(outside):
    """(wrap, prefix): `mangohud vorna run PROGRAM` or `vorna run mangohud PROGRAM`."""
    return (["mangohud"], []) if outside else ([], ["mangohud"])


def case_glxgears_mangohud(case, outside, overlays):
    need_mangohud()
    case.default_conf("OVERLAYS = %s\n" % overlays)
    wrap, prefix = launch(outside)
    p = case.start(prefix + ["glxgears"], "glxgears", env={"MANGOHUD_CONFIG": MANGOHUD_LOOK},
                   run_options=["--record"], wrap=wrap)
    _, m = p.wait_for("err", RECORDING.pattern)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    time.sleep(3.0)
    _, written = p.stop_recording()
    p.quit()
    check(written == path, "recording announced %s but wrote %s" % (path, written))
    check_recording(path, size, gears=True)
    check_overlay_in_file(path, size, wanted=False)
    unmet = [msg for lvl, msg in p.vorna_lines() if INCLUDE_UNMET in msg]
    if overlays == "include":
        check(len(unmet) == 1 and "libMangoHud.so" in unmet[0],
              "wanted one line saying include can't be met, naming MangoHud: %s" % p.vorna_lines())
        check([l for l in p.vorna_lines() if INCLUDE_UNMET not in l[1] and l[0] in ("ERROR", "WARN")] == [],
              "other errors: %s" % p.vorna_lines())
    else:
        check_no_errors(p)


def case_glxgears_mangohud_first(case):
    # A wrapper after `vorna run` puts MangoHud's library ahead of Vorna's: MangoHud's swap draws
    # and calls the driver itself, so nothing reaches Vorna. One line says so and names it.
    need_mangohud()
    case.default_conf()
    script = 'LD_PRELOAD="%s:$LD_PRELOAD" exec glxgears' % MANGOHUD_LIBRARY
    p = case.start(["sh", "-c", script], "glxgears", env={"MANGOHUD_CONFIG": MANGOHUD_LOOK},
                   run_options=["--record"])
    p.wait_for("err", ORDER_LINE)
    time.sleep(2.0)
    p.quit()
    lines = p.vorna_lines()
    said = [msg for lvl, msg in lines if ORDER_LINE in msg]
    check(len(said) == 1 and "libMangoHud.so" in said[0] and "glXSwapBuffers" in said[0],
          "wanted one line naming MangoHud's library and the swap: %s" % lines)
    check(not RECORDING.search(p.text("err")), "recorded after all:\n" + p.text("err"))
    check(case.recordings() == [], "files written: %s" % case.recordings())


def case_vkcube_mangohud(case, outside, overlays):
    need_mangohud()
    case.default_conf("OVERLAYS = %s\n" % overlays)
    wrap, prefix = launch(outside)
    p = case.start(prefix + ["vkcube", "--c", "300"], env={"MANGOHUD_CONFIG": MANGOHUD_LOOK},
                   run_options=["--record"], wrap=wrap)
    rc = p.wait(60)
    check(rc == 0, "vkcube exited with status %d" % rc)
    _, m = p.wait_for("err", RECORDING.pattern)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    _, wrote = p.wait_for("err", WROTE.pattern)
    check(wrote.group(4) == path, "finished %s, recorded to %s" % (wrote.group(4), path))
    check_recording(path, size)
    check_overlay_in_file(path, size, wanted=overlays == "include")
    check_no_errors(p)
    check_no_server_left(case)


CASES = {"glxgears-mangohud-first-in-preload": case_glxgears_mangohud_first}
for _outside in (True, False):
    for _overlays in ("exclude", "include"):
        _where = "outside" if _outside else "inside"
        CASES["glxgears-mangohud-%s-vorna-run-%s" % (_where, _overlays)] = (
            lambda case, o=_outside, v=_overlays: case_glxgears_mangohud(case, o, v))
        CASES["vkcube-mangohud-%s-vorna-run-%s" % (_where, _overlays)] = (
            lambda case, o=_outside, v=_overlays: case_vkcube_mangohud(case, o, v))
