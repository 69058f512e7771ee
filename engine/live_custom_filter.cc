/*
 * Forwards textures, images and audio samples to registered callbacks. Each class keeps its
 * callbacks and their context together in record_, and each forwarding method reads that record
 * once, so both come from the same registration. Filter and detector call nothing without a
 * context, so clearing it switches them off while the callbacks stay registered; the audio
 * observer asks only for a callback.
 */
#include "engine/live_custom_filter.h"

#include <cstdint>

#include "foundation/rtc_base/logging.h"

namespace avcore {

int32_t CustomFilter::SetCallbacks(void* context, const CustomFilterCallbacks& callbacks) {
  // All three functions are required; on -2 the earlier registration stays in force.
  if (!callbacks.create || !callbacks.process || !callbacks.destroy) return -2;
  record_.Set({callbacks, context});
  return 0;
}

void CustomFilter::ResetUserDataPtr() {
  RTC_LOG_TAG(LS_VERBOSE, "CustomFilter") << "ResetUserDataPtr";
  // Only the context goes; from then on Create and Destroy skip their callbacks and Process hands
  // back its input.
  record_.Update([](auto& r) { r.context = nullptr; });
}

int32_t CustomFilter::Create(void* gl_context) {
  const auto r = record_.Get();
  if (r->callbacks.create && r->context) r->callbacks.create(r->context, gl_context);
  return 0;
}

uint32_t CustomFilter::Process(uint32_t texture, int32_t width, int32_t height, void* extra) {
  const auto r = record_.Get();
  // Returning the input texture lets the frame continue unfiltered when no callback can run.
  if (!r->callbacks.process || !r->context) return texture;
  return static_cast<uint32_t>(
      r->callbacks.process(static_cast<int>(texture), width, height,
                           static_cast<int64_t>(reinterpret_cast<intptr_t>(extra)), r->context));
}

int32_t CustomFilter::Destroy() {
  const auto r = record_.Get();
  if (r->callbacks.destroy && r->context) r->callbacks.destroy(r->context);
  return 0;
}

int32_t CustomDetector::SetCallbacks(void* context, const CustomDetectorCallbacks& callbacks) {
  if (!callbacks.create || !callbacks.process || !callbacks.destroy) return -2;
  record_.Set({callbacks, context});
  return 0;
}

void CustomDetector::ResetUserDataPtr() {
  RTC_LOG_TAG(LS_VERBOSE, "CustomDetector") << "ResetUserDataPtr";
  record_.Update([](auto& r) { r.context = nullptr; });
}

int32_t CustomDetector::Create() {
  const auto r = record_.Get();
  if (r->callbacks.create && r->context) r->callbacks.create(r->context);
  return 0;
}

int32_t CustomDetector::Process(const uint8_t* data, int32_t width, int32_t height,
                                int32_t rotation, int32_t format, int64_t extra) {
  const auto r = record_.Get();
  // With no callback or no context the result is 0, and the image is not looked at.
  if (!r->callbacks.process || !r->context) return 0;
  return static_cast<int32_t>(
      r->callbacks.process(static_cast<int64_t>(reinterpret_cast<intptr_t>(data)), width, height,
                           rotation, format, extra, r->context));
}

int32_t CustomDetector::Destroy() {
  const auto r = record_.Get();
  if (r->callbacks.destroy && r->context) r->callbacks.destroy(r->context);
  return 0;
}

void AudioDataObserverCallback::SetCallback(AudioDataObserverFunc callback, void* context) {
  record_.Set({callback, context});
}

void AudioDataObserverCallback::OnAudioData(const int16_t* samples, int32_t samples_per_channel,
                                            int32_t channels, int32_t sample_rate) {
  const auto r = record_.Get();
  // The context may be null here and is passed on as it is. The third argument is the size of one
  // sample, 2 bytes.
  if (r->callback) {
    r->callback(samples, samples_per_channel, static_cast<int>(sizeof(int16_t)), channels,
                sample_rate, r->context);
  }
}

}  // namespace avcore
