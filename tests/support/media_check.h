// The tests' independent judge of recorded files (ffprobe, ffmpeg), the pictures they draw,
// and small process helpers: shared by the client's and the server's tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct Rgb {
    int r, g, b;
};

// Colour of the pixel at (x, y), y counted from the top of the picture.
using Painter = std::function<Rgb(uint32_t x, uint32_t y)>;

// Red top left, green top right, blue bottom left, white bottom right.
Painter quadrants(uint32_t width, uint32_t height);
Painter solid(Rgb colour);

int64_t monotonicNowNs();

// The threads of this process, once their number has held still for 50 ms (at most 2 s). A
// joined thread can stay listed in /proc/self/task for a moment: pthread_join returns when the
// thread clears its id, before the kernel has reaped it.
size_t settledThreadCount();

// A directory of its own under TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ProgramResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
};
ProgramResult runProgram(const std::vector<std::string> &argv);

struct Probe {
    bool ok = false;
    std::string formatName, codec, pixelFormat;
    int width = 0, height = 0;
    double duration = -1;              // the container's own duration
    std::vector<double> packetStarts;  // presentation times, seconds
    double end = -1;                   // end of the last packet (start + duration)
};
Probe probe(const std::string &path);

// Frame `index` decoded to rgb24, top row first; empty when ffmpeg fails.
std::vector<uint8_t> decodeFrame(const std::string &path, int index, int width, int height);
Rgb pixelAt(const std::vector<uint8_t> &rgb, int width, int x, int y);
// Largest difference of one channel.
int colourDistance(Rgb a, Rgb b);

}  // namespace test_support
