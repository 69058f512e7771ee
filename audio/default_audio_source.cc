/*
 * Buffers pushed 16-bit audio in a ring and hands it out in 10 ms frames, with a smoothed volume
 * applied. Incoming blocks in another format are converted to the source's own rate and channel
 * count before they are stored, so the ring holds a single format. The mixer callback takes one
 * frame per call and reports an error while too little is stored. Pausing stops the intake, and
 * the next mixer call then empties the ring.
 */
#include "audio/default_audio_source.h"

#include <algorithm>
#include <cstring>

#include "foundation/rtc_base/logging.h"

namespace audio_process {
namespace {

constexpr char kTag[] = "AudioSource";
// Puts rtc:: before the severity, so callers write just LS_INFO; as a macro it records the file
// and line of the call.
#define SRC_LOG(sev, ...) ::LogPrintf(rtc::sev, kTag, __FILE__, __LINE__, __VA_ARGS__)

// Indexed by volume 0 to 10. ApplyVolume shifts the product right by 9, so 512 leaves samples
// unchanged and 256 halves them.
constexpr uint16_t kVolumeTable[11] = {0, 128, 256, 386, 512, 600, 884, 963, 1224, 1500, 2048};

}  // namespace

AudioSource::AudioSource(int32_t type, int32_t source_id, int32_t sample_rate, int32_t channels)
    : type_(type), source_id_(source_id), sample_rate_(sample_rate), channels_(channels) {}

void AudioSource::SetDenoise(bool) {}
bool AudioSource::IsDenoiseOn() { return false; }
int32_t AudioSource::SetVoiceChangerPreMode(int32_t) { return 0; }
int32_t AudioSource::SetVoiceReverbPreMode(int32_t) { return 0; }
int32_t AudioSource::SetBeautifyPreMode(int32_t) { return 0; }

void AudioSource::ProcessFrame(webrtc::AudioFrame* frame) { ApplyVolume(frame); }

void AudioSource::SetVolume(int32_t volume) {
  volume_index_ = std::clamp(volume, 0, 10);
  // Gains above the cap would climb every frame and snap back at its end.
  target_gain_ = std::min(kVolumeTable[volume_index_], kMaxGain);
}

void AudioSource::ApplyVolume(webrtc::AudioFrame* frame) {
  // A negative index, which SetVolume never stores, leaves the frame as it is.
  if (volume_index_ < 0 || frame->muted()) return;
  const size_t count = std::min(frame->samples_per_channel_ * frame->num_channels_,
                                webrtc::AudioFrame::kMaxDataSizeSamples);
  int16_t* data = frame->mutable_data();
  int gain = current_gain_;
  for (size_t i = 0; i < count; ++i) {
    // The gain moves one step per sample to avoid audible jumps: 512 to 600 takes 88 samples, or
    // 44 sample frames in stereo.
    if (gain < target_gain_) {
      ++gain;
    } else if (gain > target_gain_) {
      --gain;
    }
    // The clamp prevents wrap-around: 30000 at gain 600 gives 35156 and is stored as 32767.
    data[i] = static_cast<int16_t>(std::clamp((gain * data[i]) >> 9, -32768, 32767));
  }
  // Kept for the next frame, so a ramp longer than one frame continues where it stopped.
  current_gain_ = static_cast<uint16_t>(std::min(gain, int{kMaxGain}));
}

// Sizes count samples over all channels: 48000 Hz stereo gives 480 per channel and 960 per frame.
DefaultAudioSource::DefaultAudioSource(int32_t type, int32_t source_id, int32_t sample_rate,
                                       int32_t channels, int32_t buffer_factor)
    : AudioSource(type, source_id, sample_rate, channels),
      samples_per_channel_(static_cast<size_t>(sample_rate / 100)),
      samples_per_frame_(static_cast<size_t>(sample_rate / 100) *
                         static_cast<size_t>(channels)) {
  ring_ = ringbuf_create(static_cast<size_t>(buffer_factor) * static_cast<size_t>(channels) * 1024,
                         sizeof(int16_t));
}

DefaultAudioSource::~DefaultAudioSource() { ringbuf_free(ring_); }

size_t DefaultAudioSource::stored_samples() const {
  return ring_ ? ringbuf_available_read(ring_) : 0;
}

void DefaultAudioSource::DropStored() {
  // ringbuf_init also zeroes the storage, work that is skipped when nothing is stored.
  if (stored_samples() > 0) ringbuf_init(ring_);
}

// The comparison is strict: for 48000 Hz stereo it turns true at 961 stored samples, not at 960.
bool DefaultAudioSource::HasFullFrame() const { return stored_samples() > samples_per_frame_; }

void DefaultAudioSource::SetPaused(bool paused) {
  paused_ = paused;
  SRC_LOG(LS_INFO, "audio source puase %d ssrc %d", paused ? 1 : 0, source_id_);
}

// Stores a block of 16-bit samples, converted first if its format differs. What happens when the
// ring lacks room depends on keeps_what_fits_: the whole block is dropped, or its front is kept.
void DefaultAudioSource::PushFrame(const void* data, size_t bytes, int32_t sample_rate,
                                   int32_t channels) {
  if (paused_ || ring_ == nullptr) return;
  has_data_ = true;
  const int16_t* samples = static_cast<const int16_t*>(data);
  size_t count = bytes / 2;
  if (sample_rate != sample_rate_ || channels != channels_) {
    // A rate below 100 would make the 10 ms piece 0 samples long, and the loop below would never
    // advance.
    if (channels <= 0 || sample_rate < 100) {
      SRC_LOG(LS_ERROR, "audio frame format invalid, rate %d channel %d ssrc %d", sample_rate,
              channels, source_id_);
      return;
    }
    // The resampler is rebuilt only when the input format changes, so it otherwise carries on from
    // block to block.
    if (sample_rate != input_rate_ || channels != input_channels_) {
      scratch_.assign(kScratchSamples, 0);
      converted_.reserve(kScratchSamples);
      resampler_ = std::make_unique<FrameResampler>(sample_rate, sample_rate_, channels);
      input_rate_ = sample_rate;
      input_channels_ = channels;
      SRC_LOG(LS_WARNING,
              "audio frame resample: record input frame sample form %d to %d, channel from %d "
              "to %d",
              sample_rate, sample_rate_, channels, channels_);
    }
    // Pieces of at most 10 ms keep every conversion inside the scratch,
    // whatever the size of the incoming frame.
    const size_t in_channels = static_cast<size_t>(channels);
    const size_t piece = static_cast<size_t>(sample_rate / 100) * in_channels;
    // Cuts an incomplete sample frame off the end, so that each piece holds whole frames. For
    // 44100 Hz stereo a piece is 882 samples, and a block of 2000 is converted as 882, 882 and
    // 236.
    count -= count % in_channels;
    converted_.clear();
    for (size_t offset = 0; offset < count; offset += piece) {
      const size_t n = std::min(piece, count - offset);
      uint32_t produced = 0;
      // Pieces are collected in converted_ first, so a failure in a later one discards the block
      // without leaving part of it in the ring.
      if (resampler_->Process(samples + offset, static_cast<int>(n), scratch_.data(),
                              static_cast<int>(scratch_.size()), channels_, produced) != 0) {
        SRC_LOG(LS_ERROR, "audio frame resample failed, %d samples ssrc %d",
                static_cast<int>(n), source_id_);
        return;
      }
      converted_.insert(converted_.end(), scratch_.begin(), scratch_.begin() + produced);
    }
    samples = converted_.data();
    count = converted_.size();
  }
  const size_t room = ringbuf_available_write(ring_);
  if (room < count) {
    if (!keeps_what_fits_) {
      SRC_LOG(LS_WARNING, "audio buffer is full ssrc %d", source_id_);
      return;
    }
    // Whole sample frames of the front of the block fit; its end, the sound
    // furthest ahead, is what is dropped.
    const size_t frame = static_cast<size_t>(channels_);
    // With 101 free places in stereo, 100 are used; an odd count would swap left and right for
    // everything stored later.
    const size_t kept = room - room % frame;
    // Samples to frames to milliseconds: 960 stereo samples at 48000 Hz are 480 frames, or 10 ms.
    const size_t dropped_ms = (count - kept) / frame * 1000 / static_cast<size_t>(sample_rate_);
    const size_t held_ms = stored_samples() / frame * 1000 / static_cast<size_t>(sample_rate_);
    SRC_LOG(LS_WARNING,
            "audio buffer is full ssrc %d, %d ms of sound dropped (%d samples), %d ms held",
            source_id_, static_cast<int>(dropped_ms), static_cast<int>(count - kept),
            static_cast<int>(held_ms));
    count = kept;
    if (count == 0) return;
  }
  ringbuf_write(ring_, samples, count);
}

webrtc::AudioMixer::Source::AudioFrameInfo DefaultAudioSource::GetAudioFrameWithInfo(
    int, webrtc::AudioFrame* frame) {
  if (!paused_ && has_data_) {
    if (stored_samples() < samples_per_frame_) {
      SRC_LOG(LS_WARNING, "audio buffer is empty ssrc %d", source_id_);
      return AudioFrameInfo::kError;
    }
    ReadFrame(frame);
    // The frame has already been taken from the ring, so a muted source keeps pace with the
    // incoming sound; volume and callback are skipped.
    if (muted_) return AudioFrameInfo::kMuted;
    ProcessFrame(frame);
    if (callback_ != nullptr) callback_->OnSourceFrame(source_id_, frame);
    return AudioFrameInfo::kNormal;
  }
  // Reached while paused or before the first push. Clearing the ring keeps old sound from being
  // played after a resume.
  if (stored_samples() > 0) ringbuf_init(ring_);
  return AudioFrameInfo::kError;
}

// The caller has checked that a full frame is stored, so the count returned by the ring is not
// examined here.
void DefaultAudioSource::ReadFrame(webrtc::AudioFrame* frame) {
  frame->samples_per_channel_ = samples_per_channel_;
  frame->num_channels_ = static_cast<size_t>(channels_);
  frame->sample_rate_hz_ = sample_rate_;
  int16_t* data = frame->mutable_data();
  ringbuf_read(ring_, nullptr, data,
               std::min(samples_per_frame_, webrtc::AudioFrame::kMaxDataSizeSamples));
}

}  // namespace audio_process
