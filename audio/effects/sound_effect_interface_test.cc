/*
 * Checks the effect engine through its public functions and by reading its record and the state of
 * its stages. Preset tests compare switches and stage settings with tables written out again here;
 * processing tests feed noise or tones and look at counts, samples or the measured frequency
 * response. Log text is captured, since the messages are part of what is checked. The last test
 * makes each allocation of creation fail in turn and compares the heap calls that remain.
 */
#include "audio/effects/sound_effect_interface.h"

#include <SoundTouch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apm/dsp/speex_fft.h"
#include "apm/testing/malloc_counter_for_test.h"
#include "audio/effects/sound_effect_engine.h"
#include "audio/effects/voice_changer_state.h"
#include "audio/effects/testing/aem_log_capture_for_test.h"
#include "audio/effects/testing/effect_signals_for_test.h"

namespace {

using aem_test::AemLogCapture;

// Lets every test end without an explicit destroy call; unique_ptr does not call the deleter for
// null, so a refused creation adds no log line.
struct EngineDeleter {
  void operator()(SoundEffectEngine* e) const { SoundEffect_Destroy(e); }
};
using Engine = std::unique_ptr<SoundEffectEngine, EngineDeleter>;

Engine Make(int rate, int channels) { return Engine(SoundEffect_Create(rate, channels)); }

// Snapshot of the seven on/off flags, so that one comparison also catches a flag that should not
// have changed. The order of the members is the order of the columns in the preset table below.
struct Switches {
  int voice_changer, pitch_tempo, reverb, echo, phaser, tremolo, beautify;
  bool operator==(const Switches&) const = default;
};

// The order here must follow the members of Switches, since the values are matched by position.
Switches SwitchesOf(const SoundEffectEngine* e) {
  return {e->voice_changer_on, e->pitch_tempo_on, e->reverb_on, e->echo_on,
          e->phaser_on,        e->tremolo_on,     e->beautify_on};
}

TEST(SoundEffectTest, CreationAcceptsTheVoiceChangerFormats) {
  AemLogCapture log;
  for (int rate : {8000, 16000, 24000, 32000, 44100, 48000}) {
    for (int channels : {1, 2}) {
      Engine e = Make(rate, channels);
      ASSERT_NE(e, nullptr) << rate << " " << channels;
      EXPECT_EQ(e->output_gain, 1.0f);
      EXPECT_EQ(SwitchesOf(e.get()), (Switches{0, 0, 0, 0, 0, 0, 0}));
      for (int c = 0; c < channels; ++c) {
        EXPECT_EQ(e->pitch_tempo[c]->pitch, 1.0f);
        // The start delay is a fixed number of samples, the same at all six rates.
        EXPECT_EQ(e->echo[c].delay, 13231);
        EXPECT_EQ(e->reverb[c]->preset, 1);
        EXPECT_EQ(e->reverb[c]->sample_rate, rate);
        // The delay is given in seconds: 0.013 s is 104 samples at 8000 Hz and 624 at 48000 Hz.
        EXPECT_EQ(e->phaser[c].base, std::lround(rate * 0.013f));
        EXPECT_EQ(e->phaser[c].depth, 0);
        EXPECT_EQ(e->phaser[c].feedback, 0.8f);
        // Stored as cycles per sample, so it shrinks as the rate grows.
        EXPECT_EQ(e->tremolo[c].frequency, 40.0f / static_cast<float>(rate));
        EXPECT_EQ(e->tremolo[c].depth, 0.5f);
        const vc_channel_memory* vc = e->voice_changer[c];
        EXPECT_EQ(vc->channel, 1);
        EXPECT_EQ(vc->samplerate, rate);
        EXPECT_EQ(vc->voice_type, 0);
        EXPECT_EQ(vc->effect_type, -1);
        EXPECT_EQ(vc->pitch, -7.0f);
      }
    }
  }
  EXPECT_EQ(log.Count("SoundEffect_Create \n"), 12);
  // Two rates outside the list with valid channel counts, then a valid rate with too many and with
  // no channels.
  for (auto [rate, channels] : {std::pair{12000, 1}, {22050, 2}, {48000, 3}, {48000, 0}}) {
    log.Clear();
    EXPECT_EQ(SoundEffect_Create(rate, channels), nullptr);
    EXPECT_EQ(log.Count("SoundEffect_Create: unsupported format " + std::to_string(rate) + " " +
                        std::to_string(channels) + "\n"),
              1);
  }
}

struct VoicePreset {
  int mode;
  Switches switches;  // beautify stays as it was (0 here)
  float pitch;        // NaN: the pitch/tempo stages keep their settings
  int reverb_preset;  // of each channel's reverberator afterwards
  int echo_delay;     // samples; 0: the feedback echo keeps its start value
  int voice_effect;   // voice changer's effect type afterwards
};

TEST(SoundEffectTest, VoiceChangerPresetTable) {
  AemLogCapture log;
  // NaN never equals itself, so the loop has to test for it with isnan rather than ==.
  const float keep = NAN;
  // Each row starts with reverb preset 3 chosen, so a 3 in that column means untouched. Modes 6
  // and 9 are the ones that pick a preset of their own.
  const std::vector<VoicePreset> table = {
      {0, {0, 0, 0, 0, 0, 0, 0}, keep, 3, 0, -1},
      {1, {0, 1, 0, 0, 0, 0, 0}, 0.75f, 3, 0, -1},
      {2, {0, 1, 0, 0, 0, 0, 0}, 1.414f, 3, 0, -1},
      {3, {0, 1, 0, 0, 0, 0, 0}, 1.6f, 3, 0, -1},
      {4, {0, 0, 0, 0, 1, 0, 0}, keep, 3, 0, -1},
      {5, {0, 1, 0, 0, 1, 1, 0}, 0.75f, 3, 0, -1},
      {6, {0, 0, 1, 0, 0, 0, 0}, keep, 7, 0, -1},
      {7, {0, 0, 0, 1, 0, 0, 0}, keep, 3, 9600, -1},
      {8, {1, 0, 0, 0, 0, 0, 0}, 1.0f, 3, 0, 5},
      {9, {0, 1, 1, 0, 0, 0, 0}, 0.75f, 6, 0, -1},
  };
  for (int channels : {1, 2}) {
    for (const auto& row : table) {
      SCOPED_TRACE(testing::Message() << "mode " << row.mode << ", channels " << channels);
      Engine e = Make(48000, channels);
      // A tempo and rate change first: pitch presets set them back to 0 %.
      SoundEffect_SetTempoChange(e.get(), 20);
      SoundEffect_SetRateChange(e.get(), 10);
      // Also switches the reverb on, so the rows with a 0 there prove that the preset switches it
      // off.
      SoundEffect_SetReverbPreMode(e.get(), 3);
      for (int c = 0; c < channels; ++c) {
        // Changed stage settings that the phaser and tremolo presets restore.
        Phaser_Config(&e->phaser[c], 48000, 0.002f, 0.001f, 1.0f, 0.1f);
        Tremolo_Config(&e->tremolo[c], 48000, 5.0f, 0.1f);
      }
      log.Clear();
      EXPECT_EQ(SoundEffect_SetVoiceChangerPreMode(e.get(), row.mode), 0);
      EXPECT_EQ(log.Count("SoundEffect_SetVoiceChangerPreMode:mode " + std::to_string(row.mode) +
                          "\n"),
                1);
      EXPECT_EQ(SwitchesOf(e.get()), row.switches);
      for (int c = 0; c < channels; ++c) {
        EXPECT_EQ(e->reverb[c]->preset, row.reverb_preset);
        // Mode 7 sets 0.2 s, which is 9600 samples at 48000 Hz.
        EXPECT_EQ(e->echo[c].delay, row.echo_delay == 0 ? 13231 : row.echo_delay);
        EXPECT_EQ(e->voice_changer[c]->effect_type, row.voice_effect);
        const bool phaser_set = row.mode == 4;
        // 0.013 s gives 624 samples and the altered 0.002 s gives 96. Mode 5 keeps 96 because it
        // only switches the phaser on.
        EXPECT_EQ(e->phaser[c].base, phaser_set ? 624 : 96);
        EXPECT_EQ(e->phaser[c].feedback, phaser_set ? 0.8f : 0.1f);
        EXPECT_EQ(e->tremolo[c].depth, row.mode == 5 ? 0.5f : 0.1f);
        const PitchTempo* st = e->pitch_tempo[c];
        if (std::isnan(row.pitch)) {
          // Modes without a pitch keep the tempo and rate changes, even though their switch for
          // the stage is off.
          EXPECT_EQ(st->tempo_change, 20.0f);
          EXPECT_EQ(st->rate_change, 10.0f);
          EXPECT_EQ(st->pitch, 1.0f);
        } else {
          EXPECT_EQ(st->tempo_change, 0.0f);
          EXPECT_EQ(st->rate_change, 0.0f);
          EXPECT_EQ(st->pitch, row.pitch);
        }
      }
    }
  }
}

TEST(SoundEffectTest, VoiceChangerModeOutOfRangeLeavesEverySwitch) {
  AemLogCapture log;
  Engine e = Make(16000, 1);
  SoundEffect_SetBeautifyPreMode(e.get(), 4);
  SoundEffect_SetVoiceChangerPreMode(e.get(), 9);
  const Switches before = SwitchesOf(e.get());
  // One step beyond each end of the range. The check comes before the switches are cleared, so a
  // refused mode changes nothing.
  for (int mode : {10, -1}) {
    log.Clear();
    EXPECT_EQ(SoundEffect_SetVoiceChangerPreMode(e.get(), mode), -2);
    EXPECT_EQ(log.Count("SoundEffect SetVoiceChangerPreMode:mode is erro!!! mode " +
                        std::to_string(mode) + "\n"),
              1);
    EXPECT_EQ(SwitchesOf(e.get()), before);
  }
  EXPECT_EQ(SoundEffect_SetVoiceChangerPreMode(e.get(), 0), 0);
  EXPECT_EQ(SwitchesOf(e.get()), (Switches{0, 0, 0, 0, 0, 0, 1}));
}

TEST(SoundEffectTest, ReverbPresets) {
  AemLogCapture log;
  Engine e = Make(48000, 2);
  // Gives the echo switch a value that would show if a reverb preset cleared it.
  SoundEffect_SetVoiceChangerPreMode(e.get(), 7);
  for (int preset = 1; preset <= 8; ++preset) {
    EXPECT_EQ(SoundEffect_SetReverbPreMode(e.get(), preset), 0);
    EXPECT_EQ(e->reverb_on, 1);
    EXPECT_EQ(e->reverb[0]->preset, preset);
    EXPECT_EQ(e->reverb[1]->preset, preset);
  }
  EXPECT_EQ(e->echo_on, 1);  // other switches untouched
  log.Clear();
  EXPECT_EQ(SoundEffect_SetReverbPreMode(e.get(), 0), 0);
  EXPECT_EQ(e->reverb_on, 0);
  // The reverberator itself refuses preset 0, once per channel.
  EXPECT_EQ(log.Count("[CorvanAem]: (reverb: "), 2);
  // The reverberators use the same text as the engine's own range check. Mode 0 passes that check,
  // so the two lines come from the two channels, while mode 9 stops at the check and gives a
  // single line.
  EXPECT_EQ(log.Count("Reverb Reset PreMode:mode is erro!!! mode 0\n"), 2);
  SoundEffect_SetReverbPreMode(e.get(), 2);
  log.Clear();
  EXPECT_EQ(SoundEffect_SetReverbPreMode(e.get(), 9), -2);
  EXPECT_EQ(log.Count("Reverb Reset PreMode:mode is erro!!! mode 9\n"), 1);
  EXPECT_EQ(e->reverb_on, 1);
  EXPECT_EQ(SoundEffect_SetReverbPreMode(e.get(), -1), -2);
}

// (gain dB, Q) of the ten bands, and the output gain, of beautify presets 1 to 11.
struct BeautifyRow {
  float band[10][2];
  float output_gain;
};
// A second copy of the engine's table, so that a slip in either one shows up. Row i is for mode i
// + 1.
const BeautifyRow kBeautify[11] = {
    {{{10, 2}, {6, 2}, {5, 2}, {6, 2}, {-6, 2}, {-0.5, 2}, {0, 2}, {1, 3}, {3, 2}, {-1.5, 2}}, 1.1f},
    {{{-10, 1}, {-5, 1}, {0, 2}, {1, 2}, {-8, 3}, {1.5, 6}, {-5, 2.5}, {3, 1}, {-4, 1}, {0, 1}}, 1.6f},
    {{{-60, 2}, {15, 1}, {12, 2}, {7, 1.2}, {-3, 3}, {4, 2}, {-2, 2}, {4.5, 2}, {6, 2.5}, {-9, 1}}, 1},
    {{{-58, 4}, {1, 3}, {3, 3}, {6, 2}, {0, 1}, {-1, 2}, {-2, 1}, {-2, 1}, {-14, 1.5}, {-15, 1.5}}, 1},
    {{{0, 3}, {7, 3}, {8, 2}, {0, 2}, {-3, 2}, {-2, 2}, {-2, 2}, {-3, 2}, {-0.5, 1}, {3, 0.8}}, 1},
    {{{-40, 3}, {-4, 3}, {2, 1}, {2, 2}, {0, 2}, {0, 1}, {-4, 2}, {-8, 2}, {-10, 1.2}, {-9, 1.5}}, 1},
    {{{-16, 3}, {-10, 3}, {2, 2}, {-1, 2}, {0, 2}, {-5, 2}, {-4.5, 2}, {4, 2}, {4, 1}, {-3, 1}}, 1},
    {{{-75, 2}, {0, 2}, {2, 1}, {10, 2}, {10, 2}, {7, 1}, {4, 2}, {-4, 2}, {-12.5, 1.5}, {-38, 1}}, 1},
    {{{-18, 2}, {-5, 2}, {1, 2}, {0, 2}, {-5, 2}, {-6.5, 1}, {-3, 2}, {1, 1}, {3, 2}, {-1, 2}}, 1},
    {{{-8, 1}, {-10, 1}, {-9, 1}, {-4, 2}, {-6, 2}, {6, 1}, {0, 2}, {6, 1}, {2, 1}, {-9, 1}}, 1},
    {{{-13.5, 1}, {-8, 2}, {-3, 1}, {2, 2}, {-4, 2}, {2.5, 1}, {-1, 2}, {1.5, 1}, {2, 1.5}, {-3, 1}}, 1},
};

TEST(SoundEffectTest, BeautifyPresets) {
  AemLogCapture log;
  Engine e = Make(48000, 2);
  for (int mode : {0, 12}) {
    log.Clear();
    EXPECT_EQ(SoundEffect_SetBeautifyPreMode(e.get(), mode), -2);
    EXPECT_EQ(log.Count("VoiceBeautify PreMode:mode is erro!!! mode " + std::to_string(mode) + "\n"),
              1);
    EXPECT_EQ(e->beautify_on, 0);
  }
  for (int mode = 1; mode <= 11; ++mode) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(SoundEffect_SetBeautifyPreMode(e.get(), mode), 0);
    EXPECT_EQ(e->beautify_on, 1);
    EXPECT_EQ(e->output_gain, kBeautify[mode - 1].output_gain);
    for (int c = 0; c < 2; ++c) {
      for (int b = 0; b < 10; ++b) {
        const Biquad* band = e->beautify[c].bands[b];
        EXPECT_EQ(band->type, kBiquadPeaking);
        EXPECT_EQ(band->frequency, kBeautifyEqCentres[b]);
        // The equaliser adds 0.01 dB to the gain it is given, so a band set to 0 dB is stored as
        // 0.01.
        EXPECT_FLOAT_EQ(static_cast<float>(band->gain), kBeautify[mode - 1].band[b][0] + 0.01f);
        EXPECT_FLOAT_EQ(static_cast<float>(band->width), kBeautify[mode - 1].band[b][1]);
      }
    }
  }
  // Mode 11 was set last; its gain of 1.0 must have replaced the 1.1 and 1.6 of modes 1 and 2.
  EXPECT_EQ(e->output_gain, 1.0f);
}

TEST(SoundEffectTest, NullHandleIsRefusedByEveryFunction) {
  AemLogCapture log;
  int16_t buffer[2] = {};
  int32_t count = 0;
  struct Case {
    int result;
    const char* message;
  };
  // The calls run while the array is being filled, so all messages are already logged when the
  // loop looks for them.
  const Case cases[] = {
      {SoundEffect_Destroy(nullptr), "SoundEffect_Destroy handle is NULL \n"},
      {SoundEffect_Process(nullptr, buffer, 2, buffer, &count), "SoundEffect_Process handle is NULL \n"},
      {SoundEffect_SetTempoChange(nullptr, 10), "SoundEffect_SetTempoChange handle is NULL \n"},
      {SoundEffect_SetRateChange(nullptr, 10), "SoundEffect_SetRateChange handle is NULL \n"},
      {SoundEffect_SetVoiceChangerPreMode(nullptr, 1),
       "SoundEffect SetVoiceChangerPreMode handle is NULL \n"},
      {SoundEffect_SetReverbPreMode(nullptr, 1), "SoundEffect_SetReverbPreMode handle is NULL \n"},
      {SoundEffect_SetBeautifyPreMode(nullptr, 1), "SoundEffect_SetBeautifyPreMode handle is NULL \n"},
      {SoundEffect_Clear(nullptr), "SoundEffect_Clear handle is NULL \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, -1) << c.message;
    EXPECT_EQ(log.Count(c.message), 1) << c.message;
  }
  // Kept out of the table because it returns a ratio instead of an error code.
  EXPECT_EQ(SoundEffect_GetInputOutputSampleRatio(nullptr), 1.0f);
  EXPECT_EQ(log.Count("SoundEffect_GetInputOutputSampleRatio handle is NULL \n"), 1);
}

TEST(SoundEffectTest, LogLinesCarryTheSourceAndAreCut) {
  AemLogCapture log;
  SoundEffect_Clear(nullptr);
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string line = log.Lines()[0];
  const std::string prefix = "[CorvanAem]: (sound_effect_interface: ";
  ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  size_t at = prefix.size();
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  // Requires at least one digit but not a particular number, so the test survives edits that move
  // the log call.
  EXPECT_GT(at, prefix.size());
  EXPECT_EQ(line.substr(at), ") SoundEffect_Clear handle is NULL \n");
  log.Clear();
  const std::string long_text(5000, 'x');
  aem_log("reverb", 7, "%s", long_text.c_str());
  ASSERT_EQ(log.Lines().size(), 1u);
  // Text beyond 2048 characters is cut, and the count includes the prefix.
  EXPECT_EQ(log.Lines()[0].size(), 2048u);
  EXPECT_EQ(log.Lines()[0].compare(0, 24, "[CorvanAem]: (reverb: 7)"), 0);
}

TEST(SoundEffectTest, SwitchedOffEnginePassesFramesThrough) {
  AemLogCapture log;
  for (int channels : {1, 2}) {
    Engine e = Make(48000, channels);
    const auto in = aem_test::WhiteNoise(480 * channels, 8000, 11);
    std::vector<int16_t> out(in.size());
    int32_t count = -1;
    ASSERT_EQ(SoundEffect_Process(e.get(), in.data(), static_cast<int32_t>(in.size()), out.data(),
                                  &count),
              0);
    EXPECT_EQ(count, static_cast<int32_t>(in.size()));
    // Exact equality holds because a gain of 1.0 skips the multiplication and no stage is on.
    EXPECT_EQ(out, in);
  }
  {
    SCOPED_TRACE("odd stereo count");
    Engine e = Make(48000, 2);
    const auto in = aem_test::WhiteNoise(961, 8000, 12);
    // The filler 5 reveals a write past the 960 samples that belong to whole frames.
    std::vector<int16_t> out(961, 5);
    int32_t count = -1;
    ASSERT_EQ(SoundEffect_Process(e.get(), in.data(), 961, out.data(), &count), 0);
    EXPECT_EQ(count, 960);
    for (int i = 0; i < 960; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], in[static_cast<size_t>(i)]);
    EXPECT_EQ(out[960], 5);
  }
  {
    SCOPED_TRACE("null buffers");
    Engine e = Make(48000, 1);
    int16_t buffer[480] = {};
    int32_t count = 0;
    log.Clear();
    EXPECT_EQ(SoundEffect_Process(e.get(), nullptr, 480, buffer, &count), -2);
    EXPECT_EQ(SoundEffect_Process(e.get(), buffer, 480, nullptr, &count), -2);
    EXPECT_EQ(log.Count("SoundEffect_Process: input is erro in "), 2);
    // Only the second call has a null output; (nil) is how glibc prints a null pointer.
    EXPECT_EQ(log.Count(",out (nil)\n"), 1);
  }
}

TEST(SoundEffectTest, OutputGainSaturatesSymmetrically) {
  Engine e = Make(48000, 1);
  // Set directly, since a beautify preset would also switch the equaliser on and change the
  // samples.
  e->output_gain = 1.6f;
  const int16_t in[4] = {30000, -30000, 1000, -1001};
  int16_t out[4] = {};
  int32_t count = 0;
  ASSERT_EQ(SoundEffect_Process(e.get(), in, 4, out, &count), 0);
  // 30000 times 1.6 is 48000, beyond the range. The lower limit is -32767, not -32768, so equal
  // inputs of opposite sign stay equal in size.
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32767);
  EXPECT_EQ(out[2], 1600);
  EXPECT_EQ(out[3], -1601);  // -1601.6 truncated toward zero
}

TEST(SoundEffectTest, BlocksLongerThanTheScratchAreRefused) {
  AemLogCapture log;
  struct Case {
    int channels;
    bool pitch;
    int per_channel;
    int result;
  };
  // Each limit is tried at its last accepted length and one sample above it. With pitch the stage
  // may double the samples, hence 512 in place of 1024.
  const Case cases[] = {
      {1, false, 1024, 0}, {1, false, 1025, -2}, {2, false, 1024, 0}, {2, false, 1025, -2},
      {1, true, 512, 0},   {1, true, 513, -2},   {2, true, 512, 0},   {2, true, 513, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " " << c.pitch << " " << c.per_channel);
    Engine e = Make(48000, c.channels);
    if (c.pitch) SoundEffect_SetVoiceChangerPreMode(e.get(), 1);
    const int total = c.per_channel * c.channels;
    std::vector<int16_t> in(static_cast<size_t>(total), 100), out(static_cast<size_t>(total), 7);
    // The values -5 and 7 mark count and buffer, so a refused call that still wrote to them would
    // be noticed.
    int32_t count = -5;
    log.Clear();
    EXPECT_EQ(SoundEffect_Process(e.get(), in.data(), total, out.data(), &count), c.result);
    if (c.result != 0) {
      EXPECT_EQ(log.Count("SoundEffect_Process: input too long " + std::to_string(total) + "\n"), 1);
      EXPECT_EQ(count, -5);
      EXPECT_EQ(std::count(out.begin(), out.end(), 7), total);
    }
  }
}

TEST(SoundEffectTest, TempoChangeIsClampedAndSetsTheRatio) {
  AemLogCapture log;
  Engine e = Make(48000, 2);
  EXPECT_EQ(SoundEffect_GetInputOutputSampleRatio(e.get()), 1.0f);
  EXPECT_EQ(SoundEffect_SetTempoChange(e.get(), 150), 0);
  // The log shows the value asked for, not the clamped one.
  EXPECT_EQ(log.Count("SoundEffect_SetTempoChange,value 150 \n"), 1);
  EXPECT_EQ(e->pitch_tempo_on, 1);
  for (int c = 0; c < 2; ++c) EXPECT_EQ(e->pitch_tempo[c]->tempo_change, 100.0f);
  SoundEffect_SetTempoChange(e.get(), -80);
  EXPECT_EQ(log.Count("SoundEffect_SetTempoChange,value -80 \n"), 1);
  for (int c = 0; c < 2; ++c) EXPECT_EQ(e->pitch_tempo[c]->tempo_change, -50.0f);
  SoundEffect_SetTempoChange(e.get(), 50);
  // 50 percent faster is a factor of 1.5, so each input sample yields two thirds of an output
  // sample.
  EXPECT_NEAR(SoundEffect_GetInputOutputSampleRatio(e.get()), 1 / 1.5, 1e-6);
  SoundEffect_SetRateChange(e.get(), 300);
  EXPECT_EQ(log.Count("SoundEffect_SetRateChange,value 300 \n"), 1);
  EXPECT_EQ(e->pitch_tempo[1]->rate_change, 100.0f);
  // The clamped rate change of 100 percent doubles the speed on top of the tempo: 1.5 times 2 is
  // 3.
  EXPECT_NEAR(SoundEffect_GetInputOutputSampleRatio(e.get()), 1 / 3.0, 1e-6);
  SoundEffect_SetVoiceChangerPreMode(e.get(), 2);  // a pitch preset resets tempo and rate
  EXPECT_EQ(SoundEffect_GetInputOutputSampleRatio(e.get()), 1.0f);
}

// Per-call output counts of `seconds` of a tone through the engine at 48000 Hz mono.
std::vector<int32_t> OutputCounts(SoundEffectEngine* e, int seconds) {
  const auto tone = aem_test::HarmonicTone(48000, 48000 * seconds, 200, 4000);
  // Room for twice the 480 samples of a call, which slowing down may return.
  std::vector<int16_t> out(960);
  std::vector<int32_t> counts;
  for (size_t at = 0; at < tone.size(); at += 480) {
    int32_t count = -1;
    EXPECT_EQ(SoundEffect_Process(e, tone.data() + at, 480, out.data(), &count), 0);
    counts.push_back(count);
  }
  return counts;
}

TEST(SoundEffectTest, TempoChangesTheOutputCount) {
  AemLogCapture log;
  {
    SCOPED_TRACE("faster");
    Engine e = Make(48000, 1);
    SoundEffect_SetTempoChange(e.get(), 50);
    const auto counts = OutputCounts(e.get(), 4);
    int zeros = 0, total = 0;
    // The first 100 calls, one second of sound, are left out while the processor fills its
    // buffers.
    for (size_t i = 100; i < counts.size(); ++i) {
      // Output leaves in whole blocks of the input size or not at all, so a shorter result shows
      // as calls that return nothing.
      EXPECT_TRUE(counts[i] == 0 || counts[i] == 480) << counts[i];
      zeros += counts[i] == 0;
      total += counts[i];
    }
    EXPECT_GT(zeros, 0);
    // 300 calls of 480 samples at 1.5 times the speed make 96000, give or take two blocks.
    EXPECT_NEAR(total, (counts.size() - 100) * 480 / 1.5, 2 * 480);
  }
  {
    SCOPED_TRACE("slower");
    Engine e = Make(48000, 1);
    SoundEffect_SetTempoChange(e.get(), -25);
    const auto counts = OutputCounts(e.get(), 4);
    int doubles = 0, total = 0;
    for (size_t i = 100; i < counts.size(); ++i) {
      // The processor's output comes in bursts: a call may also find too little.
      EXPECT_TRUE(counts[i] == 960 || counts[i] == 480 || counts[i] == 0) << counts[i];
      doubles += counts[i] == 960;
      total += counts[i];
    }
    EXPECT_GT(doubles, 0);
    // 300 times 480 divided by 0.75 is 192000; the surplus has to leave in calls that return 960.
    EXPECT_NEAR(total, (counts.size() - 100) * 480 / 0.75, 2 * 480);
  }
}

TEST(SoundEffectTest, ClearEmptiesTheProcessorsAndKeepsTheRings) {
  AemLogCapture log;
  Engine e = Make(48000, 2);
  // Slowing down makes more samples than go in, which leaves some waiting in the ring.
  SoundEffect_SetTempoChange(e.get(), -40);
  const auto in = aem_test::WhiteNoise(960, 3000, 5);
  std::vector<int16_t> out(1920);
  int32_t count = 0;
  for (int i = 0; i < 20; ++i) SoundEffect_Process(e.get(), in.data(), 960, out.data(), &count);
  size_t ring[2];
  for (int c = 0; c < 2; ++c) {
    ring[c] = ringbuf_available_read(e->pitch_tempo[c]->ring);
    EXPECT_GT(e->pitch_tempo[c]->processor->numUnprocessedSamples() +
                  e->pitch_tempo[c]->processor->numSamples(),
              0u);
  }
  EXPECT_GT(ring[0], 0u);
  EXPECT_EQ(SoundEffect_Clear(e.get()), 0);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(e->pitch_tempo[c]->processor->numUnprocessedSamples(), 0u);
    EXPECT_EQ(e->pitch_tempo[c]->processor->numSamples(), 0u);
    // Samples that already reached the ring stay there and can still come out after a clear.
    EXPECT_EQ(ringbuf_available_read(e->pitch_tempo[c]->ring), ring[c]);
  }
}

TEST(SoundEffectTest, ProcessingAllocatesNothingOnceRunning) {
  AemLogCapture log;
  for (int channels : {1, 2}) {
    for (int preset = 1; preset <= 9; ++preset) {
      SCOPED_TRACE(testing::Message() << channels << " channels, preset " << preset);
      Engine e = Make(48000, channels);
      SoundEffect_SetVoiceChangerPreMode(e.get(), preset);
      SoundEffect_SetBeautifyPreMode(e.get(), 3);
      // Has to follow the voice preset, which would switch the reverb off again.
      if (preset == 1) SoundEffect_SetReverbPreMode(e.get(), 8);
      const auto in = aem_test::WhiteNoise(480 * channels, 3000, 9);
      std::vector<int16_t> out(960 * channels);
      int32_t count = 0;
      // The reverberator's pre-delay queue settles in the first calls.
      for (int i = 0; i < 100; ++i) {
        SoundEffect_Process(e.get(), in.data(), 480 * channels, out.data(), &count);
      }
      // Counts from its construction, so creation and warm-up stay out of the result.
      apm_test::HeapCallCounter heap;
      for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(SoundEffect_Process(e.get(), in.data(), 480 * channels, out.data(), &count), 0);
      }
      EXPECT_EQ(heap.allocations(), 0u);
      EXPECT_EQ(heap.frees(), 0u);
    }
  }
}

// |H| of the beautify cascade of a preset as designed, in dB.
double DesignedCascadeDb(const BeautifyRow& row, double f, double rate) {
  // The bands run one after the other, so their responses in dB add up.
  double db = 0;
  for (int b = 0; b < 10; ++b) {
    const double gain = row.band[b][0] + 0.01, q = row.band[b][1];
    // The amplitude a is the square root of the linear gain, hence 40 and not 20: the peaking
    // filter reaches a squared at its centre. For 10.01 dB, a is about 1.78 and a squared about
    // 3.17.
    const double w0 = 2 * M_PI * kBeautifyEqCentres[b] / rate, a = std::pow(10.0, gain / 40);
    const double alpha = std::sin(w0) / (2 * q), cs = std::cos(w0);
    // All coefficients are divided by this one, so the leading denominator term becomes 1.
    const double a0 = 1 + alpha / a;
    db += aem_test::BiquadResponseDb((1 + alpha * a) / a0, -2 * cs / a0, (1 - alpha * a) / a0,
                                     -2 * cs / a0, (1 - alpha / a) / a0, f, rate);
  }
  return db;
}

// Welch estimate of |H| in dB between `in` and `out` (aligned), Hann
// segments of `size` with half overlap.
std::vector<double> WelchResponseDb(const std::vector<int16_t>& in, const std::vector<int16_t>& out,
                                    int size) {
  SpeexFft* fft = speex_fft_create(size);
  std::vector<float> window(static_cast<size_t>(size)), x(static_cast<size_t>(size)),
      y(static_cast<size_t>(size)), fx(static_cast<size_t>(size)), fy(static_cast<size_t>(size));
  // The Hann window fades the segment ends to zero, which keeps a strong band from leaking into a
  // weak one beside it.
  for (int i = 0; i < size; ++i) window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2 * M_PI * i / size);
  std::vector<double> pxx(static_cast<size_t>(size / 2 + 1)), pyy(pxx.size());
  // Steps by half a segment, so samples near the edge of one window fall near the middle of the
  // next; a tail shorter than a segment is ignored.
  for (size_t at = 0; at + static_cast<size_t>(size) <= in.size(); at += static_cast<size_t>(size / 2)) {
    for (int i = 0; i < size; ++i) {
      x[static_cast<size_t>(i)] = window[static_cast<size_t>(i)] * in[at + static_cast<size_t>(i)];
      y[static_cast<size_t>(i)] = window[static_cast<size_t>(i)] * out[at + static_cast<size_t>(i)];
    }
    speex_fft_forward(fft, x.data(), fx.data());
    speex_fft_forward(fft, y.data(), fy.data());
    // The transform packs its result: bin 0 at index 0, then real and imaginary parts in pairs,
    // and the last bin alone at the end. Bin 3 is found at indices 5 and 6.
    auto power = [&](const std::vector<float>& s, int k) -> double {
      if (k == 0) return double(s[0]) * s[0];
      if (k == size / 2) return double(s[static_cast<size_t>(size - 1)]) * s[static_cast<size_t>(size - 1)];
      const double re = s[static_cast<size_t>(2 * k - 1)], im = s[static_cast<size_t>(2 * k)];
      return re * re + im * im;
    };
    for (int k = 0; k <= size / 2; ++k) {
      pxx[static_cast<size_t>(k)] += power(fx, k);
      pyy[static_cast<size_t>(k)] += power(fy, k);
    }
  }
  speex_fft_destroy(fft);
  std::vector<double> db(pxx.size());
  // These are sums of power, so the factor is 10. The tiny addend keeps the division and the
  // logarithm defined for an empty bin.
  for (size_t k = 0; k < db.size(); ++k) db[k] = 10 * std::log10((pyy[k] + 1e-20) / (pxx[k] + 1e-20));
  return db;
}

TEST(SoundEffectTest, BeautifyPresetShapesNoiseAsDesigned) {
  AemLogCapture log;
  constexpr int kRate = 48000, kFrame = 480, kSize = 16384;  // 2.93 Hz resolution
  Engine e = Make(kRate, 1);
  ASSERT_EQ(SoundEffect_SetBeautifyPreMode(e.get(), 8), 0);
  // Twenty seconds at a low level: many segments steady the estimate, and the boosted bands stay
  // away from full scale.
  const auto in = aem_test::WhiteNoise(kRate * 20, 600, 21);
  std::vector<int16_t> out(in.size());
  for (size_t at = 0; at < in.size(); at += kFrame) {
    int32_t count = 0;
    ASSERT_EQ(SoundEffect_Process(e.get(), in.data() + at, kFrame, out.data() + at, &count), 0);
    ASSERT_EQ(count, kFrame);
  }
  EXPECT_LE(*std::max_element(out.begin(), out.end()), 32767);
  EXPECT_GE(*std::min_element(out.begin(), out.end()), -32767);
  // Align: the equaliser delays by one frame.
  const std::vector<int16_t> x(in.begin() + kFrame, in.end() - kFrame);
  // Starting one frame later than x cancels that delay; both vectors come out equally long.
  const std::vector<int16_t> y(out.begin() + 2 * kFrame, out.end());
  const auto response = WelchResponseDb(x, y, kSize);
  // Picks the nearest bin: 1000 Hz times 16384 / 48000 is 341.3, so bin 341.
  auto measured = [&](double f) { return response[static_cast<size_t>(std::lround(f * kSize / kRate))]; };
  for (double f : {60.0, 125.0, 500.0, 1000.0, 2000.0, 3999.0, 7999.0, 15999.0}) {
    EXPECT_NEAR(measured(f), DesignedCascadeDb(kBeautify[7], f, kRate), 1.5) << f;
  }
  EXPECT_NEAR(measured(250), DesignedCascadeDb(kBeautify[7], 250, kRate), 3.0);
  // Only a bound: with the first band at -75 dB the output here falls below one step of 16-bit
  // samples, so its exact level cannot be measured.
  EXPECT_LT(measured(30), -30.0);
}

}  // namespace

namespace {

// Every allocation of creation in turn fails: null comes back and what was
// made before it is freed, except what a processor that failed inside its
// own set-up holds (freeing that could free a block twice).
int g_create_failures = 0;
void CountCreateFailures(const char* text, int) {
  // Allocates nothing: the heap calls are being counted.
  if (std::strstr(text, "SoundEffect_Create: malloc failed \n") != nullptr) ++g_create_failures;
}

TEST(SoundEffectTest, CreationFailureFreesWhatWasMade) {
  if (!apm_test::CanFailHeapAllocations()) GTEST_SKIP() << "the sanitizer owns the allocator";
  uint64_t processor_blocks = 0;
  {
    // Counts what one bare processor allocates; this is the most that a failed set-up may keep.
    apm_test::HeapCallCounter heap;
    auto* processor = new soundtouch::SoundTouch();
    processor->setSampleRate(48000);
    processor->setChannels(1);
    processor_blocks = heap.allocations();
    delete processor;
  }
  int failures = 0, leaks = 0;
  aem_set_log_callback(CountCreateFailures);
  // The first pass also fills the unwinder's caches, which stay allocated.
  for (int pass = 0; pass < 2; ++pass) {
    const bool check = pass == 1;
    g_create_failures = 0;
    failures = 0;
    leaks = 0;
    // n moves the failure one allocation further each time, until creation gets through without
    // meeting it.
    for (int64_t n = 0;; ++n) {
      apm_test::HeapCallCounter heap;
      apm_test::FailHeapAllocationAfter(n);
      SoundEffectEngine* e = SoundEffect_Create(48000, 2);
      // Turns the failing off before the checks and the destroy call, which may allocate
      // themselves.
      apm_test::FailHeapAllocationAfter(-1);
      if (e != nullptr) {
        SoundEffect_Destroy(e);
        if (check) {
          EXPECT_EQ(heap.allocations(), heap.frees()) << "after " << n;
        }
        break;
      }
      ++failures;
      // The failed call counts as an allocation that needs no free.
      if (check) {
        // For example, 11 allocation calls of which the last failed, and 8 frees, leave 2 blocks.
        EXPECT_LE(heap.allocations() - 1 - heap.frees(), processor_blocks) << "failing allocation " << n;
        leaks += heap.allocations() - 1 - heap.frees() != 0;
      }
      // Ends the test if creation never succeeds.
      ASSERT_LT(n, 10000);
    }
  }
  // Takes the counting callback out again, so that it does not outlive this test.
  aem_set_log_callback(AemLogCapture::Quiet);
  std::printf("%d failing allocations, %d of them inside the processor's set-up leave blocks "
              "(a processor makes %llu)\n",
              failures, leaks, static_cast<unsigned long long>(processor_blocks));
  // Two processors per channel: the pitch/tempo stage and the voice changer.
  EXPECT_LE(leaks, 4 * static_cast<int>(processor_blocks));
  EXPECT_GT(failures, 10);
  // Both counters restart with each pass, so they agree when every failed creation reported
  // itself, whichever allocation failed.
  EXPECT_EQ(g_create_failures, failures);
}

}  // namespace
