// The mark in a GL frame: a scissored clear of a few rectangles into the back buffer of the
// default framebuffer, right after the frame was taken and right before the swap.
//
// The program must find its context as it left it, and it never asks for GL errors on our
// behalf, so only state that exists in the context's version is asked for or set, and every
// piece the clear depends on is put back: the draw framebuffer binding (and, in OpenGL ES 2, the
// one binding for both), the default framebuffer's draw buffer, rasterizer discard (which drops
// clears), the scissor test and box, the colour mask and the clear colour. A program with
// viewport arrays (GL 4.1) has a scissor box and test per viewport and a colour mask per draw
// buffer: the clear uses index 0, so only index 0 is set and put back; the plain calls would
// overwrite every index. sRGB conversion, dithering and the sample mask leave a clear of pure 0
// and 1 values as it is.
#include "mark.h"

#include "real_functions.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#ifndef GL_RASTERIZER_DISCARD
#define GL_RASTERIZER_DISCARD 0x8C89
#endif

namespace {

using Function = void (*)();
using GetProcAddress = Function (*)(const char *name);

struct Gl {
    const GLubyte *(*getString)(GLenum);
    void (*getIntegerv)(GLenum, GLint *);
    void (*getBooleanv)(GLenum, GLboolean *);
    void (*getFloatv)(GLenum, GLfloat *);
    GLboolean (*isEnabled)(GLenum);
    void (*enable)(GLenum);
    void (*disable)(GLenum);
    void (*scissor)(GLint, GLint, GLsizei, GLsizei);
    void (*clearColor)(GLfloat, GLfloat, GLfloat, GLfloat);
    void (*colorMask)(GLboolean, GLboolean, GLboolean, GLboolean);
    void (*clear)(GLbitfield);
    void (*drawBuffer)(GLenum);
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer;
    PFNGLGETBOOLEANI_VPROC getBooleani;
    PFNGLCOLORMASKIPROC colorMaski;
    PFNGLISENABLEDIPROC isEnabledi;
    PFNGLENABLEIPROC enablei;
    PFNGLDISABLEIPROC disablei;
    PFNGLGETINTEGERI_VPROC getIntegeri;
    PFNGLSCISSORINDEXEDPROC scissorIndexed;
    bool complete;
};

// The entry points are the same for every context of a process.
Gl resolve(GetProcAddress get) {
    Gl gl{};
#define GET(field, name) gl.field = reinterpret_cast<decltype(gl.field)>(get(name))
    GET(getString, "glGetString");
    GET(getIntegerv, "glGetIntegerv");
    GET(getBooleanv, "glGetBooleanv");
    GET(getFloatv, "glGetFloatv");
    GET(isEnabled, "glIsEnabled");
    GET(enable, "glEnable");
    GET(disable, "glDisable");
    GET(scissor, "glScissor");
    GET(clearColor, "glClearColor");
    GET(colorMask, "glColorMask");
    GET(clear, "glClear");
    GET(drawBuffer, "glDrawBuffer");
    GET(bindFramebuffer, "glBindFramebuffer");
    GET(getBooleani, "glGetBooleani_v");
    GET(colorMaski, "glColorMaski");
    GET(isEnabledi, "glIsEnabledi");
    GET(enablei, "glEnablei");
    GET(disablei, "glDisablei");
    GET(getIntegeri, "glGetIntegeri_v");
    GET(scissorIndexed, "glScissorIndexed");
#undef GET
    gl.complete = gl.getString && gl.getIntegerv && gl.getBooleanv && gl.getFloatv && gl.isEnabled && gl.enable &&
                  gl.disable && gl.scissor && gl.clearColor && gl.colorMask && gl.clear && gl.bindFramebuffer;
    return gl;
}

// Resolved once for each API, whichever thread draws first.
Gl glx, egl;
pthread_once_t glxOnce = PTHREAD_ONCE_INIT, eglOnce = PTHREAD_ONCE_INIT;

void resolveGlx() {
    auto get = reinterpret_cast<GetProcAddress>(realFunction(Real::glXGetProcAddressARB));
    if (!get) get = reinterpret_cast<GetProcAddress>(realFunction(Real::glXGetProcAddress));
    if (get) glx = resolve(get);
}

void resolveEgl() {
    if (auto get = reinterpret_cast<GetProcAddress>(realFunction(Real::eglGetProcAddress))) egl = resolve(get);
}

const Gl *glFor(Real swap) {
    const bool isEgl = apiOf(swap) == Api::Egl;
    pthread_once(isEgl ? &eglOnce : &glxOnce, isEgl ? resolveEgl : resolveGlx);
    const Gl &gl = isEgl ? egl : glx;
    return gl.complete ? &gl : nullptr;
}

// The context's kind and version: "OpenGL ES 3.2 Mesa ..." or "4.6 (Compatibility Profile) ...".
struct Version {
    bool es;
    int major, minor;
    bool atLeast(int ma, int mi) const { return major > ma || (major == ma && minor >= mi); }
};

bool versionOf(const Gl &gl, Version *out) {
    const char *text = reinterpret_cast<const char *>(gl.getString(GL_VERSION));
    if (!text) return false;
    out->es = strncmp(text, "OpenGL ES", 9) == 0;
    if (out->es) text += 9;
    while (*text == ' ' || (*text >= 'A' && *text <= 'Z') || *text == '-') ++text;
    out->major = out->minor = 0;
    for (; *text >= '0' && *text <= '9'; ++text) out->major = out->major * 10 + (*text - '0');
    if (*text == '.')
        for (++text; *text >= '0' && *text <= '9'; ++text) out->minor = out->minor * 10 + (*text - '0');
    return out->major > 0;
}

}  // namespace

void drawGlMark(const Mark &mark, Real swap, uint32_t width, uint32_t height) {
    if (mark.count == 0 || width == 0 || height == 0) return;
    const Gl *found = glFor(swap);
    Version v;
    if (!found || !versionOf(*found, &v)) return;
    const Gl &gl = *found;
    // The draw framebuffer binding and rasterizer discard came with GL 3.0 and OpenGL ES 3.0;
    // older desktop contexts and OpenGL ES 1 are not recorded either.
    if (v.es ? v.major < 2 : !v.atLeast(3, 0)) return;
    const bool es2 = v.es && v.major < 3;
    const bool indexed =
        !v.es && v.atLeast(4, 1) && gl.isEnabledi && gl.enablei && gl.disablei && gl.getIntegeri && gl.scissorIndexed;
    const bool maskIndexed =
        ((!v.es && v.atLeast(3, 0)) || (v.es && v.atLeast(3, 2))) && gl.getBooleani && gl.colorMaski;

    GLint framebuffer = 0;
    const GLenum target = es2 ? GL_FRAMEBUFFER : GL_DRAW_FRAMEBUFFER;
    gl.getIntegerv(es2 ? GL_FRAMEBUFFER_BINDING : GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    if (framebuffer != 0) gl.bindFramebuffer(target, 0);

    // The default framebuffer's draw buffer is the program's to choose in desktop GL.
    GLint drawBuffer = GL_BACK;
    GLboolean doubleBuffered = GL_FALSE;
    if (!v.es && gl.drawBuffer) {
        gl.getBooleanv(GL_DOUBLEBUFFER, &doubleBuffered);
        gl.getIntegerv(GL_DRAW_BUFFER, &drawBuffer);
    }
    const bool redirect = doubleBuffered && drawBuffer != GL_BACK && drawBuffer != GL_BACK_LEFT;
    if (redirect) gl.drawBuffer(GL_BACK);

    const bool discard = !es2 && gl.isEnabled(GL_RASTERIZER_DISCARD);
    if (discard) gl.disable(GL_RASTERIZER_DISCARD);

    GLint box[4];
    GLboolean scissored;
    if (indexed) {
        scissored = gl.isEnabledi(GL_SCISSOR_TEST, 0);
        gl.getIntegeri(GL_SCISSOR_BOX, 0, box);
        if (!scissored) gl.enablei(GL_SCISSOR_TEST, 0);
    } else {
        scissored = gl.isEnabled(GL_SCISSOR_TEST);
        gl.getIntegerv(GL_SCISSOR_BOX, box);
        if (!scissored) gl.enable(GL_SCISSOR_TEST);
    }

    GLboolean mask[4];
    if (maskIndexed)
        gl.getBooleani(GL_COLOR_WRITEMASK, 0, mask);
    else
        gl.getBooleanv(GL_COLOR_WRITEMASK, mask);
    const bool masked = !(mask[0] && mask[1] && mask[2] && mask[3]);
    if (masked) {
        if (maskIndexed)
            gl.colorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        else
            gl.colorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }

    GLfloat colour[4];
    gl.getFloatv(GL_COLOR_CLEAR_VALUE, colour);
    gl.clearColor(mark.rgba[0], mark.rgba[1], mark.rgba[2], mark.rgba[3]);

    for (int i = 0; i < mark.count; ++i) {
        const MarkRect r = placedRect(mark, i, width, height);
        // GL counts rows from the bottom.
        const GLint y = GLint(height) - r.y - GLint(r.height);
        if (indexed)
            gl.scissorIndexed(0, r.x, y, GLsizei(r.width), GLsizei(r.height));
        else
            gl.scissor(r.x, y, GLsizei(r.width), GLsizei(r.height));
        gl.clear(GL_COLOR_BUFFER_BIT);
    }

    gl.clearColor(colour[0], colour[1], colour[2], colour[3]);
    if (masked) {
        if (maskIndexed)
            gl.colorMaski(0, mask[0], mask[1], mask[2], mask[3]);
        else
            gl.colorMask(mask[0], mask[1], mask[2], mask[3]);
    }
    if (indexed) {
        gl.scissorIndexed(0, box[0], box[1], box[2], box[3]);
        if (!scissored) gl.disablei(GL_SCISSOR_TEST, 0);
    } else {
        gl.scissor(box[0], box[1], box[2], box[3]);
        if (!scissored) gl.disable(GL_SCISSOR_TEST);
    }
    if (discard) gl.enable(GL_RASTERIZER_DISCARD);
    if (redirect) gl.drawBuffer(GLenum(drawBuffer));
    if (framebuffer != 0) gl.bindFramebuffer(target, GLuint(framebuffer));
}
