// A Wayland window drawn through EGL, as SDL2 draws one with SDL_VIDEODRIVER=wayland: the
// wl_display goes to plain eglGetDisplay, and the program has Xlib loaded, as Debian's SDL2 does.
// Each frame is one flat colour. Prints 'vorna-testwayland: ready' after the first frame and
// 'vorna-testwayland: N frames in S s, time is up' at the end.
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <X11/Xlib.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland-egl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace {

// Connects to the compositor, binds the compositor and shell globals in one roundtrip, creates an
// xdg toplevel and waits for its first configure before any EGL call, then makes an OpenGL ES 2
// context and a 320x240 window surface and clears and swaps roughly every 16 ms until the time
// runs out. The listeners and main share three file-scope values: the registry listener must have
// filled compositor and shell before main uses them, and configured gates the start of drawing.
// Any setup failure goes through fail, which exits with status 1.
const char kName[] = "vorna-testwayland";

wl_compositor *compositor = nullptr;
xdg_wm_base *shell = nullptr;
// Set by configure; main dispatches events until it is true, because a surface must be
// acknowledged before a buffer is attached to it.
bool configured = false;

// Binds version 1 of each interface by its advertised name and ignores every other global; a
// second advertisement of the same interface would replace the earlier proxy.
void global(void *, wl_registry *registry, uint32_t name, const char *interface, uint32_t) {
  if (std::strcmp(interface, wl_compositor_interface.name) == 0)
    compositor = static_cast<wl_compositor *>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
  else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
    shell = static_cast<xdg_wm_base *>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
}
void globalGone(void *, wl_registry *, uint32_t) {}
const wl_registry_listener registryListener = {global, globalGone};

// Each ping is answered at once, so the compositor sees the client as responsive while the frame
// loop runs.
void ping(void *, xdg_wm_base *base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener shellListener = {ping};

void configure(void *, xdg_surface *surface, uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  configured = true;
}
const xdg_surface_listener surfaceListener = {configure};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s: %s\n", kName, what);
  std::exit(1);
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  // Only the exact argument list "--seconds S" is read, anything else keeps 3 s; atof turns a
  // non-number into 0, and with 0 the frame loop never runs, so nothing is drawn and "ready" is
  // not printed.
  const double seconds = argc == 3 && std::strcmp(argv[1], "--seconds") == 0 ? std::atof(argv[2]) : 3.0;
  XInitThreads();  // Xlib in use, as in an SDL2 program
  wl_display *display = wl_display_connect(nullptr);
  if (!display) fail("cannot connect to the Wayland compositor (WAYLAND_DISPLAY)");
  wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, nullptr);
  // One roundtrip delivers the registry's initial globals, so global has run for each of them
  // before the check below.
  wl_display_roundtrip(display);
  if (!compositor || !shell) fail("the compositor offers no wl_compositor or xdg_wm_base");
  xdg_wm_base_add_listener(shell, &shellListener, nullptr);
  wl_surface *surface = wl_compositor_create_surface(compositor);
  xdg_surface *shellSurface = xdg_wm_base_get_xdg_surface(shell, surface);
  xdg_surface_add_listener(shellSurface, &surfaceListener, nullptr);
  xdg_toplevel_set_title(xdg_surface_get_toplevel(shellSurface), kName);
  // A commit with no buffer attached asks the compositor for the initial configure event.
  wl_surface_commit(surface);
  // A dispatch error also ends this wait.
  while (!configured && wl_display_dispatch(display) >= 0) {
  }

  EGLDisplay egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(display));
  if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr)) fail("no EGL display");
  const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config;
  EGLint count = 0;
  if (!eglBindAPI(EGL_OPENGL_ES_API) || !eglChooseConfig(egl, attributes, &config, 1, &count) || count < 1)
    fail("no EGL config");
  const EGLint es2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, es2);
  wl_egl_window *window = wl_egl_window_create(surface, 320, 240);
  EGLSurface drawn = eglCreateWindowSurface(egl, config, reinterpret_cast<EGLNativeWindowType>(window), nullptr);
  if (context == EGL_NO_CONTEXT || drawn == EGL_NO_SURFACE || !eglMakeCurrent(egl, drawn, drawn, context))
    fail("no EGL surface or context");
  // Frame callbacks of a headless compositor are not to be waited for.
  eglSwapInterval(egl, 0);

  const double start = now();
  long frames = 0;
  while (now() - start < seconds) {
    // Only red alternates: even frames clear to (0, 0.5, 0), odd frames to (1, 0.5, 0).
    glClearColor(frames % 2 ? 1.0f : 0.0f, 0.5f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    if (!eglSwapBuffers(egl, drawn)) fail("eglSwapBuffers failed");
    // Handles events already read, such as pings, without blocking the loop.
    wl_display_dispatch_pending(display);
    if (++frames == 1) {
      std::printf("%s: ready\n", kName);
      std::fflush(stdout);
    }
    // With a swap interval of 0 this sleep alone paces the loop, at most about 60 frames a second.
    usleep(16000);
  }
  std::printf("%s: %ld frames in %.2f s, time is up\n", kName, frames, now() - start);
  // The context is released before its surface and context are destroyed, and the EGL display is
  // terminated before the native window and connection it was made from go away.
  eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroySurface(egl, drawn);
  eglDestroyContext(egl, context);
  eglTerminate(egl);
  wl_egl_window_destroy(window);
  wl_display_disconnect(display);
  return 0;
}
