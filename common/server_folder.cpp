#include "server_folder.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace wire {

bool serverFolder(char *out, size_t size, char *why, size_t whySize) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    int length;
    if (runtime && *runtime == '/' && stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid())
        length = snprintf(out, size, "%s/vorna", runtime);
    else
        length = snprintf(out, size, "/tmp/vorna-%u", unsigned(getuid()));
    if (length < 0 || size_t(length) >= size) {
        snprintf(why, whySize, "the folder for the server's socket has too long a name");
        return false;
    }
    if (mkdir(out, 0700) != 0 && errno != EEXIST) {
        snprintf(why, whySize, "couldn't make %s: %s", out, strerror(errno));
        return false;
    }
    if (lstat(out, &info) != 0) {
        snprintf(why, whySize, "couldn't look at %s: %s", out, strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
        snprintf(why, whySize, "%s is not a folder of this user's alone (mode 0700)", out);
        return false;
    }
    return true;
}

bool serverSocketFor(pid_t pid, char *out, size_t size, char *why, size_t whySize) {
    char folder[sizeof(sockaddr_un{}.sun_path)];
    if (!serverFolder(folder, sizeof folder, why, whySize)) return false;
    const int length = snprintf(out, size, "%s/server-%d.sock", folder, int(pid));
    if (length < 0 || size_t(length) >= size || size_t(length) >= sizeof(sockaddr_un{}.sun_path)) {
        snprintf(why, whySize, "%s/server-%d.sock is too long a socket path", folder, int(pid));
        return false;
    }
    return true;
}

}  // namespace wire
