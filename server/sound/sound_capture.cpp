#include "sound/sound_capture.h"

#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <list>
#include <map>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "sound/process_tree.h"
#include "sound/sound_source.h"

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

struct Track;

struct Stream {
    SoundCapture::Impl *owner = nullptr;
    pa_stream *stream = nullptr;
    Track *track = nullptr;
    const SoundSource *source = nullptr;
    uint32_t sinkInput = PA_INVALID_INDEX;  // the playback stream it monitors, if any
    uint32_t sink = PA_INVALID_INDEX;       // and the sink whose monitor carries it
    bool monitor = false;                   // of a sink or a sink input, not a real source
    SoundPlacement placement;
};

// A device source of a track, and the stream that records it once it is found.
struct Device {
    Track *track = nullptr;
    const SoundSource *source = nullptr;
    Stream *stream = nullptr;
    bool lookingUp = false;
    bool saidMissing = false;
};

struct Track {
    SoundTimeline *timeline = nullptr;
    std::vector<std::unique_ptr<SoundSource>> sources;
    bool claimedAny = false;  // a stream source of it has taken a stream
};

}  // namespace

struct SoundCapture::Impl {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    SoundSettings settings;
    int64_t startNs = 0;
    std::list<Track> tracks;
    std::list<Device> devices;
    uint32_t verbosity = kDefaultVerbosity;
    bool ready = false;
    bool timedOut = false;
    bool saidGone = false;
    bool saidStreamFailed = false;
    bool saidUnplaced = false;
    pa_time_event *bypassCheck = nullptr;
    pa_time_event *quietCheck = nullptr;
    std::map<pa_stream *, std::unique_ptr<Stream>> streams;

    ~Impl() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (bypassCheck) pa_threaded_mainloop_get_api(loop)->time_free(bypassCheck);
        if (quietCheck) pa_threaded_mainloop_get_api(loop)->time_free(quietCheck);
        for (auto &entry : streams) {
            entry.second->placement.settle(entry.second->track->timeline);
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
            s.placement.place(s.track->timeline, static_cast<const float *>(data), int64_t(bytes) / kFrameBytes,
                              byClock);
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
    // that ends takes its monitor with it, a device looked up by name that goes is followed
    // until it comes back, and a server that went away said so already: none of them is worth
    // a line of its own.
    void failed(pa_stream *p) {
        auto found = streams.find(p);
        if (found == streams.end()) return;
        const Stream &s = *found->second;
        if (s.sinkInput == PA_INVALID_INDEX && !s.source->looksUp() &&
            PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && !saidStreamFailed) {
            saidStreamFailed = true;
            serverLog(verbosity, LogWarn,
                      "vornaRecorder(): recording %s from the sound server failed (%s), so its track is silent from "
                      "here on%s\n",
                      s.source->what().c_str(), pa_strerror(pa_context_errno(context)), s.source->advice().c_str());
        }
        forget(p);
    }

    void forget(pa_stream *p) {
        auto found = streams.find(p);
        if (found == streams.end()) return;
        found->second->placement.settle(found->second->track->timeline);
        for (Device &d : devices)
            if (d.stream == found->second.get()) d.stream = nullptr;
        pa_stream_set_read_callback(p, nullptr, nullptr);
        pa_stream_set_state_callback(p, nullptr, nullptr);
        pa_stream_disconnect(p);
        pa_stream_unref(p);
        streams.erase(found);
    }

    // The stream, or null when it could not be made. `device` null: the default source.
    Stream *open(const char *device, bool monitor, uint32_t sinkInput, Track *track, const SoundSource *source) {
        static const pa_sample_spec kFormat = {PA_SAMPLE_FLOAT32NE, kSoundRate, kSoundChannels};
        pa_stream *p = pa_stream_new(context, "Vorna recording", &kFormat, nullptr);
        if (!p) return nullptr;
        auto s = std::make_unique<Stream>();
        Stream *made = s.get();
        s->owner = this;
        s->stream = p;
        s->track = track;
        s->source = source;
        s->sinkInput = sinkInput;
        s->monitor = monitor;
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

    Stream *monitorOf(uint32_t sinkInput, const Track *track) const {
        for (const auto &entry : streams)
            if (entry.second->sinkInput == sinkInput && entry.second->track == track) return entry.second.get();
        return nullptr;
    }

    // A sink input's monitor is recorded from the monitor source of the sink it plays to. The
    // lookup of that sink is the Impl's until it answers: an operation cancelled by the
    // disconnection at the end never calls back, not even to say it is over.
    struct SinkLookup {
        Impl *impl;
        uint32_t sinkInput;
        Track *track;
        const SoundSource *source;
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
        if (info && info->monitor_source_name && !impl.monitorOf(lookup->sinkInput, lookup->track))
            if (Stream *made =
                    impl.open(info->monitor_source_name, true, lookup->sinkInput, lookup->track, lookup->source))
                made->sink = info->index;
    }

    static PlaybackStream describe(const pa_sink_input_info &info) {
        PlaybackStream out;
        auto text = [&info](const char *key) {
            const char *value = pa_proplist_gets(info.proplist, key);
            return std::string(value ? value : "");
        };
        out.index = info.index;
        out.pid = atoi(text(PA_PROP_APPLICATION_PROCESS_ID).c_str());
        out.binary = text(PA_PROP_APPLICATION_PROCESS_BINARY);
        out.name = text(PA_PROP_APPLICATION_NAME);
        out.vornaId = text(wire::kSoundIdProperty);
        out.streamName = text(PA_PROP_MEDIA_NAME);
        return out;
    }

    static void onSinkInput(pa_context *c, const pa_sink_input_info *info, int eol, void *userdata) {
        Impl &impl = *static_cast<Impl *>(userdata);
        if (eol || !info) return;
        const PlaybackStream stream = describe(*info);
        bool claimed = false;
        for (Track &track : impl.tracks) {
            const SoundSource *source = nullptr;
            for (const auto &candidate : track.sources)
                if (candidate->takes() == SoundSource::Takes::Streams && candidate->claims(stream)) {
                    source = candidate.get();
                    break;
                }
            if (!source) continue;
            claimed = true;
            track.claimedAny = true;
            // A stream moved to another sink (by the user, or as its device went) takes its
            // monitor from the new sink's monitor source. PulseAudio ends the old one at the
            // move; PipeWire may not, so it is let go here either way.
            if (Stream *monitor = impl.monitorOf(info->index, &track)) {
                if (monitor->sink == info->sink) continue;
                impl.forget(monitor->stream);
            }
            impl.lookups.push_back({&impl, info->index, &track, source});
            pa_operation *op = pa_context_get_sink_info_by_index(c, info->sink, onSink, &impl.lookups.back());
            if (op)
                pa_operation_unref(op);
            else
                impl.lookups.pop_back();
        }
        if (!claimed) impl.unplaced(stream);
    }

    // Sound plays that no source took while a track that takes the program's streams has found
    // none: if its process is not the one its id names here, it runs with process ids of its
    // own and may well be the program, out of reach.
    void unplaced(const PlaybackStream &stream) {
        if (saidUnplaced || stream.pid <= 0 || !looksNamespaced(stream.pid, stream.binary)) return;
        for (const Track &track : tracks) {
            if (track.claimedAny) continue;
            for (const auto &source : track.sources) {
                if (!source->isProgram()) continue;
                saidUnplaced = true;
                serverLog(verbosity, LogWarn,
                          "vornaRecorder(): %s (its pid %d in a sandbox of its own) plays sound that Vorna cannot "
                          "place, while the program's track has found no stream; if it is the program, start it "
                          "through 'vorna run' inside the sandbox too, or record it with AUDIO = app:%s\n",
                          printable(stream.binary.empty() ? stream.name : stream.binary).c_str(), stream.pid,
                          printable(stream.binary.empty() ? stream.name : stream.binary).c_str());
                return;
            }
        }
    }

    // device:NAME: a sink of that name is recorded through its monitor, else a source of that
    // name as it is; neither there yet, the track waits for one to appear.
    struct DeviceLookup {
        Impl *impl;
        Device *device;
        bool sinkDone;
        bool found;
    };
    std::list<DeviceLookup> deviceLookups;

    void lookUp(Device &d) {
        if (d.stream || d.lookingUp) return;
        d.lookingUp = true;
        deviceLookups.push_back({this, &d, false, false});
        pa_operation *op =
            pa_context_get_sink_info_by_name(context, d.source->device().c_str(), onDeviceSink, &deviceLookups.back());
        if (op) {
            pa_operation_unref(op);
        } else {
            deviceLookups.pop_back();
            d.lookingUp = false;
        }
    }

    void deviceFound(DeviceLookup *lookup, const char *name, bool monitor) {
        Device &d = *lookup->device;
        lookup->found = true;
        if (d.stream) return;
        d.stream = open(name, monitor, PA_INVALID_INDEX, d.track, d.source);
        serverLog(verbosity, LogInfo, "vornaRecorder(): %s found: its track records %s\n", d.source->title().c_str(),
                  printable(name).c_str());
    }

    void deviceDone(DeviceLookup *lookup) {
        Device &d = *lookup->device;
        d.lookingUp = false;
        if (!lookup->found && !d.saidMissing) {
            d.saidMissing = true;
            serverLog(verbosity, LogWarn,
                      "vornaRecorder(): AUDIO = %s names no sink or source of the sound server, so its track is "
                      "silent until one of that name appears%s\n",
                      printable(d.source->title()).c_str(), d.source->advice().c_str());
        }
        deviceLookups.remove_if([lookup](const DeviceLookup &l) { return &l == lookup; });
    }

    static void onDeviceSink(pa_context *c, const pa_sink_info *info, int eol, void *userdata) {
        auto *lookup = static_cast<DeviceLookup *>(userdata);
        Impl &impl = *lookup->impl;
        if (!eol && info && info->monitor_source_name) impl.deviceFound(lookup, info->monitor_source_name, true);
        if (eol == 0 || lookup->sinkDone) return;
        lookup->sinkDone = true;
        if (lookup->found) return impl.deviceDone(lookup);
        pa_operation *op =
            pa_context_get_source_info_by_name(c, lookup->device->source->device().c_str(), onDeviceSource, lookup);
        if (op)
            pa_operation_unref(op);
        else
            impl.deviceDone(lookup);
    }

    static void onDeviceSource(pa_context *, const pa_source_info *info, int eol, void *userdata) {
        auto *lookup = static_cast<DeviceLookup *>(userdata);
        Impl &impl = *lookup->impl;
        if (!eol && info && info->name) impl.deviceFound(lookup, info->name, info->monitor_of_sink != PA_INVALID_INDEX);
        if (eol) impl.deviceDone(lookup);
    }

    static void onEvent(pa_context *c, pa_subscription_event_type_t type, uint32_t index, void *userdata) {
        Impl &impl = *static_cast<Impl *>(userdata);
        const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            if (kind == PA_SUBSCRIPTION_EVENT_NEW)
                for (Device &d : impl.devices)
                    if (d.source->looksUp()) impl.lookUp(d);
            return;
        }
        if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            pa_operation *op = pa_context_get_sink_input_info(c, index, onSinkInput, &impl);
            if (op) pa_operation_unref(op);
        } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            std::vector<pa_stream *> gone;
            for (auto &entry : impl.streams)
                if (entry.second->sinkInput == index) gone.push_back(entry.first);
            for (pa_stream *p : gone) impl.forget(p);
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
            s.placement.settleQuiet(s.track->timeline, (monotonicNs() - impl.startNs) * kSoundRate / 1000000000);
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
        bool streamSources = false, lookUps = false, program = false;
        size_t number = 0;
        for (Track &track : tracks) {
            std::string follows;
            for (const auto &source : track.sources) {
                follows += (follows.empty() ? "" : ", ") + source->what();
                if (source->isProgram()) program = true;
                if (source->takes() == SoundSource::Takes::Streams) {
                    streamSources = true;
                    continue;
                }
                devices.push_back({&track, source.get()});
                lookUps = lookUps || source->looksUp();
            }
            serverLog(verbosity, LogInfo, "vornaRecorder(): sound track %zu, %s, follows %s\n", ++number,
                      printable(trackTitleOf(track)).c_str(), printable(follows).c_str());
        }
        pa_subscription_mask_t mask = PA_SUBSCRIPTION_MASK_NULL;
        if (streamSources) mask = pa_subscription_mask_t(mask | PA_SUBSCRIPTION_MASK_SINK_INPUT);
        if (lookUps) mask = pa_subscription_mask_t(mask | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
        if (mask != PA_SUBSCRIPTION_MASK_NULL) {
            pa_context_set_subscribe_callback(context, onEvent, this);
            pa_operation *op = pa_context_subscribe(context, mask, nullptr, nullptr);
            if (op) pa_operation_unref(op);
        }
        if (streamSources) {
            pa_operation *op = pa_context_get_sink_input_info_list(context, onSinkInput, this);
            if (op) pa_operation_unref(op);
        }
        quietCheck = pa_context_rttime_new(context, pa_rtclock_now() + kQuietCheckUs, onQuietCheck, this);
        if (program && settings.programPid > 0)
            bypassCheck = pa_context_rttime_new(context, pa_rtclock_now(), onBypassCheck, this);
        for (Device &d : devices) {
            if (d.source->looksUp()) {
                lookUp(d);
                continue;
            }
            const std::string name = d.source->device();
            d.stream =
                open(name.empty() ? nullptr : name.c_str(), d.source->isMonitor(), PA_INVALID_INDEX, d.track, d.source);
        }
    }

    static std::string trackTitleOf(const Track &track) {
        std::string title;
        for (const auto &source : track.sources) title += (title.empty() ? "" : " + ") + source->title();
        return title;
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
                                                  const std::vector<SoundTimeline *> &tracks, uint32_t verbosity,
                                                  std::string *warning) {
    if (tracks.empty()) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    impl->startNs = startTimeNs;
    for (size_t i = 0; i < tracks.size() && i < settings.tracks.size(); ++i) {
        impl->tracks.emplace_back();
        impl->tracks.back().timeline = tracks[i];
        for (const SoundSourceChoice &choice : settings.tracks[i])
            impl->tracks.back().sources.push_back(makeSoundSource(choice, settings.programPid, settings.programName));
    }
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
