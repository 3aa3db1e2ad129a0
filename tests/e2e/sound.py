"""Sound: the sound servers a case starts (PulseAudio, PipeWire), the tracks of a file decoded,
and the beeps placed against the flashes they came with.
"""

import array
import os
import shutil
import subprocess
import time

from files import FPS, check, check_recording, run_tool, streams_of
from programs import _die_with_this_test


# ---------------------------------------------------------------------------------------------
# Sound.

SOUND_RATE = 48000
# Where a beep may start in the file, from its white frame: what people do not notice.
SYNC_EARLY, SYNC_LATE = 0.045, 0.100
BEEP_LEVEL = 0.3     # the beep's amplitude is 0.6
QUIET_LEVEL = 0.01


class SoundServer:
    """A sound server started for one case, on a runtime directory of its own, with two null
    sinks: `speakers`, the default, and `mic_feed`, whose monitor stands in for a microphone.
    Its processes die with the test. It runs as root as well."""

    def __init__(self, case):
        self.dir = os.path.join(case.root, "runtime")
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        self.logs = case.root
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, HOME=case.home)
        for name in ("PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "DBUS_SESSION_BUS_ADDRESS",
                     "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"):
            self.env.pop(name, None)
        self.daemons = []
        self.players = []
        self.start()
        deadline = time.monotonic() + 10
        while self.run_pactl("info").returncode != 0:
            check(time.monotonic() < deadline, "%s does not answer" % self.name)
            time.sleep(0.1)
        self.make_sinks()
        # The default sink is chosen by a session manager on some servers: once it is up.
        while self.run_pactl("set-default-sink", "speakers").returncode != 0:
            check(time.monotonic() < deadline, "%s takes no default sink" % self.name)
            time.sleep(0.1)

    def daemon(self, argv, **options):
        log = open(os.path.join(self.logs, os.path.basename(argv[0]) + ".log"), "wb")
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             preexec_fn=_die_with_this_test(os.getpid()), **options)
        log.close()
        self.daemons.append(p)
        return p

    def run_pactl(self, *args):
        return subprocess.run(["pactl"] + list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=20)

    def pactl(self, *args):
        p = self.run_pactl(*args)
        check(p.returncode == 0, "pactl %s: %s" % (" ".join(args), p.stderr.decode().strip()))

    def play_tone(self, path, sink="speakers"):
        """Plays a tone through the sound server from a process outside the program's tree."""
        p = subprocess.Popen(["paplay", "--device", sink, path], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=_die_with_this_test(os.getpid()))
        self.players.append(p)
        return p

    def stop(self):
        for p in self.players + self.daemons[::-1]:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class PulseAudio(SoundServer):
    name = "pulseaudio"

    def start(self):
        self.daemon(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                     "--disable-shm=yes", "--log-target=stderr",
                     "--load=module-native-protocol-unix"])

    def make_sinks(self):
        self.pactl("load-module", "module-null-sink", "sink_name=speakers")
        self.pactl("load-module", "module-null-sink", "sink_name=mic_feed")
        # A null sink mixes in blocks as long as the lowest latency any stream asks of it, two
        # seconds with none, and takes a new one up only when its block runs out: a recording
        # that starts then would wait up to two seconds for its first samples. A listener with
        # a 10 ms latency on each keeps them mixing in small blocks, as a sound card's sink does,
        # once the first block, started with the sink, has run out.
        for sink in ("speakers", "mic_feed"):
            self.players.append(subprocess.Popen(
                ["parec", "--latency-msec=10", "--device", sink + ".monitor", "--raw"], env=self.env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                preexec_fn=_die_with_this_test(os.getpid())))
        time.sleep(2.2)


class PipeWire(SoundServer):
    """PipeWire with its session manager and its PulseAudio server, on a D-Bus session bus of
    their own: the session manager will not run without one."""
    name = "pipewire-pulse"

    def start(self):
        bus = os.path.join(self.dir, "bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        for program in ("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"):
            check(shutil.which(program), "%s is not installed: run scripts/install-deps.sh" % program)
        self.daemon(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=" + self.env["DBUS_SESSION_BUS_ADDRESS"]])
        deadline = time.monotonic() + 10
        while not os.path.exists(bus):
            check(time.monotonic() < deadline, "dbus-daemon did not start")
            time.sleep(0.05)
        # pipewire-pulse makes $XDG_RUNTIME_DIR/pulse when stat() does not find it, and gives
        # up when mkdir() then finds it there: pactl, polling meanwhile, makes it too.
        os.makedirs(os.path.join(self.dir, "pulse"), mode=0o700, exist_ok=True)
        self.daemon(["pipewire"])
        self.daemon(["wireplumber"])
        self.daemon(["pipewire-pulse"])

    def make_sinks(self):
        for sink in ("speakers", "mic_feed"):
            self.pactl("load-module", "module-null-sink", "sink_name=" + sink)


def write_tone(path, hz, seconds, level):
    """A stereo 16-bit WAV of a sine."""
    import math
    import wave
    frames = int(seconds * SOUND_RATE)
    samples = array.array("h")
    for i in range(frames):
        v = int(level * 32767 * math.sin(2 * math.pi * hz * i / SOUND_RATE))
        samples.extend((v, v))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(SOUND_RATE)
        w.writeframes(samples.tobytes())


def decode_sound(path, track):
    """Track `track`'s samples, the two channels averaged, at 48 kHz, from the file's time zero on."""
    rc, out, err = run_tool(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:a:%d" % track,
                             "-af", "pan=mono|c0=0.5*c0+0.5*c1", "-ar", str(SOUND_RATE), "-f", "f32le", "-"])
    check(rc == 0, "ffmpeg cannot decode the sound of %s: %s" % (path, err.strip()))
    samples = array.array("f")
    samples.frombytes(out[:len(out) - len(out) % 4])
    return samples


# A white frame that comes after a longer gap than this in the file was presented late by a
# program the machine starved: its beep, played on time by the sound server, looks early by the
# stall, so it is judged against the late edge of the window only.
STALL_BEFORE_FLASH = 0.050


def flash_times(path):
    """The times of the first white frame of each flash, by the file's own frame times."""
    return [t for t, _ in flash_frames(path)]


def flash_frames(path):
    """(time, gap since the frame before) of the first white frame of each flash."""
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=pts_time", "-of", "csv=p=0", path])
    check(rc == 0, "ffprobe cannot list the frames of %s: %s" % (path, err.strip()))
    times = [float(line.split(",")[0]) for line in out.decode().split()]
    rc, out, err = run_tool(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-fps_mode", "passthrough",
                             "-enc_time_base", "-1", "-vf", "scale=8:8", "-f", "rawvideo", "-pix_fmt", "gray", "-"])
    check(rc == 0, "ffmpeg cannot decode %s: %s" % (path, err.strip()))
    levels = [sum(out[i:i + 64]) / 64 for i in range(0, len(out), 64)]
    check(len(levels) == len(times), "%s: %d frame times for %d frames" % (path, len(times), len(levels)))
    flashes, before, last = [], 0, None
    for t, level in zip(times, levels):
        if level > 128 and before <= 128:
            flashes.append((t, t - last if last is not None else 0.0))
        before, last = level, t
    return flashes


def beep_onsets(samples):
    """Where each beep starts: its first loud sample, 200 ms or more after the last beep's."""
    onsets, last = [], -SOUND_RATE
    for i, v in enumerate(samples):
        if abs(v) > BEEP_LEVEL:
            if i - last >= SOUND_RATE // 5:
                onsets.append(i / SOUND_RATE)
            last = i
    return onsets


def level_between_beeps(samples, onsets, start=0.0, end=None):
    """The loudest sample from `start` to `end` s more than 200 ms away from every beep."""
    loudest = 0.0
    last = len(samples) if end is None else min(len(samples), int(end * SOUND_RATE))
    for i in range(int(start * SOUND_RATE), last, 7):
        t = i / SOUND_RATE
        if all(t < b - 0.2 or t > b + 0.3 for b in onsets):
            loudest = max(loudest, abs(samples[i]))
    return loudest


def check_sound_track(path, video_length, fps=FPS):
    info = streams_of(path)
    sound = [s for s in info["streams"] if s.get("codec_type") == "audio"]
    check(sound, "%s holds no sound track: %s" % (path, info["streams"]))
    for s in sound:
        check(s.get("codec_name") == "opus" and s.get("sample_rate") == "48000" and s.get("channels") == 2,
              "%s: the sound track is not stereo Opus at 48 kHz: %s" % (path, s))
    samples = decode_sound(path, 0)
    length = len(samples) / SOUND_RATE
    check(abs(length - video_length) <= 1.0 / fps,
          "%s: the sound lasts %.3f s, the picture %.3f s" % (path, length, video_length))
    return sound, samples


def check_in_sync(path, samples, frames):
    """`frames` from flash_frames(): every beep within the sync window of its white frame; one
    whose white frame came after a stall (see STALL_BEFORE_FLASH) only not too late, and at most
    a quarter of them so."""
    onsets = beep_onsets(samples)
    flashes = [t for t, _ in frames]
    check(len(flashes) >= 2, "%s shows %d white frames" % (path, len(flashes)))
    check(len(onsets) == len(flashes), "%s: %d white frames at %s but %d beeps at %s"
          % (path, len(flashes), flashes, len(onsets), onsets))
    offsets = [b - f for f, b in zip(flashes, onsets)]
    stalled = [gap > STALL_BEFORE_FLASH for _, gap in frames]
    check(sum(stalled) <= len(flashes) // 4, "%s: %d of %d white frames came after a stall of over %.0f ms"
          % (path, sum(stalled), len(flashes), STALL_BEFORE_FLASH * 1000))
    for f, off, late in zip(flashes, offsets, stalled):
        check((late or -SYNC_EARLY <= off) and off <= SYNC_LATE,
              "%s: the beep of the white frame at %.3f s is %+.0f ms off (offsets %s)"
              % (path, f, off * 1000, ["%+.0f" % (o * 1000) for o in offsets]))
    judged = [o for o, late in zip(offsets, stalled) if not late]
    return onsets, judged


def check_long_sync(path, samples, server_name):
    """check_in_sync over a run long enough to show a drift: the beeps of the last seconds lie
    where those of the first did. Another program's tone, played all along, stays out."""
    _, offsets = check_in_sync(path, samples, flash_frames(path))
    spread = max(offsets) - min(offsets)
    first, last = offsets[:8], offsets[-8:]
    drift = sum(last) / len(last) - sum(first) / len(first)
    check(abs(drift) < 0.020, "%s: the beeps drift %+.0f ms from the first to the last seconds (offsets %s)"
          % (path, drift * 1000, ["%+.0f" % (o * 1000) for o in offsets]))
    print("sync through %s: offsets %+.0f to %+.0f ms, spread %.0f ms, drift %+.1f ms"
          % (server_name, min(offsets) * 1000, max(offsets) * 1000, spread * 1000, drift * 1000))
    other = level_between_beeps(samples, beep_onsets(samples))
    check(other < QUIET_LEVEL, "%s: another program's tone got in (level %.3f between the beeps)" % (path, other))


def record_beeps(case, seconds, audio="program", extra="", beeps=True, fps=FPS):
    case.default_conf("FPS = %g\n%s" % (fps, extra), audio=audio)
    env = case.sound.env if case.sound else {"XDG_RUNTIME_DIR": os.path.join(case.root, "nothing"),
                                             "PULSE_SERVER": "unix:" + os.path.join(case.root, "nothing")}
    argv = [case.program_path("vorna-flashbeep"), "--period", "0.7"] + ([] if beeps else ["--silent"])
    p = case.start(argv, env={k: v for k, v in env.items() if k in ("XDG_RUNTIME_DIR", "PULSE_SERVER")})
    p.wait_ready()
    path, size, took = p.record(seconds)
    p.quit()
    frames, length = check_recording(path, size, took, fps=fps)
    return p, path, length


def record_beeps_while(case, seconds, extra, during, around=(), fps=FPS):
    """record_beeps, with `during()` called halfway through the recording; `around` goes before
    vorna-flashbeep's command line."""
    case.default_conf("FPS = %g\n%s" % (fps, extra), audio="program")
    p = case.start(list(around) + [case.program_path("vorna-flashbeep"), "--period", "0.7"],
                   env={"XDG_RUNTIME_DIR": case.sound.dir})
    p.wait_ready()
    t0, path, size = p.start_recording()
    time.sleep(seconds / 2)
    during()
    time.sleep(max(0.0, t0 + seconds - time.monotonic()))
    t1, _ = p.stop_recording()
    p.quit()
    _, length = check_recording(path, size, t1 - t0, fps=fps)
    return p, path, length
