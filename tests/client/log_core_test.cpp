// With the core in the process, the client's lines go through its logMessage (found at run
// time; this program exports its own, and vornaCoreCapture, the way libvorna.so does).
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"

namespace {
struct Line {
    uint64_t level;
    std::string text;
    pthread_t thread;
};
std::mutex linesLock;
std::vector<Line> lines;
}  // namespace

extern "C" __attribute__((visibility("default"))) void logMessage(uint64_t level, const char *format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(linesLock);
    lines.push_back({level, text, pthread_self()});
}

// The core's settings record begins with its verbosity.
extern "C" __attribute__((visibility("default"))) struct { uint64_t verbosity; } vornaGlobal = {2};

// What marks this program as the core; never called here.
extern "C" __attribute__((visibility("default"))) void vornaCoreCapture(void *, unsigned long) {}

TEST(ClientLog, GoesThroughTheCoresLogMessage) {
    lines.clear();
    testing::internal::CaptureStderr();
    mivo::clientLog(LogWarn, "mivoClientCreate(): fps %s is %d%%\n", "x", 100);
    mivo::clientLog(LogDebug, "detail\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LogWarn);
    EXPECT_EQ(lines[0].text, "mivoClientCreate(): fps x is 100%\n");
    EXPECT_EQ(lines[1].level, LogDebug) << "the core applies its own verbosity";
}

// The server writes its own lines for a recording; it is told the core's VERBOSE, read from the
// same object as logMessage.
TEST(ClientLog, TellsTheCoresVerbosity) {
    EXPECT_EQ(mivo::logVerbosity(), 2u);
}
