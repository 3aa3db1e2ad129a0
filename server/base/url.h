// A path as a file:// URL (common/file_url.h, the one writer), for the server's strings: a clip's
// OUTPUT and the link in a desktop notice. sinks/output.h's decodeFileUrl reads it back.
#pragma once

#include <string>

#include "file_url.h"

namespace server {

inline std::string fileUrl(const std::string &path) {
    std::string text(url::fileUrlOf(path.c_str(), nullptr, 0) + 1, '\0');
    text.resize(url::fileUrlOf(path.c_str(), &text[0], text.size()));
    return text;
}

}  // namespace server
