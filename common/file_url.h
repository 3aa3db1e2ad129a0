// A path as a file:// URL, the one way every part writes one: OUTPUT in the settings file the
// first `vorna run` writes, a clip's name, the link in a desktop notice. The server's
// decodeFileUrl gives the path back. Plain C++ on libc alone.
#ifndef VORNA_COMMON_FILE_URL_H
#define VORNA_COMMON_FILE_URL_H

#include <stddef.h>

namespace url {

// "file://" and `path`, each byte but letters, digits, "-._~", '/' and ':' written as %XX (a
// blank as %20, '%' as %25, a byte of a UTF-8 character as itself escaped). Returns the URL's
// length; writes as much of it as fits in `size` bytes, NUL-terminated, as snprintf does.
size_t fileUrlOf(const char *path, char *out, size_t size);

}  // namespace url

#endif
