/*
 * Helpers that let media tests compare written files with what was drawn into them. Painters give
 * the expected colour of each pixel, and runProgram spawns a program and collects its standard
 * output, which probe and decodeFrame parse from the VORNA_FFPROBE and VORNA_FFMPEG tools. pixelAt
 * and colourDistance then check a decoded frame against a painter's colour. The remaining helpers
 * time a test, wait for its threads to settle and give it a scratch directory.
 */
#include "media_check.h"

#include <dirent.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

// posix_spawn passes this so the child inherits the test's environment.
extern char **environ;

namespace test_support {

Painter quadrants(uint32_t width, uint32_t height) {
    // The top half is red on the left and green on the right, the bottom half blue and white; for
    // width 320 the split falls between x = 159 and x = 160.
    return [width, height](uint32_t x, uint32_t y) {
        bool right = x >= width / 2, bottom = y >= height / 2;
        if (!bottom) return right ? Rgb{0, 255, 0} : Rgb{255, 0, 0};
        return right ? Rgb{255, 255, 255} : Rgb{0, 0, 255};
    };
}

Painter solid(Rgb colour) {
    return [colour](uint32_t, uint32_t) { return colour; };
}

int64_t monotonicNowNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Counts the entries of /proc/self/task, leaving out "." and "..", every 10 ms until five counts
// in a row match or 200 polls (about 2 s) pass, and returns the last count; an unreadable
// directory counts 0.
size_t settledThreadCount() {
    auto count = [] {
        size_t n = 0;
        if (DIR *d = opendir("/proc/self/task")) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') ++n;
            closedir(d);
        }
        return n;
    };
    size_t last = count();
    for (int same = 0, tries = 0; same < 5 && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const size_t now = count();
        // Any change starts the run of equal counts again.
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR falls back to /tmp; mkdtemp rewrites the X's in place, so it needs the
    // writable, NUL-ended copy below.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorna-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
    if (mkdtemp(name.data())) path_ = name.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

ProgramResult runProgram(const std::vector<std::string> &argv) {
    ProgramResult result;
    int out[2];
    if (pipe(out) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the pipe's write end, and both original descriptors
    // are closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // args[0] is used as a path; PATH is not searched.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read sees end of file once the child exits.
    close(out[1]);
    if (rc == 0) {
        // All output is read before waitpid, so a child writing more than the pipe holds cannot
        // stall.
        char buffer[65536];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, size_t(n));
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal gives -1.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(out[0]);
    return result;
}

Probe probe(const std::string &path) {
    Probe p;
    ProgramResult info = runProgram({VORNA_FFPROBE, "-v", "error", "-show_entries",
                                     "format=format_name,duration:stream=codec_name,pix_fmt,width,height", "-of",
                                     "default=noprint_wrappers=1", path});
    // Returning here leaves ok unset, as does the packet pass failing.
    if (info.status != 0) return p;
    std::istringstream lines(info.out);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Split at the first '=' only, so a value may itself hold '='.
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "format_name")
            p.formatName = value;
        else if (key == "codec_name")
            p.codec = value;
        else if (key == "pix_fmt")
            p.pixelFormat = value;
        else if (key == "width")
            p.width = std::atoi(value.c_str());
        else if (key == "height")
            p.height = std::atoi(value.c_str());
        else if (key == "duration" && value != "N/A")
            p.duration = std::strtod(value.c_str(), nullptr);
    }
    ProgramResult packets = runProgram({VORNA_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "packet=pts_time,duration_time", "-of", "csv=p=0", path});
    if (packets.status != 0) return p;
    std::istringstream rows(packets.out);
    for (std::string row; std::getline(rows, row);) {
        double start = 0, length = 0;
        // A row such as "0.5,0.033" gives start 0.5 and an end of at least 0.533; a start with no
        // readable length counts as length 0.
        if (std::sscanf(row.c_str(), "%lf,%lf", &start, &length) < 1) continue;
        p.packetStarts.push_back(start);
        p.end = std::max(p.end, start + length);
    }
    std::sort(p.packetStarts.begin(), p.packetStarts.end());
    p.ok = true;
    return p;
}

std::vector<uint8_t> decodeFrame(const std::string &path, int index, int width, int height) {
    // The comma is escaped so the filter parser keeps it inside the expression; frame `index` goes
    // out as raw rgb24 on standard output.
    ProgramResult r =
        runProgram({VORNA_FFMPEG, "-v", "error", "-i", path, "-vf", "select=eq(n\\," + std::to_string(index) + ")",
                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    // A 320x240 frame must be exactly 230400 bytes, or an empty vector is returned.
    if (r.status != 0 || r.out.size() != size_t(width) * height * 3) return {};
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

Rgb pixelAt(const std::vector<uint8_t> &rgb, int width, int x, int y) {
    // Row-major, three bytes per pixel: (2, 1) at width 4 starts at byte (1*4 + 2)*3 = 18.
    const uint8_t *p = rgb.data() + (size_t(y) * width + x) * 3;
    return Rgb{p[0], p[1], p[2]};
}

int colourDistance(Rgb a, Rgb b) {
    // The largest single-channel difference: (255,0,0) and (250,10,0) give 10.
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

}  // namespace test_support
