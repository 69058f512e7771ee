/*
 * Takes captured 16-bit audio from a ring buffer and runs it through the CorvanAP engine, then
 * through optional voice effects, then applies the volume. ReadFrame fills buffer_ and
 * ProcessFrame works from it, so the two must run in that order for each frame. If the engine is
 * missing or fails on a frame, the captured samples are used unprocessed. The effects object is
 * created only when a voice mode is first requested.
 */
#include "audio/audio_capture_source.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/rtc_base/logging.h"

namespace audio_process {
namespace {

#define CAP_LOG(sev, tag, ...) ::LogPrintf(rtc::sev, tag, __FILE__, __LINE__, __VA_ARGS__)

// The engine's text is passed as an argument and not as the format, so percent signs in it are
// printed as they are.
void EngineLog(const char* text, int) { CAP_LOG(LS_DEBUG, "audio_mixer", "%s", text); }

// The engine receives only an address, with no size, so callers name T explicitly to fix the width
// of the value.
template <typename T>
void SetConfig(CorvanAPHandle* apm, int32_t id, T value) {
  CorvanAP_SetConfig(apm, id, &value);
}

// Atomic because ProcessFrame loads it for each use while a test may swap it.
std::atomic<AudioCaptureSource::EffectsProcess> g_effects_process{SoundEffect_Process};

}  // namespace

// Returns the previous function so that a test can put it back; null selects the real one again.
AudioCaptureSource::EffectsProcess AudioCaptureSource::SetEffectsProcessForTesting(
    EffectsProcess process) {
  return g_effects_process.exchange(process != nullptr ? process : SoundEffect_Process,
                                    std::memory_order_acq_rel);
}

AudioCaptureSource::AudioCaptureSource(int32_t type, int32_t source_id, int32_t sample_rate,
                                       int32_t channels, int32_t scene, int32_t buffer_factor)
    : DefaultAudioSource(type, source_id, sample_rate, channels, buffer_factor), scene_(scene) {
  CAP_LOG(LS_INFO, "AudioCaptureSource", "apm version %s", CorvanAP_GetVersion());
  apm_ = CorvanAP_Create(0, 1, 1, 0);
  if (apm_ == nullptr) {
    CAP_LOG(LS_WARNING, "AudioCaptureSource", "apm create failed!");
    return;
  }
  CorvanAP_SetLogCallback(EngineLog);
  const int init = CorvanAP_Init(apm_, channels, 0, sample_rate, sample_rate, sample_rate);
  if (init != 0) {
    CAP_LOG(LS_WARNING, "AudioCaptureSource", "apm init failed %d", init);
    // Destroyed and nulled here, so the destructor does not release it a second time. The object
    // stays usable and passes audio through without the engine.
    CorvanAP_Destroy(apm_);
    apm_ = nullptr;
    return;
  }
  SetConfig<uint8_t>(apm_, 301, 1);
  SetConfig<int32_t>(apm_, 302, 2);
  SetConfig<int32_t>(apm_, 303, 1);
  SetConfig<int32_t>(apm_, 304, 9);
  SetConfig<uint8_t>(apm_, 305, 1);
  SetConfig<int32_t>(apm_, 306, 5);
  // Must be set before SetDenoise, which returns at once while the engine is not ready.
  apm_ready_ = true;
  SetDenoise(scene_ == 1);
}

AudioCaptureSource::~AudioCaptureSource() {
  if (apm_ != nullptr) CorvanAP_Destroy(apm_);
  if (effects_ != nullptr) SoundEffect_Destroy(effects_);
}

void AudioCaptureSource::SetDenoise(bool on) {
  if (!apm_ready_) return;
  denoise_on_ = on;
  CAP_LOG(LS_INFO, "AudioCaptureSource", "apm denoise %d", on ? 1 : 0);
  SetConfig<uint8_t>(apm_, 201, on ? 1 : 0);
  // Setting 202 is written only when switching on; switching off leaves it alone.
  if (on) SetConfig<int32_t>(apm_, 202, 2);
}

bool AudioCaptureSource::IsDenoiseOn() { return apm_ready_ && denoise_on_; }

// A failed creation leaves effects_ null, so the next request tries again.
bool AudioCaptureSource::EnsureEffects() {
  if (effects_ready_) return true;
  CAP_LOG(LS_WARNING, "AudioCaptureSource", "init aem,  sampleRate %d channel %d", sample_rate_,
          channels_);
  if (effects_ == nullptr) effects_ = SoundEffect_Create(sample_rate_, channels_);
  if (effects_ == nullptr) {
    CAP_LOG(LS_WARNING, "AudioCaptureSource", "aem create failed!");
    return false;
  }
  effects_ready_ = true;
  return true;
}

// The mode is remembered whatever the effects library answers, because ProcessFrame decides from
// it whether to run the effects. Zero here and for the reverb skips them.
int32_t AudioCaptureSource::SetVoiceChangerPreMode(int32_t mode) {
  if (!EnsureEffects()) return -1;
  voice_changer_mode_ = mode;
  return SoundEffect_SetVoiceChangerPreMode(effects_, mode);
}

int32_t AudioCaptureSource::SetVoiceReverbPreMode(int32_t mode) {
  if (!EnsureEffects()) return -1;
  reverb_mode_ = mode;
  return SoundEffect_SetReverbPreMode(effects_, mode);
}

int32_t AudioCaptureSource::SetBeautifyPreMode(int32_t mode) {
  if (!EnsureEffects()) return -1;
  return SoundEffect_SetBeautifyPreMode(effects_, mode);
}

// Reads into buffer_ and leaves the frame untouched. The count is limited to kMaxFrameSamples, and
// ProcessFrame applies the same limit.
void AudioCaptureSource::ReadFrame(webrtc::AudioFrame*) {
  ringbuf_read(ring_, nullptr, buffer_, std::min(samples_per_frame_, kMaxFrameSamples));
}

void AudioCaptureSource::ProcessFrame(webrtc::AudioFrame* frame) {
  frame->samples_per_channel_ = samples_per_channel_;
  frame->num_channels_ = static_cast<size_t>(channels_);
  frame->sample_rate_hz_ = sample_rate_;
  int16_t* data = frame->mutable_data();
  const int32_t count = static_cast<int32_t>(std::min(samples_per_frame_, kMaxFrameSamples));
  const bool processed = apm_ready_ && RunEngine(data, static_cast<size_t>(count));
  if (!processed) std::memcpy(data, buffer_, static_cast<size_t>(count) * sizeof(int16_t));
  if (effects_ready_ && (voice_changer_mode_ != 0 || reverb_mode_ != 0)) {
    // buffer_ is free again once the engine step is over, so it serves as the effects input, which
    // keeps input and output in separate memory.
    std::memcpy(buffer_, data, static_cast<size_t>(count) * sizeof(int16_t));
    int32_t out_count = 0;
    const int result = g_effects_process.load(std::memory_order_acquire)(effects_, buffer_, count,
                                                                       data, &out_count);
    if (result != 0) {
      CAP_LOG(LS_WARNING, "AudioCaptureSource", "aem process error, %d, outlen %d", result,
              out_count);
    }
  }
  // Comes last, so the volume applies equally to processed, unprocessed and silent frames.
  ApplyVolume(frame);
}

// The engine may return more or fewer samples than it was given, so its output is queued in
// processed_ and taken out in whole frames. With a count of 480, a first output of 320 yields
// silence; a second of 640 makes 960, of which 480 are delivered and 480 kept. False tells the
// caller to use the captured samples.
bool AudioCaptureSource::RunEngine(int16_t* data, size_t count) {
  int32_t out_count = 0;
  const int result = CorvanAP_ProcessCaptureAudio(apm_, buffer_, static_cast<int32_t>(count),
                                                  engine_out_, &out_count);
  const size_t produced = out_count > 0 ? static_cast<size_t>(out_count) : 0;
  // Compares with the space left in processed_, so the copy below cannot run past its end. A
  // negative output count has already been turned into zero.
  if (result != 0 || produced > kProcessedCapacity - processed_count_) {
    CAP_LOG(LS_WARNING, "AudioCaptureSource", "apm process error, %d, outlen %d", result,
            out_count);
    return false;
  }
  std::memcpy(processed_ + processed_count_, engine_out_, produced * sizeof(int16_t));
  processed_count_ += produced;
  if (processed_count_ >= count) {
    std::memcpy(data, processed_, count * sizeof(int16_t));
    processed_count_ -= count;
    // The remainder can be longer than one frame, so source and destination may overlap and memcpy
    // would not do.
    std::memmove(processed_, processed_ + count, processed_count_ * sizeof(int16_t));
    engine_started_ = true;
    return true;
  }
  if (!engine_started_) {
    // The engine's first output has not come yet: the delay starts the stream.
    std::memset(data, 0, count * sizeof(int16_t));
    return true;
  }
  // Once output has started, a shortage is no longer start-up delay, so this frame falls back to
  // the captured samples. What the engine did produce stays queued.
  CAP_LOG(LS_WARNING, "AudioCaptureSource", "apm process error, %d, outlen %d", result, out_count);
  return false;
}

}  // namespace audio_process
