// libpulse-simple is opened with dlopen, as SDL opens its sound libraries: libpulse needs libX11,
// and a Wayland program linked against it would have Xlib in its global scope for good.
#include "flash_beeps.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kRate = 48000;
constexpr double kFlashSeconds = 0.1;

struct Pulse {
    void *library = nullptr;
    decltype(&pa_simple_new) open = nullptr;
    decltype(&pa_simple_write) write = nullptr;
    decltype(&pa_simple_free) close = nullptr;
    decltype(&pa_strerror) error = nullptr;

    bool load() {
        library = dlopen("libpulse-simple.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return false;
        open = reinterpret_cast<decltype(open)>(dlsym(library, "pa_simple_new"));
        write = reinterpret_cast<decltype(write)>(dlsym(library, "pa_simple_write"));
        close = reinterpret_cast<decltype(close)>(dlsym(library, "pa_simple_free"));
        error = reinterpret_cast<decltype(error)>(dlsym(library, "pa_strerror"));
        return open && write && close && error;
    }
};

}  // namespace

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

FlashBeeps::FlashBeeps(const char *program, double period, bool silent) : period_(period) {
    sem_init(&due_, 0, 0);
    if (silent) return;
    beep_.resize(kRate / 10 * 2);
    for (size_t i = 0; i < beep_.size() / 2; ++i)
        beep_[2 * i] = beep_[2 * i + 1] = int16_t(20000 * std::sin(2 * M_PI * 1000 * double(i) / kRate));
    // pa_simple_write blocks while the stream's buffer is full: a thread of its own writes, so
    // that a slow sound server never holds the frames back, as in a game.
    player_ = std::thread([this, program] { play(program); });
}

FlashBeeps::~FlashBeeps() {
    if (player_.joinable()) {
        done_ = true;
        sem_post(&due_);
        player_.join();
    }
    sem_destroy(&due_);
}

// As a game raises its sound thread (SDL asks for a high priority), the player runs at nice -10
// where it may (Linux keeps a nice value per thread): on a loaded machine a thread of the default
// share woke up to 0.3 s after its beep was due, and the beep was in the file that late. It opens
// the stream itself, so libpulse's own thread, which sends what is written, inherits the value.
void FlashBeeps::play(const char *program) {
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -10);
    Pulse pulse;
    if (!pulse.load()) {
        std::fprintf(stderr, "%s: no sound: cannot load libpulse-simple.so.0: %s\n", program, dlerror());
        return;
    }
    // A short target length and a prebuffer of 10 ms: the beep sounds as soon as it is written,
    // not after a default buffer's worth of latency.
    const pa_sample_spec format = {PA_SAMPLE_S16LE, kRate, 2};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.tlength = kRate * 4 / 5;
    attr.prebuf = kRate * 4 / 100;
    int error = 0;
    pa_simple *stream =
        pulse.open(nullptr, program, PA_STREAM_PLAYBACK, nullptr, "beeps", &format, nullptr, &attr, &error);
    if (!stream) {
        std::fprintf(stderr, "%s: no sound: %s\n", program, pulse.error(error));
        dlclose(pulse.library);
        return;
    }
    for (;;) {
        sem_wait(&due_);
        if (done_) break;
        pulse.write(stream, beep_.data(), beep_.size() * sizeof beep_[0], &error);
    }
    pulse.close(stream);
    dlclose(pulse.library);
}

bool FlashBeeps::white(double now) {
    if (nextFlash_ < 0) nextFlash_ = now + period_;
    begins_ = now >= nextFlash_;
    if (begins_) {
        flashEnd_ = now + kFlashSeconds;
        nextFlash_ += period_;
    }
    return now < flashEnd_;
}

void FlashBeeps::presented() {
    if (begins_ && player_.joinable()) sem_post(&due_);
    begins_ = false;
}
