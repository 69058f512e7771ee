/*
 * Drives the device buffer the way a platform audio device would and checks what comes out at its
 * far ends: the transport, the captured-audio observer, the anomaly slot, the log and the
 * histograms. Recorded frames go in through SetRecordedBuffer and leave through
 * DeliverRecordedData; playout runs the other way, RequestPlayoutData pulling from the transport
 * and GetPlayoutData copying the result out. The data tests set the formats before they push or
 * pull frames, since sizes, channel conversion and resampling follow from them. Statistics run on
 * the buffer's own queue, so the tests that judge them replace the clock and wait for that queue
 * before they look at counts. Two tests run against real threads and real time: one swaps
 * transports under load, the other destroys buffers while statistics run.
 */
#include "audio/device/audio_device_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/system_wrappers/metrics.h"
#include "audio/device/allocation_counter_for_test.h"

namespace webrtc {
namespace {

// Records the arguments of every call and the thread that made it.
class FakeTransport : public AudioTransport {
 public:
  // Room for the kept calls is taken up front, so push_back never reallocates while frames run.
  // The allocation test depends on this, because the transport is called on the very thread whose
  // allocations it counts.
  FakeTransport() {
    record_calls.reserve(kMaxKept);
    play_calls.reserve(kMaxKept);
  }
  struct RecordCall {
    size_t samples, bytes_per_frame, channels;
    uint32_t rate, total_delay;
    int32_t drift;
    uint32_t mic_level;
    bool key_pressed;
    std::thread::id thread;
  };
  // Here elapsed and ntp hold the values the caller passed in, copied at entry; the fake never
  // writes to either, so a test sees how the buffer initialised them.
  struct PlayCall {
    size_t samples, bytes_per_frame, channels;
    uint32_t rate;
    int64_t elapsed, ntp;
    std::thread::id thread;
  };

  int32_t RecordedDataIsAvailable(const void*, size_t n, size_t bytes, size_t channels,
                                  uint32_t rate, uint32_t delay, int32_t drift, uint32_t level,
                                  bool key, uint32_t& new_level) override {
    // Calls beyond the first 64 are only counted. Without the cap, the 10000 frames of the
    // allocation test would make the vector grow and spoil its result.
    if (record_calls.size() < kMaxKept) {
      record_calls.push_back(
          {n, bytes, channels, rate, delay, drift, level, key, std::this_thread::get_id()});
    }
    ++records;
    // The level is written even when the result reports failure, which lets a test prove that the
    // buffer ignores a level coming from a failed call.
    new_level = level_to_return;
    return record_result;
  }
  // Returns no frame and counts the question; the tests expect one query for each delivered frame.
  AudioFrame* GetRecordedAudioFrame() override {
    ++frame_queries;
    return nullptr;
  }
  int32_t AudioTransportReserved1() override { return 0; }
  int32_t AudioTransportReserved2() override { return 0; }
  int32_t AudioTransportReserved3() override { return 0; }
  // Fills the whole request and reports n samples per channel, whatever play_result says. Samples
  // are written interleaved, so frame i of channel c lands at i * channels + c.
  int32_t NeedMorePlayData(size_t n, size_t bytes, size_t channels, uint32_t rate, void* audio,
                           size_t& n_out, int64_t* elapsed, int64_t* ntp) override {
    if (play_calls.size() < kMaxKept) {
      play_calls.push_back({n, bytes, channels, rate, *elapsed, *ntp, std::this_thread::get_id()});
    }
    ++plays;
    auto* out = static_cast<int16_t*>(audio);
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < channels; ++c) {
        int16_t v;
        if (tone_hz > 0) {
          // A tone at -6 dBFS whose phase runs on across calls.
          v = static_cast<int16_t>(
              std::lround(16384 * std::sin(2 * M_PI * tone_hz * static_cast<double>(tone_sample) / rate)));
        } else {
          // Interleaved pattern: frame i carries 100 + i on the left,
          // 300 + 3 i on the right.
          v = static_cast<int16_t>(c == 0 ? 100 + i : 300 + 3 * i);
          // The right side turns 300 + 3i into -(301 + 3i), so a pair sums to -(401 + 4i), which
          // is odd for every i. Frame 1 gives -101 and -304, together -405.
          if (negative_odd_sums) v = static_cast<int16_t>(c == 0 ? -v : -v - 1);
        }
        out[i * channels + c] = v;
      }
      // Advances once per frame and not per channel, so both sides of a stereo tone carry the same
      // value and the pitch does not depend on the channel count.
      ++tone_sample;
    }
    n_out = n;
    return play_result;
  }
  void AudioTransportReserved4() override {}
  void AudioTransportReserved5() override {}

  static constexpr size_t kMaxKept = 64;
  std::vector<RecordCall> record_calls;
  std::vector<PlayCall> play_calls;
  // Plain integers, one per direction: the recording thread touches only records and the playout
  // thread only plays. Another thread may read them only once no data call can still be inside the
  // transport.
  uint64_t records = 0;
  uint64_t plays = 0;
  uint64_t frame_queries = 0;
  uint32_t level_to_return = 0;
  int32_t record_result = 0;
  int32_t play_result = 0;
  double tone_hz = 0;  // a tone in place of the pattern
  // The pattern negated, the right side one lower: every pair sums to a
  // negative odd number.
  bool negative_odd_sums = false;
  uint64_t tone_sample = 0;
};

// Keeps the first sample and the format of the latest frame, in the order samples, bytes per
// frame, channels, rate. There is no lock, so frames and checks must share a thread.
class CountingObserver : public AudioCapturedObserver {
 public:
  void OnAudioCaptured(const int16_t* samples, size_t n, size_t bytes, size_t channels,
                       uint32_t rate) override {
    ++frames;
    last_first_sample = samples[0];
    last = {n, bytes, channels, rate};
  }
  int frames = 0;
  int16_t last_first_sample = 0;
  std::vector<size_t> last;
};

// Stores each event as {type, result, cost}. The mutex allows one thread to report while another
// reads, and Events() hands out a copy so that the comparison runs without the lock.
class EventSlot : public AudioDeviceAnomalySlot {
 public:
  void onRecordErrorReported(int) override {}
  void onPlayoutErrorReported(int) override {}
  void onAudioDeviceEventReported(int type, int result, int64_t cost) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({type, result, static_cast<int>(cost)});
  }
  std::vector<std::vector<int>> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::vector<int>> events;
};

std::vector<int16_t> Frame(size_t n, int16_t value) { return std::vector<int16_t>(n, value); }

void SetRecordFormat(AudioDeviceBuffer& b, uint32_t rate, size_t channels) {
  b.SetRecordingSampleRate(rate);
  b.SetRecordingChannels(channels);
}

// Playout format, then the encoder channel count alone (through virtual playout).
void SetPlayFormat(AudioDeviceBuffer& b, uint32_t rate, size_t play_channels,
                   size_t encoder_channels) {
  b.SetPlayoutSampleRate(rate);
  b.SetPlayoutChannels(play_channels);
  // While playout is virtual, SetPlayoutChannels leaves the playout count alone and changes only
  // the encoder count. The real count must therefore be set first: (48000, 2, 1) ends with two
  // playout channels and one encoder channel.
  b.SetVirtualPlayout(true);
  b.SetPlayoutChannels(encoder_channels);
  b.SetVirtualPlayout(false);
}

TEST(AudioDeviceBufferTest, RecordedFramesReachTheTransportOnTheAudioThread) {
  AudioDeviceBuffer buffer;
  FakeTransport transport;
  SetRecordFormat(buffer, 48000, 1);
  buffer.RegisterAudioCallback(&transport);
  buffer.StartRecording();
  rtc::LogCapture log;

  std::thread::id audio_thread;
  // Frames are delivered from a thread of their own so that the recorded thread id can tell a
  // direct call from one handed to a queue. The join also makes audio_thread and the recorded
  // calls readable below.
  std::thread([&] {
    audio_thread = std::this_thread::get_id();
    auto frame = Frame(480, 7);
    transport.level_to_return = 123;
    for (int i = 0; i < 3; ++i) {
      buffer.SetRecordedBuffer(frame.data(), 480);
      // The two delays reach the transport as one sum, 30 + 30 = 60.
      buffer.SetVQEData(30, 30, 0);
      ASSERT_EQ(buffer.DeliverRecordedData(), 0);
      EXPECT_EQ(buffer.NewMicLevelForTesting(), 123u);
    }
    // A failing call must leave the last good level in place: 555 is offered here, and 123 is
    // still expected at the end.
    transport.record_result = -1;
    transport.level_to_return = 555;
    // No SetVQEData before this frame; the loop below still expects a delay of 60, so the earlier
    // values stay in force until they are replaced.
    buffer.SetRecordedBuffer(frame.data(), 480);
    buffer.DeliverRecordedData();
  }).join();

  ASSERT_EQ(transport.record_calls.size(), 4u);
  for (const auto& c : transport.record_calls) {
    EXPECT_EQ(c.samples, 480u);
    EXPECT_EQ(c.bytes_per_frame, 2u);
    EXPECT_EQ(c.channels, 1u);
    EXPECT_EQ(c.rate, 48000u);
    EXPECT_EQ(c.total_delay, 60u);
    EXPECT_EQ(c.drift, 0);
    EXPECT_EQ(c.mic_level, 0u);  // the returned level is never passed back
    EXPECT_FALSE(c.key_pressed);
    EXPECT_EQ(c.thread, audio_thread);
  }
  EXPECT_EQ(transport.frame_queries, 4u);
  EXPECT_EQ(buffer.NewMicLevelForTesting(), 123u);
  EXPECT_EQ(log.Count("[Func:DeliverRecordedData] RecordedDataIsAvailable() failed"), 1u);
  buffer.StopRecording();
  buffer.UnRegisterAudioCallback(&transport);
}

TEST(AudioDeviceBufferTest, RecordedFrameSizeAndParameterChecks) {
  AudioDeviceBuffer buffer;
  FakeTransport transport;
  buffer.RegisterAudioCallback(&transport);
  rtc::LogCapture log;
  // Sized for the largest call below, 1025 samples on two channels, so that even the rejected
  // frame points at valid memory.
  auto frame = Frame(2 * 1025, 1);

  // No channels yet.
  buffer.SetRecordingSampleRate(48000);
  // The rate is set but the channel count is still zero, which makes the delivery fail before the
  // transport is called.
  buffer.SetRecordedBuffer(frame.data(), 480);
  EXPECT_EQ(buffer.DeliverRecordedData(), -1);
  EXPECT_EQ(log.Count("[Func:DeliverRecordedData] Incorrect parametres!"), 1u);

  // The limit is 1024 samples per channel, not in total: 1024 stereo frames, 2048 samples, pass
  // and 1025 are refused.
  buffer.SetRecordingChannels(2);
  buffer.SetRecordedBuffer(frame.data(), 1024);
  EXPECT_EQ(buffer.DeliverRecordedData(), 0);
  buffer.SetRecordedBuffer(frame.data(), 1025);
  EXPECT_EQ(buffer.DeliverRecordedData(), -1);
  EXPECT_EQ(log.Count("[Func:DeliverRecordedData] audio frame size is invalid : 1025"), 1u);
  // Only the 1024-sample frame got through, so neither refused frame reached the transport. Its 4
  // bytes per frame are two channels of 2 bytes.
  EXPECT_EQ(transport.records, 1u);
  EXPECT_EQ(transport.record_calls[0].bytes_per_frame, 4u);
}

TEST(AudioDeviceBufferTest, CapturedObserverSeesEveryFrame) {
  AudioDeviceBuffer buffer;
  FakeTransport transport;
  CountingObserver observer;
  SetRecordFormat(buffer, 16000, 2);
  buffer.RegisterAudioCallback(&transport);
  {
    rtc::LogCapture log;
    // An ignored type still returns 0, so the return value cannot show whether the observer was
    // taken. The single log line can: two calls, one registration.
    EXPECT_EQ(buffer.RegistDataOberver(1, &observer), 0);  // other types are ignored
    EXPECT_EQ(buffer.RegistDataOberver(0, &observer), 0);
    EXPECT_EQ(log.Count("RegistDataOberver audio_captured_observer_: "), 1u);
  }
  for (int i = 0; i < 5; ++i) {
    // Each frame carries its own index as sample value, so a last first sample of 4 shows that the
    // observer got the fifth frame and not a stale one.
    auto frame = Frame(320, static_cast<int16_t>(i));
    buffer.SetRecordedBuffer(frame.data(), 160);
    buffer.DeliverRecordedData();
  }
  EXPECT_EQ(observer.frames, 5);
  EXPECT_EQ(observer.last_first_sample, 4);
  EXPECT_EQ(observer.last, (std::vector<size_t>{160, 4, 2, 16000}));
  buffer.UnRegistDataOberver(0);
  buffer.SetRecordedBuffer(Frame(320, 1).data(), 160);
  buffer.DeliverRecordedData();
  EXPECT_EQ(observer.frames, 5);
}

TEST(AudioDeviceBufferDeathTest, NullObserverIsFatal) {
  // The threadsafe style runs the death statement in a freshly started process. The buffer owns a
  // task queue, and forking a process that already has threads is unreliable. The buffer is built
  // inside the statement for the same reason.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AudioDeviceBuffer buffer;
        buffer.RegistDataOberver(0, nullptr);
      },
      "Check failed: observer");
}

TEST(AudioDeviceBufferTest, PlayoutConversions) {
  struct Case {
    const char* name;
    uint32_t play_rate;
    size_t play_channels;
    size_t encoder_channels;
    size_t request;
    size_t expected_asked;
    int expected_result;
    // Expected playout sample at interleaved index i.
    int16_t (*expected)(size_t i);
  };
  // Expected values follow from the transport's pattern of 100 + i left and 300 + 3i right.
  // Duplicating gives 100 + i / 2, so index 5 holds 102; averaging gives (400 + 4i) / 2 = 200 +
  // 2i, so frame 10 holds 220. The resampled case has no exact values, hence the null function and
  // only a comparison of left with right.
  const Case cases[] = {
      {"1 -> 2 duplicates", 16000, 2, 1, 160, 160, 160,
       [](size_t i) { return static_cast<int16_t>(100 + i / 2); }},
      {"2 -> 1 averages", 16000, 1, 2, 160, 160, 160,
       [](size_t i) { return static_cast<int16_t>(200 + 2 * i); }},
      {"equal counts copy", 16000, 2, 2, 160, 160, 160,
       [](size_t i) { return static_cast<int16_t>(i % 2 == 0 ? 100 + i / 2 : 300 + 3 * (i / 2)); }},
      {"16 kHz mono to 48 kHz stereo", 48000, 2, 1, 480, 160, 480, nullptr},
  };
  for (const Case& c : cases) {
    AudioDeviceBuffer buffer;
    FakeTransport transport;
    SetPlayFormat(buffer, c.play_rate, c.play_channels, c.encoder_channels);
    buffer.RegisterAudioCallback(&transport);
    // The encoder rate stays at 16000 even for 48 kHz playout, which is why a request for 480
    // samples asks the transport for only 160.
    ASSERT_EQ(buffer.EncoderSampleRateForTesting(), 16000u) << c.name;
    EXPECT_EQ(buffer.RequestPlayoutData(c.request), c.expected_result) << c.name;
    ASSERT_EQ(transport.play_calls.size(), 1u);
    const auto& call = transport.play_calls[0];
    EXPECT_EQ(call.samples, c.expected_asked) << c.name;
    EXPECT_EQ(call.channels, c.encoder_channels) << c.name;
    EXPECT_EQ(call.bytes_per_frame, 2 * c.encoder_channels) << c.name;
    EXPECT_EQ(call.rate, 16000u) << c.name;
    EXPECT_EQ(call.elapsed, -1) << c.name;
    EXPECT_EQ(call.ntp, -1) << c.name;

    // Eight extra samples with a marker value sit behind the frame; the first of them shows
    // whether GetPlayoutData writes past request * channels samples.
    std::vector<int16_t> out(c.request * c.play_channels + 8, 12345);
    EXPECT_EQ(buffer.GetPlayoutData(out.data()), static_cast<int32_t>(c.request)) << c.name;
    EXPECT_EQ(out[c.request * c.play_channels], 12345) << c.name;  // nothing beyond the frame
    for (size_t i = 0; i < c.request * c.play_channels; ++i) {
      if (c.expected != nullptr) {
        ASSERT_EQ(out[i], c.expected(i)) << c.name << " at " << i;
      } else if (i % 2 == 1) {
        ASSERT_EQ(out[i], out[i - 1]) << c.name << " at " << i;  // left equals right
      }
    }
  }
}

// Stereo becomes mono by an arithmetic shift of the sum, as in the mixer:
// negative odd sums round down (-401 gives -201), where a division by 2
// would give -200.
TEST(AudioDeviceBufferTest, StereoToMonoPlayoutRoundsDown) {
  AudioDeviceBuffer buffer;
  FakeTransport transport;
  transport.negative_odd_sums = true;
  SetPlayFormat(buffer, 16000, 1, 2);
  buffer.RegisterAudioCallback(&transport);
  ASSERT_EQ(buffer.RequestPlayoutData(160), 160);
  std::vector<int16_t> out(160);
  ASSERT_EQ(buffer.GetPlayoutData(out.data()), 160);
  // Frame 1 as an example: -101 and -304 sum to -405, and the shift gives -203, which equals -201
  // - 2.
  for (size_t i = 0; i < out.size(); ++i) {
    // (-(100 + i) - (301 + 3 i)) >> 1
    ASSERT_EQ(out[i], static_cast<int16_t>(-201 - 2 * static_cast<int>(i))) << i;
  }
}

// A 1 kHz tone asked for at 16 kHz mono plays at 48 kHz stereo as the same
// tone on both sides.
TEST(AudioDeviceBufferTest, ResampledPlayoutKeepsTheTone) {
  AudioDeviceBuffer buffer;
  FakeTransport transport;
  transport.tone_hz = 1000;
  SetPlayFormat(buffer, 48000, 2, 1);
  buffer.RegisterAudioCallback(&transport);
  std::vector<int16_t> out(480 * 2);
  // The resampler's start-up lies in the first blocks; the last one is judged.
  for (int block = 0; block < 5; ++block) {
    // Each request of 480 samples must cause exactly one transport call for 160, or the count of 5
    // below fails. The tone's phase runs on between blocks, so the block edges add no jumps of
    // their own.
    ASSERT_EQ(buffer.RequestPlayoutData(480), 480);
    ASSERT_EQ(buffer.GetPlayoutData(out.data()), 480);
  }
  EXPECT_EQ(transport.plays, 5u);
  int crossings = 0;
  int peak = 0;
  for (size_t i = 0; i < 480; ++i) {
    ASSERT_EQ(out[2 * i + 1], out[2 * i]) << i;
    peak = std::max(peak, std::abs(static_cast<int>(out[2 * i])));
    // Compares the left sample with the left one before it, two places back in the interleaved
    // data. The first frame has no predecessor in this block, and a crossing that falls on a block
    // edge accounts for the tolerance of 1.
    if (i > 0) crossings += (out[2 * i - 2] < 0) != (out[2 * i] < 0);
  }
  // 10 ms of 1 kHz: 20 sign changes; the amplitude kept within 1 dB.
  EXPECT_NEAR(crossings, 20, 1);
  // The tone's amplitude is 16384; 1 dB down is about 14602 and 1 dB up about 18383, rounded
  // outward to these bounds.
  EXPECT_GE(peak, 14600);
  EXPECT_LE(peak, 18400);
}

TEST(AudioDeviceBufferTest, UncoveredChannelCountsPlaySilenceAndWarnEveryFiftyCalls) {
  AudioDeviceBuffer buffer;
  FakeTransport transport;
  // Three playout channels against one encoder channel is a pair without a conversion. The request
  // then returns 0, yet GetPlayoutData still delivers a full frame of 160.
  SetPlayFormat(buffer, 16000, 3, 1);
  buffer.RegisterAudioCallback(&transport);
  rtc::LogCapture log;
  // Filled with 5 so that the zeros checked at the end must have been written by GetPlayoutData.
  // The size is 160 frames of three channels.
  std::vector<int16_t> out(480, 5);
  for (int call = 1; call <= 101; ++call) {
    ASSERT_EQ(buffer.RequestPlayoutData(160), 0);
    ASSERT_EQ(buffer.GetPlayoutData(out.data()), 160);
    // Looks only at both sides of each step: one warning after calls 1 and 50, two after 51 and
    // 100, three after 101. Warnings thus come on calls 1, 51 and 101.
    if (call == 1 || call == 50 || call == 51 || call == 100 || call == 101) {
      EXPECT_EQ(log.Count("channel not match, play empty buffer, playchannel = 3, "
                          "encoder_channel = 1"),
                call <= 50 ? 1u : call <= 100 ? 2u : 3u)
          << "call " << call;
    }
  }
  for (int16_t s : out) ASSERT_EQ(s, 0);
}

TEST(AudioDeviceBufferTest, ResamplerIsSetUpOnlyWhenTheFormatChanges) {
  AudioDeviceBuffer buffer;
  FakeTransport transport;
  SetPlayFormat(buffer, 48000, 2, 1);
  buffer.RegisterAudioCallback(&transport);
  // Five requests in one format must cost one initialization. Setting the resampler up again per
  // frame would also throw away its filter state and break the signal between blocks.
  for (int i = 0; i < 5; ++i) buffer.RequestPlayoutData(480);
  EXPECT_EQ(buffer.ResamplerInitializationsForTesting(), 1);
  SetPlayFormat(buffer, 32000, 2, 1);
  for (int i = 0; i < 5; ++i) buffer.RequestPlayoutData(320);
  EXPECT_EQ(buffer.ResamplerInitializationsForTesting(), 2);
  // Only the encoder channel count differs from the step before, so the transport's channel count
  // is part of the format that triggers a new setup.
  SetPlayFormat(buffer, 32000, 2, 2);
  for (int i = 0; i < 5; ++i) buffer.RequestPlayoutData(320);
  EXPECT_EQ(buffer.ResamplerInitializationsForTesting(), 3);
}

TEST(AudioDeviceBufferTest, FirstFrameEventsOncePerStartWithTheCostSinceTheStart) {
  // Declared before the buffer and so destroyed after it; whatever the buffer still times while it
  // is torn down reads the fake clock.
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(100000);
  AudioDeviceBuffer buffer;
  FakeTransport transport;
  EventSlot slot;
  SetRecordFormat(buffer, 16000, 1);
  SetPlayFormat(buffer, 16000, 1, 1);
  buffer.RegisterAudioCallback(&transport);
  buffer.ConnectAudioDeviceAnomalySlot(&slot);
  auto frame = Frame(160, 1);
  for (int round = 0; round < 2; ++round) {
    buffer.StartRecording();
    buffer.StartPlayout();
    // The first recorded frame arrives 37 ms after the start, and the first playout request 4 ms
    // later at 41 ms. Frames two and three must add no event, while the second round must report
    // both again with the same costs.
    clock.AdvanceTimeMillis(37);
    for (int i = 0; i < 3; ++i) {
      buffer.SetRecordedBuffer(frame.data(), 160);
      buffer.DeliverRecordedData();
      clock.AdvanceTimeMillis(4);
      buffer.RequestPlayoutData(160);
    }
    buffer.StopRecording();
    buffer.StopPlayout();
  }
  EXPECT_EQ(slot.Events(), (std::vector<std::vector<int>>{
                               {6, 0, 37}, {13, 0, 41}, {6, 0, 37}, {13, 0, 41}}));
  buffer.FlushTimerQueueForTesting();
  // The slot is declared after the buffer and is therefore destroyed first. Disconnecting it keeps
  // the detector from holding a pointer to it beyond that moment.
  buffer.DisconnectAudioDeviceAnomalySlot(&slot);
}

constexpr int64_t kBase = 100000;

TEST(AudioDeviceBufferTest, StatisticsChainOnTheSettableClock) {
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(kBase);
  AudioDeviceBuffer buffer;
  FakeTransport transport;
  SetRecordFormat(buffer, 48000, 1);
  SetPlayFormat(buffer, 48000, 2, 2);
  buffer.RegisterAudioCallback(&transport);
  AudioDeviceAnomalyDetector* detector = buffer.DetectorForTesting();
  rtc::LogCapture log;

  // Arms the statistics without printing. The flush is needed because the task runs on the queue's
  // thread, and the counts below would otherwise race with it.
  buffer.StartRecording();  // posts LOG_START
  buffer.FlushTimerQueueForTesting();
  EXPECT_EQ(log.Count("[REC : "), 0u);
  EXPECT_EQ(detector->reports(), 0u);

  auto frame = Frame(480, 1000);
  // The clock stands still during these calls, hence callback times of 0 in the report. 500 frames
  // of 480 make 240000 samples, over 5 s a rate of 48000; the constant sample 1000 is also the
  // level.
  for (int i = 0; i < 500; ++i) {
    buffer.SetRecordedBuffer(frame.data(), 480);
    buffer.DeliverRecordedData();
  }
  buffer.StartPlayout();  // recording runs: no second LOG_START
  buffer.FlushTimerQueueForTesting();
  // 250 requests of 480 make 120000 samples and so half the nominal rate, 24000: the printed rate
  // is measured from the samples and not copied from the format.
  for (int i = 0; i < 250; ++i) buffer.RequestPlayoutData(480);
  clock.AdvanceTimeMillis(5000);
  buffer.RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
  EXPECT_EQ(log.Count("[Func:LogStats] [REC : 5000msec, 48kHz, 1Ch] callbacks: 500, samples: "
                      "240000, rate: 48000, level: 1000, avg callback time: 0, max callback "
                      "time: 0, last callback time: 5000"),
            1u);
  EXPECT_EQ(log.Count("[Func:LogStats] [PLAY: 5000msec, 48kHz, 2Ch] callbacks: 250, samples: "
                      "120000, rate: 24000, level: 771, avg callback time: 0, max callback time: 0, "
                      "last callback time: 5000"),
            1u);
  EXPECT_EQ(detector->reports(), 1u);  // first report only arms: no anomaly line
  EXPECT_EQ(log.Count("Audio Device Anomaly"), 0u);

  // A run 4999 ms after the previous one ends its chain.
  clock.AdvanceTimeMillis(4999);
  buffer.RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
  EXPECT_EQ(log.Count("[Func:LogStats] LogStats Duplicated 4999"), 1u);
  EXPECT_EQ(detector->reports(), 1u);

  // Stopping playout while recording runs posts no LOG_STOP.
  buffer.StopPlayout();
  clock.AdvanceTimeMillis(1);
  // This run comes 1 ms after the refused one but 5000 ms after the last accepted one, and it
  // counts. A refused run must therefore not move the remembered time, or this one would be
  // refused as well.
  buffer.RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
  EXPECT_EQ(detector->reports(), 2u);

  // The last direction to stop ends the statistics.
  buffer.StopRecording();
  clock.AdvanceTimeMillis(5000);
  // The run goes through the same queue as the stop, after it. It comes a full period after the
  // last report, so only the stopped state can explain that no third one appears.
  buffer.RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
  EXPECT_EQ(detector->reports(), 2u);
  EXPECT_EQ(log.Count("[REC : "), 2u);
  EXPECT_EQ(log.Count("Invalid timer interval"), 0u);
}

// Moves forward by a fixed step after every read.
class SteppingClock : public rtc::ClockInterface {
 public:
  // fetch_add returns the time before the step, so the first read after Set sees exactly the value
  // set and each later read is one step on. Time is atomic because the test thread and the
  // statistics queue both read it.
  int64_t TimeNanos() const override { return now_.fetch_add(step_.load()) ; }
  void Set(int64_t ms, int64_t step_ms) {
    now_ = ms * rtc::kNumNanosecsPerMillisec;
    step_ = step_ms * rtc::kNumNanosecsPerMillisec;
  }

 private:
  mutable std::atomic<int64_t> now_{0};
  std::atomic<int64_t> step_{0};
};

TEST(AudioDeviceBufferTest, StatisticsRunLongerThanItsPeriodUsesTheFallbackDelay) {
  SteppingClock clock;
  // The buffer lives in the inner scope so that it is gone, with its queue, before the previous
  // clock returns and this one is destroyed.
  rtc::ClockInterface* previous = rtc::SetClockForTesting(&clock);
  clock.Set(kBase, 0);
  {
    AudioDeviceBuffer buffer;
    SetRecordFormat(buffer, 48000, 1);
    rtc::LogCapture log;
    buffer.RunLogStatsForTesting(AudioDeviceBuffer::LOG_START);
    EXPECT_EQ(log.Count("Invalid timer interval"), 0u);
    // Every read now moves time by 6000 ms, so two reads within one run lie further apart than the
    // 5000 ms period. Nothing is left to wait for, and the run must log one error instead of
    // posting a negative delay.
    clock.Set(kBase + 5000, 6000);
    buffer.RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
    EXPECT_EQ(log.Count("[E] "), 1u);
    EXPECT_EQ(log.Count("[Func:LogStats] Invalid timer interval"), 1u);
    // Stops the stepping, so the teardown of the buffer sees a clock that stands still.
    clock.Set(kBase + 100000, 0);
  }
  rtc::SetClockForTesting(previous);
}

TEST(AudioDeviceBufferTest, RecordedOnlyZerosAfterMoreThanTenSeconds) {
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(kBase);
  AudioDeviceBuffer buffer;
  const std::string name = "WebRTC.Audio.RecordedOnlyZeros";
  // Histograms are shared by the whole process and may already hold samples from other tests, so
  // only the growth is judged.
  const int before = metrics::NumSamples(name);
  rtc::LogCapture log;

  buffer.StartRecording();
  // The limit is exclusive: 10000 ms records nothing and 10001 ms adds a sample. No frame was set
  // in either round, which counts as silence and gives the value 1.
  clock.AdvanceTimeMillis(10000);
  buffer.StopRecording();
  EXPECT_EQ(metrics::NumSamples(name), before);

  buffer.StartRecording();
  clock.AdvanceTimeMillis(10001);
  buffer.StopRecording();
  EXPECT_EQ(metrics::NumSamples(name), before + 1);
  EXPECT_EQ(log.Count("HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros): 1"), 1u);
  EXPECT_EQ(log.Count("total recording time: 10001"), 1u);
  metrics::HistogramInfo info;
  ASSERT_TRUE(metrics::GetHistogramInfo(name, &info));
  EXPECT_EQ(info.kind, metrics::HistogramInfo::kEnumeration);
  // A boolean histogram is an enumeration with the boundary 2, leaving the values 0 and 1.
  EXPECT_EQ(info.max, 2);

  // A frame with a level clears the flag.
  SetRecordFormat(buffer, 16000, 1);
  buffer.StartRecording();
  // The frame is set but never delivered, so the level must be measured in SetRecordedBuffer
  // itself. The temporary vector lives only until the end of this statement.
  buffer.SetRecordedBuffer(Frame(160, 3).data(), 160);
  clock.AdvanceTimeMillis(20000);
  buffer.StopRecording();
  EXPECT_EQ(log.Count("HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros): 0"), 1u);
  buffer.FlushTimerQueueForTesting();
}

TEST(AudioDeviceBufferTest, VirtualDirectionsIgnoreFormatCalls) {
  AudioDeviceBuffer buffer;
  SetRecordFormat(buffer, 16000, 1);
  buffer.SetPlayoutSampleRate(16000);
  buffer.SetPlayoutChannels(1);
  buffer.SetVirtualRecording(true);
  buffer.SetVirtualPlayout(true);
  // Capturing starts after the real formats are set, so the counts below cover only calls made in
  // virtual mode.
  rtc::LogCapture log;
  buffer.SetRecordingSampleRate(48000);
  buffer.SetRecordingChannels(2);
  buffer.SetPlayoutSampleRate(48000);
  buffer.SetPlayoutChannels(2);
  EXPECT_EQ(buffer.RecordingSampleRate(), 16000);
  EXPECT_EQ(buffer.RecordingChannels(), 1u);
  EXPECT_EQ(buffer.PlayoutSampleRate(), 16000);
  EXPECT_EQ(buffer.PlayoutChannels(), 1u);
  // The exception among the four ignored calls: the playout count stays 1, but the encoder count
  // follows the call. SetPlayFormat is built on this.
  EXPECT_EQ(buffer.EncoderChannelsForTesting(), 2u);
  EXPECT_EQ(log.Count("[Func:SetRecordingSampleRate] SetRecordingSampleRate( virtual recording )"), 1u);
  EXPECT_EQ(log.Count("[Func:SetRecordingChannels] SetRecordingChannels( virtual recording )"), 1u);
  EXPECT_EQ(log.Count("[Func:SetPlayoutSampleRate] SetPlayoutSampleRate( virtual playout )"), 1u);
  EXPECT_EQ(log.Count("[Func:SetPlayoutChannels] SetPlayoutChannels( virtual playout )"), 1u);
  buffer.SetVirtualPlayout(false);
  buffer.SetPlayoutSampleRate(48000);
  EXPECT_EQ(log.Count("SetPlayoutSampleRate(48000), encoderSampleRate: 16000"), 1u);
}

TEST(AudioDeviceBufferTest, FixedSizeFramesAllocateNothingAfterWarmUp) {
  AudioDeviceBuffer buffer;
  FakeTransport transport;
  SetRecordFormat(buffer, 48000, 2);
  SetPlayFormat(buffer, 48000, 2, 1);
  buffer.RegisterAudioCallback(&transport);
  buffer.StartRecording();
  buffer.StartPlayout();
  auto frame = Frame(960, 300);
  std::vector<int16_t> out(960);
  auto one_frame = [&] {
    buffer.SetRecordedBuffer(frame.data(), 480);
    buffer.SetVQEData(10, 20, 0);
    buffer.DeliverRecordedData();
    buffer.RequestPlayoutData(480);
    buffer.GetPlayoutData(out.data());
  };
  // The first frames may allocate while the sample buffers grow and the resampler is set up. From
  // then on the format is fixed, and 10000 further frames must reuse that memory; an allocation on
  // an audio thread can block it and cause a dropout.
  one_frame();
  one_frame();
  const uint64_t before = ThreadAllocationCount();
  for (int i = 0; i < 10000; ++i) one_frame();
  EXPECT_EQ(ThreadAllocationCount(), before);
  buffer.StopRecording();
  buffer.StopPlayout();
}

// A transport that notes every call reaching it once it was retired, that
// is once its UnRegisterAudioCallback returned. Each call stays inside a
// while, so one in flight when the unregistering begins is still there when
// an unregistering that does not wait for it returns.
class RetiringTransport : public FakeTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* data, size_t n, size_t bytes, size_t channels,
                                  uint32_t rate, uint32_t delay, int32_t drift, uint32_t level,
                                  bool key, uint32_t& new_level) override {
    Note();
    const int32_t result = FakeTransport::RecordedDataIsAvailable(data, n, bytes, channels, rate, delay,
                                                                   drift, level, key, new_level);
    // The check at entry finds calls that begin after retirement; the one at the end of Stay finds
    // calls that began earlier and were still inside when the unregistering returned.
    Stay();
    return result;
  }
  int32_t NeedMorePlayData(size_t n, size_t bytes, size_t channels, uint32_t rate, void* audio,
                           size_t& n_out, int64_t* elapsed, int64_t* ntp) override {
    Note();
    const int32_t result =
        FakeTransport::NeedMorePlayData(n, bytes, channels, rate, audio, n_out, elapsed, ntp);
    Stay();
    return result;
  }

  // Written by the test thread and read by both audio threads, hence atomic.
  std::atomic<bool> retired{false};
  std::atomic<uint64_t> late_calls{0};

 private:
  void Note() {
    if (retired.load()) ++late_calls;
  }
  void Stay() {
    // Spins for 20 microseconds instead of sleeping, since a sleep can last far longer and would
    // cut the number of calls each transport sees.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    Note();
  }
};

// Transports come and go while both directions run; no call may reach one
// after UnRegisterAudioCallback returned. Retired transports are kept, so a
// late call is counted instead of touching freed memory.
TEST(AudioDeviceBufferTest, TransportReplacedWhileDirectionsRun) {
  AudioDeviceBuffer buffer;
  SetRecordFormat(buffer, 16000, 1);
  SetPlayFormat(buffer, 16000, 1, 1);
  buffer.StartRecording();
  buffer.StartPlayout();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> frames{0};
  // One thread per direction, as the buffer expects: this one only records and the next only
  // plays, so the swapping of transports is the only contention tested.
  std::thread recorder([&] {
    auto frame = Frame(160, 9);
    while (!stop) {
      buffer.SetRecordedBuffer(frame.data(), 160);
      buffer.DeliverRecordedData();
      ++frames;
    }
  });
  std::thread player([&] {
    std::vector<int16_t> out(160);
    while (!stop) {
      buffer.RequestPlayoutData(160);
      buffer.GetPlayoutData(out.data());
      ++frames;
    }
  });
  while (frames < 100) std::this_thread::yield();
  uint64_t calls = 0;
  std::vector<std::unique_ptr<RetiringTransport>> retired;
  // 2000 replacements and 1000 calls reaching a transport, within 5 s of the
  // test's own clock: on a busy machine each yield below can hand the core
  // to the spinning directions for a whole time slice, and fewer rounds fit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Runs at least once, then until both goals are met or time is up. With 2000 rounds and 1500
  // calls it stops; with 2000 rounds and 400 calls it goes on until the calls suffice or the 5 s
  // are over.
  for (int i = 0; i == 0 || ((i < 2000 || calls < 1000) && std::chrono::steady_clock::now() < deadline);
       ++i) {
    auto transport = std::make_unique<RetiringTransport>();
    buffer.RegisterAudioCallback(transport.get());
    for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
    buffer.UnRegisterAudioCallback(transport.get());
    // Must come after the unregistering has returned. Set any earlier, it would count calls that
    // UnRegisterAudioCallback is still entitled to wait for.
    transport->retired = true;
    // The counters are plain integers written by the audio threads, so this read relies on the
    // same guarantee the test checks: no call is left inside.
    calls += transport->records + transport->plays;
    retired.push_back(std::move(transport));
  }
  stop = true;
  recorder.join();
  player.join();
  uint64_t late = 0;
  for (const auto& t : retired) late += t->late_calls;
  std::printf("%zu transports, %llu calls reached them, %llu after their unregistering\n", retired.size(),
              static_cast<unsigned long long>(calls), static_cast<unsigned long long>(late));
  EXPECT_EQ(late, 0u) << "calls reached a transport after UnRegisterAudioCallback returned";
  // Without any call reaching a transport, the zero late calls above would prove nothing.
  EXPECT_GT(calls, 0u);
  // Without a transport playout is silence and recording is dropped.
  std::vector<int16_t> out(160, 1);
  // A missing transport is no error: the request returns the full 160 with silence, unlike the
  // unmatched channel counts, which return 0.
  EXPECT_EQ(buffer.RequestPlayoutData(160), 160);
  EXPECT_EQ(buffer.GetPlayoutData(out.data()), 160);
  for (int16_t v : out) ASSERT_EQ(v, 0);
  buffer.SetRecordedBuffer(Frame(160, 9).data(), 160);
  EXPECT_EQ(buffer.DeliverRecordedData(), 0);
  buffer.StopRecording();
  buffer.StopPlayout();
}

// Destruction while the statistics chain runs back to back on its queue.
TEST(AudioDeviceBufferTest, DestroyedWhileStatisticsRun) {
  SteppingClock clock;
  rtc::ClockInterface* previous = rtc::SetClockForTesting(&clock);
  clock.Set(kBase, 5000);  // every read is a period later: the chain never waits
  for (int i = 0; i < 50; ++i) {
    auto buffer = std::make_unique<AudioDeviceBuffer>();
    EventSlot slot;
    SetRecordFormat(*buffer, 16000, 1);
    // The slot outlives the buffer here, because reset() runs before the end of the round. So it
    // can stay connected while statistics are running.
    buffer->ConnectAudioDeviceAnomalySlot(&slot);
    buffer->StartRecording();
    buffer->StartPlayout();
    auto frame = Frame(160, 0);
    for (int f = 0; f < 20; ++f) {
      buffer->SetRecordedBuffer(frame.data(), 160);
      buffer->DeliverRecordedData();
    }
    // Destroyed after a different number of statistics runs each round,
    // the chain running.
    AudioDeviceAnomalyDetector* detector = buffer->DetectorForTesting();
    // Cycles through 1 to 5 runs, so round 7 waits for 3 reports. Destruction thus meets the chain
    // at different points.
    const uint64_t runs = 1 + i % 5;
    // Uses the real steady clock, as the clock under test jumps 5 s with each read and could not
    // bound the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (detector->reports() < runs && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_GE(detector->reports(), runs) << "round " << i;
    // Destroyed without stopping either direction, so a statistics task may be running or queued
    // at this moment. The buffer's destructor has to wait for the one and drop the other.
    buffer.reset();
  }
  // Restored only after the last buffer and its queue are gone, since their tasks read the
  // stepping clock, a local of this test.
  rtc::SetClockForTesting(previous);
}

}  // namespace
}  // namespace webrtc
