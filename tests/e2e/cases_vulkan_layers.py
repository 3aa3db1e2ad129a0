"""Another Vulkan layer beside Vorna's, above it and below it: a layer of the tests' own
(tests/vulkan/probe_layer.cpp) that asks its next layer for vkCreateDevice without an instance.
The program runs and the recording is right either way. MangoHud's layer beside Vorna's is in
cases_overlays.py.

The loader stacks implicit layers in the order it finds their manifests, the first found nearest
the program; XDG_DATA_DIRS orders the folders it looks in.
"""

import json
import os

from files import Skip, check, check_recording
from cases_overlays import check_overlay_in_file
from cases_record import record_from_first_frame
from programs import RECORDING, WROTE, check_no_errors

VORNA_LAYER = "libvorna-vulkan.so"
SYSTEM_DATA = ["/usr/local/share", "/usr/share"]


def probe_layer_data(case):
    """A data folder whose vulkan/implicit_layer.d holds the probe layer's manifest."""
    folder = os.path.join(case.root, "probe-data")
    manifests = os.path.join(folder, "vulkan", "implicit_layer.d")
    os.makedirs(manifests)
    layer = {
        "name": "VK_LAYER_VORNA_TESTS_probe",
        "type": "GLOBAL",
        "library_path": os.path.join(case.build, "tests", "libvorna-probe-layer.so"),
        "api_version": "1.3.0",
        "implementation_version": "1",
        "description": "Vorna's tests: another layer beside Vorna's",
        "enable_environment": {"VORNA_PROBE_LAYER": "1"},
        "disable_environment": {"VORNA_PROBE_LAYER_DISABLE": "1"},
    }
    with open(os.path.join(manifests, "vorna_probe.json"), "w") as f:
        json.dump({"file_format_version": "1.1.0", "layer": layer}, f)
    return folder


def case_beside_probe_layer(case, vorna_above):
    share = os.path.join(case.build, "share")
    probe = probe_layer_data(case)
    folders = [share, probe] if vorna_above else [probe, share]
    env = {"VORNA_PROBE_LAYER": "1", "XDG_DATA_DIRS": ":".join(folders + SYSTEM_DATA)}
    p = record_from_first_frame(case, False, "vorna-testvk", env=env)
    err = p.text("err")
    check("gives no" not in err, "the layer below the probe left out a function:\n" + err)
    _, below = p.wait_for("err", r"probe layer: below it:(.*)$")
    check((VORNA_LAYER in below.group(1).split()) != vorna_above,
          "Vorna's layer should be %s the probe layer; below the probe:%s"
          % ("above" if vorna_above else "below", below.group(1)))
    _, passed = p.wait_for("err", r"probe layer: (\d+) presents passed down")
    check(int(passed.group(1)) > 0, "no present passed the probe layer")


def case_drawing_probe_layer(case, overlays):
    # The probe layer draws a magenta box, as an overlay does, and only `vorna run` orders the
    # layers: with OVERLAYS = exclude Vorna's comes above it, with include below.
    case.default_conf("OVERLAYS = %s\n" % overlays)
    env = {"VORNA_PROBE_LAYER": "1", "VORNA_PROBE_LAYER_DRAW": "1",
           "XDG_DATA_DIRS": ":".join([probe_layer_data(case)] + SYSTEM_DATA)}
    p = case.start([case.program_path("vorna-testvk"), "--seconds", "3"], run_options=["--record"], env=env)
    _, m = p.wait_for("err", RECORDING.pattern)
    path, size = m.group(4), (int(m.group(1)), int(m.group(2)))
    check(p.wait(30) == 0, "vorna-testvk failed")
    p.wait_for("err", WROTE.pattern)
    _, below = p.wait_for("err", r"probe layer: below it:(.*)$")
    check((VORNA_LAYER in below.group(1).split()) == (overlays == "include"),
          "OVERLAYS = %s, and below the probe layer:%s" % (overlays, below.group(1)))
    check("could not draw" not in p.text("err"), "the probe layer drew nothing:\n" + p.text("err"))
    check_recording(path, size)
    check_overlay_in_file(path, size, wanted=overlays == "include")
    check_no_errors(p)


CASES = {
    "vulkan-below-another-layer": lambda case: case_beside_probe_layer(case, vorna_above=False),
    "vulkan-above-another-layer": lambda case: case_beside_probe_layer(case, vorna_above=True),
    "vulkan-overlay-layer-excluded": lambda case: case_drawing_probe_layer(case, "exclude"),
    "vulkan-overlay-layer-included": lambda case: case_drawing_probe_layer(case, "include"),
}
