// The buffer is the first capture client the process makes while REPLAY is on (the client library
// counts), so it is made at the first frame, before a press can make one for a recording. From
// then on recordings are clients of their own.
#include "replay_buffer.h"

#include "capture/inset_area.h"
#include "extra_settings.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace {

pid_t decidedIn = 0;
MivoClient *buffer = nullptr;
BufferCalls bufferCalls;
// Read without the core lock when a window goes; cleared then, the next window of its kind takes
// its place. An X window's id and a surface's address may be the same number: the kind tells.
std::atomic<int> bufferKind{0};
std::atomic<uintptr_t> bufferHandle{0};

}  // namespace

bool replayUndecided() {
    // A forked child decides for itself; the client library ignores its parent's handle there.
    if (decidedIn == getpid()) return false;
    decidedIn = getpid();
    buffer = nullptr;
    bufferHandle = 0;
    return true;
}

bool replayWanted(void (*warn)(const char *line)) {
    extra::ExtraSettings settings;
    extra::readExtraSettings(&settings, nullptr, nullptr, nullptr);
    if (settings.replaySeconds > 0) return true;
    extra::LogSink log{warn};
    extra::readExtraSettings(&settings, nullptr, extra::sayBadValue, &log);
    return false;
}

void startReplayBuffer(BufferWindow window, uint32_t width, uint32_t height, const uint32_t insets[4],
                       CaptureParams params, const BufferCalls &calls) {
    bufferKind.store(window.kind, std::memory_order_relaxed);
    bufferHandle = window.handle;
    if (!insetArea(width, height, insets, &params.width, &params.height) || params.width == 0 || params.height == 0) {
        char line[128];
        snprintf(line, sizeof line, "INSETS leave nothing of the %ux%u window, so no replay buffer is kept\n", width,
                 height);
        calls.warn(line);
        return;
    }
    bufferCalls = calls;
    buffer = calls.create(&params);
}

void feedReplay(BufferWindow window, const uint32_t insets[4]) {
    if (!buffer || window.kind != bufferKind.load(std::memory_order_relaxed) || decidedIn != getpid()) return;
    uintptr_t expected = 0;
    bufferHandle.compare_exchange_strong(expected, window.handle);
    if (window.handle == bufferHandle.load()) bufferCalls.capture(buffer, insets[3], insets[2]);
}

bool replayBufferKept() {
    return buffer != nullptr && decidedIn == getpid();
}

uintptr_t replayWindowOf(int kind) {
    return kind == bufferKind.load(std::memory_order_relaxed) ? bufferHandle.load() : 0;
}

void forgetReplayWindow(BufferWindow window) {
    uintptr_t expected = window.handle;
    if (window.kind == bufferKind.load(std::memory_order_relaxed) && window.handle != 0)
        bufferHandle.compare_exchange_strong(expected, 0);
}
