#pragma once
// The AAC encoder: 16-bit PCM frames in, AudioSpecificConfig once and then
// time-stamped AAC access units out to the registered handler.
#include <cstdint>
#include <memory>

#include "audio/aacenc_shim.h"
#include "audio/audio_encoder.h"

namespace avbase {

// The AAC library calls the encoder makes; tests put a fake under it.
class AacEncLibrary {
 public:
  virtual ~AacEncLibrary() = default;
  virtual aacshim::AACENC_ERROR Open(aacshim::HANDLE_AACENCODER* handle, uint32_t modules,
                                     uint32_t max_channels) = 0;
  virtual aacshim::AACENC_ERROR SetParam(aacshim::HANDLE_AACENCODER handle,
                                         aacshim::AACENC_PARAM param, uint32_t value) = 0;
  virtual aacshim::AACENC_ERROR Encode(aacshim::HANDLE_AACENCODER handle,
                                       const aacshim::AACENC_BufDesc* in,
                                       const aacshim::AACENC_BufDesc* out,
                                       const aacshim::AACENC_InArgs* in_args,
                                       aacshim::AACENC_OutArgs* out_args) = 0;
  virtual aacshim::AACENC_ERROR Info(aacshim::HANDLE_AACENCODER handle,
                                     aacshim::AACENC_InfoStruct* info) = 0;
  virtual aacshim::AACENC_ERROR Close(aacshim::HANDLE_AACENCODER* handle) = 0;

  // The library over libavcodec.
  static std::shared_ptr<AacEncLibrary> Default();
};

class AudioEncoderFdkAAC : public AudioEncoder {
 public:
  static constexpr int kOutputBufferBytes = 20480;
  static constexpr int64_t kBaseUnset = -1234;

  explicit AudioEncoderFdkAAC(std::shared_ptr<AacEncLibrary> library = AacEncLibrary::Default());
  // Closes the library handle too.
  ~AudioEncoderFdkAAC() override;
  AudioEncoderFdkAAC(const AudioEncoderFdkAAC&) = delete;
  AudioEncoderFdkAAC& operator=(const AudioEncoderFdkAAC&) = delete;

  int32_t Init(AudioEncoderConfig* config) override;
  int32_t Close() override;
  int32_t Encode(AudioFrame* frame) override;
  int32_t RegisterCallback(AudioEncoderHandler* handler) override;
  int32_t Flush() override;

  // Bytes the accumulation frame can hold (0 before the first frame).
  int32_t accumulation_capacity() const { return capacity_; }
  const aacshim::AACENC_InfoStruct& info() const { return info_; }

 private:
  int32_t OpenAndConfigure(const AudioEncoderConfig& config);
  void Accumulate(const AudioFrame& frame);
  void EmptyAccumulation();
  // Feeds `samples` per channel of interleaved PCM to the library.
  int32_t EncodeBlock(const int16_t* pcm, int32_t samples, int32_t channels);
  void DeliverUnit(int32_t bytes);

  std::shared_ptr<AacEncLibrary> library_;
  AudioEncoderHandler* handler_ = nullptr;
  aacshim::AACENC_InfoStruct info_{};
  bool config_sent_ = false;
  aacshim::HANDLE_AACENCODER handle_ = nullptr;
  int32_t partial_samples_ = 0;  // per channel, in the current codec frame
  uint8_t output_[kOutputBufferBytes];
  int64_t base_us_ = kBaseUnset;
  int64_t samples_emitted_ = 0;  // per channel
  int32_t capacity_ = 0;
  std::shared_ptr<AudioFrame> accumulation_;
  AudioEncoderConfig config_{};
};

}  // namespace avbase
