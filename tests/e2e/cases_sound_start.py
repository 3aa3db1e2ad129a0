"""The program's sound from the recording's start, when the recording starts with the program
(`vorna run --record`, and the replay buffer, which starts at the first frame): its first beeps
in sync, on a PulseAudio whose sinks nothing has played to yet, and on PipeWire.
"""

import json
import time

from files import check
from programs import KEEPS, RECORDING, WROTE, check_no_errors, saved, start_controlled
from sound import PipeWire, PulseAudio, SOUND_RATE, check_in_sync, decode_sound, flash_frames

PERIOD = 0.7
# The white frames judged: those of the first seconds, after which the sink would have caught
# up by itself.
JUDGED_SECONDS = 3.0


class IdlePulseAudio(PulseAudio):
    """PulseAudio as a user's own is when a program starts on a null sink nothing plays to: the
    sink mixes in two-second blocks, none asking for less. The program starts just after one
    began."""

    def make_sinks(self):
        for sink in ("speakers", "mic_feed"):
            self.pactl("load-module", "module-null-sink", "sink_name=" + sink)
        deadline = time.monotonic() + 10
        while self.mixed_ahead("speakers") < 1.5:
            check(time.monotonic() < deadline, "the null sink never mixes a long block")
            time.sleep(0.05)

    def mixed_ahead(self, sink):
        listed = self.run_pactl("--format=json", "list", "sinks")
        check(listed.returncode == 0, "pactl list sinks: %s" % listed.stderr.decode().strip())
        found = [s for s in json.loads(listed.stdout) if s["name"] == sink]
        check(found, "the sound server has no sink %s" % sink)
        return found[0]["latency"]["actual"] / 1e6


def first_beeps_in_sync(path):
    """Each white frame of the first JUDGED_SECONDS with its beep within the sync window, the
    sound judged up to halfway to the next flash."""
    frames = [f for f in flash_frames(path) if f[0] <= JUDGED_SECONDS]
    check(frames, "%s shows no white frame in its first %g s" % (path, JUDGED_SECONDS))
    samples = decode_sound(path, 0)
    end = int((frames[-1][0] + PERIOD / 2) * SOUND_RATE)
    check(len(samples) >= end, "%s: the sound lasts %.2f s" % (path, len(samples) / SOUND_RATE))
    _, offsets = check_in_sync(path, samples[:end], frames)
    print("first beeps: offsets %s ms" % ["%+.0f" % (o * 1000) for o in offsets])


def recorded_from_the_start(case, program):
    case.default_conf("FPS = 60\n", audio="program")
    p = case.start(program + ["--seconds", str(JUDGED_SECONDS + 1)], env={"XDG_RUNTIME_DIR": case.sound.dir},
                   run_options=["--record"])
    _, m = p.wait_for("err", RECORDING.pattern)
    check(p.wait() == 0, "the program exited with status %d" % p.proc.returncode)
    _, wrote = p.wait_for("err", WROTE.pattern)
    check(wrote.group(4) == m.group(4), "finished %s, recorded to %s" % (wrote.group(4), m.group(4)))
    return p, m.group(4)


def saved_from_the_start(case, program):
    # A buffer longer than the program has run: the clip holds everything from its first frame.
    case.default_conf("FPS = 60\nREPLAY = 10\n", audio="program")
    p = start_controlled(case, program)
    p.wait_for("err", KEEPS)
    time.sleep(JUDGED_SECONDS + 1)
    path, _, _ = saved(case, p)
    p.quit()
    return p, path


def case_sound_from_the_start(case, server, record):
    """The beeps the program makes in its first seconds are in the file, each in sync with its
    white frame: a null sink that had mixed two seconds ahead held them back until its block ran
    out, and the first beep came out late or not at all."""
    case.sound = server(case)
    p, path = record(case, [case.program_path("vorna-flashbeep"), "--period", str(PERIOD)])
    check_no_errors(p)
    first_beeps_in_sync(path)


CASES = {
    "sound-start-%s%s" % (how, suffix): (lambda case, server=server, record=record:
                                         case_sound_from_the_start(case, server, record))
    for how, record in (("record", recorded_from_the_start), ("replay", saved_from_the_start))
    for suffix, server in (("", IdlePulseAudio), ("-pipewire", PipeWire))
}

# The first beeps against their white frames.
ALONE = set(CASES)
