/*
 * Checks the mixer through its public interface with synthetic sources, then the channel
 * conversions of AudioFrameOperations on frames and on plain arrays. The mixer tests add
 * ToneSource objects to a fresh mixer, call Mix for as many ticks as the fade-in and the limiter
 * need, and compare the resulting samples with values worked out by hand. Replaced global
 * allocation functions count heap requests while a flag is set, which lets one test check that
 * mixing does not allocate. That flag acts on the whole process, so it is raised only around the
 * calls being measured.
 */
#include "audio/audio_mixer.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

namespace {
// Counting is off by default, so allocations by the test framework and by test setup do not reach
// the counter.
std::atomic<bool> g_count_allocations{false};
std::atomic<int> g_allocations{0};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the allocation function for the whole test binary, so containers used inside the mixer
// are counted too. A request for 0 bytes becomes 1, because malloc(0) may return null, which would
// be taken for exhausted memory and throw.
void* operator new(size_t size) {
  if (g_count_allocations.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
// Memory from the operator new above comes from malloc, so both delete forms have to give it back
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace webrtc {
namespace {

using Info = AudioMixer::Source::AudioFrameInfo;

// A source that hands out a fixed waveform at its own rate and channel count.
class ToneSource : public AudioMixer::Source {
 public:
  ToneSource(int rate, size_t channels, int16_t level, Info info = Info::kNormal)
      : rate_(rate), channels_(channels), level_(level), info_(info) {}
  // The requested rate is ignored: the frame carries the source's own rate, and conversion is left
  // to the mixer. One tick holds rate / 100 samples per channel, so 48000 gives 480 and 8000 gives
  // 80. Samples are written even when the answer is muted or error.
  Info GetAudioFrameWithInfo(int, AudioFrame* frame) override {
    ++pulls_;
    frame->sample_rate_hz_ = rate_;
    frame->num_channels_ = channels_;
    frame->samples_per_channel_ = static_cast<size_t>(rate_ / 100);
    int16_t* d = frame->mutable_data();
    for (size_t i = 0; i < frame->samples_per_channel_; ++i) {
      for (size_t c = 0; c < channels_; ++c) {
        // Samples are interleaved: in stereo, sample 3 of channel 1 lands at index 3 * 2 + 1 = 7.
        d[i * channels_ + c] = static_cast<int16_t>(value_for_channel ? value_for_channel(c, i)
                                                                      : level_);
      }
    }
    return info_;
  }
  // Sources share the number 0, so tests with several of them need a mixer that does not tell
  // sources apart by it.
  int Ssrc() const override { return 0; }
  int PreferredSampleRate() const override { return rate_; }

  // When set, this takes the place of level_. It is a plain function pointer, so only lambdas
  // without captures fit, and its sample index starts at 0 again in each frame.
  int (*value_for_channel)(size_t, size_t) = nullptr;
  int rate_;
  size_t channels_;
  int16_t level_;
  Info info_;
  int pulls_ = 0;
};

// The limiter is on and at most 3 sources are mixed per tick; the test with four loud sources
// depends on that 3.
std::shared_ptr<AudioMixerImpl> NewMixer() {
  return AudioMixerImpl::Create(std::make_unique<lynx::DefaultOutputRateCalculator>(), true, 3);
}

// Mixes until every source has been faded in (second frame onwards).
void MixTwice(AudioMixerImpl& mixer, size_t channels, AudioFrame& out) {
  // The first call ramps a new source from gain 0 towards 1, so its samples are not at their level
  // yet. The second overwrites the output with a frame at unit gain.
  mixer.Mix(channels, &out);
  mixer.Mix(channels, &out);
}

TEST(AudioMixerTest, Scenarios) {
  {
    SCOPED_TRACE("no source: muted 48 kHz frame of 480 samples");
    auto mixer = NewMixer();
    AudioFrame out;
    mixer->Mix(2, &out);
    EXPECT_TRUE(out.muted());
    EXPECT_EQ(out.sample_rate_hz_, 48000);
    EXPECT_EQ(out.samples_per_channel_, 480u);
    EXPECT_EQ(out.num_channels_, 2u);
  }
  {
    SCOPED_TRACE("one source: copied, unlimited even when clipping");
    auto mixer = NewMixer();
    ToneSource s(48000, 1, 32767);
    mixer->AddSource(&s);
    AudioFrame out;
    MixTwice(*mixer, 1, out);
    ASSERT_FALSE(out.muted());
    for (size_t i = 0; i < 480; ++i) ASSERT_EQ(out.data()[i], 32767);
  }
  {
    SCOPED_TRACE("two sources, one muted: float path with the limiter");
    auto mixer = NewMixer();
    ToneSource loud(48000, 1, 32767);
    ToneSource quiet(48000, 1, 1000, Info::kMuted);
    mixer->AddSource(&loud);
    mixer->AddSource(&quiet);
    AudioFrame out;
    // Fifty ticks are half a second of audio, long enough for the fade-in to be over and the
    // limiter gain to settle before the last frame is examined.
    for (int i = 0; i < 50; ++i) mixer->Mix(1, &out);
    // The limiter pulls a full-scale level down to 32768 / 32767 of the curve
    // segment: below the unlimited 32767.
    EXPECT_LT(out.data()[479], 32767);
    EXPECT_GT(out.data()[479], 29000);
  }
  {
    SCOPED_TRACE("four loud sources: the lowest peak is left out");
    auto mixer = NewMixer();
    ToneSource a(48000, 1, 7000), b(48000, 1, 6000), c(48000, 1, 5000), d(48000, 1, 100);
    // The quietest source is added first, so a mixer that simply kept the first three would fail.
    // The expected sum is 7000 + 6000 + 5000 = 18000, low enough for the limiter to leave it
    // unchanged.
    for (auto* s : {&d, &a, &b, &c}) mixer->AddSource(s);
    AudioFrame out;
    MixTwice(*mixer, 1, out);
    EXPECT_EQ(out.data()[100], 18000);
  }
  {
    SCOPED_TRACE("first mixed frame fades in linearly, unit gain after");
    auto mixer = NewMixer();
    ToneSource s(48000, 1, 32767);
    ToneSource silent(48000, 1, 0, Info::kMuted);
    mixer->AddSource(&s);
    AudioFrame out;
    mixer->Mix(1, &out);
    // The gain at sample i is i / 480 and the cast drops the fraction: i = 37 gives about 2525.8,
    // stored as 2525. Steps of 37 test 13 points along the ramp.
    for (size_t i = 0; i < 480; i += 37) {
      EXPECT_EQ(out.data()[i], static_cast<int16_t>(32767.0f * (static_cast<float>(i) / 480.0f)))
          << i;
    }
    mixer->Mix(1, &out);
    EXPECT_EQ(out.data()[0], 32767);
    EXPECT_EQ(out.data()[479], 32767);
  }
  {
    SCOPED_TRACE("sustained level 40000 scaled by 32768/40000");
    auto mixer = NewMixer();
    ToneSource a(48000, 1, 20000), b(48000, 1, 20000);
    mixer->AddSource(&a);
    mixer->AddSource(&b);
    AudioFrame out;
    for (int i = 0; i < 20; ++i) mixer->Mix(1, &out);
    // The gain is 32768 / 40000 = 0.8192, which brings 40000 to 32768. That is one above the
    // int16_t maximum, so the stored sample is 32767.
    for (size_t i = 0; i < 480; ++i) ASSERT_EQ(out.data()[i], 32767) << i;
    EXPECT_NEAR(FixedGainLimiter::GainCurve(40000.0f) * 40000.0f, 32768.0f, 0.01f);
  }
}

TEST(AudioMixerTest, SustainedOverloadOfSineNeverExceedsFullScale) {
  auto mixer = NewMixer();
  ToneSource a(48000, 1, 0), b(48000, 1, 0);
  // Two 1 kHz sines of amplitude 20000 each: summed peak 40000.
  a.value_for_channel = [](size_t, size_t i) {
    // One period is 48 samples, so a frame holds exactly 10 of them. The wave therefore continues
    // without a jump although the index restarts in each frame.
    return static_cast<int>(20000.0 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000));
  };
  b.value_for_channel = a.value_for_channel;
  mixer->AddSource(&a);
  mixer->AddSource(&b);
  AudioFrame out;
  int high = 0;
  int low = 0;
  for (int f = 0; f < 30; ++f) {
    mixer->Mix(1, &out);
    // The first five frames contain the fade-in and the settling of the limiter, so they say
    // nothing about the steady gain.
    if (f < 5) continue;
    for (size_t i = 0; i < 480; ++i) {
      high = std::max(high, int{out.data()[i]});
      low = std::min(low, int{out.data()[i]});
    }
  }
  // Peak of the sum is 40000; steady-state gain 32768 / 40000 brings it to
  // full scale and not beyond.
  EXPECT_GE(high, 32700);
  EXPECT_LE(low, -32700);
}

TEST(AudioMixerTest, RatesAndChannels) {
  struct Case {
    std::vector<int> rates;
    int expected;
  } cases[] = {{{44100}, 48000}, {{8000, 16000}, 16000}, {{8000}, 8000},
               {{32000, 8000}, 32000}, {{}, 48000}};
  for (const auto& c : cases) {
    lynx::DefaultOutputRateCalculator calc;
    // For the empty list data() may be null, so the calculator has to go by the count. 44100 is
    // not an output rate and moves up to 48000.
    EXPECT_EQ(calc.CalculateOutputRate(c.rates.data(), c.rates.size()), c.expected);
  }
  {
    auto mixer = NewMixer();
    ToneSource a(8000, 1, 10), b(16000, 1, 10);
    mixer->AddSource(&a);
    mixer->AddSource(&b);
    AudioFrame out;
    mixer->Mix(1, &out);
    EXPECT_EQ(out.sample_rate_hz_, 16000);
    EXPECT_EQ(out.samples_per_channel_, 160u);
  }
  {
    SCOPED_TRACE("stereo asked for mono is averaged");
    auto mixer = NewMixer();
    ToneSource s(48000, 2, 0);
    s.value_for_channel = [](size_t c, size_t) { return c == 0 ? 1000 : 3001; };
    mixer->AddSource(&s);
    AudioFrame out;
    MixTwice(*mixer, 1, out);
    EXPECT_EQ(out.num_channels_, 1u);
    // The average (1000 + 3001) / 2 = 2000.5 is rounded down to 2000.
    EXPECT_EQ(out.data()[0], 2000);
    EXPECT_EQ(out.data()[479], 2000);
  }
  {
    SCOPED_TRACE("mono asked for stereo is duplicated");
    auto mixer = NewMixer();
    ToneSource s(48000, 1, 0);
    s.value_for_channel = [](size_t, size_t i) { return static_cast<int>(i); };
    mixer->AddSource(&s);
    AudioFrame out;
    MixTwice(*mixer, 2, out);
    EXPECT_EQ(out.num_channels_, 2u);
    for (size_t i = 0; i < 480; ++i) {
      ASSERT_EQ(out.data()[2 * i], static_cast<int16_t>(i));
      ASSERT_EQ(out.data()[2 * i + 1], static_cast<int16_t>(i));
    }
  }
  {
    SCOPED_TRACE("a source answering an error is left out of that tick");
    auto mixer = NewMixer();
    ToneSource good(48000, 1, 1000), bad(48000, 1, 5000, Info::kError);
    mixer->AddSource(&good);
    mixer->AddSource(&bad);
    AudioFrame out;
    MixTwice(*mixer, 1, out);
    EXPECT_EQ(out.data()[10], 1000);
    // Two pulls in two ticks show that an error does not drop the source: it is asked again on the
    // next tick.
    EXPECT_EQ(bad.pulls_, 2);
  }
  {
    SCOPED_TRACE("removing a source");
    auto mixer = NewMixer();
    ToneSource a(48000, 1, 1000), b(48000, 1, 500);
    mixer->AddSource(&a);
    mixer->AddSource(&b);
    mixer->RemoveSource(&a);
    // The second removal names a source that is no longer registered and must leave the remaining
    // one alone.
    mixer->RemoveSource(&a);
    AudioFrame out;
    MixTwice(*mixer, 1, out);
    EXPECT_EQ(out.data()[10], 500);
  }
}

TEST(AudioMixerTest, MixAllocatesNothing) {
  auto mixer = NewMixer();
  // Four sources exceed the limit of 3, and their rates and channel counts differ, so selection,
  // resampling and channel conversion all lie on the measured path.
  ToneSource a(48000, 2, 9000), b(48000, 1, 8000), c(16000, 2, 7000), d(48000, 1, 100);
  for (auto* s : {&a, &b, &c, &d}) mixer->AddSource(s);
  AudioFrame out;
  // A first tick outside the measurement absorbs whatever is set up on first use.
  mixer->Mix(2, &out);
  g_allocations = 0;
  g_count_allocations = true;
  // No expectation stands inside the counted loop, since the test framework may allocate as well.
  for (int i = 0; i < 100; ++i) mixer->Mix(2, &out);
  g_count_allocations = false;
  EXPECT_EQ(g_allocations.load(), 0);
}

TEST(AudioFrameOperationsTest, ChannelConversions) {
  // Only mono input whose doubled length fits is accepted: 1919 samples become 3838, while 1920
  // would become 3840 and are refused.
  struct Case {
    size_t channels;
    size_t samples;
    int mono_to_stereo;
  } cases[] = {{1, 480, 0}, {1, 1919, 0}, {1, 1920, -1}, {2, 480, -1}, {4, 10, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.samples);
    AudioFrame frame;
    frame.num_channels_ = c.channels;
    frame.samples_per_channel_ = c.samples;
    int16_t* d = frame.mutable_data();
    // Distinct neighbouring values reveal an in-place copy that runs forwards: writing the pair
    // for sample 0 would overwrite sample 1 before it was read.
    for (size_t i = 0; i < AudioFrame::kMaxDataSizeSamples; ++i) d[i] = static_cast<int16_t>(i);
    EXPECT_EQ(AudioFrameOperations::MonoToStereo(&frame), c.mono_to_stereo);
    if (c.mono_to_stereo == 0) {
      EXPECT_EQ(frame.num_channels_, 2u);
      for (size_t i = 0; i < c.samples; ++i) {
        ASSERT_EQ(frame.data()[2 * i], static_cast<int16_t>(i));
        ASSERT_EQ(frame.data()[2 * i + 1], static_cast<int16_t>(i));
      }
    } else {
      EXPECT_EQ(frame.num_channels_, c.channels);
      // The whole array is compared, so a refused call may not have changed even one sample.
      for (size_t i = 0; i < AudioFrame::kMaxDataSizeSamples; ++i) {
        ASSERT_EQ(frame.data()[i], static_cast<int16_t>(i));
      }
    }
  }
  AudioFrame stereo;
  stereo.num_channels_ = 2;
  stereo.samples_per_channel_ = 2;
  int16_t* d = stereo.mutable_data();
  d[0] = -3;
  d[1] = -4;
  d[2] = 32767;
  d[3] = 32767;
  // -3 and -4 average to -3.5 and round down to -4, where integer division would give -3. The sum
  // 32767 + 32767 = 65534 needs a type wider than int16_t.
  EXPECT_EQ(AudioFrameOperations::StereoToMono(&stereo), 0);
  EXPECT_EQ(stereo.num_channels_, 1u);
  EXPECT_EQ(stereo.data()[0], -4);
  EXPECT_EQ(stereo.data()[1], 32767);
  EXPECT_EQ(AudioFrameOperations::StereoToMono(&stereo), -1);
  EXPECT_EQ(stereo.num_channels_, 1u);
  EXPECT_EQ(stereo.data()[0], -4);
  EXPECT_EQ(stereo.data()[1], 32767);

  // A stereo frame longer than the array holds is refused untouched.
  AudioFrame too_long;
  too_long.num_channels_ = 2;
  too_long.samples_per_channel_ = 1921;
  too_long.mutable_data()[0] = 7;
  EXPECT_EQ(AudioFrameOperations::StereoToMono(&too_long), -1);
  EXPECT_EQ(too_long.num_channels_, 2u);
  EXPECT_EQ(too_long.data()[0], 7);

  // No samples are written to this frame, so it stays muted, and the conversions may change only
  // its channel count.
  AudioFrame muted;
  muted.num_channels_ = 1;
  muted.samples_per_channel_ = 480;
  EXPECT_EQ(AudioFrameOperations::MonoToStereo(&muted), 0);
  EXPECT_TRUE(muted.muted());
  EXPECT_EQ(muted.num_channels_, 2u);
  EXPECT_EQ(AudioFrameOperations::StereoToMono(&muted), 0);
  EXPECT_TRUE(muted.muted());
  EXPECT_EQ(muted.num_channels_, 1u);
}

// The array forms, writing into a destination guarded past its end; an
// empty expectation means nothing may be written.
TEST(AudioFrameOperationsTest, ArrayChannelConversions) {
  constexpr int16_t kGuard = 0x5A5A;
  struct Case {
    const char* name;
    size_t src_channels;
    size_t dst_channels;
    std::vector<int16_t> src;
    std::vector<int16_t> want;
  } cases[] = {
      {"4 -> 1", 4, 1, {100, 200, 300, 401}, {250}},
      {"4 -> 1 rounds down", 4, 1, {-1, -1, -1, -2, 32767, 32767, 32767, 32767}, {-2, 32767}},
      {"4 -> 2", 4, 2, {100, 201, -3, -4, -32768, -32768, 1, 2}, {150, -4, -32768, 1}},
      {"2 -> 1", 2, 1, {-3, -4, 32767, 32767, 5, 6}, {-4, 32767, 5}},
      {"2 -> 2", 2, 2, {1, 2, 3, 4}, {}},
      {"4 -> 3", 4, 3, {1, 2, 3, 4}, {}},
      {"1 -> 2", 1, 2, {1, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.src.size() / c.src_channels;
    // Room for four channels plus 4 guard values: 8 input samples in 4 channels give n = 2 and 12
    // elements, so writes past the expected output are noticed.
    std::vector<int16_t> dst(n * 4 + 4, kGuard);
    AudioFrameOperations::DownmixChannels(c.src.data(), c.src_channels, n, c.dst_channels,
                                          dst.data());
    for (size_t i = 0; i < dst.size(); ++i) {
      // Up to the end of the expectation the results must match, and every later element must
      // still hold the guard. With an empty expectation that covers the whole destination.
      ASSERT_EQ(dst[i], i < c.want.size() ? c.want[i] : kGuard) << i;
    }
    if (c.src_channels == 4 && c.dst_channels == 2) {
      std::vector<int16_t> quad(dst.size(), kGuard);
      // The dedicated 4 to 2 form must agree with the general one, guard values included.
      AudioFrameOperations::QuadToStereo(c.src.data(), n, quad.data());
      EXPECT_EQ(quad, dst);
    }
  }

  const int16_t mono[] = {-32768, -1, 0, 7, 32767};
  std::vector<int16_t> stereo(12, kGuard);
  AudioFrameOperations::MonoToStereo(mono, 5, stereo.data());
  EXPECT_EQ(stereo, (std::vector<int16_t>{-32768, -32768, -1, -1, 0, 0, 7, 7, 32767, 32767,
                                          kGuard, kGuard}));
}

}  // namespace
}  // namespace webrtc
