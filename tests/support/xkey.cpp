// vorna-xkey: waits for a program's window, focuses it and types keys into it through XTEST,
// the way a user's keyboard would. Used by the end-to-end tests and the demo.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed after every usage error and, to stdout, for --help.
const char kUsage[] =
    "usage: vorna-xkey [--display D] [--window-name NAME | --window-pid PID | --pointer-at X,Y]\n"
    "                  [--delay-ms N] [--timeout-ms N] KEY...\n"
    "Waits until the window is mapped (at most --timeout-ms, default 10000), gives it the input\n"
    "focus and sends a press and a release of each KEY (a keysym name such as F8) through XTEST,\n"
    "pausing --delay-ms (default 100) before each key. Without a window option the keys go to\n"
    "whatever window has the focus; --pointer-at moves the pointer to X,Y on the root window first\n"
    "and leaves the focus to follow it, as for a window that has no name or pid. KEY may be a chord, such as "
    "Alt_L+F10: its keys are pressed\n"
    "in order and released in reverse.\n";

// A value of -1 in windowPid, pointerX or pointerY means the option was not given.
struct Options {
    const char *display = nullptr;
    const char *windowName = nullptr;
    long windowPid = -1;
    long pointerX = -1, pointerY = -1;
    long delayMs = 100;
    long timeoutMs = 10000;
    std::vector<const char *> keys;
};

// Accepts only a whole, non-negative decimal number: "12ms", "", "-5" and values past LONG_MAX
// (errno set to ERANGE) are refused and leave *out as it was.
bool parseCount(const char *text, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
    *out = v;
    return true;
}

// Returns 0 on success, 2 on a usage error (message printed), -1 for --help.
int parseOptions(int argc, char **argv, Options *o) {
    // Options and keys may be mixed; any argument not starting with "--" is taken as a KEY, and
    // after "--" every argument is one.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return -1;
        if (a == "--") {
            for (++i; i < argc; ++i) o->keys.push_back(argv[i]);
            break;
        }
        if (a.rfind("--", 0) != 0) {
            o->keys.push_back(argv[i]);
            continue;
        }
        // Unknown options are caught before their value is taken, so "--bogus F8" reports the
        // option, not F8.
        if (a != "--display" && a != "--window-name" && a != "--window-pid" && a != "--pointer-at" &&
            a != "--delay-ms" && a != "--timeout-ms") {
            std::fprintf(stderr, "vorna-xkey: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "vorna-xkey: option %s needs a value\n%s", a.c_str(), kUsage);
            return 2;
        }
        const char *v = argv[++i];
        bool ok = true;
        if (a == "--display") {
            o->display = v;
        } else if (a == "--window-name") {
            o->windowName = v;
        } else if (a == "--window-pid") {
            // A pid of 0 is refused here, since windowPid > 0 is what later marks the option as
            // given.
            ok = parseCount(v, &o->windowPid) && o->windowPid > 0;
        } else if (a == "--pointer-at") {
            // "100,200" gives X 100 and Y 200; without a comma, or with either half negative or
            // not a number, the value is refused.
            const std::string xy = v;
            const size_t comma = xy.find(',');
            ok = comma != std::string::npos && parseCount(xy.substr(0, comma).c_str(), &o->pointerX) &&
                 parseCount(xy.substr(comma + 1).c_str(), &o->pointerY);
        } else if (a == "--delay-ms") {
            ok = parseCount(v, &o->delayMs);
        } else {
            ok = parseCount(v, &o->timeoutMs);
        }
        if (!ok) {
            std::fprintf(stderr, "vorna-xkey: bad value '%s' for %s\n%s", v, a.c_str(), kUsage);
            return 2;
        }
    }
    // The three tests add as 0 or 1 each; --pointer-at 0,0 still counts, as pointerX is then 0.
    if ((o->windowName != nullptr) + (o->windowPid > 0) + (o->pointerX >= 0) > 1) {
        std::fprintf(stderr, "vorna-xkey: give one of --window-name, --window-pid, --pointer-at\n%s", kUsage);
        return 2;
    }
    if (o->keys.empty()) {
        std::fprintf(stderr, "vorna-xkey: no KEY given\n%s", kUsage);
        return 2;
    }
    return 0;
}

// Windows can vanish between listing and asking about them; such a BadWindow must not end the
// tool, so errors are swallowed and each query's own return value tells what happened.
int ignoreXError(Display *, XErrorEvent *) {
    return 0;
}

// IsViewable holds only when the window and all its ancestors are mapped, so a window inside an
// unmapped frame is not yet taken.
bool isViewable(Display *dpy, Window w) {
    XWindowAttributes attr;
    return XGetWindowAttributes(dpy, w, &attr) && attr.map_state == IsViewable;
}

// XFetchName reads WM_NAME; the name must match exactly, and a window without one never matches.
bool hasName(Display *dpy, Window w, const char *name) {
    char *wmName = nullptr;
    if (!XFetchName(dpy, w, &wmName) || !wmName) return false;
    bool same = std::strcmp(wmName, name) == 0;
    XFree(wmName);
    return same;
}

// Reads one item of _NET_WM_PID; Xlib hands back format-32 data as an array of long, hence the
// read through unsigned long.
bool hasPid(Display *dpy, Window w, Atom pidAtom, long pid) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
        return false;
    bool same = type == XA_CARDINAL && format == 32 && count == 1 &&
                static_cast<long>(*reinterpret_cast<unsigned long *>(data)) == pid;
    if (data) XFree(data);
    return same;
}

// Depth-first over the whole tree: without a window manager a program's window is a child of
// the root, but with one it sits inside a frame, so do not stop at the first level.
Window findWindow(Display *dpy, Window w, const Options &o, Atom pidAtom) {
    // Only one of windowName or windowPid is set when this runs; a matching window that is not yet
    // viewable does not end the search, its children are still looked at.
    bool match = o.windowName ? hasName(dpy, w, o.windowName) : hasPid(dpy, w, pidAtom, o.windowPid);
    if (match && isViewable(dpy, w)) return w;
    Window root = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    // When the window is gone by now, the query fails and this branch yields nothing.
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return None;
    Window found = None;
    // Stops at the first match found, children in the order XQueryTree lists them.
    for (unsigned int i = 0; i < n && found == None; ++i) found = findWindow(dpy, children[i], o, pidAtom);
    if (children) XFree(children);
    return found;
}

void sleepMs(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Order: options, display, XTEST, every key resolved to keycodes before any waiting, so a bad key
// fails at once; then the window is found and focused, and only then are keys sent.
int main(int argc, char **argv) {
    Options o;
    int rc = parseOptions(argc, argv, &o);
    if (rc == -1) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (rc != 0) return rc;

    Display *dpy = XOpenDisplay(o.display);
    if (!dpy) {
        std::fprintf(stderr, "vorna-xkey: cannot open display '%s'\n",
                     o.display ? o.display : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
        return 1;
    }
    int evBase, errBase, major, minor;
    if (!XTestQueryExtension(dpy, &evBase, &errBase, &major, &minor)) {
        std::fprintf(stderr, "vorna-xkey: the X server has no XTEST extension\n");
        XCloseDisplay(dpy);
        return 1;
    }

    std::vector<std::vector<KeyCode>> chords;
    for (const char *key : o.keys) {
        std::vector<KeyCode> chord;
        const std::string text = key;
        // "Alt_L+F10" gives "Alt_L" then "F10"; after the last name from passes the end and the
        // loop stops. An empty KEY or a stray '+' gives an empty name, which is refused below.
        for (size_t from = 0; from <= text.size();) {
            size_t plus = text.find('+', from);
            if (plus == std::string::npos) plus = text.size();
            const std::string name = text.substr(from, plus - from);
            KeySym sym = XStringToKeysym(name.c_str());
            // A keysym the current keymap has no key for gives keycode 0, which is refused like an
            // unknown name.
            KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
            if (code == 0) {
                std::fprintf(stderr, "vorna-xkey: '%s' is no key on this keyboard\n", name.c_str());
                XCloseDisplay(dpy);
                return 2;
            }
            chord.push_back(code);
            from = plus + 1;
        }
        chords.push_back(chord);
    }

    // Installed only now, so errors during option and key handling still end the tool as Xlib's
    // default handler does.
    XSetErrorHandler(ignoreXError);
    if (o.windowName || o.windowPid > 0) {
        Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
        // With --timeout-ms 0 the tree is searched exactly once.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeoutMs);
        Window target = None;
        for (;;) {
            target = findWindow(dpy, DefaultRootWindow(dpy), o, pidAtom);
            if (target != None || std::chrono::steady_clock::now() >= deadline) break;
            sleepMs(20);
        }
        if (target == None) {
            if (o.windowName)
                std::fprintf(stderr, "vorna-xkey: no mapped window named '%s' within %ld ms\n", o.windowName,
                             o.timeoutMs);
            else
                std::fprintf(stderr, "vorna-xkey: no mapped window of pid %ld within %ld ms\n", o.windowPid,
                             o.timeoutMs);
            XCloseDisplay(dpy);
            return 1;
        }
        // Xvfb runs no window manager, so nobody else hands out the focus; key events go to the
        // focus window (or to the child of it under the pointer).
        XSetInputFocus(dpy, target, RevertToPointerRoot, CurrentTime);
        // XSync makes the focus change reach the server before any key is faked.
        XSync(dpy, False);
    }

    if (o.pointerX >= 0) {
        // With PointerRoot the focus goes to whichever window is under the pointer, so moving the
        // pointer chooses the window.
        XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
        XTestFakeMotionEvent(dpy, DefaultScreen(dpy), int(o.pointerX), int(o.pointerY), CurrentTime);
        XSync(dpy, False);
    }

    for (const std::vector<KeyCode> &chord : chords) {
        // The pause comes before each chord, the first one included, giving the window time to be
        // ready.
        if (o.delayMs > 0) sleepMs(o.delayMs);
        for (KeyCode code : chord) XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        // For Alt_L+F10 the order is press Alt_L, press F10, release F10, release Alt_L.
        for (size_t i = chord.size(); i-- > 0;) XTestFakeKeyEvent(dpy, chord[i], False, CurrentTime);
        // Each chord is flushed to the server before the next pause, and the last before the
        // display is closed.
        XSync(dpy, False);
    }
    XCloseDisplay(dpy);
    return 0;
}
