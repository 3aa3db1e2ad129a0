#include "sound/sound_source.h"

namespace server {

std::unique_ptr<SoundSource> makeSoundSource(const SoundSourceSpec &spec, int programPid,
                                             const std::string &programName, const char *proc) {
    switch (spec.kind) {
        case SoundSourceSpec::Program:
            return programSource(programPid, programName, proc);
        case SoundSourceSpec::Desktop:
            return desktopSource();
        case SoundSourceSpec::App:
            return appSource(spec.name);
        case SoundSourceSpec::Device:
            return deviceSource(spec.name);
        case SoundSourceSpec::Microphone:
            return microphoneSource(spec.name);
    }
    return nullptr;
}

std::string trackTitle(const SoundTrackSpec &track) {
    std::string title;
    for (const SoundSourceSpec &spec : track) {
        if (!title.empty()) title += " + ";
        title += makeSoundSource(spec, 0, {})->title();
    }
    return title;
}

}  // namespace server
