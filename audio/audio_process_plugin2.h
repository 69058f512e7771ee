#pragma once
// Plugin 1: keeps the audio sources, mixes one frame of all of them every
// 10 ms, paces the frames against the monotonic clock and sends them,
// stamped with wall-clock time and converted to the output format, to the
// audio encoder. Also feeds the device's playout.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "audio/audio_process_mixer.h"
#include "audio/default_audio_source.h"
#include "audio/common/frame_resampler.h"
#include "audio/lynx_audio_transport.h"
#include "audio/common/ring_buffer.h"
#include "foundation/services/audio_process_plugin2_interface.h"

namespace lynx {
class LYNXAudioFrame;
}

namespace avcore {

class DispatcherLooperId;

class AudioProcessPlugin2 : public AudioProcessPlugin2Interface,
                            public LYNXAudioTransport,
                            public audio_process::AudioSourceCallback {
 public:
  static constexpr int32_t kInvalidSourceId = -111;
  static constexpr int32_t kBufferFactor = 8;
  // The application's sound may come in long chunks or ahead of its time:
  // its store holds this much, and what it holds goes out at its time.
  static constexpr int64_t kApplicationStoreMs = 4000;
  // Held application sound leaves at most this far ahead of the clock.
  static constexpr int64_t kApplicationLeadMs = 20;
  // An application whose thread wakes late hands the sound it owes at
  // once: only an output this far behind the clock is topped up with
  // silence, the sound that comes late keeps its place.
  static constexpr int64_t kApplicationLateMs = 1000;
  // Application sound that comes more than 201 ms late is held this long
  // for the rest of what the application owes; what is still missing then
  // was a pause and goes out as silence ahead of the sound that follows.
  static constexpr int64_t kApplicationGraceMs = 100;
  static constexpr size_t kScratchSamples = 7680;
  // Silence that fills a gap of the output (a pause of the application's
  // sound, a stall), and the application's sound held behind it, go out as
  // the encoder takes them: no more than this many items wait in the
  // encoder's queue, which drops what comes past its capacity and reports
  // congestion past 100; the sound after a gap waits behind its silence.
  static constexpr int kCatchUpBacklogFrames = 50;
  // Silence goes out in items of up to this much, made in the output
  // format: its frames are all alike and need no conversion, and the
  // encoder takes frames of any length.
  static constexpr int64_t kSilenceItemMs = 1000;

  // Without `run_looper` no ticks come from the dispatcher; tests then drive
  // them with RunTickForTesting.
  AudioProcessPlugin2(MicroCoreHandler* owner, uint32_t id, bool run_looper = true);
  ~AudioProcessPlugin2() override;

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo> link) override;

  // Transport, called from the device's audio thread.
  int32_t NeedMorePlayData(uint32_t channels, uint32_t sample_rate, void* buffer,
                           uint32_t bytes) override;
  int32_t RecordedDataIsAvailable(std::shared_ptr<PluginData> data) override;
  void OnCaptureInterrupt(bool interrupted) override;
  void OnCaptureInterrupt2(bool interrupted) override;

  void OnSourceFrame(int32_t source_id, webrtc::AudioFrame* frame) override;

  LYNXAudioTransport* GetAudioTransport() override { return this; }
  int32_t Create(int32_t sample_rate, int32_t channels) override;
  int32_t Destroy() override;
  int32_t AddAudioSource(int32_t type, int32_t audio_scene) override;
  bool RemoveAudioSource(int32_t source_id) override;
  void ChangeOutAudioFormat(int32_t sample_rate, int32_t channels) override;
  bool IsDenoiseOn() override;
  void SetVolume(int32_t source_id, int32_t volume) override;
  void SetMute(int32_t source_id, bool mute) override;
  void SetMute(bool mute) override;
  void SetPaused(int32_t source_id, bool paused) override;
  void SetHeadSetOn(bool on) override;
  void SetEarBackOn(bool on) override;
  void SetDenoise(bool on) override;
  int32_t SetVoiceChangerPreMode(int32_t mode) override;
  int32_t SetVoiceReverbPreMode(int32_t mode) override;

  // Test access, each run on the plugin queue.
  void RunTickForTesting();
  int32_t PrimarySourceIdForTesting();
  size_t SourceStoredSamplesForTesting(int32_t source_id);
  // The beautify preset of one source (the plugin has no such operation); -1
  // without that source.
  int32_t SetSourceBeautifyPreModeForTesting(int32_t source_id, int32_t mode);
  size_t PlayoutRingBytesForTesting();
  bool HasPlayoutRingForTesting();
  void WritePlayoutRingForTesting(const std::vector<uint8_t>& bytes);
  int64_t BytesSentForTesting();
  bool LooperRunningForTesting();
  int64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }

 private:
  void OnProcessTimer();
  // A new output link starts a stream of its own: pacing and sample clock
  // start again.
  void RestartStream();
  // Drops the sound the application's sources hold.
  void DropApplicationSound();
  // The source that paces sending: a microphone, else the application's
  // sound, else music; the lowest id of the kind.
  audio_process::DefaultAudioSource* ChoosePrimary() const;
  // Whether the primary source holds sound the application handed over.
  bool PacedByApplication() const;
  // How far the output is ahead of the clock, in milliseconds (0 before the
  // first frame).
  int64_t AheadMs() const;
  void SendBySourceData();
  void SendByClock();
  // Mixes one frame of the sources and sends it. With `top_up`, time behind
  // it that no sound covers is then topped up with silence.
  void MixAndSendFrame(bool top_up = true);
  // Tops the output up with silence while the primary source has nothing,
  // so that it stays no further behind the clock than the source's bound
  // (the application's kApplicationLateMs, a device's DeviceLateMs()): the
  // silence of a gap goes out while the gap lasts, and a gap of any length
  // owes at most that bound at its end.
  void FillGap();
  // How far behind the clock a device's output may fall before its gap is
  // filled: what its store holds beyond the 201 ms at which the sound after
  // a stall is topped up. A device late by less that then hands over what
  // it owes keeps its place, as it would without the gap's silence.
  int64_t DeviceLateMs() const;
  // Silence from the output's end up to `until_us` (monotonic): a pause
  // ends where its sound came back, whatever of that sound is held.
  void FillPauseUntil(int64_t until_us);
  // Sends `bytes` of silence (the internal format) as the output link takes
  // it (FlushOwedSilence); the bytes count as sent at once.
  void SendSilence(int64_t bytes);
  // Sends owed silence, in items of up to kSilenceItemMs, while the
  // destination's queue holds fewer than kCatchUpBacklogFrames items; true
  // when none is owed any more.
  bool FlushOwedSilence();
  // Sends `bytes` (the internal format) of silence as one item in the
  // output format.
  void SendSilentItem(int64_t bytes);
  // The stream on the active link ends: what is owed and what the sources
  // hold for it go out on it, in as few items as its destination's queue
  // takes, before the link is let go.
  void FinishStream();
  // Items waiting in the output link's destination queue (0 without one).
  int DestinationBacklog() const;
  // Whether held application sound that came late waits for the rest.
  bool WaitsForLateSound();
  void SendOutFrame(const std::shared_ptr<lynx::LYNXAudioFrame>& frame);
  // `frame` in the output format (itself when it is already); null when the
  // conversion failed.
  std::shared_ptr<lynx::LYNXAudioFrame> ToOutputFormat(
      const std::shared_ptr<lynx::LYNXAudioFrame>& frame);
  int RouteFrameToSource(const lynx::LYNXAudioFrame& frame);
  // Converts to the playout format; -1 when the conversion was refused.
  // `out` is `in` when no conversion is needed.
  int ResampleForPlayout(const int16_t* in, size_t count, int32_t rate, int32_t channels,
                         const int16_t** out, size_t* out_count);
  void WritePlayout(const int16_t* samples, size_t count, int32_t rate, int32_t channels);
  void EnsurePlayoutRing();
  void StartLooper();
  void StopLooper();

  const bool run_looper_;
  std::shared_ptr<PluginLinkInfo> pending_link_;
  std::shared_ptr<PluginLinkInfo> active_link_;
  // The link whose stream FinishStream ended.
  std::shared_ptr<PluginLinkInfo> finished_link_;
  std::atomic<bool> link_changed_{false};
  bool created_ = false;
  bool headset_on_ = false;
  bool ear_back_effective_ = false;
  int32_t source_id_counter_ = -1;

  int32_t channels_ = 0;
  int32_t sample_rate_ = 0;
  int32_t samples_per_10ms_ = 0;
  int32_t bytes_per_10ms_ = 0;
  int32_t playout_ring_unit_ = 0;

  int32_t out_sample_rate_ = 0;
  int32_t out_channels_ = 0;
  int32_t out_samples_per_10ms_ = 0;
  int32_t out_bytes_per_10ms_ = 0;

  std::unique_ptr<audio_process::FrameResampler> out_resampler_;
  int32_t out_resampler_rate_ = -1;
  int32_t out_resampler_channels_ = -1;

  uint32_t playout_channels_ = 0;
  uint32_t playout_rate_ = 0;
  uint32_t playout_resampler_out_channels_ = 0;
  uint32_t playout_resampler_out_rate_ = 0;
  int32_t playout_resampler_in_channels_ = -1;
  int32_t playout_resampler_in_rate_ = -1;

  int64_t bytes_sent_ = 0;
  int32_t bytes_per_second_ = 0;
  // Monotonic (rtc::TimeMicros / TimeMillis); -1 before the first frame.
  int64_t first_frame_us_ = -1;
  // Since when held application sound has been late, or -1.
  int64_t late_since_us_ = -1;
  // The next frame sent is the last before a pause: the pause's silence
  // follows it, up to late_back_us_, when the sound came back.
  bool fill_late_gap_ = false;
  int64_t late_back_us_ = -1;
  // Silence counted as sent that has yet to go out on the link; nothing
  // else goes out before it.
  int64_t silence_owed_ = 0;
  // Output samples times the internal rate not yet made into silence: the
  // output-format silence keeps to the internal count exactly.
  int64_t silence_out_rest_ = 0;
  // Silence went out while the primary source had nothing, since its last
  // sound: the sound that comes next follows a pause.
  bool gap_filled_ = false;
  int64_t last_clock_tick_ms_ = 0;
  int64_t clock_base_ms_ = 0;
  uint32_t clock_frames_sent_ = 0;
  bool clock_phase_ = false;

  int32_t captured_peak_ = 0;
  int32_t sent_peak_ = 0;

  audio_process::DefaultAudioSource* primary_ = nullptr;
  std::map<int32_t, std::unique_ptr<audio_process::DefaultAudioSource>> sources_;
  std::shared_ptr<audio_process::AudioMixerImpl> mixer_;
  RingBuffer* playout_ring_ = nullptr;
  std::atomic<bool> interrupt_a_{false};
  std::atomic<bool> interrupt_b_{false};
  std::unique_ptr<audio_process::FrameResampler> playout_resampler_;
  std::vector<int16_t> playout_scratch_;
  std::shared_ptr<DispatcherLooperId> looper_;
  std::atomic<int64_t> ticks_{0};
};

std::shared_ptr<AudioProcessPlugin2Interface> MakeAudioProcessPlugin2(MicroCoreHandler* owner,
                                                                      uint32_t id);

}  // namespace avcore
