// A frame's colour: pixels in any format and colour space the wire names become either the 8-bit
// sRGB rows the SDR picture is made from, or 10-bit BT.2020 Y'CbCr with the PQ curve for an HDR
// recording. FFmpeg 5.1's libswscale takes no half floats, and neither it nor libyuv converts
// primaries or transfer curves, so it is done here: a table per input code, a 3x3 matrix, a
// table per output curve.
//
// Levels are relative to the SDR white: 1.0 is sRGB's white, scRGB's 1.0, and 203 nits in PQ and
// HLG (ITU-R BT.2408). An SDR picture of an HDR frame keeps every colour whose channels stay at
// or below kKnee as it is and compresses the rest, on the largest channel so hues stay put,
// with an extended Reinhard curve that meets kKnee with slope 1 and reaches white at the peak.
// An HDR recording holds up to kPeakNits, as its metadata says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/frame.h"

struct AVMasteringDisplayMetadata;
struct AVContentLightMetadata;

namespace server {

constexpr double kSdrWhiteNits = 203;
constexpr double kPeakNits = 1000;
constexpr float kKnee = 0.8f;

// Whether frames in `space` may hold more than SDR: only they make an HDR recording.
bool isHdr(wire::ColorSpace space);

// What an HDR recording says of itself: mastered on a display of BT.2020's primaries and D65's
// white from 0.0001 to kPeakNits, no pixel and no frame's average brighter than kPeakNits. For
// the container's stream, and in the codec's own words (x265's options).
void describeMastering(AVMasteringDisplayMetadata *out);
void describeContentLight(AVContentLightMetadata *out);
std::string x265Mastering();
// The same for SVT-AV1's options.
std::string svtAv1Mastering();

// The SDR picture's curve for a level (0 to 1 out of a level that may be higher): identity up to
// kKnee, then up to white at `peak`, beyond which it stays white.
float toneMap(float level, float peak);

class ColourConverter {
public:
    // `frame` (width x height) as top-down B G R A rows, 8 bits a channel, sRGB.
    void toSdr(const FrameRef &frame, uint32_t width, uint32_t height, uint8_t *out, ptrdiff_t outStride);
    // `frame` as three planes of width x height samples, `stride` samples apart: 10-bit
    // limited-range BT.2020 (non-constant luminance) Y', Cb and Cr of the PQ-coded colour.
    void toHdr(const FrameRef &frame, uint32_t width, uint32_t height, uint16_t *y, uint16_t *cb, uint16_t *cr,
               ptrdiff_t stride);

    // A curve sampled where floats are: 2^kSteps points in each octave from 2^kLowest up,
    // linear between them, which is exact to well under a 10-bit step for sRGB and PQ.
    class Curve {
    public:
        template <typename F>
        void build(F f, float top);
        float operator()(float level) const;
        bool built() const { return !points_.empty(); }

    private:
        std::vector<float> points_;
        float top_ = 0, atTop_ = 0, atZero_ = 0;
    };

private:
    struct Input {
        PixelFormat format{};
        wire::ColorSpace space{};
        bool hdrOut = false;
        bool ready = false;
        std::vector<float> levels;  // each code's level, before the matrix
        float matrix[9] = {};       // the source's primaries to the picture's
    };
    void prepare(const FrameRef &frame, bool hdrOut);
    template <typename Pixel>
    void eachPixel(const FrameRef &frame, uint32_t width, uint32_t height, Pixel pixel);

    Input input_;
    Curve srgb_, pq_;
};

}  // namespace server
