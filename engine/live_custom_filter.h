#pragma once
// Bridges between the application's callbacks and the plugins that call
// them: the texture filter (render), the frame detector (detect) and the
// captured-audio observer (audio device). Callbacks and context are one
// record, replaced as a whole, so a call never pairs a new function with an
// old context.
#include <cstdint>

#include "engine/shared_record.h"
#include "foundation/services/audio_device_plugin_interface.h"
#include "foundation/services/video_detect_plugin_interface.h"
#include "foundation/services/video_render_plugin_interface.h"

namespace avcore {

// The application's texture filter functions, in this order.
struct CustomFilterCallbacks {
  using Create = void (*)(void* context, void* gl_context);
  using Process = int (*)(int texture_id, int width, int height, int64_t extra, void* context);
  using Destroy = void (*)(void* context);
  Create create = nullptr;
  Process process = nullptr;
  Destroy destroy = nullptr;
};

// The application's frame detector functions, in this order. `data` carries
// the frame's address.
struct CustomDetectorCallbacks {
  using Create = void (*)(void* context);
  using Process = int64_t (*)(int64_t data, int width, int height, int rotation, int format,
                              int64_t extra, void* context);
  using Destroy = void (*)(void* context);
  Create create = nullptr;
  Process process = nullptr;
  Destroy destroy = nullptr;
};

// Captured PCM: data, samples per channel, bytes per sample, channels, rate.
using AudioDataObserverFunc = void (*)(const void* data, int samples, int bytes_per_sample,
                                       int channels, int sample_rate, void* context);

template <typename Callbacks>
struct CallbackRecord {
  Callbacks callbacks;
  void* context = nullptr;
};

// The application's texture filter.
class CustomFilter : public CustomBeautyFilter {
 public:
  CustomFilter() = default;
  ~CustomFilter() override = default;
  CustomFilter(const CustomFilter&) = delete;
  CustomFilter& operator=(const CustomFilter&) = delete;

  // 0, or -2 (nothing stored) when any function is null.
  int32_t SetCallbacks(void* context, const CustomFilterCallbacks& callbacks);
  // Forgets the context; the functions stay but are no longer called.
  void ResetUserDataPtr();
  void* context() const { return record_.Get()->context; }

  int32_t Create(void* gl_context) override;
  // The application's texture, or `texture` without callbacks.
  uint32_t Process(uint32_t texture, int32_t width, int32_t height, void* extra) override;
  int32_t Destroy() override;

 private:
  engine::SharedRecord<CallbackRecord<CustomFilterCallbacks>> record_;
};

// The application's frame detector.
class CustomDetector : public ICustomDetector {
 public:
  CustomDetector() = default;
  ~CustomDetector() override = default;
  CustomDetector(const CustomDetector&) = delete;
  CustomDetector& operator=(const CustomDetector&) = delete;

  // 0, or -2 (nothing stored) when any function is null.
  int32_t SetCallbacks(void* context, const CustomDetectorCallbacks& callbacks);
  // Forgets the context; the functions stay but are no longer called.
  void ResetUserDataPtr();
  void* context() const { return record_.Get()->context; }

  int32_t Create() override;
  // The application's answer, or 0 without callbacks.
  int32_t Process(const uint8_t* data, int32_t width, int32_t height, int32_t rotation,
                  int32_t format, int64_t extra) override;
  int32_t Destroy() override;

 private:
  engine::SharedRecord<CallbackRecord<CustomDetectorCallbacks>> record_;
};

// The application's observer of captured audio; the context is passed back
// as stored, null included.
class AudioDataObserverCallback : public AudioDataObserver {
 public:
  void SetCallback(AudioDataObserverFunc callback, void* context);
  void OnAudioData(const int16_t* samples, int32_t samples_per_channel, int32_t channels,
                   int32_t sample_rate) override;

 private:
  struct Record {
    AudioDataObserverFunc callback = nullptr;
    void* context = nullptr;
  };
  engine::SharedRecord<Record> record_;
};

}  // namespace avcore
