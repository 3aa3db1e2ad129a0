// From the OUTPUT URL to the file a recording is written to.
#pragma once

#include <sys/types.h>

#include <string>

namespace server {

enum class Container { Matroska, FragmentedMp4 };

struct OutputTarget {
    OutputTarget() = default;
    OutputTarget(OutputTarget &&other) noexcept;
    OutputTarget &operator=(OutputTarget &&other) noexcept;
    ~OutputTarget();

    // Hands the descriptor over: the caller closes it from now on.
    int releaseFd();

    std::string path;  // absolute, free at the time it was chosen, parents created
    int fd = -1;       // the new empty file, open for writing
    Container container = Container::Matroska;
};

// file:// URL -> free path. The file is created empty (O_EXCL) so that no other recording can
// take the same name, and stays open in target->fd; startRecorder writes through it. A taken name
// gets a number (NAME-2.EXT, ...); after a few numbers in a folder others can write to, and after
// many anywhere, a random one (NAME-0123456789abcdef.EXT), so another user taking names cannot
// stop a recording. Missing folders are made 0700. When another user may write to any folder
// above it, the file is created 0600, since it will hold the screen; elsewhere 0666 less the
// umask. False and a message for the user in *error when the URL is refused or the directory or
// file cannot be made; the message is a whole line ("mivoClientCreate(): ...\n"), ready to log
// as it is.
bool resolveOutput(const char *url, OutputTarget *target, std::string *error);

// The path a file:// URL names, percent escapes decoded, nothing touched on disk. False and a
// message in *error, as above.
bool decodeFileUrl(const char *url, std::string *path, std::string *error);

// The URL of a path, as decodeFileUrl reads it back: "file://" and the path, escaped.
std::string fileUrl(const std::string &path);

// Gives back a name resolveOutput reserved and nothing was written to (the recording could
// not start): removes it if it still names that file (`device`, `inode`) and the file is empty.
void releaseOutput(const std::string &path, dev_t device, ino_t inode);

// The container a file name asks for: .mp4 gives fragmented MP4, everything else Matroska.
Container containerForPath(const std::string &path);

}  // namespace server
