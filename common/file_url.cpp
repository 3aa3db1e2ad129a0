#include "file_url.h"

namespace url {
namespace {

bool keptAsIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/' || c == ':';
}

}  // namespace

size_t fileUrlOf(const char *path, char *out, size_t size) {
    static const char kScheme[] = "file://";
    static const char kHex[] = "0123456789ABCDEF";
    size_t length = 0;
    const auto put = [&](char c) {
        if (length + 1 < size) out[length] = c;
        ++length;
    };
    for (const char *c = kScheme; *c; ++c) put(*c);
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(path); *c; ++c) {
        if (keptAsIs(*c)) {
            put(char(*c));
            continue;
        }
        put('%');
        put(kHex[*c >> 4]);
        put(kHex[*c & 15]);
    }
    if (size > 0) out[length < size ? length : size - 1] = '\0';
    return length;
}

}  // namespace url
