#pragma once
// Stands in for the network SDK's QoS plugin in tests of what talks to it (the
// engine, the publisher): same constructor and address setters, records every
// message it receives, and posts the messages the QoS plugin sends when a
// test asks for them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/sdk/common/net_event.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/plugin.h"
#include "realtime/sdk/common/plugin_interfaces.h"

namespace mirel {
namespace testing {

class FakeQosPlugin : public QosPluginBase {
 public:
  // What one received message carried.
  struct Received {
    int32_t id = 0;
    std::string tag;
    bool media = false;
    uint32_t stream_id = 0;
    std::string track_label;
    rtc::scoped_refptr<VideoPacket> video;
    rtc::scoped_refptr<AudioPacket> audio;
    uint8_t start = 0;  // 303
    void* audio_factory = nullptr;
    uint8_t audio_mode = 0;
    uint8_t video_mode = 0;
    QosConfig qos_config;             // 304
    ZenoNetUserConfig user_config;    // 305
    rtc::scoped_refptr<QosMsgParamBase> param;  // 301
    StreamParam stream;                         // 10101..10104
    std::vector<RtpHeaderExtension> audio_exts;
    std::vector<RtpHeaderExtension> video_exts;
    std::string url;  // 10105, 10106
  };

  FakeQosPlugin(const std::map<std::string, std::string>& config, int32_t value);
  ~FakeQosPlugin() override;

  void SetMediaDataProcessor(const PluginAddr& addr) override;
  void SetBufferDataProcessor(const PluginAddr& addr) override;
  void SetSignalingProcessor(const PluginAddr& addr) override;

  void OnProcessMsg(Msg* msg) override;

  // Posts to the media-data processor (the engine): 10203 with `stats`,
  // 10201 with event 5 and `bitrate`, 309 with `mode`. Results of PostMsg.
  int PostStats(std::unique_ptr<NetStats> stats);
  int PostVideoBitrate(uint32_t bitrate);
  int PostNetChange(uint32_t mode);

  std::vector<Received> received();
  size_t CountOf(int32_t id);
  // Waits (up to `timeout`) until `n` messages with `id` have arrived.
  bool WaitFor(int32_t id, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::map<std::string, std::string>& config() const { return config_; }
  int32_t value() const { return value_; }
  const PluginAddr& media_data_addr() const { return media_data_addr_; }
  const PluginAddr& buffer_data_addr() const { return buffer_data_addr_; }
  const PluginAddr& signaling_addr() const { return signaling_addr_; }

 private:
  const std::map<std::string, std::string> config_;
  const int32_t value_;
  PluginAddr media_data_addr_;
  PluginAddr buffer_data_addr_;
  PluginAddr signaling_addr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
};

}  // namespace testing
}  // namespace mirel
