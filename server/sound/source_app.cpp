// AUDIO = app:NAME: every playback stream on the desktop whose application binary or name is
// NAME, matched without case.
#include "sound/sound_source.h"

#include <strings.h>

namespace server {
namespace {

class AppSource : public SoundSource {
public:
    explicit AppSource(std::string name) : name_(std::move(name)) {}
    Takes takes() const override { return Takes::Streams; }
    std::string title() const override { return "app:" + name_; }
    std::string what() const override { return "the sound of " + name_; }
    bool claims(const PlaybackStream &stream) const override {
        return strcasecmp(stream.binary.c_str(), name_.c_str()) == 0 ||
               strcasecmp(stream.name.c_str(), name_.c_str()) == 0;
    }

private:
    std::string name_;
};

}  // namespace

std::unique_ptr<SoundSource> appSource(const std::string &name) {
    return std::make_unique<AppSource>(name);
}

}  // namespace server
