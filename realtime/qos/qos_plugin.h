#pragma once
// The network SDK's QoS plugin: runs on the "trans_qos" thread, turns the
// numbered messages it receives into calls on its QoS adapter, and the
// adapter's callbacks into messages posted to the transport, the engine and
// the signaling plugin. The adapter exists from a handler-life message with
// the start flag to the next handler-life message.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "realtime/qos/qos_interface.h"
#include "realtime/sdk/common/plugin_interfaces.h"
#include "realtime/sdk/engine/netsdk_engine.h"

namespace mirel {

class QosPlugin : public QosPluginBase, public QosCallback {
 public:
  using ConfigMap = std::map<std::string, std::string>;
  // Makes the adapter of a start message; the default makes a RuzuzurQos.
  using AdapterMaker =
      std::function<std::unique_ptr<QosInterface>(const ConfigMap& user_config, int32_t value)>;

  QosPlugin(const ConfigMap& user_config, int32_t engine_config_value);
  // With another adapter maker (tests).
  QosPlugin(const ConfigMap& user_config, int32_t engine_config_value, AdapterMaker maker);
  ~QosPlugin() override;

  void SetMediaDataProcessor(const PluginAddr& addr) override;
  void SetBufferDataProcessor(const PluginAddr& addr) override;
  void SetSignalingProcessor(const PluginAddr& addr) override;

  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;

  // QosCallback: each makes its message and posts it.
  void OnAudioEncodingStrategy(std::unique_ptr<AudioEncodingStrategy> event) override;
  void OnVideoEncodingStatusStrategy(std::unique_ptr<VideoEncodingStatusStrategy> event) override;
  void OnVideoEncodingEventStrategy(std::unique_ptr<VideoEncodingEventStrategy> event) override;
  void OnSendAudioPacket(const rtc::scoped_refptr<AudioPacket>& packet, uint32_t ssrc,
                         int32_t stream_id, const std::string& track_label) override;
  void OnSendVideoPacket(const rtc::scoped_refptr<VideoPacket>& packet, uint32_t ssrc,
                         int32_t stream_id, const std::string& track_label) override;
  bool OnSendRtcp(avbase::Buffer* buffer) override;
  bool OnSendRtp(avbase::Buffer* buffer) override;
  void OnQosEvent(std::unique_ptr<AVFirstEvent> event) override;
  void OnNotifySend(const rtc::scoped_refptr<QosMsgParamBase>& param) override;
  void OnMediaStats(std::unique_ptr<NetStats> stats) override;
  void OnNetChange(int32_t mode) override;

  // For tests: the current adapter (null without one).
  QosInterface* adapter() const { return qos_.get(); }
  const PluginAddr& buffer_processor() const { return buffer_processor_; }
  const PluginAddr& media_processor() const { return media_processor_; }
  const PluginAddr& signaling_processor() const { return signaling_processor_; }

 private:
  void OnHandlerLife(const QosHandlerLifeMsg& msg);

  std::unique_ptr<QosInterface> qos_;
  PluginAddr buffer_processor_;
  PluginAddr media_processor_;
  PluginAddr signaling_processor_;
  const ConfigMap user_config_;
  const int32_t engine_config_value_;
  AdapterMaker maker_;
};

// Installs the QoS plugin as the maker of the network SDK's plugin factory
// (engines created afterwards use it); the transport maker is kept. Returns
// the factory it replaced.
NetsdkPluginFactory RegisterQosPluginFactory();

}  // namespace mirel
