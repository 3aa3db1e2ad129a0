/*
 * Answers questions about a process tree by reading a /proc-style directory rooted at `proc`.
 * readStat parses one proc/PID/stat into a Process (pid, parent, name), and descendsFrom and
 * findPlaybackDevice build on it. descendsFrom walks parent links upward. descendantSeenAs scans
 * every pid's status for its innermost NSpid. findPlaybackDevice snapshots all processes, collects
 * the root's descendants, and checks each one's fd links with isPlaybackDevice.
 */
#include "sound/process_tree.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace server {
namespace {

// One proc/PID/stat record: its pid, its parent's pid, and the name found between the parentheses.
struct Process {
    int pid = 0;
    int parent = 0;
    std::string name;
};

// proc/PID/stat: "PID (NAME) STATE PARENT ...". The name may hold spaces and parentheses itself:
// the fields go on after its last ')'.
bool readStat(const char *proc, int pid, Process *out) {
    char path[256];
    snprintf(path, sizeof path, "%s/%d/stat", proc, pid);
    FILE *file = fopen(path, "re");
    if (!file) return false;
    char line[1024];
    const bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    if (!read) return false;
    const char *open = strchr(line, '(');
    const char *close = strrchr(line, ')');
    int parent = 0;
    // " %*c %d" skips the state letter and reads the parent. For "12 (a) b) S 7 ...", the last ')'
    // gives the name "a) b" and parent 7.
    if (!open || !close || close < open || sscanf(close + 1, " %*c %d", &parent) != 1) return false;
    out->pid = pid;
    out->parent = parent;
    out->name.assign(open + 1, close);
    return true;
}

int pidOf(const char *name) {
    // Only names that start with 1-9 count, so "self", "0" and "012" give 0; "12x" also gives 0
    // through the end check.
    if (*name < '1' || *name > '9') return 0;
    char *end = nullptr;
    const long pid = strtol(name, &end, 10);
    return *end == '\0' && pid > 0 && pid < (1L << 30) ? int(pid) : 0;
}

// `text` begins with one or more digits, and the rest after them is returned; null if not.
const char *afterDigits(const char *text) {
    // For example, "12D0p" returns "D0p", and "D0p" returns null.
    if (*text < '0' || *text > '9') return nullptr;
    while (*text >= '0' && *text <= '9') ++text;
    return text;
}

// On a mismatch, *rest is left as it was.
bool startsWith(const char *text, const char *prefix, const char **rest) {
    const size_t n = strlen(prefix);
    if (strncmp(text, prefix, n) != 0) return false;
    *rest = text + n;
    return true;
}

bool holdsPlaybackDevice(const char *proc, int pid, std::string *device) {
    char path[256];
    snprintf(path, sizeof path, "%s/%d/fd", proc, pid);
    DIR *dir = opendir(path);
    if (!dir) return false;
    bool found = false;
    while (dirent *entry = readdir(dir)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.') continue;
        const std::string link = std::string(path) + "/" + entry->d_name;
        char target[256];
        // readlink does not terminate the text, so one byte is kept free for the terminator; a
        // longer target comes back cut short.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (isPlaybackDevice(target)) {
            *device = target;
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

bool descendsFrom(int pid, int ancestor, const char *proc) {
    // A chain of parents ends at 1 (or 0 beyond a pid namespace); the count guards a loop.
    for (int hops = 0; pid > 1 && hops < 64; ++hops) {
        if (pid == ancestor) return true;
        Process p;
        // A stat that cannot be read (for example, the process has exited) ends the walk with
        // false.
        if (!readStat(proc, pid, &p)) return false;
        pid = p.parent;
    }
    // Reached at pid 1 or 0, or at the hop limit; this is true only when the ancestor is where the
    // chain stopped, such as 1.
    return pid == ancestor;
}

bool isPlaybackDevice(const char *path) {
    const char *rest = nullptr;
    if (startsWith(path, "/dev/snd/pcmC", &rest)) {
        rest = afterDigits(rest);
        // "/dev/snd/pcmC0D0p" becomes "0D0p", then "D0p", then "0p", then "p": true. A capture
        // device such as "pcmC0D0c" ends in "c": false.
        if (!rest || *rest++ != 'D') return false;
        rest = afterDigits(rest);
        return rest && strcmp(rest, "p") == 0;
    }
    if (startsWith(path, "/dev/dsp", &rest) || startsWith(path, "/dev/audio", &rest))
        return *rest == '\0' || ((rest = afterDigits(rest)) && *rest == '\0');
    return false;
}

int descendantSeenAs(int innerPid, int ancestor, const char *proc) {
    if (innerPid <= 0) return 0;
    DIR *dir = opendir(proc);
    if (!dir) return 0;
    int found = 0;
    while (dirent *entry = readdir(dir)) {
        const int pid = pidOf(entry->d_name);
        if (!pid) continue;
        char path[256];
        snprintf(path, sizeof path, "%s/%d/status", proc, pid);
        FILE *file = fopen(path, "re");
        if (!file) continue;
        char line[512];
        int inner = 0, levels = 0;
        while (fgets(line, sizeof line, file)) {
            if (strncmp(line, "NSpid:", 6) != 0) continue;
            char *save = nullptr;
            // Walks to the end of the NSpid list, so `inner` keeps the last (innermost) pid and
            // `levels` counts the namespaces.
            for (char *word = strtok_r(line + 6, " \t\n", &save); word; word = strtok_r(nullptr, " \t\n", &save)) {
                inner = atoi(word);
                ++levels;
            }
            break;
        }
        fclose(file);
        // More than one level means a nested namespace. The first match, in directory order, wins.
        if (levels > 1 && inner == innerPid && descendsFrom(pid, ancestor, proc)) {
            found = pid;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool looksNamespaced(int pid, const std::string &binary, const char *proc) {
    if (pid <= 0) return false;
    Process p;
    // A stat that cannot be read counts as namespaced.
    if (!readStat(proc, pid, &p)) return true;
    if (binary.empty()) return false;
    // libpulse names the binary by its executable (paplay is pacat), the kernel by what was
    // run, cut to 15 bytes; the executable's link cannot be read for another user's process.
    char path[256], target[4096];
    snprintf(path, sizeof path, "%s/%d/exe", proc, pid);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        const char *slash = strrchr(target, '/');
        if (binary == (slash ? slash + 1 : target)) return false;
    }
    // The kernel name holds at most 15 bytes, so only that much of `binary` is compared:
    // "my-long-program-x" matches "my-long-program".
    return binary.compare(0, 15, p.name) != 0;
}

bool findPlaybackDevice(int root, HeldDevice *found, const char *proc) {
    DIR *dir = opendir(proc);
    if (!dir) return false;
    std::vector<Process> all;
    while (dirent *entry = readdir(dir)) {
        Process p;
        const int pid = pidOf(entry->d_name);
        if (pid && readStat(proc, pid, &p)) all.push_back(std::move(p));
    }
    closedir(dir);
    // The tree grows from the root, one generation per pass over the list.
    std::vector<int> tree = {root};
    // The size bound stops growth if parent links form a cycle, and skipping `root` keeps it from
    // being added twice. The list is breadth-first, so the root is checked first.
    for (size_t i = 0; i < tree.size() && tree.size() <= all.size(); ++i)
        for (const Process &p : all)
            if (p.parent == tree[i] && p.pid != root) tree.push_back(p.pid);
    for (const int pid : tree) {
        std::string device;
        if (!holdsPlaybackDevice(proc, pid, &device)) continue;
        found->pid = pid;
        found->device = device;
        found->name.clear();
        for (const Process &p : all)
            if (p.pid == pid) found->name = p.name;
        return true;
    }
    return false;
}

}  // namespace server
