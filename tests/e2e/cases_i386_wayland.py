"""32-bit programs that draw on Wayland: the i386 vorna-testwl on the headless sway, through EGL
(a platform display, and plain eglGetDisplay of the wl_display, told apart from an Xlib
connection in a 32-bit process) and through Vulkan on the i386 loader, recorded from the first
frame by the i386 preload layer (and the i386 Vulkan layer) into the 64-bit server, and judged
pixel by pixel as the 64-bit Wayland cases are.
"""

import os
from files import RECORD_SECONDS, check, check_recording
from programs import (
    LAYER, STARTING, check_layer_of_class, check_loaded_cleanly, check_no_server_left,
    mapped_libraries, runtime_dir, wait_listed,
)
from cases_i386 import I386_FPS, I386_WAIT, i386_vulkan
from cases_wayland import WL_SIZE, recorded, start_wayland
from compositor import Compositor

# (the --api values drawn one after the other, the layer that must be of the i386 class)
APIS = {
    "egl": (["egl-platform", "egl-display"], LAYER),
    "vulkan": (["vulkan"], "libvorna-vulkan.so"),
}


def record_i386(kind):
    apis, layer = APIS[kind]

    def run(case):
        program = case.i386_program_path("vorna-testwl")
        check(os.path.exists(program), "%s was not built: install the i386 packages of scripts/install-deps.sh"
              % program)
        # INSETS cut a different amount from each side: a flipped, mirrored or shifted frame shows.
        insets = (10, 20, 30, 40)
        case.default_conf("FPS = %g\nINSETS = %d %d %d %d\n" % ((I386_FPS,) + insets))
        with Compositor(case) as wayland:
            for api in apis:
                argv, env = [program, "--api", api, "--seconds", str(RECORD_SECONDS)], {}
                if kind == "vulkan":
                    argv, env = i386_vulkan(case, argv)
                p = start_wayland(case, wayland, argv, run_options=["--record"], extra_env=env)
                _, ready = p.wait_for("out", r": ready pid (\d+) ", I386_WAIT)
                pid = int(ready.group(1))
                check_layer_of_class(pid, "i386-linux-gnu", layer)
                check("libX11.so.6" not in mapped_libraries(pid), "the i386 Wayland program maps libX11 under Vorna")
                rc = p.wait(I386_WAIT)
                check(rc == 0, "the i386 vorna-testwl --api %s exited with status %d" % (api, rc))
                path, size = recorded(p)
                want = (WL_SIZE[0] - insets[1] - insets[3], WL_SIZE[1] - insets[0] - insets[2])
                check(size == want, "--api %s: recording announced %dx%d, should be %dx%d" % ((api,) + size + want))
                check_recording(path, size, picture_of=WL_SIZE, insets=insets)
                check_loaded_cleanly(p)
                check(p.text("err").count(STARTING) == 1, "not one start:\n" + p.text("err"))
        check(len(case.recordings()) == len(apis), "the output directory holds %s" % case.recordings())
        check_no_server_left(case)
    return run


def case_i386_wayland_hotkey(case):
    # F8 typed into the 32-bit program: its wl_keyboard listener wrapped by the i386 layer, the
    # keymap and keys sent from a 32-bit process to the 64-bit server, which names them.
    program = case.i386_program_path("vorna-testwl")
    check(os.path.exists(program), "%s was not built: install the i386 packages of scripts/install-deps.sh"
          % program)
    case.default_conf("FPS = %g\n" % I386_FPS)
    with Compositor(case) as wayland:
        p = start_wayland(case, wayland, [program], x_display=False,
                          extra_env={"XDG_RUNTIME_DIR": runtime_dir(case)})
        p.wait_for("out", r": ready pid ", I386_WAIT)
        check_layer_of_class(p.proc.pid, "i386-linux-gnu")
        wait_listed(case, p, I386_WAIT)
        path, size, seconds = p.record(press=lambda: wayland.type("F8"), timeout=I386_WAIT)
        check(size == WL_SIZE, "recording announced %dx%d, the surface is %dx%d" % (size + WL_SIZE))
        check_recording(path, size, seconds, picture_of=WL_SIZE, fps=I386_FPS)
        wayland.type("Escape")
        check(p.wait(I386_WAIT) == 0, "the i386 vorna-testwl did not end at Escape")
        check_loaded_cleanly(p)


CASES = {"i386-wayland-" + kind: record_i386(kind) for kind in APIS}
CASES["i386-wayland-hotkey"] = case_i386_wayland_hotkey
