#pragma once
// The audio encoder plugin (id 3): encodes the raw 10 ms frames of the audio
// process plugin to AAC and sends AudioPacket units to the publisher.
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/audio_encoder.h"
#include "foundation/services/audio_encoder_plugin_interface.h"

namespace avcore {

class MicroCoreHandler;

// Receives the encoder's units and events on the plugin's queue.
class AudioEncoderCallback : public avbase::AudioEncoderHandler {
 public:
  explicit AudioEncoderCallback(MicroCoreHandler* owner);

  // Sends the unit as an AudioPacket on the link: 0, or -1 when it was not sent.
  int32_t OnEncodedFrame(std::shared_ptr<avbase::EncodedAudioFrame> frame) override;
  // Tells the engine (AudioEncoderStateRsp).
  void OnEncoderEvent(int32_t code) override;

  int64_t first_packet_ms = 0;   // start of the current second, 0 = none
  uint32_t packet_count = 0;     // packets in the current second
  uint32_t last_second_packets = 0;
  avbase::AudioEncoderConfig config;
  MicroCoreHandler* owner;
  std::shared_ptr<PluginLinkInfo> link;
};

// Keeps the bitrate within what the profile can carry at that rate and
// channel count; HE-AAC v2 mono becomes HE-AAC, HE-AAC v2 otherwise ADTS.
void ApplyAacBitrateRules(avbase::AudioEncoderConfig* config);

class AudioEncoderPlugin : public AudioEncoderPluginInterface {
 public:
  enum State : uint32_t { kInitialised = 0, kReset = 1 };
  static constexpr int32_t kCongestionThreshold = 100;

  using FactoryMaker = std::function<std::shared_ptr<avbase::AudioEncoderFactory>()>;

  explicit AudioEncoderPlugin(MicroCoreHandler* owner, uint32_t id = 3,
                              FactoryMaker factory_maker = {});
  ~AudioEncoderPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo> link) override;

  // The settings go through the bitrate rules first.
  int32_t InitEnc(const AudioEncoderSettings& settings) override;
  // Flushes the encoder (its last packets go out on the link), then closes it.
  int32_t UnInitEnc(int32_t reserved) override;
  // 0: bitrate x 1000; 1: packets in the last whole second; otherwise 0.
  int32_t getAudioEncoderInfo(int32_t item) override;

  // The settings the encoder was made with by the last successful InitEnc.
  AudioEncoderSettings applied_settings();

 private:
  int32_t InitEncOnQueue(AudioEncoderSettings settings);
  int32_t UnInitEncOnQueue();
  void CheckCongestion();
  void SendEvent(int32_t code);
  void DestroyEncoder();

  std::shared_ptr<PluginLinkInfo> output_link_;
  std::unique_ptr<avbase::AudioEncoder> encoder_;
  std::shared_ptr<avbase::AudioEncoderFactory> factory_;
  FactoryMaker factory_maker_;
  std::unique_ptr<AudioEncoderCallback> callback_;
  int32_t congestion_threshold_ = kCongestionThreshold;
  int32_t bitrate_ = 0;
  bool congested_ = false;
  uint32_t state_ = kReset;
  int32_t last_queue_size_ = 0;
};

std::shared_ptr<AudioEncoderPluginInterface> MakeAudioEncoderPlugin(MicroCoreHandler* owner,
                                                                   uint32_t id);

}  // namespace avcore
