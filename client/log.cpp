#include "log.h"

#include "log_line.h"
#include "wayland_log.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>

namespace mivo {
namespace {

using LogMessageFn = void (*)(uint64_t, const char *, ...);

struct CoreExports {
    LogMessageFn log = nullptr;
    const uint64_t *verbosity = nullptr;  // the first field of the core's vornaGlobal
    // Without a core: the preload layer's log door, in a Wayland program.
    VornaWaylandLogFunction waylandLog = nullptr;
    VornaWaylandLogLevelFunction waylandLevel = nullptr;
};

// Both from the same object, found as findCoreLog finds it.
void *fromCore(void *handle, const Dl_info &core, const char *name) {
    void *symbol = dlsym(handle, name);
    Dl_info owner{};
    return symbol && dladdr(symbol, &owner) && owner.dli_fbase == core.dli_fbase ? symbol : nullptr;
}

CoreExports findCore() {
    // "logMessage" is too common a name to take from whoever exports it first: a program (or one
    // of its libraries) with a function of that name would be called with our arguments. The
    // core is the object that exports vornaCoreCapture, and only a logMessage of that same object
    // is taken. With RTLD_DEFAULT glibc searches the calling object's scope, which holds the core
    // when the core loaded us (also when it was opened privately). The NOLOAD opens look into a
    // core that is in the process but not first in that scope; they never load one, and their
    // handles are kept, so the pointer stays valid.
    CoreExports found;
    Dl_info core{};
    void *anchor = dlsym(RTLD_DEFAULT, "vornaCoreCapture");
    if (anchor && dladdr(anchor, &core)) {
        void *log = fromCore(RTLD_DEFAULT, core, "logMessage");
        void *settings = fromCore(RTLD_DEFAULT, core, "vornaGlobal");
        // The global scope had names of the program's: ask the core's own file.
        if ((!log || !settings) && core.dli_fname && *core.dli_fname) {
            if (void *handle = dlopen(core.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) {
                if (!log) log = fromCore(handle, core, "logMessage");
                if (!settings) settings = fromCore(handle, core, "vornaGlobal");
                if (!log && !settings) dlclose(handle);
            }
        }
        found.log = reinterpret_cast<LogMessageFn>(log);
        found.verbosity = static_cast<const uint64_t *>(settings);
        if (found.log) return found;
    }
    if (void *handle = dlopen("libvorna.so", RTLD_LAZY | RTLD_NOLOAD)) {
        found.log = reinterpret_cast<LogMessageFn>(dlsym(handle, "logMessage"));
        found.verbosity = static_cast<const uint64_t *>(dlsym(handle, "vornaGlobal"));
        if (found.log) return found;
        dlclose(handle);
    }
    // The preload layer is in the global scope (LD_PRELOAD), which RTLD_DEFAULT searches even
    // though it opened us with RTLD_LOCAL. Both calls or neither.
    found.waylandLog = reinterpret_cast<VornaWaylandLogFunction>(dlsym(RTLD_DEFAULT, VORNA_WAYLAND_LOG_ENTRY));
    found.waylandLevel =
        reinterpret_cast<VornaWaylandLogLevelFunction>(dlsym(RTLD_DEFAULT, VORNA_WAYLAND_LOG_LEVEL_ENTRY));
    if (!found.waylandLog || !found.waylandLevel) found.waylandLog = nullptr, found.waylandLevel = nullptr;
    return found;
}

CoreExports coreExports;
pthread_once_t coreFound = PTHREAD_ONCE_INIT;

const CoreExports &core() {
    pthread_once(&coreFound, [] { coreExports = findCore(); });
    return coreExports;
}

}  // namespace

void clientLog(uint64_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const CoreExports &exports = core();
    if (exports.log || exports.waylandLog) {
        char text[8192];
        vformatLogText(text, sizeof text, format, args);
        if (exports.log)
            exports.log(level, "%s", text);
        else
            exports.waylandLog(level, text);
    } else if (level <= LogInfo) {
        // No core in the process (a test, or a caller of our own): the same line on stderr. The
        // core decides verbosity itself; here DEBUG stays quiet.
        char line[8192];
        writeLogLine(line, vformatLogLine(line, sizeof line, level, true, format, args));
    }
    va_end(args);
}

uint64_t logVerbosity() {
    const CoreExports &exports = core();
    if (exports.log && exports.verbosity) return *exports.verbosity;
    if (exports.waylandLevel) return exports.waylandLevel();
    return LogInfo;
}

}  // namespace mivo
