#include "own_connection.h"

#include "real_functions.h"

#include <dlfcn.h>
#include <pthread.h>

namespace {

pthread_once_t once = PTHREAD_ONCE_INIT;
Display *connection = nullptr;
bool wantXlib = false;

void open() {
    // Loaded before the first look-up of XOpenDisplay, which remembers a miss for good.
    if (wantXlib) dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    auto openDisplay = reinterpret_cast<Display *(*)(const char *)>(realFunction(Real::XOpenDisplay));
    connection = openDisplay ? openDisplay(nullptr) : nullptr;
}

}  // namespace

Display *ownConnection(bool loadXlib) {
    if (loadXlib) wantXlib = true;
    pthread_once(&once, open);
    return connection;
}
