#pragma once
// Test access to what the bitrate monitor is bound to.
#include <memory>

#include "engine/live_bitrate_monitor.h"

namespace engine {

class BitrateMonitorTestPeer {
 public:
  explicit BitrateMonitorTestPeer(BitrateMonitor* monitor) : m_(monitor) {}
  std::shared_ptr<avcore::RtmpPusherPluginInterface> rtmp() const {
    std::lock_guard<std::mutex> lock(m_->lock_);
    return m_->rtmp_;
  }
  std::shared_ptr<avcore::BoltPusherPluginInterface> bolt() const {
    std::lock_guard<std::mutex> lock(m_->lock_);
    return m_->bolt_;
  }

 private:
  BitrateMonitor* m_;
};

}  // namespace engine
