#include "gl_api.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace mivo {
namespace {

using GetProcAddressFn = void (*(*)(const GLubyte *))();

// Looks straight into the first of `libraries` that is loaded. RTLD_NOLOAD only looks: a
// program without GL gets no GL from us. The handle is kept, so the library stays as long as we
// use its functions. Looking into the library also steps past any GetProcAddress an LD_PRELOAD
// layer puts in front.
GetProcAddressFn findGetProcAddress(const char *const *libraries, size_t count, const char *name) {
    for (size_t i = 0; i < count; ++i) {
        if (void *lib = dlopen(libraries[i], RTLD_LAZY | RTLD_NOLOAD)) {
            if (auto fn = reinterpret_cast<GetProcAddressFn>(dlsym(lib, name))) return fn;
            dlclose(lib);
        }
    }
    return nullptr;
}

// libGLX.so.0 is the vendor-neutral GLX of a GLVND system, libGL.so.1 the classic one (and
// GLVND's compatibility wrapper).
GetProcAddressFn findGlxGetProcAddress() {
    static const char *const libraries[] = {"libGLX.so.0", "libGL.so.1"};
    return findGetProcAddress(libraries, 2, "glXGetProcAddressARB");
}

GetProcAddressFn findEglGetProcAddress() {
    static const char *const libraries[] = {"libEGL.so.1"};
    return findGetProcAddress(libraries, 1, "eglGetProcAddress");
}

template <typename Fn>
bool resolve(GetProcAddressFn getProc, Fn &slot, const char *name) {
    slot = reinterpret_cast<Fn>(getProc(reinterpret_cast<const GLubyte *>(name)));
    return slot != nullptr;
}

bool loadEgl(GlApi &api, GetProcAddressFn eglProc) {
    if (!eglProc) return false;
    bool ok = resolve(eglProc, api.eglGetCurrentContext, "eglGetCurrentContext");
    ok &= resolve(eglProc, api.eglGetCurrentSurface, "eglGetCurrentSurface");
    if (!ok) api.eglGetCurrentContext = nullptr;
    return ok;
}

bool load(GlApi &api) {
    GetProcAddressFn glxProc = findGlxGetProcAddress();
    GetProcAddressFn eglProc = findEglGetProcAddress();
    // A GL linked in statically or under another name: whatever the process resolves. Only then,
    // for under the preload layer that would be its own hook for a GLX or EGL that isn't there.
    if (!glxProc && !eglProc) glxProc = reinterpret_cast<GetProcAddressFn>(dlsym(RTLD_DEFAULT, "glXGetProcAddressARB"));
    bool glx = false;
    if (glxProc) {
        glx = resolve(glxProc, api.getCurrentContext, "glXGetCurrentContext");
        glx &= resolve(glxProc, api.getCurrentDrawable, "glXGetCurrentDrawable");
        if (!glx) api.getCurrentContext = nullptr;
    }
    const bool egl = loadEgl(api, eglProc);
    if (!glx && !egl) return false;
    // Either hands out pointers without a current context; GLVND's are dispatch stubs that follow
    // whichever context is current when they are called, GLX's or EGL's.
    GetProcAddressFn getProc = glx ? glxProc : eglProc;
    bool ok = true;
    ok &= resolve(getProc, api.getString, "glGetString");
    ok &= resolve(getProc, api.getStringi, "glGetStringi");
    ok &= resolve(getProc, api.getIntegerv, "glGetIntegerv");
    ok &= resolve(getProc, api.getBooleanv, "glGetBooleanv");
    ok &= resolve(getProc, api.getFloatv, "glGetFloatv");
    ok &= resolve(getProc, api.pixelStorei, "glPixelStorei");
    ok &= resolve(getProc, api.readBuffer, "glReadBuffer");
    ok &= resolve(getProc, api.readPixels, "glReadPixels");
    ok &= resolve(getProc, api.bindFramebuffer, "glBindFramebuffer");
    ok &= resolve(getProc, api.genBuffers, "glGenBuffers");
    ok &= resolve(getProc, api.deleteBuffers, "glDeleteBuffers");
    ok &= resolve(getProc, api.bindBuffer, "glBindBuffer");
    ok &= resolve(getProc, api.bufferData, "glBufferData");
    ok &= resolve(getProc, api.mapBufferRange, "glMapBufferRange");
    ok &= resolve(getProc, api.unmapBuffer, "glUnmapBuffer");
    ok &= resolve(getProc, api.fenceSync, "glFenceSync");
    ok &= resolve(getProc, api.clientWaitSync, "glClientWaitSync");
    ok &= resolve(getProc, api.deleteSync, "glDeleteSync");
    // Only used where the context has it; a core-profile driver may hand out nothing here.
    resolve(getProc, api.pixelTransferf, "glPixelTransferf");
    if (glx) {
        resolve(glxProc, api.getContextId, "glXGetContextIDEXT");
        resolve(glxProc, api.queryCurrentRendererInteger, "glXQueryCurrentRendererIntegerMESA");
    }
    return ok;
}

}  // namespace

const GlApi *glApi() {
    // Only success is kept: a program may load its GL after our first look.
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static GlApi api;
    static std::atomic<bool> loaded{false};
    if (loaded.load(std::memory_order_acquire)) return &api;
    pthread_mutex_lock(&lock);
    if (!loaded.load(std::memory_order_relaxed) && load(api)) loaded.store(true, std::memory_order_release);
    pthread_mutex_unlock(&lock);
    return loaded.load(std::memory_order_relaxed) ? &api : nullptr;
}

}  // namespace mivo
