// AUDIO = device:NAME: a sink's monitor or a source, by the name 'pactl list short sinks' or
// 'sources' shows; followed until it appears.
#include "sound/sound_source.h"

namespace server {
namespace {

class DeviceSource : public SoundSource {
public:
    explicit DeviceSource(std::string name) : name_(std::move(name)) {}
    Takes takes() const override { return Takes::Device; }
    std::string title() const override { return "device:" + name_; }
    std::string what() const override { return "the device " + name_; }
    std::string advice() const override {
        return "; device: takes a name that 'pactl list short sinks' or 'pactl list short sources' lists";
    }
    std::string device() const override { return name_; }
    bool looksUp() const override { return true; }

private:
    std::string name_;
};

}  // namespace

std::unique_ptr<SoundSource> deviceSource(const std::string &name) {
    return std::make_unique<DeviceSource>(name);
}

}  // namespace server
