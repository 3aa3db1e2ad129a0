"""Live streams: the recording's own encode sent to an RTMP receiver (nginx's RTMP module) and an
SRT one (ffmpeg as a listener), both on the loopback; a receiver that goes away and comes back,
and one that never reads. The stream key never shows in anything Vorna prints.
"""

import os
import re
import shutil
import socket
import subprocess
import threading
import time

from files import TESTGL_SIZE, Skip, check, check_recording, decode_frames, probe, run_tool, streams_of
from programs import _die_with_this_test, control, start_controlled, status_of
from sound import PulseAudio, check_in_sync, check_sound_track, decode_sound, flash_frames

KEY = "live_4242_SECRETKEY"
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
STREAMING = re.compile(r"streaming to (\S+) for \S+(?: \(reconnecting\))?, ([\d.]+ \S+|\d+ bytes) sent, "
                       r"(\d+) groups dropped")


def free_port(kind=socket.SOCK_STREAM):
    """A port of the loopback that no one holds now, for TCP or (SOCK_DGRAM) UDP."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Receiver:
    """A receiver the case ends with its programs, whatever became of the case."""

    def __init__(self, case, argv):
        self.argv, self.proc = argv, None
        case.programs.append(self)

    def text(self, which):
        return ""

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Nginx(Receiver):
    """nginx with its RTMP module on a port of the loopback, each stream recorded whole to
    RECORD/KEY.flv. Started again on the same port after a kill, into a folder of its own."""

    def __init__(self, case, port=None):
        if not shutil.which("nginx") or not os.path.exists(RTMP_MODULE):
            raise Skip("nginx with libnginx-mod-rtmp is not installed (scripts/install-deps.sh)")
        super().__init__(case, ["nginx"])
        self.case, self.port, self.rounds = case, port or free_port(), 0
        self.start()

    def start(self):
        self.rounds += 1
        self.dir = os.path.join(self.case.root, "nginx-%d" % self.rounds)
        self.record = os.path.join(self.dir, "record")
        os.makedirs(self.record)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("load_module %s;\ndaemon off;\nmaster_process off;\npid %s/nginx.pid;\n"
                    "error_log %s/error.log info;\nevents { worker_connections 64; }\n"
                    "rtmp { server { listen 127.0.0.1:%d; application live { live on; record all;"
                    " record_path %s; } } }\n"
                    % (RTMP_MODULE, self.dir, self.dir, self.port, self.record))
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-e", os.path.join(self.dir, "error.log"),
                                      "-c", conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=_die_with_this_test(os.getpid()))
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return
            except OSError:
                check(self.proc.poll() is None and time.monotonic() < deadline,
                      "nginx did not listen on port %d" % self.port)
                time.sleep(0.05)

    def stop(self):
        """Ends nginx as its user would, so that it finishes the files it records."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def url(self):
        return "rtmp://127.0.0.1:%d/live/%s" % (self.port, KEY)

    def shown(self):
        return "rtmp://127.0.0.1:%d/live/***" % self.port

    def received(self):
        return os.path.join(self.record, KEY + ".flv")


class SrtListener(Receiver):
    """ffmpeg listening for SRT on the loopback, writing what arrives to a file as it is."""

    def __init__(self, case, path):
        super().__init__(case, ["ffmpeg", "srt listener"])
        # SRT runs over UDP.
        self.port = free_port(socket.SOCK_DGRAM)
        self.path = path
        self.proc = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i",
                                      "srt://127.0.0.1:%d?mode=listener" % self.port, "-c", "copy",
                                      "-f", "mpegts", path],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=_die_with_this_test(os.getpid()))
        time.sleep(0.5)
        check(self.proc.poll() is None, "ffmpeg did not listen for SRT")

    def wait(self, timeout=20):
        """Until the stream has ended and ffmpeg has written what came."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()


def check_codecs(path, container, video="h264", sound="aac"):
    info = streams_of(path)
    kinds = {s.get("codec_type"): s.get("codec_name") for s in info["streams"]}
    check(kinds.get("video") == video and kinds.get("audio", sound) == sound,
          "%s carries %s, should be %s and %s" % (path, kinds, video, sound))
    fmt = probe(path).get("format", {})
    check(container in fmt.get("format_name", ""), "%s is not %s: %s" % (path, container, fmt))
    return kinds


def check_starts_at_keyframe(path):
    rc, out, err = run_tool(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=key_frame", "-read_intervals", "%+#1", "-of", "csv=p=0", path])
    check(rc == 0 and [l.strip(",") for l in out.decode().split()][:1] == ["1"],
          "%s does not start at a keyframe: %r %s" % (path, out[:20], err.strip()))


# The core's fixed configuration line prints OUTPUT as it is: a stream OUTPUT's key shows there,
# and only there (the README says so and puts keys in STREAM).
CORE_OUTPUT_LINE = re.compile(r"\]:    OUTPUT: \S+, SCALE: \d+$")


def check_no_key(case, *texts, in_output=False):
    """Nothing printed holds the key: the program's log, the server's, the commands' answers;
    with `in_output`, but the core's line of the OUTPUT it was given."""
    for p in case.programs:
        texts += (p.text("out"), p.text("err"))
    for text in texts:
        shown = [l for l in text.splitlines() if KEY in l and not (in_output and CORE_OUTPUT_LINE.search(l))]
        check(not shown, "the stream key was printed: %s" % shown)


def keep_conf_private(case):
    """A settings file that holds a key and is the user's alone gets no WARN."""
    os.chmod(os.path.join(case.home, ".vorna", "conf"), 0o600)


def warnings(p, about):
    return [m for level, m in p.vorna_lines() if level == "WARN" and about in m]


def check_no_errors(p, *expected):
    """No ERROR or WARN but those that hold one of `expected`."""
    bad = [(level, m) for level, m in p.vorna_lines()
           if level in ("PANIC", "ERROR", "WARN") and not any(e in m for e in expected)]
    check(not bad, "unexpected log lines: %s" % bad)


def case_stream_rtmp_beside_the_file(case):
    """STREAM: each recording goes to its file and to nginx at once, from one encode. Both hold
    the picture, and the beeps in sync with the white frames; the stream is H.264 and AAC in FLV.
    `vorna status` shows where it streams, key hidden; a settings file others may read gets one
    WARN, and the key shows nowhere."""
    case.sound = PulseAudio(case)
    nginx = Nginx(case)
    case.default_conf("FPS = 30\nSTREAM = %s\n" % nginx.url(), audio="program")
    os.chmod(os.path.join(case.home, ".vorna", "conf"), 0o644)
    p = start_controlled(case, [case.program_path("vorna-flashbeep"), "--period", "0.7"],
                         extra_env={"XDG_RUNTIME_DIR": case.sound.dir})
    t0, path, size = p.start_recording()
    p.wait_for("err", r"Vorna streams to " + re.escape(nginx.shown()))
    line = status_of(case, p)
    m = STREAMING.search(line)
    check(m and m.group(1) == nginx.shown(), "vorna status said %r" % line)
    time.sleep(max(0.0, t0 + 8 - time.monotonic()))
    line = status_of(case, p)
    check(STREAMING.search(line) and STREAMING.search(line).group(3) == "0", "vorna status said %r" % line)
    t1, _ = p.stop_recording()
    p.wait_for("err", r"Vorna's stream to %s ended" % re.escape(nginx.shown()))
    check("streaming" not in status_of(case, p), "still streaming after the stop")
    p.quit()
    nginx.stop()

    frames, length = check_recording(path, size, t1 - t0, fps=30)
    _, samples = check_sound_track(path, length, fps=30)
    check_in_sync(path, samples, flash_frames(path))

    received = nginx.received()
    check(os.path.isfile(received), "nginx recorded nothing: %s" % os.listdir(nginx.record))
    check_codecs(received, "flv")
    check_starts_at_keyframe(received)
    got = probe(received)["streams"][0]
    check(int(got.get("nb_read_frames", 0)) >= 0.8 * frames,
          "the stream holds %s frames, the file %d" % (got.get("nb_read_frames"), frames))
    check(len(decode_frames(received, *size)) > 0, "the stream does not decode")
    _, offsets = check_in_sync(received, decode_sound(received, 0), flash_frames(received))
    print("the stream's beeps: %+.0f to %+.0f ms from their white frames" % (min(offsets) * 1000, max(offsets) * 1000))

    check(len(warnings(p, "holds a stream URL")) == 1, "the readable settings file: %s" % p.vorna_lines())
    check_no_key(case, line)
    check_no_errors(p, "holds a stream URL")


def case_stream_srt_output(case):
    """OUTPUT = srt://...: the recording goes live alone, as MPEG-TS with H.264 and AAC, at a
    constant bitrate with a keyframe every 2 s; no file is written."""
    case.sound = PulseAudio(case)
    srt = SrtListener(case, os.path.join(case.root, "srt.ts"))
    case.write_conf("OUTPUT = srt://127.0.0.1:%d?streamid=%s\nFPS = 30\nAUDIO = program\n" % (srt.port, KEY))
    keep_conf_private(case)
    p = start_controlled(case, [case.program_path("vorna-testgl")], extra_env={"XDG_RUNTIME_DIR": case.sound.dir})
    mark = p.count("err")
    p.press("F8")
    p.wait_for("err", r"Vorna streams to srt://127\.0\.0\.1:%d\?\*\*\*" % srt.port, after=mark)
    line = status_of(case, p)
    check(STREAMING.search(line), "vorna status said %r" % line)
    for args, want_rc, want in [(("stream",), 2, "say 'on' or 'off'"), (("stream", "up"), 2, "say 'on' or 'off'"),
                                (("stream", "on", "--pid"), 2, "--pid needs"),
                                (("stream", "on"), 1, "it streams already, to srt://127.0.0.1:%d?***" % srt.port)]:
        rc, out, err = control(case, *args)
        check(rc == want_rc and want in err, "vorna %s: %d %r %r" % (" ".join(args), rc, out, err))
    time.sleep(5)
    p.press("F8")
    p.wait_for("err", r"Vorna's stream to srt://127\.0\.0\.1:%d\?\*\*\* ended" % srt.port, after=mark)
    p.quit()
    srt.wait()
    check(case.recordings() == [], "a file was written: %s" % case.recordings())
    check_codecs(srt.path, "mpegts")
    check_starts_at_keyframe(srt.path)
    frames = decode_frames(srt.path, *TESTGL_SIZE)
    check(len(frames) >= 4 * 30, "the stream holds %d frames" % len(frames))
    rc, out, _ = run_tool(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "frame=key_frame,pts_time", "-of", "csv=p=0", srt.path])
    keys = [float(t) for k, t in (l.split(",")[:2] for l in out.decode().split()) if k == "1"]
    check(len(keys) >= 2 and all(1.9 <= b - a <= 2.1 for a, b in zip(keys, keys[1:])),
          "keyframes at %s, not every 2 s" % keys)
    rc, config_out, config_err = control(case, "config")
    check(rc == 0 and "  OUTPUT = srt://127.0.0.1:%d?***\n" % srt.port in config_out,
          "vorna config: %d %r" % (rc, config_out))
    check_no_key(case, line, config_out, config_err, in_output=True)
    check_no_errors(p)


def case_stream_receiver_lost(case):
    """nginx killed mid-stream and started again: the program draws on at its pace and its file
    is whole; the stream says the loss once and goes on from a keyframe. Then `vorna stream off`
    and `on` stop and start the stream while the recording goes on."""
    nginx = Nginx(case)
    case.default_conf("STREAM = %s\n" % nginx.url())
    keep_conf_private(case)
    p = start_controlled(case, [case.program_path("vorna-testgl")])
    t0, path, size = p.start_recording()
    p.wait_for("err", "Vorna streams to")
    time.sleep(2)
    mark = p.count("err")
    nginx.kill()
    p.wait_for("err", r"the stream to %s was lost" % re.escape(nginx.shown()), timeout=15, after=mark)
    time.sleep(2)
    nginx.start()
    p.wait_for("err", r"the stream to %s goes on, from a keyframe" % re.escape(nginx.shown()), timeout=20,
               after=mark)
    time.sleep(3)
    rc, out, err = control(case, "stream", "off", "--pid", str(p.proc.pid))
    check(rc == 0 and "stopped streaming to " + nginx.shown() in out, "vorna stream off: %d %r %r" % (rc, out, err))
    check("streaming" not in status_of(case, p) and "recording to" in status_of(case, p),
          "after stream off: %s" % status_of(case, p))
    rc, out, err = control(case, "stream", "on")
    check(rc == 0 and "streaming to " + nginx.shown() in out, "vorna stream on: %d %r %r" % (rc, out, err))
    check(STREAMING.search(status_of(case, p)), "after stream on: %s" % status_of(case, p))
    time.sleep(1)
    t1, _ = p.stop_recording()
    p.quit()
    nginx.stop()
    frames, _ = check_recording(path, size, t1 - t0, picture_of=TESTGL_SIZE)
    check(frames >= 0.8 * 30 * (t1 - t0), "the program drew %d frames in %.1f s" % (frames, t1 - t0))
    check(len(warnings(p, "was lost")) == 1, "the loss was said %d times" % len(warnings(p, "was lost")))
    check_codecs(nginx.received(), "flv")
    check_starts_at_keyframe(nginx.received())
    check(len(decode_frames(nginx.received(), *size)) >= 30, "the stream after the loss holds too little")
    check_no_key(case, out, err)
    check_no_errors(p, "was lost")


def case_stream_rides_on_the_replay_buffer(case):
    """With REPLAY, a recording rides on the buffer's encoder, and so does its stream: it starts
    with F8 and ends with it, the buffer goes on, and a save still writes its clip."""
    nginx = Nginx(case)
    case.default_conf("REPLAY = 30\nSTREAM = %s\n" % nginx.url())
    keep_conf_private(case)
    p = start_controlled(case, [case.program_path("vorna-testgl")])
    p.wait_for("err", "Vorna keeps the last")
    check("streaming" not in status_of(case, p), "streaming before a recording: %s" % status_of(case, p))
    t0, path, size = p.start_recording()
    p.wait_for("err", "Vorna streams to " + re.escape(nginx.shown()))
    check(STREAMING.search(status_of(case, p)), "vorna status said %r" % status_of(case, p))
    time.sleep(max(0.0, t0 + 5 - time.monotonic()))
    t1, _ = p.stop_recording()
    p.wait_for("err", r"Vorna's stream to %s ended" % re.escape(nginx.shown()))
    check("streaming" not in status_of(case, p), "still streaming: %s" % status_of(case, p))
    rc, out, err = control(case, "save")
    check(rc == 0 and out.strip(), "vorna save: %d %r %r" % (rc, out, err))
    p.quit()
    nginx.stop()
    check_recording(path, size, t1 - t0, picture_of=TESTGL_SIZE)
    check_codecs(nginx.received(), "flv")
    check_starts_at_keyframe(nginx.received())
    check(len(decode_frames(nginx.received(), *size)) >= 3 * 30, "the stream holds too little")
    check_no_key(case, out, err)
    check_no_errors(p)


def case_stream_receiver_never_reads(case):
    """A receiver that takes the connection and never reads a byte: the program and its file go
    on as without a stream, the stop and `vorna status` answer at once, and the stream leaves
    out what it cannot send, said once."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except socket.timeout:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    try:
        port = listener.getsockname()[1]
        case.default_conf("STREAM = rtmp://127.0.0.1:%d/live/%s\n" % (port, KEY))
        keep_conf_private(case)
        p = start_controlled(case, [case.program_path("vorna-testgl")])
        t0, path, size = p.start_recording()
        time.sleep(10)
        asked = time.monotonic()
        status_of(case, p)
        check(time.monotonic() - asked < 2, "vorna status took %.1f s" % (time.monotonic() - asked))
        t1, _ = p.stop_recording(timeout=10)
        check(time.monotonic() - t1 < 8, "the stop took %.1f s" % (time.monotonic() - t1))
        p.quit()
    finally:
        stop.set()
        t.join()
        for s in held:
            s.close()
        listener.close()
    frames, _ = check_recording(path, size, t1 - t0, picture_of=TESTGL_SIZE)
    check(frames >= 0.8 * 30 * (t1 - t0), "the program drew %d frames in %.1f s" % (frames, t1 - t0))
    said = warnings(p, "cannot be reached") + warnings(p, "was lost") + warnings(p, "cannot keep up")
    check(1 <= len(said) <= 3 and len(warnings(p, "cannot keep up")) <= 1, "what was said: %s" % said)
    check_no_key(case)
    check_no_errors(p, "cannot be reached", "was lost", "cannot keep up")


CASES = {
    "stream-rtmp-beside-the-file": case_stream_rtmp_beside_the_file,
    "stream-srt-output": case_stream_srt_output,
    "stream-receiver-lost": case_stream_receiver_lost,
    "stream-rides-on-the-replay-buffer": case_stream_rides_on_the_replay_buffer,
    "stream-receiver-never-reads": case_stream_receiver_never_reads,
}

# The beeps against their white frames, in the file and in what nginx received.
ALONE = {"stream-rtmp-beside-the-file"}
