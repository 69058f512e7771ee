// The howling detector and suppressor: configuration, the detection cues on
// driven blocks, the work modes and a processed frame without allocation.
#include "apm/howling/howling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apm/aec/aec_wrapper_internal.h"
#include "apm/howling/howling_internal.h"
#include "apm/testing/apm_log_capture_for_test.h"
#include "apm/testing/malloc_counter_for_test.h"

namespace {

// Checks the howling record from the inside: tests write fields such as score, pitch_hold or
// memneedhowling to reach a state directly, then drive a block and read the fields back. Make
// yields a configured record and Tone a signal whose phase carries on from block to block.
// Detection is driven with 20 ms blocks through howling_proc_detectonly, or with 10 ms frames
// through howling_proc_detectonly10 and, by way of Frame, howling_proc2. The cue, floor and
// loudness steps are also called on their own, so their counters can be checked without audio.
struct Deleter {
  void operator()(HowlingState* h) const { howling_destroy(h); }
};
using Record = std::unique_ptr<HowlingState, Deleter>;

// Writes the settings between howling_init and howling_cfg, the order the record needs. A delaymin
// outside 101..299 ends the process inside howling_cfg, which the bounds test relies on.
Record Make(int mode = 1, int rate = 16000, int sensitivity = 1, int delaymin = 120,
            int channel = 1) {
  Record h(howling_create());
  howling_init(h.get());
  HowlingConfig* c = howling_config(h.get());
  c->channel = channel;
  c->samplerate = rate;
  c->delaymin = delaymin;
  c->workmode = mode;
  c->alwaysdetect = 0;
  c->sensitivity = sensitivity;
  c->variant = 1;
  c->canceller_bands = 1;
  howling_cfg(h.get());
  return h;
}

// Samples [start, start + n) of a sine at `db` dBFS.
std::vector<int16_t> Tone(double hz, double db, int rate, int start, int n) {
  std::vector<int16_t> x(n);
  // Full scale is 32768, so -12 dBFS gives an amplitude of about 8231. A level of 0 would not fit
  // in 16 bits at a positive peak; callers here stay at -6 or below.
  const double a = 32768.0 * std::pow(10.0, db / 20.0);
  for (int i = 0; i < n; ++i) {
    // The phase follows the absolute sample number start + i, so blocks made one after another
    // join without a click that would spread energy over other bands.
    x[i] = static_cast<int16_t>(std::lround(a * std::sin(2 * M_PI * hz * (start + i) / rate)));
  }
  return x;
}

// Empties the line as it reads it, so a caller that goes on processing afterwards works with a
// changed loop.
std::vector<int16_t> TakeLoop(HowlingState* h) {
  std::vector<int16_t> out(ring_available(&h->loop));
  ring_take(&h->loop, out.data(), static_cast<int>(out.size()));
  return out;
}

// Runs one 10 ms frame through howling_proc2 in place; returns the result.
int Frame(HowlingState* h, std::vector<float>& band) {
  // Input and output are the same buffer, so the caller's band holds the processed samples on
  // return.
  float* bands[1] = {band.data()};
  return howling_proc2(h, bands, static_cast<int>(band.size()), bands);
}

std::vector<float> ToFloat(const std::vector<int16_t>& x) { return {x.begin(), x.end()}; }

TEST(HowlingConfigTest, MinimumLoopDelayBounds) {
  // The threadsafe style runs the death test in a freshly started process instead of continuing
  // from a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both limits are exclusive: 100 and 300 are the nearest values refused, 101 and 299 the nearest
  // accepted.
  for (int bad : {100, 300}) {
    EXPECT_DEATH(Make(1, 16000, 1, bad), "mHowling->delaymin > 100 && mHowling->delaymin < 300")
        << bad;
  }
  for (int good : {101, 299}) EXPECT_NE(Make(1, 16000, 1, good), nullptr);
}

TEST(HowlingConfigTest, ClearedLoopLineAndOwnCanceller) {
  Record h = Make();
  std::vector<int16_t> loop = TakeLoop(h.get());
  // The line is as long as the minimum loop delay: 120 ms at 16 samples per ms is 1920.
  EXPECT_EQ(loop.size(), 1920u);
  EXPECT_EQ(std::count(loop.begin(), loop.end(), 0), 1920);
  const AecWrapper* aec = h->canceller;
  EXPECT_EQ(aec->sample_rate, 16000);
  EXPECT_EQ(aec->nlp_mode, 5);
  EXPECT_EQ(aec->enable_speex, 1);
  EXPECT_EQ(aec->extended_filter, 1);
  EXPECT_EQ(aec->delay_agnostic, 3);
  EXPECT_EQ(aec->align.mode, 1);
  EXPECT_EQ(aec->dump_on, 0);
  EXPECT_EQ(aec->hardware_aec, 0);
  // Before the latch the matcher takes the first column.
  EXPECT_EQ(h->matcher.L_found, 45);
  EXPECT_FLOAT_EQ(h->matcher.s1, 0.61f);
  EXPECT_FLOAT_EQ(h->matcher.max_delay_ms, 1400.0f);
  EXPECT_FLOAT_EQ(h->matcher.jump_ms, 110.0f);
}

// The canceller's set-up calls, recorded in order.
std::vector<std::string>* g_setup_calls = nullptr;

// The table holds plain function pointers, which can't carry a capture, so the calls are collected
// through the global. It must point at a live vector whenever howling_cfg runs with this table.
int RecordSetup(const std::string& call) {
  g_setup_calls->push_back(call);
  return 0;
}

// Entries are matched to the struct by position. All but the first share one signature, so a
// swapped pair would still compile and show up only as a wrong name in the recorded list.
const HowlingCancellerSetup kRecordingSetup = {
    [](AecWrapper*, int32_t rate, int32_t nlp, int32_t speex) {
      return RecordSetup("init(" + std::to_string(rate) + "," + std::to_string(nlp) + "," +
                         std::to_string(speex) + ")");
    },
    [](AecWrapper*, int32_t v) { return RecordSetup("delay_estimation_mode(" + std::to_string(v) + ")"); },
    [](AecWrapper*, int32_t v) { return RecordSetup("speex(" + std::to_string(v) + ")"); },
    [](AecWrapper*, int32_t v) { return RecordSetup("extended_filter(" + std::to_string(v) + ")"); },
    [](AecWrapper*, int32_t v) { return RecordSetup("delay_agnostic(" + std::to_string(v) + ")"); },
    [](AecWrapper*, int32_t v) { return RecordSetup("dump(" + std::to_string(v) + ")"); },
    [](AecWrapper*, int32_t v) { return RecordSetup("hardware(" + std::to_string(v) + ")"); },
};

TEST(HowlingConfigTest, CancellerSetUpCallsInOrder) {
  // A second rate shows that init receives the record's own samplerate and not a constant.
  for (int rate : {16000, 32000}) {
    std::vector<std::string> calls;
    g_setup_calls = &calls;
    Record h(howling_create());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->canceller_setup, &kHowlingCancellerSetup);
    howling_init(h.get());
    *howling_config(h.get()) = HowlingConfig{120, 1, rate, 2, 0, 1, 1, 1};
    // The table has to be replaced after howling_create has installed the default and before
    // howling_cfg makes its calls.
    h->canceller_setup = &kRecordingSetup;
    howling_cfg(h.get());
    // The vector lives for one pass of the loop, so the global is cleared before it could dangle.
    g_setup_calls = nullptr;
    const std::vector<std::string> expected = {
        "init(" + std::to_string(rate) + ",5,1)", "delay_estimation_mode(1)", "speex(1)",
        "extended_filter(1)", "delay_agnostic(3)", "dump(0)", "hardware(0)"};
    EXPECT_EQ(calls, expected) << rate;
  }
}

TEST(HowlingConfigTest, LatchedRecordConfiguresTheMiddleColumn) {
  Record h = Make();
  // Make has already configured the record unlatched. Setting the latch and configuring again
  // shows that howling_cfg picks the matcher's parameters by the latch: L_found goes from 45 to
  // 25.
  h->memneedhowling = 1;
  howling_cfg(h.get());
  EXPECT_EQ(h->matcher.L_nf, 25);
  EXPECT_EQ(h->matcher.L_quiet, 25);
  EXPECT_EQ(h->matcher.L_found, 25);
  EXPECT_FLOAT_EQ(h->matcher.s1, 0.6f);
  EXPECT_FLOAT_EQ(h->matcher.s2, 0.6f);
  EXPECT_FLOAT_EQ(h->matcher.activity_fraction, 0.25f);
  EXPECT_FLOAT_EQ(h->matcher.max_delay_ms, 1700.0f);
}

// Drives a steady 3 kHz tone; returns the block (1-based) that first set a
// band flag and the first that reported, with pitch_hold forced each block
// when `hold` >= 0.
struct ToneRun {
  // Block numbers start at 1, so 0 means that it did not happen during the run.
  int first_flag = 0;
  int first_report = 0;
  // Samples in the loop line just before and just after the first reporting block.
  int loop_before = 0;
  int loop_after = 0;
  int max_score = 0;
};

ToneRun SteadyTone(HowlingState* h, int blocks, int hold) {
  ToneRun run;
  for (int b = 1; b <= blocks; ++b) {
    // The hold is set again before each block because the detector counts it down while
    // processing.
    if (hold >= 0) h->pitch_hold = hold;
    const std::vector<int16_t> x = Tone(3000, -12, 16000, (b - 1) * 320, 320);
    const int before = ring_available(&h->loop);
    const int r = howling_proc_detectonly(h, x.data(), 320);
    run.max_score = std::max(run.max_score, h->score);
    if (run.first_flag == 0) {
      for (int k = 0; k < kHowlingBands; ++k) {
        // The newest block's flag sits in the last history column, so this looks only at what the
        // block just processed has set.
        if (h->band_history[k][kHowlingHistory - 1]) run.first_flag = b;
      }
    }
    if (r == 1 && run.first_report == 0) {
      run.first_report = b;
      run.loop_before = before;
      run.loop_after = ring_available(&h->loop);
    }
  }
  return run;
}

TEST(HowlingDetectTest, SteadyToneReportsOnThe93rdFlaggedBlock) {
  Record h = Make();
  const ToneRun run = SteadyTone(h.get(), 120, -1);
  ASSERT_GT(run.first_flag, 0);
  // The flagged block itself counts: a first flag at block 5 would mean a report at block 97,
  // which is 97 - 5 + 1 = 93 flagged blocks.
  EXPECT_EQ(run.first_report, run.first_flag + 92);
  // The reported block is not written back: the line is one block shorter.
  EXPECT_EQ(run.loop_before, 1920);
  EXPECT_EQ(run.loop_after, 1600);
}

// Feedback rings at one frequency and goes on ringing: the band rule wants
// the flags at one bin (within one) and the ringing in the reporting block.
TEST(HowlingDetectTest, BandRuleWantsOneFrequencyStillRinging) {
  // The first pass only measures when flags begin, so the second can stop a fresh record exactly
  // one block before it would report.
  int first_flag = 0;
  {
    Record h = Make();
    first_flag = SteadyTone(h.get(), 120, -1).first_flag;
    ASSERT_GT(first_flag, 0);
  }
  {
    Record h = Make();
    const int blocks = first_flag + 91;
    ASSERT_EQ(SteadyTone(h.get(), blocks, -1).first_report, 0);
    // Once the matcher's 46 ms frame holds no more of the tone, the earlier
    // flags alone do not report; the tone back reports again.
    const std::vector<int16_t> quiet(320, 0);
    for (int b = 0; b < 5; ++b) {
      const int r = howling_proc_detectonly(h.get(), quiet.data(), 320);
      // Two silent blocks are only 40 ms, so the 46 ms frame can still hold some tone. From the
      // third on, 60 ms of silence have filled it.
      if (b >= 2) {
        EXPECT_EQ(r, 0) << b;
      }
    }
    int r = 0;
    // Three blocks, 60 ms, fill the matcher's frame with tone again; only the decision of the last
    // one is checked.
    for (int b = 0; b < 3; ++b) {
      const std::vector<int16_t> x = Tone(3000, -12, 16000, (blocks + b) * 320, 320);
      r = howling_proc_detectonly(h.get(), x.data(), 320);
    }
    EXPECT_EQ(r, 1);
  }
  {
    // Two notes four bins apart in one band, taking turns every 10 blocks.
    Record h = Make();
    std::vector<int> bins;
    for (int b = 0; b < 300; ++b) {
      const double hz = (b / 10) % 2 == 0 ? 1800.0 : 1880.0;
      const std::vector<int16_t> x = Tone(hz, -12, 16000, b * 320, 320);
      ASSERT_EQ(howling_proc_detectonly(h.get(), x.data(), 320), 0) << b;
      // The peak is worked out again from the spectrum the matcher holds after the block, to learn
      // which bin the flag belongs to.
      const HowlingBandPeak peak =
          howling_band_peak(h->matcher.tbi.re, h->matcher.tbi.im, h->matcher.tbi.frame_len);
      // Band and bin are joined into one number so that equal bins of different bands stay apart:
      // band 5, bin 3 becomes 83.
      if (h->band_history[peak.band][kHowlingHistory - 1] != 0) bins.push_back(peak.band * 16 + peak.bin);
    }
    std::sort(bins.begin(), bins.end());
    bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
    // Without this check the test would also pass if just one of the notes had raised flags, and
    // it would say nothing about changing frequencies.
    EXPECT_GE(bins.size(), 2u);
  }
}

// A signal that repeats itself every 400 ms matches at one loop lag; the
// score counts those matches from the eighth in a row on.
TEST(HowlingDetectTest, ScoreCountsMatchesAtOneLoopLag) {
  Record h = Make();
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 3000.0);
  // 6400 samples are 400 ms at 16 kHz, or 20 blocks. Noise is used because it resembles itself
  // only at the repetition, unlike a tone, which matches at many lags.
  std::vector<int16_t> period(6400);
  for (int16_t& v : period) v = static_cast<int16_t>(std::lround(noise(rng)));
  int scored = 0;
  int first_run = 0;
  for (int b = 0; b < 250; ++b) {
    std::vector<int16_t> x(320);
    for (int i = 0; i < 320; ++i) x[i] = period[(b * 320 + i) % 6400];
    const int before = h->score;
    howling_proc_detectonly(h.get(), x.data(), 320);
    // A score that grew marks a block whose match was counted; the run length must have reached
    // kHowlingLagRun by then.
    if (h->score > before) {
      ++scored;
      if (first_run == 0) first_run = h->lag_run;
      ASSERT_GE(h->lag_run, kHowlingLagRun) << b;
    }
  }
  EXPECT_GT(scored, 20);
  // Counting must begin at the eighth match itself, not merely somewhere after it.
  EXPECT_EQ(first_run, kHowlingLagRun);
  // (400 - 120) ms past the minimum loop delay, in hops of 64 samples at
  // the matcher's analysis rate.
  EXPECT_NEAR(h->match_lag, 280.0 * h->matcher.ori.analysis_rate / 1000.0 / 64.0, 1.0);
}

TEST(HowlingDetectTest, PitchHoldHoldsTheBandRuleAndLowersTheScore) {
  {
    Record h = Make();
    // Falls to 10 within each block: the band rule never reports.
    const ToneRun run = SteadyTone(h.get(), 160, 11);
    EXPECT_GT(run.first_flag, 0);
    EXPECT_EQ(run.first_report, 0);
    // The maximum is taken after each block, so no block may have left a positive score while the
    // hold was in force.
    EXPECT_EQ(run.max_score, 0);
  }
  {
    Record h = Make();
    h->score = 100;
    h->pitch_hold = 5;
    const std::vector<int16_t> x(320, 0);
    // 100 - 2 without a match, - 60 for the hold: 38 reaches the quiet
    // floor's threshold of 31.
    EXPECT_EQ(howling_proc_detectonly(h.get(), x.data(), 320), 1);
    EXPECT_EQ(h->score, 38);
    EXPECT_EQ(h->pitch_hold, 4);
  }
}

TEST(HowlingDetectTest, PitchCueHoldsForGlidesAndVariedPitch) {
  struct Case {
    const char* name;
    std::vector<int32_t> pitches;
    float level_db;
    int warm;  // blocks of pitch 90 first (past the early-block shortcut)
    int hold;  // after the last value
  };
  // A hold just set reads 29 after its block. The six distinct values go up and down, with at most
  // two rises in a row, so their number and not a run must set the hold. The quiet glide repeats
  // the rising run at -50 dB to show that the level matters too.
  const Case cases[] = {
      {"steady", {200, 200, 200, 200, 200, 200, 200, 200}, -20.0f, 8, 0},
      {"three rises", {100, 110, 120}, -20.0f, 0, 0},
      {"rising run", {100, 110, 120, 130}, -20.0f, 0, 29},
      {"falling run", {300, 290, 280, 270, 260}, -20.0f, 0, 29},
      {"six distinct", {100, 200, 150, 250, 120, 220}, -20.0f, 8, 29},
      {"quiet glide", {100, 110, 120, 130}, -50.0f, 8, 0},
  };
  for (const Case& c : cases) {
    Record h = Make();
    for (int i = 0; i < c.warm; ++i) howling_pitch_cue(h.get(), 90, c.level_db);
    for (int32_t p : c.pitches) howling_pitch_cue(h.get(), p, c.level_db);
    EXPECT_EQ(h->pitch_hold, c.hold) << c.name;
  }
  // A glide renews the hold as long as it goes on; without a pitch the hold
  // runs down, and only a second without one clears the cue state.
  Record h = Make();
  for (int i = 0; i < 100; ++i) {
    // Each step is a new pitch 5 higher, so the run keeps rising and the 100 blocks leave 100
    // distinct values.
    howling_pitch_cue(h.get(), 100 + 5 * i, -20.0f);
    if (i >= 3) {
      ASSERT_EQ(h->pitch_hold, 29) << i;
    }
  }
  howling_pitch_cue(h.get(), 0, -20.0f);
  EXPECT_EQ(h->pitch_hold, 28);
  // With the unpitched block above, these 48 make 49, one short of kHowlingUnvoicedClear, so the
  // counts must still be there. The next call is the fiftieth and clears them.
  for (int i = 1; i < kHowlingUnvoicedClear - 1; ++i) howling_pitch_cue(h.get(), 0, -20.0f);
  EXPECT_EQ(h->distinct_count, 100);
  EXPECT_EQ(h->pitch_blocks, 100);
  howling_pitch_cue(h.get(), 0, -20.0f);
  EXPECT_EQ(h->distinct_count, 0);
  EXPECT_EQ(h->pitch_blocks, 0);
  EXPECT_EQ(h->pitch_hold, 0);

  // Pitches on both sides of a short gap count together: a melody whose
  // notes alternate with unpitched chords still holds.
  Record m = Make();
  // Each gap of 20 unpitched blocks stays under the 50 that would clear the cue, so the three
  // pitches here add up with the three after the loop to six.
  for (int32_t p : {100, 120, 140}) {
    for (int i = 0; i < 8; ++i) howling_pitch_cue(m.get(), p, -20.0f);
    for (int i = 0; i < 20; ++i) howling_pitch_cue(m.get(), 0, -20.0f);
  }
  for (int32_t p : {160, 180, 200}) howling_pitch_cue(m.get(), p, -20.0f);
  EXPECT_EQ(m->distinct_count, 6);
  EXPECT_EQ(m->pitch_hold, 29);
}

TEST(HowlingDetectTest, DistinctPitchesStopAtTwoHundred) {
  Record h = Make();
  // The level of -50 dB is low enough that these rising pitches are of interest only for the list,
  // not for the hold.
  for (int32_t p = 1; p <= 250; ++p) howling_pitch_cue(h.get(), p, -50.0f);
  EXPECT_EQ(h->distinct_count, 200);
  // Values are kept in order of arrival, and those past the array's size are dropped; storing more
  // would overwrite the fields behind it.
  EXPECT_EQ(h->distinct[199], 200);
  howling_pitch_cue(h.get(), 5, -50.0f);
  EXPECT_EQ(h->distinct_count, 200);
}

TEST(HowlingDetectTest, LoudAndQuietTimes) {
  Record h = Make();
  h->floor_db = -20.0f;
  // The last pass is the first at which the 9 s flag may be set: 450 blocks are exactly 9000 ms,
  // which is not yet above the limit.
  for (int b = 1; b <= 451; ++b) {
    howling_loud_quiet(h.get());
    ASSERT_EQ(h->loud_2s, b >= 101 ? 1 : 0) << b;  // 2020 ms > 2000
    ASSERT_EQ(h->loud_9s, b >= 451 ? 1 : 0) << b;  // 9020 ms > 9000
  }
  h->floor_db = -24.0f;  // at -24 dB: quiet
  for (int b = 1; b <= 451; ++b) {
    howling_loud_quiet(h.get());
    // Quiet time gathered before this block. The loud time is gone from block 151 on, after 3000
    // ms of quiet, the 2 s flag from block 301, after 6000 ms, and the 9 s flag at block 451,
    // after 9000 ms.
    const int before = 20 * (b - 1);
    if (before > 2980) {
      ASSERT_EQ(h->loud_ms, 0) << b;
    }
    ASSERT_EQ(h->loud_2s, before > 5980 ? 0 : 1) << b;
    ASSERT_EQ(h->loud_9s, before > 8980 ? 0 : 1) << b;
  }
  EXPECT_EQ(h->loud_ms, 0);
}

TEST(HowlingDetectTest, ThresholdsBySensitivityActivityAndFloor) {
  struct Case {
    int sensitivity;
    int active;
    double tone_db;
    int threshold;
  };
  // The tone's level steers the floor: -10 dB leads to the loud thresholds and -36 dB to the
  // lower, quiet ones.
  const Case cases[] = {
      {1, 250, -10, 121}, {1, 50, -36, 49}, {0, 50, -10, 121},
      {0, 150, -10, 136}, {2, 250, -10, 151}, {2, 150, -36, 91},
  };
  for (const Case& c : cases) {
    for (int reached : {0, 1}) {
      Record h = Make(1, 16000, c.sensitivity);
      h->active_blocks = c.active;
      // The block scores -2: no match on a fresh record.
      h->score = c.threshold - (reached ? 0 : 1) + 2;
      const std::vector<int16_t> x = Tone(700, c.tone_db, 16000, 0, 320);
      EXPECT_EQ(howling_proc_detectonly(h.get(), x.data(), 320), reached)
          << c.sensitivity << " " << c.active << " " << c.tone_db << " floor " << h->floor_db;
    }
  }
  // Variant 1 with the 2 s flag: 361.
  Record h = Make();
  // The flag is set by hand instead of playing two seconds of loud blocks. With the loss of 2, a
  // score of 363 ends at 361 and reports, and 362 ends at 360 and does not.
  h->loud_2s = 1;
  h->floor_db = -20.0f;
  h->score = 363;
  const std::vector<int16_t> x = Tone(700, -10, 16000, 0, 320);
  EXPECT_EQ(howling_proc_detectonly(h.get(), x.data(), 320), 1);
  h->score = 362;
  EXPECT_EQ(howling_proc_detectonly(h.get(), x.data(), 320), 0);
}

TEST(HowlingDetectTest, LevelFloorFallsAtOnceAndRisesToTheMinimumOfForty) {
  Record h = Make();
  howling_floor_update(h.get(), -30.0f);
  EXPECT_FLOAT_EQ(h->floor_db, -30.0f);
  // The last 40 levels still include the -30 after these 39 higher ones, so the floor may not rise
  // yet.
  for (int i = 0; i < 39; ++i) howling_floor_update(h.get(), -20.0f + 0.1f * i);
  EXPECT_FLOAT_EQ(h->floor_db, -30.0f);
  // The fortieth level after the -30 pushes it out. The smallest of those left is the -20 from the
  // start of the loop, so the floor rises to that and not to the newest value.
  howling_floor_update(h.get(), -10.0f);
  EXPECT_FLOAT_EQ(h->floor_db, -20.0f);
  howling_floor_update(h.get(), -50.0f);
  EXPECT_FLOAT_EQ(h->floor_db, -50.0f);
  // Levels above 0 dB still leave the floor at 0 at most.
  for (int i = 0; i < 40; ++i) howling_floor_update(h.get(), 3.0f);
  EXPECT_FLOAT_EQ(h->floor_db, 0.0f);
}

TEST(HowlingDetectTest, ManyActiveBlocksReconfigureTheMatcherOutsideSensitivityOne) {
  for (int sensitivity : {0, 1, 2}) {
    Record h = Make(1, 16000, sensitivity);
    // Set directly, as reaching this count with audio would take hundreds of blocks.
    h->active_blocks = 300;
    const std::vector<int16_t> x(320, 0);
    howling_proc_detectonly(h.get(), x.data(), 320);
    EXPECT_EQ(h->matcher.L_found, sensitivity == 1 ? 45 : 50) << sensitivity;
    EXPECT_FLOAT_EQ(h->matcher.s1, sensitivity == 1 ? 0.61f : 0.62f) << sensitivity;
  }
}

TEST(HowlingDetectTest, SilenceNeverScoresNorFlags) {
  Record h = Make();
  const std::vector<int16_t> x(320, 0);
  for (int b = 0; b < 300; ++b) {
    ASSERT_EQ(howling_proc_detectonly(h.get(), x.data(), 320), 0);
    ASSERT_EQ(h->score, 0);
  }
  for (int k = 0; k < kHowlingBands; ++k) {
    for (int j = 0; j < kHowlingHistory; ++j) ASSERT_EQ(h->band_history[k][j], 0);
  }
  // The dither keeps the matcher's spectrum from being zero.
  const HowlingBandPeak live =
      howling_band_peak(h->matcher.tbi.re, h->matcher.tbi.im, h->matcher.tbi.frame_len);
  EXPECT_GT(live.level_db, -150.0f);
  // An FFT of length 256 has 256 / 2 + 1 = 129 bins in its half spectrum. With no energy at all
  // the results must still be finite, hence 0 dB for the ratio and -150 dB for the level.
  const std::vector<float> zero(129, 0.0f);
  const HowlingBandPeak none = howling_band_peak(zero.data(), zero.data(), 256);
  EXPECT_EQ(none.ratio_db, 0.0f);
  EXPECT_EQ(none.level_db, -150.0f);
}

TEST(HowlingDetectTest, TenMillisecondFramesReturnThePreviousDecisionOnOddFrames) {
  Record h = Make();
  const std::vector<int16_t> x(160, 0);
  // A stored decision of 1 tells the two paths apart: the first frame hands it back, the second
  // completes a silent block and replaces it with 0, and the third returns that new value.
  h->last_decision = 1;
  EXPECT_EQ(howling_proc_detectonly10(h.get(), x.data(), 160), 1);
  EXPECT_EQ(h->phase, 1);
  EXPECT_EQ(howling_proc_detectonly10(h.get(), x.data(), 160), 0);
  EXPECT_EQ(h->phase, 0);
  EXPECT_EQ(howling_proc_detectonly10(h.get(), x.data(), 160), 0);
}

// With two channels the decisions are those of the left channel alone,
// block for block, whatever the right one carries.
TEST(HowlingDetectTest, TwoChannelsAnalyseTheLeftChannel) {
  constexpr int kBlocks = 120;
  auto tone = [](int b) { return Tone(3000, -12, 16000, b * 320, 320); };
  auto other = [](int b) { return Tone(1200, -6, 16000, b * 320, 320); };
  auto silence = [](int) { return std::vector<int16_t>(320, 0); };
  using Signal = std::function<std::vector<int16_t>(int)>;
  // Runs a signal through a fresh one-channel record and keeps the decision of each block, as the
  // reference for the stereo runs.
  auto mono = [&](const Signal& x) {
    Record h = Make();
    std::vector<int> decisions;
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<int16_t> block = x(b);
      decisions.push_back(howling_proc_detectonly(h.get(), block.data(), 320));
    }
    return decisions;
  };
  auto stereo = [&](const Signal& left, const Signal& right) {
    Record h = Make(1, 16000, 1, 120, 2);
    std::vector<int> decisions;
    std::vector<int16_t> x(640);
    for (int b = 0; b < kBlocks; ++b) {
      const std::vector<int16_t> l = left(b), r = right(b);
      // Samples are interleaved with the left channel first, and the length passed below counts
      // both channels: 2 * 320 = 640.
      for (int i = 0; i < 320; ++i) x[2 * i] = l[i], x[2 * i + 1] = r[i];
      decisions.push_back(howling_proc_detectonly(h.get(), x.data(), 640));
    }
    return decisions;
  };
  const std::vector<int> ringing = mono(tone);
  // The reference must contain a report, since comparing runs without one would pass even if the
  // detector did nothing.
  ASSERT_NE(std::count(ringing.begin(), ringing.end(), 1), 0) << "the tone is found alone";
  const std::vector<int> quiet = mono(silence);
  ASSERT_EQ(std::count(quiet.begin(), quiet.end(), 1), 0);
  const struct {
    const char* name;
    Signal left, right;
    const std::vector<int>& expected;
  } cases[] = {
      {"tone left, silence right", tone, silence, ringing},
      {"tone left, another tone right", tone, other, ringing},
      {"silence left, tone right", silence, tone, quiet},
      {"tone on both", tone, tone, ringing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stereo(c.left, c.right), c.expected) << c.name;
  }
}

TEST(HowlingModeTest, DetectOnlyNeverChangesTheBlockNorLatches) {
  Record h = Make(1);
  int reports = 0;
  // 300 frames make 150 blocks, enough for the 93 flagged ones that a report takes.
  for (int f = 0; f < 300; ++f) {
    std::vector<float> band = ToFloat(Tone(3000, -12, 16000, f * 160, 160));
    const std::vector<float> in = band;
    reports += Frame(h.get(), band);
    // The samples are compared exactly, so even a rounding trip through 16 bits would fail for
    // values that are not whole.
    ASSERT_EQ(band, in);
  }
  EXPECT_GT(reports, 0);
  EXPECT_EQ(h->memneedhowling, 0);
}

TEST(HowlingModeTest, CancellerModePassesUntilDetectionThenReturnsTwo) {
  Record h = Make(2);
  int f = 0;
  // Stops at the latch, or after 400 frames if there is none; the assertion behind the loop tells
  // the two apart.
  for (; f < 400 && !h->memneedhowling; ++f) {
    std::vector<float> band = ToFloat(Tone(3000, -12, 16000, f * 160, 160));
    band[3] = 1234.75f;  // not a whole number: passes exactly
    const std::vector<float> in = band;
    const int r = Frame(h.get(), band);
    if (!h->memneedhowling) {
      ASSERT_EQ(r, 0);
      ASSERT_EQ(band, in);
    } else {
      // The frame in which the latch is set already returns the mode number.
      EXPECT_EQ(r, 2);
    }
  }
  ASSERT_EQ(h->memneedhowling, 1);
  for (int k = 0; k < 50; ++k, ++f) {
    // A quiet tone at another frequency shows that the result stays at 2 although the howling
    // signal is gone.
    std::vector<float> band = ToFloat(Tone(500, -30, 16000, f * 160, 160));
    ASSERT_EQ(Frame(h.get(), band), 2);
  }
}

TEST(HowlingModeTest, ReferenceModesFeedOnlyTheLoopLine) {
  const std::vector<int16_t> x = Tone(700, -6, 16000, 0, 160);
  const std::vector<int16_t> quiet = Tone(700, -40, 16000, 0, 160);
  struct Case {
    int mode;
    double gain;
  };
  for (const Case& c : {Case{3, 0.1}, Case{4, 0.1}}) {
    Record h = Make(c.mode);
    // Latching by hand skips the detection phase, so the very first frame takes the path under
    // test.
    h->memneedhowling = 1;
    std::vector<float> band = ToFloat(x);
    EXPECT_EQ(Frame(h.get(), band), c.mode);
    EXPECT_EQ(band, ToFloat(x));
    const std::vector<int16_t> loop = TakeLoop(h.get());
    // The frame takes 160 samples out of the line and puts 160 in, so the length is unchanged and
    // the new ones lie at 1760 to 1919.
    ASSERT_EQ(loop.size(), 1920u);
    for (int i = 0; i < 160; ++i) {
      ASSERT_EQ(loop[1760 + i], static_cast<int16_t>(c.gain * x[i])) << c.mode << " " << i;
    }
  }
  // Mode 3: a loud floor sets the hold to 4980; quiet frames take it down by
  // 20 each, and the frame that finds exactly 20 passes the block whole.
  Record h = Make(3);
  h->memneedhowling = 1;
  std::vector<float> band = ToFloat(x);
  Frame(h.get(), band);
  // 4980 is 249 steps of 20, which is the number of falling frames checked at the end.
  EXPECT_EQ(h->mode3_hold, 4980);
  // The envelope's release keeps the floor loud for the first quiet frames.
  int falling = 0;
  int whole_at = 0;
  for (int f = 1; f <= 400 && whole_at == 0; ++f) {
    // Emptying the line first leaves only this frame's 160 samples to be read back below.
    TakeLoop(h.get());
    const int before = h->mode3_hold;
    band = ToFloat(quiet);
    Frame(h.get(), band);
    const std::vector<int16_t> loop = TakeLoop(h.get());
    ASSERT_EQ(loop.size(), 160u);
    // While the floor is still loud the hold is set to 4980 again, so only frames below that value
    // count as falling.
    if (h->mode3_hold < 4980) {
      ASSERT_EQ(h->mode3_hold, before - 20) << f;
      ++falling;
    }
    // Sample 40 lies at 700 * 40 / 16000 = 1.75 periods, a trough of the sine. At -40 dB it is
    // -328 whole and -32 at a tenth, so the two cases can't be confused, as they would be at
    // sample 0, where both are zero.
    const bool whole = loop[40] == quiet[40];
    if (whole) whole_at = falling;
    for (int i = 0; i < 160; ++i) {
      ASSERT_EQ(loop[i], static_cast<int16_t>((whole ? 1.0 : 0.1) * quiet[i])) << f;
    }
    putinbuf_loop(&h->loop, loop.data(), 160);
  }
  EXPECT_EQ(whole_at, 249);
  EXPECT_EQ(h->mode3_hold, 0);
}

TEST(HowlingModeTest, LoopDelayIsTheMatcherEstimatePlusTheMinimum) {
  Record h = Make(1, 16000, 1, 150);
  h->matcher.delay_ms = 40.0f;
  // The expected value goes through ECDelay_delayms, so the test holds whatever that function
  // makes of delay_ms and checks only that delaymin is added.
  EXPECT_FLOAT_EQ(howling_get_loopdelay(h.get()), ECDelay_delayms(&h->matcher) + 150.0f);
}

TEST(HowlingModeTest, UnsupportedWorkModeKeepsTheOldOne) {
  apm_test::ApmLogCapture log;
  Record h = Make(2);
  howling_set_workmode(h.get(), 7);
  EXPECT_EQ(h->workmode, 2);
  EXPECT_EQ(log.Count("mode 7 is not supported"), 1);
  // Only a latched record returns its mode number, which makes the mode in force visible in the
  // result.
  h->memneedhowling = 1;
  std::vector<float> band(160, 100.0f);
  EXPECT_EQ(Frame(h.get(), band), 2);
  howling_set_workmode(h.get(), 4);
  // The new mode takes effect on the next frame without another howling_cfg, and the latch
  // survives the change.
  EXPECT_EQ(Frame(h.get(), band), 4);
  howling_set_workmode(nullptr, 3);
}

TEST(HowlingModeTest, ProcessedFramesAllocateNothing) {
  for (int mode : {1, 2, 3, 4}) {
    for (int latched : {0, 1}) {
      Record h = Make(mode);
      // The latch is set by hand so that each mode is measured both before and after detection.
      h->memneedhowling = latched;
      std::vector<std::vector<float>> frames;
      // The frames are built before the counter starts, because their vectors allocate. Twenty
      // frames make ten detection blocks, so the full analysis is covered and not just the
      // buffering of odd frames.
      for (int f = 0; f < 20; ++f) frames.push_back(ToFloat(Tone(3000, -12, 16000, f * 160, 160)));
      apm_test::HeapCallCounter counter;
      for (std::vector<float>& band : frames) Frame(h.get(), band);
      EXPECT_EQ(counter.allocations(), 0u) << mode << " " << latched;
    }
  }
}

}  // namespace
