// AUDIO's list: the tracks and their entries it keeps, in its normal form, and what it leaves out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_list.h"

namespace {

// One list as written, the normal text normalList must write for it, how many tracks it keeps, how
// many whole tracks fall past the eighth, and each bad entry as its text and fault name joined by
// a bar.
struct Case {
    const char *text;
    const char *normal;
    uint32_t tracks, leftOut;
    std::vector<std::string> bad;  // "ENTRY|FAULT"
};

// Gives each fault the words the bad strings use; a value outside the three named cases comes back
// as "?", so it shows as a mismatch.
const char *faultName(audio::Fault fault) {
    switch (fault) {
        case audio::Fault::Unknown:
            return "unknown";
        case audio::Fault::EmptyName:
            return "empty name";
        case audio::Fault::NoneInList:
            return "none in a list";
    }
    return "?";
}

TEST(AudioList, TracksEntriesAndWhatIsLeftOut) {
    // Blanks around entries and after "app:" go while a name keeps its inner blank, "desktop
    // please" keeps only desktop, and empty entries between commas or pluses are skipped; names
    // keep their case, so "Desktop" and "programme" are unknown. A bad entry does not count toward
    // the eight: the last case keeps eight tracks from nine entries and leaves none out.
    const Case cases[] = {
        {"program", "program", 1, 0, {}},
        {"none", "none", 0, 0, {}},
        {"  none  ", "none", 0, 0, {}},
        {"desktop  please", "desktop", 1, 0, {}},
        {"program, desktop", "program,desktop", 2, 0, {}},
        {"program + app:Discord, desktop", "program+app:Discord,desktop", 2, 0, {}},
        {"app: Google Chrome ,device:alsa_output.pci-0000_00_1f.3.analog-stereo",
         "app:Google Chrome,device:alsa_output.pci-0000_00_1f.3.analog-stereo",
         2,
         0,
         {}},
        {"program,,desktop,", "program,desktop", 2, 0, {}},
        {"program + + desktop", "program+desktop", 1, 0, {}},
        // Bad entries are left out, each said; a track left with none is no track.
        {"program, loud, desktop", "program,desktop", 2, 0, {"loud|unknown"}},
        {"app:, device: ", "", 0, 0, {"app:|empty name", "device:|empty name"}},
        {"none, desktop", "desktop", 1, 0, {"none|none in a list"}},
        {"program + none", "program", 1, 0, {"none|none in a list"}},
        {"Desktop", "", 0, 0, {"Desktop|unknown"}},
        {"programme", "", 0, 0, {"programme|unknown"}},
        {"", "", 0, 0, {}},
        // At most eight tracks.
        {"program,desktop,app:a,app:b,app:c,app:d,app:e,app:f,app:g,device:h",
         "program,desktop,app:a,app:b,app:c,app:d,app:e,app:f",
         8,
         2,
         {}},
        {"a,program,desktop,app:a,app:b,app:c,app:d,app:e,app:f",
         "program,desktop,app:a,app:b,app:c,app:d,app:e,app:f",
         8,
         0,
         {"a|unknown"}},
    };
    // Each case runs twice: normalList gives the text and the counts, then walkList, with only a
    // fault callback, must name the same bad entries that normalList counted.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char normal[audio::kListSize];
        const audio::Walked walked = audio::normalList(c.text, normal, sizeof normal);
        EXPECT_STREQ(normal, c.normal);
        EXPECT_EQ(walked.tracks, c.tracks);
        EXPECT_EQ(walked.leftOut, c.leftOut);
        std::vector<std::string> bad;
        audio::Walker walker = {&bad, nullptr, [](void *context, const char *text, size_t length, audio::Fault fault) {
                                    static_cast<std::vector<std::string> *>(context)->push_back(
                                        std::string(text, length) + "|" + faultName(fault));
                                }};
        audio::walkList(c.text, walker);
        EXPECT_EQ(bad, c.bad);
        EXPECT_EQ(walked.bad, c.bad.size());
    }
}

// "loud" is dropped without taking a track, so program and app:Discord, joined by a plus, share
// track 0 and the comma starts track 1; kinds that take no name come with an empty one.
TEST(AudioList, EachEntryReachesItsTrack) {
    struct Entry {
        uint32_t track;
        audio::Kind kind;
        std::string name;
        bool operator==(const Entry &o) const { return track == o.track && kind == o.kind && name == o.name; }
    };
    std::vector<Entry> entries;
    audio::Walker walker = {&entries,
                            [](void *context, uint32_t track, audio::Kind kind, const char *name, size_t length) {
                                static_cast<std::vector<Entry> *>(context)->push_back({track, kind, {name, length}});
                            },
                            nullptr};
    audio::walkList("loud, program + app:Discord, device:mic_feed.monitor + desktop", walker);
    const std::vector<Entry> wanted = {{0, audio::Kind::Program, ""},
                                       {0, audio::Kind::App, "Discord"},
                                       {1, audio::Kind::Device, "mic_feed.monitor"},
                                       {1, audio::Kind::Desktop, ""}};
    EXPECT_TRUE(entries == wanted);
}

// "program,desktop" is 15 bytes and with its terminator fills the 16-byte buffer exactly, so
// ",app:Discord" cannot fit and the list stops before it rather than cutting it.
TEST(AudioList, ANormalListKeepsTheEntriesThatFitWhole) {
    char normal[16];
    audio::normalList("program, desktop, app:Discord, app:a", normal, sizeof normal);
    EXPECT_STREQ(normal, "program,desktop");
}

}  // namespace
