/*
 * Keeps an audio device buffer running without hardware by asking it for playout frames or handing
 * it silent recorded ones. Each direction has a worker thread that repeats its process function
 * until the running flag is cleared; every pass checks the flag and then lets PaceTick decide how
 * many frames are due and how long to sleep. A lock per object guards the buffer pointer and the
 * flags shared with the control methods. Starting sets the flag before the thread runs, and
 * stopping clears it before waiting for the thread.
 */
#include "audio/device/virtual_audio_device.h"

#include <unistd.h>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "audio/device/adm_logging.h"
#include "audio/device/audio_device_buffer.h"

namespace webrtc {

#define VLOG_AT(owner, sev, func) \
  RTC_LOG(sev) << "<A> [" << static_cast<const void*>(owner) << "] [Func:" << (func) << "] "
// Needs a member function for `this`. PaceTick passes its owner instead, because its own `this` is
// the pacer base, whose address can differ from the device's.
#define VLOG(sev, func) VLOG_AT(this, sev, func)

namespace {

void SleepMs(int64_t ms) {
  // Zero and negative waits are skipped: usleep takes an unsigned count, so a negative one would
  // become a very long sleep.
  if (ms >= 1) usleep(static_cast<useconds_t>(ms * 1000));
}

}  // namespace

int64_t VirtualAudioPacer::Now() const {
  return time_source_ ? time_source_() : rtc::TimeMillis();
}

// last_tick_time_ is kept, so a restart within 10 ms of the last tick waits before it produces.
void VirtualAudioPacer::ResetPacing() {
  tick_index_ = 0;
  second_start_ = 0;
  base_time_ = 0;
  first_tick_ = true;
}

template <typename ProduceFn>
bool VirtualAudioPacer::PaceTick(rtc::CriticalSection& lock, const void* owner, const char* func,
                                 const char* total_msg, const char* add_msg, ProduceFn produce) {
  const int64_t now = Now();
  if (first_tick_) {
    first_tick_ = false;
    tick_index_ = 0;
    second_start_ = base_time_ = now;
  }
  // Moves the produced time from tick_index_ into base_time_, so their sum, and with it the lag,
  // does not change. After 97 ticks in a second, base_time_ grows by 970 and the missing 30 ms
  // remain as lag. A longer gap is worked off one second per tick.
  if (now - second_start_ >= 1000) {
    second_start_ += 1000;
    base_time_ += tick_index_ * 10;
    VLOG_AT(owner, LS_VERBOSE, func)
        << total_msg << tick_index_ << ",leftTime=" << (now - second_start_)
        << ",currentTime=" << now << ",process_left=" << (second_start_ - base_time_);
    tick_index_ = 0;
  }
  lock.Enter();
  // Too early for another frame. The lock is released before sleeping so that control calls are
  // not held up.
  if (now - last_tick_time_ < 10) {
    lock.Leave();
    SleepMs(10 - (Now() - now));
    return true;
  }
  produce();
  // Distance from the slot of the frame just produced. With base 1000, index 4 and now 1065, the
  // lag is 25 and two extra frames follow, leaving the index at 7. From 30 ms on, three are added
  // and the rest waits for later ticks; a negative lag adds none.
  const int64_t lag = now - base_time_ - int64_t{tick_index_} * 10;
  ++tick_index_;
  const int64_t extra = lag < 30 ? lag / 10 : 3;
  for (int64_t i = 0; i < extra; ++i) {
    VLOG_AT(owner, LS_VERBOSE, func)
        << add_msg << lag << ",times=" << extra << ",index=" << tick_index_;
    produce();
    ++tick_index_;
  }
  // The tick's start, not its end, so time spent producing counts towards the next 10 ms.
  last_tick_time_ = now;
  lock.Leave();
  const int64_t took = Now() - now;
  // A tick that took 3 ms sleeps 7; one of 10 ms or more goes straight on.
  if (took <= 9) SleepMs(10 - took);
  return true;
}

// ---- Player ----

VirtualAudioPlayer::VirtualAudioPlayer(uint32_t sample_rate, int32_t channels)
    : sample_rate_(sample_rate), channels_(channels) {
  ADM_LOG(LS_INFO, "VirtualAudioPlayer") << "VirtualAudioPlayer";
  ADM_LOG(LS_INFO, "VirtualAudioPlayer")
      << "sampleRate: " << sample_rate << ", channels: " << channels;
}

VirtualAudioPlayer::~VirtualAudioPlayer() {
  // The worker holds a bare pointer to this object, so it must end before the members are
  // destroyed.
  if (thread_) thread_->Stop();
  thread_.reset();
}

void VirtualAudioPlayer::AttachAudioBuffer(AudioDeviceBuffer* buffer) {
  rtc::CritScope cs(&lock_);
  buffer_ = buffer;
  // Null detaches; otherwise the buffer gets this device's format at once.
  if (!buffer_) return;
  buffer_->SetPlayoutSampleRate(sample_rate_);
  buffer_->SetPlayoutChannels(static_cast<size_t>(channels_));
  buffer_->SetVirtualPlayout(true);
}

int32_t VirtualAudioPlayer::Init() {
  VLOG(LS_INFO, "Init") << "Init";
  initialized_ = true;
  return 0;
}

int32_t VirtualAudioPlayer::Terminate() {
  VLOG(LS_INFO, "Terminate") << "Terminate";
  if (initialized_) {
    StopPlayout();
    initialized_ = false;
  }
  return 0;
}

int32_t VirtualAudioPlayer::InitPlayout() {
  VLOG(LS_INFO, "InitPlayout") << "InitPlayout";
  rtc::CritScope cs(&lock_);
  if (playing_) return -1;
  // Without a buffer the result is still 0, but PlayoutIsInitialized stays false.
  if (buffer_) {
    buffer_->SetPlayoutSampleRate(sample_rate_);
    buffer_->SetPlayoutChannels(static_cast<size_t>(channels_));
    playout_initialized_ = true;
  }
  return 0;
}

bool VirtualAudioPlayer::PlayoutIsInitialized() const {
  rtc::CritScope cs(&lock_);
  return playout_initialized_;
}

bool VirtualAudioPlayer::Playing() const {
  rtc::CritScope cs(&lock_);
  return playing_;
}

int32_t VirtualAudioPlayer::StartPlayout() {
  VLOG(LS_INFO, "StartPlayout") << "StartPlayout";
  {
    rtc::CritScope cs(&lock_);
    if (playing_) return 0;
    // Samples per channel: 48000 Hz gives 480. Integer division drops any remainder, so 11025 Hz
    // gives 110.
    samples_per_10ms_ = sample_rate_ / 100;
    // Set before the thread starts, since a first pass that found it false would end the worker.
    playing_ = true;
    ResetPacing();
  }
  thread_ = std::make_unique<rtc::PlatformThread>(&VirtualAudioPlayer::Run, this,
                                                  "webrtc_mpu_audio_virtual_play_thread");
  thread_->Start();
  thread_->SetPriority(rtc::kRealtimePriority);  // falls back silently without the right
  ++thread_starts_;
  VLOG(LS_INFO, "StartPlayout") << "Started virtual playout! ";
  return 0;
}

void VirtualAudioPlayer::StartTicksForTesting() {
  rtc::CritScope cs(&lock_);
  samples_per_10ms_ = sample_rate_ / 100;
  playing_ = true;
  ResetPacing();
}

int32_t VirtualAudioPlayer::StopPlayout() {
  VLOG(LS_INFO, "StopPlayout") << "StopPlayout";
  {
    // The lock is given up before the thread is stopped: the worker needs it to finish its pass,
    // so waiting while holding it would deadlock.
    rtc::CritScope cs(&lock_);
    playout_initialized_ = false;
    playing_ = false;
  }
  if (thread_) {
    thread_->Stop();
    thread_.reset();
  }
  {
    rtc::CritScope cs(&lock_);
    ++stops_;
    VLOG(LS_INFO, "StopPlayout") << "Stopped virtual playout! ";
  }
  return 0;
}

void VirtualAudioPlayer::ProduceLocked() {
  // Runs with the lock held, so AttachAudioBuffer cannot swap the buffer during a request.
  if (buffer_) buffer_->RequestPlayoutData(samples_per_10ms_);
}

bool VirtualAudioPlayer::PlayThreadProcess() {
  {
    // This scope ends before PaceTick, which takes the lock itself and has to release it fully for
    // its sleep.
    rtc::CritScope cs(&lock_);
    if (!playing_) {
      VLOG(LS_WARNING, "PlayThreadProcess") << "not playing";
      return false;
    }
  }
  return PaceTick(lock_, this, "PlayThreadProcess",
                  "PlayThreadProcess: 1000ms total print index=", "PlayThreadProcess: add left=",
                  [this] { ProduceLocked(); });
}

// ---- Recorder ----

VirtualAudioRecorder::VirtualAudioRecorder(uint32_t sample_rate, int32_t channels)
    : sample_rate_(sample_rate), channels_(channels) {
  ADM_LOG(LS_INFO, "VirtualAudioRecorder")
      << "sampleRate: " << sample_rate << ", channels: " << channels;
}

VirtualAudioRecorder::~VirtualAudioRecorder() {
  if (thread_) thread_->Stop();
  thread_.reset();
}

void VirtualAudioRecorder::AttachAudioBuffer(AudioDeviceBuffer* buffer) {
  rtc::CritScope cs(&lock_);
  buffer_ = buffer;
  if (!buffer_) return;
  buffer_->SetRecordingSampleRate(sample_rate_);
  buffer_->SetRecordingChannels(static_cast<size_t>(channels_));
  buffer_->SetVirtualRecording(true);
}

int32_t VirtualAudioRecorder::Init() {
  VLOG(LS_INFO, "Init") << "Init";
  initialized_ = true;
  return 0;
}

int32_t VirtualAudioRecorder::Terminate() {
  VLOG(LS_INFO, "Terminate") << "Terminate";
  if (initialized_) {
    StopRecording();
    initialized_ = false;
  }
  return 0;
}

int32_t VirtualAudioRecorder::InitRecording() {
  VLOG(LS_INFO, "InitRecording") << "InitRecording";
  rtc::CritScope cs(&lock_);
  if (recording_) return -1;
  if (buffer_) {
    samples_per_10ms_ = sample_rate_ / 100;
    buffer_->SetRecordingSampleRate(sample_rate_);
    buffer_->SetRecordingChannels(static_cast<size_t>(channels_));
    recording_initialized_ = true;
  }
  return 0;
}

bool VirtualAudioRecorder::RecordingIsInitialized() const {
  rtc::CritScope cs(&lock_);
  return recording_initialized_;
}

bool VirtualAudioRecorder::Recording() const {
  rtc::CritScope cs(&lock_);
  return recording_;
}

int32_t VirtualAudioRecorder::StartRecording() {
  VLOG(LS_INFO, "StartRecording") << "StartRecording";
  {
    rtc::CritScope cs(&lock_);
    if (recording_) return 0;
    recording_ = true;
    // Still zero when InitRecording was skipped or ran without a buffer.
    if (samples_per_10ms_ == 0) samples_per_10ms_ = sample_rate_ / 100;
    if (silent_frame_.empty()) {
      // Interleaved size: 48000 Hz with two channels needs 480 * 2 = 960 zero samples.
      silent_frame_.assign(samples_per_10ms_ * static_cast<size_t>(channels_), 0);
    }
    ResetPacing();
  }
  thread_ = std::make_unique<rtc::PlatformThread>(&VirtualAudioRecorder::Run, this,
                                                  "webrtc_audio_virtual_capture_thread");
  thread_->Start();
  thread_->SetPriority(rtc::kRealtimePriority);  // falls back silently without the right
  ++thread_starts_;
  VLOG(LS_INFO, "StartRecording") << "Started virtual recording!";
  return 0;
}

void VirtualAudioRecorder::StartTicksForTesting() {
  rtc::CritScope cs(&lock_);
  recording_ = true;
  samples_per_10ms_ = sample_rate_ / 100;
  silent_frame_.assign(samples_per_10ms_ * static_cast<size_t>(channels_), 0);
  ResetPacing();
}

int32_t VirtualAudioRecorder::StopRecording() {
  VLOG(LS_INFO, "StopRecording") << "StopRecording";
  {
    rtc::CritScope cs(&lock_);
    recording_initialized_ = false;
    recording_ = false;
  }
  if (thread_) {
    thread_->Stop();
    thread_.reset();
  }
  {
    rtc::CritScope cs(&lock_);
    // Freed after the worker has ended, because the lock alone would not keep this apart from a
    // delivery, which runs unlocked.
    silent_frame_.clear();
    silent_frame_.shrink_to_fit();
    ++stops_;
    VLOG(LS_INFO, "StopRecording") << "Stopped virtual recording!";
  }
  return 0;
}

void VirtualAudioRecorder::Produce() {
  // PaceTick counts the tick even if nothing is delivered, so attaching a buffer later does not
  // set off a burst of overdue frames.
  if (!buffer_ || silent_frame_.empty()) return;
  // The local copy keeps both calls on one buffer if AttachAudioBuffer changes the member while
  // the lock is open. The buffer itself must stay alive until the delivery returns.
  AudioDeviceBuffer* buffer = buffer_;
  buffer->SetRecordedBuffer(silent_frame_.data(), samples_per_10ms_);
  lock_.Leave();
  buffer->DeliverRecordedData();
  // Taken again because PaceTick goes on to update its counters and releases the lock itself.
  lock_.Enter();
}

bool VirtualAudioRecorder::RecThreadProcess() {
  {
    rtc::CritScope cs(&lock_);
    if (!recording_) {
      VLOG(LS_WARNING, "RecThreadProcess") << "not recording";
      // Returning false ends the worker thread.
      return false;
    }
  }
  return PaceTick(lock_, this, "RecThreadProcess",
                  "RecThreadProcess: 1000ms total print index=", "RecThreadProcess: add left=",
                  [this] { Produce(); });
}

}  // namespace webrtc
