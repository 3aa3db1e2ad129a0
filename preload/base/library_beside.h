// Opening one of Vorna's libraries from the folder this one was loaded from (the core, the capture
// client): the same in the build tree and the installed tree.
#ifndef VORNA_PRELOAD_LIBRARY_BESIDE_H
#define VORNA_PRELOAD_LIBRARY_BESIDE_H

#include <stddef.h>

constexpr size_t kLibraryPathSize = 4096;

// Opens `name` beside this library, with its path written to `path`. Null on failure: with `*why`
// null when this library's own place is unknown, else with dlerror's reason.
void *openBeside(const char *name, char (&path)[kLibraryPathSize], const char **why);

#endif
