#include "audio/audio_process_plugin2.h"

#include <algorithm>
#include <cstring>

#include "apm/corvan_apm.h"
#include "audio/audio_capture_source.h"
#include "audio/common/signal_processing_library.h"
#include "foundation/media/audio_frame.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/utils/time_now.h"

namespace avcore {
namespace {

constexpr char kTag[] = "AudioProcessPlugin2";
#define AP_LOG(sev, ...) ::LogPrintf(rtc::sev, kTag, __FILE__, __LINE__, __VA_ARGS__)

rtc::Location Place(const char* function, const char* place) {
  return rtc::Location(function, place);
}

std::shared_ptr<lynx::LYNXAudioFrame> NewFrame(uint32_t bytes, int32_t channels, int32_t rate,
                                               uint32_t samples, int64_t t0, int64_t t1,
                                               int64_t t2) {
  auto frame = std::make_shared<avbase::AudioFrame>(bytes, 1, static_cast<uint32_t>(channels),
                                                    static_cast<uint32_t>(rate), samples, -1, t0,
                                                    t1, t2);
  if (frame->data() != nullptr) std::memset(frame->data(), 0, bytes);
  return std::make_shared<lynx::LYNXAudioFrame>(std::move(frame));
}

int32_t Peak(const uint8_t* data, size_t bytes) {
  if (data == nullptr || bytes < 2) return 0;
  return WebRtcSpl_MaxAbsValueW16(reinterpret_cast<const int16_t*>(data), bytes / 2);
}

}  // namespace

AudioProcessPlugin2::AudioProcessPlugin2(MicroCoreHandler* owner, uint32_t id, bool run_looper)
    : AudioProcessPlugin2Interface(owner, id, kAudioProcessPlugin2Name.name,
                                   kAudioProcessPlugin2Name.tag, nullptr,
                                   SerialTaskQueue::kOwnThread),
      run_looper_(run_looper) {}

AudioProcessPlugin2::~AudioProcessPlugin2() {
  StopLooper();
  for (auto& [id, source] : sources_) {
    if (mixer_) mixer_->RemoveSource(source.get());
  }
  sources_.clear();
  mixer_.reset();
  ringbuf_free(playout_ring_);
}

int AudioProcessPlugin2::DataProcess(std::shared_ptr<PluginData> data,
                                     std::shared_ptr<PluginLinkInfo>) {
  if (!created_ || !data) {
    AP_LOG(LS_ERROR, "audio process null");
    return -1;
  }
  auto frame = std::dynamic_pointer_cast<lynx::LYNXAudioFrame>(data);
  if (!frame || !frame->frame_) return -1;
  return RouteFrameToSource(*frame);
}

int AudioProcessPlugin2::PluginMsgProcess(std::shared_ptr<PluginMsg>) { return 0; }

int AudioProcessPlugin2::OnSourceLink(std::shared_ptr<PluginLinkInfo> link) {
  AP_LOG(LS_DEBUG, "plugin a link process");
  if (link) {
    // A new push without a stop between: the last one's stream ends first.
    if (link != active_link_) FinishStream();
    pending_link_ = std::move(link);
    link_changed_.exchange(true);
  }
  return 0;
}

int AudioProcessPlugin2::OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) {
  AP_LOG(LS_DEBUG, "plugin a unlink process");
  // Runs on the plugin's queue before the link is let go: whoever unlinks
  // and then waits for this queue's commands knows the stream's last sound
  // is in its destination's queue.
  FinishStream();
  pending_link_.reset();
  link_changed_.exchange(true);
  return 0;
}

int AudioProcessPlugin2::OnDestLink(std::shared_ptr<PluginLinkInfo>) { return 0; }
int AudioProcessPlugin2::OnDestUnlink(std::shared_ptr<PluginLinkInfo>) { return 0; }

void AudioProcessPlugin2::StartLooper() {
  if (!run_looper_ || looper_) return;
  std::weak_ptr<PluginInterface> weak = weak_from_this();
  looper_ = GetTaskQueue()->StartLooperTask(10, [weak] {
    if (auto self = weak.lock()) static_cast<AudioProcessPlugin2*>(self.get())->OnProcessTimer();
  });
}

void AudioProcessPlugin2::StopLooper() {
  if (!looper_) return;
  GetTaskQueue()->StopLooperTask(looper_);
  looper_.reset();
}

int32_t AudioProcessPlugin2::Create(int32_t sample_rate, int32_t channels) {
  GetTaskQueue()->InvokeInternal(Place("Create", "audio_process_plugin2.cpp:428"), [&] {
    if (created_) return;
    StartLooper();
    mixer_ = std::make_shared<audio_process::AudioMixerImpl>(sample_rate, channels);
    primary_ = nullptr;
    channels_ = channels;
    sample_rate_ = sample_rate;
    samples_per_10ms_ = sample_rate / 100;
    bytes_per_10ms_ = sample_rate / 100 * channels * 2;
    playout_ring_unit_ = channels * 2048;
    bytes_per_second_ = sample_rate * channels * 2;
    bytes_sent_ = 0;
    silence_owed_ = 0;
    silence_out_rest_ = 0;
    gap_filled_ = false;
    first_frame_us_ = -1;
    // A clock-driven tick before any source-driven one counts from here.
    clock_base_ms_ = rtc::TimeMillis();
    clock_frames_sent_ = 0;
    clock_phase_ = false;
    out_sample_rate_ = sample_rate;
    out_channels_ = channels;
    out_samples_per_10ms_ = samples_per_10ms_;
    out_bytes_per_10ms_ = bytes_per_10ms_;
    created_ = true;
  });
  return 0;
}

int32_t AudioProcessPlugin2::Destroy() {
  GetTaskQueue()->InvokeInternal(Place("Destroy", "audio_process_plugin2.cpp:446"), [&] {
    StopLooper();
    for (auto& [id, source] : sources_) {
      if (mixer_) mixer_->RemoveSource(source.get());
    }
    sources_.clear();
    primary_ = nullptr;
    mixer_.reset();
    ringbuf_free(playout_ring_);
    playout_ring_ = nullptr;
    silence_owed_ = 0;
    finished_link_.reset();
    created_ = false;
  });
  return 0;
}

int32_t AudioProcessPlugin2::AddAudioSource(int32_t type, int32_t scene) {
  int32_t result = kInvalidSourceId;
  GetTaskQueue()->InvokeInternal(Place("AddAudioSource", "audio_process_plugin2.cpp:479"), [&] {
    if (!created_) return;
    const int32_t id = ++source_id_counter_;
    std::unique_ptr<audio_process::DefaultAudioSource> source;
    if (type == kSourceMicrophone) {
      source = std::make_unique<audio_process::AudioCaptureSource>(
          type, id, sample_rate_, channels_, scene, kBufferFactor);
    } else if (type == kSourceExternal) {
      // Room for kApplicationStoreMs of sound, in units of 1024 samples a
      // channel.
      const int64_t per_channel =
          static_cast<int64_t>(sample_rate_) * kApplicationStoreMs / 1000;
      const int32_t factor = static_cast<int32_t>(
          std::max<int64_t>(kBufferFactor, (per_channel + 1023) / 1024));
      source = std::make_unique<audio_process::DefaultAudioSource>(type, id, sample_rate_,
                                                                   channels_, factor);
      source->SetKeepsWhatFits(true);
    } else {
      source = std::make_unique<audio_process::DefaultAudioSource>(type, id, sample_rate_,
                                                                   channels_, kBufferFactor);
    }
    mixer_->AddSource(source.get());
    if (type == kSourceBackgroundMusic) {
      EnsurePlayoutRing();
      source->SetCallback(this);
    }
    sources_[id] = std::move(source);
    primary_ = ChoosePrimary();
    AP_LOG(LS_INFO, "add source ssrc:%d, samplerate:%d, channel:%d type:%d scene:%d", id,
           sample_rate_, channels_, type, scene);
    result = id;
  });
  return result;
}

bool AudioProcessPlugin2::RemoveAudioSource(int32_t source_id) {
  bool result = false;
  GetTaskQueue()->InvokeInternal(
      Place("RemoveAudioSource", "audio_process_plugin2.cpp:509"), [&] {
        if (!created_) return;
        auto it = sources_.find(source_id);
        if (it == sources_.end()) return;
        auto* source = it->second.get();
        if (source->type() == kSourceBackgroundMusic) source->SetCallback(nullptr);
        mixer_->RemoveSource(source);
        sources_.erase(it);
        primary_ = ChoosePrimary();
        AP_LOG(LS_INFO, "remove source ssrc:%d", source_id);
        result = true;
      });
  return result;
}

void AudioProcessPlugin2::SetPaused(int32_t source_id, bool paused) {
  GetTaskQueue()->InvokeInternal(Place("SetPaused", "audio_process_plugin2.cpp:522"), [&] {
    if (!created_) return;
    auto it = sources_.find(source_id);
    if (it != sources_.end()) it->second->SetPaused(paused);
  });
}

void AudioProcessPlugin2::SetMute(int32_t source_id, bool mute) {
  GetTaskQueue()->InvokeInternal(Place("SetMute", "audio_process_plugin2.cpp:536"), [&] {
    if (!created_) return;
    auto it = sources_.find(source_id);
    if (it != sources_.end()) it->second->SetMute(mute);
  });
}

void AudioProcessPlugin2::SetMute(bool mute) {
  GetTaskQueue()->InvokeInternal(Place("SetMute", "audio_process_plugin2.cpp:549"), [&] {
    if (!created_) return;
    for (auto& [id, source] : sources_) source->SetMute(mute);
  });
}

void AudioProcessPlugin2::SetVolume(int32_t source_id, int32_t volume) {
  GetTaskQueue()->InvokeInternal(Place("SetVolume", "audio_process_plugin2.cpp:563"), [&] {
    if (!created_ || volume < 0) return;
    auto it = sources_.find(source_id);
    if (it != sources_.end()) it->second->SetVolume(volume);
  });
}

void AudioProcessPlugin2::SetHeadSetOn(bool on) {
  GetTaskQueue()->InvokeInternal(Place("SetHeadSetOn", "audio_process_plugin2.cpp:578"), [&] {
    headset_on_ = on;
    AP_LOG(LS_INFO, "SetHeadSetOn %d", on ? 1 : 0);
    if (created_ && !on) ear_back_effective_ = false;
  });
}

void AudioProcessPlugin2::SetEarBackOn(bool on) {
  GetTaskQueue()->InvokeInternal(Place("SetEarBackOn", "audio_process_plugin2.cpp:598"), [&] {
    if (!created_) return;
    ear_back_effective_ = headset_on_ && on;
    if (ear_back_effective_) EnsurePlayoutRing();
    AP_LOG(LS_INFO, "SetEarBackOn %d, real %d, HeadSetOn %d", on ? 1 : 0,
           ear_back_effective_ ? 1 : 0, headset_on_ ? 1 : 0);
  });
}

void AudioProcessPlugin2::SetDenoise(bool on) {
  GetTaskQueue()->InvokeInternal(Place("SetDenoise", "audio_process_plugin2.cpp:611"), [&] {
    if (!created_) return;
    for (auto& [id, source] : sources_) source->SetDenoise(on);
  });
}

int32_t AudioProcessPlugin2::SetVoiceChangerPreMode(int32_t mode) {
  int32_t result = -1;
  GetTaskQueue()->InvokeInternal(
      Place("SetVoiceChangerPreMode", "audio_process_plugin2.cpp:630"), [&] {
        if (!created_) return;
        result = 0;
        for (auto& [id, source] : sources_) {
          if (source->type() == kSourceMicrophone) {
            result = source->SetVoiceChangerPreMode(mode);
            return;
          }
        }
      });
  return result;
}

int32_t AudioProcessPlugin2::SetVoiceReverbPreMode(int32_t mode) {
  int32_t result = -1;
  GetTaskQueue()->InvokeInternal(
      Place("SetVoiceReverbPreMode", "audio_process_plugin2.cpp:649"), [&] {
        if (!created_) return;
        result = 0;
        for (auto& [id, source] : sources_) {
          if (source->type() == kSourceMicrophone) {
            result = source->SetVoiceReverbPreMode(mode);
            return;
          }
        }
      });
  return result;
}

void AudioProcessPlugin2::ChangeOutAudioFormat(int32_t sample_rate, int32_t channels) {
  GetTaskQueue()->InvokeInternal(
      Place("ChangeOutAudioFormat", "audio_process_plugin2.cpp:682"), [&] {
        if (!created_) return;
        out_sample_rate_ = sample_rate;
        out_channels_ = channels;
        out_samples_per_10ms_ = sample_rate / 100;
        out_bytes_per_10ms_ = sample_rate / 100 * channels * 2;
      });
}

bool AudioProcessPlugin2::IsDenoiseOn() {
  bool result = false;
  GetTaskQueue()->InvokeInternal(Place("IsDenoiseOn", "audio_process_plugin2.cpp:686"), [&] {
    for (auto& [id, source] : sources_) {
      if (source->IsDenoiseOn()) {
        result = true;
        return;
      }
    }
  });
  return result;
}

int32_t AudioProcessPlugin2::RecordedDataIsAvailable(std::shared_ptr<PluginData> data) {
  int32_t result = -1;
  GetTaskQueue()->InvokeInternal(
      Place("RecordedDataIsAvailable", "audio_process_plugin2.cpp:104"), [&] {
        auto frame = std::dynamic_pointer_cast<lynx::LYNXAudioFrame>(data);
        if (!created_ || !frame || !frame->frame_ || frame->frame_->data() == nullptr ||
            frame->frame_->size_ == 0) {
          AP_LOG(LS_ERROR, "audio process null");
          return;
        }
        captured_peak_ = Peak(frame->frame_->data(), frame->frame_->size_);
        set_capture_volume(captured_peak_);
        result = RouteFrameToSource(*frame);
      });
  return result;
}

int32_t AudioProcessPlugin2::NeedMorePlayData(uint32_t channels, uint32_t sample_rate,
                                              void* buffer, uint32_t bytes) {
  int32_t result = 0;
  // The requested format travels with the task and is stored on the queue.
  GetTaskQueue()->InvokeInternal(Place("NeedMorePlayData", "audio_process_plugin2.cpp:176"),
                                 [&, channels, sample_rate] {
                                   playout_channels_ = channels;
                                   playout_rate_ = sample_rate;
                                   if (playout_ring_ == nullptr ||
                                       ringbuf_available_read(playout_ring_) < bytes) {
                                     std::memset(buffer, 0, bytes);
                                   } else {
                                     ringbuf_read(playout_ring_, nullptr, buffer, bytes);
                                   }
                                   result = static_cast<int32_t>(bytes);
                                 });
  if (result == 0) std::memset(buffer, 0, bytes);  // the queue has stopped
  return result;
}

void AudioProcessPlugin2::OnCaptureInterrupt(bool interrupted) {
  interrupt_a_.exchange(interrupted);
  AP_LOG(LS_WARNING, "audio capture interrupt %d", interrupted ? 1 : 0);
}

void AudioProcessPlugin2::OnCaptureInterrupt2(bool interrupted) {
  interrupt_b_.exchange(interrupted);
  AP_LOG(LS_WARNING, "audio capture interrupt %d", interrupted ? 1 : 0);
}

int AudioProcessPlugin2::RouteFrameToSource(const lynx::LYNXAudioFrame& frame) {
  const avbase::AudioFrame& f = *frame.frame_;
  auto it = sources_.find(f.stream_id_);
  if (it == sources_.end()) return -1;
  it->second->PushFrame(f.data(), f.size_, static_cast<int32_t>(f.sample_rate_),
                        static_cast<int32_t>(f.channels_));
  return 0;
}

void AudioProcessPlugin2::OnProcessTimer() {
  ticks_.fetch_add(1, std::memory_order_relaxed);
  if (!created_) return;
  if (link_changed_.exchange(false)) {
    if (pending_link_ != active_link_) {
      // What the application fed the stream that ended stays with it.
      if (active_link_) DropApplicationSound();
      if (pending_link_) RestartStream();
    }
    active_link_ = pending_link_;
    finished_link_.reset();
  }
  // Silence still owed goes out first; the rest waits behind it.
  if (!FlushOwedSilence()) return;
  if (primary_ == nullptr) return;
  if (!interrupt_a_.load() && !interrupt_b_.load()) {
    SendBySourceData();
    FillGap();
  } else {
    SendByClock();
  }
}

void AudioProcessPlugin2::RestartStream() {
  // The time since the last push's sound is no gap of this one's: counted
  // against it, it would go out as silence ahead of the sound.
  bytes_sent_ = 0;
  first_frame_us_ = -1;
  late_since_us_ = -1;
  fill_late_gap_ = false;
  silence_owed_ = 0;
  silence_out_rest_ = 0;
  gap_filled_ = false;
  out_resampler_.reset();
  out_resampler_rate_ = -1;
  out_resampler_channels_ = -1;
  AP_LOG(LS_INFO, "audio stream restarts with a new output link");
}

void AudioProcessPlugin2::DropApplicationSound() {
  for (auto& [id, source] : sources_) {
    if (source->type() == kSourceExternal) source->DropStored();
  }
}

audio_process::DefaultAudioSource* AudioProcessPlugin2::ChoosePrimary() const {
  // Music never paces the application's sound: with no device to pull the
  // music, a music source that paced would hold the application's sound
  // back until its store refused it.
  audio_process::DefaultAudioSource* chosen = nullptr;
  auto rank = [](int32_t type) {
    return type == kSourceMicrophone ? 0 : type == kSourceExternal ? 1 : 2;
  };
  for (const auto& [id, source] : sources_) {
    if (chosen == nullptr || rank(source->type()) < rank(chosen->type())) chosen = source.get();
  }
  return chosen;
}

bool AudioProcessPlugin2::PacedByApplication() const {
  return primary_ != nullptr && primary_->type() == kSourceExternal;
}

int64_t AudioProcessPlugin2::AheadMs() const {
  if (first_frame_us_ < 0 || bytes_per_second_ <= 0) return 0;
  return bytes_sent_ * 1000 / bytes_per_second_ - (rtc::TimeMicros() - first_frame_us_) / 1000;
}

// Sending is paced on the monotonic clock; frames carry wall-clock stamps.
void AudioProcessPlugin2::SendBySourceData() {
  const int64_t now_ms = rtc::TimeMillis();
  if (clock_phase_) {
    const int64_t gap = now_ms - last_clock_tick_ms_;
    if (gap >= 10) {
      for (int64_t i = 0; i < gap / 10 && silence_owed_ == 0; ++i) MixAndSendFrame();
    }
    clock_phase_ = false;
  }
  clock_base_ms_ = now_ms;
  clock_frames_sent_ = 0;
  // Everything the source holds goes out: a late tick (missed ticks are not
  // made up) must not leave the source to fill up and drop what comes next.
  // Each frame takes one frame from the source, so this ends.
  const size_t frame_samples = static_cast<size_t>(samples_per_10ms_) * static_cast<size_t>(channels_);
  const size_t held_frames =
      primary_ != nullptr && frame_samples > 0 ? primary_->stored_samples() / frame_samples : 0;
  // The application's sound may be handed over ahead of its time: what it
  // holds beyond the clock waits for its time instead of going out as an
  // over-send.
  const bool hold_ahead = PacedByApplication();
  if (hold_ahead && WaitsForLateSound()) return;
  if (gap_filled_ && primary_ != nullptr && primary_->HasFullFrame()) {
    // The device's sound came back after its gap's silence began, the frame
    // kept back before the gap gone out with that silence: what time the
    // held sound does not cover is topped up ahead of it, as after any
    // stall.
    gap_filled_ = false;
    late_since_us_ = -1;
    if (first_frame_us_ >= 0 && bytes_per_second_ > 0) {
      const int64_t held = static_cast<int64_t>(primary_->stored_samples()) * 2;
      const int64_t elapsed = (rtc::TimeMicros() - first_frame_us_) / 1000;
      if (elapsed - (bytes_sent_ + held) * 1000 / bytes_per_second_ >= 201) {
        int64_t bytes = elapsed * bytes_per_second_ / 1000 - bytes_sent_ - held;
        bytes -= bytes % (static_cast<int64_t>(channels_) * 2);
        SendSilence(bytes);
      }
    }
  }
  for (size_t i = 0; i < held_frames && silence_owed_ == 0; ++i) {
    if (primary_ == nullptr || !primary_->HasFullFrame()) break;
    if (hold_ahead && AheadMs() >= kApplicationLeadMs) break;
    // Held sound that catches up (after a gap's silence, or a stall) goes
    // out as the encoder takes it; its store holds seconds.
    if (hold_ahead && DestinationBacklog() >= kCatchUpBacklogFrames) break;
    MixAndSendFrame();
    gap_filled_ = false;
  }
}

void AudioProcessPlugin2::SendByClock() {
  const int64_t now_ms = rtc::TimeMillis();
  const int64_t due = (now_ms - clock_base_ms_) / 10 - clock_frames_sent_;
  if (due > 0) {
    // Frames that wait behind owed silence stay due.
    for (int64_t i = 0; i < due && silence_owed_ == 0; ++i) {
      MixAndSendFrame();
      ++clock_frames_sent_;
    }
    if (due > 10) AP_LOG(LS_WARNING, "compensat_frame is bigger, %d", static_cast<int>(due));
  }
  last_clock_tick_ms_ = now_ms;
  clock_phase_ = true;
}

void AudioProcessPlugin2::MixAndSendFrame(bool top_up) {
  const int64_t t = TimeNowUs();
  const int64_t paced_us = rtc::TimeMicros();
  auto frame = NewFrame(static_cast<uint32_t>(bytes_per_10ms_), channels_, sample_rate_,
                        static_cast<uint32_t>(samples_per_10ms_), t, t, t);
  uint8_t* data = frame->frame_->data();
  if (data == nullptr) return;
  mixer_->Mix(data);
  if (first_frame_us_ < 0) first_frame_us_ = paced_us;
  const int64_t ahead =
      bytes_sent_ * 1000 / bytes_per_second_ - (paced_us - first_frame_us_) / 1000;
  if (ahead >= 201) {
    AP_LOG(LS_WARNING, "over send audio %d", static_cast<int>(ahead));
    return;
  }
  if (ear_back_effective_ && playout_channels_ != 0 && playout_rate_ != 0) {
    WritePlayout(reinterpret_cast<const int16_t*>(data), static_cast<size_t>(bytes_per_10ms_) / 2,
                 sample_rate_, channels_);
  }
  if (active_link_) SendOutFrame(frame);
  bytes_sent_ += bytes_per_10ms_;
  if (!top_up) return;
  if (fill_late_gap_) {
    // The frame kept back before a pause went out: the pause follows it.
    fill_late_gap_ = false;
    FillPauseUntil(late_back_us_);
    return;
  }
  // Sound the source still holds is on its way; only time that no sound
  // covers is topped up with silence, so the stream's sample clock keeps to
  // real time without sending a sample more than was lost.
  const int64_t held =
      primary_ != nullptr ? static_cast<int64_t>(primary_->stored_samples()) * 2 : 0;
  const int64_t elapsed = (paced_us - first_frame_us_) / 1000;
  const int64_t behind_limit = PacedByApplication() ? kApplicationLateMs : 201;
  if (elapsed - (bytes_sent_ + held) * 1000 / bytes_per_second_ >= behind_limit) {
    SendSilence(elapsed * bytes_per_second_ / 1000 - bytes_sent_ - held);
  }
}

void AudioProcessPlugin2::FillGap() {
  if (first_frame_us_ < 0 || bytes_per_second_ <= 0 || primary_ == nullptr) return;
  // Sound is there: it goes out by its own rules (at its time, after the
  // wait for late sound, as the encoder takes it).
  if (primary_->HasFullFrame()) return;
  const int64_t bound_ms = PacedByApplication() ? kApplicationLateMs : DeviceLateMs();
  const int64_t frame_bytes = static_cast<int64_t>(channels_) * 2;
  auto missing = [&] {
    const int64_t due = (rtc::TimeMicros() - first_frame_us_ - bound_ms * 1000) *
                        bytes_per_second_ / 1000000;
    const int64_t held = static_cast<int64_t>(primary_->stored_samples()) * 2;
    const int64_t bytes = due - bytes_sent_ - held;
    return bytes - bytes % frame_bytes;
  };
  const bool holds_frame =
      primary_->stored_samples() >= static_cast<size_t>(samples_per_10ms_ * channels_);
  if (gap_filled_ && holds_frame) {
    // Sound came back after the gap's silence began: no more silence goes
    // ahead of it but what its own rules put there, from when it came. A
    // frame still alone after the grace is a lone frame in a gap that goes
    // on.
    const int64_t now_us = rtc::TimeMicros();
    if (late_since_us_ < 0) late_since_us_ = now_us;
    if (now_us - late_since_us_ < kApplicationGraceMs * 1000) return;
    late_since_us_ = -1;
  }
  if (missing() <= 0) return;
  // The frame the source keeps back is the last before the gap: it goes out
  // ahead of the gap's silence.
  if (holds_frame) MixAndSendFrame(/*top_up=*/false);
  const int64_t bytes = missing();
  if (bytes <= 0) return;
  SendSilence(bytes);
  gap_filled_ = true;
}

int64_t AudioProcessPlugin2::DeviceLateMs() const {
  const int64_t store_ms =
      sample_rate_ > 0 ? int64_t{kBufferFactor} * 1024 * 1000 / sample_rate_ : 0;
  // In whole frames, so that the gap's silence keeps the frames' grid.
  return (201 + store_ms + 9) / 10 * 10;
}

void AudioProcessPlugin2::FillPauseUntil(int64_t until_us) {
  if (first_frame_us_ < 0 || bytes_per_second_ <= 0) return;
  const int64_t frame_bytes = static_cast<int64_t>(channels_) * 2;
  int64_t bytes = (until_us - first_frame_us_) * bytes_per_second_ / 1000000 - bytes_sent_;
  bytes -= bytes % frame_bytes;
  SendSilence(bytes);
}

void AudioProcessPlugin2::SendSilence(int64_t bytes) {
  if (bytes <= 0) return;
  // The sample clock counts the silence at once, so the sound after it keeps
  // its place; the frames go out as the encoder takes them. Sent all at
  // once, a gap of more than a queue's worth (2.56 s) would lose the rest of
  // its silence in the encoder's queue, and every sound after it would run
  // ahead of its pictures for the rest of the stream.
  bytes_sent_ += bytes;
  if (active_link_) silence_owed_ += bytes;
  FlushOwedSilence();
}

bool AudioProcessPlugin2::FlushOwedSilence() {
  if (silence_owed_ <= 0) return true;
  if (!active_link_ || !active_link_->destination()) {
    // Nobody to take it: the stream it belonged to has ended.
    silence_owed_ = 0;
    return true;
  }
  const int64_t item = std::max<int64_t>(bytes_per_10ms_, kSilenceItemMs * bytes_per_10ms_ / 10);
  while (silence_owed_ > 0 && DestinationBacklog() < kCatchUpBacklogFrames) {
    const int64_t chunk = std::min<int64_t>(item, silence_owed_);
    SendSilentItem(chunk);
    silence_owed_ -= chunk;
  }
  return silence_owed_ <= 0;
}

void AudioProcessPlugin2::SendSilentItem(int64_t bytes) {
  const int64_t frame_bytes = static_cast<int64_t>(channels_) * 2;
  if (bytes <= 0 || frame_bytes <= 0 || sample_rate_ <= 0 || !active_link_) return;
  // Output samples for these internal ones, the remainder carried over.
  const int64_t scaled = bytes / frame_bytes * out_sample_rate_ + silence_out_rest_;
  const int64_t samples = scaled / sample_rate_;
  silence_out_rest_ = scaled % sample_rate_;
  if (samples <= 0) return;
  const int64_t now = TimeNowUs();
  auto silent = NewFrame(static_cast<uint32_t>(samples * out_channels_ * 2), out_channels_,
                         out_sample_rate_, static_cast<uint32_t>(samples), now, now, now);
  if (silent->frame_->data() == nullptr) return;
  sent_peak_ = 0;
  set_second_volume(sent_peak_);
  active_link_->SendData(silent);
}

void AudioProcessPlugin2::FinishStream() {
  if (!created_ || !active_link_ || !active_link_->destination()) return;
  // Once a stream: what comes after its end (before the next tick lets go
  // of the link) is no sound of it.
  if (finished_link_ == active_link_) return;
  finished_link_ = active_link_;
  const int64_t frame_bytes = static_cast<int64_t>(channels_) * 2;
  const size_t frame_samples =
      static_cast<size_t>(samples_per_10ms_) * static_cast<size_t>(channels_);
  if (PacedByApplication() && first_frame_us_ >= 0 && primary_->HasFullFrame()) {
    // Sound that came back and waits for the rest of a late hand-over is
    // judged now, as at the end of its wait.
    const int64_t now_us = rtc::TimeMicros();
    const int64_t held = static_cast<int64_t>(primary_->stored_samples()) * 2;
    const int64_t late_ms = (now_us - first_frame_us_) / 1000 -
                            (bytes_sent_ + held) * 1000 / bytes_per_second_;
    if (gap_filled_ || late_ms >= 201) {
      if (!gap_filled_) MixAndSendFrame(/*top_up=*/false);
      FillPauseUntil(late_since_us_ >= 0 ? late_since_us_ : now_us);
    }
  }
  late_since_us_ = -1;
  fill_late_gap_ = false;
  gap_filled_ = false;
  // Everything the sources hold, mixed and in the output format.
  std::vector<uint8_t> sound;
  int32_t sound_samples = 0;
  if (primary_ != nullptr && frame_samples > 0) {
    while (primary_->stored_samples() >= frame_samples) {
      const int64_t t = TimeNowUs();
      auto frame = NewFrame(static_cast<uint32_t>(bytes_per_10ms_), channels_, sample_rate_,
                            static_cast<uint32_t>(samples_per_10ms_), t, t, t);
      if (frame->frame_->data() == nullptr) break;
      const size_t before = primary_->stored_samples();
      mixer_->Mix(frame->frame_->data());
      bytes_sent_ += bytes_per_10ms_;
      if (auto out = ToOutputFormat(frame)) {
        const avbase::AudioFrame& f = *out->frame_;
        sound.insert(sound.end(), f.data(), f.data() + f.size_);
        sound_samples += static_cast<int32_t>(f.samples_);
      }
      if (primary_->stored_samples() >= before) break;  // the mixer took nothing
    }
  }
  // Few items: the owed silence and the sound each in items of at least
  // kSilenceItemMs, larger when the destination's queue has less room.
  const int64_t room =
      std::max<int64_t>(1, (SerialTaskQueue::kDataCapacity - DestinationBacklog()) / 2 - 1);
  if (silence_owed_ > 0) {
    int64_t item = std::max<int64_t>(kSilenceItemMs * bytes_per_10ms_ / 10,
                                     (silence_owed_ + room - 1) / room);
    item -= item % frame_bytes;
    while (silence_owed_ > 0) {
      const int64_t chunk = std::min(item, silence_owed_);
      SendSilentItem(chunk);
      silence_owed_ -= chunk;
    }
  }
  silence_owed_ = 0;
  if (!sound.empty()) {
    const size_t out_frame_bytes = static_cast<size_t>(out_channels_) * 2;
    const size_t rooms = static_cast<size_t>(room);
    size_t item = std::max<size_t>(static_cast<size_t>(kSilenceItemMs) * out_bytes_per_10ms_ / 10,
                                   (sound.size() + rooms - 1) / rooms);
    item -= item % out_frame_bytes;
    for (size_t offset = 0; offset < sound.size(); offset += item) {
      const size_t n = std::min(item, sound.size() - offset);
      const int64_t t = TimeNowUs();
      auto out = NewFrame(static_cast<uint32_t>(n), out_channels_, out_sample_rate_,
                          static_cast<uint32_t>(n / out_frame_bytes), t, t, t);
      if (out->frame_->data() == nullptr) break;
      std::memcpy(out->frame_->data(), sound.data() + offset, n);
      active_link_->SendData(out);
    }
  }
  const int64_t sound_ms =
      out_sample_rate_ > 0 ? int64_t{sound_samples} * 1000 / out_sample_rate_ : 0;
  AP_LOG(LS_INFO, "audio stream ends: %d ms of held sound sent with it",
         static_cast<int>(sound_ms));
  DropApplicationSound();
}

int AudioProcessPlugin2::DestinationBacklog() const {
  std::shared_ptr<PluginInterface> destination = active_link_ ? active_link_->destination() : nullptr;
  if (!destination || !destination->GetTaskQueue()) return 0;
  return destination->GetTaskQueue()->GetDataSize();
}

bool AudioProcessPlugin2::WaitsForLateSound() {
  // Sound that comes more than 201 ms after its time is either what an
  // application whose thread woke late owes and now hands over at once, or
  // the first after a pause of its sound. The rest of a late hand-over comes
  // within moments: until then the sound waits, so that no silence is put
  // between its pieces. Sound still that late after the wait followed a
  // pause: the pause goes out as silence ahead of it, and the sound keeps
  // with the pictures of its time.
  if (first_frame_us_ < 0 || bytes_per_second_ <= 0 || primary_ == nullptr ||
      !primary_->HasFullFrame()) {
    return false;
  }
  const int64_t paced_us = rtc::TimeMicros();
  const int64_t held = static_cast<int64_t>(primary_->stored_samples()) * 2;
  const int64_t elapsed = (paced_us - first_frame_us_) / 1000;
  // Late even counting what is held, or back after silence went out for a
  // gap longer than a late thread may owe: the sound followed a pause.
  const bool late = elapsed - (bytes_sent_ + held) * 1000 / bytes_per_second_ >= 201;
  if (!late && !gap_filled_) {
    late_since_us_ = -1;
    return false;
  }
  if (late_since_us_ < 0) late_since_us_ = paced_us;
  if (paced_us - late_since_us_ < kApplicationGraceMs * 1000) return true;
  // The pause ran until the sound came back: its silence runs to then, and
  // the held sound starts there. Held sound handed over at the start of its
  // time (a chunk) covers what is to come, not the time already past.
  late_back_us_ = late_since_us_;
  late_since_us_ = -1;
  if (gap_filled_) {
    // The frame kept back before the gap went out with its first silence.
    FillPauseUntil(late_back_us_);
    gap_filled_ = false;
  } else {
    // The next frame sent fills the gap behind it: the source keeps its
    // last frame before a pause back, and the silence belongs after it.
    fill_late_gap_ = true;
  }
  return false;
}

void AudioProcessPlugin2::SendOutFrame(const std::shared_ptr<lynx::LYNXAudioFrame>& frame) {
  if (auto out = ToOutputFormat(frame)) active_link_->SendData(out);
}

std::shared_ptr<lynx::LYNXAudioFrame> AudioProcessPlugin2::ToOutputFormat(
    const std::shared_ptr<lynx::LYNXAudioFrame>& frame) {
  const avbase::AudioFrame& f = *frame->frame_;
  sent_peak_ = Peak(f.data(), f.size_);
  set_second_volume(sent_peak_);
  const int32_t rate = static_cast<int32_t>(f.sample_rate_);
  const int32_t channels = static_cast<int32_t>(f.channels_);
  if (rate == out_sample_rate_ && channels == out_channels_) return frame;
  if (!out_resampler_ || out_resampler_rate_ != rate || out_resampler_channels_ != channels) {
    out_resampler_ = std::make_unique<audio_process::FrameResampler>(rate, out_sample_rate_,
                                                                     channels);
    out_resampler_rate_ = rate;
    out_resampler_channels_ = channels;
    AP_LOG(LS_WARNING,
           "audio frame resample: record output frame to sample form %d to %d, channel from %d "
           "to %d",
           rate, out_sample_rate_, channels, out_channels_);
  }
  auto out = NewFrame(static_cast<uint32_t>(out_bytes_per_10ms_), out_channels_, out_sample_rate_,
                      static_cast<uint32_t>(out_samples_per_10ms_), f.times_us_[0],
                      f.times_us_[0], f.times_us_[0]);
  if (out->frame_->data() == nullptr) return nullptr;
  uint32_t produced = 0;
  if (out_resampler_->Process(reinterpret_cast<const int16_t*>(f.data()),
                              static_cast<int>(f.size_ / 2),
                              reinterpret_cast<int16_t*>(out->frame_->data()),
                              out_bytes_per_10ms_ / 2, out_channels_, produced) != 0) {
    AP_LOG(LS_ERROR, "audio frame resample failed, output frame of %d bytes dropped",
           static_cast<int>(f.size_));
    return nullptr;
  }
  return out;
}

int AudioProcessPlugin2::ResampleForPlayout(const int16_t* in, size_t count, int32_t rate,
                                            int32_t channels, const int16_t** out,
                                            size_t* out_count) {
  if (static_cast<uint32_t>(rate) == playout_rate_ &&
      static_cast<uint32_t>(channels) == playout_channels_) {
    *out = in;
    *out_count = count;
    return 0;
  }
  if (!playout_resampler_ || playout_resampler_in_rate_ != rate ||
      playout_resampler_in_channels_ != channels ||
      playout_resampler_out_rate_ != playout_rate_ ||
      playout_resampler_out_channels_ != playout_channels_) {
    playout_scratch_.assign(kScratchSamples, 0);
    playout_resampler_ = std::make_unique<audio_process::FrameResampler>(
        rate, static_cast<int>(playout_rate_), channels);
    playout_resampler_in_rate_ = rate;
    playout_resampler_in_channels_ = channels;
    playout_resampler_out_rate_ = playout_rate_;
    playout_resampler_out_channels_ = playout_channels_;
    AP_LOG(LS_WARNING,
           "audio  frame resample: playout output frame to sample form %d to %d, channel from "
           "%d to %d",
           rate, static_cast<int>(playout_rate_), channels, static_cast<int>(playout_channels_));
  }
  uint32_t produced = 0;
  if (playout_resampler_->Process(in, static_cast<int>(count), playout_scratch_.data(),
                                  static_cast<int>(playout_scratch_.size()),
                                  static_cast<int>(playout_channels_), produced) != 0) {
    AP_LOG(LS_ERROR, "audio frame resample failed, playout frame of %d samples dropped",
           static_cast<int>(count));
    return -1;
  }
  *out = playout_scratch_.data();
  *out_count = produced;
  return 0;
}

void AudioProcessPlugin2::WritePlayout(const int16_t* samples, size_t count, int32_t rate,
                                       int32_t channels) {
  const int16_t* converted = nullptr;
  size_t converted_count = 0;
  if (ResampleForPlayout(samples, count, rate, channels, &converted, &converted_count) != 0) {
    return;
  }
  if (playout_ring_ != nullptr) ringbuf_write(playout_ring_, converted, converted_count * 2);
}

void AudioProcessPlugin2::OnSourceFrame(int32_t, webrtc::AudioFrame* frame) {
  if (!created_ || ear_back_effective_ || playout_channels_ == 0 || playout_rate_ == 0) return;
  const size_t count = std::min(frame->samples_per_channel_ * frame->num_channels_,
                                webrtc::AudioFrame::kMaxDataSizeSamples);
  WritePlayout(frame->data(), count, frame->sample_rate_hz_,
               static_cast<int32_t>(frame->num_channels_));
}

void AudioProcessPlugin2::EnsurePlayoutRing() {
  if (playout_ring_ == nullptr) {
    playout_ring_ = ringbuf_create(static_cast<size_t>(playout_ring_unit_) * 10, 1);
  }
}

void AudioProcessPlugin2::RunTickForTesting() {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { OnProcessTimer(); });
}

int32_t AudioProcessPlugin2::PrimarySourceIdForTesting() {
  int32_t id = -1;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { id = primary_ ? primary_->Ssrc() : -1; });
  return id;
}

size_t AudioProcessPlugin2::SourceStoredSamplesForTesting(int32_t source_id) {
  size_t n = 0;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    auto it = sources_.find(source_id);
    if (it != sources_.end()) n = it->second->stored_samples();
  });
  return n;
}

int32_t AudioProcessPlugin2::SetSourceBeautifyPreModeForTesting(int32_t source_id, int32_t mode) {
  int32_t result = -1;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    auto it = sources_.find(source_id);
    if (it != sources_.end()) result = it->second->SetBeautifyPreMode(mode);
  });
  return result;
}

size_t AudioProcessPlugin2::PlayoutRingBytesForTesting() {
  size_t n = 0;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    n = playout_ring_ ? ringbuf_available_read(playout_ring_) : 0;
  });
  return n;
}

bool AudioProcessPlugin2::HasPlayoutRingForTesting() {
  bool has = false;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { has = playout_ring_ != nullptr; });
  return has;
}

void AudioProcessPlugin2::WritePlayoutRingForTesting(const std::vector<uint8_t>& bytes) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    if (playout_ring_) ringbuf_write(playout_ring_, bytes.data(), bytes.size());
  });
}

int64_t AudioProcessPlugin2::BytesSentForTesting() {
  int64_t n = 0;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { n = bytes_sent_; });
  return n;
}

bool AudioProcessPlugin2::LooperRunningForTesting() {
  bool running = false;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { running = looper_ != nullptr; });
  return running;
}

std::shared_ptr<AudioProcessPlugin2Interface> MakeAudioProcessPlugin2(MicroCoreHandler* owner,
                                                                      uint32_t id) {
  return std::make_shared<AudioProcessPlugin2>(owner, id);
}

}  // namespace avcore
