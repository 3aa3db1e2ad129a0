"""AUDIO's list of tracks: a track for each entry, titled in the file, each holding its own
sources' sound and no other's; '+' mixes entries; a device that appears late; a program in a
sandbox with process ids of its own; replay clips with every track; bad entries.
"""

import os
import subprocess
import time

from files import check, check_recording, h264_and_opus_length, run_tool
from programs import (
    KEEPS, SUMMARY, _die_with_this_test, check_no_errors, check_one_warning, saved, start_controlled, status_of,
)
from sound import (
    PipeWire, PulseAudio, QUIET_LEVEL, SYNC_EARLY, SYNC_LATE, beep_onsets, check_in_sync,
    check_sound_track, decode_sound, flash_frames, flash_times, level_between_beeps, write_tone,
)

# The other program on the desktop: a 440 Hz tone, quieter than the program's 1 kHz beeps, under
# an application name of its own.
OTHER_APP = "voicechat"
OTHER = "tone"      # its level between the program's beeps: 0.1
PROGRAM = "beeps"   # the program's beeps, each in sync with its flash
SILENT = "silent"


def play_other(case, sink="speakers"):
    tone = os.path.join(case.root, "other.wav")
    write_tone(tone, 440, 60, 0.1)
    case.sound.players.append(subprocess.Popen(
        ["paplay", "--client-name", OTHER_APP, "--device", sink, tone], env=case.sound.env,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=_die_with_this_test(os.getpid())))


def titles_of(path):
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                             "stream_tags=title", "-of", "csv=p=0", path])
    check(rc == 0, "ffprobe cannot read %s: %s" % (path, err.strip()))
    return [line for line in out.decode().split("\n") if line]


def check_track(path, index, holds, frames, start=0.0, end=None):
    """Track `index` holds the program's beeps in sync, the other program's tone, both, or
    nothing, from `start` to `end` s (the beeps are judged over the whole track)."""
    samples = decode_sound(path, index)
    onsets = beep_onsets(samples)
    if PROGRAM in holds:
        check_in_sync(path, samples, frames)
    else:
        check(not onsets, "%s: track %d holds beeps at %s, not its own" % (path, index, onsets))
    level = level_between_beeps(samples, onsets, start, end)
    if OTHER in holds:
        check(0.05 < level < 0.2, "%s: track %d misses the other program's tone (level %.3f)" % (path, index, level))
    else:
        check(level < QUIET_LEVEL, "%s: track %d holds sound not its own (level %.3f)" % (path, index, level))
    return samples


def record_tracks(case, audio, seconds=4.0, around=(), during=None, extra="", beeps=True):
    case.default_conf("FPS = 60\n" + extra, audio=audio)
    program = list(around) + [case.program_path("vorna-flashbeep"), "--period", "0.7"] + ([] if beeps else ["--silent"])
    p = case.start(program, env={"XDG_RUNTIME_DIR": case.sound.dir})
    if around:
        _, ready = p.wait_for("out", r": ready window \S+ pid (\d+)")
        p.window_pid = int(ready.group(1))
        p.wait_for("err", SUMMARY)
    else:
        p.wait_ready()
    t0, path, size = p.start_recording()
    # In a sandbox the program registers under a pid of its own, not vorna run's.
    status = status_of(case, p) if not around else None
    if during:
        time.sleep(seconds / 2)
        during()
    time.sleep(max(0.0, t0 + seconds - time.monotonic()))
    t1, _ = p.stop_recording()
    p.quit()
    _, length = check_recording(path, size, t1 - t0, fps=60)
    check_sound_track(path, length, fps=60)
    return p, path, status


# (AUDIO, the titles in the file, what each track holds)
TABLE = {
    "apart": ("program, app:%s, desktop" % OTHER_APP, ["program", "app:" + OTHER_APP, "desktop"],
              [{PROGRAM}, {OTHER}, {PROGRAM, OTHER}]),
    # PipeWire's pulse server here answers @DEFAULT_MONITOR@ with "No such entity".
    "apart-pipewire": ("program, app:%s" % OTHER_APP, ["program", "app:" + OTHER_APP], [{PROGRAM}, {OTHER}]),
    "mixed": ("program + app:%s" % OTHER_APP, ["program + app:" + OTHER_APP], [{PROGRAM, OTHER}]),
    "app-first": ("app:%s, program" % OTHER_APP.upper(), ["app:" + OTHER_APP.upper(), "program"], [{OTHER}, {PROGRAM}]),
}


def case_tracks(case, name, server=PulseAudio):
    audio, titles, holds = TABLE[name]
    case.sound = server(case)
    play_other(case)
    p, path, status = record_tracks(case, audio)
    check_no_errors(p)
    check(titles_of(path) == titles, "%s: the sound tracks are titled %s, wanted %s" % (path, titles_of(path), titles))
    check("with the sound tracks " + ", ".join(titles) in status, "vorna status does not list the tracks: %s" % status)
    frames = flash_frames(path)
    for i, h in enumerate(holds):
        check_track(path, i, h, frames)


def case_tracks_device_appears(case):
    """device:NAME that is not there when the recording starts: one WARN, its track silent, then
    the sink's sound once it appears; MICROPHONE's track comes after AUDIO's."""
    case.sound = PulseAudio(case)
    tone = os.path.join(case.root, "late.wav")
    write_tone(tone, 440, 60, 0.1)

    def appear():
        case.sound.pactl("load-module", "module-null-sink", "sink_name=late")
        case.sound.play_tone(tone, sink="late")

    p, path, _ = record_tracks(case, "program, device:late", seconds=6.0, during=appear,
                               extra="MICROPHONE = mic_feed.monitor\n")
    warnings = [msg for lvl, msg in p.vorna_lines() if lvl == "WARN"]
    check(len(warnings) == 1 and "AUDIO = device:late names no sink or source" in warnings[0],
          "wanted one WARN about device:late: %s" % warnings)
    check(titles_of(path) == ["program", "device:late", "microphone"], "%s: titles %s" % (path, titles_of(path)))
    frames = flash_frames(path)
    check_track(path, 0, {PROGRAM}, frames)
    check_track(path, 1, set(), frames, 0.0, 2.5)
    check_track(path, 1, {OTHER}, frames, 4.0, 5.5)
    check_track(path, 2, set(), frames)


def case_tracks_sandbox(case, server=PulseAudio):
    """The program in bwrap --unshare-pid: its streams carry the pid it sees inside; its track
    holds its beeps, in sync, and not the other program's tone."""
    case.sound = server(case)
    play_other(case)
    p, path, _ = record_tracks(case, "program, app:" + OTHER_APP,
                               around=["bwrap", "--dev-bind", "/", "/", "--unshare-pid", "--"])
    check_no_errors(p)
    frames = flash_frames(path)
    check_track(path, 0, {PROGRAM}, frames)
    check_track(path, 1, {OTHER}, frames)


def case_tracks_unplaced(case):
    """Another program in a sandbox of its own plays while the program's track has found
    nothing: one WARN says that sound could not be placed and what to do."""
    case.sound = PulseAudio(case)
    tone = os.path.join(case.root, "other.wav")
    write_tone(tone, 440, 60, 0.1)
    case.sound.players.append(subprocess.Popen(
        ["bwrap", "--dev-bind", "/", "/", "--unshare-pid", "--", "paplay", "--device", "speakers", tone],
        env=case.sound.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=_die_with_this_test(os.getpid())))
    p, path, _ = record_tracks(case, "program", seconds=3.0, beeps=False)
    check_one_warning(p, "plays sound that Vorna cannot place")
    check(max(abs(v) for v in decode_sound(path, 0)) < QUIET_LEVEL, "%s: the program's track is not silent" % path)


def case_tracks_replay(case):
    """A replay clip keeps every track, each in sync, titled."""
    case.sound = PulseAudio(case)
    play_other(case)
    case.default_conf("FPS = 60\nREPLAY = 4\n", audio="program, app:%s, desktop" % OTHER_APP)
    p = start_controlled(case, [case.program_path("vorna-flashbeep"), "--period", "0.7"],
                         extra_env={"XDG_RUNTIME_DIR": case.sound.dir})
    p.wait_for("err", KEEPS)
    time.sleep(6.0)
    path, _, _ = saved(case, p)
    p.quit()
    check_no_errors(p)
    length = h264_and_opus_length(path, tracks=3)
    check(4.0 <= length <= 5.1, "%s lasts %.2f s of REPLAY = 4" % (path, length))
    check(titles_of(path) == ["program", "app:" + OTHER_APP, "desktop"], "%s: titles %s" % (path, titles_of(path)))
    # The sound lags the picture by the server's encoding delay: the clip's last moments have
    # their picture only.
    flashes = [f for f in flash_times(path) if 0.2 <= f <= length - 0.6]
    for track, beeps, tone in ((0, True, False), (1, False, True), (2, True, True)):
        samples = decode_sound(path, track)
        onsets = beep_onsets(samples)
        check(bool(onsets) == beeps, "%s: track %d has beeps at %s" % (path, track, onsets))
        for f in flashes if beeps else ():
            off = min(onsets, key=lambda o: abs(o - f)) - f
            check(-SYNC_EARLY <= off <= SYNC_LATE, "%s: track %d: the beep of the white frame at %.3f s is %+.0f ms "
                  "off" % (path, track, f, off * 1000))
        level = level_between_beeps(samples, onsets, 0.2, length - 0.6)
        check((0.05 < level < 0.2) if tone else level < QUIET_LEVEL,
              "%s: track %d has level %.3f between the beeps" % (path, track, level))


def case_tracks_bad_entries(case):
    """Entries AUDIO does not take: one WARN each naming the key, the rest recorded."""
    case.sound = PulseAudio(case)
    p, path, _ = record_tracks(case, "program, speakers, app: , none + desktop", seconds=3.0)
    # Settings are read, and their bad values said, as the program starts and at each recording.
    warnings = sorted(set(msg for lvl, msg in p.vorna_lines() if lvl == "WARN"))
    wanted = ["AUDIO = app: is not", "AUDIO = none is not", "AUDIO = speakers is not"]
    check(len(warnings) == 3 and all(w in m and "so it is left out" in m for w, m in zip(wanted, warnings)),
          "wanted a WARN for each of %s: %s" % (wanted, warnings))
    check(titles_of(path) == ["program", "desktop"], "%s: titles %s" % (path, titles_of(path)))


CASES = {
    "tracks-apart": lambda case: case_tracks(case, "apart"),
    "tracks-apart-pipewire": lambda case: case_tracks(case, "apart-pipewire", PipeWire),
    "tracks-mixed": lambda case: case_tracks(case, "mixed"),
    "tracks-app-first": lambda case: case_tracks(case, "app-first"),
    "tracks-device-appears": case_tracks_device_appears,
    "tracks-sandbox": case_tracks_sandbox,
    "tracks-sandbox-pipewire": lambda case: case_tracks_sandbox(case, PipeWire),
    "tracks-unplaced": case_tracks_unplaced,
    "tracks-replay": case_tracks_replay,
    "tracks-bad-entries": case_tracks_bad_entries,
}

# The program's beeps against their white frames on its track, and the device's sound within
# seconds of the recording's.
ALONE = {"tracks-apart", "tracks-apart-pipewire", "tracks-mixed", "tracks-app-first", "tracks-device-appears",
         "tracks-sandbox", "tracks-sandbox-pipewire", "tracks-replay"}
