// The vorna command: LD_PRELOAD composition, and the command line as users meet it.
#include "first_run.h"
#include "preload_list.h"
#include "run_program.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

using vorna_test::Outcome;
using vorna_test::run;
using vorna_test::TempDir;

namespace {

// realpath resolves symlinks and "." components; when it fails, for example on a missing file, the
// path comes back unchanged.
std::string canonical(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// The layer's path in resolved form, the same form that expand substitutes for 'P'.
const std::string preload = canonical(VORNA_PRELOAD);
// What `vorna run` puts into LD_PRELOAD: the layer's tree with the loader's $LIB for the folder
// PREFIX/lib/x86_64-linux-gnu.
const std::string preloadEntry =
    std::filesystem::path(preload).parent_path().parent_path().parent_path().parent_path().string() +
    "/$LIB/vorna/libvorna-preload.so";
const std::string vornaCommand = VORNA_COMMAND;

// expected uses the same letters as current, so both sides go through expand.
struct PreloadCase {
    const char *current;  // null: LD_PRELOAD unset; "P" stands for our layer's path
    const char *expected;
};

// Each 'P' becomes preload, and each 'Q' becomes the same file reached through a "/./" component,
// which is a second spelling of our layer. Every other character is copied, so "libfoo.so:P" turns
// into "libfoo.so:" followed by preload.
std::string expand(const char *text) {
    std::string result;
    for (const char *c = text; *c; ++c) {
        if (*c == 'P')
            result += preload;
        else if (*c == 'Q')
            result += std::filesystem::path(preload).parent_path().string() + "/./libvorna-preload.so";
        else
            result += *c;
    }
    return result;
}

// The expectations show what withPreload does. It splits on colons and blanks and drops empty
// entries. It drops every entry named libvorna-preload.so, whatever its folder, and rejoins with
// colons with our layer first. Only the asan and tsan runtimes stay ahead of it; libubsan is
// placed behind like any other library.
TEST(WithPreload, PutsTheLayerFirstOnceAndDropsOtherCopies) {
    // Library names below avoid the letters P and Q, which stand for paths of our layer.
    const PreloadCase cases[] = {
        {nullptr, "P"},
        {"", "P"},
        {"libfoo.so", "P:libfoo.so"},
        {"libfoo.so:", "P:libfoo.so"},
        {"libfoo.so libbar.so", "P:libfoo.so:libbar.so"},
        {"P", "P"},
        // An overlay ahead of us (`mangohud vorna run`) would take the swap: ours moves first.
        {"libfoo.so:P", "P:libfoo.so"},
        {"P libfoo.so", "P:libfoo.so"},
        {"Q", "P"},
        {"libfoo.so:Q:libbar.so", "P:libfoo.so:libbar.so"},
        {"/elsewhere/libvorna-preload.so", "P"},
        {"libfoo.so:/elsewhere/libvorna-preload.so libbar.so", "P:libfoo.so:libbar.so"},
        {"/elsewhere/libvorna-preload.so:P", "P"},
        // A sanitizer's runtime must stay ahead of every other library, or it will not start.
        {"libfoo.so:/usr/lib/libasan.so.8", "/usr/lib/libasan.so.8:P:libfoo.so"},
        {"libtsan.so.2 libfoo.so", "libtsan.so.2:P:libfoo.so"},
        {"libubsan.so.1", "P:libubsan.so.1"},
    };
    for (const PreloadCase &c : cases) {
        // current is kept in a local so that its c_str() stays valid during the call. Passing
        // nullptr rather than "" keeps the unset case apart from the empty one.
        const std::string current = c.current ? expand(c.current) : std::string();
        EXPECT_EQ(vorna::withPreload(c.current ? current.c_str() : nullptr, preload), expand(c.expected))
            << "LD_PRELOAD was " << (c.current ? "'" + current + "'" : "unset");
    }
}

// The Vulkan loader looks for implicit layers in XDG_DATA_DIRS, and in its default when unset,
// and stacks them in the order found. Ours goes first for OVERLAYS = exclude (above another
// overlay's layer, so its drawing is not yet there) and last for include; a folder the loader
// already searches leaves the variable as it was.
TEST(Launcher, TheLayerManifestFolderGoesIntoXdgDataDirsUnlessAlreadySearched) {
    const std::string ours = "/opt/vorna/share";
    const struct {
        const char *current;
        const char *directory;
        bool first;
        std::string expected;
    } cases[] = {
        {nullptr, "/opt/vorna/share", false, "/usr/local/share:/usr/share:" + ours},
        {"", "/opt/vorna/share", false, "/usr/local/share:/usr/share:" + ours},
        {"/usr/share", "/opt/vorna/share", false, "/usr/share:" + ours},
        {"/a:/b", "/opt/vorna/share", false, "/a:/b:" + ours},
        {nullptr, "/opt/vorna/share", true, ours + ":/usr/local/share:/usr/share"},
        {"/usr/share", "/opt/vorna/share", true, ours + ":/usr/share"},
        {"/a:/b", "/opt/vorna/share", true, ours + ":/a:/b"},
        {"/a:/opt/vorna/share", "/opt/vorna/share", false, ""},
        {"/a:/opt/vorna/share", "/opt/vorna/share", true, ""},
        {"/a:/opt/vorna/share/", "/opt/vorna/share", false, ""},
        {"/opt/vorna/shared", "/opt/vorna/share", false, "/opt/vorna/shared:" + ours},
        // Installed under /usr or /usr/local: the loader's default already holds the manifest.
        {nullptr, "/usr/share", false, ""},
        {nullptr, "/usr/share", true, ""},
        {"", "/usr/local/share", false, ""},
        {"/a:/usr/share", "/usr/share", false, ""},
        {"/a", "/usr/share", false, "/a:/usr/share"},
        {"/a", "/usr/share", true, "/usr/share:/a"},
    };
    // An empty expected string means "leave XDG_DATA_DIRS as it is". The cases show three rules.
    // An unset or empty value counts as the default "/usr/local/share:/usr/share". A trailing
    // slash still names the same folder. "/opt/vorna/shared" is not a match, so entries are
    // compared whole, not by prefix.
    for (const auto &c : cases)
        EXPECT_EQ(vorna::withDataDirectory(c.current, c.directory, c.first), c.expected)
            << "XDG_DATA_DIRS was " << (c.current ? c.current : "unset") << ", the layer's folder " << c.directory
            << (c.first ? " first" : " last");
}

// An id that is already there is kept, even one different from 4242. Otherwise the id is appended
// after a blank, or stands alone when the variable is unset or empty.
TEST(SoundId, PulsePropGainsTheIdOnce) {
    const struct {
        const char *current;
        std::string expected;
    } cases[] = {
        {nullptr, "application.vorna.id=4242"},
        {"", "application.vorna.id=4242"},
        {"media.role=game", "media.role=game application.vorna.id=4242"},
        {"application.vorna.id=17 media.role=game", "application.vorna.id=17 media.role=game"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vorna::withSoundId(c.current, 4242), c.expected) << (c.current ? c.current : "unset");
}

// exitCode is what run reports: the RunHandsOver test expects -SIGTERM when the program kills
// itself with SIGTERM.
struct CommandCase {
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;  // exact, or the beginning when it ends in "..."
    std::string err;
};

void expectOutput(const std::string &actual, const std::string &expected, const std::string &what) {
    const std::string ellipsis = "...";
    // When the expected text ends in "...", only what comes before those three dots is compared.
    // "Usage: vorna COMMAND [ARGS...]\n..." therefore checks just the first line of help. The
    // "..." inside "[ARGS...]" does not count, because only the last three characters are tested.
    if (expected.size() >= 3 && expected.compare(expected.size() - 3, 3, ellipsis) == 0)
        EXPECT_EQ(actual.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3)) << what;
    else
        EXPECT_EQ(actual, expected) << what;
}

// A HOME whose settings file exists, so that `vorna run` leaves it as it is and says nothing.
const std::string &settledHome() {
    // These statics are made once per process on the first call and shared by every expectCase.
    // The conf is created only when create_directories reports that it made the folder.
    static const TempDir home;
    static const bool made = std::filesystem::create_directories(home.path() + "/.vorna") &&
                             std::ofstream(home.path() + "/.vorna/conf").good();
    (void)made;
    return home.path();
}

void expectCase(const CommandCase &c, std::map<std::string, std::optional<std::string>> environment = {},
                const std::string &input = std::string()) {
    std::vector<std::string> argv{vornaCommand};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // emplace leaves an existing key alone, so a HOME passed by the caller wins over settledHome.
    environment.emplace("HOME", settledHome());
    Outcome outcome = run(argv, environment, input);
    // shown quotes each argument, so failure messages name the exact command line of the case.
    std::string shown = "vorna";
    for (const std::string &argument : c.arguments) shown += " '" + argument + "'";
    EXPECT_EQ(outcome.exitCode, c.exitCode) << shown << "\nstderr: " << outcome.err;
    expectOutput(outcome.out, c.out, shown + " (stdout)");
    expectOutput(outcome.err, c.err, shown + " (stderr)");
}

// Usage errors exit with 2, keep stdout empty and name the problem on stderr with a pointer to the
// right --help. Help and version exit with 0 and write to stdout.
TEST(VornaCommand, HelpVersionAndUsageErrors) {
    const CommandCase cases[] = {
        {{"--version"}, 0, "vorna 0.1.0\n", ""},
        {{"-V"}, 0, "vorna 0.1.0\n", ""},
        {{"--help"}, 0, "Usage: vorna COMMAND [ARGS...]\n...", ""},
        {{"help"}, 0, "Usage: vorna COMMAND [ARGS...]\n...", ""},
        {{"help", "run"}, 0, "Usage: vorna run [--record] [--profile NAME] [--] PROGRAM [ARGS...]\n...", ""},
        {{"run", "--help"}, 0, "Usage: vorna run [--record] [--profile NAME] [--] PROGRAM [ARGS...]\n...", ""},
        {{"config", "-h"}, 0, "Usage: vorna config [--profile NAME] [PROGRAM]\n...", ""},
        {{}, 2, "", "vorna: missing command; try 'vorna --help'\n"},
        {{"record"}, 2, "", "vorna: no such command 'record'; try 'vorna --help'\n"},
        {{"--verbose"}, 2, "", "vorna: unknown option '--verbose'; try 'vorna --help'\n"},
        {{"help", "record"}, 2, "", "vorna: no such command 'record'; try 'vorna --help'\n"},
        {{"run"}, 2, "", "vorna: missing program; try 'vorna --help'\n"},
        {{"run", "--"}, 2, "", "vorna: missing program; try 'vorna --help'\n"},
        {{"run", "--fps", "60", "glxgears"}, 2, "", "vorna: run: unknown option '--fps'; try 'vorna run --help'\n"},
        {{"run", "--profile"}, 2, "", "vorna: run: --profile needs a name; try 'vorna run --help'\n"},
        {{"run", "--profile", "../x", "sh"},
         2,
         "",
         "vorna: run: '../x' is no profile name (it names a file in ~/.vorna/profiles/)\n"},
        {{"config", "a", "b"}, 2, "", "vorna: config: takes at most one program; try 'vorna config --help'\n"},
    };
    for (const CommandCase &c : cases) expectCase(c);
}

TEST(VornaCommand, RunReportsProgramsThatCannotStart) {
    TempDir dir;
    // The file is created without an execute bit, so starting it fails with EACCES, which vorna
    // reports with exit code 126.
    const std::string notExecutable = dir.path() + "/notes.txt";
    std::ofstream(notExecutable) << "hello\n";
    // The codes follow the shell's convention: 127 for a program that is not found, 126 for one
    // that is found but cannot be run.
    const CommandCase cases[] = {
        {{"run", "vorna-no-such-program"}, 127, "", "vorna: vorna-no-such-program: command not found\n"},
        {{"run", "./no/such/program"}, 127, "", "vorna: ./no/such/program: No such file or directory\n"},
        {{"run", notExecutable}, 126, "", "vorna: " + notExecutable + ": Permission denied\n"},
    };
    for (const CommandCase &c : cases) expectCase(c);
}

TEST(VornaCommand, RunHandsOverExitStatusStreamsAndEnvironment) {
    // printf %s writes LD_PRELOAD without a trailing newline, so stdout can be compared exactly
    // with preloadEntry.
    const char *printPreload = "printf %s \"$LD_PRELOAD\"";
    expectCase({{"run", "sh", "-c", "exit 7"}, 7, "", ""});
    expectCase({{"run", "--", "sh", "-c", "echo out; echo err >&2"}, 0, "out\n", "err\n"});
    // The fourth argument is fed to the child's stdin, and cat copies it back to stdout.
    expectCase({{"run", "cat"}, 0, "typed into the program\n", ""}, {}, "typed into the program\n");
    expectCase({{"run", "sh", "-c", "kill -TERM $$"}, -SIGTERM, "", ""});
    // LD_PRELOAD is unset in the child's starting environment, so vorna's result is preloadEntry
    // alone.
    expectCase({{"run", "sh", "-c", printPreload}, 0, preloadEntry, ""}, {{"LD_PRELOAD", std::nullopt}});
    // vorna itself starts with that LD_PRELOAD; in the sanitizer build its ASan runtime would
    // refuse to run behind a preloaded library.
    const std::string asan =
        std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") + ":verify_asan_link_order=0";
    // Another library already in LD_PRELOAD is kept, behind our entry.
    expectCase({{"run", "sh", "-c", printPreload}, 0, preloadEntry + ":libm.so.6", ""},
               {{"LD_PRELOAD", "libm.so.6"}, {"ASAN_OPTIONS", asan}});
    // The plain path of the 64-bit copy gives way to the entry that serves both classes.
    expectCase({{"run", "sh", "-c", printPreload}, 0, preloadEntry, ""},
               {{"LD_PRELOAD", preload}, {"ASAN_OPTIONS", asan}});
    // An LD_PRELOAD that already holds preloadEntry comes out unchanged, with the entry once.
    expectCase({{"run", "sh", "-c", printPreload}, 0, preloadEntry, ""},
               {{"LD_PRELOAD", preloadEntry}, {"ASAN_OPTIONS", asan}});
    // --profile NAME and --profile=NAME both reach the child as VORNA.
    expectCase({{"run", "--profile", "lowres", "sh", "-c", "printf %s \"$VORNA\""}, 0, "lowres", ""},
               {{"VORNA", std::nullopt}});
    expectCase({{"run", "--profile=night", "--", "sh", "-c", "printf %s \"$VORNA\""}, 0, "night", ""});
    // --record sets VORNA_RECORD_AT_START=1. The nested case below shows that a plain run removes
    // the variable altogether, since the ${...-unset} form would print an empty value if it were
    // merely empty.
    expectCase({{"run", "--record", "sh", "-c", "printf %s \"$VORNA_RECORD_AT_START\""}, 0, "1", ""},
               {{"VORNA_RECORD_AT_START", std::nullopt}});
    // A plain run inside a recording one, as a launcher under `vorna run --record` may start.
    expectCase({{"run", "sh", "-c", "printf %s \"${VORNA_RECORD_AT_START-unset}\""}, 0, "unset", ""},
               {{"VORNA_RECORD_AT_START", "1"}});
    expectCase(
        {{"config", "--record"}, 2, "", "vorna: config: unknown option '--record'; try 'vorna config --help'\n"});
}

// The copy has no lib folder beside it. vorna looks in PREFIX/lib/x86_64-linux-gnu/vorna, where
// PREFIX is the parent of its bin folder, and ends with exit code 1, naming that folder.
TEST(VornaCommand, RunWithoutTheLayerNextToItSaysWhereItLooked) {
    TempDir prefix;
    std::filesystem::create_directories(prefix.path() + "/bin");
    const std::string copy = prefix.path() + "/bin/vorna";
    std::filesystem::copy_file(vornaCommand, copy);
    Outcome outcome = run({copy, "run", "true"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.err, "vorna: libvorna-preload.so not found next to " + copy + " (looked in " + prefix.path() +
                               "/lib/x86_64-linux-gnu/vorna)\n");
}

// The blank in "My Games" ends up in the layer's path. withPreload's cases show that blanks, like
// colons, separate entries, so vorna refuses the path with exit code 1 instead of starting the
// program.
TEST(VornaCommand, RunRefusesALayerPathThatLdPreloadCannotCarry) {
    TempDir dir;
    const std::string prefix = dir.path() + "/My Games";
    std::filesystem::create_directories(prefix + "/bin");
    std::filesystem::create_directories(prefix + "/lib/x86_64-linux-gnu/vorna");
    std::filesystem::copy_file(vornaCommand, prefix + "/bin/vorna");
    std::filesystem::copy_file(preload, prefix + "/lib/x86_64-linux-gnu/vorna/libvorna-preload.so");
    Outcome outcome = run({prefix + "/bin/vorna", "run", "true"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(
        outcome.err,
        "vorna: " + prefix +
            "/lib/x86_64-linux-gnu/vorna/libvorna-preload.so can't go into LD_PRELOAD: its path holds a blank or a "
            "colon; install Vorna elsewhere\n");
}

TEST(VornaCommand, ConfigShowsTheFilesAndTheSettingsTheCoreMakesOfThem) {
    TempDir home;
    std::filesystem::create_directories(home.path() + "/.vorna/programs");
    std::filesystem::create_directories(home.path() + "/.vorna/profiles");
    // Three layers: the user's conf, the file named after the program's base name, and the
    // profile. FPS 25 from conf is overridden by the profile's 10. AUDIO = loud is warned about,
    // and the program file's AUDIO = desktop is the one shown.
    std::ofstream(home.path() + "/.vorna/conf") << "FPS = 25\nHOTKEY = F12\nVERBOSE = 4\nAUDIO = loud\n";
    std::ofstream(home.path() + "/.vorna/programs/glxgears") << "SCALE = 2\nINSETS = 1 2 3 4\nAUDIO = desktop\n";
    std::ofstream(home.path() + "/.vorna/profiles/lowres") << "FPS = 10\nMICROPHONE = default\n";
    const std::string base = home.path() + "/.vorna/";

    // The program is given as a full path, but its settings come from programs/glxgears, the base
    // name. VORNA is unset, so only --profile picks the profile.
    Outcome outcome = run({vornaCommand, "config", "--profile", "lowres", "/usr/bin/glxgears"},
                          {{"HOME", home.path()}, {"VORNA", std::nullopt}});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    const std::string &out = outcome.out;
    for (const char *line : {"Program: glxgears\n", "  OUTPUT = file:///tmp/vorna.mivo\n", "  HOTKEY = F12\n",
                             "  FPS = 10\n", "  INSETS = 1 2 3 4\n", "  SCALE = 2\n", "  VERBOSE = 4\n"})
        EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
    // The keys beyond the core's come after its own, from the same files.
    EXPECT_NE(out.find("  VERBOSE = 4\n  AUDIO = desktop\n  MICROPHONE = default\n"), std::string::npos) << out;
    EXPECT_NE(outcome.err.find("AUDIO = loud is not a value AUDIO takes, so it is program"), std::string::npos)
        << outcome.err;
    // The system file comes first but need not exist on the test machine, so "(read)" is checked
    // only for the three files made here. Each file's listing must appear after the one before it.
    const std::string files[] = {"/usr/local/etc/vorna/conf", base + "conf", base + "programs/glxgears",
                                 base + "profiles/lowres"};
    std::string::size_type previous = 0;
    for (const std::string &file : files) {
        // The two leading blanks and the trailing blank tie the match to a listing line, so a path
        // that is only a prefix of another does not match.
        std::string::size_type at = out.find("  " + file + " ");
        ASSERT_NE(at, std::string::npos) << file << " not listed in:\n" << out;
        EXPECT_GT(at, previous) << file << " out of order in:\n" << out;
        previous = at;
        if (file != files[0]) {
            // The checked text runs from the start of the listing to the end of its line, so
            // "(read)" must sit on the file's own line.
            EXPECT_NE(out.substr(at, out.find('\n', at) - at).find("(read)"), std::string::npos)
                << file << " exists and is read:\n"
                << out;
        }
    }
    // The core's own lines: one per file it tries, then its summary.
    EXPECT_NE(outcome.err.find("Merging configuration from '" + base + "profiles/lowres'"), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("HOTKEY: F12, FPS: 10.0, INSETS: 1/2/3/4"), std::string::npos) << outcome.err;
}

struct FileFaultCase {
    const char *label;
    const char *profile;  // VORNA
    // An empty conf makes the case create a FIFO at that path instead of a file.
    std::string conf;     // ~/.vorna/conf; empty: a FIFO in its place
    const char *warning;
};

// What is wrong with a settings file is one WARN line of the core's, and `vorna config` ends;
// nothing of such a file is read, nor the rest of an over-long line.
TEST(VornaCommand, ConfigSaysOnceWhatIsWrongWithAFile) {
    // In every case FPS stays 30 and exactly one WARN line is printed. SCALE = 3 is still read
    // when only the profile is refused or only the long second line is cut. With the FIFO, SCALE
    // stays 0.
    const FileFaultCase cases[] = {
        {"ProfileOutOfItsFolder", "../../../../dev/zero", "SCALE = 3\n",
         "VORNA=../../../../dev/zero is no profile name (it names a file in ~/.vorna/profiles/), so no profile is "
         "read"},
        {"LongComment", nullptr, "SCALE = 3\n#" + std::string(4094, '-') + "FPS = 2\n",
         "/.vorna/conf' line 2 is longer than 4095 bytes: only its first 4095 are read"},
        {"Fifo", nullptr, "", "/.vorna/conf' is not a regular file, so no settings are read from it"},
    };
    for (const FileFaultCase &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir home;
        std::filesystem::create_directories(home.path() + "/.vorna/profiles");
        const std::string conf = home.path() + "/.vorna/conf";
        if (c.conf.empty())
            ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
        else
            std::ofstream(conf) << c.conf;
        // A bound of its own: a file without end held the command for ever.
        Outcome outcome =
            run({"/usr/bin/timeout", "20", vornaCommand, "config"},
                {{"HOME", home.path()}, {"VORNA", c.profile ? std::optional<std::string>(c.profile) : std::nullopt}});
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_NE(outcome.out.find("  FPS = 30\n"), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.out.find(c.conf.empty() ? "  SCALE = 0\n" : "  SCALE = 3\n"), std::string::npos)
            << outcome.out;
        size_t warnings = 0;
        // Each search starts one past the last hit, so every "| WARN  ]: " is counted once.
        for (size_t at = outcome.err.find("| WARN  ]: "); at != std::string::npos;
             at = outcome.err.find("| WARN  ]: ", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, 1u) << outcome.err;
        EXPECT_NE(outcome.err.find(c.warning), std::string::npos) << outcome.err;
    }
}

// user-dirs.dirs as xdg-user-dirs writes it, and as users edit it.
TEST(FirstRun, TheVideosFolderIsReadFromUserDirs) {
    const std::string home = "/home/me";
    const struct {
        const char *label;
        std::string file;
        // An empty folder is what videosFolderIn returns when no usable entry is found.
        std::string folder;  // empty: none named, so ~/Videos
    } cases[] = {
        {"AsWritten", "# This file is written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n",
         "/home/me/Videos"},
        {"Translated", "XDG_MUSIC_DIR=\"$HOME/Musique\"\nXDG_VIDEOS_DIR=\"$HOME/Vid\xC3\xA9os\"\n",
         "/home/me/Vid\xC3\xA9os"},
        {"Blank", "XDG_VIDEOS_DIR=\"$HOME/My Videos\"", "/home/me/My Videos"},
        {"Absolute", "XDG_VIDEOS_DIR=\"/srv/media/videos\"\n", "/srv/media/videos"},
        {"Escaped", "XDG_VIDEOS_DIR=\"$HOME/say \\\"hi\\\" \\\\ \\$x \\`y\\`\"\n", "/home/me/say \"hi\" \\ $x `y`"},
        {"BlanksAroundTheEquals", "  \tXDG_VIDEOS_DIR = \"$HOME/Videos\"  # mine\n", "/home/me/Videos"},
        {"TrailingSlash", "XDG_VIDEOS_DIR=\"$HOME/Videos//\"\n", "/home/me/Videos"},
        {"LastOneWins", "XDG_VIDEOS_DIR=\"$HOME/Old\"\nXDG_VIDEOS_DIR=\"$HOME/New\"\n", "/home/me/New"},
        {"InvalidLaterLineKeepsEarlier", "XDG_VIDEOS_DIR=\"$HOME/Films\"\nXDG_VIDEOS_DIR=\"Videos\"\n",
         "/home/me/Films"},
        {"Commented", "# XDG_VIDEOS_DIR=\"/srv/videos\"\n", ""},
        {"TurnedOffAsHome", "XDG_VIDEOS_DIR=\"$HOME/\"\n", ""},
        {"TurnedOffAsHomeBare", "XDG_VIDEOS_DIR=\"$HOME\"\n", ""},
        {"Relative", "XDG_VIDEOS_DIR=\"Videos\"\n", ""},
        {"Unquoted", "XDG_VIDEOS_DIR=$HOME/Videos\n", ""},
        {"Unterminated", "XDG_VIDEOS_DIR=\"$HOME/Videos\n", ""},
        {"OtherVariable", "XDG_VIDEOS_DIRS=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", ""},
        {"NotHome", "XDG_VIDEOS_DIR=\"$HOMEX/Videos\"\n", ""},
        {"Empty", "", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(vorna::videosFolderIn(c.file, home), c.folder) << c.label;
    // A HOME given with a trailing slash still yields "/home/me/Videos", with no doubled slash.
    EXPECT_EQ(vorna::videosFolderIn("XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", "/home/me/"), "/home/me/Videos");
}

std::string fileText(const std::string &path) {
    return vorna_test::readFile(path);
}

bool isFolder(const std::string &path) {
    // stat follows symlinks, so a link to a folder counts as a folder; a missing path gives false.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// stderr's lines, the log lines as "LEVEL message" without their time stamp.
std::vector<std::string> saidLines(const std::string &err) {
    // Unlike logLines in the core tests, this pattern drops the level's padding ("WARN  " becomes
    // "WARN"). Lines that are not log lines are kept as they stand.
    static const std::regex logLine(R"(^\[ \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| (\w+) *\]: (.*)$)");
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        lines.push_back(std::regex_match(line, m, logLine) ? m[1].str() + " " + m[2].str() : line);
    }
    return lines;
}

// The exact text the first run writes; the test compares it with conf byte for byte, so any change
// to the written text must be made here too.
std::string firstSettings(const std::string &url) {
    return "# Vorna's settings for you, read by every program that runs through 'vorna run'.\n"
           "# The README's section Configure lists every key and its values, and 'vorna config'\n"
           "# shows the settings in effect. A line that starts with # is a comment.\n"
           "#\n"
           "# Written by your first 'vorna run': each recording gets a file of its own in your\n"
           "# videos folder, named after its program and the time it started.\n"
           "OUTPUT = " +
           url + "\n";
}

struct FirstRunCase {
    const char *label;
    // Makes the case's files in HOME (passed); returns XDG_CONFIG_HOME, or nullopt to unset it.
    std::function<std::optional<std::string>(const std::string &)> prepare;
    // Run first in a mount namespace of the test's own, with HOME as $0; null: no namespace.
    const char *namespaced;
    // With $H for HOME: the OUTPUT line's URL, the folder made, what is said; no URL: no file written.
    const char *url;
    // Folder with $H for HOME: it must exist after the run. Null means no videos folder may be
    // made.
    const char *folder;
    std::vector<std::string> said;
};

// "$H" in a case's text stands for its HOME.
std::string expandHome(std::string text, const std::string &home) {
    // The search resumes after the inserted home, so a "$H" inside the home's own path is never
    // expanded again.
    for (size_t at = text.find("$H"); at != std::string::npos; at = text.find("$H", at + home.size()))
        text.replace(at, 2, home);
    return text;
}

void writeText(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Parent folders are made first; binary mode writes the text byte for byte.
    std::ofstream(path, std::ios::binary) << text;
}

// The first `vorna run` of a user without ~/.vorna/conf writes one into the videos folder, and
// says so; a file of any kind in its place is never touched. Whatever befalls it, the program runs.
TEST(VornaCommand, TheFirstRunWritesSettingsIntoTheVideosFolder) {
    // none makes no files and leaves XDG_CONFIG_HOME unset.
    const auto none = [](const std::string &) -> std::optional<std::string> { return std::nullopt; };
    // userDirs writes a single line into ~/.config/user-dirs.dirs, where the file is read from
    // when XDG_CONFIG_HOME is unset.
    const auto userDirs = [](const std::string &line) {
        return [line](const std::string &home) -> std::optional<std::string> {
            writeText(home + "/.config/user-dirs.dirs", line + "\n");
            return std::nullopt;
        };
    };
    // systemFile writes HOME/etc/vorna/conf. systemFolder bind-mounts HOME/etc over
    // /usr/local/etc, so vorna finds that file at /usr/local/etc/vorna/conf.
    const auto systemFile = [](const char *text) {
        return [text](const std::string &home) -> std::optional<std::string> {
            writeText(home + "/etc/vorna/conf", text);
            return std::nullopt;
        };
    };
    // $0 is HOME, because HOME is passed as the name argument right after the sh -c script.
    const char *systemFolder = "mount --bind \"$0/etc\" /usr/local/etc";
    const std::string tooLong = "/srv/" + std::string(250, '%');
    const FirstRunCase cases[] = {
        {"FreshHome",
         none,
         nullptr,
         "file://$H/Videos/Vorna/",
         "$H/Videos/Vorna",
         {"INFO Vorna wrote its settings to $H/.vorna/conf: recordings go to $H/Videos/Vorna/"}},
        {"UserDirsWithABlank",
         userDirs("XDG_VIDEOS_DIR=\"$HOME/Mes vid\xC3\xA9os\""),
         nullptr,
         "file://$H/Mes%20vid%C3%A9os/Vorna/",
         "$H/Mes vid\xC3\xA9os/Vorna",
         {"INFO Vorna wrote its settings to $H/.vorna/conf: recordings go to $H/Mes vid\xC3\xA9os/Vorna/"}},
        {"XdgConfigHome",
         [](const std::string &home) -> std::optional<std::string> {
             writeText(home + "/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Not these\"\n");
             writeText(home + "/settings/user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + home + "/clips\"\n");
             return home + "/settings";
         },
         nullptr,
         "file://$H/clips/Vorna/",
         "$H/clips/Vorna",
         {"INFO Vorna wrote its settings to $H/.vorna/conf: recordings go to $H/clips/Vorna/"}},
        {"RelativeXdgConfigHomeCountsAsUnset",
         [](const std::string &home) -> std::optional<std::string> {
             writeText(home + "/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Films\"\n");
             writeText(home + "/settings/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Not these\"\n");
             return std::string("settings");
         },
         nullptr,
         "file://$H/Films/Vorna/",
         "$H/Films/Vorna",
         {"INFO Vorna wrote its settings to $H/.vorna/conf: recordings go to $H/Films/Vorna/"}},
        {"SystemFileSetsVerbose",
         systemFile("VERBOSE = 2\n"),
         systemFolder,
         "file://$H/Videos/Vorna/",
         "$H/Videos/Vorna",
         {}},
        {"SystemFileSetsOutput", systemFile("OUTPUT = file:///srv/recordings/\n"), systemFolder, nullptr, nullptr, {}},
        {"SettingsFolderReadOnly",
         none,
         "mount --bind \"$0/.vorna\" \"$0/.vorna\" && mount -o remount,bind,ro \"$0/.vorna\"",
         nullptr,
         "$H/Videos/Vorna",
         {"WARN writeFirstSettings(): couldn't write $H/.vorna/conf (Read-only file system), so recordings go to "
          "file:///tmp/vorna.mivo; set OUTPUT there to a folder of yours"}},
        {"VideosFolderCannotBeMade",
         userDirs("XDG_VIDEOS_DIR=\"$HOME/blocker/videos\""),
         nullptr,
         nullptr,
         nullptr,
         {"WARN writeFirstSettings(): $H/blocker is not a folder, so $H/.vorna/conf is not written and recordings go "
          "to file:///tmp/vorna.mivo; set OUTPUT there to a folder of yours"}},
        {"UrlTooLongForOutput",
         userDirs("XDG_VIDEOS_DIR=\"" + tooLong + "\""),
         nullptr,
         nullptr,
         nullptr,
         {"WARN writeFirstSettings(): the URL of /srv/" + std::string(250, '%') +
          "/Vorna/ is 769 characters long, too long for OUTPUT with a recording's name after it, so "
          "$H/.vorna/conf is not written and recordings go to file:///tmp/vorna.mivo"}},
    };
    for (const FirstRunCase &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir home;
        std::filesystem::create_directories(home.path() + "/.vorna");
        // A plain file at HOME/blocker, so a videos folder under "$HOME/blocker/" cannot be made.
        writeText(home.path() + "/blocker", "a file");
        const std::optional<std::string> configHome = c.prepare(home.path());
        std::vector<std::string> argv{vornaCommand, "run", "sh", "-c", "echo ran"};
        if (c.namespaced) {
            // unshare -m gives the run a mount namespace of its own. The script mounts first and
            // then execs the vorna command, which it receives as "$@".
            argv = {"/usr/bin/unshare", "-m",         "--",  "sh", "-c", std::string(c.namespaced) + " && exec \"$@\"",
                    home.path(),        vornaCommand, "run", "sh", "-c", "echo ran"};
            // -r goes right after unshare's path and maps the user to root inside the namespace,
            // so the mounts are allowed without being root.
            if (getuid() != 0) argv.insert(argv.begin() + 1, "-r");
        }
        const Outcome outcome =
            run(argv, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", configHome}, {"VORNA", std::nullopt}});
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.out, "ran\n");
        std::vector<std::string> said;
        for (const std::string &line : c.said) said.push_back(expandHome(line, home.path()));
        EXPECT_EQ(saidLines(outcome.err), said);
        const std::string conf = home.path() + "/.vorna/conf";
        if (c.url)
            EXPECT_EQ(fileText(conf), firstSettings(expandHome(c.url, home.path())));
        else if (isFolder(home.path() + "/.vorna"))
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(conf))) << "written: " << conf;
        if (c.folder) EXPECT_TRUE(isFolder(expandHome(c.folder, home.path()))) << expandHome(c.folder, home.path());
        // A ~/Videos folder may exist only when the case expects some videos folder.
        EXPECT_FALSE(std::filesystem::exists(home.path() + "/Videos") && !c.folder) << "a videos folder was made";
        std::vector<std::string> left;
        if (isFolder(home.path() + "/.vorna"))
            for (const auto &entry : std::filesystem::directory_iterator(home.path() + "/.vorna"))
                left.push_back(entry.path().filename().string());
        // ~/.vorna must hold exactly conf when a file was written, and nothing otherwise, so no
        // temporary file may be left behind.
        EXPECT_EQ(left, c.url ? std::vector<std::string>{"conf"} : std::vector<std::string>{})
            << "~/.vorna holds a file the run left behind";
        if (!c.url) continue;
        // The second run finds the file and leaves it alone.
        const Outcome again =
            run(argv, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", configHome}, {"VORNA", std::nullopt}});
        // The second run must say nothing and leave the file byte for byte as the first run wrote
        // it.
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(fileText(conf), firstSettings(expandHome(c.url, home.path())));
    }
}

// A HOME that is not there stays so: no settings, no videos folder, nothing said.
TEST(VornaCommand, TheFirstRunMakesNoHome) {
    TempDir dir;
    // HOME names a folder that is never made; the run must not create it.
    const std::string home = dir.path() + "/nobody";
    const Outcome outcome = run({vornaCommand, "run", "sh", "-c", "echo ran"},
                                {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}, {"VORNA", std::nullopt}});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "ran\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(std::filesystem::exists(home));
}

// Whatever lies at ~/.vorna/conf stays as it was, and nothing is said nor made.
TEST(VornaCommand, TheFirstRunNeverTouchesAnExistingSettingsFile) {
    const struct {
        const char *label;
        std::function<void(const std::string &)> make;
    } cases[] = {
        {"Settings", [](const std::string &conf) { writeText(conf, "FPS = 25\n"); }},
        // The core reads no settings under a file either.
        {"SettingsFolderIsAFile",
         [](const std::string &conf) {
             // The empty .vorna folder is removed and a plain file takes its place.
             const std::string folder = std::filesystem::path(conf).parent_path();
             std::filesystem::remove(folder);
             writeText(folder, "not a folder");
         }},
        {"Empty", [](const std::string &conf) { writeText(conf, ""); }},
        {"DanglingLink", [](const std::string &conf) { std::filesystem::create_symlink("/nonexistent/conf", conf); }},
        {"Folder", [](const std::string &conf) { std::filesystem::create_directories(conf + "/inside"); }},
        {"Unreadable",
         [](const std::string &conf) {
             writeText(conf, "FPS = 25\n");
             // Mode 0 makes the file unreadable to anyone but root. Only its metadata is checked
             // afterwards, so the case holds for root too.
             chmod(conf.c_str(), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir home;
        const std::string conf = home.path() + "/.vorna/conf";
        std::filesystem::create_directories(home.path() + "/.vorna");
        c.make(conf);
        // What is watched is conf, or .vorna itself once it has been replaced by a file.
        const std::string taken = isFolder(home.path() + "/.vorna") ? conf : home.path() + "/.vorna";
        struct stat before {};
        ASSERT_EQ(lstat(taken.c_str(), &before), 0);
        const Outcome outcome =
            run({vornaCommand, "run", "sh", "-c", "echo ran"},
                {{"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}, {"VORNA", std::nullopt}});
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.out, "ran\n");
        EXPECT_EQ(outcome.err, "");
        struct stat after {};
        ASSERT_EQ(lstat(taken.c_str(), &after), 0);
        // Inode, mode, size and modification time are compared, so neither replacing the file nor
        // rewriting it in place would go unnoticed.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_FALSE(std::filesystem::exists(home.path() + "/Videos"));
    }
}

}  // namespace
