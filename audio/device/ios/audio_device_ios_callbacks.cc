// Real-time record and playout callbacks, glitch detection and media volume.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/thread.h"
#include "foundation/rtc_base/time_utils.h"
#include "audio/device/ios/audio_device_ios.h"
#include "audio/device/ios/ios_log.h"
#include "audio/device/ios/rtc_audio_session.h"
#include "platform/dispatch/dispatch.h"
#include "platform/volume/volume.h"

namespace webrtc {

namespace {

// Keeps one callback single: waits at most three times 1 ms for the guard.
class ReentryChecker {
 public:
  explicit ReentryChecker(std::atomic<uint32_t>* guard) : guard_(guard) {
    // exchange both claims the guard and tells whether it was free: any old value but 1 means no
    // other callback held it.
    if (guard_->exchange(1) != 1) {
      acquired_ = true;
      return;
    }
    // Three rounds sleep, but only the first two try again. The third logs and gives up, so a
    // guard that stays busy costs about 3 ms and three log lines, and acquired_ stays false.
    for (int i = 0; i < 3; ++i) {
      usleep(1000);
      RTC_LOG(LS_INFO) << "AudioDeviceIOS::" << "!!!ReentryChecker reentry error!!!...";
      if (i == 2) break;
      if (guard_->exchange(1) != 1) {
        acquired_ = true;
        return;
      }
    }
  }
  ~ReentryChecker() {
    // A checker that gave up must leave the guard at 1, since it still belongs to the callback
    // that is running.
    if (acquired_) guard_->store(0);
  }
  bool acquired() const { return acquired_; }

 private:
  std::atomic<uint32_t>* const guard_;
  bool acquired_ = false;
};

}  // namespace

// Grows by half or to the needed size, whichever is larger, so slowly rising sizes do not allocate
// each time. From 1920 bytes, a need of 2000 gives 2880 and a need of 4000 gives 4000. The first
// `size` bytes are kept.
void AudioDeviceIOS::RecordBuffer::GrowTo(size_t needed) {
  if (capacity >= needed) return;
  const size_t grown = capacity + capacity / 2;
  const size_t new_capacity = grown > needed ? grown : needed;
  std::unique_ptr<int8_t[]> block(new int8_t[new_capacity]);
  if (size > 0) std::memcpy(block.get(), data.get(), size);
  data = std::move(block);
  capacity = new_capacity;
}

OSStatus AudioDeviceIOS::OnDeliverRecordedData(AudioUnitRenderActionFlags* flags,
                                               const AudioTimeStamp* time_stamp,
                                               UInt32 bus_number, UInt32 num_frames,
                                               AudioBufferList* /*io_data*/) {
  ReentryChecker guard(&record_callback_guard_);
  // The frames are dropped without a Render call, and 0 is returned so that the unit sees no
  // error.
  if (!recording_ || !guard.acquired()) return 0;
  // Two bytes per sample: 960 frames of one channel make 1920 bytes.
  const size_t bytes = 2 * size_t(num_frames) * record_parameters_.channels;
  // With size at 0, GrowTo has no old samples to copy. The new size is set after the block is
  // large enough.
  record_audio_buffer_.size = 0;
  record_audio_buffer_.GrowTo(bytes);
  record_audio_buffer_.size = bytes;
  AudioBufferList list;
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = static_cast<UInt32>(record_parameters_.channels);
  list.mBuffers[0].mDataByteSize = static_cast<UInt32>(bytes);
  list.mBuffers[0].mData = record_audio_buffer_.data.get();
  const OSStatus status =
      audio_unit_->Render(flags, time_stamp, bus_number, num_frames, &list);
  if (status != 0) {
    IOS_AUDIO_LOG(LS_ERROR, "OnDeliverRecordedData") << "Failed to render audio.";
    return status;
  }
  if (fine_audio_buffer_) {
    fine_audio_buffer_->DeliverRecordedData(bytes ? record_audio_buffer_.data.get() : nullptr,
                                            bytes, 30, 30);
  }
  return 0;
}

OSStatus AudioDeviceIOS::OnGetPlayoutData(AudioUnitRenderActionFlags* flags,
                                          const AudioTimeStamp* time_stamp, UInt32 /*bus_number*/,
                                          UInt32 num_frames, AudioBufferList* io_data) {
  ReentryChecker guard(&playout_callback_guard_);
  plat::AudioBuffer& buffer = io_data->mBuffers[0];
  const size_t expected = 2 * size_t(num_frames) * playout_parameters_.channels;
  // A mismatch is only logged. The code below goes by the buffer's own byte size, not by the
  // expected one.
  if (buffer.mDataByteSize != expected) {
    RTC_LOG(LS_WARNING) << "AudioBuffer size check failed, playout_channels:"
                        << playout_parameters_.channels << "mNumberChannels:"
                        << buffer.mNumberChannels;
  }
  buffer.mNumberChannels = static_cast<UInt32>(playout_parameters_.channels);
  // Silence is both flagged and written out. Leaving here also keeps the callback count and the
  // last playout time unchanged.
  if (!playing_ || !guard.acquired()) {
    *flags |= plat::kAudioUnitRenderAction_OutputIsSilence;
    if (buffer.mData && buffer.mDataByteSize) std::memset(buffer.mData, 0, buffer.mDataByteSize);
    return 0;
  }
  ++num_playout_callbacks_;
  const int64_t now = rtc::TimeMillis();
  const double sample_time = time_stamp ? time_stamp->mSampleTime : std::nan("");
  // A sample time equal to the frame count marks the first callback after a start, which has no
  // earlier one to measure from. The negated test also lets a missing time stamp through to the
  // check, because NaN equals nothing.
  if (!(sample_time == static_cast<double>(num_frames))) {
    const int64_t delta = now - last_playout_time_;
    // 1.6 buffer lengths in ms: 960 frames at 48000 Hz last 20 ms, so the limit is 32 ms. The zero
    // case avoids a division by zero.
    const int64_t threshold =
        playout_parameters_.sample_rate == 0
            ? 0
            : static_cast<int64_t>(1.6 * (static_cast<double>(playout_parameters_.frames_per_buffer) /
                                          (playout_parameters_.sample_rate / 1000.0)));
    if (delta > threshold) {
      RTC_LOG(LS_WARNING) << IosLogFormat(
          "Possible playout audio glitch detected.\n  Time since last OnGetPlayoutData was %lld "
          "ms.\n",
          static_cast<long long>(delta));
      // Gaps of 121 ms or more are put down to a device switch, unless the buffers are so long
      // that the limit itself is above 119. With 1600 frames at 16000 Hz the limit is 160 ms, so a
      // gap of 200 ms still counts.
      if (delta < 121 || threshold > 119) {
        // The real-time thread only posts; the counting is done by HandlePlayoutGlitchDetected on
        // the owner thread.
        if (thread_) thread_->Post(RTC_FROM_HERE, this, kMessagePlayoutGlitchDetected);
      } else {
        RTC_LOG(LS_INFO) << "Glitch warning is ignored. Probably caused by device switch.";
      }
    }
  }
  last_playout_time_ = now;
  if (fine_audio_buffer_ && buffer.mDataByteSize) {
    // The fill never goes past the buffer's own size, whatever the unit's format says.
    fine_audio_buffer_->GetPlayoutData(static_cast<int8_t*>(buffer.mData), buffer.mDataByteSize);
  }
  return 0;
}

void AudioDeviceIOS::UpdateMediaVolume() {
  const bool first = !media_volume_adjusted_;
  // Set on the first call whether or not the volume is raised, so the threshold below gets a
  // single chance per device.
  media_volume_adjusted_ = true;
  const int threshold = config_.min_volume_threshold;
  auto session = RTCAudioSession::sharedInstance();
  const bool voice_chat = session->mode() == plat::kAudioSessionModeVoiceChat;
  const float volume = session->outputVolume();
  int target;
  if (first && threshold >= 1 && threshold <= 10 && !voice_chat &&
      volume < static_cast<float>(threshold) * 0.1f) {
    // The threshold is in tenths: 5 with a volume of 0.3 leads to 0.5. Values outside 1 to 10
    // switch this branch off.
    target = threshold;
  } else if (config_.enable_volume_calibration && session->outputVolume() < 0.1f) {
    // Unlike the threshold, this can happen on later calls too. It does not repeat itself, because
    // a volume raised to 0.1 is no longer below 0.1.
    target = 1;
  } else {
    return;
  }
  RTC_LOG(LS_INFO) << "Update media volume to: " << target;
  // The blocks capture target by value and not the device, so they can run after the device is
  // gone.
  plat::DispatchQueue::Main()->Async([target] {
    plat::DispatchQueue::Main()->After(
        10, [target] { plat::setSystemOutputVolume(static_cast<float>(target) * 0.1f); });
  });
}

}  // namespace webrtc
