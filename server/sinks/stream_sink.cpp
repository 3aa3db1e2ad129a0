/*
 * Carries the pipeline's packets to a live receiver on a thread of the sink's own. The worker's
 * video() and sound() calls only take a reference to each packet, queue it in a StreamQueue under
 * lock_ and wake the thread. run() connects, pops items and hands them to send(), which writes
 * each picture one packet late so the next one gives its duration, and decodes the Opus sound into
 * a sample FIFO that feeds an AAC encoder. A failed send drops the Connection and empties the
 * queue so the next connection starts at a keyframe, then retries with doubling waits. finish()
 * sets the end flags and a deadline and joins the thread, whose last disconnect writes the trailer
 * unless the sink was aborted.
 */
#include "sinks/stream_sink.h"

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "sound/sound_timeline.h"
#include "stream_url.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace server {
namespace {

// Nanoseconds in a millisecond: monotonicNs() values divided by it give milliseconds, and
// millisecond settings multiplied by it give nanoseconds.
constexpr int64_t kMs = 1000000;
// How long the end waits for what is queued to go out.
constexpr int64_t kFinishMs = 2000;
// Video arrives in milliseconds from time zero and sound in samples at kSoundRate; the streams
// start with these time bases, and packets are rescaled to whatever time base the muxer settles on
// in its header.
constexpr AVRational kVideoTimeBase{1, 1000};
constexpr AVRational kSoundTimeBase{1, kSoundRate};

// FFmpeg's protocols print their URL in their own error lines, key and all: a process that
// streams keeps them out of its output, and the sink says in its own words what went wrong.
void quietProtocols(void *context, int level, const char *format, va_list arguments) {
    // A log line's context, when there is one, starts with a pointer to its AVClass, whose class
    // name tells a protocol's lines from the rest.
    if (context) {
        const AVClass *of = *static_cast<const AVClass *const *>(context);
        if (of && of->class_name &&
            (strcmp(of->class_name, "URLContext") == 0 || strcmp(of->class_name, "AVIOContext") == 0))
            return;
    }
    // Every other line goes to FFmpeg's own printer unchanged.
    av_log_default_callback(context, level, format, arguments);
}

void keepKeysOutOfFfmpegLines() {
    // The log callback is process-wide, so call_once sets it a single time however many sinks
    // open, from whatever threads.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(quietProtocols); });
}

struct ParametersFree {
    // avcodec_parameters_free takes the pointer's address and nulls it, so the deleter frees
    // through a local copy.
    void operator()(AVCodecParameters *p) const { avcodec_parameters_free(&p); }
};

}  // namespace

std::string shownStreamUrl(const std::string &url) {
    // The key-hiding routine writes into a buffer 16 bytes longer than the URL; the result is cut
    // at its first NUL and passed through printable() before any line shows it.
    std::string shown(url.size() + 16, '\0');
    streamurl::hideStreamKey(url.c_str(), &shown[0], shown.size());
    shown.resize(strlen(shown.c_str()));
    return printable(shown);
}

bool StreamQueue::push(PacketPtr packet, int track, bool offline) {
    // Only a video packet can be a keyframe, so a sound item never ends a drop or a wait.
    const bool keyframe = track < 0 && (packet->flags & AV_PKT_FLAG_KEY);
    // Nothing is sent meanwhile: what waits is only ever the group a connection would start with.
    if (offline && keyframe) {
        // Offline, a keyframe throws away everything queued before it, so a new connection gets
        // only the latest group: with five packets queued and a keyframe arriving, the queue then
        // holds just that keyframe.
        items_.clear();
        bytes_ = 0;
        dropping_ = false;
    }
    // Clamped the same way pop() subtracts it, so bytes_ goes back to zero when the queue empties.
    const size_t size = size_t(std::max(packet->size, 0));
    const bool fits = bytes_ + size <= capacity_;
    // While dropping or waiting, every non-keyframe is refused without counting; a keyframe that
    // does not fit while dropping counts one more group, since the group it starts is lost too,
    // and a wait after clear() counts nothing.
    if (dropping_ || waitForKeyframe_) {
        if (!keyframe) return false;
        if (!fits) {
            if (dropping_) ++groupsDropped_;
            return false;
        }
        // A keyframe that fits ends both the drop and the wait, and is queued.
        dropping_ = waitForKeyframe_ = false;
    } else if (!fits) {
        // The first packet that does not fit starts a drop and counts its group once: with 8 MiB
        // capacity, 7.9 MiB queued and a 200 KiB packet arriving, dropping_ is set and
        // groupsDropped_ rises by one.
        dropping_ = true;
        ++groupsDropped_;
        return false;
    }
    bytes_ += size;
    items_.push_back({std::move(packet), track});
    return true;
}

bool StreamQueue::pop(Item *out) {
    if (items_.empty()) return false;
    *out = std::move(items_.front());
    items_.pop_front();
    // Subtracts the same clamped size push() added, keeping bytes_ the sum over the queued items.
    bytes_ -= size_t(std::max(out->packet->size, 0));
    return true;
}

void StreamQueue::clear() {
    items_.clear();
    bytes_ = 0;
    // After clear() the queue takes nothing until a keyframe, because the pictures that follow may
    // depend on frames it threw away.
    waitForKeyframe_ = true;
}

// One connection to the receiver: the muxer on its AVIO, and the sound encoded again as AAC.
struct StreamSink::Connection {
    // Frees whatever connect() got as far as making; any pointer may still be null, and the AVIO
    // is closed before the format context is freed.
    ~Connection() {
        if (format) {
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
        }
        avcodec_free_context(&decoder);
        avcodec_free_context(&encoder);
        if (fifo) av_audio_fifo_free(fifo);
        av_frame_free(&frame);
    }

    AVFormatContext *format = nullptr;
    AVStream *videoStream = nullptr;
    AVStream *soundStream = nullptr;
    AVCodecContext *decoder = nullptr;
    AVCodecContext *encoder = nullptr;
    AVAudioFifo *fifo = nullptr;
    AVFrame *frame = nullptr;
    bool started = false;      // its first keyframe went out: its time zero
    int64_t zeroMs = 0;        // that keyframe's pts
    int64_t nextSoundIn = -1;  // the sound packet expected next, in samples from time zero
    int64_t soundOut = 0;      // the next AAC frame's time, in samples from zero
    PacketPtr pendingVideo;    // held until the next one says how long it lasts
};

std::shared_ptr<StreamSink> StreamSink::open(const StreamSettings &settings, const AVCodecParameters &video,
                                             const AVCodecParameters *sound, std::string *error) {
    if (settings.format == StreamFormat::Flv && video.codec_id != AV_CODEC_ID_H264) {
        *error = "RTMP carries H.264 alone; set CODEC = h264 to stream there";
        return nullptr;
    }
    // Without an AAC encoder or an Opus decoder the stream goes on without sound instead of
    // failing.
    if (!avcodec_find_encoder(AV_CODEC_ID_AAC) || !avcodec_find_decoder(AV_CODEC_ID_OPUS)) sound = nullptr;
    std::unique_ptr<AVCodecParameters, ParametersFree> v(avcodec_parameters_alloc()), s;
    if (!v || avcodec_parameters_copy(v.get(), &video) < 0) {
        *error = "out of memory";
        return nullptr;
    }
    // Only Opus sound is taken; any other codec leaves s null, so sound_ is null and sound()
    // ignores every packet.
    if (sound && sound->codec_id == AV_CODEC_ID_OPUS) {
        s.reset(avcodec_parameters_alloc());
        if (!s || avcodec_parameters_copy(s.get(), sound) < 0) {
            *error = "out of memory";
            return nullptr;
        }
    }
    keepKeysOutOfFfmpegLines();
    std::shared_ptr<StreamSink> sink;
    try {
        // The constructor owns both copies from here; the thread holds a raw pointer, which the
        // destructor keeps valid by joining first. If starting the thread throws, the shared_ptr
        // frees the sink, and its destructor, with no joinable thread, only frees the parameters.
        sink.reset(new StreamSink(settings, v.release(), s.release()));
        sink->thread_ = std::thread([raw = sink.get()] { raw->run(); });
    } catch (const std::exception &e) {
        *error = std::string("cannot start the stream's thread: ") + e.what();
        return nullptr;
    }
    return sink;
}

StreamSink::StreamSink(const StreamSettings &settings, AVCodecParameters *video, AVCodecParameters *sound)
    : settings_(settings),
      shownUrl_(shownStreamUrl(settings.url)),
      video_(video),
      sound_(sound),
      queue_(settings.queueBytes) {
    // The shown URL and the start time are the parts of the stats that never change after this.
    stats_.shownUrl = shownUrl_;
    stats_.startedNs = monotonicNs();
}

StreamSink::~StreamSink() {
    if (thread_.joinable()) {
        // Destroyed without finish(): abort_ makes any network call in progress return at its next
        // interrupt check, the flags end run()'s loop, and its final disconnect writes no trailer
        // because abort_ is set.
        abort_.store(true);
        {
            std::lock_guard<std::mutex> hold(lock_);
            finishing_ = ended_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    avcodec_parameters_free(&video_);
    avcodec_parameters_free(&sound_);
}

void StreamSink::push(const AVPacket &packet, int track) {
    // The queue keeps its own reference to the lent packet; a null result is skipped.
    PacketPtr copy = sharePacket(packet);
    if (!copy) return;
    bool sayDrop = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (ended_) return;
        // Comparing the drop count before and after lets only the first drop of the sink's life be
        // logged; dropSaid_ is never cleared, so later drops are only counted.
        const uint64_t before = queue_.groupsDropped();
        queue_.push(std::move(copy), track, offline_);
        stats_.groupsDropped = queue_.groupsDropped();
        if (queue_.groupsDropped() > before && !dropSaid_) sayDrop = dropSaid_ = true;
    }
    wake_.notify_one();
    // Logged after the lock is let go, so the sink's thread never waits on lock_ while the line is
    // written.
    if (sayDrop)
        serverLog(settings_.verbosity, LogWarn,
                  "vornaRecorder(): the stream to %s cannot keep up, so groups of pictures are left out of it up to "
                  "the next keyframe (`vorna status` counts them); the recording keeps every frame\n",
                  shownUrl_.c_str());
}

void StreamSink::video(const AVPacket &packet) {
    push(packet, -1);
}

void StreamSink::sound(size_t track, const AVPacket &packet) {
    // Only the first sound track is streamed, and only when open() accepted a sound track.
    if (track == 0 && sound_) push(packet, 0);
}

void StreamSink::broken(const std::string & /*cause*/, bool soundOnly) {
    // A broken sound encoder leaves the picture going; a broken video encoder stops the queue
    // taking more, while what is already queued still goes out.
    if (soundOnly) return;
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
}

void StreamSink::finish(int64_t stopNs) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        finishing_ = ended_ = true;
        // The end in the same milliseconds as video pts; disconnect() uses it for the last held
        // picture's duration.
        stopMs_ = (stopNs - settings_.timeZeroNs) / kMs;
        // A connection still being made has nothing to send: it is given up at once.
        if (offline_) abort_.store(true);
    }
    // What is queued goes out within a moment; a receiver slower than that loses the rest.
    finishBy_.store(monotonicNs() + std::min<int64_t>(settings_.ioTimeoutMs, kFinishMs) * kMs);
    // The wake comes after finishBy_ is stored, so every later armDeadline() caps writes at the
    // finish deadline, the lesser of the I/O timeout and kFinishMs.
    wake_.notify_all();
    // With no running thread there is nothing to join or report.
    if (!thread_.joinable()) return;
    thread_.join();
    // Read after the join, when the thread's last disconnect has set the final byte count.
    const StreamStats s = stats();
    serverLog(settings_.verbosity, LogInfo,
              "Vorna's stream to %s ended after %.1f s: %llu bytes sent, %llu groups dropped\n", shownUrl_.c_str(),
              double(monotonicNs() - s.startedNs) / 1e9, static_cast<unsigned long long>(s.bytesSent),
              static_cast<unsigned long long>(s.groupsDropped));
}

StreamStats StreamSink::stats() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stats_;
}

std::string StreamSink::lastError() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lastError_;
}

void StreamSink::armDeadline() {
    // Each network call gets ioTimeoutMs from now, but never past finishBy_ once finish() set it
    // (0: not set): with a 5000 ms timeout and the finish due in 1200 ms, the deadline is 1200 ms
    // away.
    const int64_t by = monotonicNs() + settings_.ioTimeoutMs * kMs;
    const int64_t finishBy = finishBy_.load();
    deadlineNs_.store(finishBy ? std::min(by, finishBy) : by);
}

int StreamSink::interrupted(void *context) {
    auto *sink = static_cast<StreamSink *>(context);
    // FFmpeg polls this during blocking I/O; nonzero makes the call give up with AVERROR_EXIT.
    return sink->abort_.load() || monotonicNs() > sink->deadlineNs_.load();
}

// What a failed network call says, in the sink's words: the interrupt is the deadline.
std::string StreamSink::ioError(int code) const {
    if (code == AVERROR_EXIT && !abort_.load())
        return formatText("the receiver took nothing for %lld s", static_cast<long long>(settings_.ioTimeoutMs / 1000));
    return avErrorText(code);
}

bool StreamSink::connect(std::string *why) {
    // The Connection is built locally and becomes connection_ only after its header is written;
    // any earlier return frees the partial one through its destructor.
    auto c = std::make_unique<Connection>();
    const char *muxer = settings_.format == StreamFormat::Flv ? "flv" : "mpegts";
    int rc = avformat_alloc_output_context2(&c->format, nullptr, muxer, nullptr);
    if (rc < 0) return *why = ioError(rc), false;
    // Set before the AVIO opens, so the open and every later write on this context poll
    // interrupted().
    c->format->interrupt_callback = {&StreamSink::interrupted, this};
    c->videoStream = avformat_new_stream(c->format, nullptr);
    if (!c->videoStream || avcodec_parameters_copy(c->videoStream->codecpar, video_) < 0)
        return *why = "out of memory", false;
    // A zero tag lets the chosen muxer pick its own instead of keeping the one copied in.
    c->videoStream->codecpar->codec_tag = 0;
    c->videoStream->time_base = kVideoTimeBase;

    if (sound_) {
        const AVCodec *opus = avcodec_find_decoder(AV_CODEC_ID_OPUS);
        const AVCodec *aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        c->decoder = avcodec_alloc_context3(opus);
        c->encoder = avcodec_alloc_context3(aac);
        c->frame = av_frame_alloc();
        if (!c->decoder || !c->encoder || !c->frame || avcodec_parameters_to_context(c->decoder, sound_) < 0)
            return *why = "out of memory", false;
        // The AAC encoder is given planar float, so decoded frames must be the same to pass
        // through the FIFO unchanged; the check below makes sure the decoder agreed.
        c->decoder->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->decoder->pkt_timebase = kSoundTimeBase;
        if ((rc = avcodec_open2(c->decoder, opus, nullptr)) < 0)
            return *why = "cannot decode the sound: " + avErrorText(rc), false;
        if (c->decoder->sample_fmt != AV_SAMPLE_FMT_FLTP)
            return *why = "the sound decodes in a format AAC does not take", false;
        c->encoder->sample_rate = kSoundRate;
        c->encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        // The AAC track keeps the channel layout the Opus decoder reports.
        av_channel_layout_copy(&c->encoder->ch_layout, &c->decoder->ch_layout);
        c->encoder->bit_rate = settings_.soundBitrate;
        c->encoder->time_base = kSoundTimeBase;
        // A muxer that wants global headers needs the encoder's extradata, which this flag asks
        // for before the encoder opens.
        if (c->format->oformat->flags & AVFMT_GLOBALHEADER) c->encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((rc = avcodec_open2(c->encoder, aac, nullptr)) < 0)
            return *why = "cannot encode the sound as AAC: " + avErrorText(rc), false;
        // The FIFO regroups decoded samples, whose count per frame follows the Opus packets, into
        // the encoder's fixed frame_size.
        c->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, c->encoder->ch_layout.nb_channels, c->encoder->frame_size);
        c->soundStream = avformat_new_stream(c->format, nullptr);
        if (!c->fifo || !c->soundStream || avcodec_parameters_from_context(c->soundStream->codecpar, c->encoder) < 0)
            return *why = "out of memory", false;
        c->soundStream->time_base = kSoundTimeBase;
    }

    AVDictionary *options = nullptr;
    // rw_timeout is in microseconds, hence ms times 1000; it bounds the protocol's own reads and
    // writes beside the interrupt deadline.
    av_dict_set_int(&options, "rw_timeout", settings_.ioTimeoutMs * 1000, 0);
    armDeadline();
    rc = avio_open2(&c->format->pb, settings_.url.c_str(), AVIO_FLAG_WRITE, &c->format->interrupt_callback, &options);
    av_dict_free(&options);
    if (rc < 0) return *why = ioError(rc), false;
    // A fresh deadline before each blocking step, so the open and the header each get a whole
    // timeout.
    armDeadline();
    if ((rc = avformat_write_header(c->format, nullptr)) < 0) return *why = ioError(rc), false;
    connection_ = std::move(c);
    return true;
}

// With `trailer`, first writes the held last picture and the trailer. In either case it folds this
// connection's bytes into sentBefore_, so bytesSent keeps growing across reconnects, and marks the
// sink offline so push() lets a keyframe drop what waits.
void StreamSink::disconnect(bool trailer) {
    if (!connection_) return;
    Connection &c = *connection_;
    int rc = 0;
    if (trailer) {
        armDeadline();
        if (c.pendingVideo) {
            // The held picture lasts until stopMs_ on the connection's time, at least 1 ms: zeroMs
            // 1000, pts 4000 and stopMs_ 5040 give 40 ms.
            c.pendingVideo->duration = std::max<int64_t>(1, stopMs_ - c.zeroMs - c.pendingVideo->pts);
            av_packet_rescale_ts(c.pendingVideo.get(), kVideoTimeBase, c.videoStream->time_base);
            c.pendingVideo->stream_index = c.videoStream->index;
            rc = av_write_frame(c.format, c.pendingVideo.get());
        }
        // Only a connection that sent its first keyframe gets a trailer.
        if (rc >= 0 && c.started) rc = av_write_trailer(c.format);
        if (rc >= 0 && c.format->pb) {
            avio_flush(c.format->pb);
            // A failed flush shows only in the AVIO's error field.
            rc = c.format->pb->error;
        }
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (rc < 0) lastError_ = avErrorText(rc);
    // avio_tell gives what this connection wrote; added to sentBefore_, it keeps bytesSent a total
    // over all connections.
    if (c.format->pb) stats_.bytesSent = sentBefore_ + uint64_t(std::max<int64_t>(0, avio_tell(c.format->pb)));
    sentBefore_ = stats_.bytesSent;
    stats_.connected = false;
    offline_ = true;
    connection_.reset();
}

// `samples` of silence into the AAC encoder's queue, from time zero.
bool StreamSink::padSilence(Connection &c, int64_t samples) {
    uint8_t **planes = nullptr;
    const int channels = c.encoder->ch_layout.nb_channels;
    // Example: at 960 samples, 960 silent samples per channel are allocated as planar float.
    if (av_samples_alloc_array_and_samples(&planes, nullptr, channels, int(samples), AV_SAMPLE_FMT_FLTP, 0) < 0)
        return false;
    av_samples_set_silence(planes, 0, int(samples), channels, AV_SAMPLE_FMT_FLTP);
    const bool ok = av_audio_fifo_write(c.fifo, reinterpret_cast<void **>(planes), int(samples)) == int(samples);
    av_freep(&planes[0]);
    av_freep(&planes);
    // soundOut goes back to 0, so the AAC frames are stamped from time zero with the silence first
    // and the real samples after it.
    if (ok) c.soundOut = 0;
    return ok;
}

// Writes one queued item on the sink's thread. A false return with *why ends the connection; a
// packet that is simply skipped returns true.
bool StreamSink::send(StreamQueue::Item &item, std::string *why) {
    Connection &c = *connection_;
    AVPacket &p = *item.packet;
    if (item.track < 0) {
        if (!c.started) {
            // Until the first keyframe every picture is skipped, so a receiver's first picture can
            // be decoded.
            if (!(p.flags & AV_PKT_FLAG_KEY)) return true;
            c.started = true;
            c.zeroMs = p.pts;
        }
        // The connection's time starts at 0 with its first keyframe: a keyframe at pts 12000 makes
        // zeroMs 12000, and the next picture at 12033 goes out at 33.
        p.pts -= c.zeroMs;
        p.dts -= c.zeroMs;
        PacketPtr previous = std::move(c.pendingVideo);
        c.pendingVideo = std::move(item.packet);
        if (!previous) return true;
        // Example: previous at 0 and current at 33 give 33 ms; equal or backwards times still give
        // 1.
        previous->duration = std::max<int64_t>(1, c.pendingVideo->pts - previous->pts);
        av_packet_rescale_ts(previous.get(), kVideoTimeBase, c.videoStream->time_base);
        previous->stream_index = c.videoStream->index;
        armDeadline();
        const int rc = av_write_frame(c.format, previous.get());
        if (rc < 0) return *why = ioError(rc), false;
    } else {
        // Sound before the first keyframe, or before its moment in samples, is skipped, so the
        // sound starts no earlier than the picture.
        if (!c.started || p.pts < c.zeroMs * (kSoundRate / 1000)) return true;
        int rc = avcodec_send_packet(c.decoder, &p);
        if (rc < 0) return true;  // a packet that does not decode is a moment of silence
        // Where the packet lies on the connection's time, used for frames that carry no pts.
        const int64_t inSamples = p.pts - c.zeroMs * (kSoundRate / 1000);
        bool first = true;
        while (avcodec_receive_frame(c.decoder, c.frame) >= 0) {
            // A new decoder leaves out the Opus stream's pre-skip from its first packet: the
            // frame's own time says where its samples lie.
            const int64_t at =
                c.frame->pts != AV_NOPTS_VALUE ? c.frame->pts - c.zeroMs * (kSoundRate / 1000) : inSamples;
            // After packets were left out the sound starts again where it now is, with the picture.
            if (first && (c.nextSoundIn < 0 || std::abs(at - c.nextSoundIn) > c.frame->nb_samples)) {
                // Samples left in the FIFO belong before a gap, so they are dropped and AAC stamps
                // restart at the frame's place: nextSoundIn 96000 with a 960-sample frame at
                // 144000 is off by more than a frame, so soundOut becomes 144000.
                av_audio_fifo_reset(c.fifo);
                c.soundOut = at;
                // The connection's sound starts with its picture: a receiver that decodes the
                // track from its first sample (FLV tells no start) keeps the two in step.
                if (c.nextSoundIn < 0 && at > 0 && at <= kSoundRate && !padSilence(c, at))
                    return *why = "out of memory", false;
                // Later frames are checked against this running count of the sample expected next.
                c.nextSoundIn = at;
            }
            first = false;
            c.nextSoundIn += c.frame->nb_samples;
            av_audio_fifo_write(c.fifo, reinterpret_cast<void **>(c.frame->extended_data), c.frame->nb_samples);
            av_frame_unref(c.frame);
        }
        const int frameSize = c.encoder->frame_size;
        // Only whole frames are encoded; a remainder waits in the FIFO for the next packet.
        while (av_audio_fifo_size(c.fifo) >= frameSize) {
            c.frame->nb_samples = frameSize;
            c.frame->format = AV_SAMPLE_FMT_FLTP;
            c.frame->sample_rate = kSoundRate;
            av_channel_layout_copy(&c.frame->ch_layout, &c.encoder->ch_layout);
            // Each AAC frame gets new buffers, since av_frame_unref let go of the last ones.
            if (av_frame_get_buffer(c.frame, 0) < 0) return *why = "out of memory", false;
            av_audio_fifo_read(c.fifo, reinterpret_cast<void **>(c.frame->data), frameSize);
            c.frame->pts = c.soundOut;
            c.soundOut += frameSize;
            rc = avcodec_send_frame(c.encoder, c.frame);
            av_frame_unref(c.frame);
            if (rc < 0) return *why = "cannot encode the sound as AAC: " + avErrorText(rc), false;
            Packets out;
            if ((rc = receivePackets(c.encoder, &out)) < 0) return *why = ioError(rc), false;
            for (PacketPtr &aac : out) {
                // The encoder's priming comes before time zero, where FLV has no time to put it.
                if (aac->pts < 0) continue;
                av_packet_rescale_ts(aac.get(), c.encoder->time_base, c.soundStream->time_base);
                aac->stream_index = c.soundStream->index;
                armDeadline();
                if ((rc = av_write_frame(c.format, aac.get())) < 0) return *why = ioError(rc), false;
            }
        }
    }
    // Updated after every item under lock_, so stats() from another thread sees the total so far.
    std::lock_guard<std::mutex> hold(lock_);
    stats_.bytesSent = sentBefore_ + uint64_t(std::max<int64_t>(0, avio_tell(c.format->pb)));
    return true;
}

bool StreamSink::waitRetry(int64_t ms) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate's value is negated: true when the wait ran out and run() should try again,
    // false when finish() woke it.
    return !wake_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return finishing_; });
}

void StreamSink::run() {
    // Doubled after each failed wait up to lastRetryMs: 1000, 2000, 4000 ... capped at 30000.
    int64_t retryMs = settings_.firstRetryMs;
    bool out = false;      // a loss or a failed connect has been said and not yet mended
    bool reached = false;  // it was connected once
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Once finishing, the loop ends when there is no connection, nothing is queued, or the
            // finish deadline has passed.
            if (finishing_ && (!connection_ || queue_.empty() || monotonicNs() > finishBy_.load())) break;
        }
        if (!connection_) {
            std::string why;
            if (connect(&why)) {
                if (out)
                    serverLog(settings_.verbosity, LogInfo,
                              "vornaRecorder(): the stream to %s goes on, from a keyframe\n", shownUrl_.c_str());
                else if (!reached)
                    serverLog(settings_.verbosity, LogInfo, "Vorna streams to %s\n", shownUrl_.c_str());
                out = false;
                reached = true;
                // A success resets the backoff, so the next loss waits from firstRetryMs again.
                retryMs = settings_.firstRetryMs;
                std::lock_guard<std::mutex> hold(lock_);
                stats_.connected = true;
                // With offline_ false, push() stops dropping older packets at each keyframe.
                offline_ = false;
                continue;
            }
            connection_.reset();
            {
                std::lock_guard<std::mutex> hold(lock_);
                lastError_ = why;
            }
            if (!out)
                serverLog(settings_.verbosity, LogWarn,
                          "vornaRecorder(): the stream to %s cannot be reached (%s); Vorna tries again after 1, 2, "
                          "4 ... up to %lld s, and the recording goes on\n",
                          shownUrl_.c_str(), why.c_str(), static_cast<long long>(settings_.lastRetryMs / 1000));
            out = true;
            // finish() during the wait ends the loop instead of another try.
            if (!waitRetry(retryMs)) break;
            retryMs = std::min(retryMs * 2, settings_.lastRetryMs);
            continue;
        }
        StreamQueue::Item item;
        {
            std::unique_lock<std::mutex> hold(lock_);
            // Woken by push() or finish(); pop() can still find nothing when finishing with an
            // empty queue, and the loop then goes back to its exit check.
            wake_.wait(hold, [this] { return finishing_ || !queue_.empty(); });
            if (!queue_.pop(&item)) continue;
        }
        std::string why;
        if (send(item, &why)) continue;
        // No trailer for a lost connection, and the queue is emptied so the next connection starts
        // at a keyframe.
        disconnect(false);
        {
            std::lock_guard<std::mutex> hold(lock_);
            lastError_ = why;
            queue_.clear();
        }
        // An abort is the end, not a loss: it is neither logged nor retried.
        if (abort_.load()) break;
        serverLog(settings_.verbosity, LogWarn,
                  "vornaRecorder(): the stream to %s was lost (%s); Vorna tries again after 1, 2, 4 ... up to %lld "
                  "s and goes on from a keyframe; the recording goes on\n",
                  shownUrl_.c_str(), why.c_str(), static_cast<long long>(settings_.lastRetryMs / 1000));
        out = true;
        // After a loss the wait starts again from firstRetryMs.
        retryMs = settings_.firstRetryMs;
        if (!waitRetry(retryMs)) break;
        retryMs = std::min(retryMs * 2, settings_.lastRetryMs);
    }
    // The trailer is written only when the end came through finish() rather than an abort.
    disconnect(!abort_.load());
}

}  // namespace server
