/*
 * Checks the virtual recorder and player, which move 10 ms audio frames by the clock. The tick
 * test calls the process functions by hand against a fake clock, so the catch-up counts are exact.
 * The control test walks through init, start, stop and terminate with their return codes, and the
 * format test sets rates on a buffer that is already attached. The last test records for ten
 * seconds of real time. Buffers are declared before the devices attached to them, so they are
 * destroyed after them.
 */
#include "audio/device/virtual_audio_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/device/audio_device_buffer.h"
#include "audio/device/ios/device_test_fixture.h"

namespace webrtc {
namespace {

// FakeNow has no state of its own, so its time lives here and must be set before a process call
// reads it.
std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }

class CountingBuffer : public AudioDeviceBuffer {
 public:
  int32_t DeliverRecordedData() override {
    ++delivered;
    return 0;
  }
  int32_t RequestPlayoutData(size_t samples) override {
    ++requested;
    last_request = samples;
    return static_cast<int32_t>(samples);
  }
  int delivered = 0;
  int requested = 0;
  size_t last_request = 0;
};

TEST(VirtualAudioDeviceTest, LateTicksCatchUpWithAtMostThreeExtraFrames) {
  CountingBuffer buffer;
  VirtualAudioRecorder recorder(16000, 1);
  recorder.AttachAudioBuffer(&buffer);
  recorder.SetTimeSourceForTesting(&FakeNow);
  recorder.StartTicksForTesting();
  const struct {
    int64_t at;
    int frames;
  } ticks[] = {{100000, 1}, {100010, 1}, {100055, 4}, {100085, 3}, {100090, 0}, {100100, 2}};
  // The counts add up to one frame per 10 ms, 11 frames from 100000 to 100100. The 4 frames at
  // 100055 bring the total to 6, one each for 0, 10, 20, 30, 40 and 50 ms. Nothing is delivered at
  // 100090, and the 2 frames at 100100 make up for it.
  for (const auto& t : ticks) {
    const int before = buffer.delivered;
    g_now = t.at;
    EXPECT_TRUE(recorder.RecThreadProcess());
    EXPECT_EQ(buffer.delivered - before, t.frames) << t.at;
  }

  VirtualAudioPlayer player(48000, 2);
  player.AttachAudioBuffer(&buffer);
  player.SetTimeSourceForTesting(&FakeNow);
  player.StartTicksForTesting();
  g_now = 200000;
  player.PlayThreadProcess();
  g_now = 200010 + 35;
  player.PlayThreadProcess();
  // The first call asks for 1 frame and the 45 ms gap for 4. Each request is 48000 / 100 = 480
  // samples per channel, not 960 for both.
  EXPECT_EQ(buffer.requested, 1 + 4);
  EXPECT_EQ(buffer.last_request, 480u);
}

TEST(VirtualAudioDeviceTest, ControlOperations) {
  AudioDeviceBuffer buffer;
  VirtualAudioPlayer player(16000, 1);
  player.AttachAudioBuffer(&buffer);
  EXPECT_FALSE(player.Initialized());
  EXPECT_EQ(player.Init(), 0);
  EXPECT_EQ(player.InitPlayout(), 0);
  EXPECT_TRUE(player.PlayoutIsInitialized());
  EXPECT_EQ(player.StartPlayout(), 0);
  // A repeated start succeeds but must not launch a second thread.
  EXPECT_EQ(player.StartPlayout(), 0);
  EXPECT_EQ(player.thread_starts_for_testing(), 1);
  EXPECT_EQ(player.InitPlayout(), -1);
  EXPECT_EQ(player.StopPlayout(), 0);
  EXPECT_EQ(player.StartPlayout(), 0);
  EXPECT_EQ(player.thread_starts_for_testing(), 2);
  // The earlier StopPlayout may already be counted, so only the difference shows that the second
  // Terminate stops nothing.
  const int64_t stops = player.stops_for_testing();
  EXPECT_EQ(player.Terminate(), 0);
  EXPECT_EQ(player.Terminate(), 0);
  EXPECT_EQ(player.stops_for_testing(), stops + 1);
  EXPECT_FALSE(player.Playing());

  VirtualAudioRecorder recorder(16000, 1);
  recorder.AttachAudioBuffer(&buffer);
  recorder.Init();
  EXPECT_EQ(recorder.InitRecording(), 0);
  EXPECT_EQ(recorder.StartRecording(), 0);
  EXPECT_EQ(recorder.InitRecording(), -1);
  EXPECT_TRUE(recorder.Recording());
  EXPECT_EQ(recorder.Terminate(), 0);
  EXPECT_EQ(recorder.Terminate(), 0);
  EXPECT_EQ(recorder.stops_for_testing(), 1);
}

TEST(VirtualAudioDeviceTest, AttachedBufferIgnoresTheDeviceFormatCalls) {
  AudioDeviceBuffer buffer;
  VirtualAudioPlayer player(16000, 1);
  VirtualAudioRecorder recorder(32000, 2);
  player.AttachAudioBuffer(&buffer);
  recorder.AttachAudioBuffer(&buffer);
  // Each value differs from the attached device's format, so a setter that took effect would show
  // below.
  buffer.SetPlayoutSampleRate(48000);
  buffer.SetPlayoutChannels(2);
  buffer.SetRecordingSampleRate(48000);
  buffer.SetRecordingChannels(1);
  EXPECT_EQ(buffer.PlayoutSampleRate(), 16000);
  EXPECT_EQ(buffer.PlayoutChannels(), 1u);
  EXPECT_EQ(buffer.RecordingSampleRate(), 32000);
  EXPECT_EQ(buffer.RecordingChannels(), 2u);
}

TEST(VirtualAudioDeviceSerialIntegrationTest, RecorderDeliversSilentFramesAt100PerSecond) {
  ios_test::CountingTransport transport;
  transport.keep_samples = true;
  AudioDeviceBuffer buffer;
  buffer.RegisterAudioCallback(&transport);
  VirtualAudioRecorder recorder(16000, 1);
  recorder.AttachAudioBuffer(&buffer);
  recorder.Init();
  ASSERT_EQ(recorder.InitRecording(), 0);
  buffer.StartRecording();
  ASSERT_EQ(recorder.StartRecording(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  // Measured time, not the nominal 10 s, sets the expected count, so a long sleep does not fail
  // the test.
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  recorder.StopRecording();
  buffer.StopRecording();
  EXPECT_NEAR(double(transport.frames), 100.0 * t, 5.0) << "t = " << t;
  EXPECT_EQ(transport.last_samples, 160u);
  EXPECT_EQ(transport.last_rate, 16000u);
  for (int16_t s : transport.recorded) ASSERT_EQ(s, 0);
}

}  // namespace
}  // namespace webrtc
