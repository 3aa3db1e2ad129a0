// The server's clocks. Capture times come from the program on CLOCK_MONOTONIC, the same clock on
// the same machine, so every time the server takes for a recording is taken on it too.
#pragma once

#include <time.h>

#include <cstdint>

namespace server {

inline int64_t clockNs(clockid_t clock) {
    struct timespec ts {};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t monotonicNs() {
    return clockNs(CLOCK_MONOTONIC);
}

// CPU time of the calling thread.
inline int64_t threadCpuNs() {
    return clockNs(CLOCK_THREAD_CPUTIME_ID);
}

}  // namespace server
