// The GL entry points the frame path uses, resolved at run time through the process's own
// glXGetProcAddressARB, or eglGetProcAddress in a program that draws through EGL alone, so
// libmivo carries no libGL, libEGL or libX11 dependency of its own.
#pragma once

#include <GL/gl.h>
#include <GL/glext.h>

namespace mivo {

// GLX's handles, and EGL's in their place for a context made through EGL: opaque to us, only
// compared, never dereferenced.
using GlxContext = void *;
using GlxDrawable = unsigned long;

// glext.h has no pointer types for the GL 1.x functions; on Linux GL uses the plain C calling
// convention, so they are spelled out here.
struct GlApi {
    // Null in a program without GLX.
    GlxContext (*getCurrentContext)() = nullptr;
    GlxDrawable (*getCurrentDrawable)() = nullptr;
    // Null in a program without EGL.
    void *(*eglGetCurrentContext)() = nullptr;
    void *(*eglGetCurrentSurface)(int readOrDraw) = nullptr;
    // The context's X resource id (GLX_EXT_import_context); may be null. A program that destroys
    // its context and makes a new one often gets the same address back from malloc, but never
    // the same id.
    unsigned long (*getContextId)(GlxContext) = nullptr;
    // GLX_MESA_query_renderer, for asking whether the current renderer is a GPU; may be null.
    // Returns false when the question cannot be answered.
    int (*queryCurrentRendererInteger)(int attribute, unsigned int *value) = nullptr;

    const GLubyte *(*getString)(GLenum name) = nullptr;
    PFNGLGETSTRINGIPROC getStringi = nullptr;
    void (*getIntegerv)(GLenum name, GLint *value) = nullptr;
    void (*getBooleanv)(GLenum name, GLboolean *value) = nullptr;
    void (*getFloatv)(GLenum name, GLfloat *value) = nullptr;
    void (*pixelStorei)(GLenum name, GLint value) = nullptr;
    void (*pixelTransferf)(GLenum name, GLfloat value) = nullptr;  // compatibility contexts only
    void (*readBuffer)(GLenum mode) = nullptr;
    void (*readPixels)(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                       void *pixels) = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer = nullptr;
    PFNGLGENBUFFERSPROC genBuffers = nullptr;
    PFNGLDELETEBUFFERSPROC deleteBuffers = nullptr;
    PFNGLBINDBUFFERPROC bindBuffer = nullptr;
    PFNGLBUFFERDATAPROC bufferData = nullptr;
    PFNGLMAPBUFFERRANGEPROC mapBufferRange = nullptr;
    PFNGLUNMAPBUFFERPROC unmapBuffer = nullptr;
    PFNGLFENCESYNCPROC fenceSync = nullptr;
    PFNGLCLIENTWAITSYNCPROC clientWaitSync = nullptr;
    PFNGLDELETESYNCPROC deleteSync = nullptr;
};

// The process's GL entry points, or null while neither GLX nor EGL is loaded. Safe from any
// thread. GLX and EGL are looked for together, at the first success: a program that loads
// libEGL only after its first GLX frame is read through GLX alone.
const GlApi *glApi();

// The context current on this thread, GLX's or else EGL's; null when there is none.
inline GlxContext currentContext(const GlApi &gl) {
    GlxContext context = gl.getCurrentContext ? gl.getCurrentContext() : nullptr;
    if (!context && gl.eglGetCurrentContext) context = gl.eglGetCurrentContext();
    return context;
}

// Whether `context` is the current EGL context.
inline bool isEglContext(const GlApi &gl, GlxContext context) {
    return context && gl.eglGetCurrentContext && gl.eglGetCurrentContext() == context;
}

// The drawable current for drawing: the GLX drawable, or for an EGL context its draw surface.
inline GlxDrawable currentDrawable(const GlApi &gl, bool egl) {
    constexpr int kEglDraw = 0x3059;  // EGL_DRAW
    if (egl) return reinterpret_cast<GlxDrawable>(gl.eglGetCurrentSurface(kEglDraw));
    return gl.getCurrentDrawable ? gl.getCurrentDrawable() : 0;
}

}  // namespace mivo
