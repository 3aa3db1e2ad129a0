// dladdr on one of our own functions gives our path as the loader opened it (absolute, as the
// launcher puts it into LD_PRELOAD).
//
// The library is opened with RTLD_LOCAL so that nothing of it, the capture client, FFmpeg or the
// C++ runtime enters the program's global scope, and with RTLD_DEEPBIND so that those libraries
// bind to their own dependencies before the program's: a game carrying its own copy of libavcodec
// or libstdc++ must not receive our calls. RTLD_NOW, so a missing symbol shows here, once,
// instead of killing the program at its first call.
#include "library_beside.h"

#include <dlfcn.h>
#include <string.h>

void *openBeside(const char *name, char (&path)[kLibraryPathSize], const char **why) {
    *why = nullptr;
    Dl_info self;
    if (!dladdr(reinterpret_cast<void *>(&openBeside), &self) || !self.dli_fname) return nullptr;
    const char *slash = strrchr(self.dli_fname, '/');
    const size_t folder = slash ? size_t(slash - self.dli_fname) + 1 : 0;
    const size_t length = strlen(name) + 1;
    if (folder + length > sizeof path) return nullptr;
    memcpy(path, self.dli_fname, folder);
    memcpy(path + folder, name, length);
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!library) {
        *why = dlerror();
        if (!*why) *why = "no reason given";
    }
    return library;
}
