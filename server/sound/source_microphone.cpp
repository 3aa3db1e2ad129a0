// MICROPHONE: a source of the sound server, the default one or one by name, on a track of its own.
#include "sound/sound_source.h"

namespace server {
namespace {

class MicrophoneSource : public SoundSource {
public:
    explicit MicrophoneSource(std::string name) : name_(std::move(name)) {}
    Takes takes() const override { return Takes::Device; }
    std::string title() const override { return "microphone"; }
    std::string what() const override { return "the microphone"; }
    std::string advice() const override {
        return "; MICROPHONE takes a name that 'pactl list short sources' lists, or default";
    }
    std::string device() const override { return name_ == "default" ? std::string() : name_; }

private:
    std::string name_;
};

}  // namespace

std::unique_ptr<SoundSource> microphoneSource(const std::string &name) {
    return std::make_unique<MicrophoneSource>(name);
}

}  // namespace server
