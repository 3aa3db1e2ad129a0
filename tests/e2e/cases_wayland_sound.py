"""The sound of a Wayland program in sync with its picture, as sound-in-sync judges an X11 one:
vorna-testwl --flash flashes white and beeps through PulseAudio at the same moment, drawn through
EGL and through Vulkan on a headless sway with no X display, recorded from F8 to F8 typed into it.
Every beep lies within the sync window of its white frame, the last ones where the first ones
were, and another program's tone stays out.
"""

import os
from files import check, check_recording
from programs import SUMMARY, check_no_errors
from sound import PulseAudio, check_long_sync, check_sound_track, write_tone
from compositor import Compositor
from cases_wayland import start_wayland

SYNC_SECONDS = 20.0
SYNC_FPS = 60
FLASH_SIZE = (160, 160)


def sound_in_sync(api):
    def run(case):
        case.sound = PulseAudio(case)
        tone = os.path.join(case.root, "tone.wav")
        write_tone(tone, 440, 60, 0.1)
        case.sound.play_tone(tone)
        # At the program's own 60 fps, so that the white frame in the file is the one it flashed.
        case.default_conf("FPS = %d\n" % SYNC_FPS, audio="program")
        with Compositor(case) as wayland:
            argv = [case.program_path("vorna-testwl"), "--api", api, "--flash", "0.7",
                    "--size", "%dx%d" % FLASH_SIZE, "--fps", str(SYNC_FPS)]
            p = start_wayland(case, wayland, argv, x_display=False,
                              extra_env={"XDG_RUNTIME_DIR": case.sound.dir})
            p.wait_for("out", r": ready pid ")
            p.wait_for("err", SUMMARY)
            path, size, seconds = p.record(SYNC_SECONDS, press=lambda: wayland.type("F8"))
            check(size == FLASH_SIZE, "recording announced %dx%d, the surface is %dx%d" % (size + FLASH_SIZE))
            wayland.type("Escape")
            check(p.wait() == 0, "vorna-testwl did not end at Escape")
        check_no_errors(p)
        _, length = check_recording(path, size, seconds, fps=SYNC_FPS)
        _, samples = check_sound_track(path, length, fps=SYNC_FPS)
        check_long_sync(path, samples, "%s on Wayland, %s" % (case.sound.name, api))
    return run


CASES = {
    "wayland-sound-in-sync-egl": sound_in_sync("egl-platform"),
    "wayland-sound-in-sync-vulkan": sound_in_sync("vulkan"),
}

# Twenty seconds of beeps against their white frames, and their drift.
ALONE = set(CASES)
