#pragma once
// The encoder the plugin drives: a software encoder and, when wanted, a
// hardware one, with per-frame switching and a permanent fallback to software
// where there is a software encoder of the codec (without one, the hardware
// encoder stays and a picture it refuses is lost); and the factories that
// make them.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "video/encoder/video_encoder.h"

namespace avbase {

class DynamicVideoEncoderFactory;

class DynamicVideoEncoder : public VideoEncoder {
 public:
  DynamicVideoEncoder(const VideoEncoderFormat& format, DynamicVideoEncoderFactory* factory);
  ~DynamicVideoEncoder() override;

  int InitEncode(const VideoCodecSettings* settings, int mode) override;
  int Release() override;
  int RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) override;
  int Encode(std::shared_ptr<VideoFrame> frame, int frame_type) override;
  int Flush() override;
  std::vector<int> GetSupportedBufferTypes() override;
  int SetRates(uint32_t bitrate_bps, uint32_t frame_rate) override;
  int SetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;
  int GetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;

  // For tests.
  VideoEncoder* current_for_testing() const { return current_; }
  VideoEncoder* software_for_testing() const { return software_encoder_.get(); }
  VideoEncoder* hardware_for_testing() const { return hardware_encoder_.get(); }
  bool dynamic_for_testing() const { return dynamic_; }
  bool fallen_back_for_testing() const { return fallen_back_; }
  bool software_deferred_for_testing() const { return software_deferred_; }

 private:
  std::string Bind() const;
  void SendSwitchEvent(int32_t direction, bool is_fallback, int32_t result);
  int InitSoftware();
  // Sets the software encoder up on first use, with the stored settings,
  // rates and options; then makes it the current encoder.
  void UseSoftware();

  uint32_t type_ = 0;
  VideoEncoder* current_ = nullptr;
  std::unique_ptr<VideoEncoder> software_encoder_;
  std::unique_ptr<VideoEncoder> hardware_encoder_;
  DynamicVideoEncoderFactory* factory_;
  VideoEncoderCallback* callback_ = nullptr;
  VideoCodecSettings settings_;
  VideoEncoderFormat format_;
  std::string stream_label_;
  bool dynamic_ = false;
  uint32_t wanted_type_ = 0;
  bool fallen_back_ = false;
  bool rates_set_ = false;
  uint32_t bitrate_bps_ = 0;
  uint32_t framerate_ = 0;
  bool background_switch_to_software_ = false;
  // While the hardware encoder serves, the software one is set up only when
  // first needed; until then the options it would have had are kept.
  bool software_ready_ = false;
  bool software_deferred_ = false;
  bool has_settings_ = false;
  int mode_ = 0;
  std::vector<std::shared_ptr<VideoEncoderOptionBase>> pending_software_options_;
};

// Makes the dynamic encoder; its registry makes the real encoders by type:
// 1 hardware, -1 and 0 software.
class DynamicVideoEncoderFactory : public VideoEncoderFactory {
 public:
  DynamicVideoEncoderFactory();
  // With `hardware` in place of the compression-session encoder's factory.
  explicit DynamicVideoEncoderFactory(std::unique_ptr<VideoEncoderFactory> hardware);
  ~DynamicVideoEncoderFactory() override;

  VideoEncoder* CreateVideoEncoder(const VideoEncoderFormat& format) override;
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override { return formats_; }
  // A new encoder of the registered `type`, or null for a type not registered.
  VideoEncoder* CreateRealEncoder(int type, const VideoEncoderFormat& format);

  std::vector<int> RegisteredTypesForTesting() const;

 private:
  void Register(int type, VideoEncoderFactory* factory);

  std::vector<std::pair<int, VideoEncoderFactory*>> registry_;
  std::vector<VideoEncoderFormat> formats_;
};

}  // namespace avbase
