/*
 * Turns an AUDIO or MICROPHONE choice into the source object of its kind, and joins the titles of
 * a track's sources into the track's title.
 */
#include "sound/sound_source.h"

namespace server {

std::unique_ptr<SoundSource> makeSoundSource(const SoundSourceChoice &choice, int programPid,
                                             const std::string &programName, const char *proc) {
    switch (choice.kind) {
        case SoundSourceChoice::Program:
            return programSource(programPid, programName, proc);
        case SoundSourceChoice::Desktop:
            return desktopSource();
        case SoundSourceChoice::App:
            return appSource(choice.name);
        case SoundSourceChoice::Device:
            return deviceSource(choice.name);
        case SoundSourceChoice::Microphone:
            return microphoneSource(choice.name);
    }
    // Reached only when kind holds a value outside the enum's named cases.
    return nullptr;
}

std::string trackTitle(const SoundTrackChoice &track) {
    std::string title;
    for (const SoundSourceChoice &choice : track) {
        if (!title.empty()) title += " + ";
        // A source is built with pid 0 and an empty program name just to ask for its title; proc
        // keeps its default.
        title += makeSoundSource(choice, 0, {})->title();
    }
    return title;
}

}  // namespace server
