#include "audio/audio_process_plugin2.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_device_plugin.h"
#include "audio/audio_test_util.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/micro_core.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/task_base_dispatcher.h"
#include "foundation/utils/time_now.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"

namespace avcore {
namespace {

using audio_test::LogLines;

constexpr int64_t kT0Ms = 1700000000000;

// The encoder end of the link: records every frame it is sent, inline, or
// on a queue of its own as the encoder takes them (`queue_mode`
// kOwnThread), where a closed gate holds them back.
class RecordingSink : public PluginInterface {
 public:
  explicit RecordingSink(uint32_t queue_mode = SerialTaskQueue::kNoThread)
      : PluginInterface(nullptr, 3, "a_encode", "ae", nullptr, queue_mode) {}
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    auto f = std::dynamic_pointer_cast<lynx::LYNXAudioFrame>(data);
    if (!f) return -1;
    std::unique_lock<std::mutex> hold(mu_);
    gate_cv_.wait(hold, [this] { return open_; });
    frames_.push_back(f->frame_);
    GetTaskQueue()->monitor()->IncIndexed(kMonitorAudio, kConsumeStateNormal);
    return 0;
  }
  void SetGateOpen(bool open) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      open_ = open;
    }
    gate_cv_.notify_all();
  }
  // Frames sent and neither taken nor dropped by the queue.
  int64_t Waiting() {
    const auto& queue = GetTaskQueue();
    return queue->monitor()->GetPendingCount(kMonitorAudio) - static_cast<int64_t>(queue->GetDataDropCount());
  }
  // Until every frame sent has been taken or dropped.
  void WaitTaken() {
    while (Waiting() > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  std::vector<std::shared_ptr<avbase::AudioFrame>> Frames() {
    std::lock_guard<std::mutex> hold(mu_);
    return frames_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mu_);
    return frames_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable gate_cv_;
  bool open_ = true;
  std::vector<std::shared_ptr<avbase::AudioFrame>> frames_;
};

std::shared_ptr<PluginData> Block(int32_t stream_id, int rate, int channels, int16_t value,
                                  size_t frames = 0) {
  const size_t spc = frames ? frames : static_cast<size_t>(rate / 100);
  const uint32_t bytes = static_cast<uint32_t>(spc * static_cast<size_t>(channels) * 2);
  auto f = std::make_shared<avbase::AudioFrame>(bytes, 1, channels, rate, spc, stream_id, 0, 0, 0);
  auto* s = reinterpret_cast<int16_t*>(f->data());
  for (size_t i = 0; i < bytes / 2; ++i) s[i] = value;
  return std::make_shared<lynx::LYNXAudioFrame>(f);
}

constexpr int64_t kMonotonic0Ms = 5000000;

// A plugin without dispatcher ticks, on settable wall and monotonic clocks,
// linked to a recording sink.
class ProcessRig {
 public:
  explicit ProcessRig(uint32_t sink_queue_mode = SerialTaskQueue::kNoThread) {
    clock_.SetTimeMillis(kT0Ms);
    previous_ = SetTimeNowClockForTesting(&clock_);
    monotonic_.SetTimeMillis(kMonotonic0Ms);
    previous_monotonic_ = rtc::SetClockForTesting(&monotonic_);
    plugin = std::make_shared<AudioProcessPlugin2>(nullptr, 1, false);
    sink = std::make_shared<RecordingSink>(sink_queue_mode);
  }
  ~ProcessRig() {
    sink->SetGateOpen(true);
    plugin->Destroy();
    plugin->CommonUninit();
    plugin.reset();
    sink->CommonUninit();
    rtc::SetClockForTesting(previous_monotonic_);
    SetTimeNowClockForTesting(previous_);
  }
  void Link() {
    auto link = std::make_shared<PluginLinkInfo>(plugin, sink, nullptr);
    plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { plugin->OnSourceLink(link); });
  }
  void Unlink() {
    plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { plugin->OnSourceUnlink(nullptr); });
  }
  // Time passes: both clocks move.
  void Advance(int64_t ms) {
    clock_.AdvanceTimeMillis(ms);
    monotonic_.AdvanceTimeMillis(ms);
  }
  // The wall clock is set: only it moves.
  void StepWall(int64_t ms) { clock_.AdvanceTimeMillis(ms); }
  int64_t WallUs() const { return clock_.TimeNanos() / 1000; }
  size_t Tick() {
    const size_t before = sink->Count();
    plugin->RunTickForTesting();
    return sink->Count() - before;
  }

  std::shared_ptr<AudioProcessPlugin2> plugin;
  std::shared_ptr<RecordingSink> sink;

 private:
  rtc::FakeClock clock_;
  rtc::ClockInterface* previous_;
  rtc::FakeClock monotonic_;
  rtc::ClockInterface* previous_monotonic_;
};

TEST(AudioProcessPluginTest, SourcesAndPrimary) {
  ProcessRig rig;
  auto& p = *rig.plugin;
  EXPECT_EQ(p.GetTaskQueue()->name(), "AudioProcess21_tid");
  EXPECT_EQ(p.GetAudioTransport(), static_cast<LYNXAudioTransport*>(&p));
  EXPECT_EQ(p.AddAudioSource(0, 0), -111);
  EXPECT_FALSE(p.RemoveAudioSource(0));
  EXPECT_EQ(p.SetVoiceChangerPreMode(1), -1);
  ASSERT_EQ(p.Create(16000, 1), 0);
  EXPECT_EQ(p.SetVoiceChangerPreMode(1), 0);  // no microphone
  EXPECT_EQ(p.AddAudioSource(1, 0), 0);
  EXPECT_EQ(p.PrimarySourceIdForTesting(), 0);
  EXPECT_EQ(p.AddAudioSource(0, 0), 1);
  EXPECT_EQ(p.PrimarySourceIdForTesting(), 1);
  EXPECT_EQ(p.AddAudioSource(2, 0), 2);
  EXPECT_EQ(p.PrimarySourceIdForTesting(), 1);
  EXPECT_EQ(p.SetVoiceChangerPreMode(1), 0);  // the microphone's effect engine answers
  EXPECT_EQ(p.SetVoiceChangerPreMode(10), -2);
  EXPECT_FALSE(p.IsDenoiseOn());
  EXPECT_TRUE(p.RemoveAudioSource(1));
  EXPECT_EQ(p.PrimarySourceIdForTesting(), 2);
  EXPECT_FALSE(p.RemoveAudioSource(1));
  EXPECT_EQ(p.RecordedDataIsAvailable(Block(7, 16000, 1, 1)), -1);
  EXPECT_EQ(p.RecordedDataIsAvailable(Block(2, 16000, 1, 1)), 0);
  EXPECT_EQ(p.DataProcess(Block(9, 16000, 1, 1), nullptr), -1);
  EXPECT_EQ(p.DataProcess(Block(0, 16000, 1, 1), nullptr), 0);
}

TEST(AudioProcessPluginTest, OutputConversionAndSourceDrivenSending) {
  ProcessRig rig;
  auto& p = *rig.plugin;
  ASSERT_EQ(p.Create(16000, 1), 0);
  p.ChangeOutAudioFormat(44100, 1);
  const int mic = p.AddAudioSource(0, 0);
  rig.Link();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(p.RecordedDataIsAvailable(Block(mic, 16000, 1, 1000)), 0);
  EXPECT_EQ(rig.Tick(), 4u);
  EXPECT_EQ(p.SourceStoredSamplesForTesting(mic), 160u);
  EXPECT_EQ(rig.Tick(), 0u);
  for (const auto& f : rig.sink->Frames()) {
    EXPECT_EQ(f->sample_rate_, 44100u);
    EXPECT_EQ(f->channels_, 1u);
    EXPECT_EQ(f->samples_, 441u);
    EXPECT_EQ(f->size_, 882u);
    EXPECT_EQ(f->stream_id_, -1);
  }
  EXPECT_EQ(p.BytesSentForTesting(), 4 * 320);  // pacing counts the internal format
}

TEST(AudioProcessPluginTest, ClockDrivenSendingWhileCaptureIsInterrupted) {
  LogLines log;
  ProcessRig rig;
  auto& p = *rig.plugin;
  ASSERT_EQ(p.Create(16000, 1), 0);
  const int mic = p.AddAudioSource(0, 0);
  rig.Link();
  p.OnCaptureInterrupt(true);
  rig.Advance(10);
  EXPECT_EQ(rig.Tick(), 1u);
  rig.Advance(10);
  EXPECT_EQ(rig.Tick(), 1u);
  rig.Advance(35);
  const size_t sent = rig.Tick();
  EXPECT_TRUE(sent == 3u || sent == 4u) << sent;
  EXPECT_EQ(log.Count("compensat_frame is bigger"), 0);
  rig.Advance(115);  // 17 due since the base of 0 ms: 12 more
  EXPECT_EQ(rig.Tick(), 12u);
  EXPECT_EQ(log.Count("compensat_frame is bigger, 12"), 1);
  // Back to the microphone: the gap since the last clock tick comes first.
  p.OnCaptureInterrupt(false);
  rig.Advance(30);
  // The gap frames mix whatever the sources hold: 3 of the 5 frames here.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(p.RecordedDataIsAvailable(Block(mic, 16000, 1, 5)), 0);
  EXPECT_EQ(rig.Tick(), 3u + 1u);
  EXPECT_EQ(p.SourceStoredSamplesForTesting(mic), 160u);
}

TEST(AudioProcessPluginTest, OverAndUnderSending) {
  LogLines log;
  {
    SCOPED_TRACE("a frame 201 ms or more ahead is dropped");
    ProcessRig rig;
    auto& p = *rig.plugin;
    ASSERT_EQ(p.Create(16000, 1), 0);
    const int mic = p.AddAudioSource(0, 0);
    rig.Link();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(p.RecordedDataIsAvailable(Block(mic, 16000, 1, 7)), 0);
    size_t sent = 0;
    for (int i = 0; i < 6; ++i) sent += rig.Tick();
    EXPECT_EQ(sent, 21u);  // 210 ms sent at an unmoved clock
    // The other 8 the source gave (it keeps one back) are dropped.
    EXPECT_EQ(log.Count("over send audio 210"), 8);
    EXPECT_EQ(p.BytesSentForTesting(), 21 * 320);
    EXPECT_EQ(p.SourceStoredSamplesForTesting(mic), 160u);
  }
  {
    SCOPED_TRACE("a clock 250 ms ahead of the bytes sent is topped up with silence");
    ProcessRig rig;
    auto& p = *rig.plugin;
    ASSERT_EQ(p.Create(16000, 1), 0);
    const int mic = p.AddAudioSource(0, 0);
    rig.Link();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(p.RecordedDataIsAvailable(Block(mic, 16000, 1, 9)), 0);
    EXPECT_EQ(rig.Tick(), 1u);
    rig.Advance(260);  // 10 ms sent, 260 ms elapsed
    ASSERT_EQ(p.RecordedDataIsAvailable(Block(mic, 16000, 1, 9)), 0);
    // The frame, then silence for the time no sound covers: 260 ms less the
    // 20 ms sent and the 10 ms the source still holds, in one item.
    EXPECT_EQ(rig.Tick(), 1u + 1u);
    auto frames = rig.sink->Frames();
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_EQ(frames[2]->size_, 23u * 320u);
    EXPECT_EQ(frames[2]->samples_, 23u * 160u);
    const auto* s = reinterpret_cast<const int16_t*>(frames[2]->data());
    for (size_t k = 0; k < 23 * 160; ++k) ASSERT_EQ(s[k], 0);
    EXPECT_EQ(p.BytesSentForTesting(), 25 * 320);
    EXPECT_EQ(p.SourceStoredSamplesForTesting(mic), 160u);
  }
}

// Ticks that come late (the dispatcher does not make up missed ones) while
// the source kept being fed: everything it gave goes out on the late tick,
// in order, and no silence is made up for time its sound covers.
TEST(AudioProcessPluginTest, ALateTickSendsAllTheSourceHoldsAndNoSilence) {
  LogLines log;
  for (const int late_ms : {50, 250, 500}) {
    SCOPED_TRACE(late_ms);
    ProcessRig rig;
    auto& p = *rig.plugin;
    ASSERT_EQ(p.Create(16000, 1), 0);
    // A source without voice processing, so each block keeps its value.
    const int source = p.AddAudioSource(2, 0);
    rig.Link();
    int16_t value = 1;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(p.RecordedDataIsAvailable(Block(source, 16000, 1, value++)), 0);
    ASSERT_EQ(rig.Tick(), 1u);
    // A block every 10 ms, and no tick, for late_ms; the source keeps one back.
    for (int t = 0; t < late_ms; t += 10) {
      rig.Advance(10);
      ASSERT_EQ(p.RecordedDataIsAvailable(Block(source, 16000, 1, value++)), 0);
    }
    EXPECT_EQ(rig.Tick(), static_cast<size_t>(late_ms / 10));
    EXPECT_EQ(p.SourceStoredSamplesForTesting(source), 160u);
    // Then ticks on time.
    for (int t = 0; t < 100; t += 10) {
      rig.Advance(10);
      ASSERT_EQ(p.RecordedDataIsAvailable(Block(source, 16000, 1, value++)), 0);
      rig.Tick();
    }
    // Every block but the one kept back, in order, and nothing else (after
    // the first, which the mixer fades in).
    const auto frames = rig.sink->Frames();
    std::vector<int16_t> sent;
    for (size_t i = 1; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i]->size_, 320u);
      sent.push_back(reinterpret_cast<const int16_t*>(frames[i]->data())[0]);
    }
    std::vector<int16_t> given;
    for (int16_t v = 2; v < value - 1; ++v) given.push_back(v);
    EXPECT_EQ(sent, given);
    EXPECT_EQ(p.BytesSentForTesting(), static_cast<int64_t>(frames.size()) * 320);
  }
  EXPECT_EQ(log.Count("over send audio"), 0);
  EXPECT_EQ(log.Count("audio buffer is full"), 0);
}

// A push stopped and another started a while later on the same plugin: the
// new output link is a stream of its own. The time between is no gap of it
// (it gets no silence for it, which would put its sound that much behind
// its pictures), and the application's sound the last push left unsent
// does not open it.
TEST(AudioProcessPluginTest, EachOutputLinkStartsAStreamOfItsOwn) {
  struct Case {
    const char* name;
    int64_t between_ms;  // from the stop to the next push
    bool fed_between;   // the source is fed between the pushes
  } cases[] = {
      {"300 ms", 300, false},
      {"2 s", 2000, false},
      {"2 s, fed throughout", 2000, true},
  };
  LogLines log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRig rig;
    auto& p = *rig.plugin;
    ASSERT_EQ(p.Create(16000, 1), 0);
    // The application's source: each block keeps its value.
    const int source = p.AddAudioSource(2, 0);
    auto push = [&](int16_t first, int blocks) {
      for (int i = 0; i < blocks; ++i) {
        if (i > 0) rig.Advance(10);
        ASSERT_EQ(p.RecordedDataIsAvailable(Block(source, 16000, 1, static_cast<int16_t>(first + i))), 0);
        rig.Tick();
      }
    };
    rig.Link();
    push(1, 20);
    rig.Unlink();
    rig.Tick();
    const size_t first_push = rig.sink->Count();
    for (int64_t t = 0; t < c.between_ms; t += 10) {
      rig.Advance(10);
      if (c.fed_between) {
        ASSERT_EQ(p.RecordedDataIsAvailable(Block(source, 16000, 1, 50)), 0);
      }
      rig.Tick();
    }
    EXPECT_EQ(rig.sink->Count(), first_push) << "sent without a link";
    rig.Link();
    rig.Advance(10);
    push(101, 30);
    const auto frames = rig.sink->Frames();
    std::vector<int16_t> second;
    for (size_t i = first_push; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i]->size_, 320u);
      second.push_back(reinterpret_cast<const int16_t*>(frames[i]->data())[159]);
    }
    // The blocks of the second push less the one the source keeps back,
    // after at most the one it kept back before them.
    ASSERT_GE(second.size(), 29u);
    ASSERT_LE(second.size(), 30u);
    const size_t from = second.size() - 29;
    if (from == 1) {
      // Only sound given between the pushes may come first.
      EXPECT_TRUE(c.fed_between) << "opens with a block of the last push, " << second[0];
      EXPECT_EQ(second[0], 50);
    }
    for (size_t i = 0; i < 29; ++i) EXPECT_EQ(second[from + i], static_cast<int16_t>(101 + i)) << i;
  }
  EXPECT_EQ(log.Count("over send audio"), 0);
}

// A push stopped and the next started before the plugin's next tick: the
// stop sends what the application fed the first push on its link, once;
// what it feeds after the stop goes on no link of the first push.
TEST(AudioProcessPluginTest, AStreamEndsOnceAtItsStop) {
  ProcessRig rig;
  auto& p = *rig.plugin;
  ASSERT_EQ(p.Create(16000, 1), 0);
  const int source = p.AddAudioSource(2, 0);
  rig.Link();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(p.RecordedDataIsAvailable(Block(source, 16000, 1, static_cast<int16_t>(1 + i))), 0);
    rig.Tick();
    rig.Advance(10);
  }
  const size_t before_stop = rig.sink->Count();
  rig.Unlink();
  // The block the source kept back went with the stop.
  EXPECT_EQ(rig.sink->Count(), before_stop + 1);
  EXPECT_EQ(p.SourceStoredSamplesForTesting(source), 0u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(p.RecordedDataIsAvailable(Block(source, 16000, 1, 77)), 0);
  rig.Link();
  EXPECT_EQ(rig.sink->Count(), before_stop + 1) << "sound fed after the stop went on the stopped push's link";
}

// A run of `blocks` 10 ms blocks in one frame, block i holding the value
// first + i.
std::shared_ptr<PluginData> Blocks(int32_t stream_id, int rate, int16_t first, int blocks) {
  const size_t block = static_cast<size_t>(rate / 100);
  const size_t spc = block * static_cast<size_t>(blocks);
  auto f = std::make_shared<avbase::AudioFrame>(static_cast<uint32_t>(spc * 2), 1, 1, rate, spc,
                                                stream_id, 0, 0, 0);
  auto* s = reinterpret_cast<int16_t*>(f->data());
  for (size_t i = 0; i < spc; ++i) s[i] = static_cast<int16_t>(first + static_cast<int>(i / block));
  return std::make_shared<lynx::LYNXAudioFrame>(f);
}

// The value of each 10 ms of `samples` sent after the first frame (which
// the mixer fades in): items of silence longer than 10 ms count for each
// 10 ms they hold.
std::vector<int16_t> SentValues(RecordingSink& sink, size_t samples) {
  std::vector<int16_t> values;
  const auto frames = sink.Frames();
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]->size_ % (samples * 2), 0u) << i;
    if (frames[i]->size_ % (samples * 2) != 0) break;
    const auto* v = reinterpret_cast<const int16_t*>(frames[i]->data());
    for (size_t k = samples; k <= frames[i]->size_ / 2; k += samples) values.push_back(v[k - 1]);
  }
  return values;
}

// For each 10 ms of `samples` the sink was sent after the first frame,
// whether it was silent; the lengths of its runs of sound and silence in
// turn, from sound.
std::vector<int> SoundAndSilenceRuns(RecordingSink& sink, size_t samples) {
  std::vector<int16_t> all;
  const auto frames = sink.Frames();
  for (size_t i = 1; i < frames.size(); ++i) {
    const auto* v = reinterpret_cast<const int16_t*>(frames[i]->data());
    all.insert(all.end(), v, v + frames[i]->size_ / 2);
  }
  std::vector<int> runs{0};
  bool sound = true;
  for (size_t at = 0; at + samples <= all.size(); at += samples) {
    const bool heard = std::any_of(all.begin() + static_cast<ptrdiff_t>(at),
                                   all.begin() + static_cast<ptrdiff_t>(at + samples),
                                   [](int16_t x) { return x != 0; });
    if (heard != sound) {
      sound = heard;
      runs.push_back(0);
    }
    ++runs.back();
  }
  return runs;
}

// 10 ms of a 440 Hz tone, the `n`th of a stretch: what a microphone hands
// over, which its voice processing passes.
std::shared_ptr<PluginData> ToneBlock(int32_t stream_id, int rate, int64_t n) {
  const size_t spc = static_cast<size_t>(rate / 100);
  auto f = std::make_shared<avbase::AudioFrame>(static_cast<uint32_t>(spc * 2), 1, 1, rate, spc,
                                                stream_id, 0, 0, 0);
  auto* s = reinterpret_cast<int16_t*>(f->data());
  for (size_t i = 0; i < spc; ++i) {
    const double t = static_cast<double>(n * static_cast<int64_t>(spc) + static_cast<int64_t>(i)) / rate;
    s[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t));
  }
  return std::make_shared<lynx::LYNXAudioFrame>(f);
}

// Bytes the sink was sent.
int64_t SentBytes(RecordingSink& sink) {
  int64_t bytes = 0;
  for (const auto& f : sink.Frames()) bytes += f->size_;
  return bytes;
}

// Nothing lost on the way to the encoder: no sound refused by a source's
// store, no frame dropped by the encoder's queue.
void ExpectNothingDropped(LogLines& log, RecordingSink& sink) {
  EXPECT_EQ(log.Count("audio buffer is full"), 0);
  EXPECT_EQ(sink.GetTaskQueue()->GetDataDropCount(), 0u);
  EXPECT_EQ(log.Count("data task queue is too long"), 0);
}

// What a sink was sent of one source's blocks (block n, from 10 n ms, holds
// n + 1) that paused from `pause_at_ms` for `pause_ms`: the blocks before
// the pause, silence as long as the pause, then the blocks after it, each
// once and in order.
void ExpectSilenceBetweenTheBlocks(RecordingSink& sink, int rate, int pause_at_ms, int pause_ms) {
  const std::vector<int16_t> sent = SentValues(sink, static_cast<size_t>(rate / 100));
  std::vector<int16_t> before, after;
  int silent = 0;
  for (const int16_t v : sent) {
    if (v == 0) {
      ++silent;
    } else {
      (silent == 0 ? before : after).push_back(v);
    }
  }
  EXPECT_NEAR(silent, pause_ms / 10, 2);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(before.back(), pause_at_ms / 10);
  EXPECT_EQ(after.front(), 1 + (pause_at_ms + pause_ms) / 10);
  for (size_t i = 1; i < after.size(); ++i) ASSERT_EQ(after[i], after[i - 1] + 1) << i;
}

// The application hands its sound over in long chunks ahead of its time, or
// 10 ms at a time with a stretch of it held back and handed over late in a
// burst of 10 ms blocks, as a thread that wakes late does (a tick comes in
// the middle of the burst): each block goes out once, in order, at its
// time: no more than a moment ahead of the clock, nothing dropped as an
// over-send or a full store, and no silence put in for sound that comes
// late.
TEST(AudioProcessPluginTest, TheApplicationsSoundInChunksAndBurstsGoesOutWholeAndInTime) {
  struct Case {
    const char* name;
    int chunk_ms;  // a chunk at the start of its time
    int burst_ms;  // of each second from 250 ms on, held back and then handed over
  } cases[] = {
      {"200 ms chunks", 200, 0},
      {"1 s chunks", 1000, 0},
      {"200 ms bursts", 0, 200},
      {"500 ms bursts", 0, 500},
  };
  constexpr int kRate = 48000;  // one channel: 170 ms in the microphone's store
  constexpr int kPushMs = 3000;
  constexpr int kHeldFromMs = 250;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    ProcessRig rig;
    auto& p = *rig.plugin;
    ASSERT_EQ(p.Create(kRate, 1), 0);
    const int source = p.AddAudioSource(2, 0);
    rig.Link();
    // Block n of the push's sound, from 10 n ms, holds n + 1.
    auto feed = [&](int from_ms, int blocks) {
      ASSERT_EQ(p.DataProcess(Blocks(source, kRate, static_cast<int16_t>(1 + from_ms / 10), blocks), nullptr), 0);
    };
    int64_t first_sent_ms = -1;
    int64_t most_ahead_ms = INT64_MIN;
    int64_t most_behind_ms = 0;
    for (int t = 0; t < kPushMs; t += 10) {
      if (c.chunk_ms > 0 && t % c.chunk_ms == 0) feed(t, c.chunk_ms / 10);
      if (c.burst_ms > 0) {
        const int into = t % 1000;
        if (into == kHeldFromMs + c.burst_ms) {
          for (int ms = t - c.burst_ms; ms < t; ms += 10) {
            feed(ms, 1);
            if (ms == t - c.burst_ms + 10) rig.Tick();
          }
        }
        if (into < kHeldFromMs || into >= kHeldFromMs + c.burst_ms) feed(t, 1);
      }
      rig.Tick();
      if (first_sent_ms < 0 && p.BytesSentForTesting() > 0) first_sent_ms = t;
      if (first_sent_ms >= 0) {
        const int64_t ahead = p.BytesSentForTesting() * 1000 / (kRate * 2) - (t - first_sent_ms);
        most_ahead_ms = std::max(most_ahead_ms, ahead);
        if (c.chunk_ms > 0) most_behind_ms = std::min(most_behind_ms, ahead);
      }
      rig.Advance(10);
    }
    // Every block in order, but the last ones the source still holds.
    const std::vector<int16_t> sent = SentValues(*rig.sink, kRate / 100);
    std::vector<int16_t> given;
    for (int16_t v = 2; v <= kPushMs / 10 && given.size() < sent.size(); ++v) given.push_back(v);
    EXPECT_EQ(sent, given);
    EXPECT_GE(sent.size(), static_cast<size_t>(kPushMs / 10 - 3));
    // In time: never more than a tick past the lead ahead of the clock; a
    // chunk's sound never behind it by more than the block kept back.
    EXPECT_LE(most_ahead_ms, AudioProcessPlugin2::kApplicationLeadMs + 10);
    EXPECT_GE(most_behind_ms, -20);
    EXPECT_EQ(log.Count("over send audio"), 0);
    EXPECT_EQ(log.Count("audio buffer is full"), 0);
  }
}

// The application's sound pauses and then goes on in time, with nothing
// owed: after a moment's wait for sound that might still come, the pause
// goes out as silence where it was, so the sound after it keeps to the
// clock (and to the pictures of its time).
TEST(AudioProcessPluginTest, APauseInTheApplicationsSoundGoesOutAsSilenceWhereItWas) {
  constexpr int kRate = 48000;
  constexpr int kPauseAtMs = 1000;
  constexpr int kPushMs = 4000;
  for (const int pause_ms : {300, 500, 2000}) {
    SCOPED_TRACE(pause_ms);
    LogLines log;
    ProcessRig rig;
    auto& p = *rig.plugin;
    ASSERT_EQ(p.Create(kRate, 1), 0);
    const int source = p.AddAudioSource(2, 0);
    rig.Link();
    int64_t first_sent_ms = -1;
    int64_t most_off_after_ms = 0;  // from the clock, once the wait is over
    for (int t = 0; t < kPushMs; t += 10) {
      if (t < kPauseAtMs || t >= kPauseAtMs + pause_ms) {
        ASSERT_EQ(p.DataProcess(Blocks(source, kRate, static_cast<int16_t>(1 + t / 10), 1), nullptr), 0);
      }
      rig.Tick();
      if (first_sent_ms < 0 && p.BytesSentForTesting() > 0) first_sent_ms = t;
      if (first_sent_ms >= 0 && t >= kPauseAtMs + pause_ms + AudioProcessPlugin2::kApplicationGraceMs + 10) {
        const int64_t ahead = p.BytesSentForTesting() * 1000 / (kRate * 2) - (t + 10 - first_sent_ms);
        most_off_after_ms = std::max<int64_t>(most_off_after_ms, std::abs(ahead));
      }
      rig.Advance(10);
    }
    ExpectSilenceBetweenTheBlocks(*rig.sink, kRate, kPauseAtMs, pause_ms);
    EXPECT_LE(most_off_after_ms, 20);
    EXPECT_EQ(log.Count("over send audio"), 0);
  }
}

// The application's sound pauses for seconds, up to a minute, and goes on:
// the pause goes out as silence as long as the pause, every frame of it
// reaches the encoder, and the sound after it keeps to the clock. The
// encoder's queue drops what comes past its capacity (2.56 s of 10 ms
// frames), and the encoder may be slow to take them (here it holds them for
// a while): the silence goes out as it takes them, and the sound waits
// behind it.
TEST(AudioProcessPluginTest, TheSilenceOfALongPauseReachesTheEncoderWhole) {
  constexpr int kRate = 48000;
  constexpr int kBeforeMs = 500;
  constexpr int kHeldMs = 300;  // the encoder holds its queue after the pause
  constexpr int kAfterMs = 2000;
  for (const int pause_ms : {3000, 60000}) {
    SCOPED_TRACE(pause_ms);
    LogLines log;
    ProcessRig rig(SerialTaskQueue::kOwnThread);
    auto& p = *rig.plugin;
    ASSERT_EQ(p.Create(kRate, 1), 0);
    const int source = p.AddAudioSource(2, 0);
    rig.Link();
    int64_t first_sent_ms = -1;
    int64_t most_waiting = 0;
    int t = 0;
    // Block n of the push's sound, from 10 n ms, holds n + 1.
    auto step = [&](bool feed, int ms = 10) {
      if (feed) {
        ASSERT_EQ(p.DataProcess(Blocks(source, kRate, static_cast<int16_t>(1 + t / 10), 1), nullptr), 0);
      }
      p.RunTickForTesting();
      if (first_sent_ms < 0 && p.BytesSentForTesting() > 0) first_sent_ms = t;
      most_waiting = std::max(most_waiting, rig.sink->Waiting());
      rig.Advance(ms);
      t += ms;
    };
    for (; t < kBeforeMs;) {
      ASSERT_NO_FATAL_FAILURE(step(true));
      rig.sink->WaitTaken();
    }
    // Ticks in the pause find nothing to send: one a second stands for them.
    for (; t < kBeforeMs + pause_ms;) ASSERT_NO_FATAL_FAILURE(step(false, std::min(1000, kBeforeMs + pause_ms - t)));
    rig.sink->WaitTaken();
    rig.sink->SetGateOpen(false);
    for (; t < kBeforeMs + pause_ms + kHeldMs;) ASSERT_NO_FATAL_FAILURE(step(true));
    rig.sink->SetGateOpen(true);
    rig.sink->WaitTaken();
    for (; t < kBeforeMs + pause_ms + kAfterMs;) {
      ASSERT_NO_FATAL_FAILURE(step(true));
      rig.sink->WaitTaken();
    }
    // Nothing dropped on the way: every byte counted as sent was taken.
    ExpectNothingDropped(log, *rig.sink);
    EXPECT_EQ(SentBytes(*rig.sink), p.BytesSentForTesting());
    EXPECT_LE(most_waiting, AudioProcessPlugin2::kCatchUpBacklogFrames + 2);
    ExpectSilenceBetweenTheBlocks(*rig.sink, kRate, kBeforeMs, pause_ms);
    // And in time at the end: the output keeps to the clock.
    ASSERT_GE(first_sent_ms, 0);
    const int64_t ahead = p.BytesSentForTesting() * 1000 / (kRate * 2) - (t - first_sent_ms);
    EXPECT_LE(std::abs(ahead), 20) << ahead << " ms ahead of the clock";
    EXPECT_EQ(log.Count("over send audio"), 0);
  }
}

// The microphone's sound stops for seconds (its device stalled) and comes
// back: the time no sound covers goes out as silence, whole, as the encoder
// takes it, and the stream keeps to the clock. (The microphone's own sound
// is not held back for the encoder: its store holds a fraction of a second.)
TEST(AudioProcessPluginTest, AStallOfTheMicrophoneGoesOutAsSilenceWhole) {
  constexpr int kRate = 16000;
  constexpr int64_t kFrameBytes = kRate / 100 * 2;
  for (const int stall_ms : {3000, 20000}) {
    SCOPED_TRACE(stall_ms);
    LogLines log;
    ProcessRig rig(SerialTaskQueue::kOwnThread);
    auto& p = *rig.plugin;
    ASSERT_EQ(p.Create(kRate, 1), 0);
    const int mic = p.AddAudioSource(0, 0);
    rig.Link();
    auto step = [&](bool deliver) {
      if (deliver) {
        ASSERT_EQ(p.RecordedDataIsAvailable(Block(mic, kRate, 1, 9)), 0);
      }
      p.RunTickForTesting();
      rig.Advance(10);
    };
    for (int i = 0; i < 50; ++i) {
      ASSERT_NO_FATAL_FAILURE(step(true));
      rig.sink->WaitTaken();
    }
    rig.Advance(stall_ms);
    // The encoder is slow to take the silence for a while.
    rig.sink->SetGateOpen(false);
    for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(step(true));
    rig.sink->SetGateOpen(true);
    rig.sink->WaitTaken();
    for (int i = 0; i < 60; ++i) {
      ASSERT_NO_FATAL_FAILURE(step(true));
      rig.sink->WaitTaken();
    }
    ExpectNothingDropped(log, *rig.sink);
    // Every byte counted as sent reached the encoder, and they cover the time.
    int64_t received = 0;
    int64_t silent = 0;
    for (const auto& f : rig.sink->Frames()) {
      received += f->size_;
      const auto* v = reinterpret_cast<const int16_t*>(f->data());
      if (std::all_of(v, v + f->size_ / 2, [](int16_t x) { return x == 0; })) silent += f->size_;
    }
    EXPECT_EQ(received, p.BytesSentForTesting());
    EXPECT_GE(silent / kFrameBytes, stall_ms / 10 - 2);
    // 120 ticks and the stall, less the frame the source keeps back and the
    // tick's own frame at most.
    const int64_t elapsed_ms = 120 * 10 + stall_ms;
    EXPECT_NEAR(static_cast<double>(received * 1000 / (kFrameBytes * 100)), static_cast<double>(elapsed_ms), 50);
  }
}

// The value block n of a long push holds: n + 1, wrapping before the
// largest sample.
int16_t BlockValue(int64_t n) { return static_cast<int16_t>(1 + n % 30000); }

// Each 10 ms of what the sink was sent (after the first frame) is silence
// or the block of its time, within a block: sound after a gap keeps its
// place by the sample count the encoder stamps with. Returns the 10 ms of
// silence.
int ExpectEachBlockAtItsTime(RecordingSink& sink, int rate) {
  const std::vector<int16_t> sent = SentValues(sink, static_cast<size_t>(rate / 100));
  int silent = 0;
  int misplaced = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == 0) {
      ++silent;
    } else if (std::abs(sent[i] - BlockValue(static_cast<int64_t>(i) + 1)) > 1 && misplaced++ < 3) {
      ADD_FAILURE() << "at " << (i + 1) * 10 << " ms: the block of " << (sent[i] - 1) * 10
                    << " ms";
    }
  }
  EXPECT_EQ(misplaced, 0);
  return silent;
}

// The application's sound pauses for long (its pictures may go on) and
// comes back; the push stops soon after, or goes on. The pause goes out as
// silence while it lasts, at the clock's pace, so that at its end a moment's
// silence at most is owed: nothing the application feeds after it is
// refused by its store, and a stop sends what is owed and what the store
// holds before the link goes. Everything fed reaches the encoder, behind
// silence as long as the pause, each block at its time.
TEST(AudioProcessPluginTest, ALongPauseLosesNoSoundAtAStopOrAfterIt) {
  struct Case {
    const char* name;
    int64_t pause_ms;
    int64_t after_ms;  // sound after the pause
    bool stop;         // then the link goes
  } cases[] = {
      {"30 s pause, stop 0.5 s after it", 30000, 500, true},
      {"10 min pause, stop 0.5 s after it", 600000, 500, true},
      {"10 min pause, 5 s of sound after it", 600000, 5000, false},
  };
  constexpr int kRate = 48000;
  constexpr int64_t kBeforeMs = 500;
  // Ticks in the pause find nothing to send: one a second stands for them.
  constexpr int64_t kPauseTickMs = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    ProcessRig rig(SerialTaskQueue::kOwnThread);
    auto& p = *rig.plugin;
    ASSERT_EQ(p.Create(kRate, 1), 0);
    const int source = p.AddAudioSource(2, 0);
    rig.Link();
    int64_t t = 0;
    int64_t first_sent_ms = -1;
    int64_t most_waiting = 0;
    auto step = [&](bool feed, int64_t ms) {
      if (feed) {
        ASSERT_EQ(p.DataProcess(Blocks(source, kRate, BlockValue(t / 10), 1), nullptr), 0);
      }
      p.RunTickForTesting();
      if (first_sent_ms < 0 && p.BytesSentForTesting() > 0) first_sent_ms = t;
      most_waiting = std::max(most_waiting, rig.sink->Waiting());
      rig.sink->WaitTaken();
      rig.Advance(ms);
      t += ms;
    };
    while (t < kBeforeMs) ASSERT_NO_FATAL_FAILURE(step(true, 10));
    while (t < kBeforeMs + c.pause_ms) ASSERT_NO_FATAL_FAILURE(step(false, kPauseTickMs));
    while (t < kBeforeMs + c.pause_ms + c.after_ms) ASSERT_NO_FATAL_FAILURE(step(true, 10));
    const int64_t ahead_ms = p.BytesSentForTesting() * 1000 / (kRate * 2) - (t - first_sent_ms);
    if (c.stop) rig.Unlink();
    rig.sink->WaitTaken();
    ExpectNothingDropped(log, *rig.sink);
    EXPECT_EQ(SentBytes(*rig.sink), p.BytesSentForTesting());
    EXPECT_LE(most_waiting, AudioProcessPlugin2::kCatchUpBacklogFrames + 2);
    const int silent = ExpectEachBlockAtItsTime(*rig.sink, kRate);
    EXPECT_NEAR(silent, c.pause_ms / 10, 2);
    // Every block fed, but the first (faded in) and, without a stop, the one
    // the source keeps back.
    const std::vector<int16_t> sent = SentValues(*rig.sink, kRate / 100);
    const int64_t fed = (kBeforeMs + c.after_ms) / 10;
    EXPECT_EQ(static_cast<int64_t>(sent.size()) - silent, fed - (c.stop ? 1 : 2));
    if (!c.stop) {
      EXPECT_LE(std::abs(ahead_ms), 20) << ahead_ms << " ms ahead of the clock";
    }
    EXPECT_EQ(log.Count("over send audio"), 0);
  }
}

// The application hands its sound over in chunks at the start of their
// time, and pauses its sound alone for 5 s: the silence is as long as the
// pause whatever the chunk size, and the sound after it keeps its time.
// The chunk held when the sound comes back covers what is to come, not
// the pause.
TEST(AudioProcessPluginTest, APauseBetweenChunksIsAsLongAsItselfInAnyChunkSize) {
  constexpr int kRate = 48000;
  constexpr int kPauseAtMs = 1000;
  constexpr int kPauseMs = 5000;
  constexpr int kPushMs = 8000;
  for (const int chunk_ms : {200, 500, 1000}) {
    SCOPED_TRACE(chunk_ms);
    LogLines log;
    ProcessRig rig;
    auto& p = *rig.plugin;
    ASSERT_EQ(p.Create(kRate, 1), 0);
    const int source = p.AddAudioSource(2, 0);
    rig.Link();
    int64_t first_sent_ms = -1;
    for (int t = 0; t < kPushMs; t += 10) {
      const bool paused = t >= kPauseAtMs && t < kPauseAtMs + kPauseMs;
      if (!paused && t % chunk_ms == 0) {
        ASSERT_EQ(p.DataProcess(Blocks(source, kRate, BlockValue(t / 10), chunk_ms / 10), nullptr), 0);
      }
      rig.Tick();
      if (first_sent_ms < 0 && p.BytesSentForTesting() > 0) first_sent_ms = t;
      rig.Advance(10);
    }
    const int silent = ExpectEachBlockAtItsTime(*rig.sink, kRate);
    EXPECT_NEAR(silent, kPauseMs / 10, 2);
    // The sound ends with its time: all but the last chunk's lead is out.
    const int64_t ahead_ms = p.BytesSentForTesting() * 1000 / (kRate * 2) - (kPushMs - first_sent_ms);
    EXPECT_LE(std::abs(ahead_ms), AudioProcessPlugin2::kApplicationLeadMs + 10);
    EXPECT_EQ(log.Count("over send audio"), 0);
    EXPECT_EQ(log.Count("audio buffer is full"), 0);
  }
}

// The microphone stalls for 20 s (its device stops delivering until it is
// reset) while the ticks go on, and comes back at 48 kHz, where its store
// holds 170 ms: the stall goes out as silence while it lasts, so the
// microphone's sound after it leaves as it comes, whole and in order, none
// refused by the store.
TEST(AudioProcessPluginTest, AMicrophoneStallKeepsTheSoundAfterItWhole) {
  constexpr int kRate = 48000;
  constexpr int64_t kBeforeMs = 1000;
  constexpr int64_t kStallMs = 20000;
  constexpr int64_t kAfterMs = 2000;
  LogLines log;
  ProcessRig rig(SerialTaskQueue::kOwnThread);
  auto& p = *rig.plugin;
  ASSERT_EQ(p.Create(kRate, 1), 0);
  const int mic = p.AddAudioSource(0, 0);
  rig.Link();
  int64_t t = 0;
  int delivered_after = 0;
  int64_t n = 0;
  auto step = [&](bool deliver, int64_t ms = 10) {
    if (deliver) {
      ASSERT_EQ(p.RecordedDataIsAvailable(ToneBlock(mic, kRate, n++)), 0);
      if (t >= kBeforeMs) ++delivered_after;
    }
    p.RunTickForTesting();
    rig.sink->WaitTaken();
    rig.Advance(ms);
    t += ms;
  };
  while (t < kBeforeMs) ASSERT_NO_FATAL_FAILURE(step(true));
  // The ticks in the stall, as a loaded dispatcher gives them.
  while (t < kBeforeMs + kStallMs) ASSERT_NO_FATAL_FAILURE(step(false, 50));
  while (t < kBeforeMs + kStallMs + kAfterMs) ASSERT_NO_FATAL_FAILURE(step(true));
  ExpectNothingDropped(log, *rig.sink);
  EXPECT_EQ(SentBytes(*rig.sink), p.BytesSentForTesting());
  // Sound, one stretch of silence as long as the stall, then the sound after
  // it: every block delivered but the one the source keeps back.
  const std::vector<int> runs = SoundAndSilenceRuns(*rig.sink, kRate / 100);
  ASSERT_EQ(runs.size(), 3u) << ::testing::PrintToString(runs);
  EXPECT_EQ(runs[0], kBeforeMs / 10 - 1);
  EXPECT_NEAR(runs[1], kStallMs / 10, 3);
  EXPECT_EQ(runs[2], delivered_after - 1);
  const int64_t ahead_ms = p.BytesSentForTesting() * 1000 / (kRate * 2) - t;
  EXPECT_LE(std::abs(ahead_ms), 30) << ahead_ms << " ms ahead of the clock";
}

// The encoder stops taking for 3 s (a closed gate) while the application
// goes on feeding its sound: no more of it waits in the encoder's queue than
// the cap, so the queue drops none; the store holds the rest, and when the
// encoder takes again it all goes out in order.
TEST(AudioProcessPluginTest, HeldSoundWaitsInTheStoreNotTheEncodersQueue) {
  constexpr int kRate = 48000;
  LogLines log;
  ProcessRig rig(SerialTaskQueue::kOwnThread);
  auto& p = *rig.plugin;
  ASSERT_EQ(p.Create(kRate, 1), 0);
  const int source = p.AddAudioSource(2, 0);
  rig.Link();
  int64_t most_waiting = 0;
  int t = 0;
  auto step = [&] {
    ASSERT_EQ(p.DataProcess(Blocks(source, kRate, BlockValue(t / 10), 1), nullptr), 0);
    p.RunTickForTesting();
    most_waiting = std::max(most_waiting, rig.sink->Waiting());
    rig.Advance(10);
    t += 10;
  };
  for (int i = 0; i < 50; ++i) {
    ASSERT_NO_FATAL_FAILURE(step());
    rig.sink->WaitTaken();
  }
  rig.sink->SetGateOpen(false);
  for (int i = 0; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(step());
  rig.sink->SetGateOpen(true);
  for (int i = 0; i < 400; ++i) {
    ASSERT_NO_FATAL_FAILURE(step());
    rig.sink->WaitTaken();
  }
  EXPECT_LE(most_waiting, AudioProcessPlugin2::kCatchUpBacklogFrames + 2);
  ExpectNothingDropped(log, *rig.sink);
  // Every block in order, no silence put in: the store's sound covered the
  // time the encoder did not take.
  const std::vector<int16_t> sent = SentValues(*rig.sink, kRate / 100);
  ASSERT_GE(sent.size(), 740u);
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], BlockValue(static_cast<int64_t>(i) + 1)) << i;
}

// Nothing goes out before owed silence. The encoder is congested (its gate
// closed, more than the cap waiting) when the microphone stalls: the
// stall's silence is owed; the microphone's sound after it waits in its
// store behind that silence, and when the encoder takes again the silence
// goes out first and the sound after it, in order.
TEST(AudioProcessPluginTest, SoundAfterAGapWaitsBehindItsOwedSilence) {
  constexpr int kRate = 16000;  // the store holds 512 ms
  LogLines log;
  ProcessRig rig(SerialTaskQueue::kOwnThread);
  auto& p = *rig.plugin;
  ASSERT_EQ(p.Create(kRate, 1), 0);
  const int mic = p.AddAudioSource(0, 0);
  rig.Link();
  int64_t n = 0;
  auto step = [&](bool deliver, int64_t ms = 10) {
    if (deliver) {
      ASSERT_EQ(p.RecordedDataIsAvailable(ToneBlock(mic, kRate, n++)), 0);
    }
    p.RunTickForTesting();
    rig.Advance(ms);
  };
  for (int i = 0; i < 20; ++i) {
    ASSERT_NO_FATAL_FAILURE(step(true));
    rig.sink->WaitTaken();
  }
  rig.sink->SetGateOpen(false);
  for (int i = 0; i < 60; ++i) ASSERT_NO_FATAL_FAILURE(step(true));
  ASSERT_GE(rig.sink->Waiting(), AudioProcessPlugin2::kCatchUpBacklogFrames);
  for (int i = 0; i < 40; ++i) ASSERT_NO_FATAL_FAILURE(step(false, 50));  // a 2 s stall
  for (int i = 0; i < 30; ++i) ASSERT_NO_FATAL_FAILURE(step(true));
  rig.sink->SetGateOpen(true);
  for (int i = 0; i < 50; ++i) {
    ASSERT_NO_FATAL_FAILURE(step(true));
    rig.sink->WaitTaken();
  }
  ExpectNothingDropped(log, *rig.sink);
  // Sound, the stall's silence, sound: the sound after the stall never
  // ahead of its silence.
  const std::vector<int> runs = SoundAndSilenceRuns(*rig.sink, kRate / 100);
  ASSERT_EQ(runs.size(), 3u) << ::testing::PrintToString(runs);
  EXPECT_NEAR(runs[1], 200, 3);
  // All the sound before the stall (but the first frame, faded in) ahead of
  // the silence, all after it (but the frame kept back) behind it.
  EXPECT_EQ(runs[0], 20 + 60 - 1);
  EXPECT_EQ(runs[2], 30 + 50 - 1);
}

// The application's store is bounded: sound handed over beyond it is
// dropped, and the warning says how much; what it kept goes out in time,
// and the store takes sound again once it has room.
TEST(AudioProcessPluginTest, TheApplicationsStoreIsBoundedAndSaysWhatItDropped) {
  LogLines log;
  constexpr int kRate = 48000;
  ProcessRig rig;
  auto& p = *rig.plugin;
  ASSERT_EQ(p.Create(kRate, 1), 0);
  const int source = p.AddAudioSource(2, 0);
  rig.Link();
  // Five seconds in one write.
  ASSERT_EQ(p.DataProcess(Blocks(source, kRate, 1, 500), nullptr), 0);
  const size_t held = p.SourceStoredSamplesForTesting(source);
  const int64_t held_ms = static_cast<int64_t>(held) * 1000 / kRate;
  EXPECT_GE(held_ms, AudioProcessPlugin2::kApplicationStoreMs);
  EXPECT_LT(held_ms, AudioProcessPlugin2::kApplicationStoreMs + 100);
  const int dropped_ms = static_cast<int>((500 * 480 - held) * 1000 / kRate);
  EXPECT_EQ(log.Count("audio buffer is full ssrc " + std::to_string(source) + ", " +
                      std::to_string(dropped_ms) + " ms of sound dropped"),
            1);
  // A second of ticks sends a second of it.
  for (int t = 0; t < 1000; t += 10) {
    rig.Tick();
    rig.Advance(10);
  }
  const int64_t sent_ms = p.BytesSentForTesting() * 1000 / (kRate * 2);
  EXPECT_GE(sent_ms, 990);
  EXPECT_LE(sent_ms, 1000 + AudioProcessPlugin2::kApplicationLeadMs + 10);
  // Room for a second again: a second more is taken whole.
  log.Clear();
  ASSERT_EQ(p.DataProcess(Blocks(source, kRate, 1000, 90), nullptr), 0);
  EXPECT_EQ(log.Count("audio buffer is full"), 0);
  EXPECT_EQ(p.SourceStoredSamplesForTesting(source), held - static_cast<size_t>(sent_ms) * 48 + 90 * 480);
  // The kept sound goes out in order after the first frame.
  const std::vector<int16_t> sent = SentValues(*rig.sink, kRate / 100);
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], static_cast<int16_t>(i + 2)) << i;
}

// Music started before the application's first sound, in a push whose
// sound is all the application's (no microphone, nothing pulls the music):
// the application's sound paces the sending, not the music that never
// comes, and none of it is refused.
TEST(AudioProcessPluginTest, MusicNeverPacesTheApplicationsSound) {
  LogLines log;
  ProcessRig rig;
  auto& p = *rig.plugin;
  ASSERT_EQ(p.Create(48000, 1), 0);
  const int music = p.AddAudioSource(1, 0);
  EXPECT_EQ(p.PrimarySourceIdForTesting(), music);
  const int source = p.AddAudioSource(2, 0);
  EXPECT_EQ(p.PrimarySourceIdForTesting(), source);
  rig.Link();
  for (int t = 0; t < 500; t += 10) {
    ASSERT_EQ(p.DataProcess(Blocks(source, 48000, static_cast<int16_t>(1 + t / 10), 1), nullptr), 0);
    rig.Tick();
    rig.Advance(10);
  }
  EXPECT_GE(rig.sink->Count(), 48u);
  EXPECT_EQ(log.Count("audio buffer is full"), 0);
  // A microphone still paces all; without it, the application's sound again.
  const int mic = p.AddAudioSource(0, 0);
  EXPECT_EQ(p.PrimarySourceIdForTesting(), mic);
  EXPECT_TRUE(p.RemoveAudioSource(mic));
  EXPECT_EQ(p.PrimarySourceIdForTesting(), source);
  EXPECT_TRUE(p.RemoveAudioSource(source));
  EXPECT_EQ(p.PrimarySourceIdForTesting(), music);
}

// The wall clock set an hour ahead or back neither floods the encoder with
// frames nor starves it: sending follows the monotonic clock, the frames
// carry the wall-clock time.
TEST(AudioProcessPluginTest, WallClockStepsKeepThePace) {
  for (const int64_t step_ms : {int64_t{3600000}, int64_t{-3600000}}) {
    SCOPED_TRACE(step_ms);
    ProcessRig rig;
    auto& p = *rig.plugin;
    ASSERT_EQ(p.Create(16000, 1), 0);
    const int mic = p.AddAudioSource(0, 0);
    rig.Link();
    // From the microphone: one frame a tick, no silence top-up, no drops.
    // The source keeps one block back.
    ASSERT_EQ(p.RecordedDataIsAvailable(Block(mic, 16000, 1, 100)), 0);
    for (int i = 0; i < 3; ++i) {
      if (i > 0) rig.Advance(10);
      if (i == 1) rig.StepWall(step_ms);
      ASSERT_EQ(p.RecordedDataIsAvailable(Block(mic, 16000, 1, 100)), 0);
      ASSERT_EQ(rig.Tick(), 1u) << i;
      EXPECT_EQ(rig.sink->Frames().back()->times_us_[0], rig.WallUs());
    }
    // Capture interrupted: the clock-driven frames keep the same pace.
    p.OnCaptureInterrupt(true);
    for (int i = 0; i < 3; ++i) {
      rig.Advance(10);
      if (i == 1) rig.StepWall(-step_ms);
      EXPECT_EQ(rig.Tick(), 1u) << i;
    }
    EXPECT_EQ(p.BytesSentForTesting(), 6 * 320);
  }
}

TEST(AudioProcessPluginTest, Playout) {
  LogLines log;
  ProcessRig rig;
  auto& p = *rig.plugin;
  ASSERT_EQ(p.Create(16000, 1), 0);
  p.SetEarBackOn(true);
  EXPECT_EQ(log.Count("SetEarBackOn 1, real 0, HeadSetOn 0"), 1);
  EXPECT_FALSE(p.HasPlayoutRingForTesting());
  const int music = p.AddAudioSource(1, 0);
  EXPECT_TRUE(p.HasPlayoutRingForTesting());
  std::vector<uint8_t> buf(1764, 0xAB);
  EXPECT_EQ(p.NeedMorePlayData(1, 16000, buf.data(), 320), 320);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(p.DataProcess(Block(music, 16000, 1, 1234), nullptr), 0);
  rig.Tick();
  EXPECT_EQ(p.PlayoutRingBytesForTesting(), 2u * 320u);
  EXPECT_EQ(p.NeedMorePlayData(1, 16000, buf.data(), 320), 320);
  const auto* s = reinterpret_cast<const int16_t*>(buf.data());
  EXPECT_EQ(s[0], 1234);
  EXPECT_EQ(s[159], 1234);

  // A short ring gives silence and keeps its bytes.
  p.NeedMorePlayData(1, 16000, buf.data(), 320);
  std::vector<uint8_t> fill(1000, 7);
  p.WritePlayoutRingForTesting(fill);
  std::fill(buf.begin(), buf.end(), 0xAB);
  EXPECT_EQ(p.NeedMorePlayData(2, 44100, buf.data(), 1764), 1764);
  for (uint8_t b : buf) ASSERT_EQ(b, 0);
  EXPECT_EQ(p.PlayoutRingBytesForTesting(), 1000u);

  // Music converted to a 44.1 kHz stereo playout.
  p.NeedMorePlayData(2, 44100, buf.data(), 1764);  // drains nothing: 1000 < 1764
  for (int i = 0; i < 2; ++i) ASSERT_EQ(p.DataProcess(Block(music, 16000, 1, 1234), nullptr), 0);
  rig.Tick();
  // One frame was left from before: two more frames mixed.
  EXPECT_NEAR(static_cast<double>(p.PlayoutRingBytesForTesting()), 1000 + 2 * 1764, 8);
  EXPECT_EQ(log.Count("audio  frame resample: playout output frame to sample form 16000 to "
                      "44100, channel from 1 to 2"),
            1);
}

TEST(AudioProcessPluginTest, EarReturnWithHeadset) {
  ProcessRig rig;
  auto& p = *rig.plugin;
  ASSERT_EQ(p.Create(16000, 1), 0);
  p.SetHeadSetOn(true);
  p.SetEarBackOn(true);
  ASSERT_TRUE(p.HasPlayoutRingForTesting());
  std::vector<uint8_t> buf(320);
  p.NeedMorePlayData(1, 16000, buf.data(), 320);
  const int mic = p.AddAudioSource(0, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(p.RecordedDataIsAvailable(Block(mic, 16000, 1, 300)), 0);
  EXPECT_EQ(rig.Tick(), 0u);  // not linked: frames are still made and paced
  EXPECT_EQ(p.BytesSentForTesting(), 2 * 320);
  EXPECT_EQ(p.PlayoutRingBytesForTesting(), 2u * 320u);
  p.SetHeadSetOn(false);
  for (int i = 0; i < 1; ++i) ASSERT_EQ(p.RecordedDataIsAvailable(Block(mic, 16000, 1, 300)), 0);
  rig.Tick();
  EXPECT_EQ(p.PlayoutRingBytesForTesting(), 2u * 320u);
}

// Playout pulls of changing formats on a device thread while music frames
// are converted for playout on the plugin queue.
TEST(AudioProcessPluginTest, PlayoutFormatChangesFromTheDeviceThread) {
  ProcessRig rig;
  auto& p = *rig.plugin;
  ASSERT_EQ(p.Create(48000, 2), 0);
  const int music = p.AddAudioSource(1, 0);
  std::atomic<bool> stop{false};
  std::thread device([&] {
    std::vector<uint8_t> buf(1920);
    bool odd = false;
    while (!stop.load()) {
      if (odd) {
        p.NeedMorePlayData(2, 44100, buf.data(), 1764);
      } else {
        p.NeedMorePlayData(1, 48000, buf.data(), 960);
      }
      odd = !odd;
    }
  });
  for (int i = 0; i < 300; ++i) {
    p.DataProcess(Block(music, 48000, 2, 100), nullptr);
    p.DataProcess(Block(music, 48000, 2, 100), nullptr);
    rig.Tick();
  }
  stop = true;
  device.join();
  SUCCEED();
}

TEST(AudioProcessPluginTest, DestroyStopsTheLooper) {
  TaskBaseDispatcher::Instance()->Start();
  const size_t before = TaskBaseDispatcher::Instance()->looper_count();
  {
    auto p = std::make_shared<AudioProcessPlugin2>(nullptr, 1);
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(p->Create(16000, 1), 0);
      ASSERT_EQ(p->Destroy(), 0);
    }
    ASSERT_EQ(p->Create(16000, 1), 0);
    EXPECT_EQ(TaskBaseDispatcher::Instance()->looper_count(), before + 1);
    EXPECT_TRUE(p->LooperRunningForTesting());
    p->Destroy();
    EXPECT_EQ(TaskBaseDispatcher::Instance()->looper_count(), before);
    p->CommonUninit();
  }
  TaskBaseDispatcher::Instance()->Stop();
}

TEST(AudioProcessPluginSerialIntegrationTest, LooperTicksAtTenMilliseconds) {
  TaskBaseDispatcher::Instance()->Start();
  auto p = std::make_shared<AudioProcessPlugin2>(nullptr, 1);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(p->Create(16000, 1), 0);
    ASSERT_EQ(p->Destroy(), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  const int64_t ticks_before = p->ticks();
  ASSERT_EQ(p->Create(16000, 1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int64_t ticks = p->ticks() - ticks_before;
  const double t =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  p->Destroy();
  p->CommonUninit();
  TaskBaseDispatcher::Instance()->Stop();
  EXPECT_LE(static_cast<double>(ticks), 100 * t + 10);
  EXPECT_GE(static_cast<double>(ticks), 50 * t);
}

}  // namespace
}  // namespace avcore

namespace avcore {
namespace {

// The device plugin on the virtual I/O unit captures a 1 kHz tone at 16 kHz
// mono and feeds the plugin through its transport, linked as the engine links
// them; the plugin sends 44.1 kHz frames to the sink. The unit runs on its
// manual clock and the wall and monotonic clocks follow the audio it brings,
// so 20 s of audio take what the machine gives and arrive whole.
TEST(AudioProcessPluginSerialIntegrationTest, SendRoadOnTheUnitsClock) {
  plat::AudioIo::reset();
  plat::AudioIo::setManualClock(true);
  rtc::FakeClock wall;
  wall.SetTimeMillis(kT0Ms);
  rtc::ClockInterface* previous = SetTimeNowClockForTesting(&wall);
  rtc::FakeClock monotonic;
  monotonic.SetTimeMillis(kMonotonic0Ms);
  rtc::ClockInterface* previous_monotonic = rtc::SetClockForTesting(&monotonic);
  plat::AudioIo::Input tone;
  tone.kind = plat::AudioIo::Input::Kind::kSine;
  tone.frequency = 1000;
  tone.dbfs = -12;
  plat::AudioIo::setInput(tone);
  plat::AudioSession::shared().pinSampleRate(16000);
  MicroCoreHandler core;
  core.RegisterExternMsgHandler([](std::shared_ptr<const PluginMsg>) { return 0; });
  auto p = std::make_shared<AudioProcessPlugin2>(&core, 1, false);
  auto device = std::make_shared<AudioDevicePlugin>(&core, 0);
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_EQ(p->CommonInit(), 0);
  ASSERT_EQ(device->CommonInit(), 0);
  ASSERT_EQ(p->Create(16000, 1), 0);
  ASSERT_EQ(device->InitDevice(AudioDeviceInitReq{16000, 1, 1, 0, 0}), 0);
  ASSERT_EQ(core.LinkSourceDest(device, p, nullptr), 0);
  p->ChangeOutAudioFormat(44100, 1);
  auto link = std::make_shared<PluginLinkInfo>(p, sink, nullptr);
  p->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { p->OnSourceLink(link); });

  ASSERT_EQ(device->StartCapture(), 0);
  const int mic = p->AddAudioSource(AudioProcessPlugin2Interface::kSourceMicrophone, 0);
  ASSERT_GE(mic, 0);
  device->ExchangeCaptureSourceId(mic);
  ASSERT_EQ(device->AcquirePlayout(AudioDevicePluginInterface::kPlayoutEarBack), 0);
  device->RegisterAudioTransport(p->GetAudioTransport());
  // Each cycle's audio, then the plugin's 10 ms ticks over the time it covers.
  plat::AudioIo::tick(1);
  const int64_t cycle_ms = static_cast<int64_t>(p->SourceStoredSamplesForTesting(mic)) * 1000 / 16000;
  ASSERT_GE(cycle_ms, 10);
  int64_t captured_ms = 0;
  for (;;) {
    captured_ms += cycle_ms;
    for (int64_t step = 0; step < cycle_ms; step += 10) {
      wall.AdvanceTimeMillis(10);
      monotonic.AdvanceTimeMillis(10);
      p->RunTickForTesting();
    }
    if (captured_ms >= 20000) break;
    plat::AudioIo::tick(1);
  }
  EXPECT_EQ(plat::AudioIo::stats().input_callbacks, captured_ms / cycle_ms);
  ASSERT_EQ(device->StopCapture(), 0);
  device->ReleasePlayout(AudioDevicePluginInterface::kPlayoutEarBack);
  device->RegisterAudioTransport(nullptr);
  EXPECT_EQ(device->UnInitDevice(), 0);
  p->Destroy();
  core.UnlinkAll();
  device->CommonUninit();
  p->CommonUninit();
  rtc::SetClockForTesting(previous_monotonic);
  SetTimeNowClockForTesting(previous);
  plat::AudioSession::shared().pinSampleRate(std::nullopt);
  plat::AudioIo::reset();

  // All the audio but what the resampler and the source still hold.
  auto frames = sink->Frames();
  EXPECT_LE(static_cast<int64_t>(frames.size()), captured_ms / 10);
  EXPECT_GE(static_cast<int64_t>(frames.size()), captured_ms / 10 - 2);
  std::vector<int16_t> mono;
  int64_t last = 0;
  for (const auto& f : frames) {
    ASSERT_EQ(f->samples_, 441u);
    ASSERT_GE(f->times_us_[0], last);  // frames sent in one tick share its time
    last = f->times_us_[0];
    const auto* s = reinterpret_cast<const int16_t*>(f->data());
    mono.insert(mono.end(), s, s + 441);
  }
  const double frequency = audio_test::ToneFrequency(mono, 44100);
  EXPECT_NEAR(frequency, 1000.0, 1.0);
  std::printf("%zu frames for %lld ms of audio, tone %.2f Hz\n", frames.size(),
              static_cast<long long>(captured_ms), frequency);
}

}  // namespace
}  // namespace avcore
