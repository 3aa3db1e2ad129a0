/*
 * On a user's first run, writes the user settings file with OUTPUT set to a Vorna folder inside
 * the user's videos folder. writeFirstSettings first checks that HOME is a directory. It then gets
 * the system and user file paths from config::walkFiles and stops if the user file is there or the
 * system file sets OUTPUT. Otherwise it finds the videos folder through videosFolder, checks the
 * file URL's length and makes the folders. placeNew then writes the file, never replacing one that
 * appeared meanwhile, and say logs each outcome at the verbosity the system file sets.
 */
#include "first_run.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_files.h"
#include "file_url.h"
#include "log_line.h"
#include "setting_values.h"
#include "settings_table.h"

namespace vorna {
namespace {

constexpr char kVideosKey[] = "XDG_VIDEOS_DIR";
// The core completes a folder OUTPUT only when the program's name (up to NAME_MAX), its time
// stamp and extension (27 bytes) still fit in its 1024: a longer URL would never get a file name.
constexpr size_t kLongestFolderUrl = settings::kTextSize - 1 - 255 - 27;
// A user-dirs.dirs file is a few lines; more is no such file.
constexpr size_t kUserDirsSize = 64 * 1024;

// Each entry of VORNA_CORE_SETTINGS becomes one key comparison that returns its default text; only
// NAME and defaultText are used.
#define CORE_DEFAULT(NAME, field, kind, defaultText, values, readBy, start) \
    if (strcmp(key, #NAME) == 0) return defaultText;
// Linear search through the settings table; a key not in it gets an empty string.
const char *coreDefault(const char *key) {
    VORNA_CORE_SETTINGS(CORE_DEFAULT)
    return "";
}
#undef CORE_DEFAULT

// Keeps a lone root: "/home/a//" becomes "/home/a", while "/" and "///" both become "/".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Returns the index of the first character at or after `at` that is neither space nor tab, or
// line.size().
size_t skipBlanks(const std::string &line, size_t at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return at;
}

// One line XDG_VIDEOS_DIR="..." into the folder it names; false for any other line.
bool readVideosLine(const std::string &line, const std::string &home, std::string *folder) {
    size_t at = skipBlanks(line, 0);
    const size_t keyLength = sizeof kVideosKey - 1;
    // A longer key such as XDG_VIDEOS_DIRX matches here but fails the '=' check below.
    if (line.compare(at, keyLength, kVideosKey) != 0) return false;
    at = skipBlanks(line, at + keyLength);
    if (at >= line.size() || line[at] != '=') return false;
    at = skipBlanks(line, at + 1);
    if (at >= line.size() || line[at] != '"') return false;
    std::string value;
    bool closed = false;
    // A backslash adds the next character as it is, the first unescaped quote ends the value, and
    // anything after it is ignored; a backslash as the last character is kept.
    for (++at; at < line.size() && !closed; ++at) {
        if (line[at] == '\\' && at + 1 < line.size())
            value += line[++at];
        else if (line[at] == '"')
            closed = true;
        else
            value += line[at];
    }
    if (!closed) return false;
    // $HOME counts only when followed by '/' or the end, so "$HOMEX" falls through and is rejected
    // for not starting with '/'. With home "/home/a/" and "$HOME/Videos" the folder is
    // "/home/a/Videos".
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
        std::string base = home;
        while (!base.empty() && base.back() == '/') base.pop_back();
        *folder = base + value.substr(5);
        // With home "/" and value "$HOME", base strips to empty and nothing follows, so the root
        // is named.
        if (folder->empty()) *folder = "/";
        return true;
    }
    if (value.empty() || value[0] != '/') return false;
    *folder = value;
    return true;
}

// A missing or unreadable file gives an empty string. Reading stops once 64 KiB is taken, so the
// text may run past that by less than one buffer.
std::string readSmallFile(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "re");
    if (!file) return text;
    char buffer[4096];
    size_t got;
    while (text.size() < kUserDirsSize && (got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    fclose(file);
    return text;
}

// The two system-file keys this needs; an empty output means the system file sets no OUTPUT.
struct SystemSettings {
    char output[settings::kTextSize] = "";
    uint64_t verbosity = 0;
};

// Callback for config::readFile; every other key is ignored.
void takeSystemSetting(void *context, const char *key, const char *value) {
    auto *found = static_cast<SystemSettings *>(context);
    if (strcmp(key, "OUTPUT") == 0) settings::readText(value, &found->output);
    if (strcmp(key, "VERBOSE") == 0) settings::readLevel(value, &found->verbosity);
}

struct Files {
    std::string system;
    std::string user;
};

// A later path of the same kind replaces an earlier one.
void noteFile(void *context, config::FileKind kind, const char *path) {
    auto *files = static_cast<Files *>(context);
    if (kind == config::FileKind::System) files->system = path;
    if (kind == config::FileKind::User) files->user = path;
}

// Drops messages above `verbosity`; the format attribute lets the compiler check the arguments
// against the format.
__attribute__((format(printf, 3, 4))) void say(uint64_t verbosity, LogLevel level, const char *format, ...) {
    if (level > verbosity) return;
    char line[2 * config::kPathSize];
    va_list args;
    va_start(args, format);
    const size_t length = vformatLogLine(line, sizeof line, level, true, format, args);
    va_end(args);
    writeLogLine(line, length);
}

// Every missing folder of `path`, made for the user alone as the server makes those of OUTPUT.
bool makeFolders(const std::string &path, std::string *why) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string folder = slash == std::string::npos ? path : path.substr(0, slash);
        struct stat st {};
        // EEXIST is accepted, but the stat below must then find a directory, so a file in the way
        // fails; 0700 applies only to folders made here.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "couldn't make " + folder + ": " + strerror(errno);
            return false;
        }
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *why = folder + " is not a folder";
            return false;
        }
        if (slash == std::string::npos) return true;
    }
}

// Sixteen hex digits. If getrandom can't fill the value without blocking, the pid is mixed in;
// placeNew retries on any name clash.
std::string randomName() {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) bits ^= uint64_t(getpid()) << 20;
    char text[24];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// Retries after EINTR and continues after short writes; a write returning 0 or another error gives
// false.
bool writeAll(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += size_t(wrote);
    }
    return true;
}

enum class Placed { Written, Existed, Failed };

// `text` as the file `path`, whole or not at all, and never over a file that is there: it is
// written under a name of its own, then linked to `path`, which fails where any file took it.
Placed placeNew(const std::string &path, const std::string &text, std::string *why) {
    // The part before the last slash; only this one folder is made, so its parent must already
    // exist.
    const std::string folder = path.substr(0, path.rfind('/'));
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = strerror(errno);
        return Placed::Failed;
    }
    std::string temporary;
    int fd = -1;
    // Up to 16 random names; only a clash (EEXIST) leads to another try.
    for (int tries = 0; fd < 0 && tries < 16; ++tries) {
        temporary = folder + "/.conf-" + randomName();
        // O_EXCL with O_NOFOLLOW means the temporary name is never an existing file or link; 0666
        // is narrowed by the umask.
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *why = strerror(errno);
        return Placed::Failed;
    }
    // fsync before linking, so the name never appears over content that is not yet on disk.
    const bool written = writeAll(fd, text) && fsync(fd) == 0;
    // Saved now because close may change errno.
    const int writeError = errno;
    if (close(fd) != 0 || !written) {
        *why = strerror(written ? errno : writeError);
        unlink(temporary.c_str());
        return Placed::Failed;
    }
    // link fails with EEXIST when the name is taken, so an existing file is never replaced.
    int rc = link(temporary.c_str(), path.c_str());
    // A file system without hard links: a rename that replaces nothing does the same.
    if (rc != 0 && errno != EEXIST)
        rc = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    // Saved before unlink changes errno; the unlink removes the extra name left after link, and
    // after a rename it simply fails.
    const int placeError = errno;
    unlink(temporary.c_str());
    if (rc == 0) return Placed::Written;
    if (placeError == EEXIST) return Placed::Existed;
    *why = strerror(placeError);
    return Placed::Failed;
}

}  // namespace

// Splits at '\n'; each accepted line replaces the previous result, so the last one wins.
std::string videosFolderIn(const std::string &userDirs, const std::string &home) {
    std::string found;
    for (size_t from = 0; from < userDirs.size();) {
        size_t end = userDirs.find('\n', from);
        if (end == std::string::npos) end = userDirs.size();
        std::string folder;
        if (readVideosLine(userDirs.substr(from, end - from), home, &folder)) found = folder;
        from = end + 1;
    }
    found = withoutTrailingSlashes(found);
    // With home "/home/a" and "$HOME/", the found "/home/a/" strips to "/home/a" and equals home,
    // so the result is empty.
    return found == withoutTrailingSlashes(home) ? std::string() : found;
}

std::string videosFolder(const std::string &home) {
    const char *configHome = getenv("XDG_CONFIG_HOME");
    // The base directory rules: a relative XDG_CONFIG_HOME counts as unset.
    const std::string config =
        configHome && configHome[0] == '/' ? std::string(configHome) : withoutTrailingSlashes(home) + "/.config";
    const std::string named = videosFolderIn(readSmallFile(config + "/user-dirs.dirs"), home);
    if (!named.empty()) return named;
    const std::string base = withoutTrailingSlashes(home);
    // A home of "/" gives "/Videos" rather than "//Videos".
    return (base == "/" ? "" : base) + "/Videos";
}

void writeFirstSettings() {
    const char *home = getenv("HOME");
    struct stat st {};
    // A HOME that is not there (a service's /nonexistent) is not made: such a user keeps no settings.
    if (!home || home[0] != '/' || stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    Files files;
    config::Walk walk;
    // Collects the paths of the system and user files without reporting faults.
    config::walkFiles(&walk, "", noteFile, &files, config::Faults::Quiet);
    // Stops without a user path, when lstat finds anything there (even a dangling link), or when
    // lstat fails for a reason other than absence.
    if (files.user.empty() || lstat(files.user.c_str(), &st) == 0 || errno != ENOENT) return;

    SystemSettings system;
    // Starts from the core's default level, so messages follow it unless the system file sets
    // VERBOSE.
    settings::readLevel(coreDefault("VERBOSE"), &system.verbosity);
    config::readFile(&walk, files.system.c_str(), takeSystemSetting, &system, config::Faults::Quiet);
    // A system OUTPUT is left in charge and no user file is written.
    if (system.output[0]) return;

    const std::string folder = videosFolder(home) + "/Vorna";
    const char *fallback = coreDefault("OUTPUT");
    // Sized from a first call that has no buffer, plus one byte; the second call's return value
    // then trims the string.
    std::string url(url::fileUrlOf((folder + "/").c_str(), nullptr, 0) + 1, '\0');
    url.resize(url::fileUrlOf((folder + "/").c_str(), &url[0], url.size()));
    if (url.size() > kLongestFolderUrl) {
        say(system.verbosity, LogWarn,
            "writeFirstSettings(): the URL of %s/ is %zu characters long, too long for OUTPUT with a recording's "
            "name after it, so %s is not written and recordings go to %s\n",
            folder.c_str(), url.size(), files.user.c_str(), fallback);
        return;
    }
    std::string why;
    // The folders are made before the file, so the OUTPUT written always names a folder that
    // exists.
    if (!makeFolders(folder, &why)) {
        say(system.verbosity, LogWarn,
            "writeFirstSettings(): %s, so %s is not written and recordings go to %s; set OUTPUT there to a folder of "
            "yours\n",
            why.c_str(), files.user.c_str(), fallback);
        return;
    }
    const std::string text =
        "# Vorna's settings for you, read by every program that runs through 'vorna run'.\n"
        "# The README's section Configure lists every key and its values, and 'vorna config'\n"
        "# shows the settings in effect. A line that starts with # is a comment.\n"
        "#\n"
        "# Written by your first 'vorna run': each recording gets a file of its own in your\n"
        "# videos folder, named after its program and the time it started.\n"
        "OUTPUT = " +
        url + "\n";
    switch (placeNew(files.user, text, &why)) {
        case Placed::Written:
            say(system.verbosity, LogInfo, "Vorna wrote its settings to %s: recordings go to %s/\n", files.user.c_str(),
                folder.c_str());
            break;
        // Another run wrote the file after the check above; nothing is said.
        case Placed::Existed:
            break;
        case Placed::Failed:
            say(system.verbosity, LogWarn,
                "writeFirstSettings(): couldn't write %s (%s), so recordings go to %s; set OUTPUT there to a "
                "folder of yours\n",
                files.user.c_str(), why.c_str(), fallback);
            break;
    }
}

}  // namespace vorna
