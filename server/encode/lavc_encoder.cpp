// The body every libavcodec backend shares: libyuv converts and scales, the codec's library
// through libavcodec encodes; the backend's recipe sets the codec's own options.
#include "encode/lavc_encoder.h"

#include <string.h>

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include "encode/colour.h"

namespace server {
namespace {

constexpr AVRational kTimeBase{1, 1000};

struct CodecContextFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};

class LavcEncoder final : public VideoEncoder {
public:
    bool open(const CodecRecipe &recipe, const VideoConfig &config, std::string *error);
    bool load(const FrameRef &frame) override;
    bool submit(int64_t ptsMs) override;
    void takePackets(Packets *out) override {
        if (held_ > 0 && !failed_) drain();
        for (PacketPtr &p : ready_) out->push_back(std::move(p));
        ready_.clear();
    }
    uint64_t held() const override { return failed_ ? 0 : held_; }
    bool settle() override { return failed_ ? false : held_ == 0 || restart(); }
    ~LavcEncoder() override {
        if (failed_ || !codec_) return;
        if (held_ > 0) flush();
        if (!sent_) closeUnused();
    }
    void forceKeyframe() override { lastKeyMs_ = INT64_MIN / 2; }
    bool flush() override;
    bool describe(AVCodecParameters *parameters) const override;
    const std::string &error() const override { return error_; }

private:
    bool openCodec(std::string *error);
    void closeUnused();
    bool restart();
    bool drain();
    bool fail(int code);
    bool loadTenBit(const FrameRef &frame);

    const CodecRecipe *recipe_ = nullptr;
    VideoConfig config_;
    std::unique_ptr<AVCodecContext, CodecContextFree> codec_;
    std::vector<uint8_t> scaled_;  // the frame at the SCALEd size, top row first
    std::unique_ptr<AVFrame, FrameFree> picture_;
    std::vector<uint8_t> sdr_;   // a frame of more than 8 bits, as 8-bit sRGB BGRA, top row first
    std::vector<uint16_t> hdr_;  // an HDR picture's Y', Cb, Cr at the frame's size, one after another
    ColourConverter colour_;
    bool tenBit_ = false;
    Packets ready_;
    std::string error_;
    bool failed_ = false;
    bool loaded_ = false;
    int64_t lastKeyMs_ = INT64_MIN / 2;
    uint64_t held_ = 0;  // pictures sent whose packets have not come out
    bool sent_ = false;  // a picture went to this instance of the codec
    int gop_ = 1;
    int sinceKey_ = 0;  // pictures sent since the last keyframe, for a codec that places its own
};

}  // namespace

int rateFactor(uint32_t quality, const RateFactors &factors) {
    switch (wire::Quality(quality)) {
        case wire::Quality::Low:
            return factors.low;
        case wire::Quality::Medium:
            return factors.medium;
        case wire::Quality::High:
            return factors.high;
        case wire::Quality::VeryHigh:
            return factors.veryHigh;
    }
    const int stretched = int((quality * factors.top + 25) / 51);
    return std::max(factors.lowest, stretched);
}

std::unique_ptr<VideoEncoder> openLavcEncoder(const CodecRecipe &recipe, const VideoConfig &config,
                                              std::string *error) {
    auto encoder = std::make_unique<LavcEncoder>();
    if (!encoder->open(recipe, config, error)) return nullptr;
    return encoder;
}
bool LavcEncoder::open(const CodecRecipe &recipe, const VideoConfig &config, std::string *error) {
    // FFmpeg's default log level would print the encoder's banner into the program's terminal on
    // every recording; our own messages say what matters. A level someone chose is left alone.
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
    recipe_ = &recipe;
    config_ = config;
    config_.encoding.hdr = tenBit_ = config.encoding.hdr && recipe.hdr;
    picture_.reset(av_frame_alloc());
    if (!picture_) {
        *error = "out of memory";
        return false;
    }
    if (config.outWidth != config.width || config.outHeight != config.height)
        scaled_.resize(size_t(config.outWidth) * config.outHeight * 4);
    if (tenBit_) hdr_.resize(size_t(config.width) * config.height * 3);
    picture_->format = tenBit_ ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    picture_->width = static_cast<int>(paddedToEven(config.outWidth));
    picture_->height = static_cast<int>(paddedToEven(config.outHeight));
    if (av_frame_get_buffer(picture_.get(), 0) < 0) {
        *error = "out of memory";
        return false;
    }
    return openCodec(error);
}

bool LavcEncoder::openCodec(std::string *error) {
    const AVCodec *codec = avcodec_find_encoder_by_name(recipe_->encoder);
    if (!codec) {
        *error = std::string("this FFmpeg has no ") + recipe_->encoder +
                 " encoder (install Debian's libavcodec59, which has it)";
        return false;
    }
    const int width = static_cast<int>(paddedToEven(config_.outWidth));
    const int height = static_cast<int>(paddedToEven(config_.outHeight));
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) {
        *error = "out of memory";
        return false;
    }
    AVCodecContext *c = codec_.get();
    c->width = width;
    c->height = height;
    c->pix_fmt = tenBit_ ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    c->time_base = kTimeBase;
    c->framerate = av_d2q(config_.fps, 100000);
    const Encoding &encoding = config_.encoding;
    c->gop_size = std::max(1, static_cast<int>(config_.fps * encoding.keyframeIntervalMs / 1000));
    gop_ = c->gop_size;
    sinceKey_ = gop_;
    c->max_b_frames = 0;
    // One thread where the encoder allows it: pool threads would be created by the thread that
    // opens the codec and run at that thread's priority, whichever thread later encodes. On one
    // thread each frame is encoded wholly by its caller, so a frame lent to the idle-time helper
    // costs only idle CPU time, and the worker's share stays SCHED_BATCH. Sessions recording at
    // once still spread over the cores.
    c->thread_count = 1;
    // libyuv converts with BT.601 into limited range; say so, or players guess by size.
    c->colorspace = tenBit_ ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_SMPTE170M;
    c->color_primaries = tenBit_ ? AVCOL_PRI_BT2020 : AVCOL_PRI_BT709;
    c->color_trc = tenBit_ ? AVCOL_TRC_SMPTE2084 : AVCOL_TRC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    if (config_.globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (encoding.bitrateKbits > 0) {
        // An average with a buffer of two seconds at that rate: a scene change may spend more
        // for a moment, the file's size per minute stays what was asked.
        c->bit_rate = int64_t(encoding.bitrateKbits) * 1000;
        c->rc_max_rate = c->bit_rate;
        c->rc_buffer_size = int(std::min<int64_t>(2 * c->bit_rate, INT32_MAX));
    }
    recipe_->configure(c, encoding);
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) {
        *error = std::string("cannot open the ") + recipe_->name + " encoder for " + std::to_string(width) + "x" +
                 std::to_string(height) + ": " + avErrorText(rc);
        return false;
    }
    return true;
}

// SVT-AV1 1.4 cannot let go of an instance that never had a picture: the end of its stream
// waits for ever, and so does closing it without one. It gets a picture, whose packet nobody
// takes.
void LavcEncoder::closeUnused() {
    if (!recipe_->keyframeByRestart) return;
    picture_->pts = 0;
    picture_->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(codec_.get(), picture_.get()) < 0) return;
    avcodec_send_frame(codec_.get(), nullptr);
    Packets unused;
    receivePackets(codec_.get(), &unused);
    sent_ = true;
}

// The pictures the old instance holds come out first; the next one sent is the new one's first.
// FFmpeg 5.1's libsvtav1 asks SVT-AV1 for packets only when it is handed a picture, so a picture
// held there comes out only behind later ones, or through the end of the stream.
bool LavcEncoder::restart() {
    if (!flush()) return false;
    if (!sent_) closeUnused();
    std::string error;
    if (!openCodec(&error)) {
        error_ = error;
        failed_ = true;
        return false;
    }
    sent_ = false;
    return true;
}

bool LavcEncoder::describe(AVCodecParameters *parameters) const {
    return avcodec_parameters_from_context(parameters, codec_.get()) >= 0;
}

bool LavcEncoder::fail(int code) {
    if (!failed_) {
        error_ = code == AVERROR(ENOMEM) ? std::string("out of memory") : avErrorText(code);
        failed_ = true;
    }
    return false;
}

bool LavcEncoder::load(const FrameRef &frame) {
    if (failed_) return false;
    AVFrame *pic = picture_.get();
    int rc = av_frame_make_writable(pic);
    if (rc < 0) return fail(rc);

    // libyuv's SIMD rows convert a 1920x1080 frame in about a quarter of a millisecond, some
    // fifteen times faster than swscale; on a 2-core machine that time is the program's.
    const int inWidth = static_cast<int>(config_.width), inHeight = static_cast<int>(config_.height);
    const int outWidth = static_cast<int>(config_.outWidth);
    const int outHeight = static_cast<int>(config_.outHeight);
    if (tenBit_) return loadTenBit(frame);
    // 8-bit sRGB goes straight to libyuv; anything else is made 8-bit sRGB first.
    const bool eightBit = (frame.format == PixelFormat::Bgra8 || frame.format == PixelFormat::Rgba8) &&
                          frame.colorSpace == wire::ColorSpace::Srgb;
    // GL hands rows bottom-up: start at the last row in memory and walk backwards.
    const bool flip = eightBit && frame.orientation == Orientation::BottomUp;
    const uint8_t *rows = flip ? frame.pixels + static_cast<ptrdiff_t>(inHeight - 1) * frame.stride : frame.pixels;
    int rowStride = static_cast<int>(flip ? -frame.stride : frame.stride);
    if (!eightBit) {
        sdr_.resize(size_t(inWidth) * inHeight * 4);
        colour_.toSdr(frame, config_.width, config_.height, sdr_.data(), inWidth * 4);
        rows = sdr_.data();
        rowStride = inWidth * 4;
    }
    if (!scaled_.empty()) {
        libyuv::ARGBScale(rows, rowStride, inWidth, inHeight, scaled_.data(), outWidth * 4, outWidth, outHeight,
                          libyuv::kFilterBox);
        rows = scaled_.data();
        rowStride = outWidth * 4;
    }
    // libyuv names pixels by the order of a little-endian 32-bit word: B G R A in memory is its
    // ARGB, R G B A its ABGR. An odd side gets its last colour sample from the last column or
    // row alone.
    const auto toI420 = eightBit && frame.format == PixelFormat::Rgba8 ? libyuv::ABGRToI420 : libyuv::ARGBToI420;
    toI420(rows, rowStride, pic->data[0], pic->linesize[0], pic->data[1], pic->linesize[1], pic->data[2],
           pic->linesize[2], outWidth, outHeight);

    // The colour planes of an odd size already cover the padding; luma gets the extra column
    // or row as a copy of the last one.
    uint8_t *luma = pic->data[0];
    const ptrdiff_t pitch = pic->linesize[0];
    if (outWidth & 1)
        for (int y = 0; y < outHeight; ++y) luma[y * pitch + outWidth] = luma[y * pitch + outWidth - 1];
    if (outHeight & 1) memcpy(luma + outHeight * pitch, luma + (outHeight - 1) * pitch, paddedToEven(config_.outWidth));
    loaded_ = true;
    return true;
}

bool LavcEncoder::loadTenBit(const FrameRef &frame) {
    AVFrame *pic = picture_.get();
    const int inWidth = static_cast<int>(config_.width), inHeight = static_cast<int>(config_.height);
    const int outWidth = static_cast<int>(config_.outWidth);
    const int outHeight = static_cast<int>(config_.outHeight);
    const size_t plane = size_t(inWidth) * inHeight;
    uint16_t *y = hdr_.data(), *cb = y + plane, *cr = cb + plane;
    colour_.toHdr(frame, config_.width, config_.height, y, cb, cr, inWidth);
    // The colour planes are made at full size; the box filter halves them as it scales, which
    // averages each 2x2 block as a 4:2:0 picture wants.
    const int chromaWidth = static_cast<int>(paddedToEven(config_.outWidth) / 2);
    const int chromaHeight = static_cast<int>(paddedToEven(config_.outHeight) / 2);
    auto *luma = reinterpret_cast<uint16_t *>(pic->data[0]);
    const int pitch = pic->linesize[0] / 2;
    libyuv::ScalePlane_16(y, inWidth, inWidth, inHeight, luma, pitch, outWidth, outHeight, libyuv::kFilterBox);
    libyuv::ScalePlane_16(cb, inWidth, inWidth, inHeight, reinterpret_cast<uint16_t *>(pic->data[1]),
                          pic->linesize[1] / 2, chromaWidth, chromaHeight, libyuv::kFilterBox);
    libyuv::ScalePlane_16(cr, inWidth, inWidth, inHeight, reinterpret_cast<uint16_t *>(pic->data[2]),
                          pic->linesize[2] / 2, chromaWidth, chromaHeight, libyuv::kFilterBox);
    if (outWidth & 1)
        for (int row = 0; row < outHeight; ++row) luma[row * pitch + outWidth] = luma[row * pitch + outWidth - 1];
    if (outHeight & 1)
        memcpy(luma + outHeight * pitch, luma + (outHeight - 1) * pitch, paddedToEven(config_.outWidth) * 2);
    loaded_ = true;
    return true;
}

bool LavcEncoder::submit(int64_t ptsMs) {
    if (failed_) return false;
    if (!loaded_) return true;
    AVFrame *pic = picture_.get();
    pic->pts = ptsMs;
    // The encoder's own interval counts frames; a slow program needs time to decide.
    const bool keyDue = ptsMs - lastKeyMs_ >= config_.encoding.keyframeIntervalMs;
    if (recipe_->keyframeByRestart) {
        const bool placed = sinceKey_ >= gop_;
        if (keyDue && !placed && !restart()) return false;
        if (keyDue || placed) {
            lastKeyMs_ = ptsMs;
            sinceKey_ = 0;
        }
        ++sinceKey_;
        pic->pict_type = AV_PICTURE_TYPE_NONE;
    } else {
        pic->pict_type = keyDue ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    }
    int rc = avcodec_send_frame(codec_.get(), pic);
    if (rc < 0) return fail(rc);
    ++held_;
    sent_ = true;
    return drain();
}

bool LavcEncoder::flush() {
    if (failed_) return false;
    // SVT-AV1 waits for ever for the end of a stream that never had a picture.
    if (!sent_) return true;
    int rc = avcodec_send_frame(codec_.get(), nullptr);
    if (rc < 0 && rc != AVERROR_EOF) return fail(rc);
    return drain();
}

bool LavcEncoder::drain() {
    const size_t before = ready_.size();
    const int rc = receivePackets(codec_.get(), &ready_);
    held_ -= std::min<uint64_t>(held_, ready_.size() - before);
    if (!recipe_->keyframeByRestart)
        for (size_t i = before; i < ready_.size(); ++i)
            if (ready_[i]->flags & AV_PKT_FLAG_KEY) lastKeyMs_ = ready_[i]->pts;
    return rc < 0 ? fail(rc) : true;
}

}  // namespace server
