/*
 * Carries audio between the device callbacks and the registered AudioTransport, and measures both
 * directions on the way. A recorded frame is copied by SetRecordedBuffer and then handed to the
 * observer and the transport by DeliverRecordedData. For playout, RequestPlayoutData pulls 10 ms
 * in the encoder's format and converts it to the device's, and GetPlayoutData then copies the
 * result out. The data calls add to counters under stats_lock_. While a direction runs, LogStats
 * repeats on the timer queue every five seconds, logs the differences and passes them to the
 * anomaly detector.
 */
#include "audio/device/audio_device_buffer.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

#include "audio/common/audio_frame.h"
#include "audio/common/signal_processing_library.h"
#include "foundation/rtc_base/checks.h"
#include "foundation/rtc_base/event.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/utils/audio_runtime_config.h"
#include "audio/device/adm_logging.h"
#include "audio/device/histogram_util.h"

namespace webrtc {
namespace {

constexpr int64_t kTimerIntervalMs = 5000;
// Delay used when a report took longer than a whole interval, which would make the computed delay
// negative.
constexpr int64_t kInvalidTimerFallbackMs = 1000;
// Limit for a recorded frame; 1024 samples per channel still pass, 1025 are refused.
constexpr size_t kMaxSamplesPerChannel = 1024;
// Only recordings longer than ten seconds are counted: 10000 ms gives no sample, 10001 ms does.
constexpr int64_t kMinRecordingMsForZerosHistogram = 10001;
// With a request every 10 ms, a lasting channel mismatch logs about twice a second.
constexpr uint32_t kMismatchLogInterval = 50;

void AddOnlyZerosSample(int sample) {
  // Static, so the histogram pointer is kept between calls. The sample is 0 or 1, below the
  // boundary of 2.
  static std::atomic<metrics::Histogram*> histogram{nullptr};
  AddEnumerationSample(histogram, "WebRTC.Audio.RecordedOnlyZeros", 2, sample);
}

// Largest absolute sample of a frame, through the shared kernel.
int16_t FrameLevel(const int16_t* samples, size_t count) {
  return WebRtcSpl_MaxAbsValueW16(samples, count);
}

}  // namespace

// Holds the transport for one data call of one direction.
class AudioDeviceBuffer::ScopedTransport {
 public:
  ScopedTransport(const std::atomic<AudioTransport*>& transport, TransportUse& use) : use_(use) {
    // Must come before the load. UnRegisterAudioCallback stores null and then reads this counter,
    // so in the single order of seq_cst operations a call is either included in the number it
    // waits for, or loads the pointer after the store and no longer sees the old transport. With
    // the two lines swapped, a call could hold the old pointer without being counted.
    use_.entered.fetch_add(1, std::memory_order_seq_cst);
    transport_ = transport.load(std::memory_order_seq_cst);
  }
  // Runs at the end of the scope, after the last use of the pointer, and so releases a waiting
  // UnRegisterAudioCallback.
  ~ScopedTransport() { use_.exited.fetch_add(1, std::memory_order_seq_cst); }
  ScopedTransport(const ScopedTransport&) = delete;
  ScopedTransport& operator=(const ScopedTransport&) = delete;

  AudioTransport* get() const { return transport_; }

 private:
  TransportUse& use_;
  // Read once, so one data call works with one transport even if another is registered meanwhile.
  // Null means none is registered.
  AudioTransport* transport_ = nullptr;
};

AudioDeviceBuffer::AudioDeviceBuffer()
    : detector_(std::make_shared<AudioDeviceAnomalyDetector>()),
      task_queue_("AudioDeviceBufferTimer") {
  ADM_LOG(LS_INFO, "AudioDeviceBuffer") << "AudioDeviceBuffer::ctor";
}

AudioDeviceBuffer::~AudioDeviceBuffer() {
  ADM_LOG(LS_INFO, "~AudioDeviceBuffer") << "AudioDeviceBuffer::~dtor";
  // The timer queue, the last member, is destroyed before the detector and
  // the buffers its tasks read.
}

// The target is a fixed snapshot, so calls entering later do not prolong the wait: with 7 entered
// and 6 left, it ends when the seventh leaves. A transport must not unregister from inside its own
// data call, because that call leaves only after returning and the loop would never end.
void AudioDeviceBuffer::WaitForTransportRelease(const TransportUse& use, uint64_t entered) {
  // Calls of one direction run one after another, so once as many have left
  // as had entered, none of them can still hold the old transport.
  while (use.exited.load(std::memory_order_seq_cst) < entered) sched_yield();
}

// Replaces the pointer without waiting, so a data call in progress may still use the previous
// transport. Before destroying a transport, go through UnRegisterAudioCallback.
int32_t AudioDeviceBuffer::RegisterAudioCallback(AudioTransport* audio_callback) {
  audio_transport_.store(audio_callback, std::memory_order_seq_cst);
  return 0;
}

// The argument is only logged; whichever transport is registered gets removed. Once this returns,
// no data call that started before it still uses the old pointer.
int32_t AudioDeviceBuffer::UnRegisterAudioCallback(AudioTransport* audio_callback) {
  ADM_LOG(LS_INFO, "UnRegisterAudioCallback")
      << "UnRegisterAudioCallback" << " end ptr:" << static_cast<const void*>(audio_callback);
  audio_transport_.store(nullptr, std::memory_order_seq_cst);
  // Both counters are read after the null store; an earlier reading could miss a call that still
  // picked up the old transport.
  const uint64_t rec_entered = rec_use_.entered.load(std::memory_order_seq_cst);
  const uint64_t play_entered = play_use_.entered.load(std::memory_order_seq_cst);
  WaitForTransportRelease(rec_use_, rec_entered);
  WaitForTransportRelease(play_use_, play_entered);
  return 0;
}

int32_t AudioDeviceBuffer::RegistDataOberver(int type, AudioCapturedObserver* observer) {
  // Checked before the type, so a null observer aborts for types that are otherwise ignored.
  RTC_CHECK(observer);
  if (type == 0) {
    captured_observer_ = observer;
    observer_enabled_ = true;
    ADM_LOG(LS_INFO, "RegistDataOberver")
        << "RegistDataOberver audio_captured_observer_: " << static_cast<const void*>(observer);
  }
  return 0;
}

int32_t AudioDeviceBuffer::UnRegistDataOberver(int type) {
  if (type == 0) {
    // Delivery stops through the flag alone; the pointer stays set until another observer is
    // registered.
    observer_enabled_ = false;
    ADM_LOG(LS_INFO, "UnRegistDataOberver") << "UnRegistDataOberver audio_captured_observer_";
  }
  return 0;
}

// LogStats runs on the timer queue, so its report counter, period start and previous statistics
// need no lock of their own. Capturing this is possible because the queue is destroyed before the
// members the task reads.
void AudioDeviceBuffer::PostStatsTask(LogState state) {
  task_queue_.PostTask([this, state] { LogStats(state); });
}

// Current and previous values are cleared together, since LogStats subtracts them as unsigned
// numbers: 0 minus a leftover 500 would wrap to a huge count. The recording half is left alone
// because that direction may be running.
void AudioDeviceBuffer::ResetPlayStats() {
  rtc::CritScope lock(&stats_lock_);
  stats_.play_callbacks = 0;
  stats_.play_samples = 0;
  stats_.max_play_level = 0;
  stats_.total_play_callback_time_ms = 0;
  stats_.max_play_callback_time_ms = 0;
  last_stats_.play_callbacks = 0;
  last_stats_.play_samples = 0;
  last_stats_.max_play_level = 0;
  last_stats_.total_play_callback_time_ms = 0;
  last_stats_.max_play_callback_time_ms = 0;
}

// Recording counterpart of ResetPlayStats, also run on the timer queue so that it cannot fall in
// the middle of a report.
void AudioDeviceBuffer::ResetRecStats() {
  rtc::CritScope lock(&stats_lock_);
  stats_.rec_callbacks = 0;
  stats_.rec_samples = 0;
  stats_.max_rec_level = 0;
  stats_.total_rec_callback_time_ms = 0;
  stats_.max_rec_callback_time_ms = 0;
  last_stats_.rec_callbacks = 0;
  last_stats_.rec_samples = 0;
  last_stats_.max_rec_level = 0;
  last_stats_.total_rec_callback_time_ms = 0;
  last_stats_.max_rec_callback_time_ms = 0;
}

void AudioDeviceBuffer::StartPlayout() {
  if (playing_) return;
  ADM_LOG(LS_INFO, "StartPlayout") << "StartPlayout";
  // Posted ahead of the start task; the queue runs tasks in order, so the first report already
  // finds cleared counters.
  task_queue_.PostTask([this] { ResetPlayStats(); });
  // Zero stands for no request since the start, and LogStats then prints 0 as the time since the
  // last callback.
  last_request_start_.store(0);
  // The timer serves both directions, so only the first one to start launches it. If recording
  // runs, playout joins the existing reports.
  if (!recording_) PostStatsTask(LOG_START);
  play_start_time_ = rtc::TimeMillis();
  playing_ = true;
  // Makes the next RequestPlayoutData report the time from play_start_time_ to the first frame.
  first_play_frame_seen_ = false;
  detector_->SetPlayoutActive(true);
}

void AudioDeviceBuffer::StartRecording() {
  if (recording_) return;
  ADM_LOG(LS_INFO, "StartRecording") << "StartRecording";
  task_queue_.PostTask([this] { ResetRecStats(); });
  last_deliver_start_.store(0);
  if (!playing_) PostStatsTask(LOG_START);
  rec_start_time_ = rtc::TimeMillis();
  recording_ = true;
  first_rec_frame_seen_ = false;
  detector_->SetRecordActive(true);
  // Assumed until SetRecordedBuffer sees a sample other than zero, so a recording that never gets
  // a callback also counts as silent.
  only_silence_recorded_ = true;
}

void AudioDeviceBuffer::StopPlayout() {
  if (!playing_) return;
  ADM_LOG(LS_INFO, "StopPlayout") << "StopPlayout";
  playing_ = false;
  detector_->SetPlayoutActive(false);
  // The reports go on as long as the other direction is running.
  if (!recording_) PostStatsTask(LOG_STOP);
  ADM_LOG(LS_INFO, "StopPlayout") << "total playout time: "
                                  << rtc::TimeDiff(rtc::TimeMillis(), play_start_time_);
}

void AudioDeviceBuffer::StopRecording() {
  if (!recording_) return;
  ADM_LOG(LS_INFO, "StopRecording") << "StopRecording";
  recording_ = false;
  detector_->SetRecordActive(false);
  if (!playing_) PostStatsTask(LOG_STOP);
  const int64_t duration = rtc::TimeDiff(rtc::TimeMillis(), rec_start_time_);
  // Uses the duration since StartRecording, whether or not frames arrived in that time.
  if (duration >= kMinRecordingMsForZerosHistogram) {
    const int only_zeros = only_silence_recorded_ ? 1 : 0;
    AddOnlyZerosSample(only_zeros);
    ADM_LOG(LS_INFO, "StopRecording")
        << "HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros): " << only_zeros;
  }
  ADM_LOG(LS_INFO, "StopRecording") << "total recording time: " << duration;
}

int32_t AudioDeviceBuffer::SetRecordingSampleRate(uint32_t fsHz) {
  // A virtual device keeps the format set before; the call still returns 0, so the caller sees no
  // difference.
  if (virtual_recording_) {
    ADM_LOG(LS_INFO, "SetRecordingSampleRate") << "SetRecordingSampleRate( virtual recording )";
    return 0;
  }
  rec_sample_rate_ = fsHz;
  ADM_LOG(LS_INFO, "SetRecordingSampleRate") << "SetRecordingSampleRate(" << fsHz << ")";
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutSampleRate(uint32_t fsHz) {
  // Refreshed before the virtual check, so the encoder rate follows the runtime configuration even
  // when the device rate is frozen.
  encoder_sample_rate_ =
      static_cast<uint32_t>(GetEncoderSampleRate(static_cast<int>(GetAudioRuntimeConfig().mode)));
  if (virtual_playout_) {
    ADM_LOG(LS_INFO, "SetPlayoutSampleRate") << "SetPlayoutSampleRate( virtual playout )";
    return 0;
  }
  play_sample_rate_ = fsHz;
  ADM_LOG(LS_INFO, "SetPlayoutSampleRate") << "SetPlayoutSampleRate(" << fsHz
                                           << "), encoderSampleRate: " << encoder_sample_rate_;
  return 0;
}

int32_t AudioDeviceBuffer::RecordingSampleRate() const {
  return static_cast<int32_t>(rec_sample_rate_);
}

int32_t AudioDeviceBuffer::PlayoutSampleRate() const {
  return static_cast<int32_t>(play_sample_rate_);
}

int32_t AudioDeviceBuffer::SetRecordingChannels(size_t channels) {
  if (virtual_recording_) {
    ADM_LOG(LS_INFO, "SetRecordingChannels") << "SetRecordingChannels( virtual recording )";
    return 0;
  }
  rec_channels_ = channels;
  ADM_LOG(LS_INFO, "SetRecordingChannels") << "SetRecordingChannels(" << channels << ")";
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutChannels(size_t channels) {
  // Also set in virtual mode, and this is how the two channel counts come to differ: after 2
  // channels, a virtual call with 1 leaves the encoder at 1 and the device at 2, and
  // RequestPlayoutData then turns mono into stereo.
  encoder_channels_ = channels;
  if (virtual_playout_) {
    ADM_LOG(LS_INFO, "SetPlayoutChannels") << "SetPlayoutChannels( virtual playout )";
    return 0;
  }
  play_channels_ = channels;
  ADM_LOG(LS_INFO, "SetPlayoutChannels") << "SetPlayoutChannels(" << channels
                                         << "), encoderChaneles: " << encoder_channels_;
  return 0;
}

size_t AudioDeviceBuffer::RecordingChannels() const { return rec_channels_; }

size_t AudioDeviceBuffer::PlayoutChannels() const { return play_channels_; }

int32_t AudioDeviceBuffer::SetRecordingChannel(ChannelType channel) {
  ADM_LOG(LS_INFO, "SetRecordingChannel") << "SetRecordingChannel(" << static_cast<int>(channel)
                                          << ")";
  ADM_LOG(LS_WARNING, "SetRecordingChannel") << "Not implemented";
  return -1;
}

int32_t AudioDeviceBuffer::RecordingChannel(ChannelType&) const {
  ADM_LOG(LS_WARNING, "RecordingChannel") << "Not implemented";
  return -1;
}

int32_t AudioDeviceBuffer::StartInputFileRecording(const char*) {
  ADM_LOG(LS_WARNING, "StartInputFileRecording") << "Not implemented";
  return 0;
}

int32_t AudioDeviceBuffer::StopInputFileRecording() {
  ADM_LOG(LS_WARNING, "StopInputFileRecording") << "Not implemented";
  return 0;
}

int32_t AudioDeviceBuffer::StartOutputFileRecording(const char*) {
  ADM_LOG(LS_WARNING, "StartOutputFileRecording") << "Not implemented";
  return 0;
}

int32_t AudioDeviceBuffer::StopOutputFileRecording() {
  ADM_LOG(LS_WARNING, "StopOutputFileRecording") << "Not implemented";
  return 0;
}

// Has two effects: later calls to set the recording rate or channels are ignored, and the detector
// stops analysing this direction.
void AudioDeviceBuffer::SetVirtualRecording(bool enable) {
  virtual_recording_ = enable;
  detector_->SetRecordAnalysisEnabled(!enable);
}

void AudioDeviceBuffer::SetVirtualPlayout(bool enable) {
  virtual_playout_ = enable;
  detector_->SetPlayoutAnalysisEnabled(!enable);
}

// Stores one interleaved 16-bit frame for DeliverRecordedData, which takes its length from the
// buffer size. Stereo with 480 samples per channel makes 960 samples or 1920 bytes.
int32_t AudioDeviceBuffer::SetRecordedBuffer(const void* audio_buffer, size_t samples_per_channel) {
  const size_t size = rec_channels_ * samples_per_channel;
  if (rec_buffer_.size() != size) {
    rec_buffer_.SetSize(size);
    ADM_LOG(LS_INFO, "SetRecordedBuffer") << "Size of recording buffer: " << size;
  }
  // Without input nothing is copied, but the call still counts as a callback and the level is
  // taken from what the buffer holds.
  if (size > 0 && audio_buffer != nullptr) {
    std::memcpy(rec_buffer_.data(), audio_buffer, size * sizeof(int16_t));
  }

  int16_t level = 0;
  // Since the counter goes back to 0 after each measurement, the next increment makes it 1 and the
  // level is taken again.
  if (++rec_stat_count_ > 0) {
    level = FrameLevel(rec_buffer_.data(), rec_buffer_.size());
    rec_stat_count_ = 0;
    if (level > 0) only_silence_recorded_ = false;
  }
  // Taken after the copy and the level scan, so a report on the timer queue never waits for them.
  rtc::CritScope lock(&stats_lock_);
  stats_.rec_callbacks += 1;
  // Counted per channel, so that dividing by the period gives a figure comparable with the sample
  // rate.
  stats_.rec_samples += samples_per_channel;
  stats_.max_rec_level = std::max(stats_.max_rec_level, level);
  return 0;
}

// Keeps the values for the following DeliverRecordedData calls, which pass the sum of both delays
// and the drift to the transport.
void AudioDeviceBuffer::SetVQEData(int play_delay_ms, int rec_delay_ms, int clock_drift) {
  play_delay_ms_ = play_delay_ms;
  rec_delay_ms_ = rec_delay_ms;
  clock_drift_ = clock_drift;
}

int32_t AudioDeviceBuffer::DeliverRecordedData() {
  const int64_t start = rtc::TimeMillis();
  // Stamped before the checks, so even a refused frame counts as the last callback in the log.
  last_deliver_start_.store(start, std::memory_order_relaxed);
  // Also protects the division by the channel count below. Frames refused here or by the size
  // check reach neither the observer nor the transport and add no callback time.
  if (rec_channels_ == 0 || rec_sample_rate_ == 0) {
    ADM_LOG(LS_ERROR, "DeliverRecordedData") << "Incorrect parametres!";
    return -1;
  }
  const size_t samples_per_channel = rec_buffer_.size() / rec_channels_;
  if (samples_per_channel > kMaxSamplesPerChannel) {
    ADM_LOG(LS_ERROR, "DeliverRecordedData")
        << "audio frame size is invalid : " << samples_per_channel;
    return -1;
  }
  if (!first_rec_frame_seen_) {
    first_rec_frame_seen_ = true;
    // Measured at the entry of the call, so the time spent in the transport is not part of the
    // start-up cost.
    const int64_t cost = rtc::TimeDiff(start, rec_start_time_);
    detector_->EmitDeviceEvent(6, 0, cost);
    ADM_LOG(LS_INFO, "DeliverRecordedData")
        << "[Tag:" << "first_frame" << "] " << "[Tag:" << "adm_cost_time" << "] "
        << "First Rec Callback Since StartRecording Cost Time(ms): " << cost;
  }
  // A frame here is one sample of each channel: 2 bytes for mono, 4 for stereo.
  const size_t bytes_per_frame = 2 * rec_channels_;
  // The observer is called directly and ahead of the transport, so the time it takes delays
  // delivery and is included in the callback time.
  if (captured_observer_ != nullptr && observer_enabled_ && rec_buffer_.size() > 0) {
    captured_observer_->OnAudioCaptured(rec_buffer_.data(), samples_per_channel, bytes_per_frame,
                                        rec_channels_, rec_sample_rate_);
  }
  {
    // The inner block ends the hold before the statistics are updated, so unregistering waits for
    // the transport's work only.
    ScopedTransport transport(audio_transport_, rec_use_);
    if (transport.get() != nullptr) {
      uint32_t new_mic_level = 0;
      const uint32_t total_delay_ms = static_cast<uint32_t>(play_delay_ms_ + rec_delay_ms_);
      const int32_t res = transport.get()->RecordedDataIsAvailable(
          rec_buffer_.data(), samples_per_channel, bytes_per_frame, rec_channels_,
          rec_sample_rate_, total_delay_ms, clock_drift_, current_mic_level_, typing_status_,
          new_mic_level);
      // Only -1 means failure, and then the previous microphone level is kept. Other results store
      // the level the transport returned.
      if (res != -1) {
        new_mic_level_ = new_mic_level;
      } else {
        ADM_LOG(LS_ERROR, "DeliverRecordedData") << "RecordedDataIsAvailable() failed";
      }
      // Further record transports are not kept, so the frame feeds nothing.
      transport.get()->GetRecordedAudioFrame();
    }
  }
  const int16_t callback_time = static_cast<int16_t>(rtc::TimeMillis() - start);
  // The measured time covers the whole call, including the observer and the transport.
  rtc::CritScope lock(&stats_lock_);
  stats_.total_rec_callback_time_ms += static_cast<uint64_t>(callback_time);
  stats_.max_rec_callback_time_ms = std::max(stats_.max_rec_callback_time_ms, callback_time);
  return 0;
}

// Fills play_buffer_ for the next GetPlayoutData call and returns the converted samples per
// channel. The transport works at the encoder's rate and channel count, and the branches below
// adapt its output to the device. The returned count can be 0 even though the buffer holds a full
// frame of silence.
int32_t AudioDeviceBuffer::RequestPlayoutData(size_t samples_per_channel) {
  const int64_t start = rtc::TimeMillis();
  last_request_start_.store(start, std::memory_order_relaxed);

  const size_t play_size = play_channels_ * samples_per_channel;
  if (play_buffer_.size() != play_size) {
    play_buffer_.SetSize(play_size);
    ADM_LOG(LS_INFO, "RequestPlayoutData") << "Size of playout buffer: " << play_size;
  }
  // Both intermediate buffers get this one size, counted in samples: 480 samples per channel in
  // stereo with a 48000 Hz encoder gives 480 * 2 * 8 = 7680, of which 10 ms of source audio takes
  // 960.
  const size_t profile_size = std::max<size_t>(encoder_sample_rate_ / 10000, samples_per_channel) *
                              std::max(play_channels_, encoder_channels_) * 8;
  if (transport_play_buffer_.size() != profile_size) {
    transport_play_buffer_.SetSize(profile_size);
    conversion_buffer_.SetSize(profile_size);
    std::fill_n(transport_play_buffer_.data(), profile_size, 0);
    std::fill_n(conversion_buffer_.data(), profile_size, 0);
    ADM_LOG(LS_INFO, "RequestPlayoutData") << "Size of audioprofile buffer: " << profile_size;
  }
  if (!first_play_frame_seen_) {
    first_play_frame_seen_ = true;
    // As for recording, the cost ends at the entry of this call, before any audio is requested.
    const int64_t cost = rtc::TimeDiff(start, play_start_time_);
    detector_->EmitDeviceEvent(13, 0, cost);
    ADM_LOG(LS_INFO, "RequestPlayoutData")
        << "[Tag:" << "first_frame" << "] " << "[Tag:" << "adm_cost_time" << "] "
        << "First Playout Callback Since StartPlayout Cost Time(ms): " << cost;
  }

  const size_t enc_channels = encoder_channels_;
  // The source amount follows the encoder, not the device's request: 480 samples per channel at
  // 48000 Hz, 441 at 44100 Hz.
  const size_t enc_samples_10ms = encoder_sample_rate_ / 100;
  // Stays 0 unless the transport or the silence branch sets it, so a transport that reports
  // nothing leads to an empty conversion.
  size_t samples_out = 0;
  {
    ScopedTransport transport(audio_transport_, play_use_);
    if (transport.get() != nullptr) {
      int64_t elapsed_time_ms = -1;
      int64_t ntp_time_ms = -1;
      const int32_t res = transport.get()->NeedMorePlayData(
          enc_samples_10ms, 2 * enc_channels, enc_channels, encoder_sample_rate_,
          transport_play_buffer_.data(), samples_out, &elapsed_time_ms, &ntp_time_ms);
      // A failure is only logged; conversion goes on with the count the transport left in
      // samples_out.
      if (res != 0) {
        ADM_LOG(LS_ERROR, "RequestPlayoutData") << "NeedMorePlayData() failed";
      }
    } else {
      // Without a transport the device plays silence.
      std::fill_n(transport_play_buffer_.data(),
                  std::min(enc_samples_10ms * enc_channels, transport_play_buffer_.size()), 0);
      // Silence counts as a normal 10 ms block, so it is resampled and added to the statistics,
      // and the measured rate does not drop for lack of a transport.
      samples_out = enc_samples_10ms;
    }
  }
  if (enc_channels > 0) {
    // Keeps the conversion from reading past the buffer if the transport reports too much: 7680
    // samples in stereo allow at most 3840 per channel. The check above prevents a division by
    // zero.
    samples_out = std::min(samples_out, transport_play_buffer_.size() / enc_channels);
  }

  // r counts the converted samples per playout channel.
  size_t produced = 0;
  const int src_rate = static_cast<int>(encoder_sample_rate_);
  const int dst_rate = static_cast<int>(play_sample_rate_);
  if (enc_channels == 1 && play_channels_ == 2) {
    // Resampling comes before the copy to two channels, so only one channel has to be converted.
    resampler_.InitializeIfNeeded(src_rate, dst_rate, 1);
    const int r = resampler_.Resample(transport_play_buffer_.data(), samples_out,
                                      conversion_buffer_.data(), conversion_buffer_.size());
    // A negative result counts as 0. The upper limit keeps the stereo output, two samples per
    // frame, within play_buffer_.
    const size_t frames = std::min(static_cast<size_t>(std::max(r, 0)), samples_per_channel);
    AudioFrameOperations::MonoToStereo(conversion_buffer_.data(), frames, play_buffer_.data());
    produced = static_cast<size_t>(std::max(r, 0));
  } else if (enc_channels == 2 && play_channels_ == 1) {
    // Here the mix comes first, again so that only one channel is resampled; the intermediate
    // buffer holds the mono signal.
    int16_t* mono = conversion_buffer_.data();
    const size_t frames = std::min(enc_samples_10ms, conversion_buffer_.size());
    // Averages round down (arithmetic shift), like the mixer's conversions.
    AudioFrameOperations::DownmixChannels(transport_play_buffer_.data(), 2, frames, 1, mono);
    resampler_.InitializeIfNeeded(src_rate, dst_rate, 1);
    // The whole 10 ms block was mixed, but no more than the transport reported is resampled.
    const int r = resampler_.Resample(mono, std::min(samples_out, frames), play_buffer_.data(),
                                      play_buffer_.size());
    // The mono result already counts samples per channel.
    produced = static_cast<size_t>(std::max(r, 0));
  } else if (enc_channels != play_channels_) {
    // Other combinations, such as 6 encoder channels for 2 device channels, have no conversion, so
    // the device gets zeros.
    std::fill_n(play_buffer_.data(), play_buffer_.size(), 0);
    if (channel_mismatch_count_++ % kMismatchLogInterval == 0) {
      ADM_LOG(LS_WARNING, "RequestPlayoutData")
          << "channel not match, play empty buffer, playchannel = " << play_channels_
          << ", encoder_channel = " << enc_channels;
    }
    // Nothing is added to the sample total although the callback is counted, so a lasting mismatch
    // shows in the reports as a playout rate of 0.
    produced = 0;
  } else {
    resampler_.InitializeIfNeeded(src_rate, dst_rate, enc_channels);
    // With equal channel counts the lengths are totals over all channels: 480 stereo frames go in
    // as 960 samples.
    const int r = resampler_.Resample(transport_play_buffer_.data(), enc_channels * samples_out,
                                      play_buffer_.data(), play_buffer_.size());
    // Turns the total back into samples per channel, 960 / 2 = 480; the test covers both channel
    // counts being 0.
    produced = enc_channels > 0 ? static_cast<size_t>(std::max(r, 0)) / enc_channels : 0;
  }

  int16_t level = 0;
  if (++play_stat_count_ > 0) {
    // Measured after conversion, so the logged level is that of the audio handed to the device.
    level = FrameLevel(play_buffer_.data(), play_buffer_.size());
    play_stat_count_ = 0;
  }
  const int16_t callback_time = static_cast<int16_t>(rtc::TimeMillis() - start);
  rtc::CritScope lock(&stats_lock_);
  stats_.play_callbacks += 1;
  stats_.play_samples += produced;
  stats_.max_play_level = std::max(stats_.max_play_level, level);
  stats_.total_play_callback_time_ms += static_cast<uint64_t>(callback_time);
  stats_.max_play_callback_time_ms = std::max(stats_.max_play_callback_time_ms, callback_time);
  return static_cast<int32_t>(produced);
}

// Copies the frame prepared by the last RequestPlayoutData; the destination must have room for all
// its channels. The result is the buffer's length per channel, 960 / 2 = 480 in stereo, and does
// not depend on how much the conversion produced. A null destination still returns that length.
int32_t AudioDeviceBuffer::GetPlayoutData(void* audio_buffer) {
  if (play_buffer_.size() > 0 && audio_buffer != nullptr) {
    std::memcpy(audio_buffer, play_buffer_.data(), play_buffer_.size() * sizeof(int16_t));
  }
  if (play_channels_ == 0) return 0;
  return static_cast<int32_t>(play_buffer_.size() / play_channels_);
}

// Shares the signal used for the first-frame events 6 and 13, so receivers get all device events
// through one handler, on the thread of the caller.
void AudioDeviceBuffer::CollectAudioDeviceEvents(int type, int result, int64_t cost_ms) {
  detector_->EmitDeviceEvent(type, result, cost_ms);
}

void AudioDeviceBuffer::ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  detector_->Connect(slot);
}

void AudioDeviceBuffer::DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  detector_->Disconnect(slot);
}

void AudioDeviceBuffer::ConfigAudioDeviceAnomalyThreshold(
    const AudioDeviceAnomalyThreshold& threshold) {
  detector_->SetThreshold(threshold);
}

// One step of the periodic report, run on the timer queue. A start step sets the reference time
// and schedules the next step; active steps report and reschedule themselves until a stop step
// clears log_stats_.
void AudioDeviceBuffer::LogStats(LogState state) {
  const int64_t now = rtc::TimeMillis();
  if (state == LOG_STOP) {
    // A delayed step may still be pending; it finds the flag cleared and returns without
    // scheduling another, which ends the chain.
    log_stats_ = false;
    return;
  }
  if (state == LOG_START) {
    num_stat_reports_ = 0;
    last_timer_task_time_ = now;
    log_stats_ = true;
  } else if (!log_stats_) {
    return;
  }

  const int64_t period = now - last_timer_task_time_;
  // Ends the leftover chain of an earlier run. If everything stops at 3 s and restarts at 4 s, the
  // old step fires at 5 s with a period of 1000 ms and returns without rescheduling, so only the
  // new chain goes on. The start step has a period of 0 and must pass, or nothing would be
  // scheduled.
  if (period >= 1 && period < kTimerIntervalMs) {
    ADM_LOG(LS_WARNING, "LogStats") << "LogStats Duplicated " << period;
    return;
  }
  last_timer_task_time_ = now;

  AudioDeviceStats stats;
  {
    rtc::CritScope lock(&stats_lock_);
    // Copied under the lock so that the values belong together. The maxima are then cleared to
    // cover one period each, while the totals keep growing and are compared with last_stats_.
    stats = stats_;
    stats_.max_rec_level = 0;
    stats_.max_play_level = 0;
    stats_.max_rec_callback_time_ms = 0;
    stats_.max_play_callback_time_ms = 0;
  }

  ++num_stat_reports_;
  // The start step has no period behind it. Requiring at least 1 ms also prevents a division by
  // zero in the rates.
  if (num_stat_reports_ > 1 && period >= 1) {
    const float seconds = static_cast<float>(period) / 1000.0f;

    const uint64_t rec_callbacks = stats.rec_callbacks - last_stats_.rec_callbacks;
    const uint64_t rec_samples = stats.rec_samples - last_stats_.rec_samples;
    // The average covers this period only; with no callbacks it is 0 instead of a division by
    // zero.
    const uint64_t rec_avg_time =
        rec_callbacks > 0
            ? (stats.total_rec_callback_time_ms - last_stats_.total_rec_callback_time_ms) /
                  rec_callbacks
            : 0;
    // Uses the real length of the period, so a late timer does not look like a rate error: 250000
    // samples in 5000 ms are 50000 Hz, and 250500 samples in 5010 ms are 50000 Hz too.
    const float rec_rate = static_cast<float>(rec_samples) / seconds;
    const int64_t last_deliver = last_deliver_start_.load(std::memory_order_relaxed);
    // A growing value here shows how long the direction has been without a callback.
    const int64_t rec_last_time = last_deliver != 0 ? now - last_deliver : 0;
    ADM_LOG(LS_INFO, "LogStats")
        << "[REC : " << period << "msec, " << rec_sample_rate_ / 1000 << "kHz, " << rec_channels_
        << "Ch] callbacks: " << rec_callbacks << ", samples: " << rec_samples
        << ", rate: " << static_cast<int>(rec_rate + 0.5f) << ", level: " << stats.max_rec_level
        << ", avg callback time: " << rec_avg_time
        << ", max callback time: " << stats.max_rec_callback_time_ms
        << ", last callback time: " << rec_last_time;

    const uint64_t play_callbacks = stats.play_callbacks - last_stats_.play_callbacks;
    const uint64_t play_samples = stats.play_samples - last_stats_.play_samples;
    const uint64_t play_avg_time =
        play_callbacks > 0
            ? (stats.total_play_callback_time_ms - last_stats_.total_play_callback_time_ms) /
                  play_callbacks
            : 0;
    const float play_rate = static_cast<float>(play_samples) / seconds;
    const int64_t last_request = last_request_start_.load(std::memory_order_relaxed);
    const int64_t play_last_time = last_request != 0 ? now - last_request : 0;
    ADM_LOG(LS_INFO, "LogStats")
        << "[PLAY: " << period << "msec, " << play_sample_rate_ / 1000 << "kHz, "
        << play_channels_ << "Ch] callbacks: " << play_callbacks << ", samples: " << play_samples
        << ", rate: " << static_cast<int>(play_rate + 0.5f)
        << ", level: " << stats.max_play_level << ", avg callback time: " << play_avg_time
        << ", max callback time: " << stats.max_play_callback_time_ms
        << ", last callback time: " << play_last_time;

    // Called with stats_lock_ released, so receivers of the detector's signals do not hold up the
    // audio callbacks. Both directions are passed even if one is stopped; the detector knows which
    // are active.
    detector_->OnStates(stats, last_stats_, rec_sample_rate_, play_sample_rate_, 1, play_channels_,
                        rec_rate, play_rate);
    // Must follow the detector call, which needs the previous totals to see what is new.
    last_stats_ = stats;
  }

  // Subtracts the time this step took, so the next one fires five seconds after this one began: 3
  // ms of work gives a delay of 4997 ms.
  int64_t delay = (now + kTimerIntervalMs) - rtc::TimeMillis();
  if (delay < 0) {
    ADM_LOG(LS_ERROR, "LogStats") << "Invalid timer interval";
    // A negative delay would become a huge number in the unsigned cast below and stop the reports.
    // After 5200 ms of work the next step comes 1000 ms later, at a period of about 6200 ms, which
    // passes the duplicate check.
    delay = kInvalidTimerFallbackMs;
  }
  task_queue_.PostDelayedTask([this] { LogStats(LOG_ACTIVE); }, static_cast<uint32_t>(delay));
}

// Lets a test run one step at once on the real queue. It must not be called from that queue, since
// the wait would block the task it waits for.
void AudioDeviceBuffer::RunLogStatsForTesting(LogState state) {
  rtc::Event done(false, false);
  task_queue_.PostTask([this, state, &done] {
    LogStats(state);
    done.Set();
  });
  // The task refers to the event on this stack frame, so the function may not return before it is
  // set.
  done.Wait(rtc::Event::kForever);
}

// Since tasks run in order, the ones posted before this call are finished when it returns. Delayed
// steps that are not yet due are not waited for.
void AudioDeviceBuffer::FlushTimerQueueForTesting() {
  rtc::Event done(false, false);
  task_queue_.PostTask([&done] { done.Set(); });
  done.Wait(rtc::Event::kForever);
}

}  // namespace webrtc
