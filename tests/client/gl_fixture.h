// A real GLX window on the test's X server (Xvfb, Mesa) with a context of the asked-for
// profile, and the pictures the client tests record from it.
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>

#include <cstdint>
#include <memory>

#include "gl_paint.h"

namespace mivo::test {

enum class Profile { Core, Compatibility };
const char *profileName(Profile profile);

class GlWindow {
public:
    // Null when no display or no such context can be had (the failure is printed).
    static std::unique_ptr<GlWindow> open(int width, int height, Profile profile, bool doubleBuffered = true);
    ~GlWindow();
    GlWindow(const GlWindow &) = delete;
    GlWindow &operator=(const GlWindow &) = delete;

    void makeCurrent();
    void releaseCurrent();
    // Replaces the context by a fresh one of the same profile, made current.
    bool recreateContext();
    void swap();

    int width() const { return width_; }
    int height() const { return height_; }
    Display *display() const { return display_; }

private:
    GlWindow() = default;
    GLXContext createContext();

    Display *display_ = nullptr;
    Window window_ = 0;
    Colormap colormap_ = 0;
    GLXFBConfig config_ = nullptr;
    GLXContext context_ = nullptr;
    Profile profile_ = Profile::Core;
    int width_ = 0, height_ = 0;
};

}  // namespace mivo::test
