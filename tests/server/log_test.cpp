// The server's log lines: the core's line format on stderr, filtered by a recording's verbosity.
#include <locale.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/log.h"

namespace server {
namespace {

// Runs one serverLog call with a fixed message and captures all it writes to stderr, so a test can
// compare the whole text. An empty string means the level was filtered out by the verbosity.
std::string logged(uint32_t verbosity, uint32_t level, double value) {
    testing::internal::CaptureStderr();
    serverLog(verbosity, level, "mivoClientDestroy(): wrote %.2f seconds\n", value);
    return testing::internal::GetCapturedStderr();
}

// Every level is logged at verbosity LogDebug, so nothing is filtered. Each must give exactly one
// line: "[ YYYY/MM/DD HH:MM:SS | NAME ]: " and then the message. Names are padded to five
// characters, so "WARN " and "INFO " end in a blank.
TEST(ServerLog, WritesTheCoreLineFormatToStderr) {
    struct Case {
        uint32_t level;
        const char *name;
    } cases[] = {{LogPanic, "PANIC"}, {LogError, "ERROR"}, {LogWarn, "WARN "}, {LogInfo, "INFO "}, {LogDebug, "DEBUG"}};
    for (const Case &c : cases) {
        const std::regex line(std::string(R"(\[ \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \| )") + c.name +
                              R"( \]: mivoClientDestroy\(\): wrote 2\.50 seconds\n)");
        const std::string text = logged(LogDebug, c.level, 2.5);
        // regex_match must cover the whole capture, so a second line or any extra output fails the
        // case; the capture is printed in brackets to show stray whitespace.
        EXPECT_TRUE(std::regex_match(text, line)) << "[" << text << "]";
    }
}

// A path decoded from OUTPUT may hold any byte but NUL; a line that names it stays one line.
TEST(ServerLog, PathsArePrintedWithControlCharactersEscaped) {
    struct Case {
        std::string path, printed;
    } cases[] = {
        {"/tmp/vorna.mivo", "/tmp/vorna.mivo"}, {"/tmp/a\nb.mivo", "/tmp/a\\nb.mivo"},
        {"/tmp/\r\t.mkv", "/tmp/\\r\\t.mkv"},   {"/tmp/\x1b[31mred", "/tmp/\\x1b[31mred"},
        {"/tmp/\x7f\x01", "/tmp/\\x7f\\x01"},   {"/tmp/caf\xc3\xa9 clip.mivo", "/tmp/caf\xc3\xa9 clip.mivo"},
    };
    for (const Case &c : cases) EXPECT_EQ(printable(c.path), c.printed);
}

// A level prints only when it is no more verbose than the verbosity: the default shows Info but
// not Debug, LogPanic shows nothing else, Warn hides Info, and a raw 5 still shows Debug.
TEST(ServerLog, PrintsOnlyLevelsUpToTheVerbosity) {
    struct Case {
        uint32_t verbosity, level;
        bool printed;
    } cases[] = {
        {kDefaultVerbosity, LogInfo, true},
        {kDefaultVerbosity, LogDebug, false},
        {LogPanic, LogPanic, true},
        {LogPanic, LogError, false},
        {5, LogDebug, true},
        {LogWarn, LogInfo, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(!logged(c.verbosity, c.level, 1).empty(), c.printed) << c.verbosity << " " << c.level;
}

// The snprintf check proves the switched locale really writes "2,50". Logging and formatText must
// still write "2.50".
TEST(ServerLog, NumbersIgnoreTheLocale) {
    const std::string previous = setlocale(LC_ALL, nullptr);
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale";
    char german[16];
    snprintf(german, sizeof german, "%.2f", 2.5);
    const std::string text = logged(LogInfo, LogInfo, 2.5);
    const std::string formatted = formatText("%.2f", 2.5);
    // The old locale comes back before any ASSERT, because an ASSERT returns early and would leave
    // the German locale set for later tests.
    setlocale(LC_ALL, previous.c_str());
    ASSERT_STREQ(german, "2,50") << "the locale does not change printf here";
    EXPECT_NE(text.find("wrote 2.50 seconds"), std::string::npos) << text;
    EXPECT_EQ(formatted, "2.50");
}

// A 20000-byte message must come out shorter than 8192 bytes. It must still end in its own
// newline, with no other newline inside, so the next log line starts cleanly.
TEST(ServerLog, ALongLineIsCutButStillEndsItsLine) {
    const std::string text = std::string(20000, 'x');
    testing::internal::CaptureStderr();
    serverLog(LogInfo, LogInfo, "%s\n", text.c_str());
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_LT(line.size(), 8192u);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace server
