#pragma once
// Audio encoders of the send road: the encoder interface, the handler that
// receives encoded units, the factory, and the configuration record.
#include <cstdint>
#include <memory>

#include "foundation/media/audio_frame.h"
#include "foundation/services/audio_encoder_settings.h"

namespace avbase {

// The encoders read the engine's settings record; its positional fields
// carry these meanings for them.
using AudioEncoderConfig = avcore::AudioEncoderSettings;
// AAC audio object type: 2 LC, 5 HE-AAC, 29 HE-AAC v2, 39 ELD.
inline int32_t& AacProfile(AudioEncoderConfig& c) { return c.aac_profile; }
inline bool EldSbr(const AudioEncoderConfig& c) { return c.fixed5; }
// 0 raw, 1 ADTS, 2 LATM (1 on the real-time path).
inline int32_t& BitstreamType(AudioEncoderConfig& c) { return c.real_time; }
// Move the first time stamp back by the encoder delay.
inline bool DelayCompensation(const AudioEncoderConfig& c) { return c.fixed6[0] != 0; }
// Collect input into whole codec frames.
inline bool Buffered(const AudioEncoderConfig& c) { return c.fixed6[1] != 0; }

inline constexpr int32_t kAudioCodecAac = 1006;

// EncodedAudioFrame kinds (its frame_count_ field).
inline constexpr uint32_t kEncodedAudioFrame = 1;
inline constexpr uint32_t kEncodedAudioConfig = 2;

class AudioEncoderHandler {
 public:
  virtual ~AudioEncoderHandler() = default;
  // 0 when the unit was taken, -1 when it was not delivered.
  virtual int32_t OnEncodedFrame(std::shared_ptr<EncodedAudioFrame> frame) = 0;
  virtual void OnEncoderEvent(int32_t /*code*/) {}
};

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  virtual int32_t Init(AudioEncoderConfig* config) = 0;
  virtual int32_t Close() = 0;
  virtual int32_t Encode(AudioFrame* frame) = 0;
  virtual int32_t RegisterCallback(AudioEncoderHandler* handler) = 0;
  // Encodes what is held and drains the codec.
  virtual int32_t Flush() = 0;
};

class AudioEncoderFactory {
 public:
  explicit AudioEncoderFactory(uint64_t value = 0) : value_(value) {}
  virtual ~AudioEncoderFactory() = default;
  // A new encoder for the codec id (caller owns it), or null.
  virtual AudioEncoder* Create(const AudioEncoderConfig& config);

 private:
  uint64_t value_;
};

}  // namespace avbase
