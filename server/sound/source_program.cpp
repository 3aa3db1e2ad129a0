// AUDIO = program: the playback streams of the recorded program and of its descendants. A stream
// carries the pid its process sees; in a sandbox with a PID namespace of its own that is not
// ours, and the stream is the program's when a descendant of it sees itself under that pid
// (NSpid), or when it carries the id `vorna run` gave the program's tree (PULSE_PROP); with
// neither, when its binary or application name is the program's own, as a last resort.
#include "sound/sound_source.h"

#include <stdlib.h>
#include <strings.h>

#include "sound/process_tree.h"

namespace server {
namespace {

class ProgramSource : public SoundSource {
public:
    ProgramSource(int programPid, std::string programName, const char *proc)
        : programPid_(programPid), programName_(std::move(programName)), proc_(proc) {}
    Takes takes() const override { return Takes::Streams; }
    std::string title() const override { return "program"; }
    std::string what() const override { return "the program's sound"; }
    bool isProgram() const override { return true; }
    bool claims(const PlaybackStream &stream) const override {
        if (programPid_ <= 0) return false;
        const char *proc = proc_.c_str();
        if (stream.pid > 0 && descendsFrom(stream.pid, programPid_, proc)) return true;
        if (!looksNamespaced(stream.pid, stream.binary, proc) && !(stream.pid <= 0 && !stream.vornaId.empty()))
            return false;
        if (stream.pid > 0 && descendantSeenAs(stream.pid, programPid_, proc)) return true;
        if (!stream.vornaId.empty()) {
            const int launcher = atoi(stream.vornaId.c_str());
            return launcher > 0 && descendsFrom(programPid_, launcher, proc);
        }
        return !programName_.empty() && (strcasecmp(stream.binary.c_str(), programName_.c_str()) == 0 ||
                                         strcasecmp(stream.name.c_str(), programName_.c_str()) == 0);
    }

private:
    int programPid_;
    std::string programName_;
    std::string proc_;
};

}  // namespace

std::unique_ptr<SoundSource> programSource(int programPid, const std::string &programName, const char *proc) {
    return std::make_unique<ProgramSource>(programPid, programName, proc);
}

}  // namespace server
