#include "stream_url.h"

#include <string.h>
#include <strings.h>

namespace streamurl {
namespace {

constexpr const char kHidden[] = "***";

struct Out {
    char *at;
    size_t left;
    void put(const char *text, size_t n) {
        if (left <= 1) return;
        if (n > left - 1) n = left - 1;
        memcpy(at, text, n);
        at += n;
        left -= n;
        *at = '\0';
    }
    void put(const char *text) { put(text, strlen(text)); }
};

}  // namespace

Kind kindOf(const char *url) {
    if (!url) return Kind::NotAStream;
    if (strncasecmp(url, "rtmp://", 7) == 0) return Kind::Rtmp;
    if (strncasecmp(url, "rtmps://", 8) == 0) return Kind::Rtmps;
    if (strncasecmp(url, "srt://", 6) == 0) return Kind::Srt;
    return Kind::NotAStream;
}

void hideStreamKey(const char *url, char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    Out o{out, size};
    const char *scheme = strstr(url, "://");
    const char *rest = url;
    if (scheme) {
        o.put(url, size_t(scheme - url) + 3);
        rest = scheme + 3;
    }
    // The authority ends at the first '/', '?' or '#'; a '@' inside it ends a user's name and
    // password.
    const size_t authority = strcspn(rest, "/?#");
    const char *at = static_cast<const char *>(memchr(rest, '@', authority));
    if (at) {
        o.put(kHidden);
        o.put(at, size_t(rest + authority - at));
    } else {
        o.put(rest, authority);
    }
    const char *path = rest + authority;
    const size_t pathLength = strcspn(path, "?#");
    const char *query = path + pathLength;
    // The last element of the path, one that ends in '/' included ("live/KEY/"); a path of
    // slashes alone has none.
    size_t end = pathLength;
    while (end > 0 && path[end - 1] == '/') --end;
    size_t keep = end;
    while (keep > 0 && path[keep - 1] != '/') --keep;
    if (end == 0) {
        o.put(path, pathLength);
    } else {
        o.put(path, keep);
        o.put(kHidden);
    }
    if (*query) {
        o.put(query, 1);
        o.put(kHidden);
    }
}

}  // namespace streamurl
