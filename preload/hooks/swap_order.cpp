// The loader binds a program's glXSwapBuffers (and eglSwapBuffers) to the first library in
// LD_PRELOAD that defines it. An overlay ahead of us (MangoHud's library put in front of ours by
// a wrapper after `vorna run`, or LD_PRELOAD written by hand) draws its picture and then calls
// the driver's swap it looked up itself, not the next library's: our hook never runs, nothing
// is recorded and, without this check, nothing is said. Our hooks see no frame then, so the
// question is asked at the program's X events instead, once GL is loaded (a program that never
// loads it does not care who holds the swap).
#include "swap_order.h"

#include "extra_settings.h"
#include "log_line.h"
#include "real_dlsym.h"
#include "real_functions.h"

#include <dlfcn.h>

#include <atomic>

namespace {

// Events looked at before a process without GL is left alone.
constexpr int kLooks = 64;

std::atomic<int> looks{0};
std::atomic<bool> said{false};
std::atomic<bool> belowLooked{false};
std::atomic<bool> belowSaid{false};

struct Swap {
    Real which;
    const char *libraries[2];  // sonames whose presence means the program draws with this API
};

const Swap swaps[] = {
    {Real::glXSwapBuffers, {"libGLX.so.0", "libGL.so.1"}},
    {Real::eglSwapBuffers, {"libEGL.so.1", nullptr}},
};

const Swap *swapOf(Real which) {
    for (const Swap &swap : swaps)
        if (swap.which == which) return &swap;
    return nullptr;
}

bool loaded(const char *soname) {
    void *library = soname ? dlopen(soname, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
    if (library) dlclose(library);
    return library != nullptr;
}

}  // namespace

void noticeSwapTakenBefore() {
    if (looks.load(std::memory_order_relaxed) >= kLooks || looks.fetch_add(1, std::memory_order_relaxed) >= kLooks)
        return;
    DlsymFunction lookup = realDlsym();
    if (!lookup) return;
    for (const Swap &swap : swaps) {
        if (!loaded(swap.libraries[0]) && !loaded(swap.libraries[1])) continue;
        looks.store(kLooks, std::memory_order_relaxed);
        // Not RTLD_DEFAULT: linked with -Bsymbolic, this library searches itself first, and would
        // find its own hook. The program's handle searches as the program's calls are bound: the
        // program, then LD_PRELOAD in its order, then the rest.
        void *program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
        if (!program) return;
        void *first = lookup(program, realName(swap.which));
        dlclose(program);
        if (!first || isOurHook(first)) return;
        Dl_info info;
        const char *holder =
            dladdr(first, &info) && info.dli_fname && info.dli_fname[0] ? info.dli_fname : "another library";
        reportOnce(said,
                   "%s(): %s comes before libvorna-preload.so in LD_PRELOAD and takes the program's swaps; an "
                   "overlay that calls the driver itself (MangoHud does) keeps every frame from Vorna. Put "
                   "libvorna-preload.so first in LD_PRELOAD, as vorna run does\n",
                   realName(swap.which), holder);
        return;
    }
}

// The other way round, with ours first: an overlay after us draws its picture after our copy is
// taken, which OVERLAYS = exclude wants. For include nothing can be done in GL, since that overlay
// hands the frame to the driver without coming back through any function of ours.
void noticeOverlayBelow(Real which, void *next) {
    if (!next || belowLooked.load(std::memory_order_relaxed) || belowLooked.exchange(true)) return;
    const Swap *swap = swapOf(which);
    DlsymFunction lookup = realDlsym();
    if (!swap || !lookup) return;
    for (const char *soname : swap->libraries) {
        void *library = soname ? dlopen(soname, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
        if (!library) continue;
        void *own = lookup(library, realName(which));
        dlclose(library);
        if (own == next) return;
    }
    Dl_info info;
    if (!dladdr(next, &info) || !info.dli_fname || !info.dli_fname[0]) return;
    extra::ExtraSettings settings;
    extra::readExtraSettings(&settings, nullptr, nullptr, nullptr);
    if (settings.overlays != extra::Overlays::Include) return;
    reportOnce(belowSaid,
               "%s(): OVERLAYS = include can't be met: %s draws in this OpenGL program's swap after Vorna's copy, so "
               "its drawing is not in the file (only a Vulkan overlay can draw before Vorna's copy)\n",
               realName(which), info.dli_fname);
}
