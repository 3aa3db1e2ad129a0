// AUDIO = program: the playback streams of the recorded program and of its descendants. A stream
// carries the pid its process sees; in a sandbox with a PID namespace of its own that is not
// ours, and the stream is the program's when a descendant of it sees itself under that pid
// (NSpid), or when it carries the id `vorna run` gave the program's tree (PULSE_PROP).
#include "sound/sound_source.h"

#include <stdlib.h>

#include "sound/process_tree.h"

namespace server {
namespace {

class ProgramSource : public SoundSource {
public:
    ProgramSource(int programPid, const char *proc) : programPid_(programPid), proc_(proc) {}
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
        const int launcher = atoi(stream.vornaId.c_str());
        return launcher > 0 && descendsFrom(programPid_, launcher, proc);
    }

private:
    int programPid_;
    std::string proc_;
};

}  // namespace

std::unique_ptr<SoundSource> programSource(int programPid, const char *proc) {
    return std::make_unique<ProgramSource>(programPid, proc);
}

}  // namespace server
