"""The program's sound, the desktop's and a microphone, on PulseAudio and PipeWire: in sync with
the picture, children's streams, moved streams, sound servers that go away or never were.
"""

import os
import signal  # noqa: F401
import urllib.parse

from files import DURATION_SLACK, check, check_recording, h264_and_opus_length, streams_of
from programs import SUMMARY, check_no_errors, check_one_warning
from sound import (
    PipeWire, PulseAudio, QUIET_LEVEL, SOUND_RATE, beep_onsets, check_in_sync, check_long_sync,
    check_sound_track, decode_sound, flash_frames, level_between_beeps, record_beeps,
    record_beeps_while, write_tone,
)


def case_sound_in_sync(case, server=PulseAudio, seconds=20.0):
    """The program's own beeps, each within the sync window of its white frame, over a run long
    enough to show a drift; a tone another process plays at the same time stays out."""
    case.sound = server(case)
    tone = os.path.join(case.root, "tone.wav")
    write_tone(tone, 440, 60, 0.1)
    case.sound.play_tone(tone)
    # At the program's own 60 fps, so that the white frame in the file is the one it flashed.
    p, path, length = record_beeps(case, seconds, fps=60)
    check_no_errors(p)
    _, samples = check_sound_track(path, length, fps=60)
    check_long_sync(path, samples, server.name)


def case_sound_mp4(case, extra=""):
    """OUTPUT .mp4: the sound goes into the fragmented MP4 as Opus, in sync as well."""
    case.sound = PulseAudio(case)
    case.write_conf("OUTPUT = file://%s/clip.mp4\nFPS = 60\nAUDIO = program\n%s"
                    % (urllib.parse.quote(case.out), extra))
    p = case.start([case.program_path("vorna-flashbeep"), "--period", "0.7"],
                   env={"XDG_RUNTIME_DIR": case.sound.dir})
    p.wait_ready()
    path, _, took = p.record(3.0)
    p.quit()
    check_no_errors(p)
    length = h264_and_opus_length(path)
    check(abs(length - took) <= DURATION_SLACK, "%s lasts %.2f s, the recording took %.2f s" % (path, length, took))
    samples = decode_sound(path, 0)
    check_in_sync(path, samples, flash_frames(path))


def case_sound_constant_frame_rate(case):
    """FRAME_RATE_MODE = constant moves each frame to the whole frame nearest its moment, repeating
    or leaving out frames: the sound stays in sync with the picture."""
    case_sound_mp4(case, "FRAME_RATE_MODE = constant\n")


def case_sound_past_the_server(case):
    """A program that holds an ALSA playback device open plays past the sound server: one WARN
    line names the program and the device, and its track is silent. The container shows a
    file as the card's device, so no sound card is needed."""
    case.sound = PulseAudio(case)
    case.default_conf(audio="program")
    device = os.path.join(case.root, "pcm")
    open(device, "wb").close()
    program = [case.program_path("vorna-flashbeep"), "--period", "0.7", "--silent"]
    p = case.start(["bwrap", "--dev-bind", "/", "/", "--dev", "/dev", "--dir", "/dev/snd",
                    "--bind", device, "/dev/snd/pcmC0D0p", "--",
                    "sh", "-c", 'exec "$@" 3>/dev/snd/pcmC0D0p', "sh"] + program,
                   env={"XDG_RUNTIME_DIR": case.sound.dir})
    _, ready = p.wait_for("out", r": ready window \S+ pid (\d+)")
    p.window_pid = int(ready.group(1))
    p.wait_for("err", SUMMARY)
    path, size, took = p.record(3.0)
    p.quit()
    _, length = check_recording(path, size, took)
    check_one_warning(p, "vorna-flashbeep (pid %d) plays to /dev/snd/pcmC0D0p directly" % p.window_pid)
    _, samples = check_sound_track(path, length)
    check(max(abs(v) for v in samples) < QUIET_LEVEL, "%s: the track is not silent" % path)


def case_sound_desktop(case):
    """AUDIO = desktop takes everything the default sink plays: the other tone as well."""
    case.sound = PulseAudio(case)
    tone = os.path.join(case.root, "tone.wav")
    write_tone(tone, 440, 60, 0.1)
    case.sound.play_tone(tone)
    p, path, length = record_beeps(case, 4.0, audio="desktop")
    check_no_errors(p)
    _, samples = check_sound_track(path, length)
    other = level_between_beeps(samples, beep_onsets(samples))
    check(0.05 < other < 0.2, "%s: the other program's tone is missing (level %.3f between the beeps)"
          % (path, other))


def case_sound_silent_program(case):
    """A program that plays nothing still gets a sound track, silent, as long as the picture."""
    case.sound = PulseAudio(case)
    p, path, length = record_beeps(case, 3.0, beeps=False)
    check_no_errors(p)
    _, samples = check_sound_track(path, length)
    check(max(abs(v) for v in samples) < QUIET_LEVEL, "%s: the silent program's track is not silent" % path)


def case_sound_microphone(case):
    """MICROPHONE takes a source onto a second track: here the monitor of a null sink that a
    tone is played to."""
    case.sound = PulseAudio(case)
    tone = os.path.join(case.root, "tone.wav")
    write_tone(tone, 440, 60, 0.25)
    case.sound.play_tone(tone, sink="mic_feed")
    p, path, length = record_beeps(case, 4.0, extra="MICROPHONE = mic_feed.monitor\n")
    check_no_errors(p)
    sound, program = check_sound_track(path, length)
    check(len(sound) == 2, "%s holds %d sound tracks, not the program's and the microphone's" % (path, len(sound)))
    microphone = decode_sound(path, 1)
    check(abs(len(microphone) - len(program)) <= SOUND_RATE // 20,
          "%s: the microphone track lasts %.3f s, the program's %.3f s"
          % (path, len(microphone) / SOUND_RATE, len(program) / SOUND_RATE))
    middle = microphone[len(microphone) // 4:3 * len(microphone) // 4]
    check(0.15 < max(abs(v) for v in middle) < 0.35, "%s: the microphone's tone is not on its track" % path)
    check(level_between_beeps(program, beep_onsets(program)) < QUIET_LEVEL,
          "%s: the microphone's tone got into the program's track" % path)


def case_sound_child_stream(case):
    """A child of the program starts a stream of its own halfway through the recording and ends
    it before the end: picked up, mixed with the program's beeps, let go."""
    case.sound = PulseAudio(case)
    tone = os.path.join(case.root, "tone.wav")
    write_tone(tone, 440, 1.5, 0.1)
    go = os.path.join(case.root, "go")
    child = 'while [ ! -e "$0" ]; do sleep 0.02; done; exec paplay "$1"'
    around = ["sh", "-c", 'sh -c \'%s\' "$0" "$1" & shift; exec "$@"' % child, go, tone]
    # At the program's own 60 fps, as in sound-in-sync: at 30 the file's white frame may be the
    # one after the flash, a frame late against the beep.
    p, path, length = record_beeps_while(case, 6.0, "", lambda: open(go, "wb").close(), around, fps=60)
    check_no_errors(p)
    _, samples = check_sound_track(path, length)
    check_in_sync(path, samples, flash_frames(path))
    onsets = beep_onsets(samples)
    levels = [level_between_beeps(samples, onsets, a, b) for a, b in ((0, 2.8), (3.5, 4.4), (5.3, None))]
    check(levels[0] < QUIET_LEVEL and 0.05 < levels[1] < 0.2 and levels[2] < QUIET_LEVEL,
          "%s: the child's tone, played from about 3 s to 4.5 s, has levels %.3f before, %.3f while and "
          "%.3f after" % (path, levels[0], levels[1], levels[2]))


def case_sound_stream_moved(case, server=PulseAudio):
    """The program's stream is moved to another sink halfway through, as a user does in the
    sound settings: its monitor follows it, and every beep after the move is still there."""
    case.sound = server(case)

    def move():
        listed = case.sound.run_pactl("list", "short", "sink-inputs")
        streams = listed.stdout.decode().split("\n")
        streams = [line.split("\t")[0] for line in streams if line.strip()]
        check(len(streams) == 1, "the sound server lists the sink inputs %s, wanted the program's alone" % streams)
        case.sound.pactl("move-sink-input", streams[0], "mic_feed")

    p, path, length = record_beeps_while(case, 6.0, "", move, fps=60)
    check_no_errors(p)
    _, samples = check_sound_track(path, length)
    check_in_sync(path, samples, flash_frames(path))


def case_sound_server_gone(case):
    """The sound server ends in the middle: the recording goes on, its track silent from there,
    as long as the picture, with one WARN line."""
    case.sound = PulseAudio(case)
    p, path, length = record_beeps_while(case, 4.0, "", case.sound.stop)
    check_one_warning(p, "the sound server went away")
    _, samples = check_sound_track(path, length)
    onsets = beep_onsets(samples)
    check(onsets and max(onsets) < length / 2 + 0.3, "%s: beeps at %s, after the sound server ended" % (path, onsets))


def case_sound_microphone_missing(case):
    """A microphone that does not exist: its track is silent, the program's goes on, one WARN."""
    case.sound = PulseAudio(case)
    p, path, length = record_beeps(case, 3.0, extra="MICROPHONE = no_such_source\n")
    check_one_warning(p, "recording the microphone from the sound server failed")
    sound, program = check_sound_track(path, length)
    check(len(sound) == 2, "%s holds %d sound tracks, wanted 2" % (path, len(sound)))
    check(beep_onsets(program), "%s: the program's beeps are missing" % path)
    check(max(abs(v) for v in decode_sound(path, 1)) < QUIET_LEVEL, "%s: the missing microphone is not silent" % path)


def case_sound_no_server(case):
    """No sound server at all: a file with the picture only, one WARN line, the full frame rate."""
    p, path, length = record_beeps(case, 3.0, beeps=False)
    warnings = [msg for lvl, msg in p.vorna_lines() if lvl == "WARN"]
    check(len(warnings) == 1 and "no sound server" in warnings[0] and "AUDIO = none" in warnings[0],
          "wanted one WARN line about the missing sound server: %s" % warnings)
    check(not [msg for lvl, msg in p.vorna_lines() if lvl in ("ERROR", "PANIC")], "errors: %s" % p.vorna_lines())
    kinds = [s.get("codec_type") for s in streams_of(path)["streams"]]
    check(kinds == ["video"], "%s holds %s, wanted the picture alone" % (path, kinds))


# ---------------------------------------------------------------------------------------------
# Control from outside: vorna status, toggle and save through the servers' sockets.


CASES = {
    "sound-in-sync": case_sound_in_sync,
    "sound-desktop": case_sound_desktop,
    # PipeWire's PulseAudio server, for as long as the other sound cases.
    "sound-pipewire": lambda case: case_sound_in_sync(case, PipeWire, 6.0),
    "sound-past-the-server": case_sound_past_the_server,
    "sound-mp4": case_sound_mp4,
    "sound-constant-frame-rate": case_sound_constant_frame_rate,
    "sound-silent-program": case_sound_silent_program,
    "sound-microphone": case_sound_microphone,
    "sound-no-server": case_sound_no_server,
    "sound-server-gone": case_sound_server_gone,
    "sound-child-stream": case_sound_child_stream,
    "sound-stream-moved": case_sound_stream_moved,
    "sound-stream-moved-pipewire": lambda case: case_sound_stream_moved(case, PipeWire),
    "sound-microphone-missing": case_sound_microphone_missing,
}

# Each judges beeps against their white frames, or where the beeps stop, within tens of ms.
ALONE = {"sound-in-sync", "sound-pipewire", "sound-mp4", "sound-constant-frame-rate", "sound-child-stream",
         "sound-stream-moved", "sound-stream-moved-pipewire", "sound-server-gone"}
