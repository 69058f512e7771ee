/*
 * Mixes 10 ms frames from several audio sources into one output frame. Each Mix call asks the
 * sources for their preferred rates, settles on one rate, pulls a frame from every source at that
 * rate, keeps the loudest up to a limit and adds them up. The sum is held in floats, so it may
 * exceed the 16-bit range until the limiter turns it down and it is rounded back. One lock covers
 * the source list and the working buffers, while the limiter carries its level and last gain from
 * one frame to the next.
 */
#include "audio/audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/common/signal_processing_library.h"

namespace lynx {

// Takes the lowest of the listed rates that reaches the highest preference, so no source loses
// bandwidth up to 48000 Hz: 16000 and 22050 give 32000, while 44100 gives 48000. Without sources
// there is no highest value to read, so 48000 is returned first.
int DefaultOutputRateCalculator::CalculateOutputRate(const int* preferred_rates,
                                                     size_t count) {
  if (count == 0) return 48000;
  int highest = *std::max_element(preferred_rates, preferred_rates + count);
  for (int rate : {8000, 16000, 32000}) {
    if (rate >= highest) return rate;
  }
  return 48000;
}

}  // namespace lynx

namespace webrtc {
namespace {

constexpr float kUnitGainLevel = 30057.297f;
constexpr float kFullLimitLevel = 36766.30078125f;
constexpr int kCurvePoints = 32;
// The three tables belong together by index: from kCurveX[p] on, the gain is the line kCurveM[p] *
// level + kCurveQ[p]. The lines meet the fixed ends of the curve, with 1.0 at 30057.297 and about
// 0.891, which is 32768 / 36766.3, at the top. Changing one table alone would make the gain jump.
constexpr float kCurveX[kCurvePoints] = {
    30057.297f, 30148.986f, 30240.676f, 30424.053f, 30607.43f,  30790.807f, 30974.184f,
    31157.56f,  31340.94f,  31524.316f, 31707.693f, 31891.07f,  32074.447f, 32257.824f,
    32441.201f, 32624.58f,  32807.957f, 32991.332f, 33174.71f,  33358.09f,  33541.465f,
    33724.844f, 33819.535f, 34009.54f,  34200.06f,  34389.816f, 34674.49f,  35054.375f,
    35434.863f, 35814.816f, 36195.168f, 36575.03f};
constexpr float kCurveM[kCurvePoints] = {
    -3.5152357e-07f, -1.0502516e-06f, -2.0852137e-06f, -3.4430047e-06f, -4.7738495e-06f,
    -6.077376e-06f,  -7.353258e-06f,  -8.60122e-06f,   -9.821013e-06f,  -1.1012434e-05f,
    -1.2175326e-05f, -1.3309569e-05f, -1.4415075e-05f, -1.5491793e-05f, -1.6539707e-05f,
    -1.7558828e-05f, -1.8549184e-05f, -1.9510868e-05f, -2.044398e-05f,  -2.1348627e-05f,
    -2.222497e-05f,  -2.2653747e-05f, -2.242571e-05f,  -2.220122e-05f,  -2.198021e-05f,
    -2.1762602e-05f, -2.1337317e-05f, -2.092482e-05f,  -2.0524596e-05f, -2.0136154e-05f,
    -1.975903e-05f,  -1.9392779e-05f};
constexpr float kCurveQ[kCurvePoints] = {
    1.0105659f, 1.0316318f, 1.0629297f, 1.1042392f, 1.144973f,  1.1851096f, 1.224629f,
    1.2635125f, 1.301742f,  1.3393006f, 1.3761733f, 1.4123455f, 1.447804f,  1.4825366f,
    1.5165322f, 1.5497806f, 1.5822722f, 1.6139994f, 1.644955f,  1.6751324f, 1.7045262f,
    1.7189866f, 1.7112745f, 1.7036397f, 1.6960812f, 1.6885977f, 1.6738511f, 1.6593913f,
    1.6452094f, 1.6312975f, 1.6176474f, 1.6042517f};

// The two factors add up to 1, so a steady level stays where it is and a falling one sinks slowly.
constexpr float kDecay = 0.9998849f;
constexpr float kDecayInput = 0.00011509657f;

// Rounds halves away from zero, as the cast cuts off the fraction: 2.5 gives 3 and -2.5 gives -3.
// The limits are tested first because casting a value outside the 16-bit range is undefined.
int16_t FloatToS16Rounded(float v) {
  if (v > 0) {
    if (v >= 32766.5f) return 32767;
    return static_cast<int16_t>(v + 0.5f);
  }
  if (v <= -32767.5f) return -32768;
  return static_cast<int16_t>(v - 0.5f);
}

}  // namespace

FixedGainLimiter::FixedGainLimiter(int sample_rate_hz) { SetSampleRate(sample_rate_hz); }

// Leaves the level and the last gain alone, so it can be called before every frame without an
// audible jump.
void FixedGainLimiter::SetSampleRate(int sample_rate_hz) {
  samples_per_frame_ = std::min(sample_rate_hz / 100, kMaxSamples);
  samples_per_sub_frame_ = samples_per_frame_ / kSubFrames;
}

float FixedGainLimiter::GainCurve(float level) {
  if (level <= kUnitGainLevel) return 1.0f;
  // Above the table the gain brings the peak to exactly 32768: a level of 40000 gets 0.8192.
  if (level >= kFullLimitLevel) return 32768.0f / level;
  int p = 1;
  while (p < kCurvePoints && kCurveX[p] < level) ++p;
  return kCurveM[p - 1] * level + kCurveQ[p - 1];
}

void FixedGainLimiter::Process(float* const* channels, size_t num_channels) {
  const int n = samples_per_sub_frame_;
  // With fewer samples than sub-frames there is nothing to measure, and n is a divisor further
  // down.
  if (n <= 0) return;
  float envelope[kSubFrames];
  for (int k = 0; k < kSubFrames; ++k) {
    float peak = 0.0f;
    // The peak is taken over all channels, so they share one gain and the balance between them is
    // kept.
    for (size_t c = 0; c < num_channels; ++c) {
      const float* x = channels[c] + k * n;
      for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
    }
    envelope[k] = peak;
  }
  // Looks one sub-frame ahead, so the gain is already falling when a peak arrives. Going forward
  // limits this to one step: peaks 1, 2, 9 become 2, 9, 9.
  for (int k = 0; k < kSubFrames - 1; ++k) {
    if (envelope[k] < envelope[k + 1]) envelope[k] = envelope[k + 1];
  }
  for (int k = 0; k < kSubFrames; ++k) {
    // A rise is followed at once, a fall only slowly, which keeps the gain from pumping between
    // peaks.
    if (envelope[k] > filter_state_level_) {
      filter_state_level_ = envelope[k];
    } else {
      filter_state_level_ = filter_state_level_ * kDecay + envelope[k] * kDecayInput;
    }
    envelope[k] = filter_state_level_;
  }

  // Entries k and k + 1 are the gains at the two ends of sub-frame k. The first is the end of the
  // previous frame, so the gain runs on without a step.
  scaling_factors_[0] = last_scaling_factor_;
  for (int k = 0; k < kSubFrames; ++k) scaling_factors_[k + 1] = GainCurve(envelope[k]);

  int first = 0;
  // A peak in the first sub-frame could not be seen from the previous frame, so the gain has to
  // drop fast here. The eighth power does that: halfway through, 0.5^8 or 0.4 percent of the
  // difference is left.
  if (scaling_factors_[0] > scaling_factors_[1]) {
    const float diff = scaling_factors_[0] - scaling_factors_[1];
    for (int i = 0; i < n; ++i) {
      float t = 1.0f - static_cast<float>(i) / static_cast<float>(n);
      float t2 = t * t;
      float t4 = t2 * t2;
      per_sample_scaling_factors_[i] = t4 * t4 * diff + scaling_factors_[1];
    }
    first = 1;
  }
  for (int k = first; k < kSubFrames; ++k) {
    const float step = (scaling_factors_[k + 1] - scaling_factors_[k]) / static_cast<float>(n);
    for (int j = 0; j < n; ++j) {
      per_sample_scaling_factors_[k * n + j] = scaling_factors_[k] + static_cast<float>(j) * step;
    }
  }

  const int total = n * kSubFrames;
  for (size_t c = 0; c < num_channels; ++c) {
    float* x = channels[c];
    for (int i = 0; i < total; ++i) {
      // Catches samples that still lie outside the 16-bit range while the gain is on its way down.
      x[i] = std::clamp(x[i] * per_sample_scaling_factors_[i], -32768.0f, 32767.0f);
    }
  }
  last_scaling_factor_ = scaling_factors_[kSubFrames];
}

std::shared_ptr<AudioMixerImpl> AudioMixerImpl::Create(
    std::unique_ptr<lynx::OutputRateCalculator> calculator, bool use_limiter,
    int max_mixed_sources) {
  return std::make_shared<AudioMixerImpl>(std::move(calculator), use_limiter,
                                          max_mixed_sources);
}

AudioMixerImpl::AudioMixerImpl(std::unique_ptr<lynx::OutputRateCalculator> calculator,
                               bool use_limiter, int max_mixed_sources)
    : max_mixed_sources_(max_mixed_sources),
      calculator_(std::move(calculator)),
      limiter_(48000),
      use_limiter_(use_limiter) {
  // A negative limit counts as zero; cast directly to size_t it would become a huge reservation.
  const size_t room = static_cast<size_t>(std::max(max_mixed_sources, 0));
  sources_.reserve(room);
  frames_to_mix_.reserve(room);
  entries_.reserve(room);
  ramp_list_.reserve(room);
  preferred_rates_.reserve(room);
  WebRtcSpl_Init();
}

AudioMixerImpl::~AudioMixerImpl() = default;

bool AudioMixerImpl::AddSource(Source* source) {
  std::lock_guard<std::mutex> hold(lock_);
  sources_.push_back(std::make_unique<SourceStatus>(source));
  const size_t n = sources_.size();
  // Grows the lists used while mixing here, so that filling them in Mix needs no allocation.
  frames_to_mix_.reserve(n);
  entries_.reserve(n);
  ramp_list_.reserve(n);
  preferred_rates_.reserve(n);
  return true;
}

// Waits for a running Mix through the lock. A source that isn't in the list is ignored, and one
// added twice loses one entry per call.
void AudioMixerImpl::RemoveSource(Source* source) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [source](const auto& s) { return s->source == source; });
  if (it != sources_.end()) sources_.erase(it);
}

void AudioMixerImpl::Ramp(float start_gain, float target_gain, AudioFrame* frame) {
  // With equal gains the samples stay untouched, so a source that keeps its gain isn't altered by
  // the conversion to float and back.
  if (start_gain == target_gain || frame->muted() || frame->samples_per_channel_ == 0) return;
  const size_t n = frame->samples_per_channel_;
  const size_t channels = frame->num_channels_;
  const float step = (target_gain - start_gain) / static_cast<float>(n);
  int16_t* data = frame->mutable_data();
  for (size_t i = 0; i < n && i * channels < AudioFrame::kMaxDataSizeSamples; ++i) {
    // The target itself is reached where the next frame starts: from 0 to 1 over 480 samples,
    // sample 240 gets 0.5 and the last one 479/480.
    const float gain = start_gain + static_cast<float>(i) * step;
    for (size_t c = 0; c < channels && i * channels + c < AudioFrame::kMaxDataSizeSamples;
         ++c) {
      int16_t& s = data[i * channels + c];
      s = static_cast<int16_t>(gain * static_cast<float>(s));
    }
  }
}

void AudioMixerImpl::GatherFrames(int rate) {
  entries_.clear();
  frames_to_mix_.clear();
  ramp_list_.clear();
  for (auto& status : sources_) {
    // Every source is pulled on each call, including those that don't make it into the mix, so
    // none of them falls behind.
    const auto info = status->source->GetAudioFrameWithInfo(rate, &status->frame);
    if (info == Source::AudioFrameInfo::kError) continue;
    const bool muted = info == Source::AudioFrameInfo::kMuted;
    uint32_t level = 0;
    // A frame flagged as muted by itself keeps level 0, so it ranks last among the sources that
    // didn't report kMuted.
    if (!muted && !status->frame.muted()) {
      const size_t len =
          std::min(status->frame.samples_per_channel_, AudioFrame::kMaxDataSizeSamples);
      level = static_cast<uint16_t>(WebRtcSpl_MaxAbsValueW16(status->frame.data(), len));
    }
    entries_.push_back({status.get(), &status->frame, muted, level});
  }
  // Audible sources come first, loudest at the front, so the budget below goes to them. With a
  // limit of 3, levels 500, 9000, 100 and 3000 leave out the 100.
  std::sort(entries_.begin(), entries_.end(), [](const SourceEntry& a, const SourceEntry& b) {
    if (a.muted != b.muted) return !a.muted;
    return a.level > b.level;
  });
  int budget = max_mixed_sources_;
  for (auto& entry : entries_) {
    if (entry.muted) {
      entry.status->mixed = false;
    } else if (budget > 0) {
      frames_to_mix_.push_back(entry.frame);
      ramp_list_.push_back(entry.status);
      entry.status->mixed = true;
      --budget;
    } else {
      entry.status->mixed = false;
    }
  }
  for (SourceStatus* status : ramp_list_) {
    const float target = status->mixed ? 1.0f : 0.0f;
    // The gain kept in the status is where the last ramp ended, so a source starting below 1 fades
    // in over one frame.
    Ramp(status->gain, target, &status->frame);
    status->gain = target;
  }
}

void AudioMixerImpl::Combine(size_t channels, int rate, size_t source_count,
                             AudioFrame* output) {
  output->timestamp_ = 0xFFFFFFFFu;
  output->samples_per_channel_ = static_cast<size_t>(rate / 100);
  output->sample_rate_hz_ = rate;
  output->num_channels_ = channels;
  output->speech_type_ = AudioFrame::kNormalSpeech;
  output->vad_activity_ = AudioFrame::kVadActive;
  // Starts out silent, so the output is valid even if no source delivered anything.
  output->Mute();

  // Converts in place, which is harmless since the source fills its frame again on the next pull.
  for (AudioFrame* frame : frames_to_mix_) {
    if (channels == 2 && frame->num_channels_ == 1) {
      AudioFrameOperations::MonoToStereo(frame);
    } else if (channels == 1 && frame->num_channels_ == 2) {
      AudioFrameOperations::StereoToMono(frame);
    }
  }

  // This counts the registered sources, not the chosen frames. A single source is copied as it is,
  // without sum or limiter; two sources with one of them silent still take the long way.
  if (source_count <= 1) {
    if (frames_to_mix_.empty()) return;
    const AudioFrame* first = frames_to_mix_.front();
    const size_t count = std::min(first->samples_per_channel_ * first->num_channels_,
                                  AudioFrame::kMaxDataSizeSamples);
    std::memcpy(output->mutable_data(), first->data(), count * sizeof(int16_t));
    return;
  }

  const size_t mix_channels = std::min(channels, kMaxChannels);
  const size_t n = std::min(static_cast<size_t>(rate / 100), kMaxSamplesPerChannel);
  std::memset(mixing_buffer_, 0, sizeof(mixing_buffer_));
  for (const AudioFrame* frame : frames_to_mix_) {
    if (frame->muted()) continue;
    const int16_t* data = frame->data();
    const size_t fc = frame->num_channels_;
    for (size_t k = 0; k < mix_channels && k < fc; ++k) {
      for (size_t i = 0; i < n && i * fc + k < AudioFrame::kMaxDataSizeSamples; ++i) {
        // Floats hold sums beyond 16 bits: 30000 + 20000 stays 50000, which the limiter then
        // scales instead of clipping.
        mixing_buffer_[k][i] += static_cast<float>(data[i * fc + k]);
      }
    }
  }
  if (use_limiter_) {
    // The rate is derived from the capped n, so the limiter works on no more samples than were
    // summed.
    limiter_.SetSampleRate(static_cast<int>(n) * 100);
    float* planes[kMaxChannels];
    for (size_t k = 0; k < kMaxChannels; ++k) planes[k] = mixing_buffer_[k];
    limiter_.Process(planes, mix_channels);
  }
  int16_t* out = output->mutable_data();
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < mix_channels; ++k) {
      if (i * mix_channels + k < AudioFrame::kMaxDataSizeSamples) {
        // Interleaves the channels again. Without the limiter, this conversion is what clips sums
        // that are too large.
        out[i * mix_channels + k] = FloatToS16Rounded(mixing_buffer_[k][i]);
      }
    }
  }
}

void AudioMixerImpl::Mix(size_t number_of_channels, AudioFrame* output) {
  // Held while the sources are called, so a source must not add or remove sources from its
  // callbacks: the mutex isn't recursive.
  std::lock_guard<std::mutex> hold(lock_);
  preferred_rates_.clear();
  for (auto& status : sources_) preferred_rates_.push_back(status->source->PreferredSampleRate());
  // Fixed before any frame is pulled, because samples can be added index by index only if all
  // frames have the same rate.
  const int rate = calculator_->CalculateOutputRate(preferred_rates_.data(),
                                                    preferred_rates_.size());
  GatherFrames(rate);
  Combine(number_of_channels, rate, sources_.size(), output);
}

}  // namespace webrtc
