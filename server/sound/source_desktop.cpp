// AUDIO = desktop: what the default output plays, through its monitor.
#include "sound/sound_source.h"

namespace server {
namespace {

class DesktopSource : public SoundSource {
public:
    Takes takes() const override { return Takes::Device; }
    std::string title() const override { return "desktop"; }
    std::string what() const override { return "the desktop's sound"; }
    std::string device() const override { return "@DEFAULT_MONITOR@"; }
    bool isMonitor() const override { return true; }
};

}  // namespace

std::unique_ptr<SoundSource> desktopSource() {
    return std::make_unique<DesktopSource>();
}

}  // namespace server
