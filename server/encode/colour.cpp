/*
 * Converts captured frames from any wire pixel format and colour space into 8-bit BGRA sRGB, or
 * into 10-bit limited-range BT.2020 PQ planes, and describes the HDR mastering display to
 * encoders. For each format, space and output kind, prepare builds a table from every code to a
 * linear level (1.0 is SDR white) and a 3x3 primaries matrix. eachPixel reads pixels through
 * these, applies HLG's OOTF, and hands linear target-space RGB to toSdr or toHdr. Those encode
 * through Curves, lookup tables indexed by a float's bits that are built once each.
 */
#include "encode/colour.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

namespace server {
namespace {

using wire::ColorSpace;

constexpr int kLowest = -24;  // levels below 2^-24 are black to any curve here
constexpr int kSteps = 8;     // points per octave: 2^kSteps
// A float's mantissa starts below bit 23; dropping its low 15 bits leaves 8 bits inside each
// octave, so there is one curve point per 2^15 bit patterns.
constexpr int kShift = 23 - kSteps;

uint32_t bitsOf(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

float floatOf(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// The bits of 2^-24 as a float: biased exponent 127 - 24 = 103, mantissa zero. Curve indices count
// up from it.
constexpr uint32_t kLowestBits = uint32_t(127 + kLowest) << 23;

// A normal half's exponent is rebased from bias 15 to 127 (add 112) and its 10-bit mantissa is
// shifted up 13 bits; subnormals are mantissa times 2^-24. Example: 0x3c00 has exponent 15, which
// becomes 127, giving 1.0.
float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    const uint32_t exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
    if (exponent == 0) {
        const float tiny = std::ldexp(float(mantissa), -24);
        return sign ? -tiny : tiny;
    }
    if (exponent == 31) return 0;  // infinities and NaNs draw nothing
    return floatOf(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// sRGB's curve, odd-symmetric and continued past 1 as the extended sRGB spaces use it.
double srgbToLinear(double v) {
    const double a = std::fabs(v);
    const double l = a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
    return v < 0 ? -l : l;
}

double linearToSrgb(double l) {
    // Only reached through the sRGB Curve, built from 2^-24 up to 1, so it never sees negative
    // input.
    return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

// SMPTE ST 2084.
constexpr double kM1 = 2610.0 / 16384, kM2 = 2523.0 / 4096 * 128, kC1 = 3424.0 / 4096, kC2 = 2413.0 / 4096 * 32,
                 kC3 = 2392.0 / 4096 * 32;

double pqToNits(double e) {
    // PQ code to absolute light: codes 0 to 1 give 0 to 10000 nits. Negative codes give 0.
    const double p = std::pow(std::max(e, 0.0), 1 / kM2);
    return 10000 * std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1 / kM1);
}

double nitsToPq(double nits) {
    // The inverse of pqToNits. Example: 10000 nits gives y = 1, and (kC1 + kC2) / (1 + kC3) = 1,
    // so the code is 1.
    const double y = std::pow(std::max(nits, 0.0) / 10000, kM1);
    return std::pow((kC1 + kC2 * y) / (1 + kC3 * y), kM2);
}

// ITU-R BT.2100's HLG: the signal to scene light, 0 to 1.
double hlgToScene(double e) {
    constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * 0.55991073;
    e = std::max(e, 0.0);
    return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
}

struct Primaries {
    double rx, ry, gx, gy, bx, by;
};
constexpr Primaries kBt709{0.640, 0.330, 0.300, 0.600, 0.150, 0.060};
constexpr Primaries kBt2020{0.708, 0.292, 0.170, 0.797, 0.131, 0.046};
constexpr Primaries kP3{0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
constexpr double kWhiteX = 0.3127, kWhiteY = 0.3290;  // D65, all three

using Matrix = double[9];

// Row-major 3x3 product out = a times b. out must not alias a or b, since it is written while they
// are still read.
void multiply(const Matrix a, const Matrix b, Matrix out) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
}

// The adjugate divided by the determinant.
void invert(const Matrix m, Matrix out) {
    const double det =
        m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
    out[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    out[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    out[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
}

// Linear RGB in `p` to CIE XYZ.
void toXyz(const Primaries &p, Matrix out) {
    // Column c holds primary c's XYZ at Y = 1: x/y, 1, (1 - x - y)/y.
    const Matrix xyz = {p.rx / p.ry,
                        p.gx / p.gy,
                        p.bx / p.by,
                        1,
                        1,
                        1,
                        (1 - p.rx - p.ry) / p.ry,
                        (1 - p.gx - p.gy) / p.gy,
                        (1 - p.bx - p.by) / p.by};
    Matrix inverse;
    invert(xyz, inverse);
    const double white[3] = {kWhiteX / kWhiteY, 1, (1 - kWhiteX - kWhiteY) / kWhiteY};
    // s solves xyz times s = the white's XYZ. Scaling column c by s[c] makes RGB (1, 1, 1) map to
    // D65 at Y = 1.
    double s[3];
    for (int r = 0; r < 3; ++r)
        s[r] = inverse[r * 3] * white[0] + inverse[r * 3 + 1] * white[1] + inverse[r * 3 + 2] * white[2];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r * 3 + c] = xyz[r * 3 + c] * s[c];
}

// Every space not listed takes BT.709's primaries.
const Primaries &primariesOf(ColorSpace space) {
    switch (space) {
        case ColorSpace::Bt2020Linear:
        case ColorSpace::Hdr10:
        case ColorSpace::Hlg:
            return kBt2020;
        case ColorSpace::DisplayP3:
        case ColorSpace::DisplayP3Linear:
            return kP3;
        default:
            return kBt709;
    }
}

// A code's level, 1.0 the SDR white; HLG's is the scene's light, which the OOTF turns into a level.
double levelOf(ColorSpace space, double v) {
    if (!std::isfinite(v)) return 0;
    switch (space) {
        case ColorSpace::Srgb:
        case ColorSpace::DisplayP3:
        case ColorSpace::ExtendedSrgb:
            return srgbToLinear(v);
        case ColorSpace::Hdr10:
            // PQ gives nits; dividing by kSdrWhiteNits makes SDR white 1.0.
            return pqToNits(v) / kSdrWhiteNits;
        case ColorSpace::Hlg:
            return hlgToScene(v);
        default:
            return v;
    }
}

uint32_t codesOf(PixelFormat format) {
    switch (format) {
        case PixelFormat::Rgb10A2:
        case PixelFormat::Bgr10A2:
            return 1024;
        case PixelFormat::Rgba16f:
            // Rgba16f is indexed by its whole 16-bit half pattern, so the table has one level per
            // pattern.
            return 65536;
        default:
            return 256;
    }
}

}  // namespace

bool isHdr(ColorSpace space) {
    switch (space) {
        case ColorSpace::ExtendedSrgbLinear:
        case ColorSpace::ExtendedSrgb:
        case ColorSpace::Bt2020Linear:
        case ColorSpace::Hdr10:
        case ColorSpace::Hlg:
            return true;
        default:
            return false;
    }
}

void describeMastering(AVMasteringDisplayMetadata *out) {
    const Primaries &p = kBt2020;
    const double xy[3][2] = {{p.rx, p.ry}, {p.gx, p.gy}, {p.bx, p.by}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) out->display_primaries[i][j] = av_make_q(int(xy[i][j] * 50000 + 0.5), 50000);
    out->white_point[0] = av_make_q(int(kWhiteX * 50000 + 0.5), 50000);
    out->white_point[1] = av_make_q(int(kWhiteY * 50000 + 0.5), 50000);
    out->min_luminance = av_make_q(1, 10000);
    out->max_luminance = av_make_q(int(kPeakNits), 1);
    out->has_primaries = 1;
    out->has_luminance = 1;
}

void describeContentLight(AVContentLightMetadata *out) {
    // Both are bounds that hold, not measurements: a frame's average is never above its peak. (A
    // MaxFALL of 0, "unknown", makes FFmpeg's Matroska reader drop the pair.)
    out->MaxCLL = unsigned(kPeakNits);
    out->MaxFALL = unsigned(kPeakNits);
}

std::string x265Mastering() {
    // Chromaticities in units of 0.00002, luminance in 0.0001 nits; green first, as HEVC's SEI.
    const Primaries &p = kBt2020;
    auto unit = [](double v) { return std::to_string(int(v * 50000 + 0.5)); };
    // L takes the maximum luminance and then the minimum, both in 0.0001-nit units; its 1 is
    // 0.0001 nits.
    return "master-display=G(" + unit(p.gx) + "," + unit(p.gy) + ")B(" + unit(p.bx) + "," + unit(p.by) + ")R(" +
           unit(p.rx) + "," + unit(p.ry) + ")WP(" + unit(kWhiteX) + "," + unit(kWhiteY) + ")L(" +
           std::to_string(int(kPeakNits * 10000)) + ",1):max-cll=" + std::to_string(int(kPeakNits)) + "," +
           std::to_string(int(kPeakNits));
}

std::string svtAv1Mastering() {
    // SVT-AV1 takes the same figures as decimals: chromaticities, then luminance in nits.
    const Primaries &p = kBt2020;
    auto xy = [](double x, double y) {
        char text[40];
        snprintf(text, sizeof text, "(%.4f,%.4f)", x, y);
        return std::string(text);
    };
    return "mastering-display=G" + xy(p.gx, p.gy) + "B" + xy(p.bx, p.by) + "R" + xy(p.rx, p.ry) + "WP" +
           xy(kWhiteX, kWhiteY) + "L(" + std::to_string(int(kPeakNits)) +
           ",0.0001):content-light=" + std::to_string(int(kPeakNits)) + "," + std::to_string(int(kPeakNits));
}

float toneMap(float level, float peak) {
    if (level <= kKnee) return level;
    // Extended Reinhard on what lies above the knee, scaled so that the knee is 0 and white 1:
    // x (1 + x / w^2) / (1 + x) has slope 1 at 0 and is 1 at x = w, the peak.
    const float x = (level - kKnee) / (1 - kKnee), w = (peak - kKnee) / (1 - kKnee);
    const float f = x * (1 + x / (w * w)) / (1 + x);
    // Past the peak, x exceeds w and f rises above 1; the min holds such levels at white.
    return kKnee + (1 - kKnee) * std::min(f, 1.0f);
}

template <typename F>
void ColourConverter::Curve::build(F f, float top) {
    // One point per 2^kShift bit patterns from 2^-24 to top, plus one so that index i + 1 stays in
    // range. Example: top 1.0 is 24 octaves up, 24 × 256 = 6144 steps, so 6146 points.
    const uint32_t count = ((bitsOf(top) - kLowestBits) >> kShift) + 2;
    points_.resize(count);
    for (uint32_t i = 0; i < count; ++i) points_[i] = float(f(double(floatOf(kLowestBits + (i << kShift)))));
    top_ = top;
    // Levels at or past top skip the table and take this value.
    atTop_ = float(f(double(top)));
    atZero_ = float(f(0.0));
}

float ColourConverter::Curve::operator()(float level) const {
    // The negated comparison also catches NaN, so levels below 2^-24, zero and negatives all read
    // as f(0).
    if (!(level >= floatOf(kLowestBits))) return atZero_;
    if (level >= top_) return atTop_;
    // Within an octave a float's mantissa is linear in its value: its top bits pick the point,
    // the rest say how far towards the next.
    const uint32_t offset = bitsOf(level) - kLowestBits;
    const uint32_t i = offset >> kShift;
    // Example: 1.5 is 24 octaves above 2^-24 with the top mantissa bit set, so i = 6144 + 128 and
    // t = 0.
    const float t = float(offset & ((1u << kShift) - 1)) * (1.0f / float(1u << kShift));
    return points_[i] + t * (points_[i + 1] - points_[i]);
}

void ColourConverter::prepare(const FrameRef &frame, bool hdrOut) {
    Input &in = input_;
    // The tables are rebuilt only when format, space or output kind change, so the frames of one
    // stream reuse them.
    if (in.ready && in.format == frame.format && in.space == frame.colorSpace && in.hdrOut == hdrOut) return;
    in.format = frame.format;
    in.space = frame.colorSpace;
    in.hdrOut = hdrOut;
    const uint32_t codes = codesOf(frame.format);
    in.levels.resize(codes);
    for (uint32_t code = 0; code < codes; ++code) {
        // Half-float codes are decoded as values; integer codes are normalised, so 8-bit 255 and
        // 10-bit 1023 both give 1.0.
        const double v = codes == 65536 ? double(halfToFloat(uint16_t(code))) : double(code) / (codes - 1);
        in.levels[code] = float(levelOf(frame.colorSpace, v));
    }
    Matrix source, target, toTarget, product;
    toXyz(primariesOf(frame.colorSpace), source);
    toXyz(hdrOut ? kBt2020 : kBt709, target);
    invert(target, toTarget);
    // product = target⁻¹ × source: source RGB to XYZ, then XYZ to the output's primaries, which
    // are BT.2020 for HDR and BT.709 for SDR.
    multiply(toTarget, source, product);
    for (int i = 0; i < 9; ++i) in.matrix[i] = float(product[i]);
    in.ready = true;
    const float peak = float(kPeakNits / kSdrWhiteNits);
    // Each output curve is built on first need and kept across prepare calls. PQ's runs up to the
    // peak level, sRGB's up to 1.
    if (hdrOut && !pq_.built()) pq_.build([](double l) { return nitsToPq(l * kSdrWhiteNits); }, peak);
    if (!hdrOut && !srgb_.built()) srgb_.build(linearToSrgb, 1.0f);
}

template <typename Pixel>
void ColourConverter::eachPixel(const FrameRef &frame, uint32_t width, uint32_t height, Pixel pixel) {
    // BottomUp frames are read from their last row, so that output row 0 is the top of the
    // picture.
    const bool flip = frame.orientation == Orientation::BottomUp;
    const float *levels = input_.levels.data();
    const float *m = input_.matrix;
    const bool hlg = input_.space == ColorSpace::Hlg;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t *row = frame.pixels + ptrdiff_t(flip ? height - 1 - y : y) * frame.stride;
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t r, g, b;
            switch (frame.format) {
                case PixelFormat::Bgra8:
                    b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2];
                    break;
                case PixelFormat::Rgba8:
                    r = row[4 * x], g = row[4 * x + 1], b = row[4 * x + 2];
                    break;
                case PixelFormat::Rgba16f: {
                    uint16_t h[3];
                    memcpy(h, row + 8 * x, sizeof h);
                    r = h[0], g = h[1], b = h[2];
                    break;
                }
                // Both 10-bit packings keep green in bits 10 to 19. Rgb10A2 has red in the low 10
                // bits; Bgr10A2 has blue there.
                default: {
                    uint32_t word;
                    memcpy(&word, row + 4 * x, sizeof word);
                    const uint32_t low = word & 0x3ff, high = (word >> 20) & 0x3ff;
                    g = (word >> 10) & 0x3ff;
                    r = frame.format == PixelFormat::Rgb10A2 ? low : high;
                    b = frame.format == PixelFormat::Rgb10A2 ? high : low;
                }
            }
            float lr = levels[r], lg = levels[g], lb = levels[b];
            if (hlg) {
                // BT.2100's OOTF for a 1000-nit display: a system gamma of 1.2 on the scene's luminance.
                const float ys = 0.2627f * lr + 0.6780f * lg + 0.0593f * lb;
                // ys to the 0.2 is the extra factor that gamma 1.2 adds on top of linear.
                // kPeakNits / kSdrWhiteNits scales a scene light of 1 to the peak level.
                const float scale = ys > 0 ? float(kPeakNits / kSdrWhiteNits) * std::pow(ys, 0.2f) : 0;
                lr *= scale, lg *= scale, lb *= scale;
            }
            pixel(x, y, m[0] * lr + m[1] * lg + m[2] * lb, m[3] * lr + m[4] * lg + m[5] * lb,
                  m[6] * lr + m[7] * lg + m[8] * lb);
        }
    }
}

void ColourConverter::toSdr(const FrameRef &frame, uint32_t width, uint32_t height, uint8_t *out, ptrdiff_t outStride) {
    prepare(frame, false);
    const bool compress = isHdr(frame.colorSpace);
    const float peak = float(kPeakNits / kSdrWhiteNits);
    eachPixel(frame, width, height, [&](uint32_t x, uint32_t y, float r, float g, float b) {
        // Negatives left by the matrix for out-of-gamut colours are clipped to 0 before tone
        // mapping.
        r = std::max(r, 0.0f), g = std::max(g, 0.0f), b = std::max(b, 0.0f);
        const float most = std::max(r, std::max(g, b));
        if (compress && most > kKnee) {
            // All three channels are scaled by the brightest channel's ratio, which keeps the hue:
            // if toneMap halves `most`, every channel halves.
            const float scale = toneMap(most, peak) / most;
            r *= scale, g *= scale, b *= scale;
        }
        uint8_t *p = out + ptrdiff_t(y) * outStride + 4 * x;
        // The output is BGRA with opaque alpha. srgb_ gives its value at 1 for anything above 1,
        // so bytes top out at 255.
        p[0] = uint8_t(srgb_(b) * 255 + 0.5f);
        p[1] = uint8_t(srgb_(g) * 255 + 0.5f);
        p[2] = uint8_t(srgb_(r) * 255 + 0.5f);
        p[3] = 255;
    });
}

void ColourConverter::toHdr(const FrameRef &frame, uint32_t width, uint32_t height, uint16_t *y, uint16_t *cb,
                            uint16_t *cr, ptrdiff_t stride) {
    prepare(frame, true);
    eachPixel(frame, width, height, [&](uint32_t px, uint32_t py, float r, float g, float b) {
        // The curve holds every level from 0 to the peak and clamps the rest.
        const float pr = pq_(r), pg = pq_(g), pb = pq_(b);
        const float luma = 0.2627f * pr + 0.6780f * pg + 0.0593f * pb;
        const ptrdiff_t at = ptrdiff_t(py) * stride + px;
        // Limited-range 10-bit: luma 0 to 1 maps to 64 to 940, and chroma of ±0.5 maps to 64 to
        // 960 around 512. 1.8814 and 1.4746 are BT.2020's Cb and Cr divisors.
        y[at] = uint16_t(64 + 876 * luma + 0.5f);
        cb[at] = uint16_t(512 + 896 * (pb - luma) / 1.8814f + 0.5f);
        cr[at] = uint16_t(512 + 896 * (pr - luma) / 1.4746f + 0.5f);
    });
}

}  // namespace server
