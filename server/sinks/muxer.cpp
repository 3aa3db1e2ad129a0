#include "sinks/muxer.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "sinks/file_io.h"
#include "sound/sound_timeline.h"
#include "encode/colour.h"
#include "encode/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace server {
namespace {

// An HDR stream's mastering display and content light, which Matroska keeps in the track's
// colour element and MP4 in its own boxes.
bool addHdrMetadata(AVStream *stream) {
    size_t size = 0;
    AVMasteringDisplayMetadata *mastering = av_mastering_display_metadata_alloc();
    if (!mastering) return false;
    describeMastering(mastering);
    if (av_stream_add_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, reinterpret_cast<uint8_t *>(mastering),
                                sizeof *mastering) < 0) {
        av_free(mastering);
        return false;
    }
    AVContentLightMetadata *light = av_content_light_metadata_alloc(&size);
    if (!light) return false;
    describeContentLight(light);
    if (av_stream_add_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, reinterpret_cast<uint8_t *>(light), size) <
        0) {
        av_free(light);
        return false;
    }
    return true;
}

// Matroska closes a cluster after this long on its own; the worker also ends one at every flush.
constexpr int64_t kClusterTimeLimitMs = 1000;
constexpr int kIoBufferSize = 256 * 1024;
constexpr AVRational kTimeBase{1, 1000};
constexpr AVRational kSoundTimeBase{1, kSoundRate};
// With sound, FFmpeg interleaves the tracks by time and holds packets back until every track
// has caught up; a program that stops drawing would hold the sound back with it, up to
// max_interleave_delta (10 s by default). One second keeps the half-second flushes meaningful.
constexpr int64_t kInterleaveLimitUs = 1000000;

struct FormatContextFree {
    void operator()(AVFormatContext *f) const { avformat_free_context(f); }
};
struct IoContextFree {
    void operator()(AVIOContext *io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

const char *muxerName(Container container) {
    return container == Container::FragmentedMp4 ? "mp4" : "matroska";
}

int writeToSink(void *opaque, uint8_t *data, int size) {
    auto *sink = static_cast<OutputFile *>(opaque);
    return sink->write(data, static_cast<size_t>(size)) ? size : AVERROR(sink->lastErrno());
}

int64_t seekSink(void *opaque, int64_t offset, int whence) {
    auto *sink = static_cast<OutputFile *>(opaque);
    int64_t at = sink->seek(offset, whence);
    return at >= 0 ? at : AVERROR(sink->lastErrno());
}

}  // namespace

bool keepsGlobalHeader(Container container) {
    const AVOutputFormat *format = av_guess_format(muxerName(container), nullptr, nullptr);
    return format && (format->flags & AVFMT_GLOBALHEADER);
}

// Declared in destruction order, last first: the muxer goes before the I/O context it writes
// to, and that before the file.
struct Muxer::Impl {
    OutputFile sink;
    std::unique_ptr<AVIOContext, IoContextFree> io;
    std::unique_ptr<AVFormatContext, FormatContextFree> format;
    PacketPtr pending;  // waits for the next one to know its duration
    AVStream *stream = nullptr;
    std::vector<AVStream *> sound;
    bool mp4 = false;
    AVRational packetBase = kTimeBase;  // of the video packets' times as the muxer gets them

    int write(AVPacket *p) {
        return sound.empty() ? av_write_frame(format.get(), p) : av_interleaved_write_frame(format.get(), p);
    }
};

Muxer::Muxer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Muxer::~Muxer() = default;

std::unique_ptr<Muxer> Muxer::open(int fd, const std::string &path, Container container, double fps, bool constantRate,
                                   const AVCodecParameters &video, const SoundStreams &sound, std::string *error) {
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>();
    } catch (const std::bad_alloc &) {
        close(fd);
        throw;
    }
    Impl &m = *impl;
    // From here on the destructor cleans up whatever was made.
    std::unique_ptr<Muxer> muxer(new Muxer(std::move(impl)));
    if (!m.sink.adopt(fd, path, error)) {
        *error += "; choose another OUTPUT";
        return nullptr;
    }
    const char *name = muxerName(container);
    AVFormatContext *format = nullptr;
    int rc = avformat_alloc_output_context2(&format, nullptr, name, path.c_str());
    if (rc < 0 || !format) {
        *error = "cannot set up the " + std::string(name) + " muxer: " + avErrorText(rc);
        return nullptr;
    }
    m.format.reset(format);
    auto *ioBuffer = static_cast<uint8_t *>(av_malloc(kIoBufferSize));
    if (ioBuffer) m.io.reset(avio_alloc_context(ioBuffer, kIoBufferSize, 1, &m.sink, nullptr, writeToSink, seekSink));
    if (!m.io) av_free(ioBuffer);
    m.stream = avformat_new_stream(m.format.get(), nullptr);
    if (!m.io || !m.stream || avcodec_parameters_copy(m.stream->codecpar, &video) < 0) {
        *error = "out of memory";
        return nullptr;
    }
    m.stream->time_base = kTimeBase;
    m.stream->avg_frame_rate = av_d2q(fps, 100000);
    // The pipeline puts such frames on the millisecond nearest each whole frame, which rounds
    // back to the whole frame first; MP4 then takes a multiple of 1/fps for its time scale,
    // Matroska counts in milliseconds whatever it is asked.
    if (constantRate) {
        m.packetBase = av_inv_q(m.stream->avg_frame_rate);
        m.stream->time_base = m.packetBase;
        m.stream->r_frame_rate = m.stream->avg_frame_rate;
    }
    if (video.color_trc == AVCOL_TRC_SMPTE2084 && !addHdrMetadata(m.stream)) {
        *error = "out of memory";
        return nullptr;
    }
    for (const SoundStream &track : sound) {
        AVStream *stream = avformat_new_stream(m.format.get(), nullptr);
        if (!stream || avcodec_parameters_copy(stream->codecpar, track.parameters) < 0 ||
            (!track.title.empty() && av_dict_set(&stream->metadata, "title", track.title.c_str(), 0) < 0)) {
            *error = "out of memory";
            return nullptr;
        }
        stream->time_base = kSoundTimeBase;
        m.sound.push_back(stream);
    }
    if (!m.sound.empty()) m.format->max_interleave_delta = kInterleaveLimitUs;
    m.format->pb = m.io.get();
    m.mp4 = container == Container::FragmentedMp4;
    m.format->flags |= AVFMT_FLAG_CUSTOM_IO;

    AVDictionary *options = nullptr;
    if (container == Container::FragmentedMp4) {
        // A fragment per keyframe, and an empty moov up front: what is on disk always plays.
        av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    } else {
        av_dict_set_int(&options, "cluster_time_limit", kClusterTimeLimitMs, 0);
    }
    rc = avformat_write_header(m.format.get(), &options);
    av_dict_free(&options);
    if (rc < 0) {
        *error = m.sink.lastErrno() ? strerror(m.sink.lastErrno()) : avErrorText(rc);
        return nullptr;
    }
    avio_flush(m.io.get());
    if (m.io->error < 0) {
        *error = m.sink.lastErrno() ? strerror(m.sink.lastErrno()) : avErrorText(m.io->error);
        return nullptr;
    }
    muxer->flushedBytes_ = m.sink.size();
    return muxer;
}

bool Muxer::fail(int code) {
    if (!failed_) {
        int err = impl_->sink.lastErrno();
        error_ = err ? strerror(err) : avErrorText(code);
        failed_ = true;
    }
    return false;
}

bool Muxer::write(PacketPtr packet) {
    if (failed_ || finished_) return false;
    Impl &m = *impl_;
    // No B-frames: packets come in presentation order, so the next one ends this one.
    if (m.pending) {
        m.pending->duration = packet->pts - m.pending->pts;
        if (!writePending()) return false;
    }
    m.pending = std::move(packet);
    pendingSince_ = std::chrono::steady_clock::now();
    return true;
}

bool Muxer::writeStalled(int64_t nowMs, std::chrono::milliseconds patience) {
    if (failed_ || finished_) return false;
    Impl &m = *impl_;
    if (!m.pending || std::chrono::steady_clock::now() - pendingSince_ < patience) return true;
    m.pending->duration = std::max<int64_t>(1, nowMs - m.pending->pts);
    if (!writePending()) return false;
    lastWrittenAhead_ = true;
    return true;
}

bool Muxer::writePending() {
    Impl &m = *impl_;
    PacketPtr p = std::move(m.pending);
    const int64_t end = p->pts + p->duration;
    // MP4 fragments lie end to end: each one starts where the one before ended, whatever the
    // times of its packets say. After a frame written ahead during a stall, the next fragment
    // would start at that frame's provisional end and every later frame would move earlier;
    // frag_discont makes it start at its own first packet's time instead.
    if (lastWrittenAhead_ && m.mp4) av_opt_set(m.format->priv_data, "movflags", "+frag_discont", 0);
    p->stream_index = m.stream->index;
    if (av_cmp_q(m.packetBase, kTimeBase) != 0) av_packet_rescale_ts(p.get(), kTimeBase, m.packetBase);
    av_packet_rescale_ts(p.get(), m.packetBase, m.stream->time_base);
    int rc = m.write(p.get());
    if (rc < 0) return fail(rc);
    lastWrittenAhead_ = false;
    ++framesWritten_;
    ++framesSinceFlush_;
    endMs_ = std::max(endMs_, end);
    return true;
}

bool Muxer::writeSound(size_t track, PacketPtr packet) {
    if (failed_ || finished_) return false;
    Impl &m = *impl_;
    packet->stream_index = m.sound[track]->index;
    av_packet_rescale_ts(packet.get(), kSoundTimeBase, m.sound[track]->time_base);
    int rc = m.write(packet.get());
    if (rc < 0) return fail(rc);
    ++framesSinceFlush_;
    return true;
}

bool Muxer::wroteAhead() const {
    return lastWrittenAhead_ && !impl_->pending;
}

bool Muxer::flushToDisk() {
    if (failed_ || finished_) return false;
    Impl &m = *impl_;
    if (framesSinceFlush_ == 0) return true;
    framesSinceFlush_ = 0;
    // A null packet makes the muxer close its cluster or fragment; avio_flush then writes it.
    int rc = av_write_frame(m.format.get(), nullptr);
    if (rc < 0) return fail(rc);
    avio_flush(m.io.get());
    if (m.io->error < 0) return fail(m.io->error);
    flushedBytes_ = m.sink.size();
    framesFlushed_ = framesWritten_;
    endFlushedMs_ = endMs_;
    return true;
}

void Muxer::cutToLastFlush() {
    // Past the last flush lies a cluster or fragment cut off in the middle: players stop at it
    // or show garbage, while the counts would say those frames were written.
    failed_ = true;
    if (flushedBytes_ > 0) impl_->sink.truncate(flushedBytes_);
    framesWritten_ = framesFlushed_;
    endMs_ = endFlushedMs_;
}

bool Muxer::fileRemoved() {
    return impl_->sink.removed();
}

bool Muxer::removeFile() {
    return impl_->sink.removeIfStillNamed();
}

bool Muxer::finish(int64_t stopMs, const std::vector<Chapter> &chapters, bool *chaptersKept) {
    if (failed_ || finished_) return false;
    Impl &m = *impl_;
    if (m.pending) {
        m.pending->duration = std::max<int64_t>(1, stopMs - m.pending->pts);
        if (!writePending()) return false;
    }
    // libavformat has no call to add a chapter after the header; its own muxers add to the
    // context's array as done here, and the Matroska muxer writes those it finds at the trailer.
    bool kept = !m.mp4 && !chapters.empty();
    for (size_t i = 0; kept && i < chapters.size(); ++i) {
        auto *chapter = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
        if (!chapter) {
            kept = false;
            break;
        }
        chapter->id = int64_t(i) + 1;  // Matroska's chapter UIDs must not be 0
        chapter->time_base = kTimeBase;
        chapter->start = chapters[i].ms;
        chapter->end = std::max(chapter->start, i + 1 < chapters.size() ? chapters[i + 1].ms : endMs_);
        av_dict_set(&chapter->metadata, "title", chapters[i].title.c_str(), 0);
        int count = int(m.format->nb_chapters);
        av_dynarray_add(&m.format->chapters, &count, chapter);
        m.format->nb_chapters = unsigned(count);
        kept = m.format->chapters != nullptr;
    }
    if (chaptersKept) *chaptersKept = kept;
    int rc = av_write_trailer(m.format.get());
    if (rc < 0) return fail(rc);
    avio_flush(m.io.get());
    if (m.io->error < 0) return fail(m.io->error);
    finished_ = true;
    return true;
}

}  // namespace server
