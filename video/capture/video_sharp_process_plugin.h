#pragma once
// Sharpen plugin (id 14): sharpens the luma plane of each raw frame of a
// screen push in place and forwards the frame.
#include <cstdint>
#include <memory>

#include "foundation/services/video_sharp_process_plugin_interface.h"

namespace mpf {
class Cas;
}

namespace avcore {

class VideoSharpProcessPlugin : public VideoSharpProcessPluginInterface {
 public:
  VideoSharpProcessPlugin(MicroCoreHandler* owner, uint32_t id);
  ~VideoSharpProcessPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo> link) override;

  mpf::Cas* sharpener_for_testing() const { return cas_; }

 private:
  mpf::Cas* cas_ = nullptr;
  std::shared_ptr<PluginLinkInfo> link_;
};

}  // namespace avcore
