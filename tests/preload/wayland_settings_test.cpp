// The Wayland part's reader of the core's six keys against the core itself: the same files give
// the same values, whatever the files say and whatever locale the program set.
#include <gtest/gtest.h>

#include "wayland_settings.h"

#include <X11/Xlib.h>
#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <vorna.h>

namespace {

// One case: the text of each of the three files, where null means the file is removed before both
// readers run.
struct Files {
    const char *what;
    const char *conf;     // ~/.vorna/conf
    const char *program;  // ~/.vorna/programs/PROGRAM
    const char *profile;  // ~/.vorna/profiles/$VORNA; null: VORNA unset
};

const Files kFiles[] = {
    {"no files", nullptr, nullptr, nullptr},
    {"every key", "OUTPUT = file:///tmp/x.mkv\nHOTKEY = F12\nFPS = 59.94\nVERBOSE = 3\nINSETS = 1 2 3 4\nSCALE = 2\n",
     nullptr, nullptr},
    {"later files win", "FPS = 20\nHOTKEY = F9\n", "FPS = 25\n", "FPS = 50\nSCALE = 3\n"},
    {"a profile without VORNA set", "FPS = 20\n", nullptr, nullptr},
    {"no blanks, odd spacing", "FPS=24.5\n  INSETS   =   5 6\nHOTKEY=Pause trailing\n", nullptr, nullptr},
    {"values that do not parse keep what was there", "FPS = fast\nINSETS = 7 x 9 9\nSCALE = -\nVERBOSE = \n", nullptr,
     nullptr},
    {"long and unknown keys", "HOTKEYS = F2\nOUTPUTFILE = file:///nope\nAUDIO = none\nREPLAY = 3\n", nullptr, nullptr},
    {"no equals sign, empty value", "FPS 12\nSCALE =\nHOTKEY = \n", nullptr, nullptr},
    {"a folder output gets a name", "OUTPUT = file:///tmp/captures/\n", nullptr, nullptr},
    {"an unknown key name", "HOTKEY = NoSuchKey\n", nullptr, nullptr},
};

// Set once by SetUpTestSuite to a fresh temporary folder, which is then exported as HOME so both
// readers look only there.
std::string home;

// Removing first means a null text leaves no file behind from the previous case; a failed ASSERT
// here returns only from this helper.
void write(const std::string &path, const char *text) {
    std::remove(path.c_str());
    if (!text) return;
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text, f);
    std::fclose(f);
}

// Drops everything from the last dot, so "name.bin" gives "name", while a name without a dot is
// kept whole.
std::string programName() {
    std::string name = program_invocation_short_name;
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// The file names of a folder OUTPUT carry the second they were made at; the two readers may
// straddle one.
std::string withoutStamp(const char *output) {
    std::string s = output;
    const std::string program = programName();
    const size_t at = s.rfind(program + "-");
    return at == std::string::npos ? s : s.substr(0, at + program.size()) + "<stamp>" + s.substr(s.size() - 5);
}

class WaylandSettingsTest : public ::testing::TestWithParam<const char *> {
protected:
    // Runs once per locale parameter and builds the three folders that write() expects to exist.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vorna-wl-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        ASSERT_EQ(mkdir((home + "/.vorna").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/.vorna/programs").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/.vorna/profiles").c_str(), 0700), 0);
        setenv("HOME", home.c_str(), 1);
    }
    // Files go first and folders innermost first, because rmdir removes only empty folders; the ""
    // entry removes home itself.
    static void TearDownTestSuite() {
        for (const char *file : {"/.vorna/conf", "/.vorna/profiles/test"}) std::remove((home + file).c_str());
        std::remove((home + "/.vorna/programs/" + programName()).c_str());
        for (const char *folder : {"/.vorna/programs", "/.vorna/profiles", "/.vorna", ""})
            rmdir((home + folder).c_str());
    }
    // Puts the locale back so a German locale does not leak into the next parameter or suite.
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_P(WaylandSettingsTest, SameValuesAsTheCore) {
    // "C" is not set here because TearDown leaves every test in it already.
    if (std::strcmp(GetParam(), "C") != 0) {
        ASSERT_NE(setlocale(LC_ALL, GetParam()), nullptr) << GetParam() << " is missing: run scripts/install-deps.sh";
    }
    for (const Files &f : kFiles) {
        SCOPED_TRACE(f.what);
        write(home + "/.vorna/conf", f.conf);
        write(home + "/.vorna/programs/" + programName(), f.program);
        write(home + "/.vorna/profiles/test", f.profile);
        // VORNA is set only when a profile text is given, so a case with none reads no profile.
        if (f.profile)
            setenv("VORNA", "test", 1);
        else
            unsetenv("VORNA");
        // Loads the core's settings from the files just written into vornaGlobal; it must run
        // after the writes.
        updateConfiguration();
        WaylandSettings wayland;
        readWaylandSettings(&wayland);
        EXPECT_EQ(wayland.verbosity, vornaGlobal.verbosity);
        // The Wayland reader keeps the key as a name, so it is turned into a keysym before
        // comparing it with the core's value.
        EXPECT_EQ(XStringToKeysym(wayland.hotkey), KeySym(vornaGlobal.hotkey)) << wayland.hotkey;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(wayland.insets[i], vornaGlobal.insets[i]) << "inset " << i;
        EXPECT_EQ(wayland.scale, vornaGlobal.scale);
        EXPECT_EQ(wayland.fps, vornaGlobal.fps);
        EXPECT_EQ(withoutStamp(wayland.output), withoutStamp(vornaGlobal.output));
    }
}

// The German locale writes decimals with a comma, so a locale-dependent parse of FPS = 59.94 would
// make the two readers differ.
INSTANTIATE_TEST_SUITE_P(Locales, WaylandSettingsTest, ::testing::Values("C", "de_DE.UTF-8"));

}  // namespace
