// The probes' "mark" lines, appended to the trace file the stand-in core writes its calls to
// (VORNA_TEST_TRACE), so the two interleave in the order they happened.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

inline void trace(const char *format, ...) {
    const char *path = getenv("VORNA_TEST_TRACE");
    if (!path) return;
    char line[512] = "mark ";
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line + 5, sizeof line - 6, format, arguments);
    va_end(arguments);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0 || length < 0) return;
    strcat(line, "\n");
    if (write(fd, line, strlen(line)) < 0) {}
    close(fd);
}
