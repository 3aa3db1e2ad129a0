// Chapter marks: the sidecar's text and how it is replaced, and the replay ring's list of marks.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "media_check.h"
#include "sinks/chapters.h"

namespace server {
namespace {

using test_support::TempDir;

// Reads the whole file through its stream buffer; a file that cannot be opened gives an empty
// string, which matches no expected text.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Chapters, MetadataTextAsFfmpegReadsIt) {
    struct Case {
        const char *name;
        std::vector<Chapter> chapters;
        int64_t endMs;
        const char *text;
    };
    // endMs closes only the last chapter, and each earlier one ends where the next starts. An
    // endMs before the last start is raised to that start: START=3000 with endMs 2000 gives
    // END=3000. In titles, =, ;, # and backslash get a backslash, a newline becomes a space, and
    // non-ASCII bytes pass unchanged.
    const Case cases[] = {
        {"none", {}, 5000, ";FFMETADATA1\n"},
        {"one, to the end",
         {{1500, "Mark 1"}},
         4000,
         ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=4000\ntitle=Mark 1\n"},
        {"each ends where the next starts",
         {{0, "a"}, {250, "b"}},
         900,
         ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=250\ntitle=a\n"
         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=250\nEND=900\ntitle=b\n"},
        {"an end not known past the last start",
         {{3000, "late"}},
         2000,
         ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=3000\ntitle=late\n"},
        {"special characters escaped, line ends blanked",
         {{10, "a=b;c#d\\e\nf\u00e9"}},
         20,
         ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=10\nEND=20\ntitle=a\\=b\\;c\\#d\\\\e f\u00e9\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chapterMetadata(c.chapters, c.endMs), c.text);
    }
}

TEST(Chapters, TitlesAreTheLabelOrMarkN) {
    // An empty label takes "Mark " and the number passed; any other label is kept as given.
    EXPECT_EQ(chapterTitle("", 1), "Mark 1");
    EXPECT_EQ(chapterTitle("", 12), "Mark 12");
    EXPECT_EQ(chapterTitle("boss fight", 3), "boss fight");
    EXPECT_EQ(sidecarPath("/v/game.mivo"), "/v/game.mivo.chapters.txt");
}

TEST(Chapters, TheSidecarIsReplacedWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir / "game.mivo.chapters.txt";
    // An empty string means the replacement succeeded; otherwise it holds the reason it failed.
    EXPECT_EQ(replaceFile(path, "first\n"), "");
    EXPECT_EQ(readFile(path), "first\n");
    EXPECT_EQ(replaceFile(path, "second, longer\n"), "");
    EXPECT_EQ(readFile(path), "second, longer\n");
    // access() returning nonzero shows the ".new" temporary no longer exists once the file is
    // replaced.
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);

    const std::string gone = dir / "no-such-folder/x.chapters.txt";
    const std::string why = replaceFile(gone, "x");
    // The refusal names the path and carries the system's error text for the missing folder.
    EXPECT_NE(why.find("no-such-folder"), std::string::npos) << why;
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

TEST(MarkList, KeepsTimeOrderAndGoesWithWhatItPointsInto) {
    MarkList marks;
    for (const ChapterMark &m : {ChapterMark{1000, "a"}, ChapterMark{3000, "c"}, ChapterMark{2000, "b"},
                                 ChapterMark{3000, "d"}, ChapterMark{5000, ""}})
        marks.add(m);
    const auto titles = [](const std::vector<ChapterMark> &list) {
        std::string out;
        // An empty label prints as "-" so the mark stays visible in the joined string.
        for (const ChapterMark &m : list) out += (m.label.empty() ? "-" : m.label) + std::to_string(m.ms) + " ";
        return out;
    };
    // Marks come back sorted by time, and the two at 3000 keep the order they were added in (c
    // before d).
    EXPECT_EQ(titles(marks.within(0, 10000)), "a1000 b2000 c3000 d3000 -5000 ");
    // Both ends belong to the span: a clip's first frame and its request.
    EXPECT_EQ(titles(marks.within(2000, 3000)), "b2000 c3000 d3000 ");
    EXPECT_EQ(titles(marks.within(3001, 4999)), "");

    // dropBefore keeps a mark at exactly the given time, while dropUpTo removes the marks at it
    // too, both at 3000 here.
    marks.dropBefore(2000);
    EXPECT_EQ(titles(marks.within(0, 10000)), "b2000 c3000 d3000 -5000 ");
    marks.dropUpTo(3000);
    EXPECT_EQ(titles(marks.within(0, 10000)), "-5000 ");
    marks.dropBefore(6000);
    EXPECT_EQ(marks.size(), 0u);
}

}  // namespace
}  // namespace server
