// The live stream URLs Vorna sends to (OUTPUT, STREAM), and how one is shown: its stream key is
// a secret, so every part that prints a URL prints it through hideStreamKey. Plain C++ on libc
// alone: `vorna config` and the server use it, and it sits in vorna_common.
#ifndef VORNA_COMMON_STREAM_URL_H
#define VORNA_COMMON_STREAM_URL_H

#include <stddef.h>

namespace streamurl {

enum class Kind { NotAStream, Rtmp, Rtmps, Srt };

// The kind of live stream `url` names by its scheme (any case); NotAStream for anything else
// (X11 makes None a macro).
Kind kindOf(const char *url);

// `url` as it may be shown: a user name and password, the last path element (RTMP's stream key)
// and the query (SRT's streamid and passphrase) each become "***". "rtmp://host/live/KEY?x=1"
// is shown "rtmp://host/live/***?***"; a URL without a path and query stays as it is. Always
// terminated, cut to `size`.
void hideStreamKey(const char *url, char *out, size_t size);

}  // namespace streamurl

#endif
