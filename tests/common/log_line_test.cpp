// The log line every part writes: the level names, the cut, the C locale, and the layers'
// once-only ERROR line.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <regex>
#include <string>

#include "log_line.h"

namespace {

// Matches the prefix that every expected line starts with, "[ YYYY/MM/DD HH:MM:SS | ", so the
// level name and " ]: " follow it directly.
const std::string kStamp = R"(\[ \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \| )";

struct LevelCase {
    uint64_t level;
    const char *name;
};

TEST(LogLine, FormatAndLevelNames) {
    // The plain numbers 5 and UINT64_MAX are both expected to print as TRACE. Four-letter names
    // are padded to five characters, so "WARN " and "INFO " end in a space.
    const LevelCase cases[] = {{LogPanic, "PANIC"}, {LogError, "ERROR"}, {LogWarn, "WARN "},   {LogInfo, "INFO "},
                               {LogDebug, "DEBUG"}, {5, "TRACE"},        {UINT64_MAX, "TRACE"}};
    for (const LevelCase &c : cases) {
        char line[256];
        // The returned length must equal strlen, so it counts the characters written without the
        // terminator. The "%%" must come out as a single percent sign.
        const size_t length = formatLogLine(line, sizeof line, c.level, true, "%s %d%%\n", "at", 100);
        EXPECT_EQ(length, strlen(line));
        EXPECT_TRUE(std::regex_match(line, std::regex(kStamp + c.name + R"( \]: at 100%\n)"))) << line;
    }
}

struct CutCase {
    const char *label;
    bool endCutLine;
    char last;
};

TEST(LogLine, ALongLineIsCutAtTheBuffersEnd) {
    // With endCutLine false, the cut line ends in the body's own 'x'. With true, the last kept
    // character becomes '\n', so the line still ends its line.
    const CutCase cases[] = {{"PlainAsTheCore", false, 'x'}, {"EndingItsLine", true, '\n'}};
    const std::string body(500, 'x');
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.label);
        char line[128];
        const size_t length = formatLogLine(line, sizeof line, LogInfo, c.endCutLine, "%s\n", body.c_str());
        // A 500-character body overflows the 128-byte buffer, so the length is held at 127, with
        // the terminator in the last byte, instead of the full length the format would need.
        EXPECT_EQ(length, sizeof line - 1);
        EXPECT_EQ(strlen(line), sizeof line - 1);
        EXPECT_EQ(line[length - 1], c.last);
        // The format's own trailing "\n" is cut off with the body, so the only newline, if any, is
        // the one the cut puts in the last place.
        EXPECT_EQ(std::string(line).find('\n'), c.endCutLine ? length - 1 : std::string::npos);
    }
}

// Wraps vformatLogText in a variadic function so the test can pass literal arguments to the
// va_list form.
size_t textOf(char *text, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const size_t length = vformatLogText(text, size, format, args);
    va_end(args);
    return length;
}

// A program that set a German locale still gets "2.50" in Vorna's lines.
TEST(LogLine, NumbersIgnoreTheProgramsLocale) {
    // Copied into a string, because the text setlocale returns may be overwritten by the next
    // setlocale call.
    const std::string previous = setlocale(LC_ALL, nullptr);
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale";
    char german[16];
    // The program's own snprintf serves as the control: the assertion below requires "2,50" to
    // prove the German locale really took effect.
    snprintf(german, sizeof german, "%.2f", 2.5);
    char line[128], text[32];
    formatLogLine(line, sizeof line, LogInfo, true, "wrote %.2f s\n", 2.5);
    // 29.97 rounded to one decimal is "30.0"; the point must stay a dot.
    textOf(text, sizeof text, "%.1f fps", 29.97);
    testing::internal::CaptureStderr();
    std::atomic<bool> said{false};
    reportOnce(said, "took %.2f ms\n", 2.5);
    const std::string reported = testing::internal::GetCapturedStderr();
    // Read after the log calls, to check they left the program's numeric locale German.
    const char *after = setlocale(LC_NUMERIC, nullptr);
    const std::string stillGerman = after ? after : "";
    // Restored before any assertion, so a failing ASSERT cannot leave the later tests running
    // under the German locale.
    setlocale(LC_ALL, previous.c_str());

    ASSERT_STREQ(german, "2,50") << "the locale does not change printf here";
    EXPECT_NE(std::string(line).find("wrote 2.50 s\n"), std::string::npos) << line;
    EXPECT_STREQ(text, "30.0 fps");
    EXPECT_NE(reported.find("took 2.50 ms\n"), std::string::npos) << reported;
    // rfind with position 0 tests for a prefix, so a locale name with a suffix such as ".UTF-8"
    // still counts as German.
    EXPECT_EQ(stillGerman.rfind("de_DE", 0), 0u) << "the program's locale is its own again";
}

TEST(LogLine, ReportOnceWritesOneErrorLine) {
    std::atomic<bool> said{false};
    testing::internal::CaptureStderr();
    reportOnce(said, "%s(): no X connection\n", "vkQueuePresentKHR");
    // The same flag is passed again, so the regex below allows just one ERROR line in the captured
    // output.
    reportOnce(said, "%s(): no X connection\n", "vkQueuePresentKHR");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + R"(ERROR \]: vkQueuePresentKHR\(\): no X connection\n)")))
        << err;
    // The first call must set the flag; that set flag is what keeps the second call silent.
    EXPECT_TRUE(said.load());
}

}  // namespace
