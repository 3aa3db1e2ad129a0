// What a client's records say, checked before the server uses or prints it: a client may be any
// program on the user's desktop, broken or hostile, and one of them must never take a recording
// of another down. Each check returns what is wrong, for one log line; empty when it may be used.
#pragma once

#include <stdint.h>

#include <string>

#include "wire.h"

namespace server {

// No compositor's keymap comes near this (a keymap of many layouts is a few hundred KiB).
constexpr uint64_t kMaxKeymapBytes = uint64_t(8) << 20;
// X keeps sizes in 16 bits: a surface wider than this is no surface a screen shows.
constexpr uint32_t kMaxSurfaceSide = 32767;
// A Start stamped this long before it arrives is no start a client made: it waits 10 s for its
// answer at most.
constexpr int64_t kMaxStartAgeNs = int64_t(60) * 1000000000;

// Reads the first `size` bytes of the file a client handed over as `fd` into `out`. The file is
// copied, never mapped: its owner may shrink it at any time, and a mapping would then fault.
// Refused: anything but a regular file, a size over what it holds or over `cap`, a file that
// shrank while it was read.
std::string readClientFile(int fd, uint64_t size, uint64_t cap, std::string *out);

// A client's count of frames it could not take: never more than the frames due at `fps` between
// `startNs` and `nowNs`, with room for the slots in flight.
std::string checkDropped(uint64_t droppedSoFar, int64_t startNs, int64_t nowNs, double fps);

// A Start's time zero: 0 (now), or a time of this machine's monotonic clock not after `nowNs`
// and not long before it.
std::string checkStartTime(int64_t startNs, int64_t nowNs);

std::string checkSurface(const wire::Surface &surface);
std::string checkKey(const wire::Key &key);
std::string checkRegister(const wire::Register &request);

}  // namespace server
