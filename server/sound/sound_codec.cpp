/*
 * Wraps FFmpeg's libopus encoder for one track. open() builds the codec context first, then one
 * reusable frame sized to the encoder's frame_size. encode() copies a packet's worth of samples
 * into that frame, stamps it with a running sample count and sends it. Both encode() and finish()
 * then collect the ready packets through drain(). Any failure records its cause in error_ through
 * fail() and returns false.
 */
#include "sound/sound_codec.h"

#include <cstring>

#include "sound/sound_timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace server {
namespace {

constexpr int64_t kBitRate = 128000;

// The FFmpeg free functions take a pointer to the pointer and null it, so these deleters pass the
// address of a local copy.
struct CodecFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};

}  // namespace

struct SoundCodec::Impl {
    std::unique_ptr<AVCodecContext, CodecFree> codec;
    std::unique_ptr<AVFrame, FrameFree> frame;
};

SoundCodec::SoundCodec(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SoundCodec::~SoundCodec() = default;

std::unique_ptr<SoundCodec> SoundCodec::open(bool globalHeader, std::string *error) {
    const AVCodec *opus = avcodec_find_encoder_by_name("libopus");
    if (!opus) {
        *error = "FFmpeg has no libopus encoder";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->codec.reset(avcodec_alloc_context3(opus));
    impl->frame.reset(av_frame_alloc());
    if (!impl->codec || !impl->frame) {
        *error = "out of memory";
        return nullptr;
    }
    AVCodecContext *c = impl->codec.get();
    c->sample_rate = kSoundRate;
    c->sample_fmt = AV_SAMPLE_FMT_FLT;
    av_channel_layout_default(&c->ch_layout, kSoundChannels);
    c->bit_rate = kBitRate;
    // A time base of one over the sample rate makes every pts a count of samples.
    c->time_base = AVRational{1, kSoundRate};
    // Less search in the encoder: a tenth of the CPU time for a difference few can hear.
    c->compression_level = 5;
    if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(c, opus, nullptr);
    if (rc < 0) {
        *error = "cannot open the Opus encoder: " + avErrorText(rc);
        return nullptr;
    }
    AVFrame *f = impl->frame.get();
    f->format = c->sample_fmt;
    // frame_size is only known once avcodec_open2 has run, which is why the frame is set up after
    // the open.
    f->nb_samples = c->frame_size;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    f->sample_rate = kSoundRate;
    rc = av_frame_get_buffer(f, 0);
    if (rc < 0) {
        *error = "out of memory";
        return nullptr;
    }
    return std::unique_ptr<SoundCodec>(new SoundCodec(std::move(impl)));
}

int SoundCodec::frameSize() const {
    return impl_->codec->frame_size;
}

bool SoundCodec::fail(int code) {
    error_ = "the Opus encoder failed: " + avErrorText(code);
    return false;
}

bool SoundCodec::encode(const float *samples, Packets *out) {
    AVFrame *f = impl_->frame.get();
    // The encoder may still hold a reference to the previous frame's buffer; writing before this
    // call would change samples it has not used yet.
    int rc = av_frame_make_writable(f);
    if (rc < 0) return fail(rc);
    // Copies exactly nb_samples frames, so the caller must supply frameSize() times two floats; a
    // frame_size of 960 means 1920 floats.
    memcpy(f->data[0], samples, size_t(f->nb_samples) * kSoundChannels * sizeof(float));
    f->pts = nextPts_;
    // Packets follow one another with no gaps: with 960-frame packets, the third starts at pts
    // 1920.
    nextPts_ += f->nb_samples;
    rc = avcodec_send_frame(impl_->codec.get(), f);
    if (rc < 0) return fail(rc);
    return drain(out);
}

bool SoundCodec::finish(Packets *out) {
    int rc = avcodec_send_frame(impl_->codec.get(), nullptr);
    // AVERROR_EOF means the encoder was already flushed, which is not treated as a failure.
    if (rc < 0 && rc != AVERROR_EOF) return fail(rc);
    return drain(out);
}

bool SoundCodec::describe(AVCodecParameters *parameters) const {
    return avcodec_parameters_from_context(parameters, impl_->codec.get()) >= 0;
}

bool SoundCodec::drain(Packets *out) {
    const int rc = receivePackets(impl_->codec.get(), out);
    return rc < 0 ? fail(rc) : true;
}

}  // namespace server
