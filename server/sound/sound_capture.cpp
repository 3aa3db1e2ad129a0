#include "sound/sound_capture.h"

#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <list>
#include <map>

#include "base/clock.h"
#include "base/log.h"
#include "sound/process_tree.h"

namespace server {
namespace {

constexpr int64_t kFrameBytes = sizeof(float) * kSoundChannels;
// Fragments of 10 ms: the samples reach the time line soon after they are played.
constexpr uint32_t kFragmentBytes = uint32_t(kSoundRate / 100 * kFrameBytes);
// The recording starts once the connection stands or has failed, and the program waits for that
// start at its hotkey press: a server that does not answer costs at most this.
constexpr pa_usec_t kConnectTimeoutUs = 1000000;
// How often the program's tree is looked over for sound devices it plays to past the server.
constexpr pa_usec_t kBypassCheckUs = 2000000;
constexpr pa_usec_t kQuietCheckUs = 50000;
// Sound a sink holds back longer than this is heard after the sync window's late edge.
constexpr pa_usec_t kHeldBackUs = 100000;

// See onMonitoredSink.
bool mixesTooFarAhead(const pa_sink_info &info) {
    return info.driver && strcmp(info.driver, "module-null-sink.c") == 0 && PA_SINK_IS_OPENED(info.state) &&
           info.latency > info.configured_latency + kHeldBackUs;
}

struct Stream {
    SoundCapture::Impl *owner = nullptr;
    pa_stream *stream = nullptr;
    SoundTimeline *track = nullptr;
    uint32_t sinkInput = PA_INVALID_INDEX;  // the playback stream it monitors, if any
    uint32_t sink = PA_INVALID_INDEX;       // and the sink whose monitor carries it
    bool monitor = false;                   // of a sink or a sink input, not a real source
    const char *what = "";                  // for the WARN line
    const char *advice = "";                // what to do, for the same line
    SoundPlacement placement;
};

}  // namespace

struct SoundCapture::Impl {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    SoundSettings settings;
    int64_t startNs = 0;
    SoundTimeline *program = nullptr;
    SoundTimeline *microphone = nullptr;
    uint32_t verbosity = kDefaultVerbosity;
    bool ready = false;
    bool timedOut = false;
    bool saidGone = false;
    bool saidStreamFailed = false;
    pa_time_event *bypassCheck = nullptr;
    pa_time_event *quietCheck = nullptr;
    std::map<pa_stream *, std::unique_ptr<Stream>> streams;

    ~Impl() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (bypassCheck) pa_threaded_mainloop_get_api(loop)->time_free(bypassCheck);
        if (quietCheck) pa_threaded_mainloop_get_api(loop)->time_free(quietCheck);
        for (auto &entry : streams) {
            entry.second->placement.settle(entry.second->track);
            pa_stream_set_read_callback(entry.first, nullptr, nullptr);
            pa_stream_set_state_callback(entry.first, nullptr, nullptr);
            pa_stream_disconnect(entry.first);
            pa_stream_unref(entry.first);
        }
        streams.clear();
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

    static void onRead(pa_stream *p, size_t, void *userdata) {
        Stream &s = *static_cast<Stream *>(userdata);
        for (;;) {
            const void *data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(p, &data, &bytes) < 0 || bytes == 0) return;
            // A monitor's samples arrive as the sink mixes them, which is when the program handed
            // them over, give or take a fragment: what waits in our buffer is all the delay there
            // is. The latency the server reports for a monitor adds the sink's own latency (how
            // far ahead it mixes), half a second on a null sink, which the program never waited
            // for. A real source's latency is how long ago the first sample not read yet was
            // taken, and that is used as it is.
            int64_t lateNs = 0;
            pa_usec_t latency = 0;
            int negative = 0;
            if (s.monitor) {
                lateNs = int64_t(pa_stream_readable_size(p)) * 1000000000 / (kFrameBytes * kSoundRate);
            } else if (pa_stream_get_latency(p, &latency, &negative) == 0) {
                lateNs = int64_t(latency) * 1000 * (negative ? -1 : 1);
            }
            const int64_t byClock = (monotonicNs() - lateNs - s.owner->startNs) * kSoundRate / 1000000000;
            s.placement.place(s.track, static_cast<const float *>(data), int64_t(bytes) / kFrameBytes, byClock);
            pa_stream_drop(p);
        }
    }

    static void onStreamState(pa_stream *p, void *userdata) {
        Stream &s = *static_cast<Stream *>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(p);
        if (state == PA_STREAM_READY && s.monitor) {
            pa_operation *op = pa_context_get_source_info_by_index(s.owner->context, pa_stream_get_device_index(p),
                                                                   onMonitorSource, s.owner);
            if (op) pa_operation_unref(op);
        }
        if (state == PA_STREAM_FAILED) s.owner->failed(p);
    }

    static void onMonitorSource(pa_context *c, const pa_source_info *info, int eol, void *userdata) {
        if (eol || !info || info->monitor_of_sink == PA_INVALID_INDEX) return;
        pa_operation *op = pa_context_get_sink_info_by_index(c, info->monitor_of_sink, onMonitoredSink, userdata);
        if (op) pa_operation_unref(op);
    }

    // PulseAudio's null sink mixes in blocks as long as the shortest latency its streams ask
    // for, two seconds when none asks, and takes a shorter one up only once the block it
    // mixed runs out; a rewind reaches back no further than the new, short block. Until then
    // a stream's sound waits in its buffer: a program that starts on an idle null sink is
    // heard, and monitored, up to two seconds late, its first sounds piled up at the block's
    // end. A null sink that has mixed further ahead than its streams ask (ours asks for a
    // fragment) is suspended and resumed at once: it starts mixing anew from now, and the
    // sound waiting in its streams comes out as it was played. It plays to no device, and
    // nothing on it is lost: what it mixed ahead was taken from its streams already.
    static void onMonitoredSink(pa_context *c, const pa_sink_info *info, int eol, void *userdata) {
        Impl &impl = *static_cast<Impl *>(userdata);
        if (eol || !info || !mixesTooFarAhead(*info)) return;
        serverLog(impl.verbosity, LogDebug,
                  "vornaRecorder(): the sink %s has mixed %.2f s ahead where its streams ask for %.3f s, so it starts "
                  "mixing anew\n",
                  printable(info->name ? info->name : "").c_str(), double(info->latency) / 1e6,
                  double(info->configured_latency) / 1e6);
        for (int suspend : {1, 0}) {
            pa_operation *op = pa_context_suspend_sink_by_index(c, info->index, suspend, nullptr, nullptr);
            if (op) pa_operation_unref(op);
        }
    }

    // A stream that cannot go on: its track is silent from here. A monitored playback stream
    // that ends takes its monitor with it, and a server that went away said so already: neither
    // is worth a line of its own.
    void failed(pa_stream *p) {
        auto found = streams.find(p);
        if (found == streams.end()) return;
        const Stream &s = *found->second;
        if (s.sinkInput == PA_INVALID_INDEX && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && !saidStreamFailed) {
            saidStreamFailed = true;
            serverLog(verbosity, LogWarn,
                      "vornaRecorder(): recording %s from the sound server failed (%s), so its track is silent from "
                      "here on%s\n",
                      s.what, pa_strerror(pa_context_errno(context)), s.advice);
        }
        forget(p);
    }

    void forget(pa_stream *p) {
        auto found = streams.find(p);
        if (found == streams.end()) return;
        found->second->placement.settle(found->second->track);
        pa_stream_set_read_callback(p, nullptr, nullptr);
        pa_stream_set_state_callback(p, nullptr, nullptr);
        pa_stream_disconnect(p);
        pa_stream_unref(p);
        streams.erase(found);
    }

    // The stream, or null when it could not be made.
    Stream *open(const char *device, bool monitor, uint32_t sinkInput, SoundTimeline *track, const char *what,
                 const char *advice = "") {
        static const pa_sample_spec kSpec = {PA_SAMPLE_FLOAT32NE, kSoundRate, kSoundChannels};
        pa_stream *p = pa_stream_new(context, "Vorna recording", &kSpec, nullptr);
        if (!p) return nullptr;
        auto s = std::make_unique<Stream>();
        Stream *made = s.get();
        s->owner = this;
        s->stream = p;
        s->track = track;
        s->sinkInput = sinkInput;
        s->monitor = monitor;
        s->what = what;
        s->advice = advice;
        if (sinkInput != PA_INVALID_INDEX) pa_stream_set_monitor_stream(p, sinkInput);
        pa_stream_set_read_callback(p, onRead, s.get());
        pa_stream_set_state_callback(p, onStreamState, s.get());
        pa_buffer_attr attr;
        memset(&attr, 0xff, sizeof attr);
        attr.fragsize = kFragmentBytes;
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                             PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
        streams.emplace(p, std::move(s));
        if (pa_stream_connect_record(p, device, &attr, flags) < 0) {
            failed(p);
            return nullptr;
        }
        return made;
    }

    Stream *monitorOf(uint32_t sinkInput) const {
        for (const auto &entry : streams)
            if (entry.second->sinkInput == sinkInput) return entry.second.get();
        return nullptr;
    }

    // A sink input's monitor is recorded from the monitor source of the sink it plays to. The
    // lookup of that sink is the Impl's until it answers: an operation cancelled by the
    // disconnection at the end never calls back, not even to say it is over.
    struct SinkLookup {
        Impl *impl;
        uint32_t sinkInput;
    };
    std::list<SinkLookup> lookups;

    void finished(const SinkLookup *lookup) {
        lookups.remove_if([lookup](const SinkLookup &l) { return &l == lookup; });
    }

    static void onSink(pa_context *, const pa_sink_info *info, int eol, void *userdata) {
        const auto *lookup = static_cast<const SinkLookup *>(userdata);
        Impl &impl = *lookup->impl;
        if (eol) {
            impl.finished(lookup);
            return;
        }
        if (info && info->monitor_source_name && !impl.monitorOf(lookup->sinkInput))
            if (Stream *made =
                    impl.open(info->monitor_source_name, true, lookup->sinkInput, impl.program, "the program's sound"))
                made->sink = info->index;
    }

    static void onSinkInput(pa_context *c, const pa_sink_input_info *info, int eol, void *userdata) {
        Impl &impl = *static_cast<Impl *>(userdata);
        if (eol || !info) return;
        const char *pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!pid || !descendsFrom(atoi(pid), impl.settings.programPid)) return;
        // A stream moved to another sink (by the user, or as its device went) takes its monitor
        // from the new sink's monitor source. PulseAudio ends the old one at the move; PipeWire
        // may not, so it is let go here either way.
        if (Stream *monitor = impl.monitorOf(info->index)) {
            if (monitor->sink == info->sink) return;
            impl.forget(monitor->stream);
        }
        impl.lookups.push_back({&impl, info->index});
        pa_operation *op = pa_context_get_sink_info_by_index(c, info->sink, onSink, &impl.lookups.back());
        if (op)
            pa_operation_unref(op);
        else
            impl.lookups.pop_back();
    }

    static void onEvent(pa_context *c, pa_subscription_event_type_t type, uint32_t index, void *userdata) {
        Impl &impl = *static_cast<Impl *>(userdata);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            pa_operation *op = pa_context_get_sink_input_info(c, index, onSinkInput, &impl);
            if (op) pa_operation_unref(op);
        } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            for (auto &entry : impl.streams)
                if (entry.second->sinkInput == index) {
                    impl.forget(entry.first);
                    break;
                }
        }
    }

    static void onContextState(pa_context *c, void *userdata) {
        Impl &impl = *static_cast<Impl *>(userdata);
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY) impl.ready = true;
        if (impl.ready && !PA_CONTEXT_IS_GOOD(state) && !impl.saidGone) {
            impl.saidGone = true;
            serverLog(impl.verbosity, LogWarn,
                      "vornaRecorder(): the sound server went away (%s), so the recording is silent from here on\n",
                      pa_strerror(pa_context_errno(c)));
        }
        pa_threaded_mainloop_signal(impl.loop, 0);
    }

    // The sound server never hears of what a program plays to a device directly, so the
    // program's tree is looked over for such devices, until one is found.
    static void onBypassCheck(pa_mainloop_api *, pa_time_event *event, const struct timeval *, void *userdata) {
        Impl &impl = *static_cast<Impl *>(userdata);
        HeldDevice held;
        if (!findPlaybackDevice(impl.settings.programPid, &held)) {
            pa_context_rttime_restart(impl.context, event, pa_rtclock_now() + kBypassCheckUs);
            return;
        }
        serverLog(impl.verbosity, LogWarn, "%s\n", playsPastTheServer(held).c_str());
    }

    // What a stream holds back after a late fragment is placed by the clock if nothing follows.
    static void onQuietCheck(pa_mainloop_api *, pa_time_event *event, const struct timeval *, void *userdata) {
        Impl &impl = *static_cast<Impl *>(userdata);
        for (auto &entry : impl.streams) {
            Stream &s = *entry.second;
            s.placement.settleQuiet(s.track, (monotonicNs() - impl.startNs) * kSoundRate / 1000000000);
        }
        pa_context_rttime_restart(impl.context, event, pa_rtclock_now() + kQuietCheckUs);
    }

    static void onTimeout(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
        Impl &impl = *static_cast<Impl *>(userdata);
        impl.timedOut = true;
        pa_threaded_mainloop_signal(impl.loop, 0);
    }

    // Under the loop's lock. Empty when connected, else why not.
    std::string connect() {
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return pa_strerror(pa_context_errno(context));
        pa_time_event *timer = pa_context_rttime_new(context, pa_rtclock_now() + kConnectTimeoutUs, onTimeout, this);
        while (!ready && !timedOut && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            pa_threaded_mainloop_wait(loop);
        if (timer) pa_threaded_mainloop_get_api(loop)->time_free(timer);
        if (ready) return {};
        if (timedOut) return "it did not answer within a second";
        return pa_strerror(pa_context_errno(context));
    }

    void startStreams() {
        if (program && settings.audio == wire::Audio::Desktop) {
            open("@DEFAULT_MONITOR@", true, PA_INVALID_INDEX, program, "the desktop's sound");
        } else if (program) {
            pa_context_set_subscribe_callback(context, onEvent, this);
            pa_operation *op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
            if (op) pa_operation_unref(op);
            op = pa_context_get_sink_input_info_list(context, onSinkInput, this);
            if (op) pa_operation_unref(op);
        }
        quietCheck = pa_context_rttime_new(context, pa_rtclock_now() + kQuietCheckUs, onQuietCheck, this);
        if (program && settings.programPid > 0)
            bypassCheck = pa_context_rttime_new(context, pa_rtclock_now(), onBypassCheck, this);
        if (microphone) {
            const char *device = settings.microphone == "default" ? nullptr : settings.microphone.c_str();
            open(device, false, PA_INVALID_INDEX, microphone, "the microphone",
                 "; MICROPHONE takes a name that 'pactl list short sources' lists, or default");
        }
    }
};

std::string playsPastTheServer(const HeldDevice &held) {
    return formatText(
        "vornaRecorder(): %s (pid %d) plays to %s directly, past the sound server, so that sound is not recorded; "
        "have the program play through PulseAudio or PipeWire (ALSA's default or pulse device, or "
        "SDL_AUDIODRIVER=pulse)",
        printable(held.name).c_str(), held.pid, printable(held.device).c_str());
}

SoundCapture::SoundCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SoundCapture::~SoundCapture() = default;

std::unique_ptr<SoundCapture> SoundCapture::start(const SoundSettings &settings, int64_t startTimeNs,
                                                  SoundTimeline *program, SoundTimeline *microphone, uint32_t verbosity,
                                                  std::string *warning) {
    if (!program && !microphone) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    impl->startNs = startTimeNs;
    impl->program = program;
    impl->microphone = microphone;
    impl->verbosity = verbosity;
    impl->loop = pa_threaded_mainloop_new();
    if (!impl->loop) {
        *warning = "cannot set up a sound server connection";
        return nullptr;
    }
    impl->context = pa_context_new(pa_threaded_mainloop_get_api(impl->loop), "Vorna");
    if (!impl->context || pa_threaded_mainloop_start(impl->loop) < 0) {
        *warning = "cannot set up a sound server connection";
        return nullptr;
    }
    pa_threaded_mainloop_set_name(impl->loop, "vorna-sound");
    pa_threaded_mainloop_lock(impl->loop);
    pa_context_set_state_callback(impl->context, Impl::onContextState, impl.get());
    const std::string why = impl->connect();
    if (why.empty()) impl->startStreams();
    pa_threaded_mainloop_unlock(impl->loop);
    if (!why.empty()) {
        *warning = "no sound server to record from (" + why + ")";
        return nullptr;
    }
    return std::unique_ptr<SoundCapture>(new SoundCapture(std::move(impl)));
}

}  // namespace server
