#include "server_folder.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace wire {
namespace {

bool ownFolder(const char *path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid();
}

// Makes `path` 0700 when missing; true when it is then a folder of this user's alone. A name
// someone else took first (a folder, a link, a file) is refused, never used.
bool privateFolder(const char *path, char *why, size_t whySize) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        snprintf(why, whySize, "couldn't make %s: %s", path, strerror(errno));
        return false;
    }
    struct stat info {};
    if (lstat(path, &info) != 0) {
        snprintf(why, whySize, "couldn't look at %s: %s", path, strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
        snprintf(why, whySize, "%s is not a folder of this user's alone (mode 0700)", path);
        return false;
    }
    return true;
}

bool fits(int length, size_t size, char *why, size_t whySize) {
    if (length >= 0 && size_t(length) < size) return true;
    snprintf(why, whySize, "the folder for the server's socket has too long a name");
    return false;
}

}  // namespace

bool serverFolder(char *out, size_t size, char *why, size_t whySize) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && ownFolder(runtime))
        return fits(snprintf(out, size, "%s/vorna", runtime), size, why, whySize) && privateFolder(out, why, whySize);

    // Without a runtime folder, /tmp: where any user may take the name first. Then a folder in
    // HOME, which no one else can make.
    if (!fits(snprintf(out, size, "/tmp/vorna-%u", unsigned(getuid())), size, why, whySize)) return false;
    char tmpWhy[512];
    if (privateFolder(out, tmpWhy, sizeof tmpWhy)) return true;
    const char *home = getenv("HOME");
    if (!home || *home != '/' || !ownFolder(home)) {
        snprintf(why, whySize, "%s, and there is no HOME of this user's to use instead", tmpWhy);
        return false;
    }
    char vorna[sizeof(sockaddr_un{}.sun_path)];
    if (!fits(snprintf(vorna, sizeof vorna, "%s/.vorna", home), sizeof vorna, why, whySize) ||
        !fits(snprintf(out, size, "%s/run", vorna), size, why, whySize))
        return false;
    // ~/.vorna holds the settings too: made when missing, left as it is otherwise.
    if (mkdir(vorna, 0700) != 0 && errno != EEXIST) {
        snprintf(why, whySize, "%s; couldn't make %s: %s", tmpWhy, vorna, strerror(errno));
        return false;
    }
    char homeWhy[512];
    if (!ownFolder(vorna) || !privateFolder(out, homeWhy, sizeof homeWhy)) {
        snprintf(why, whySize, "%s; %s", tmpWhy, ownFolder(vorna) ? homeWhy : "~/.vorna is not this user's");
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
