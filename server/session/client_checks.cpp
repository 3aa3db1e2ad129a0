/*
 * Checks the values a client sends before the server uses them. Each function returns an empty
 * string when the value may be used, and otherwise one sentence for the log. readClientFile checks
 * the descriptor with fstat, then copies the file with pread. checkDropped limits a dropped-frame
 * count by the time that has passed. The other checks hold fields of wire records within ranges.
 * The functions share no state and may be called in any order.
 */
#include "session/client_checks.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>

#include "base/log.h"

namespace server {
namespace {

// Evdev's highest key code (KEY_MAX).
constexpr uint32_t kMaxEvdevKey = 0x2ff;
// KeySyms have 29 bits.
constexpr uint64_t kMaxKeySym = 0x1fffffff;
// Any bit outside these four low bits makes checkRegister refuse a replay or mark hotkey.
constexpr uint32_t kAllModifiers = 1 | 2 | 4 | 8;
// The longest clip a key may ask for: the longest buffer.
constexpr uint32_t kMaxClipSeconds = 3600;

}  // namespace

std::string readClientFile(int fd, uint64_t size, uint64_t cap, std::string *out) {
    struct stat st {};
    // The descriptor is examined before any read, so only a regular file ever reaches pread.
    if (fstat(fd, &st) != 0) return formatText("its descriptor can't be examined: %s", strerror(errno));
    if (!S_ISREG(st.st_mode)) return "its descriptor is no file";
    // A stated size of 0 is refused, so a successful return always leaves at least one byte in
    // out.
    if (size == 0) return "it states a size of 0 bytes";
    if (size > cap) return formatText("it states %" PRIu64 " bytes, more than the %" PRIu64 " it may have", size, cap);
    // The file only has to hold at least the stated bytes when fstat runs. Any bytes past size are
    // never read.
    if (uint64_t(st.st_size) < size)
        return formatText("it states %" PRIu64 " bytes, but its file holds %lld", size, (long long)st.st_size);
    // On a later refusal, out keeps this size with only part of it filled; callers go by the
    // returned text alone.
    out->resize(size_t(size));
    size_t done = 0;
    while (done < size) {
        // pread reads at an explicit offset, so the descriptor's shared file offset is neither
        // used nor moved.
        const ssize_t n = pread(fd, &(*out)[done], size_t(size) - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return formatText("its file can't be read: %s", strerror(errno));
        // End of file before size means the file shrank after fstat. Example: it states 100, 60
        // bytes come, then 0, so the log reads "shrank to 60".
        if (n == 0)
            return formatText("its file shrank to %zu bytes while it was read, of the %" PRIu64 " it states", done,
                              size);
        done += size_t(n);
    }
    return {};
}

// Worked example: 2.5 s at 30 frames a second allows ceil(75) = 75 plus twice wire::kMaxSlots. A
// clock at or before startNs counts as 0 s, which leaves only the slot allowance.
std::string checkDropped(uint64_t droppedSoFar, int64_t startNs, int64_t nowNs, double fps) {
    const double seconds = nowNs > startNs ? double(nowNs - startNs) / 1e9 : 0;
    const double due = std::ceil(seconds * fps) + 2 * wire::kMaxSlots;
    if (double(droppedSoFar) <= due) return {};
    return formatText("it counts %" PRIu64 " frames dropped, more than the %.0f due at %g frames a second in %.2f s",
                      droppedSoFar, due, fps, seconds);
}

// 0 is taken as now and passes unchecked. Example: with now at 100 s, a start at 30 s lies 70 s
// back, over kMaxStartAgeNs, and is refused. A start exactly 60 s back passes.
std::string checkStartTime(int64_t startNs, int64_t nowNs) {
    if (startNs == 0) return {};
    if (startNs < 0) return formatText("its time zero %" PRId64 " ns is before the clock's start", startNs);
    if (startNs > nowNs)
        return formatText("its time zero %" PRId64 " ns lies %.3f s ahead of this machine's clock", startNs,
                          double(startNs - nowNs) / 1e9);
    if (nowNs - startNs > kMaxStartAgeNs)
        return formatText("its time zero %" PRId64 " ns lies %.0f s back, more than %.0f s before it came", startNs,
                          double(nowNs - startNs) / 1e9, double(kMaxStartAgeNs) / 1e9);
    return {};
}

std::string checkSurface(const wire::Surface &surface) {
    // Each side must lie in 1..kMaxSurfaceSide inclusive, so a zero width or height is refused.
    if (surface.width < 1 || surface.width > kMaxSurfaceSide || surface.height < 1 || surface.height > kMaxSurfaceSide)
        return formatText("a surface of %" PRIu32 "x%" PRIu32 " is not within 1x1 to %" PRIu32 "x%" PRIu32,
                          surface.width, surface.height, kMaxSurfaceSide, kMaxSurfaceSide);
    return {};
}

// Only a Key-kind event has its code bounded. Modifier, Leave and unknown kinds pass here.
std::string checkKey(const wire::Key &key) {
    if (wire::KeyKind(key.kind) == wire::KeyKind::Key && key.key > kMaxEvdevKey)
        return formatText("the key code %" PRIu32 " is above the highest, %" PRIu32, key.key, kMaxEvdevKey);
    return {};
}

std::string checkRegister(const wire::Register &request) {
    if (request.hotkey > kMaxKeySym) return formatText("the hotkey 0x%" PRIx64 " is no key symbol", request.hotkey);
    // The count is bounded before the loop, so the loop indexes at most kReplayKeys entries.
    if (request.replayKeyCount > wire::kReplayKeys)
        return formatText("%" PRIu32 " replay hotkeys are more than %" PRIu32, request.replayKeyCount,
                          wire::kReplayKeys);
    for (uint32_t i = 0; i < request.replayKeyCount; ++i) {
        const wire::ReplayKey &key = request.replayKeys[i];
        // Checks stop at the first fault found, so the log names only that one.
        if (key.modifiers & ~kAllModifiers)
            return formatText("the replay hotkey's modifiers 0x%" PRIx32 " hold unknown bits", key.modifiers);
        if (key.seconds > kMaxClipSeconds)
            return formatText("a replay hotkey's %" PRIu32 " seconds are more than %" PRIu32, key.seconds,
                              kMaxClipSeconds);
        // The name must end within its fixed array, so later use as a C string stays inside it.
        if (!wire::terminated(key.key, sizeof key.key)) return "a replay hotkey's name is not terminated";
    }
    if (request.markKey.modifiers & ~kAllModifiers)
        return formatText("the mark hotkey's modifiers 0x%" PRIx32 " hold unknown bits", request.markKey.modifiers);
    if (!wire::terminated(request.markKey.key, sizeof request.markKey.key))
        return "the mark hotkey's name is not terminated";
    return {};
}

}  // namespace server
