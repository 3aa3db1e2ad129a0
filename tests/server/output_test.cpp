// OUTPUT URLs: which are taken, what file they name, and that no existing file is ever reused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/url.h"
#include "sinks/output.h"
#include "recording_support.h"

namespace server {
namespace {

using test_support::TempDir;

// True when stat succeeds, so a folder counts as existing as much as a file.
bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the permission bits with setuid, setgid and sticky (07777); gives 0 when stat fails.
mode_t modeOf(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder that no other user can write to, nor any folder above it, unlike TempDir's in /tmp:
// made in the working folder (the build tree's). Empty when that is not so.
class PrivateDir {
public:
    // Walks from the working folder upward by cutting at the last '/': "/home/me/build" becomes
    // "/home/me", then "/home", then "", which ends the loop. Any folder that group or others can
    // write, or that neither the user nor root owns, leaves path_ empty, and ok() is then false.
    PrivateDir() {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return;
        for (std::string dir = cwd; !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
            struct stat st {};
            if (stat(dir.c_str(), &st) != 0 || (st.st_mode & (S_IWOTH | S_IWGRP)) ||
                (st.st_uid != getuid() && st.st_uid != 0))
                return;
        }
        std::string pattern = std::string(cwd) + "/vorna-private-XXXXXX";
        // mkdtemp fills in the XXXXXX in place; if it fails, path_ stays empty.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~PrivateDir() {
        if (!path_.empty()) test_support::runProgram({"/bin/rm", "-rf", path_});
    }
    bool ok() const { return !path_.empty(); }
    // Joins with a slash and nothing more; the name may hold further slashes.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The scheme and "localhost" match in any case. Escapes decode with either hex case, and %2F
// becomes a real slash. '#' and '?' stay part of the path rather than starting a fragment or
// query.
TEST(FileUrl, AcceptedUrlsNameTheDecodedPath) {
    struct Case {
        const char *url, *path;
    } cases[] = {
        {"file:///tmp/vorna.mivo", "/tmp/vorna.mivo"},
        {"file://localhost/tmp/vorna.mivo", "/tmp/vorna.mivo"},
        {"FILE://LocalHost/tmp/v.mkv", "/tmp/v.mkv"},
        {"file:///tmp/my%20game/run%201.mivo", "/tmp/my game/run 1.mivo"},
        {"file:///tmp/%E2%82%ac%2Fx.mp4", "/tmp/\xE2\x82\xAC/x.mp4"},
        {"file:///tmp/100%25.mivo", "/tmp/100%.mivo"},
        {"file:///tmp/a#b?c.mivo", "/tmp/a#b?c.mivo"},
    };
    for (const Case &c : cases) {
        std::string path;
        Error error;
        EXPECT_TRUE(decodeFileUrl(c.url, &path, &error)) << c.url << ": " << error.message;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

// The URL written for a path (a clip's, a notice's link, OUTPUT of the first settings file) is one
// the core keeps whole (no blank) and that names that path again.
TEST(FileUrl, AWrittenUrlNamesItsPathAgain) {
    // Blank, tab, '%', '#', '?', '&', quote, '<', '>' and non-ASCII bytes are escaped in uppercase
    // hex; '~', '_', ':' and '-' are kept. The invalid byte \xFF comes out as %FF.
    struct Case {
        const char *path, *url;
    } cases[] = {
        {"/home/me/Videos/Vorna/", "file:///home/me/Videos/Vorna/"},
        {"/tmp/glxgears-2026-12-13-05:42:58.mivo", "file:///tmp/glxgears-2026-12-13-05:42:58.mivo"},
        {"/home/me/My Videos/a~b_c.mkv", "file:///home/me/My%20Videos/a~b_c.mkv"},
        {"/tmp/100%\t#?&\"<>.mivo", "file:///tmp/100%25%09%23%3F%26%22%3C%3E.mivo"},
        {"/tmp/Vid\xC3\xA9os/\xFF\n", "file:///tmp/Vid%C3%A9os/%FF%0A"},
    };
    for (const Case &c : cases) {
        const std::string url = fileUrl(c.path);
        EXPECT_EQ(url, c.url) << c.path;
        std::string path;
        Error error;
        // A URL ending in '/' names a directory, which decodeFileUrl refuses. So "x" is added to
        // it before decoding, and to the expected path too.
        const std::string named = url.back() == '/' ? url + "x" : url;
        EXPECT_TRUE(decodeFileUrl(named.c_str(), &path, &error)) << url << ": " << error.message;
        EXPECT_EQ(path, url.back() == '/' ? std::string(c.path) + "x" : std::string(c.path)) << url;
    }
}

// A refusal is the user's to mend, and the message has no speaker: the program's log line names
// the client call, a save words its own sentence around it.
void expectRefusal(const Error &error, ErrorKind kind, const std::string &mentions, const std::string &shown) {
    // A refusal must have the expected kind and wording, no "()" naming a caller, and no newline,
    // so it stays one log line.
    EXPECT_EQ(error.kind, kind) << shown << " -> " << error.message;
    EXPECT_NE(error.message.find(mentions), std::string::npos) << shown << " -> " << error.message;
    EXPECT_EQ(error.message.find("()"), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find('\n'), std::string::npos) << error.message;
    // line() puts "name(): " before the message and ends it with a newline, e.g.
    // "mivoClientCreate(): no OUTPUT\n".
    const std::string line = error.line("mivoClientCreate");
    EXPECT_EQ(line, "mivoClientCreate(): " + error.message + "\n");
}

TEST(FileUrl, RefusedUrlsSayWhyInOneLine) {
    struct Case {
        const char *url, *mentions;
    } cases[] = {
        {"rtmp://live.example/app/KEY9", "'rtmp://live.example/app/***': a stream takes no file"},
        {"srt://live.example:9000?streamid=KEY9", "'srt://live.example:9000?***': a stream takes no file"},
        {"http://example.com/x.mivo", "the scheme 'http' is not supported"},
        {"/tmp/vorna.mivo", "file:///tmp/vorna.mivo"},
        {"vorna.mivo", "absolute path"},
        {"file:vorna.mivo", "file://"},
        {"file://tmp/vorna.mivo", "the host 'tmp'"},
        {"file://localhost", "no path"},
        {"file:///tmp/videos/", "names a directory"},
        {"file:///tmp/a%2", "'%2' is not a percent escape"},
        {"file:///tmp/a%zz.mivo", "'%zz' is not a percent escape"},
        {"file:///tmp/a%00.mivo", "%00"},
        {"", "no OUTPUT"},
        {nullptr, "no OUTPUT"},
    };
    for (const Case &c : cases) {
        // A null URL is shown as "(null)" in failure messages, since it cannot go into a string.
        const std::string shown = c.url ? c.url : "(null)";
        std::string path = "untouched";
        Error error;
        EXPECT_FALSE(decodeFileUrl(c.url, &path, &error)) << shown;
        // On refusal the out-parameter keeps its old value.
        EXPECT_EQ(path, "untouched") << shown;
        expectRefusal(error, ErrorKind::Setting, c.mentions, shown);
        EXPECT_EQ(error.message.find("KEY9"), std::string::npos) << error.message;
    }
}

// Only a final ".mp4", in any case, picks FragmentedMp4. No extension, ".avi", ".mp4" on a folder,
// or ".mp4" before ".mivo" all give Matroska.
TEST(FileUrl, ExtensionPicksTheContainer) {
    struct Case {
        const char *path;
        Container container;
    } cases[] = {
        {"/tmp/a.mivo", Container::Matroska},     {"/tmp/a.mkv", Container::Matroska},
        {"/tmp/a.mp4", Container::FragmentedMp4}, {"/tmp/a.MP4", Container::FragmentedMp4},
        {"/tmp/a.avi", Container::Matroska},      {"/tmp/a", Container::Matroska},
        {"/tmp/x.mp4/a", Container::Matroska},    {"/tmp/a.mp4.mivo", Container::Matroska},
    };
    for (const Case &c : cases) EXPECT_EQ(containerForPath(c.path), c.container) << c.path;
}

// The number goes before the last extension of the file name ("take.one.mkv" becomes
// "take.one-2.mkv"). A leading-dot name is all stem (".hidden-2"), and a dot in a folder name is
// ignored. The lowest free number from 2 wins, so a gap is filled: vorna-2 when only vorna-3 is
// taken.
TEST(ResolveOutput, NeverReusesAnExistingName) {
    struct Case {
        std::vector<std::string> existing;
        std::string asked, written;
    } cases[] = {
        {{}, "vorna.mivo", "vorna.mivo"},
        {{"vorna.mivo"}, "vorna.mivo", "vorna-2.mivo"},
        {{"vorna.mivo", "vorna-2.mivo", "vorna-3.mivo"}, "vorna.mivo", "vorna-4.mivo"},
        {{"vorna.mivo", "vorna-3.mivo"}, "vorna.mivo", "vorna-2.mivo"},
        {{"vorna"}, "vorna", "vorna-2"},
        {{"take.one.mkv"}, "take.one.mkv", "take.one-2.mkv"},
        {{".hidden"}, ".hidden", ".hidden-2"},
        {{"d.ir/vorna"}, "d.ir/vorna", "d.ir/vorna-2"},
        {{"clip.mp4"}, "clip.mp4", "clip-2.mp4"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        // The folder is made in every case; only the "d.ir/vorna" case uses it.
        mkdir((dir / "d.ir").c_str(), 0755);
        for (const std::string &name : c.existing) writeFile(dir / name, "keep " + name);

        OutputTarget target;
        Error error;
        ASSERT_TRUE(resolveOutput(("file://" + (dir / c.asked)).c_str(), &target, &error)) << error.message;
        EXPECT_EQ(target.path, dir / c.written);
        EXPECT_EQ(target.container, containerForPath(c.written));
        // The chosen name already exists on disk, empty, and every earlier file keeps its content.
        EXPECT_TRUE(exists(target.path)) << "the name is reserved on disk";
        EXPECT_EQ(readFile(target.path), "") << target.path;
        for (const std::string &name : c.existing) EXPECT_EQ(readFile(dir / name), "keep " + name);
    }
}

// Eight threads resolve the same URL at once. Eight distinct paths with no empty one means each
// reserved its own name, and none failed.
TEST(ResolveOutput, ProgramsRecordingAtOnceGetDistinctFiles) {
    TempDir dir;
    const std::string url = "file://" + (dir / "vorna.mivo");
    constexpr int kRecorders = 8;
    std::vector<std::string> paths(kRecorders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRecorders; ++i)
        threads.emplace_back([&, i] {
            OutputTarget target;
            Error error;
            if (resolveOutput(url.c_str(), &target, &error)) paths[i] = target.path;
        });
    for (std::thread &t : threads) t.join();
    std::set<std::string> distinct(paths.begin(), paths.end());
    EXPECT_EQ(distinct.size(), size_t{kRecorders});
    EXPECT_EQ(distinct.count(""), 0u);
}

// Under umask 022 a plain mkdir would give 0755. The missing parents must still be 0700, and "%20"
// decodes in a folder name.
TEST(ResolveOutput, CreatesMissingParentsForTheUserAlone) {
    TempDir dir;
    const mode_t oldMask = umask(022);
    OutputTarget target;
    Error error;
    bool ok = resolveOutput(("file://" + (dir / "a/b%20c/d/vorna.mivo")).c_str(), &target, &error);
    // The umask is restored before ASSERT_TRUE so a failure does not leave it changed.
    umask(oldMask);
    ASSERT_TRUE(ok) << error.message;
    EXPECT_EQ(target.path, dir / "a/b c/d/vorna.mivo");
    for (const char *sub : {"a", "a/b c", "a/b c/d"}) {
        struct stat st {};
        ASSERT_EQ(stat((dir / sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
}

// A recording holds the screen: where another user may write to any folder above it, only the
// user reads it; elsewhere the umask decides, as for any new file. The file is the one the
// descriptor writes to.
TEST(ResolveOutput, FilesArePrivateBelowFoldersOthersWrite) {
    PrivateDir base;
    if (!base.ok()) GTEST_SKIP() << "the working folder lies where others can write";
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, mode_t>> folders;  // made in order, below the base
        uid_t owner;                                           // of the last folder; 0: ours
        mode_t umask, fileMode;
    } cases[] = {
        {"sticky and open to all", {{"out", 01777}}, 0, 022, 0600},
        {"open to all", {{"out", 0777}}, 0, 0, 0600},
        {"ours", {{"out", 0755}}, 0, 022, 0644},
        {"ours, umask 002", {{"out", 0755}}, 0, 002, 0664},
        {"ours, umask 077", {{"out", 0775}}, 0, 077, 0600},
        {"ours below one open to all", {{"shared", 0777}, {"shared/out", 0755}}, 0, 022, 0600},
        {"ours below a sticky one", {{"tmp", 01777}, {"tmp/captures", 0755}}, 0, 022, 0600},
        {"another user", {{"out", 0755}}, 65534, 022, 0600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Handing the folder to uid 65534 needs chown, which only root may do, so that case is
        // skipped otherwise.
        if (c.owner && geteuid() != 0) continue;
        std::string folder;
        for (const auto &[name, mode] : c.folders) {
            folder = base / (std::string(c.name) + "/" + name);
            // Folders are made first and then chmod-ed, because mkdir applies the umask and would
            // strip the mode asked for.
            ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
            chmod(folder.c_str(), mode);
        }
        if (c.owner) ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
        const mode_t oldMask = umask(c.umask);
        OutputTarget target;
        Error error;
        bool ok = resolveOutput(("file://" + folder + "/vorna.mivo").c_str(), &target, &error);
        umask(oldMask);
        ASSERT_TRUE(ok) << error.message;
        struct stat named {
        }, open{};
        ASSERT_EQ(stat(target.path.c_str(), &named), 0);
        ASSERT_EQ(fstat(target.fd, &open), 0);
        // In the user's own folders the mode is 0666 less the umask (022 gives 0644, 002 gives
        // 0664). Anywhere below a folder others can write, or one another user owns, it is 0600.
        EXPECT_EQ(named.st_mode & 07777, c.fileMode) << std::oct << named.st_mode;
        // Equal inodes show the descriptor writes to the file the path names, not some other file
        // put there.
        EXPECT_EQ(named.st_ino, open.st_ino);
        EXPECT_EQ(write(target.fd, "x", 1), 1) << "the descriptor is open for writing";
    }

    // Folders Vorna makes below /tmp-like ones are the user's alone, and so is the file.
    const std::string shared = base / "made/shared";
    ASSERT_EQ(system(("mkdir -p '" + shared + "'").c_str()), 0);
    chmod(shared.c_str(), 01777);
    const mode_t oldMask = umask(022);
    OutputTarget target;
    Error error;
    bool ok = resolveOutput(("file://" + shared + "/captures/game.mkv").c_str(), &target, &error);
    umask(oldMask);
    ASSERT_TRUE(ok) << error.message;
    EXPECT_EQ(modeOf(shared + "/captures"), 0700u);
    EXPECT_EQ(modeOf(target.path), 0600u);
}

// Another user who takes the next names in a shared folder cannot stop a recording: after a few
// numbers the name is a random one. In a folder of the user's own, numbers go on.
TEST(ResolveOutput, TakenNamesInASharedFolderGiveWayToARandomName) {
    // Per these cases, a shared folder still counts to vorna-4 with 3 names taken, but turns to 16
    // hex digits with 30 taken. The user's own folder counts on to vorna-201.
    PrivateDir base;
    if (!base.ok()) GTEST_SKIP() << "the working folder lies where others can write";
    struct Case {
        const char *name;
        mode_t mode;
        int taken;
        const char *written;  // a regular expression
    } cases[] = {
        {"shared, a few taken", 01777, 3, "vorna-4\\.mivo"},
        {"shared, many taken", 01777, 200, "vorna-[0-9a-f]{16}\\.mivo"},
        {"open to all, many taken", 0777, 30, "vorna-[0-9a-f]{16}\\.mivo"},
        {"ours, many taken", 0755, 200, "vorna-201\\.mivo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = base / c.name;
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        chmod(folder.c_str(), c.mode);
        // Name 1 is the plain "vorna.mivo"; the others are "vorna-i.mivo".
        for (int i = 1; i <= c.taken; ++i)
            writeFile(folder + (i == 1 ? "/vorna.mivo" : "/vorna-" + std::to_string(i) + ".mivo"), "taken");
        OutputTarget target;
        Error error;
        ASSERT_TRUE(resolveOutput(("file://" + folder + "/vorna.mivo").c_str(), &target, &error)) << error.message;
        // rfind with position 0 tests only for a prefix: the new file stays in the folder asked
        // for.
        EXPECT_EQ(target.path.rfind(folder + "/", 0), 0u) << target.path;
        const std::string name = target.path.substr(folder.size() + 1);
        EXPECT_TRUE(std::regex_match(name, std::regex(c.written))) << name;
        EXPECT_EQ(readFile(target.path), "");
        // A random name keeps the ".mivo" extension, so the container stays Matroska.
        EXPECT_EQ(target.container, Container::Matroska);
    }
}

// A missing folder under /proc is a System error, while the other refusals are Setting errors the
// user can mend.
TEST(ResolveOutput, RefusesWhatCannotBecomeAFile) {
    TempDir dir;
    writeFile(dir / "plain", "a file");
    mkdir((dir / "videos").c_str(), 0755);
    struct Case {
        std::string url, mentions;
        ErrorKind kind;
    } cases[] = {
        {"file://" + (dir / "plain/vorna.mivo"), "is not a directory", ErrorKind::Setting},
        {"file://" + (dir / "videos"), "is a directory", ErrorKind::Setting},
        {"ftp://host" + (dir / "x.mivo"), "the scheme 'ftp'", ErrorKind::Setting},
        // /proc takes no new folder, whoever asks.
        {"file:///proc/vorna-none/x.mivo", "cannot create the directory '/proc/vorna-none'", ErrorKind::System},
    };
    for (const Case &c : cases) {
        OutputTarget target;
        Error error;
        EXPECT_FALSE(resolveOutput(c.url.c_str(), &target, &error)) << c.url;
        expectRefusal(error, c.kind, c.mentions, c.url);
    }
    // Asking for a path through a plain file leaves that file's content as it was.
    EXPECT_EQ(readFile(dir / "plain"), "a file");
}

}  // namespace
}  // namespace server
