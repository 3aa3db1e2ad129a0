#!/usr/bin/env python3
"""sound_drift.py: whether the program's sound drifts away from its picture over a long
recording. Run by hand, under an X server:

    tests/support/with-xvfb.sh bench/sound_drift.py [--build DIR] [--minutes N] [--pipewire]

vorna-flashbeep turns white and beeps every --period seconds (default 1) while Vorna records it
at 60 fps for --minutes (default 10), with AUDIO = program, from a sound server of the script's
own: PulseAudio, or PipeWire with its PulseAudio server (--pipewire), both as the e2e tests start
them. The file is judged as the sound-in-sync test judges it, by ffprobe and ffmpeg: each beep's
offset from its white frame. Prints the offsets minute by minute, and the drift: the mean offset
over the last minute (the last sixth of a shorter run) less the mean over the first. Exits 1 when
the drift is 20 ms or more, a beep lies outside -45..+100 ms of its frame, a white frame has no
beep, or the sound and the picture do not end within a frame of each other.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from files import Failure, streams_of  # noqa: E402
from programs import Case, check_no_errors  # noqa: E402
from sound import (  # noqa: E402
    SOUND_RATE, SYNC_EARLY, SYNC_LATE, PipeWire, PulseAudio, beep_onsets, decode_sound, flash_times,
)

FPS = 60.0
DRIFT_LIMIT = 0.020


def mean(values):
    return sum(values) / len(values)


def measure(case, minutes, period, server):
    seconds = minutes * 60.0
    case.sound = server(case)
    case.default_conf("FPS = %g\n" % FPS, audio="program")
    argv = [case.program_path("vorna-flashbeep"), "--period", str(period), "--seconds", str(seconds + 60)]
    p = case.start(argv, env={"XDG_RUNTIME_DIR": case.sound.dir})
    p.wait_ready()
    print("recording for %g min..." % minutes, flush=True)
    path, _, took = p.record(seconds)
    p.quit()
    check_no_errors(p)

    info = streams_of(path)
    video = float(info["format"]["duration"])
    samples = decode_sound(path, 0)
    sound = len(samples) / SOUND_RATE
    flashes = flash_times(path)
    onsets = beep_onsets(samples)
    del samples

    # Each white frame's beep: the first onset from 200 ms before it to 400 ms after.
    pairs, unheard, i = [], [], 0
    for f in flashes:
        while i < len(onsets) and onsets[i] < f - 0.2:
            i += 1
        if i < len(onsets) and onsets[i] <= f + 0.4:
            pairs.append((f, onsets[i] - f))
            i += 1
        else:
            unheard.append(f)

    print("file %s: %.3f s recorded, picture %.3f s, sound %.3f s, %d white frames, %d beeps"
          % (path, took, video, sound, len(flashes), len(onsets)))
    for start in range(0, int(video) + 1, 60):
        part = [off for t, off in pairs if start <= t < start + 60]
        if part:
            print("  minute %2d: %3d beeps, offset mean %+6.1f ms, from %+6.1f to %+6.1f ms"
                  % (start // 60 + 1, len(part), mean(part) * 1000, min(part) * 1000, max(part) * 1000))
    failures = []
    if len(pairs) < 2:
        failures.append("fewer than two beeps found at their white frames")
    else:
        window = min(60.0, video / 6)
        first = [off for t, off in pairs if t < pairs[0][0] + window]
        last = [off for t, off in pairs if t > pairs[-1][0] - window]
        drift = mean(last) - mean(first)
        offsets = [off for _, off in pairs]
        print("drift: %+.1f ms (the last %.0f s against the first); offsets %+.1f to %+.1f ms, spread %.1f ms"
              % (drift * 1000, window, min(offsets) * 1000, max(offsets) * 1000,
                 (max(offsets) - min(offsets)) * 1000))
        if abs(drift) >= DRIFT_LIMIT:
            failures.append("the drift is %+.1f ms" % (drift * 1000))
        outside = [(t, off) for t, off in pairs if not -SYNC_EARLY <= off <= SYNC_LATE]
        if outside:
            failures.append("%d beeps outside the window, the first at %.3f s (%+.0f ms)"
                            % (len(outside), outside[0][0], outside[0][1] * 1000))
    if unheard:
        failures.append("%d white frames without a beep, the first at %.3f s" % (len(unheard), unheard[0]))
    if abs(sound - video) > 1.0 / FPS:
        failures.append("the sound lasts %.3f s, the picture %.3f s" % (sound, video))
    return failures


def main():
    parser = argparse.ArgumentParser(description="Sound against picture over a long recording")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--period", type=float, default=1.0, help="seconds between two beeps")
    parser.add_argument("--pipewire", action="store_true", help="PipeWire's PulseAudio server, not PulseAudio")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("sound_drift.py: no DISPLAY; run it under tests/support/with-xvfb.sh", file=sys.stderr)
        return 2
    case = Case(os.path.abspath(args.build))
    ok = False
    try:
        failures = measure(case, args.minutes, args.period, PipeWire if args.pipewire else PulseAudio)
        for f in failures:
            print("FAILED: %s" % f)
        ok = not failures
    except Failure as e:
        print("FAILED: %s" % e)
    finally:
        case.close(ok)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
