/*
 * Checks the virtual audio unit by driving it as a client would: create, set properties,
 * initialise, start, tick, stop and dispose. The fixture registers itself as the callback context,
 * so its input and render callbacks log order, timestamps, sizes and samples into members that the
 * tests compare afterwards. Under the manual clock the callbacks run inside tick() on the test's
 * own thread, which makes counts exact; the later tests switch to the real-time clock and use
 * atomics and time bounds instead. AudioIo and AudioSession hold process-wide state, so tests
 * reset both to keep settings from leaking into the next one.
 */
#include "platform/audio_unit/audio_unit.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "platform/audio_session/audio_session.h"
#include "platform/thread/thread.h"

namespace plat {
namespace {

// Describes interleaved 16-bit samples. With one frame per packet, packet and frame sizes are
// equal: 2 bytes for mono, 4 for stereo.
AudioStreamBasicDescription Pcm16(double rate, UInt32 channels) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 2 * channels;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 2 * channels;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 16;
  return f;
}

// The process id in the name keeps test processes that run at the same time from overwriting each
// other's files.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "audio_unit_" + std::to_string(getpid()) + "_" + name;
}

// Takes interleaved samples. libsndfile's writef call counts frames, not samples, hence the
// division by channels: 48000 stereo samples are 24000 frames.
void WriteWav(const std::string& path, const std::vector<int16_t>& samples, int rate,
              int channels, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_short(f, samples.data(), samples.size() / channels);
  sf_close(f);
}

// Returns an empty vector when the file cannot be opened and then leaves info_out untouched, so a
// comparison with non-empty expected samples fails instead of crashing.
std::vector<int16_t> ReadWav(const std::string& path, SF_INFO* info_out = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<int16_t> v(info.frames * info.channels);
  sf_readf_short(f, v.data(), info.frames);
  sf_close(f);
  if (info_out) *info_out = info;
  return v;
}

// One unit with both directions and recording callbacks.
class AudioUnitTest : public ::testing::Test {
 protected:
  // The manual clock is switched on after the reset, because reset() puts the clock back to its
  // default.
  void SetUp() override {
    AudioIo::reset();
    AudioSession::shared().reset();
    AudioIo::setManualClock(true);
  }
  // A test that has disposed its unit sets the pointer to null, which prevents a second dispose
  // here. The unit goes before the resets, so its settings do not change beneath it.
  void TearDown() override {
    if (unit) AudioComponentInstanceDispose(unit);
    AudioIo::reset();
    AudioSession::shared().reset();
  }

  // Returns void because the ASSERT macros return from the enclosing function. Needs unit to be
  // null or already disposed, since the new handle overwrites it.
  void Create(OSType subtype = kAudioUnitSubType_VoiceProcessingIO) {
    AudioComponentDescription d{kAudioUnitType_Output, subtype, kAudioUnitManufacturer_System, 0, 0};
    AudioComponent c = AudioComponentFindNext(nullptr, &d);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(AudioComponentInstanceNew(c, &unit), noErr);
  }

  // Element 1 is the microphone side and element 0 the playout side. The client's formats sit on
  // the inner faces: output scope of element 1, where it reads, and input scope of element 0,
  // where it writes. The input callback is registered even when input is false, so a test can show
  // that the EnableIO switch alone keeps it from running.
  void Configure(double rate, UInt32 channels, bool input = true) {
    UInt32 on = input ? 1 : 0, one = 1;
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input,
                                   1, &on, sizeof on), noErr);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output,
                                   0, &one, sizeof one), noErr);
    AURenderCallbackStruct in{&AudioUnitTest::OnInput, this};
    AURenderCallbackStruct out{&AudioUnitTest::OnRender, this};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback,
                                   kAudioUnitScope_Input, 1, &in, sizeof in), noErr);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback,
                                   kAudioUnitScope_Input, 0, &out, sizeof out), noErr);
    auto f = Pcm16(rate, channels);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output,
                                   1, &f, sizeof f), noErr);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &f, sizeof f), noErr);
    // Both callbacks size their buffers from this value, so it must match the formats just set
    // before the unit starts.
    channels_ = channels;
  }

  // Initialise must come first: starting a unit that is not initialised returns
  // kAudioUnitErr_Uninitialized.
  void StartUnit() {
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
  }

  // The input callback is only a notice that frames are ready, so its list is null and the samples
  // are pulled with AudioUnitRender on bus 1 into a local buffer. Samples of a failed render are
  // left out of recorded, while its status is still logged. The hook runs last, after the unit has
  // been used, so it may stop or dispose the unit.
  static OSStatus OnInput(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                          UInt32 bus, UInt32 frames, AudioBufferList* list) {
    auto* t = static_cast<AudioUnitTest*>(ref);
    t->events.push_back("in");
    t->in_times.push_back(ts->mSampleTime);
    t->buses.push_back(bus);
    EXPECT_EQ(list, nullptr);
    std::vector<int16_t> buf(frames * t->channels_);
    // The declared size is in bytes: 960 mono frames give 1920, and a shrink_ of 2 declares 1918,
    // one sample too few for the frames asked for.
    AudioBufferList l{1, {{t->channels_, static_cast<UInt32>(buf.size() * 2 - t->shrink_), buf.data()}}};
    OSStatus s = AudioUnitRender(t->unit, flags, ts, 1, frames, &l);
    t->render_status.push_back(s);
    if (s == noErr) t->recorded.insert(t->recorded.end(), buf.begin(), buf.end());
    if (t->on_input) t->on_input();
    return s;
  }

  // Expects a zeroed buffer, then fills it with a ramp that continues from one callback to the
  // next, so a lost, repeated or swapped buffer shows up in the playout file.
  static OSStatus OnRender(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                           UInt32 bus, UInt32 frames, AudioBufferList* list) {
    auto* t = static_cast<AudioUnitTest*>(ref);
    t->events.push_back("out");
    t->out_times.push_back(ts->mSampleTime);
    t->frames.push_back(frames);
    t->buses.push_back(bus);
    t->out_sizes.push_back(list->mBuffers[0].mDataByteSize);
    auto* p = static_cast<int16_t*>(list->mBuffers[0].mData);
    for (UInt32 i = 0; i < frames * t->channels_; ++i) {
      EXPECT_EQ(p[i], 0);
      // The product outgrows 16 bits after 4681 samples (4681 * 7 = 32767) and wraps. As 7 is odd,
      // values repeat only after 65536 samples, and played keeps the wrapped value, so comparisons
      // stay exact.
      p[i] = static_cast<int16_t>(t->next_out++ * 7);
      t->played.push_back(p[i]);
    }
    // The ramp stays in the buffer when the flag is raised, so zeros in the output can come only
    // from the unit honouring the flag.
    if (t->silence) *flags |= kAudioUnitRenderAction_OutputIsSilence;
    return noErr;
  }

  AudioUnit unit = nullptr;
  UInt32 channels_ = 1;
  // Bytes taken off the size that OnInput declares, to provoke a parameter error.
  UInt32 shrink_ = 0;
  bool silence = false;
  // Keeps counting across callbacks and restarts within one test.
  int next_out = 0;
  // Called on the thread that runs the callback. Under the real-time clock, set it before the unit
  // starts.
  std::function<void()> on_input;
  // These logs have no lock. With the real-time clock they are filled on the audio thread, so read
  // them only once the unit has stopped.
  std::vector<std::string> events;
  std::vector<double> in_times, out_times;
  std::vector<UInt32> frames, buses, out_sizes;
  std::vector<OSStatus> render_status;
  std::vector<int16_t> recorded, played;
};

TEST_F(AudioUnitTest, InputRunsBeforeRenderWithGrowingSampleTimes) {
  Create();
  Configure(48000, 1);
  StartUnit();
  AudioIo::tick(3);
  EXPECT_EQ(events, (std::vector<std::string>{"in", "out", "in", "out", "in", "out"}));
  // One cycle is 960 frames, 20 ms at 48 kHz, and the first timestamp is already one buffer, not
  // zero.
  EXPECT_EQ(in_times, (std::vector<double>{960, 1920, 2880}));
  EXPECT_EQ(out_times, in_times);
  EXPECT_EQ(frames, (std::vector<UInt32>{960, 960, 960}));
  EXPECT_EQ(buses, (std::vector<UInt32>{1, 0, 1, 0, 1, 0}));
  // A new start counts again from one buffer.
  ASSERT_EQ(AudioOutputUnitStop(unit), noErr);
  // A stopped unit ignores the tick, so the event count stays at three cycles of two callbacks.
  AudioIo::tick(1);
  EXPECT_EQ(events.size(), 6u);
  ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
  AudioIo::tick(1);
  EXPECT_EQ(in_times.back(), 960);
  // Sample time restarts with the unit but the statistics do not: three cycles before the stop and
  // one after it.
  EXPECT_EQ(AudioIo::stats().input_callbacks, 4);
}

TEST_F(AudioUnitTest, FramesFollowTheSessionIOBufferDuration) {
  auto& s = AudioSession::shared();
  ASSERT_TRUE(s.setPreferredSampleRate(44100, nullptr));
  ASSERT_TRUE(s.setPreferredIOBufferDuration(0.0232, nullptr));
  ASSERT_TRUE(s.setActive(true, 0, nullptr));
  Create();
  Configure(44100, 2);
  StartUnit();
  AudioIo::tick(2);
  // 44100 * 0.0232 = 1023.12, and a buffer holds whole frames, so 1023. In stereo that is 1023 * 4
  // = 4092 bytes.
  EXPECT_EQ(frames, (std::vector<UInt32>{1023, 1023}));
  EXPECT_EQ(in_times, (std::vector<double>{1023, 2046}));
  EXPECT_EQ(out_sizes, (std::vector<UInt32>{1023 * 4, 1023 * 4}));
}

// A cycle more than 100 ms late cannot be caught up: the microphone loses
// that time, and the statistics say how much, apart from the cycles that ran.
TEST_F(AudioUnitTest, TimeLostToAnOverrunIsCountedApartFromTheCycles) {
  // The limit itself is not an overrun: 100 ms is caught up, 101 ms is one overrun. Under the
  // manual clock the whole pause is then lost, 101 ms as 101000 us, not just the part above 100
  // ms. Without a microphone the overrun still counts but no input time is lost.
  struct Case {
    const char* what;
    bool input;
    int pause_ms;
    int64_t overruns;
    int64_t lost_us;
  } cases[] = {
      {"on time", true, 0, 0, 0},
      {"late, caught up by the caller", true, 100, 0, 0},
      {"beyond 100 ms", true, 101, 1, 101000},
      {"a long stall", true, 3000, 1, 3000000},
      {"no microphone, nothing lost", false, 3000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs fresh statistics, and reset() also ends the manual clock, so it is switched
    // on again.
    AudioIo::reset();
    AudioIo::setManualClock(true);
    Create();
    Configure(48000, 1, c.input);
    StartUnit();
    AudioIo::tick(2);
    AudioIo::pauseCallbacks(c.pause_ms);
    AudioIo::tick(1);
    // A further cycle shows that the pause is used up by one cycle and is not counted twice.
    AudioIo::tick(1);
    const AudioIo::Stats stats = AudioIo::stats();
    // The late cycle still runs, so two ticks before the pause and two after give four in each
    // case.
    EXPECT_EQ(stats.ticks, 4);
    EXPECT_EQ(stats.input_callbacks, c.input ? 4 : 0);
    EXPECT_EQ(stats.overruns, c.overruns);
    EXPECT_EQ(stats.input_lost_us, c.lost_us);
    ASSERT_EQ(AudioComponentInstanceDispose(unit), noErr);
    // Cleared so that neither the next Create nor TearDown meets a disposed handle.
    unit = nullptr;
  }
}

TEST_F(AudioUnitTest, InputDisabledMeansNoInputCallback) {
  Create(kAudioUnitSubType_RemoteIO);
  Configure(48000, 1, /*input=*/false);
  StartUnit();
  AudioIo::tick(2);
  EXPECT_EQ(events, (std::vector<std::string>{"out", "out"}));
  AudioTimeStamp ts{};
  std::vector<int16_t> buf(960);
  // The list fits the request exactly, 960 mono frames in 1920 bytes, so its size cannot be the
  // reason for the refusal.
  AudioBufferList l{1, {{1, 1920, buf.data()}}};
  EXPECT_NE(AudioUnitRender(unit, nullptr, &ts, 1, 960, &l), noErr);
}

TEST_F(AudioUnitTest, RenderReproducesWavAndPlayoutWavHoldsWhatWasRendered) {
  // A fixed seed makes the noise repeatable, and noise exposes shifted samples or swapped channels
  // that a regular signal could hide.
  std::mt19937 rng(5);
  std::vector<int16_t> fixture(48000 / 2 * 2);  // 0.5 s stereo
  for (auto& v : fixture) v = static_cast<int16_t>(rng());
  const std::string in_path = TempPath("in.wav"), out_path = TempPath("out.wav");
  WriteWav(in_path, fixture, 48000, 2);
  AudioIo::Input in;
  in.kind = AudioIo::Input::Kind::kWav;
  in.path = in_path;
  AudioIo::setInput(in);
  AudioIo::setOutput(AudioIo::Output::Parse("wav:" + out_path));
  Create();
  Configure(48000, 2);
  StartUnit();
  // 20 cycles of 960 are 19200 frames, fewer than the 24000 in the file, so neither looping nor
  // trailing silence comes into play.
  AudioIo::tick(20);  // 0.4 s
  // The unit is disposed before the playout file is read back, so nothing is still writing to it.
  ASSERT_EQ(AudioComponentInstanceDispose(unit), noErr);
  unit = nullptr;
  // Must be fatal: std::equal below takes its length from recorded and relies on the fixture being
  // at least as long.
  ASSERT_EQ(recorded.size(), 960u * 2 * 20);
  EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), fixture.begin()));
  SF_INFO info{};
  EXPECT_EQ(ReadWav(out_path, &info), played);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.channels, 2);
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
}

TEST_F(AudioUnitTest, WavEndsInSilenceOrLoopsAndAMismatchFailsStart) {
  // One and a half buffers, so the file ends in the middle of the second cycle.
  std::vector<int16_t> fixture(960 + 480);
  // Values start at 1, so a recorded 0 can only be silence and a recorded 1 at index 1440 can only
  // be the first sample again.
  for (size_t i = 0; i < fixture.size(); ++i) fixture[i] = static_cast<int16_t>(i + 1);
  const std::string path = TempPath("short.wav");
  WriteWav(path, fixture, 48000, 1);
  AudioIo::setInput(AudioIo::Input::Parse("wav:" + path + ":loop"));
  Create();
  Configure(48000, 1);
  StartUnit();
  AudioIo::tick(2);
  ASSERT_EQ(recorded.size(), 1920u);
  EXPECT_EQ(recorded[1440], 1);  // looped
  ASSERT_EQ(AudioOutputUnitStop(unit), noErr);
  recorded.clear();
  AudioIo::setInput(AudioIo::Input::Parse("wav:" + path));
  // The changed source takes effect at this start, without a new unit, and reading begins at the
  // top of the file: index 1439 holds the last sample, 1440.
  ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
  AudioIo::tick(2);
  EXPECT_EQ(recorded[1439], 1440);
  EXPECT_EQ(recorded[1440], 0);
  ASSERT_EQ(AudioComponentInstanceDispose(unit), noErr);
  unit = nullptr;
  recorded.clear();
  events.clear();
  // 44100 Hz file against a 48000 Hz format; a missing file.
  WriteWav(path, fixture, 44100, 1);
  Create();
  Configure(48000, 1);
  // Initialise succeeds despite the wrong rate, because the source is checked at start.
  ASSERT_EQ(AudioUnitInitialize(unit), noErr);
  EXPECT_EQ(AudioOutputUnitStart(unit), kAudioIoErr_InputSourceMismatch);
  AudioIo::setInput(AudioIo::Input::Parse("wav:/nonexistent/x.wav"));
  EXPECT_EQ(AudioOutputUnitStart(unit), kAudioIoErr_InputSourceMismatch);
  // A refused start leaves the unit stopped, so this tick must produce no callbacks.
  AudioIo::tick(1);
  EXPECT_TRUE(events.empty());
  std::remove(path.c_str());
}

// Compares each sample with the ideal sine, allowing one step for rounding.
TEST_F(AudioUnitTest, SineIsPhaseContinuousAndEqualInEveryChannel) {
  AudioIo::setInput(AudioIo::Input::Parse("sine:1000:-6"));
  Create();
  Configure(48000, 2);
  StartUnit();
  AudioIo::tick(2);
  ASSERT_EQ(recorded.size(), 1920u * 2);
  int16_t peak = 0;
  for (size_t i = 0; i < 1920; ++i) {
    ASSERT_EQ(recorded[2 * i], recorded[2 * i + 1]);
    peak = std::max<int16_t>(peak, recorded[2 * i]);
    const double want = std::lround(32767.0 * std::pow(10, -6 / 20.0) *
                                    std::sin(2 * M_PI * 1000 * double(i) / 48000));
    ASSERT_NEAR(recorded[2 * i], want, 1) << i;
  }
  // -6 dBFS is a factor of 10^(-0.3), about 0.5012, and 0.5012 * 32767 is about 16422. At 1000 Hz
  // a period is 48 samples, so sample 12 falls exactly on the crest.
  EXPECT_NEAR(peak, 16422, 2);
}

TEST_F(AudioUnitTest, PlayoutSilenceFlagWritesZeros) {
  const std::string out_path = TempPath("silence.wav");
  AudioIo::setOutput(AudioIo::Output::Parse("wav:" + out_path));
  silence = true;
  Create();
  Configure(48000, 1);
  StartUnit();
  AudioIo::tick(2);
  ASSERT_EQ(AudioOutputUnitStop(unit), noErr);
  auto written = ReadWav(out_path);
  // Two cycles of 960 frames must still reach the file, as zeros; a silent buffer is written, not
  // skipped.
  EXPECT_EQ(written, std::vector<int16_t>(1920, 0));
  std::remove(out_path.c_str());
}

// Unsupported sample layouts are refused when the property is set, while a conflict between the
// two directions comes out at initialise.
TEST_F(AudioUnitTest, FormatsAndAgcAreChecked) {
  Create(kAudioUnitSubType_RemoteIO);
  auto fl = Pcm16(48000, 1);
  fl.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                                 &fl, sizeof fl), kAudioUnitErr_FormatNotSupported);
  auto ni = Pcm16(48000, 2);
  ni.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                 &ni, sizeof ni), kAudioUnitErr_FormatNotSupported);
  UInt32 v = 1, size = sizeof v;
  // The gain control property exists on the voice processing unit only; the bypass property below
  // is accepted on the remote unit too.
  EXPECT_EQ(AudioUnitSetProperty(unit, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                 kAudioUnitScope_Global, 1, &v, sizeof v), kAudioUnitErr_InvalidProperty);
  EXPECT_EQ(AudioUnitGetProperty(unit, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                 kAudioUnitScope_Global, 1, &v, &size), kAudioUnitErr_InvalidProperty);
  EXPECT_EQ(AudioUnitSetProperty(unit, kAUVoiceIOProperty_BypassVoiceProcessing,
                                 kAudioUnitScope_Global, 1, &v, sizeof v), noErr);
  Configure(48000, 1);
  // 44100 Hz is valid on its own, so setting it succeeds. It clashes with the 48000 Hz of the
  // microphone side, which initialise reports.
  auto other = Pcm16(44100, 1);
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                 &other, sizeof other), noErr);
  EXPECT_EQ(AudioUnitInitialize(unit), kAudioUnitErr_FormatNotSupported);
  // The failed initialise must not count as done, so start is refused as well.
  EXPECT_EQ(AudioOutputUnitStart(unit), kAudioUnitErr_Uninitialized);
  AudioComponentInstanceDispose(unit);
  unit = nullptr;

  Create(kAudioUnitSubType_VoiceProcessingIO);
  v = 0;
  EXPECT_EQ(AudioUnitSetProperty(unit, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                 kAudioUnitScope_Global, 1, &v, sizeof v), noErr);
  // A marker value: the getter has to overwrite it with the stored 0 for the check below to pass.
  v = 9;
  EXPECT_EQ(AudioUnitGetProperty(unit, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                 kAudioUnitScope_Global, 1, &v, &size), noErr);
  EXPECT_EQ(v, 0u);
  AudioComponentDescription bad{kAudioUnitType_Output, FourCC("xxxx"), kAudioUnitManufacturer_System, 0, 0};
  EXPECT_EQ(AudioComponentFindNext(nullptr, &bad), nullptr);
}

// Walks one unit through each injected failure in lifecycle order, checking that the status comes
// back unchanged and that normal behaviour returns once the count is used up.
TEST_F(AudioUnitTest, EveryFaultInjectionIsObservable) {
  AudioIo::failInstanceNew(-1, 1);
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO,
                              kAudioUnitManufacturer_System, 0, 0};
  AudioComponent c = AudioComponentFindNext(nullptr, &d);
  AudioUnit u2 = nullptr;
  EXPECT_EQ(AudioComponentInstanceNew(c, &u2), -1);
  // A failed creation must leave no handle behind.
  EXPECT_EQ(u2, nullptr);
  Create();
  Configure(48000, 1);
  // A count of 2 fails two calls, and the third goes through to the real initialise.
  AudioIo::failInitialize(-66635, 2);
  EXPECT_EQ(AudioUnitInitialize(unit), -66635);
  EXPECT_EQ(AudioUnitInitialize(unit), -66635);
  EXPECT_EQ(AudioUnitInitialize(unit), noErr);
  AudioIo::failStart(kAudioIoErr_CannotStartRecording);
  EXPECT_EQ(AudioOutputUnitStart(unit), kAudioIoErr_CannotStartRecording);
  AudioIo::failStart(kAudioIoErr_CannotStartPlaying);
  EXPECT_EQ(AudioOutputUnitStart(unit), kAudioIoErr_CannotStartPlaying);
  ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
  AudioIo::failRender(-1, 2);
  // Unlike the render fault, this has no count and holds for all three cycles: 960 * 2 - 2 = 1918
  // bytes.
  AudioIo::setPlayoutSizeDelta(-2);
  AudioIo::tick(3);
  // A failing render does not end the cycle or stop the unit, and the third render succeeds.
  EXPECT_EQ(render_status, (std::vector<OSStatus>{-1, -1, noErr}));
  EXPECT_EQ(out_sizes, (std::vector<UInt32>{1918, 1918, 1918}));
  shrink_ = 2;  // a list one sample short
  AudioIo::tick(1);
  EXPECT_EQ(render_status.back(), kAudio_ParamError);
  AudioIo::pauseCallbacks(150);
  AudioIo::tick(1);
  EXPECT_EQ(AudioIo::stats().overruns, 1);
  AudioIo::failStop(-2);
  EXPECT_EQ(AudioOutputUnitStop(unit), -2);
  AudioIo::failUninitialize(-3);
  EXPECT_EQ(AudioUnitUninitialize(unit), -3);
  const auto trace = AudioIo::trace();
  // Refused calls are traced too: two failed initialises and one good one, and likewise for the
  // starts.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "Initialize"), 3);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "Start"), 3);
  // The first entry is the creation that failed; the component lookup before it leaves no entry.
  EXPECT_EQ(trace[0], "InstanceNew vpio");
}

// Real-time clock from here on.

TEST_F(AudioUnitTest, RealTimeTicksOnANamedThreadAndRecoversFromStalls) {
  // Overrides the manual clock from SetUp. It must precede the start, since that is when a unit
  // gets its thread or goes without.
  AudioIo::setManualClock(false);
  ASSERT_TRUE(AudioSession::shared().setPreferredIOBufferDuration(0.005, nullptr));
  ASSERT_TRUE(AudioSession::shared().setActive(true, 0, nullptr));
  std::atomic<int> ticks{0};
  std::string name;
  // Runs on the audio thread. The counter is atomic because it is shared, while name is written
  // once, in the first cycle, and read after the unit has stopped.
  on_input = [&] {
    if (ticks++ == 0) name = CurrentThreadName();
  };
  Create();
  Configure(48000, 1);
  StartUnit();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  AudioIo::pauseCallbacks(40);  // a gap: late, caught up
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(AudioIo::stats().overruns, 0);
  EXPECT_EQ(AudioIo::stats().input_lost_us, 0);
  // Taken before the pause is requested, so the measured time covers the whole stall and can serve
  // as an upper bound.
  const auto before_pause = std::chrono::steady_clock::now();
  AudioIo::pauseCallbacks(150);  // beyond 100 ms: the schedule restarts
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(AudioIo::stats().overruns, 1);
  // At least the pause less the one 5 ms buffer it may have begun in, and
  // no more than the time that passed and the 100 ms the unit may have been
  // behind without losing them.
  EXPECT_GE(AudioIo::stats().input_lost_us, 145000);
  EXPECT_LE(AudioIo::stats().input_lost_us,
            std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - before_pause).count() + 100000);
  AudioIo::pauseCallbacks(20000);  // a stall that Stop must cut short
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(AudioOutputUnitStop(unit), noErr);
  // Without an interruptible wait, stop would last for most of the 20 s stall.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(name, "audio_io");
  // 100 + 100 + 250 ms of 5 ms buffers less what the 150 ms pause swallowed.
  EXPECT_GT(ticks.load(), 40);
  // 450 ms less the 150 ms pause leaves 300 ms, about 60 cycles of 5 ms; the wide bounds allow for
  // a busy machine.
  EXPECT_LT(ticks.load(), 100);
}

// Stop and dispose are called on the unit's own audio thread, where waiting for that thread to
// finish would never end. Both have to return and still prevent further callbacks.
TEST_F(AudioUnitTest, StopAndDisposeFromInsideACallbackReturn) {
  AudioIo::setManualClock(false);
  ASSERT_TRUE(AudioSession::shared().setPreferredIOBufferDuration(0.002, nullptr));
  ASSERT_TRUE(AudioSession::shared().setActive(true, 0, nullptr));
  Create();
  Configure(48000, 1);
  // The hook works on this copy, because the fixture's pointer is cleared before the second phase.
  AudioUnit u = unit;
  std::atomic<int> phase{0}, stops{0};
  std::atomic<bool> disposed{false};
  on_input = [&] {
    if (phase == 0) {
      // Counts each input callback in this phase but stops just once, so a count above 1 reveals a
      // cycle that ran after the stop.
      if (stops++ == 0) {
        EXPECT_EQ(AudioOutputUnitStop(u), noErr);
      }
    } else if (!disposed.exchange(true)) {
      EXPECT_EQ(AudioComponentInstanceDispose(u), noErr);
    }
  };
  StartUnit();
  // Polls for up to about a second, so a slow machine passes and a hang still ends in a failure.
  for (int i = 0; i < 200 && stops == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // About ten cycles of 2 ms, enough for an unwanted callback to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(AudioIo::stats().render_callbacks, 0);  // the cycle ended at the stop
  // Restart, then dispose from the callback.
  phase = 1;
  unit = nullptr;  // disposed by the callback
  // A unit stopped from its own callback can start again without another initialise.
  ASSERT_EQ(AudioOutputUnitStart(u), noErr);
  for (int i = 0; i < 200 && !disposed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(disposed);
  // Input comes first in a cycle, so ending the unit there must also suppress the render callback
  // of that same cycle, in both phases.
  EXPECT_EQ(AudioIo::stats().render_callbacks, 0);
  EXPECT_EQ(AudioIo::liveUnits(), 0);
}

// Callbacks that sleep at random while the control thread starts, stops and
// disposes: once a call returns, no callback may run.
TEST(AudioUnitCyclesTest, NoCallbackAfterStopOrDisposeReturns) {
  AudioIo::reset();
  AudioSession::shared().reset();
  ASSERT_TRUE(AudioSession::shared().setPreferredIOBufferDuration(0.001, nullptr));
  ASSERT_TRUE(AudioSession::shared().setActive(true, 0, nullptr));
  AudioIo::setInput(AudioIo::Input::Parse("silence"));
  // closed is true while no callback may run, and late counts violations. The callback has its own
  // generator because std::mt19937 is not safe to share with the control thread.
  struct State {
    std::atomic<bool> closed{true};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
    std::mt19937 rng{7};
  } st;
  auto cb = [](void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
               AudioBufferList*) -> OSStatus {
    auto* s = static_cast<State*>(ref);
    if (s->closed) s->late++;
    s->calls++;
    std::this_thread::sleep_for(std::chrono::microseconds(s->rng() % 400));
    // The second check catches a callback that began legally but was still sleeping when stop or
    // dispose returned.
    if (s->closed) s->late++;
    return noErr;
  };
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_RemoteIO,
                              kAudioUnitManufacturer_System, 0, 0};
  AudioComponent c = AudioComponentFindNext(nullptr, &d);
  std::mt19937 rng(11);
  for (int i = 0; i < 1000; ++i) {
    AudioUnit u = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(c, &u), noErr);
    UInt32 one = 1;
    AudioUnitSetProperty(u, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &one, 4);
    AURenderCallbackStruct cbs{cb, &st};
    AudioUnitSetProperty(u, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Input, 1,
                         &cbs, sizeof cbs);
    AudioUnitSetProperty(u, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cbs,
                         sizeof cbs);
    auto f = Pcm16(48000, 1);
    AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &f, sizeof f);
    AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof f);
    ASSERT_EQ(AudioUnitInitialize(u), noErr);
    // Cleared before the start, because the first callback may arrive before the call returns.
    st.closed = false;
    ASSERT_EQ(AudioOutputUnitStart(u), noErr);
    // Up to 2.5 ms against 1 ms buffers, so the end falls sometimes before the first cycle,
    // sometimes within a callback and sometimes between two.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2500));
    // Even rounds stop and then dispose; odd rounds dispose a running unit, which must end the
    // callbacks by itself.
    if (i % 2 == 0) {
      ASSERT_EQ(AudioOutputUnitStop(u), noErr);
      // Set only after the call has returned, since callbacks are still allowed while stop is in
      // progress. The short sleep then gives a stray one time to be noticed.
      st.closed = true;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
    ASSERT_EQ(AudioComponentInstanceDispose(u), noErr);
    st.closed = true;
  }
  EXPECT_EQ(st.late.load(), 0);
  // Proves that callbacks really ran, without which zero late ones would mean nothing.
  EXPECT_GT(st.calls.load(), 100);
  EXPECT_EQ(AudioIo::liveUnits(), 0);
  AudioIo::reset();
  AudioSession::shared().reset();
}

TEST(AudioIoTest, ParsesSourceAndSinkSettings) {
  // For rejected texts the kind is a filler that the loop does not compare.
  struct {
    const char* text;
    bool ok;
    AudioIo::Input::Kind kind;
  } cases[] = {{"silence", true, AudioIo::Input::Kind::kSilence},
               {"sine:440:-3", true, AudioIo::Input::Kind::kSine},
               {"wav:/tmp/a.wav:loop", true, AudioIo::Input::Kind::kWav},
               {"wav:/tmp/a.wav", true, AudioIo::Input::Kind::kWav},
               {"sine:x", false, {}},
               {"noise", false, {}},
               {"wav:", false, {}}};
  for (const auto& c : cases) {
    auto in = AudioIo::Input::Parse(c.text);
    // Fatal, because the value is read through the optional right after it.
    ASSERT_EQ(in.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(in->kind, c.kind) << c.text;
    }
  }
  EXPECT_TRUE(AudioIo::Input::Parse("wav:/tmp/a.wav:loop")->loop);
  // The loop suffix is cut from the path, not kept as part of the file name.
  EXPECT_EQ(AudioIo::Input::Parse("wav:/tmp/a.wav:loop")->path, "/tmp/a.wav");
  EXPECT_EQ(AudioIo::Input::Parse("sine:440:-3")->dbfs, -3);
  EXPECT_EQ(AudioIo::Output::Parse("wav:/tmp/o.wav")->path, "/tmp/o.wav");
  EXPECT_FALSE(AudioIo::Output::Parse("speaker"));

  // Explicit settings take precedence, so they are cleared before the environment variables are
  // tried.
  AudioIo::reset();
  setenv("LUMEN_AUDIO_INPUT", "sine:250:-10", 1);
  setenv("LUMEN_AUDIO_OUTPUT", "wav:/tmp/x.wav", 1);
  EXPECT_EQ(AudioIo::input().frequency, 250);
  EXPECT_EQ(AudioIo::output().kind, AudioIo::Output::Kind::kWav);
  // An explicit setting wins while the variable is still set.
  AudioIo::setInput(AudioIo::Input::Parse("silence"));
  EXPECT_EQ(AudioIo::input().kind, AudioIo::Input::Kind::kSilence);
  unsetenv("LUMEN_AUDIO_INPUT");
  unsetenv("LUMEN_AUDIO_OUTPUT");
  // With the variables gone and the explicit setting dropped, the built-in defaults must return.
  AudioIo::reset();
  EXPECT_EQ(AudioIo::input().kind, AudioIo::Input::Kind::kSine);
  EXPECT_EQ(AudioIo::input().frequency, 1000);
  EXPECT_EQ(AudioIo::input().dbfs, -20);
  EXPECT_EQ(AudioIo::output().kind, AudioIo::Output::Kind::kDiscard);
}

}  // namespace
}  // namespace plat
