#pragma once
// The wrapper between the encoder plugin and the concrete encoder: key-frame
// timing in mode 0, and the callback that rewrites encoded frames.
#include <cstdint>
#include <memory>
#include <mutex>

#include "video/encoder/video_encoder.h"

namespace avbase {

class GenericVideoEncoderCallback : public VideoEncoderCallback {
 public:
  // Output flags: 1 start codes to 4-byte lengths; 2 parameter sets of key
  // frames as a unit of their own.
  enum : uint32_t { kConvertToLengths = 1, kSplitParameterSets = 2 };

  GenericVideoEncoderCallback(VideoEncoderCallback* sink, uint32_t output_flags, bool rewrite_vui);
  ~GenericVideoEncoderCallback() override;

  int OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override;
  void OnEvent(std::shared_ptr<VideoEncoderEventBase> event) override;

  // Time of the last key frame out of the encoder (-1 before the first) and
  // the number of key frames, read together.
  void GetKeyFrameState(int64_t* last_key_frame_ms, uint64_t* key_frame_count);

  // In place when the size stays; a new frame when a trailer was cut.
  static std::shared_ptr<EncodedVideoFrame> ConvertStartCodesToLengths(
      std::shared_ptr<EncodedVideoFrame> frame);

 private:
  std::shared_ptr<EncodedVideoFrame> RewriteSps(std::shared_ptr<EncodedVideoFrame> frame);
  int SendSplit(std::shared_ptr<EncodedVideoFrame> frame);

  int64_t last_key_frame_ms_ = -1;
  uint64_t key_frame_count_ = 0;
  std::mutex mutex_;
  VideoEncoderCallback* sink_;
  uint32_t output_flags_;
  bool rewrite_vui_;
};

class GenericEncoder {
 public:
  GenericEncoder(VideoEncoder* encoder, GenericVideoEncoderCallback* callback);
  ~GenericEncoder();

  int InitEncode(const VideoCodecSettings* settings, int mode);
  int Release();
  int Encode(std::shared_ptr<VideoFrame> frame, int frame_type);
  int SetRates(uint32_t bitrate_bps, uint32_t frame_rate);
  int SetOption(std::shared_ptr<VideoEncoderOptionBase> option);
  int GetOption(std::shared_ptr<VideoEncoderOptionBase> option);

 private:
  VideoEncoder* encoder_;
  GenericVideoEncoderCallback* callback_;
  int32_t key_frame_interval_ = 0;
  bool periodic_key_frames_ = false;
  uint32_t key_frame_min_interval_ms_ = 600;
  uint64_t last_key_frame_count_ = 0;
  uint32_t mode_ = 0;
};

}  // namespace avbase
