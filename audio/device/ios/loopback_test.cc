// The virtual I/O unit, the voice-processing wrapper, the fine buffer and the
// device buffer together, on the manual clock: 48 kHz mono, 1024-frame blocks.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <random>

#include "audio/device/audio_device_buffer.h"
#include "audio/device/ios/fine_audio_buffer.h"
#include "audio/device/ios/ios_test_util.h"
#include "audio/device/ios/rtc_audio_session_configuration.h"
#include "audio/device/ios/voice_processing_audio_unit.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"

namespace webrtc {
namespace {

// Stands at the far end of the device buffer: it checks that each recorded frame is 480 mono
// 16-bit samples at 48 kHz, collects the samples in order, and generates playout.
class FakeTransport : public AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples, size_t n, size_t bytes_per_sample,
                                  size_t channels, uint32_t rate, uint32_t, int32_t, uint32_t,
                                  bool, uint32_t&) override {
    EXPECT_EQ(n, 480u);
    EXPECT_EQ(bytes_per_sample, 2u);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(rate, 48000u);
    const auto* p = static_cast<const int16_t*>(samples);
    recorded.insert(recorded.end(), p, p + n);
    ++frames;
    return 0;
  }
  AudioFrame* GetRecordedAudioFrame() override { return nullptr; }
  int32_t AudioTransportReserved1() override { return 0; }
  int32_t AudioTransportReserved2() override { return 0; }
  int32_t AudioTransportReserved3() override { return 0; }
  int32_t NeedMorePlayData(size_t n, size_t, size_t channels, uint32_t, void* out,
                           size_t& n_out, int64_t*, int64_t*) override {
    auto* p = static_cast<int16_t*>(out);
    // A sawtooth in steps of 37 that stays below 20000, which makes the played audio differ from
    // silence and lets shifted samples be noticed.
    for (size_t i = 0; i < n * channels; ++i) p[i] = static_cast<int16_t>((next_ += 37) % 20000);
    n_out = n;
    ++play_requests;
    return 0;
  }
  void AudioTransportReserved4() override {}
  void AudioTransportReserved5() override {}

  std::vector<int16_t> recorded;
  int frames = 0;
  int play_requests = 0;

 private:
  int next_ = 0;
};

// The callbacks' part of the device: render into its own buffer, cut with
// the fine buffer, hand playout from it.
class LoopbackDevice : public VoiceProcessingAudioUnitObserver {
 public:
  // The capacity is in bytes: two blocks of 2-byte samples, so 4096 for 1024 frames. The unit is
  // given this before fine exists, so no callback may run until construction is complete.
  LoopbackDevice(AudioDeviceBuffer* adb, int rate, size_t frames_per_buffer)
      : unit(this), fine(adb, rate, 2 * frames_per_buffer * 2) {}

  // The unit passes no samples to use here; they are fetched with Render into record, whose size
  // follows the frame count of the callback. When Render fails, its status is returned and nothing
  // enters the fine buffer.
  OSStatus OnDeliverRecordedData(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                 UInt32 bus, UInt32 frames, AudioBufferList*) override {
    record.resize(frames);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {1, static_cast<UInt32>(frames * 2), record.data()};
    OSStatus s = unit.Render(flags, ts, bus, frames, &list);
    if (s == 0)
      fine.DeliverRecordedData(reinterpret_cast<const int8_t*>(record.data()), frames * 2, 30, 30);
    return s;
  }
  OSStatus OnGetPlayoutData(AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                            UInt32 frames, AudioBufferList* io) override {
    auto* out = static_cast<int8_t*>(io->mBuffers[0].mData);
    fine.GetPlayoutData(out, io->mBuffers[0].mDataByteSize);
    const auto* s = reinterpret_cast<const int16_t*>(out);
    // A copy of what was handed to the unit, for comparison with the output file. The block is
    // mono, so frames equals the number of samples.
    played.insert(played.end(), s, s + frames);
    return 0;
  }

  VoiceProcessingAudioUnit unit;
  FineAudioBuffer fine;
  std::vector<int16_t> record;
  std::vector<int16_t> played;
};

// 469 ticks of 1024 frames are 480256 samples. That is 1000 whole frames of 480, with 256 samples
// left in the record cache.
TEST(AudioLoopbackTest, TenSecondsOfManualClockDeliverTheWavExactly) {
  ios_test::ResetAudioWorld();  // pins 2 processors and "x86_64"
  const int rate = RTCAudioSessionConfiguration::GetPreferredSampleRate();
  ASSERT_EQ(rate, 48000);

  // The process id keeps test runs in parallel processes from sharing files.
  const std::string dir = ::testing::TempDir() + "loopback_" + std::to_string(getpid());
  const std::string in_path = dir + "_in.wav", out_path = dir + "_out.wav";
  // Eleven seconds are 528000 samples, more than the 480256 that the clock will consume, so the
  // input does not run out. The fixed seed gives the same noise on each run.
  std::vector<int16_t> input(48000 * 11);
  std::mt19937 rng(3);
  for (auto& v : input) v = static_cast<int16_t>(rng());
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(in_path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_short(f, input.data(), input.size());
    sf_close(f);
  }
  plat::AudioIo::setInput(plat::AudioIo::Input::Parse("wav:" + in_path));
  plat::AudioIo::setOutput(plat::AudioIo::Output::Parse("wav:" + out_path));
  auto& session = plat::AudioSession::shared();
  ASSERT_TRUE(session.setPreferredSampleRate(rate, nullptr));
  // 1024 / 48000 is about 21.3 ms, the duration that corresponds to a block of 1024 frames.
  ASSERT_TRUE(session.setPreferredIOBufferDuration(1024.0 / rate, nullptr));
  ASSERT_TRUE(session.setActive(true, 0, nullptr));

  FakeTransport transport;
  {
    AudioDeviceBuffer adb;
    adb.SetRecordingSampleRate(rate);
    adb.SetPlayoutSampleRate(rate);
    // Rates and channel counts must be in place before LoopbackDevice is built, because its fine
    // buffer derives the frame sizes from them once.
    adb.SetRecordingChannels(1);
    adb.SetPlayoutChannels(1);
    adb.RegisterAudioCallback(&transport);
    adb.StartRecording();
    adb.StartPlayout();
    LoopbackDevice device(&adb, rate, 1024);
    ASSERT_EQ(device.unit.EnableInput(true, true, true), 0);
    ASSERT_TRUE(device.unit.Init());
    ASSERT_TRUE(device.unit.Initialize(rate, 1, rate, 1));
    ASSERT_EQ(device.unit.Start(), 0);
    // The test drives the audio callbacks itself through the manual clock, so the number of blocks
    // is exact and does not depend on timing.
    plat::AudioIo::tick(469);
    device.unit.DisposeAudioUnit();  // closes the playout file
    adb.StopRecording();
    adb.StopPlayout();
    adb.UnRegisterAudioCallback(&transport);

    EXPECT_EQ(transport.frames, 1000);
    ASSERT_EQ(transport.recorded.size(), 480000u);
    // Noise must come back sample for sample, which rules out any gain, resampling or offset on
    // the recording path.
    EXPECT_TRUE(std::equal(transport.recorded.begin(), transport.recorded.end(), input.begin()));
    // 256 samples of 2 bytes, not yet enough for another 960-byte frame.
    EXPECT_EQ(device.fine.record_cached_bytes(), 256u * 2);

    SF_INFO info{};
    SNDFILE* f = sf_open(out_path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<int16_t> written(info.frames);
    sf_readf_short(f, written.data(), info.frames);
    sf_close(f);
    EXPECT_EQ(info.frames, 469 * 1024);
    // The file must hold exactly what the playout callback supplied, block after block.
    EXPECT_EQ(written, device.played);
    EXPECT_GE(transport.play_requests, 1000);
    // Guards against a hollow match in which both the file and the played samples are all zero.
    EXPECT_NE(std::count(written.begin(), written.end(), 0), static_cast<long>(written.size()));
  }
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  // Keeps later tests from inheriting the file input and output set up here.
  ios_test::ResetAudioWorld();
}

}  // namespace
}  // namespace webrtc
