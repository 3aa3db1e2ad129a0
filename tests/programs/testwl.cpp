// The test picture on a Wayland surface, with no X11 anywhere in the process: an xdg-shell
// toplevel drawn through EGL (an OpenGL ES 2 context, the picture made of scissored clears) or
// through Vulkan (the picture copied into each acquired image from a buffer the CPU filled).
// Built again with TESTWL_X11 as vorna-testwl-x11, linked with Xlib, which draws an X11 window
// beside the surface in the same process. With --flash it shows vorna-flashbeep's flashes and
// plays its beeps instead; libpulse, loaded for those, maps libX11 too, though only in its own
// private scope, as in an SDL program.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <dlfcn.h>
#include <errno.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wayland-egl.h>

#define VK_USE_PLATFORM_WAYLAND_KHR
#include <vulkan/vulkan.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "flash_beeps.h"
#include "wayland_window.h"

#ifdef TESTWL_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace {

// Parses the options, opens a Wayland window with openWaylandWindow and hands it to runEgl or
// runVulkan, each of which sets up its own surfaces and then repeats draw, present, poll the
// window, until the shared Pacer says the time is up or a quit came. A second window for
// --then-size goes through the same run lambda after the first returns. The picture is a list of
// Parts in top-left window coordinates: EGL clears one scissor box per part each frame, flipping
// y, while Vulkan rasterises the parts once into a host-visible buffer and records one copy per
// swapchain image and picture. Shared state sits in file-scope globals: stopRequested from SIGINT
// and SIGTERM, the fork-on-F9 countdown, and under TESTWL_X11 the drawOnly signal number.
const char kUsage[] =
    "usage: vorna-testwl [--api egl-platform|egl-display|egl-desktop-gl|vulkan] [--size WxH] [--fps N]\n"
    "                    [--seconds S] [--flash S] [--keyboard-rounds N] [--then-size WxH]\n"
    "                    [--load-xlib] [--fork-on-f9]\n"
    "Opens a Wayland window and draws the test picture at most --fps times a second (default 60)\n"
    "for --seconds (default 60), until Escape, SIGINT or SIGTERM: through EGL on a display from\n"
    "eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR), the default, or from eglGetDisplay of the\n"
    "wl_display (egl-desktop-gl: the platform display with a desktop OpenGL context instead of\n"
    "OpenGL ES 2); or through Vulkan on a VkWaylandSurfaceKHR. --load-xlib loads libX11 into the\n"
    "global scope first and opens no connection, as SDL2 does. --flash S draws black, white for\n"
    "100 ms every S seconds, with a beep through the sound server as each flash's first white\n"
    "frame is presented (libpulse-simple is loaded for it). With EGL, --fork-on-f9: a few frames\n"
    "after F9 the program forks; the child prints 'vorna-testwl: forked pid N' and draws on, on the same\n"
    "connection, and the parent waits for it and exits with its status. --keyboard-rounds N: before\n"
    "the first frame, lets go of the seat's keyboard and takes a new one N times. --then-size: once\n"
    "the --seconds are over and the window's EGL or Vulkan surface destroyed, a second window of that\n"
    "size opens on a connection of its own (the first stays) and is drawn the same way, with surfaces\n"
    "made anew, for --seconds more. Prints 'vorna-testwl: ready pid N size WxH' once the first\n"
    "frame of a window is presented, and at the end 'vorna-testwl: read F8 N times', the F8\n"
    "presses its own keyboard listener got.\n"
#ifdef TESTWL_X11
    "vorna-testwl-x11 (linked with Xlib) opens an X11 window of --x11-size (default 400x300)\n"
    "beside the Wayland one and draws the picture through EGL into both, the Wayland one first,\n"
    "taking the X11 window's keys through XPeekEvent and XNextEvent. After SIGUSR1 only the X11 window draws,\n"
    "after SIGUSR2 only the Wayland one; each switch prints\n"
    "'vorna-testwl: drawing only the X11|Wayland window' after the first frame drawn so.\n"
#endif
    ;

// Chosen by --api: only EglDisplay uses plain eglGetDisplay, only EglDesktopGl asks for a desktop
// OpenGL context, and only Vulkan goes to runVulkan.
enum Api { EglPlatform, EglDisplay, EglDesktopGl, Vulkan };

// Written only by onSignal and read by Pacer::next and main; volatile sig_atomic_t makes the
// handler's write well defined and seen by the loop.
volatile sig_atomic_t stopRequested = 0;
void onSignal(int) {
    stopRequested = 1;
}

// A half-open rectangle [x0, x1) by [y0, y1) in pixels from the top left, filled with the colour
// 0xRRGGBB.
struct Part {
    int x0, y0, x1, y1;
    uint32_t rgb;
};

// tests/e2e/files.py's picture(), in window coordinates from the top left; later parts win.
std::vector<Part> picture(int w, int h) {
    // For 320x240, mx = 48 + (320 - 96) / 2 = 160 and my = 48 + (240 - 96) / 2 = 120, so the four
    // coloured quadrants meet at (160, 120) and the magenta marker covers 48 to 72 on both axes,
    // over the red quadrant's corner.
    const int band = 48, marker = 24, mx = band + (w - 2 * band) / 2, my = band + (h - 2 * band) / 2;
    return {{0, 0, w, band, 0xffffff},
            {0, h - band, w, h, 0x000000},
            {0, band, band, h - band, 0x808080},
            {w - band, band, w, h - band, 0x00ffff},
            {band, band, mx, my, 0xff0000},
            {mx, band, w - band, my, 0x00ff00},
            {band, my, mx, h - band, 0x0000ff},
            {mx, my, w - band, h - band, 0xffff00},
            {band, band, band + marker, band + marker, 0xff00ff}};
}

// The whole window white or black, for --flash.
std::vector<Part> flat(int w, int h, bool white) {
    // A single part covering the whole window.
    return {{0, 0, w, h, white ? 0xffffffu : 0u}};
}

void die(const char *what) {
    std::fprintf(stderr, "vorna-testwl: %s\n", what);
    std::exit(1);
}

// Set by --fork-on-f9 and cleared when the fork happens, so at most one fork is made;
// framesUntilFork stays -1 until an F9 has been seen.
bool forkOnF9 = false;
int framesUntilFork = -1;

// A few frames after F9, not at once: the frames between hand what the keyboard brought with it
// (a keymap) to Vorna's side in the process that drew so far. True in the child.
bool forkIfAsked(WaylandWindow *w) {
    if (!forkOnF9) return false;
    // The countdown starts on the first call that sees w->f9 and is not restarted by later
    // presses.
    if (w->f9 && framesUntilFork < 0) framesUntilFork = 5;
    // The post-decrement makes the starting call and the next four return false (5, 4, 3, 2, 1
    // seen), and the sixth call, seeing 0, goes on to fork.
    if (framesUntilFork < 0 || framesUntilFork-- > 0) return false;
    forkOnF9 = false;
    // Flushing first keeps buffered output from being written twice, once by each process.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
        std::printf("vorna-testwl: forked pid %d\n", int(getpid()));
        std::fflush(stdout);
        return true;
    }
    int status = 0;
    // The wait is retried when SIGINT or SIGTERM, whose handlers are installed, interrupts it; any
    // other error exits with 1.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) _exit(1);
    // The parent ends with the child's exit status, or 1 if the child was killed by a signal;
    // _exit runs no atexit handlers or static destructors in the parent.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Spaces frames by deadlines period_ apart and stops at a fixed end time taken at construction.
class Pacer {
public:
    // An fps of 0 gives a period of 0, so frames are not slowed; the end is counted from
    // construction, so setup done before it does not use up the --seconds.
    Pacer(double fps, double seconds)
        : period_(fps > 0 ? 1.0 / fps : 0), end_(monotonicSeconds() + seconds), next_(monotonicSeconds()) {}
    // False once the time is up or a quit was asked for.
    bool next(const WaylandWindow &w) {
        // Checked before any sleep, and callers use it in a do-while, so one frame is always drawn
        // even with --seconds 0.
        if (stopRequested || w.quit || monotonicSeconds() >= end_) return false;
        // Deadlines rather than fixed sleeps: at 60 fps the period is about 16.7 ms, so a frame
        // that took 10 ms sleeps about 6.7 ms.
        next_ += period_;
        double left = next_ - monotonicSeconds();
        if (left > 0) {
            // Splits the wait into whole seconds and nanoseconds, so 0.0167 s becomes {0,
            // 16700000}.
            timespec ts = {time_t(left), long((left - time_t(left)) * 1e9)};
            nanosleep(&ts, nullptr);
        } else {
            // When a frame is late, the schedule restarts from now instead of catching up with a
            // run of frames that are not slept for.
            next_ = monotonicSeconds();
        }
        return true;
    }

private:
    double period_, end_, next_;
};

// Printed once per window, after its first frame was presented; a forked child does not print it
// again.
void ready(const WaylandWindow &w) {
    std::printf("vorna-testwl: ready pid %d size %dx%d\n", int(getpid()), w.width, w.height);
    std::fflush(stdout);
}

// One EGL window surface with a context of its own, and its picture.
struct EglTarget {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    // The size the surface was made at; drawEglTarget needs the height to flip the scissor boxes.
    int width = 0, height = 0;
    // Computed for that size in makeEglTarget and, under --flash, replaced before each frame.
    std::vector<Part> parts;
};

// Initialises the display, takes the first config with an 8-bit RGB window surface for the chosen
// API, creates the context and window surface and makes them current; any failure exits through
// die.
void makeEglTarget(EglTarget *t, EGLDisplay display, EGLNativeWindowType window, bool desktop, int w, int h) {
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) die("no EGL display");
    const EGLint configAttributes[] = {EGL_SURFACE_TYPE,
                                       EGL_WINDOW_BIT,
                                       EGL_RED_SIZE,
                                       8,
                                       EGL_GREEN_SIZE,
                                       8,
                                       EGL_BLUE_SIZE,
                                       8,
                                       EGL_RENDERABLE_TYPE,
                                       desktop ? EGL_OPENGL_BIT : EGL_OPENGL_ES2_BIT,
                                       EGL_NONE};
    EGLConfig config;
    EGLint found = 0;
    if (!eglChooseConfig(display, configAttributes, &config, 1, &found) || found < 1) die("no EGL config");
    // Bound before eglCreateContext, since the bound API decides which kind of context that call
    // creates.
    eglBindAPI(desktop ? EGL_OPENGL_API : EGL_OPENGL_ES_API);
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // The calls below are in both APIs; GLVND's libGLESv2 dispatches them to whichever context
    // is current.
    t->display = display;
    // A desktop context gets no attribute list and so the driver's default version; an ES context
    // is asked for as version 2.
    t->context = eglCreateContext(display, config, EGL_NO_CONTEXT, desktop ? nullptr : contextAttributes);
    t->surface = eglCreateWindowSurface(display, config, window, nullptr);
    if (t->context == EGL_NO_CONTEXT || t->surface == EGL_NO_SURFACE ||
        !eglMakeCurrent(display, t->surface, t->surface, t->context))
        die("no EGL context or window surface");
    // Frame callbacks stop while the window is hidden: a swap must not wait for them.
    eglSwapInterval(display, 0);
    t->width = w;
    t->height = h;
    // The parts are computed once for the size given here.
    t->parts = picture(w, h);
}

void drawEglTarget(const EglTarget &t) {
    // Made current on every frame because under TESTWL_X11 two targets with separate contexts are
    // drawn in turn on the same thread.
    if (!eglMakeCurrent(t.display, t.surface, t.surface, t.context)) die("eglMakeCurrent failed");
    glEnable(GL_SCISSOR_TEST);
    for (const Part &p : t.parts) {
        // GL's scissor origin is the bottom left: for 320x240 the bottom band, y0 = 192 and y1 =
        // 240, becomes a box at y = 0 that is 48 high.
        glScissor(p.x0, t.height - p.y1, p.x1 - p.x0, p.y1 - p.y0);
        // Each byte becomes a channel in [0, 1]: 0x00ffff gives (0, 1, 1), 0x808080 gives about
        // 0.502 in each channel.
        glClearColor((p.rgb >> 16) / 255.0f, ((p.rgb >> 8) & 0xff) / 255.0f, (p.rgb & 0xff) / 255.0f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    if (!eglSwapBuffers(t.display, t.surface)) die("eglSwapBuffers failed");
}

// The context is released before surface and context are destroyed; eglTerminate comes last.
void endEglTarget(const EglTarget &t) {
    eglMakeCurrent(t.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroySurface(t.display, t.surface);
    eglDestroyContext(t.display, t.context);
    eglTerminate(t.display);
}

#ifdef TESTWL_X11
// The X11 window beside the Wayland surface, drawn through EGL on the X11 platform. SIGUSR1 has
// only it draw from then on, SIGUSR2 only the Wayland surface.
volatile sig_atomic_t drawOnly = 0;
// Stores the signal number itself; 0, the starting value, means both windows draw.
void onDrawOnly(int signal) {
    drawOnly = signal;
}

// The Xlib connection, the window and the EGL target drawn into it; runEgl creates and destroys
// it.
struct X11Side {
    Display *display = nullptr;
    Window window = 0;
    EglTarget egl;
};

// Creates the window with key-press and structure events selected, names it, sets _NET_WM_PID,
// maps it and waits until it is mapped before EGL gets it.
void openX11Side(X11Side *x, int w, int h) {
    x->display = XOpenDisplay(nullptr);
    if (!x->display) die("cannot open the X display");
    XSetWindowAttributes attributes{};
    attributes.event_mask = KeyPressMask | StructureNotifyMask;
    x->window = XCreateWindow(x->display, DefaultRootWindow(x->display), 0, 0, unsigned(w), unsigned(h), 0,
                              CopyFromParent, InputOutput, CopyFromParent, CWEventMask, &attributes);
    XStoreName(x->display, x->window, "vorna-testwl-x11");
    // Xlib takes 32-bit-format property data as an array of long, whatever the size of long, hence
    // a long and not a pid_t.
    long pid = getpid();
    XChangeProperty(x->display, x->window, XInternAtom(x->display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char *>(&pid), 1);
    XMapWindow(x->display, x->window);
    // Blocks until MapNotify, which StructureNotifyMask selects; events arriving before it, key
    // presses included, are discarded.
    for (XEvent e;;) {
        XNextEvent(x->display, &e);
        if (e.type == MapNotify) break;
    }
    auto get = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get) die("eglGetPlatformDisplayEXT is not offered");
    // The X11 target is always OpenGL ES 2, on an X11 platform display from the same extension
    // entry point.
    makeEglTarget(&x->egl, get(EGL_PLATFORM_X11_KHR, x->display, nullptr),
                  reinterpret_cast<EGLNativeWindowType>(x->window), false, w, h);
}

// Its key presses through Xlib's event calls, each one peeked at before it is taken, as some
// programs do: the same press twice, with one X time. Escape ends.
bool pollX11Side(X11Side *x) {
    bool quit = false;
    // Drains every queued event on each call, so an Escape anywhere in the queue is seen.
    while (XPending(x->display)) {
        XEvent e;
        // XPeekEvent leaves the event in the queue, so XNextEvent then takes that same event.
        XPeekEvent(x->display, &e);
        XNextEvent(x->display, &e);
        if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_Escape) quit = true;
    }
    return quit;
}
#endif

// Gets the EGL display in the way asked for, wraps the Wayland surface in a wl_egl_window of the
// window's size and draws until the Pacer stops; it returns 0 or exits through die. Under
// TESTWL_X11 the X11 window is opened after the Wayland target, so the Wayland context is made
// first.
int runEgl(WaylandWindow *w, bool platform, bool desktop, double fps, double seconds, FlashBeeps *flashes, int x11Width,
           int x11Height) {
    EGLDisplay display;
    if (platform) {
        auto get = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!get) die("eglGetPlatformDisplayEXT is not offered");
        display = get(EGL_PLATFORM_WAYLAND_KHR, w->display, nullptr);
    } else {
        display = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(w->display));
    }
    wl_egl_window *native = wl_egl_window_create(w->surface, w->width, w->height);
    EglTarget wayland;
    makeEglTarget(&wayland, display, reinterpret_cast<EGLNativeWindowType>(native), desktop, w->width, w->height);
#ifdef TESTWL_X11
    X11Side x11;
    openX11Side(&x11, x11Width, x11Height);
    std::signal(SIGUSR1, onDrawOnly);
    std::signal(SIGUSR2, onDrawOnly);
    // The last drawOnly value reported; it starts at drawOnly's own starting value, so nothing is
    // printed until a signal arrives.
    int drawing = 0;
#else
    (void)x11Width, (void)x11Height;
#endif
    Pacer pacer(fps, seconds);
    bool first = true, forked = false;
    do {
#ifdef TESTWL_X11
        // Read once per frame, so what is drawn and what is printed agree even if a signal lands
        // mid-frame.
        const int now = drawOnly;
        // The flash colour is chosen from the time at draw time, not from when the frame was
        // scheduled.
        if (flashes) wayland.parts = flat(w->width, w->height, flashes->white(monotonicSeconds()));
        if (now != SIGUSR1) drawEglTarget(wayland);
        if (now != SIGUSR2) drawEglTarget(x11.egl);
        if (now != drawing) {
            // Only SIGUSR1 and SIGUSR2 change drawOnly, so any value here other than SIGUSR1 is
            // SIGUSR2.
            std::printf("vorna-testwl: drawing only the %s window\n", now == SIGUSR1 ? "X11" : "Wayland");
            std::fflush(stdout);
            drawing = now;
        }
        // Escape in the X11 window ends the loop in the same way as a quit of the Wayland window.
        if (pollX11Side(&x11)) w->quit = true;
#else
        if (flashes) wayland.parts = flat(w->width, w->height, flashes->white(monotonicSeconds()));
        drawEglTarget(wayland);
#endif
        // Called once per frame, right after the swap.
        if (flashes) flashes->presented();
        if (first) ready(*w);
        first = false;
        // Polled after drawing, so an F9 or quit read now is acted on by forkIfAsked and
        // pacer.next in this same iteration.
        pollWaylandWindow(w);
        // GLVND lets go of the current context in a forked child.
        if (forkIfAsked(w)) {
            forked = true;
            // Only the child comes back here; the parent has already left through _exit in
            // forkIfAsked.
            if (!eglMakeCurrent(wayland.display, wayland.surface, wayland.surface, wayland.context))
                die("no EGL context in the forked child");
        }
    } while (pacer.next(*w));
    // Mesa's teardown waits for its threads, which are not in a forked child.
    if (forked) {
        std::fflush(stdout);
        _exit(0);
    }
#ifdef TESTWL_X11
    endEglTarget(x11.egl);
    XDestroyWindow(x11.display, x11.window);
    XCloseDisplay(x11.display);
#endif
    // The Wayland target is ended before the wl_egl_window it draws into is destroyed.
    endEglTarget(wayland);
    wl_egl_window_destroy(native);
    return 0;
}

// Evaluates the call once and exits with status 1, printing the call's text and its code, on any
// result other than VK_SUCCESS, positive codes such as VK_SUBOPTIMAL_KHR included.
#define CHECK(call)                                                                         \
    do {                                                                                    \
        VkResult r_ = (call);                                                               \
        if (r_ != VK_SUCCESS) {                                                             \
            std::fprintf(stderr, "vorna-testwl: %s failed: VkResult %d\n", #call, int(r_)); \
            std::exit(1);                                                                   \
        }                                                                                   \
    } while (0)

// Builds instance, surface, device, swapchain, a staging buffer holding every picture and one
// prerecorded copy per swapchain image and picture; each frame acquires an image, submits the
// matching copy, presents and waits on a fence. It returns 0 or exits through CHECK or die.
int runVulkan(WaylandWindow *w, double fps, double seconds, FlashBeeps *flashes) {
    const char *instanceExtensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_WAYLAND_SURFACE_EXTENSION_NAME};
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "vorna-testwl";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    // Must match the length of instanceExtensions.
    ici.enabledExtensionCount = 2;
    ici.ppEnabledExtensionNames = instanceExtensions;
    VkInstance instance;
    CHECK(vkCreateInstance(&ici, nullptr, &instance));

    VkWaylandSurfaceCreateInfoKHR sci{};

    sci.sType = VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR;
    sci.display = w->display;
    sci.surface = w->surface;
    VkSurfaceKHR surface;
    CHECK(vkCreateWaylandSurfaceKHR(instance, &sci, nullptr, &surface));

    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> physicals(count);
    vkEnumeratePhysicalDevices(instance, &count, physicals.data());
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    uint32_t family = 0;
    // The first device with a queue family that both presents to the surface and does graphics is
    // taken; once one is found the inner condition fails at once for every later candidate.
    for (VkPhysicalDevice candidate : physicals) {
        uint32_t n = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &n, nullptr);
        std::vector<VkQueueFamilyProperties> families(n);
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &n, families.data());
        for (uint32_t i = 0; i < n && physical == VK_NULL_HANDLE; ++i) {
            VkBool32 presents = VK_FALSE;
            vkGetPhysicalDeviceSurfaceSupportKHR(candidate, i, surface, &presents);
            if (presents && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) physical = candidate, family = i;
        }
    }
    if (physical == VK_NULL_HANDLE) die("no Vulkan device presents to the Wayland surface");

    const float priority = 1;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    const char *deviceExtensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = deviceExtensions;
    VkDevice device;
    CHECK(vkCreateDevice(physical, &dci, nullptr, &device));
    VkQueue queue;
    vkGetDeviceQueue(device, family, 0, &queue);

    // count is reused; the call with a null array sets it to the number of formats.
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, formats.data());
    VkSurfaceFormatKHR format{VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    // The first 8-bit UNORM BGRA or RGBA format in the surface's list wins, together with its
    // colour space.
    for (const VkSurfaceFormatKHR &f : formats)
        if (format.format == VK_FORMAT_UNDEFINED &&
            (f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM))
            format = f;
    if (format.format == VK_FORMAT_UNDEFINED) die("the surface offers no 8-bit BGRA or RGBA format");
    const bool rgba = format.format == VK_FORMAT_R8G8B8A8_UNORM;

    vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &count, nullptr);
    std::vector<VkPresentModeKHR> modes(count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &count, modes.data());
    // FIFO waits for frame callbacks, which stop while the window is hidden.
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    // Mailbox wins wherever it appears; immediate only replaces FIFO and never displaces mailbox,
    // so {FIFO, IMMEDIATE, MAILBOX} ends as mailbox and {FIFO, IMMEDIATE} as immediate.
    for (VkPresentModeKHR m : modes)
        if (m == VK_PRESENT_MODE_MAILBOX_KHR ||
            (m == VK_PRESENT_MODE_IMMEDIATE_KHR && mode == VK_PRESENT_MODE_FIFO_KHR))
            mode = m;

    VkSurfaceCapabilitiesKHR caps;
    CHECK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface, &caps));
    VkSwapchainCreateInfoKHR wci{};
    wci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    wci.surface = surface;
    // At least 3 images, or minImageCount + 1 if that is more, so a minimum of 2 gives 3 and 4
    // gives 5; a maxImageCount of 0 means no upper limit.
    wci.minImageCount = caps.minImageCount + 1 > 3 ? caps.minImageCount + 1 : 3;
    if (caps.maxImageCount && wci.minImageCount > caps.maxImageCount) wci.minImageCount = caps.maxImageCount;
    wci.imageFormat = format.format;
    wci.imageColorSpace = format.colorSpace;
    // The extent is the window's size, the same one the pixels and copy regions use.
    wci.imageExtent = {uint32_t(w->width), uint32_t(w->height)};
    wci.imageArrayLayers = 1;
    // The transfer destination usage is what the recorded copies need.
    wci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    wci.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    wci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    wci.presentMode = mode;
    wci.clipped = VK_TRUE;
    VkSwapchainKHR swapchain;
    CHECK(vkCreateSwapchainKHR(device, &wci, nullptr, &swapchain));
    vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr);
    std::vector<VkImage> images(count);
    vkGetSwapchainImagesKHR(device, swapchain, &count, images.data());

    // The pictures, top-down, in the swapchain's byte order, one after the other: the test picture,
    // or black and white for --flash.
    const std::vector<std::vector<Part>> pictures =
        flashes ? std::vector<std::vector<Part>>{flat(w->width, w->height, false), flat(w->width, w->height, true)}
                : std::vector<std::vector<Part>>{picture(w->width, w->height)};
    // One picture's bytes, 320 * 240 * 4 = 307200 for the default size; converting to VkDeviceSize
    // first keeps the product out of int.
    const VkDeviceSize bytes = VkDeviceSize(w->width) * w->height * 4;
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = bytes * pictures.size();
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer staging;
    CHECK(vkCreateBuffer(device, &bci, nullptr, &staging));
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device, staging, &needs);
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mai.allocationSize = needs.size;
    mai.memoryTypeIndex = UINT32_MAX;
    const VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // The first memory type the buffer allows that is both host-visible and host-coherent;
    // coherence means the CPU writes need no flush before the copies read them.
    for (uint32_t i = 0; i < memory.memoryTypeCount && mai.memoryTypeIndex == UINT32_MAX; ++i)
        if ((needs.memoryTypeBits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & visible) == visible)
            mai.memoryTypeIndex = i;
    VkDeviceMemory stagingMemory;
    CHECK(vkAllocateMemory(device, &mai, nullptr, &stagingMemory));
    CHECK(vkBindBufferMemory(device, staging, stagingMemory, 0));
    void *mapped;
    CHECK(vkMapMemory(device, stagingMemory, 0, bci.size, 0, &mapped));
    // All pictures are written once, before any frame, and the mapping stays until teardown.
    for (size_t n = 0; n < pictures.size(); ++n) {
        uint8_t *pixels = static_cast<uint8_t *>(mapped) + n * bytes;
        for (const Part &p : pictures[n])
            for (int y = p.y0; y < p.y1; ++y)
                for (int x = p.x0; x < p.x1; ++x) {
                    // Rows are packed top row first with a stride of width * 4 bytes, the layout
                    // the copy reads since bufferRowLength is left at 0.
                    uint8_t *px = pixels + (size_t(y) * w->width + x) * 4;
                    const uint8_t r = p.rgb >> 16, g = (p.rgb >> 8) & 0xff, b = p.rgb & 0xff;
                    // B8G8R8A8 keeps blue in byte 0, so only the rgba case puts red there.
                    px[0] = rgba ? r : b;
                    px[1] = g;
                    px[2] = rgba ? b : r;
                    px[3] = 0xff;
                }
    }

    VkCommandPoolCreateInfo pci{};

    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.queueFamilyIndex = family;
    VkCommandPool pool;
    CHECK(vkCreateCommandPool(device, &pci, nullptr, &pool));
    // One command buffer per image and picture: commands[image * pictures + picture].
    std::vector<VkCommandBuffer> commands(images.size() * pictures.size());
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = uint32_t(commands.size());
    CHECK(vkAllocateCommandBuffers(device, &cai, commands.data()));
    for (size_t i = 0; i < commands.size(); ++i) {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        CHECK(vkBeginCommandBuffer(commands[i], &begin));
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        // i / pictures.size() is the image and i % pictures.size() the picture, matching the index
        // used at submit.
        barrier.image = images[i / pictures.size()];
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // An undefined old layout lets the image's contents be discarded, which is fine because
        // the copy covers the whole image.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        vkCmdPipelineBarrier(commands[i], VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &barrier);
        VkBufferImageCopy region{};
        region.bufferOffset = (i % pictures.size()) * bytes;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {uint32_t(w->width), uint32_t(w->height), 1};
        vkCmdCopyBufferToImage(commands[i], staging, images[i / pictures.size()], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               1, &region);
        // After the copy the image moves to the layout presentation requires.
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = 0;
        vkCmdPipelineBarrier(commands[i], VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &barrier);
        CHECK(vkEndCommandBuffer(commands[i]));
    }

    VkSemaphoreCreateInfo semi{};

    semi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore acquired, drawn;
    CHECK(vkCreateSemaphore(device, &semi, nullptr, &acquired));
    CHECK(vkCreateSemaphore(device, &semi, nullptr, &drawn));
    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence done;
    CHECK(vkCreateFence(device, &fci, nullptr, &done));

    Pacer pacer(fps, seconds);
    bool first = true;
    do {
        uint32_t index;
        // UINT64_MAX waits for an image without a timeout.
        CHECK(vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &index));
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &acquired;
        // Only the transfer stage waits for the acquired image.
        submit.pWaitDstStageMask = &stage;
        submit.commandBufferCount = 1;
        // Picture 1, white, exists only with --flash; without it picture 0 is always used.
        const size_t shown = flashes && flashes->white(monotonicSeconds()) ? 1 : 0;
        submit.pCommandBuffers = &commands[index * pictures.size() + shown];
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &drawn;
        CHECK(vkQueueSubmit(queue, 1, &submit, done));
        VkPresentInfoKHR present{};
        present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &drawn;
        present.swapchainCount = 1;
        present.pSwapchains = &swapchain;
        present.pImageIndices = &index;
        CHECK(vkQueuePresentKHR(queue, &present));
        if (flashes) flashes->presented();
        // One frame in flight keeps the semaphores' reuse simple.
        CHECK(vkWaitForFences(device, 1, &done, VK_TRUE, UINT64_MAX));
        CHECK(vkResetFences(device, 1, &done));
        if (first) ready(*w);
        first = false;
        pollWaylandWindow(w);
    } while (pacer.next(*w));
    // The device must be idle before anything it uses is destroyed; then children go before the
    // device and the surface before the instance.
    vkDeviceWaitIdle(device);
    vkDestroyFence(device, done, nullptr);
    vkDestroySemaphore(device, drawn, nullptr);
    vkDestroySemaphore(device, acquired, nullptr);
    vkDestroyCommandPool(device, pool, nullptr);
    vkUnmapMemory(device, stagingMemory);
    vkDestroyBuffer(device, staging, nullptr);
    vkFreeMemory(device, stagingMemory, nullptr);
    vkDestroySwapchainKHR(device, swapchain, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroySurfaceKHR(instance, surface, nullptr);
    vkDestroyInstance(instance, nullptr);
    return 0;
}

// An X11 window may be wider than a recording can be (8192), to show a start that fails.
bool parseSize(const char *text, int *w, int *h, unsigned largest = 4096) {
    // The trailing %c catches extra text: "320x240" converts 2 items, "320x240x" converts 3 and is
    // refused; either side under 120 or above largest is refused too, and --x11-size passes 8448
    // instead of 4096.
    unsigned a = 0, b = 0;
    char extra;
    if (std::sscanf(text, "%ux%u%c", &a, &b, &extra) != 2 || a < 120 || b < 120 || a > largest || b > largest)
        return false;
    *w = int(a);
    *h = int(b);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Api api = EglPlatform;
    int width = 320, height = 240;
    int x11Width = 400, x11Height = 300;
    int thenWidth = 0, thenHeight = 0;
    // A --flash of 0 means no flashes; only a positive value turns them on.
    double fps = 60, seconds = 60, flash = 0;
    long keyboardRounds = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(a, "--fork-on-f9") == 0) {
            forkOnF9 = true;
            continue;
        }
        if (std::strcmp(a, "--load-xlib") == 0) {
            // RTLD_GLOBAL puts libX11's symbols in the global scope; it is loaded while the
            // options are read, before the window is opened.
            if (!dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL)) die("cannot load libX11.so.6");
            continue;
        }
        // Every other option takes the next argument as its value, even an unknown one; a missing
        // value leaves ok false.
        const char *v = i + 1 < argc ? argv[++i] : nullptr;
        char *end = nullptr;
        bool ok = v != nullptr;
        if (ok && std::strcmp(a, "--api") == 0) {
            if (std::strcmp(v, "egl-platform") == 0)
                api = EglPlatform;
            else if (std::strcmp(v, "egl-display") == 0)
                api = EglDisplay;
            else if (std::strcmp(v, "egl-desktop-gl") == 0)
                api = EglDesktopGl;
            else if (std::strcmp(v, "vulkan") == 0)
                api = Vulkan;
            else
                ok = false;
        } else if (ok && std::strcmp(a, "--size") == 0) {
            ok = parseSize(v, &width, &height);
        } else if (ok && std::strcmp(a, "--then-size") == 0) {
            ok = parseSize(v, &thenWidth, &thenHeight);
#ifdef TESTWL_X11
        } else if (ok && std::strcmp(a, "--x11-size") == 0) {
            ok = parseSize(v, &x11Width, &x11Height, 8448);
#endif
        } else if (ok && (std::strcmp(a, "--fps") == 0 || std::strcmp(a, "--seconds") == 0)) {
            // One branch for both options: a[2] is 'f' only in --fps, which picks whether n goes
            // to fps or seconds.
            double n = std::strtod(v, &end);
            ok = end != v && *end == '\0' && n >= 0;
            (a[2] == 'f' ? fps : seconds) = n;
        } else if (ok && std::strcmp(a, "--flash") == 0) {
            flash = std::strtod(v, &end);
            // Unlike --fps and --seconds, 0 is refused here.
            ok = end != v && *end == '\0' && flash > 0;
        } else if (ok && std::strcmp(a, "--keyboard-rounds") == 0) {
            keyboardRounds = std::strtol(v, &end, 10);
            ok = end != v && *end == '\0' && keyboardRounds >= 0;
        } else {
            ok = false;
        }
        if (!ok) {
            // Bad options exit with status 2, runtime failures with 1.
            std::fprintf(stderr, "vorna-testwl: bad option %s %s\n%s", a, v ? v : "", kUsage);
            return 2;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    WaylandWindow window;
    openWaylandWindow(&window, "vorna-testwl", width, height);
    // Each round is done before any frame is drawn.
    for (long round = 0; round < keyboardRounds; ++round) retakeWaylandKeyboard(&window);
#ifdef TESTWL_X11
    if (api == Vulkan) die("the X11 window is drawn through EGL only");
#endif
    // Made only for --flash; a null pointer makes both run functions draw the test picture.
    std::unique_ptr<FlashBeeps> flashes(flash > 0 ? new FlashBeeps("vorna-testwl", flash, false) : nullptr);
    // One lambda for both windows, so the second gets the same API and settings as the first.
    auto run = [&](WaylandWindow *w) {
        if (api == Vulkan) return runVulkan(w, fps, seconds, flashes.get());
        return runEgl(w, api != EglDisplay, api == EglDesktopGl, fps, seconds, flashes.get(), x11Width, x11Height);
    };
    int status = run(&window);
    int f8 = window.f8;
    // The second window opens only if the first run returned 0, --then-size was given and no
    // signal or quit ended the first; the first window is not closed.
    if (status == 0 && thenWidth && !stopRequested && !window.quit) {
        WaylandWindow then;
        openWaylandWindow(&then, "vorna-testwl", thenWidth, thenHeight);
        status = run(&then);
        // The F8 presses of both windows are added up for the final line.
        f8 += then.f8;
    }
    std::printf("vorna-testwl: read F8 %d times\n", f8);
    return status;
}
