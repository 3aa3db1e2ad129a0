// What every sound source owes a track: the title AUDIO gives it, streams or a device and never
// both, and no stream of another program. Then which streams the program's and an
// application's sources claim, a program in a sandbox with process ids of its own among them,
// on a made-up process tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media_check.h"
#include "sound/sound_source.h"

using namespace test_support;

namespace server {
namespace {

// One process of the made-up tree; SetUp turns each into a stat and a status file under its own
// folder, so nspid holds the NSpid line's pids from the outermost namespace inward, e.g. "102 3"
// for the program.
struct FakeProcess {
    int pid, parent;
    const char *name;
    const char *nspid;  // the NSpid: line's pids, ours first
};

// 100 is `vorna run`, which became bwrap; 101 its sandbox's first process (pid 1 inside), 102
// the program in it (pid 3 inside). 200 is another program on the desktop, 300 another
// sandbox's process that also sees itself as 3.
const FakeProcess kTree[] = {
    {100, 1, "bwrap", "100"}, {101, 100, "bwrap", "101 1"}, {102, 101, "game", "102 3"},
    {200, 1, "other", "200"}, {300, 1, "game", "300 3"},
};
// The pid every source is made for: the game inside the first sandbox, which sees itself as pid 3
// there.
constexpr int kProgram = 102;

// Each test gets a fresh temp folder with the fake process tree written into it before the body
// runs; make then builds a source for kProgram named "game" with that folder as the process root.
class Sources : public ::testing::Test {
protected:
    void SetUp() override {
        proc_ = dir_ / "proc";
        // An ASSERT here fails SetUp, and gtest then skips the test body, so no source is ever
        // asked about a half-written tree.
        ASSERT_EQ(mkdir(proc_.c_str(), 0755), 0);
        for (const FakeProcess &p : kTree) {
            const std::string base = proc_ + "/" + std::to_string(p.pid);
            ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
            FILE *stat = fopen((base + "/stat").c_str(), "w");
            ASSERT_TRUE(stat);
            // Fields as a stat file orders them: pid, name in parentheses, state, then the parent
            // pid fourth, e.g. "102 (game) S 101 0 0", followed by filler.
            fprintf(stat, "%d (%s) S %d 0 0\n", p.pid, p.name, p.parent);
            fclose(stat);
            FILE *status = fopen((base + "/status").c_str(), "w");
            ASSERT_TRUE(status);
            // For 102 this writes "Name:\tgame", "Pid:\t102" and "NSpid:\t102 3", the last giving
            // the pid the program sees inside its sandbox.
            fprintf(status, "Name:\t%s\nPid:\t%d\nNSpid:\t%s\n", p.name, p.pid, p.nspid);
            fclose(status);
        }
    }

    // The name defaults to empty for the kinds that take none, program and desktop.
    std::unique_ptr<SoundSource> make(SoundSourceChoice::Kind kind, const char *name = "") {
        return makeSoundSource({kind, name}, kProgram, "game", proc_.c_str());
    }

    TempDir dir_;
    std::string proc_;
};

// A playback stream with a fixed stream name; name and vornaId stay empty unless given, and a pid
// of 0 stands for a stream that reports none.
PlaybackStream stream(int pid, const char *binary, const char *name = "", const char *vornaId = "") {
    PlaybackStream s;
    s.pid = pid;
    s.binary = binary;
    s.name = name;
    s.vornaId = vornaId;
    s.streamName = "Playback";
    return s;
}

TEST_F(Sources, EachKindKeepsTheContract) {
    struct Case {
        SoundSourceChoice::Kind kind;
        const char *name;
        const char *title;
        SoundSource::Takes takes;
    } cases[] = {
        {SoundSourceChoice::Program, "", "program", SoundSource::Takes::Streams},
        {SoundSourceChoice::Desktop, "", "desktop", SoundSource::Takes::Device},
        {SoundSourceChoice::App, "Discord", "app:Discord", SoundSource::Takes::Streams},
        {SoundSourceChoice::Device, "alsa_output.usb", "device:alsa_output.usb", SoundSource::Takes::Device},
        {SoundSourceChoice::Microphone, "default", "microphone", SoundSource::Takes::Device},
    };
    // Streams that no source may claim: pid 200 is in the tree as another program, 12345 is in no
    // tree at all.
    const PlaybackStream others[] = {stream(200, "other", "Other"), stream(12345, "firefox-esr", "Firefox")};
    for (const Case &c : cases) {
        const auto source = make(c.kind, c.name);
        ASSERT_TRUE(source) << c.title;
        EXPECT_EQ(source->title(), c.title);
        EXPECT_EQ(source->takes(), c.takes) << c.title;
        EXPECT_FALSE(source->what().empty()) << c.title;
        // Only device sources are checked against the program's own stream, since the program
        // source is meant to claim it.
        if (c.takes == SoundSource::Takes::Device) {
            EXPECT_FALSE(source->claims(stream(kProgram, "game"))) << c.title;
        }
        for (const PlaybackStream &other : others)
            EXPECT_FALSE(source->claims(other)) << c.title << " " << other.binary;
    }
    // Desktop records the default sink's monitor; a microphone named "default" gives an empty
    // device, while any other name is passed through unchanged.
    EXPECT_EQ(make(SoundSourceChoice::Desktop)->device(), "@DEFAULT_MONITOR@");
    EXPECT_EQ(make(SoundSourceChoice::Microphone, "default")->device(), "");
    EXPECT_EQ(make(SoundSourceChoice::Microphone, "mic_feed.monitor")->device(), "mic_feed.monitor");
    EXPECT_TRUE(make(SoundSourceChoice::Device, "speakers")->looksUp());
    EXPECT_EQ(trackTitle({{SoundSourceChoice::Program, ""}, {SoundSourceChoice::App, "Discord"}}),
              "program + app:Discord");
}

TEST_F(Sources, TheProgramsStreamsInsideAndOutsideASandbox) {
    struct Case {
        const char *what;
        PlaybackStream stream;
        bool claimed;
    } cases[] = {
        {"the program, as we see it", stream(kProgram, "game"), true},
        {"the program's parent, outside its tree", stream(101, "bwrap"), false},
        {"another program", stream(200, "other"), false},
        {"the program's pid inside its sandbox (NSpid)", stream(3, "game"), true},
        {"a pid inside that none of the program's tree has, another binary", stream(5, "other", "Other"), false},
        {"the same, by the program's binary as the last resort", stream(5, "game"), true},
        {"the same, by its application name", stream(5, "", "GAME"), true},
        {"a sandboxed stream with the id vorna run gave", stream(7, "game", "", "100"), true},
        {"the id of another vorna run", stream(7, "game", "", "200"), false},
        {"the id on a process we see as another program", stream(200, "other", "", "100"), false},
        {"no pid at all, the id alone", stream(0, "game", "", "100"), true},
        {"no pid and no id", stream(0, "other"), false},
    };
    // One program source judges every case, so a claim can rest on the pid, the sandbox pid from
    // NSpid, the binary, the application name in any case, or the id vorna run gave.
    const auto program = make(SoundSourceChoice::Program);
    for (const Case &c : cases) EXPECT_EQ(program->claims(c.stream), c.claimed) << c.what;
}

TEST_F(Sources, AnApplicationByItsBinaryOrItsNameWithoutCase) {
    struct Case {
        PlaybackStream stream;
        bool claimed;
    } cases[] = {
        {stream(200, "Discord", "Discord"), true},
        {stream(200, "discord", "WEBRTC VoiceEngine"), true},
        {stream(200, "electron", "discord"), true},
        {stream(200, "discord-ptb", "Discord PTB"), false},
        {stream(200, "", ""), false},
    };
    // The name is given in capitals, yet "discord" and "Discord" match while "discord-ptb" does
    // not, so the comparison is whole-name equality without case, not a prefix match.
    const auto app = make(SoundSourceChoice::App, "DISCORD");
    for (const Case &c : cases)
        EXPECT_EQ(app->claims(c.stream), c.claimed) << c.stream.binary << " / " << c.stream.name;
}

}  // namespace
}  // namespace server
