// CorvanAP_SetConfig: every id, what it stores, what it forwards to the
// stages and the meta-information pairs it writes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apm/aec/aec_wrapper_internal.h"
#include "apm/corvan_apm.h"
#include "apm/corvan_apm_internal.h"
#include "apm/howling/howling.h"
#include "apm/testing/apm_log_capture_for_test.h"
#include "apm/testing/recording_stages_for_test.h"
#include "apm/testing/temp_home_for_test.h"

namespace {

using apm_test::ApmLogCapture;
using apm_test::RecordingStages;
using Strings = std::vector<std::string>;

// Drives CorvanAP_SetConfig against RecordingStages, which notes stage calls as text and lets a
// test choose their results, and compares those calls, the stored fields and the meta-information
// pairs. One table takes the ids singly; longer tests follow suspension, the whole record, stages
// created on demand and, at the end, the real stages. Clear separates the calls of the setup from
// those of the step under test. The expected strings rest on the default parameters, so a changed
// default has to be changed here too.
const Strings kApplyAec = {"aec_set_config#0(4,0,0,1)",  "aec_set_enable_speex#0(1)",
                           "aec_set_extended_filter#0(1)", "aec_set_delay_agnostic#0(3)",
                           "aec_enable_audio_dump#0(0)",   "aec_set_refined_filter#0(0)",
                           "aec_is_hard_aec_used#0(0)"};
// The words follow the order target level, compression gain, limiter, adaptive mode, minimum,
// maximum and step of the boost, boost available, then the three history values. An id shows up at
// one position: 303 alters the first word, 311 the eighth, 320 the last.
const std::string kDefaultAgcConfig = "agc_set_config#0(1,9,1,5,0,0,0,0,-1,-1,-1)";

Strings Concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// These three helpers fix the width of the object behind the pointer. SetConfig reads one, two or
// four bytes depending on the id, so a test has to pick the helper that matches.
int SetI32(CorvanAPHandle* h, int32_t id, int32_t v) { return CorvanAP_SetConfig(h, id, &v); }
int SetI16(CorvanAPHandle* h, int32_t id, int16_t v) { return CorvanAP_SetConfig(h, id, &v); }
int SetU8(CorvanAPHandle* h, int32_t id, uint8_t v) { return CorvanAP_SetConfig(h, id, &v); }

class ApmConfigTest : public ::testing::Test {
 protected:
  // Every stage exists (created with all four switches on), mono, 16 kHz.
  void SetUp() override {
    h_ = corvan_apm::CreateWithStages(stages_.table(), 1, 1, 1, 1);
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(CorvanAP_Init(h_, 1, 0, 16000, 16000, 16000), 0);
    stages_.Clear();
  }
  void TearDown() override { CorvanAP_Destroy(h_); }

  // The pairs `action` appends to the meta-information dump.
  std::vector<int16_t> MetaOf(const std::function<void()>& action) {
    // The dump is opened before the action and closed after it, as the file is read back only once
    // it is closed. Opening writes the pair 502, 1 itself.
    SetU8(h_, 502, 1);
    action();
    SetU8(h_, 502, 0);  // closes the files
    auto words = home_.Words("apm_meta_info.pcm");
    EXPECT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], 502);
    EXPECT_EQ(words[1], 1);
    // Drops the 502, 1 pair, leaving only what the action wrote; closing adds no pair.
    return std::vector<int16_t>(words.begin() + 2, words.end());
  }

  apm_test::TempHome home_;
  ApmLogCapture log_;
  RecordingStages stages_;
  CorvanAPHandle* h_ = nullptr;
};

// One row of the table: the state to prepare, the value to send, and the expected code, stage
// calls, dump pairs and fields. Empty calls or meta mean that nothing may happen, since the lists
// are compared whole.
struct IdCase {
  const char* name;
  int32_t id;
  int width;  // 1, 2 or 4 bytes
  int32_t value;
  std::function<void(CorvanAPHandle*, RecordingStages&)> before;
  int code;
  Strings calls;
  std::vector<int16_t> meta;
  // May be null when calls and pairs are enough for the case; the loop tests it before calling.
  std::function<void(const CorvanAPHandle*)> check;
};

int Set(CorvanAPHandle* h, const IdCase& c) {
  switch (c.width) {
    case 1:
      return SetU8(h, c.id, static_cast<uint8_t>(c.value));
    case 2:
      return SetI16(h, c.id, static_cast<int16_t>(c.value));
    default:
      return SetI32(h, c.id, c.value);
  }
}

// For rows that start from the fixture's state. The loop calls before without a null test, so a
// row cannot leave it empty.
void Nothing(CorvanAPHandle*, RecordingStages&) {}
// The off helpers write the field directly and leave the stage objects in place. That is why 101
// from off expects aec_set_reinit and not aec_create.
void AecOff(CorvanAPHandle* h, RecordingStages&) { h->aec_on = 0; }
void AnsOff(CorvanAPHandle* h, RecordingStages&) { h->ans_on = h->ans_requested = 0; }
void HdOff(CorvanAPHandle* h, RecordingStages&) { h->hd_on = 0; }
// Sets the result the recorder returns for the named call. Row 103 uses it to show that this id
// does not go through aec_set_config and returns 0.
void FailAecConfig(CorvanAPHandle*, RecordingStages& s) { s.results["aec_set_config"] = 12004; }
void FailAgcConfig(CorvanAPHandle*, RecordingStages& s) { s.results["agc_set_config"] = -2; }
void FailAgcInit(CorvanAPHandle*, RecordingStages& s) { s.results["agc_init"] = -3; }
void FailPolicy(CorvanAPHandle*, RecordingStages& s) { s.results["ns_set_policy"] = -1; }

// Builds the text of a gain-control call in the recorder's format, with commas between the words
// and none in front: {5, 12} gives agc_set_config#0(5,12).
std::string AgcConfig(std::vector<int> words) {
  std::string s = "agc_set_config#0(";
  for (size_t i = 0; i < words.size(); ++i) s += (i ? "," : "") + std::to_string(words[i]);
  return s + ")";
}

// A row's expected call is the default one with the sent value in its place: 202 with 2 turns
// ns_set_policy#0(3,1) into ns_set_policy#0(2,1), and 314 with 70000 puts 70000 - 65536 = 4464 in
// the fifth word.
TEST_F(ApmConfigTest, EveryId) {
  const IdCase cases[] = {
      {"101 off", 101, 1, 0, Nothing, 0, {}, {101, 0},
       [](auto h) { EXPECT_EQ(h->aec_on, 0); }},
      {"101 on from off: re-init and settings", 101, 1, 1, AecOff, 0,
       Concat({"aec_set_reinit#0(1)"}, kApplyAec), {101, 1},
       [](auto h) { EXPECT_EQ(h->aec_on, 1); }},
      {"101 unchanged", 101, 1, 1, Nothing, 0, {}, {}, nullptr},
      {"102 forwarded, result passed back", 102, 4, 5, FailAecConfig, 12004,
       {"aec_set_config#0(5,0,0,1)"}, {102, 5}, [](auto h) { EXPECT_EQ(h->params.nlp_mode, 5); }},
      {"102 with echo cancellation off: not stored", 102, 4, 5, AecOff, 0, {}, {102, 5},
       [](auto h) { EXPECT_EQ(h->params.nlp_mode, 4); }},
      {"102 unchanged", 102, 4, 4, Nothing, 0, {}, {}, nullptr},
      {"103", 103, 4, 0, FailAecConfig, 0, {"aec_set_delay_agnostic#0(0)"}, {103, 0},
       [](auto h) { EXPECT_EQ(h->params.delay_agnostic, 0); }},
      {"103 off: the stored field is written", 103, 4, 1, AecOff, 0, {}, {103, 3},
       [](auto h) { EXPECT_EQ(h->params.delay_agnostic, 3); }},
      {"104", 104, 4, 0, Nothing, 0, {"aec_set_extended_filter#0(0)"}, {104, 0},
       [](auto h) { EXPECT_EQ(h->params.extended_filter, 0); }},
      {"105", 105, 4, 1, Nothing, 0, {"aec_set_refined_filter#0(1)"}, {105, 1},
       [](auto h) { EXPECT_EQ(h->params.refined_filter, 1); }},
      {"106", 106, 4, 1, Nothing, 0, {}, {}, nullptr},
      {"107 changed", 107, 1, 1, Nothing, 0, {"aec_enable_audio_dump#0(1)"}, {107, 1},
       [](auto h) { EXPECT_EQ(h->params.aec_dump, 1); }},
      {"107 unchanged still forwarded", 107, 1, 0, Nothing, 0, {"aec_enable_audio_dump#0(0)"}, {},
       nullptr},
      {"107 off: stored only", 107, 1, 1, AecOff, 0, {}, {107, 1},
       [](auto h) { EXPECT_EQ(h->params.aec_dump, 1); }},
      {"108", 108, 1, 1, Nothing, 0, {"aec_is_hard_aec_used#0(1)"}, {108, 1},
       [](auto h) { EXPECT_EQ(h->params.hard_aec, 1); }},
      {"201 off", 201, 1, 0, Nothing, 0, {}, {201, 0},
       [](auto h) { EXPECT_EQ(h->ans_on + h->ans_requested, 0); }},
      {"201 on from off", 201, 1, 1, AnsOff, 0, {"ns_set_policy#0(3,1)", "ns_set_block_mode#0(1)"},
       {201, 1}, [](auto h) { EXPECT_EQ(h->ans_on + h->ans_requested, 2); }},
      {"202 policy applied", 202, 4, 2, Nothing, 0,
       {"ns_set_policy#0(2,1)", "ns_set_block_mode#0(1)"}, {202, 2},
       [](auto h) { EXPECT_EQ(h->params.ans_mode, 2); }},
      {"202 policy refused: no block mode", 202, 4, 1, FailPolicy, -1, {"ns_set_policy#0(1,1)"},
       {202, 1}, nullptr},
      {"202 with suppression off: stored", 202, 4, 0, AnsOff, 0, {}, {202, 0},
       [](auto h) { EXPECT_EQ(h->params.ans_mode, 0); }},
      {"202 unchanged", 202, 4, 3, Nothing, 0, {}, {}, nullptr},
      {"203", 203, 1, 0, Nothing, 0, {"ns_set_policy#0(3,1)", "ns_set_block_mode#0(0)"}, {203, 0},
       [](auto h) { EXPECT_EQ(h->params.ns_block_mode, 0); }},
      {"204", 204, 1, 1, Nothing, 0, {}, {204, 1}, [](auto h) { EXPECT_EQ(h->params.flag204, 1); }},
      {"205 as 401", 205, 1, 0, Nothing, 0, {}, {401, 0}, [](auto h) { EXPECT_EQ(h->hd_on, 0); }},
      {"206 suspends", 206, 4, 2, Nothing, 0, {}, {206, 2}, [](auto h) {
         // Suspension switches the stage off but keeps the request, which is what lets a later 206
         // with 0 resume it.
         EXPECT_EQ(h->ans_on, 0);
         EXPECT_EQ(h->ans_requested, 1);
       }},
      {"301 off", 301, 1, 0, Nothing, 0, {kDefaultAgcConfig}, {301, 0},
       [](auto h) { EXPECT_EQ(h->agc_on, 0); }},
      {"301 unchanged", 301, 1, 1, Nothing, 0, {}, {}, nullptr},
      {"302 with 0 gives 2", 302, 4, 0, Nothing, 0, {"agc_init#0(16000,1,0,255,2)", kDefaultAgcConfig},
       {302, 0}, [](auto h) { EXPECT_EQ(h->params.agc_mode, 2); }},
      {"302 with 7 gives 2", 302, 4, 7, Nothing, 0, {"agc_init#0(16000,1,0,255,2)", kDefaultAgcConfig},
       {302, 7}, [](auto h) { EXPECT_EQ(h->params.agc_mode, 2); }},
      {"302 with 1 gives 1", 302, 4, 1, Nothing, 0, {"agc_init#0(16000,1,0,255,1)", kDefaultAgcConfig},
       {302, 1}, [](auto h) { EXPECT_EQ(h->params.agc_mode, 1); }},
      {"302 failed init: its result, no configuration", 302, 4, 2, FailAgcInit, -3,
       {"agc_init#0(16000,1,0,255,2)"}, {302, 2}, nullptr},
      {"303", 303, 2, 3, FailAgcConfig, -2, {AgcConfig({3, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1})},
       {303, 3}, nullptr},
      {"304", 304, 2, 12, Nothing, 0, {AgcConfig({1, 12, 1, 5, 0, 0, 0, 0, -1, -1, -1})}, {304, 12},
       nullptr},
      {"305", 305, 1, 0, Nothing, 0, {AgcConfig({1, 9, 0, 5, 0, 0, 0, 0, -1, -1, -1})}, {305, 0},
       nullptr},
      {"306", 306, 2, 3, Nothing, 0, {AgcConfig({1, 9, 1, 3, 0, 0, 0, 0, -1, -1, -1})}, {306, 3},
       nullptr},
      {"307", 307, 2, 100, Nothing, 0, {}, {307, 100},
       [](auto h) { EXPECT_EQ(h->params.in_mic_level, 100); }},
      {"309", 309, 2, 10, Nothing, 0, {}, {309, 10},
       [](auto h) { EXPECT_EQ(h->params.min_level, 10); }},
      {"310", 310, 2, 200, Nothing, 0, {}, {310, 200},
       [](auto h) { EXPECT_EQ(h->params.max_level, 200); }},
      {"311", 311, 1, 1, Nothing, 0, {AgcConfig({1, 9, 1, 5, 0, 0, 0, 1, -1, -1, -1})}, {311, 1},
       nullptr},
      {"311 unchanged", 311, 1, 0, Nothing, 0, {}, {}, nullptr},
      {"312", 312, 2, 7, Nothing, 0, {}, {312, 7},
       [](auto h) { EXPECT_EQ(h->params.in_boost_level, 7); }},
      {"314 keeps the low 16 bits", 314, 4, 70000, Nothing, 0,
       {AgcConfig({1, 9, 1, 5, 4464, 0, 0, 0, -1, -1, -1})}, {314, 4464}, nullptr},
      {"315", 315, 4, 12, Nothing, 0, {AgcConfig({1, 9, 1, 5, 0, 12, 0, 0, -1, -1, -1})}, {315, 12},
       nullptr},
      {"316", 316, 4, 2, Nothing, 0, {AgcConfig({1, 9, 1, 5, 0, 0, 2, 0, -1, -1, -1})}, {316, 2},
       nullptr},
      {"317", 317, 1, 1, Nothing, 0, {}, {317, 1}, [](auto h) { EXPECT_EQ(h->params.flag317, 1); }},
      {"318", 318, 4, 5, Nothing, 0, {AgcConfig({1, 9, 1, 5, 0, 0, 0, 0, 5, -1, -1})}, {318, 5},
       nullptr},
      {"318 unchanged", 318, 4, -1, Nothing, 0, {}, {}, nullptr},
      {"319", 319, 4, 150, Nothing, 0, {AgcConfig({1, 9, 1, 5, 0, 0, 0, 0, -1, 150, -1})},
       {319, 150}, nullptr},
      {"320", 320, 4, 8, Nothing, 0, {AgcConfig({1, 9, 1, 5, 0, 0, 0, 0, -1, -1, 8})}, {320, 8},
       nullptr},
      {"401 on from off", 401, 1, 1, HdOff, 0, {"howling_set_workmode#0(2)"}, {401, 1},
       [](auto h) { EXPECT_EQ(h->hd_on, 1); }},
      {"403", 403, 4, 3, Nothing, 0, {"howling_set_workmode#0(3)"}, {403, 3},
       [](auto h) { EXPECT_EQ(h->params.howling_mode, 3); }},
      {"403 while off: stored only", 403, 4, 4, HdOff, 0, {}, {403, 4},
       [](auto h) { EXPECT_EQ(h->params.howling_mode, 4); }},
      {"403 below range refused", 403, 4, 0, Nothing, kCorvanAPValueOutOfRange, {}, {},
       [](auto h) { EXPECT_EQ(h->params.howling_mode, 2); }},
      {"403 above range refused", 403, 4, 5, Nothing, kCorvanAPValueOutOfRange, {}, {},
       [](auto h) { EXPECT_EQ(h->params.howling_mode, 2); }},
      {"505", 505, 1, 1, Nothing, 0, {}, {505, 1},
       [](auto h) { EXPECT_EQ(h->params.duplicate_first, 1); }},
      {"308 unknown", 308, 4, 1, Nothing, 0, {}, {}, nullptr},
      {"313 unknown", 313, 4, 1, Nothing, 0, {}, {}, nullptr},
      {"999 unknown", 999, 4, 1, Nothing, 0, {}, {}, nullptr},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh handle, so none depends on the row before. The first pass discards the
    // handle gtest set up, and gtest's own TearDown destroys the last one.
    TearDown();
    // Failures injected by the previous row have to go before SetUp, because creation and
    // initialisation use the same stages.
    stages_.results.clear();
    SetUp();
    c.before(h_, stages_);
    int code = -12345;
    const auto meta = MetaOf([&] {
      // Cleared inside the action, after the dump was opened, so only the calls of Set remain.
      // Clear has to leave results alone, or the failures set by before would be lost.
      stages_.Clear();
      log_.Clear();
      code = Set(h_, c);
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(stages_.calls, c.calls);
    EXPECT_EQ(meta, c.meta);
    if (c.check) c.check(h_);
    // Unknown ids return 0 just as accepted ones do; the log line, written exactly once, is what
    // tells them apart.
    if (c.id == 308 || c.id == 313 || c.id == 999) {
      EXPECT_EQ(log_.Count("Check the params ID, " + std::to_string(c.id) + " is not supported!\n"),
                1);
    }
  }
}

// Follows the two fields behind the switch: ans_requested holds what was asked for, ans_on what
// runs. Both 201 and 206 write ans_on, so the order of the calls decides the outcome.
TEST_F(ApmConfigTest, SuspensionSequences) {
  // 201 = 1 while suspended leaves suppression off and drops the request.
  SetU8(h_, 201, 0);
  SetI32(h_, 206, 2);
  EXPECT_EQ(SetU8(h_, 201, 1), 0);
  EXPECT_EQ(h_->ans_on, 0);
  EXPECT_EQ(h_->ans_requested, 0);
  // The count is 0 again, but with the request dropped 206 computes ans_on as 0; a new 201 is
  // needed.
  SetI32(h_, 206, 0);
  EXPECT_EQ(h_->ans_on, 0);
  SetU8(h_, 201, 1);
  EXPECT_EQ(h_->ans_on, 1);

  // 206 suspends and resumes a running suppression.
  SetI32(h_, 206, 1);
  EXPECT_EQ(h_->ans_on, 0);
  SetI32(h_, 206, 0);
  EXPECT_EQ(h_->ans_on, 1);

  // 201 = 0 while suspended keeps the request, so resuming turns it on.
  SetI32(h_, 206, 3);
  // ans_on is already 0 during the suspension, so 201 with 0 returns as unchanged before it
  // reaches ans_requested.
  EXPECT_EQ(SetU8(h_, 201, 0), 0);
  EXPECT_EQ(h_->ans_requested, 1);
  SetI32(h_, 206, 0);
  EXPECT_EQ(h_->ans_on, 1);

  // A new initialisation clears the count without touching the switch.
  SetI32(h_, 206, 4);
  ASSERT_EQ(CorvanAP_Init(h_, 1, 0, 16000, 16000, 16000), 0);
  EXPECT_EQ(h_->ns_suspend, 0);
  // Initialisation does not turn suppression back on, so the 0 left by the suspension stays.
  EXPECT_EQ(h_->ans_on, 0);
}

// Filled by position: the three switches, then NlpMode 3, DelayAgnostic 1, ExtendedFilter 0,
// RefinedFilter 1, AnsMode 2, NsBlockMode 0, AgcMode 1, TarLevel, ComGain, LimiterEnable and
// AdapMode. 0x10005 needs more than 16 bits and is stored as 5.
CorvanAPConfig Record(uint8_t aec) {
  return CorvanAPConfig{aec, 1, 1, 3, 1, 0, 1, 2, 0, 1, 0x10005, 12, 0, 4};
}

TEST_F(ApmConfigTest, WholeRecordAppliesEveryStageInOrder) {
  const CorvanAPConfig cfg = Record(1);
  EXPECT_EQ(CorvanAP_SetConfig(h_, 501, &cfg), 0);
  const Strings want = {"aec_set_config#0(3,0,0,1)",    "aec_set_enable_speex#0(1)",
                        "aec_set_extended_filter#0(0)", "aec_set_delay_agnostic#0(1)",
                        "aec_enable_audio_dump#0(0)",   "aec_set_refined_filter#0(1)",
                        "aec_is_hard_aec_used#0(0)",    "ns_set_policy#0(2,1)",
                        "ns_set_block_mode#0(0)",       AgcConfig({5, 12, 0, 4, 0, 0, 0, 0, -1, -1, -1})};
  // The stages exist already, so the list holds no create or init call.
  EXPECT_EQ(stages_.calls, want);
  EXPECT_EQ(h_->params.agc_mode, 1);
  EXPECT_EQ(h_->params.agc.targetLevelDbfs, 5);  // low 16 bits

  // The first failure stops the rest and is returned.
  stages_.Clear();
  stages_.results["aec_set_config"] = 12004;
  log_.Clear();
  EXPECT_EQ(CorvanAP_SetConfig(h_, 501, &cfg), 12004);
  EXPECT_EQ(stages_.Count("ns_set_policy"), 0);
  EXPECT_EQ(stages_.Count("agc_set_config"), 0);
  EXPECT_EQ(log_.Count("CorvanAPM configuration is not set fully!"), 1);
}

// The first argument 0 leaves the handle without a canceller, and Record(0) does not ask for one.
// ApplyAecSettings still requires one in each channel, so the chain stops at its first step.
TEST(ApmConfigStageTest, WholeRecordWithoutEchoCancellerStoresAndFails) {
  ApmLogCapture log;
  RecordingStages stages;
  CorvanAPHandle* h = corvan_apm::CreateWithStages(stages.table(), 0, 1, 1, 0);
  ASSERT_EQ(CorvanAP_Init(h, 1, 0, 16000, 16000, 16000), 0);
  const CorvanAPConfig cfg = Record(0);
  // 201 here is the value of kCorvanAPNullPointer, not the setting id.
  EXPECT_EQ(CorvanAP_SetConfig(h, 501, &cfg), 201);
  EXPECT_EQ(log.Count("CorvanAPM configuration is not set fully!"), 1);
  EXPECT_EQ(h->aec_on, 0);
  // The fields hold the new values although the call failed, because the record is copied before
  // the stages are used.
  EXPECT_EQ(h->params.nlp_mode, 3);
  EXPECT_EQ(h->params.delay_agnostic, 1);
  EXPECT_EQ(h->params.refined_filter, 1);
  EXPECT_EQ(h->params.ans_mode, 2);
  EXPECT_EQ(h->params.ns_block_mode, 0);
  EXPECT_EQ(h->params.agc.compressionGaindB, 12);
  EXPECT_EQ(h->params.agc.limiterEnable, 0);
  EXPECT_EQ(h->params.agc.adaptiveMode, 4);
  CorvanAP_Destroy(h);
}

// Starts with only the gain control and switches the others on by id; the first switch to on must
// create, initialise and configure, in that order.
TEST(ApmConfigStageTest, IdsCreateMissingStages) {
  RecordingStages stages;
  CorvanAPHandle* h = corvan_apm::CreateWithStages(stages.table(), 0, 0, 1, 0);
  // Before the first initialisation the stages get the internal rate 0.
  EXPECT_EQ(SetU8(h, 201, 1), 0);
  EXPECT_EQ(stages.CallsStartingWith("ns_"),
            (Strings{"ns_create()", "ns_init#0(0)", "ns_set_policy#0(3,1)", "ns_set_block_mode#0(1)"}));
  stages.Clear();
  EXPECT_EQ(SetU8(h, 101, 1), 0);
  EXPECT_EQ(stages.calls, Concat({"aec_create()", "aec_init#0(0,4,1)"}, kApplyAec));
  stages.Clear();
  EXPECT_EQ(SetU8(h, 401, 1), 0);
  EXPECT_EQ(stages.calls, (Strings{"howling_create()", "howling_init#0()", "howling_cfg#0()",
                                   "howling_set_workmode#0(2)"}));
  // Initialising at 48 kHz configures the detector again: the rate it got from the call above was
  // 0, and now 48000 is capped at 16000.
  ASSERT_EQ(CorvanAP_Init(h, 1, 0, 48000, 48000, 48000), 0);
  const HowlingConfig& cfg = stages.howling_configs[0];
  EXPECT_EQ(cfg.channel, 1);
  EXPECT_EQ(cfg.samplerate, 16000);
  EXPECT_EQ(cfg.delaymin, 120);
  EXPECT_EQ(cfg.workmode, 2);
  EXPECT_EQ(cfg.alwaysdetect, 0);
  EXPECT_EQ(cfg.sensitivity, 1);
  EXPECT_EQ(cfg.variant, 1);
  EXPECT_EQ(cfg.canceller_bands, 3);
  CorvanAP_Destroy(h);
  EXPECT_EQ(stages.live_objects, 0);
}

// Uses CorvanAP_Create and so the real stages, which shows that settings reach the state of the
// engines and not just the call list.
TEST(ApmConfigStageTest, EchoCancellerAndHowlingDetectorAreCreatedOnRequest) {
  ApmLogCapture log;
  CorvanAPHandle* h = CorvanAP_Create(0, 1, 1, 0);
  ASSERT_EQ(CorvanAP_Init(h, 1, 0, 48000, 48000, 48000), 0);
  EXPECT_EQ(SetU8(h, 101, 1), 0);
  EXPECT_EQ(h->aec_on, 1);
  EXPECT_NE(h->aec[0], nullptr);
  EXPECT_EQ(SetU8(h, 401, 1), 0);
  EXPECT_EQ(h->hd_on, 1);
  ASSERT_NE(h->howling[0], nullptr);
  EXPECT_EQ(SetU8(h, 205, 1), 0);
  EXPECT_EQ(log.Count("AEC creation fails.\n"), 0);
  EXPECT_EQ(log.Count("Howling Detection creation fails.\n"), 0);
  // One channel on band 0 at 16 kHz, the engine's fixed settings.
  const HowlingConfig* hc = howling_config(h->howling[0]);
  EXPECT_EQ(hc->channel, 1);
  EXPECT_EQ(hc->samplerate, 16000);
  EXPECT_EQ(hc->delaymin, 120);
  EXPECT_EQ(hc->workmode, 2);
  EXPECT_EQ(hc->alwaysdetect, 0);
  EXPECT_EQ(hc->sensitivity, 1);
  EXPECT_EQ(hc->variant, 1);
  EXPECT_EQ(hc->canceller_bands, h->bands);
  const int32_t mode = 3;
  EXPECT_EQ(CorvanAP_SetConfig(h, 403, &mode), 0);
  EXPECT_EQ(hc->workmode, 3);
  std::vector<int16_t> in(480, 100);
  std::vector<int16_t> out(480);
  int32_t n = 0;
  // 480 samples are 10 ms of one channel at 48 kHz. Four such blocks run through the stages
  // created by id.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(CorvanAP_ProcessCaptureAudio(h, in.data(), 480, out.data(), &n), 0);
  }
  // The whole record reaches the real canceller.
  const CorvanAPConfig cfg = Record(1);
  EXPECT_EQ(CorvanAP_SetConfig(h, 501, &cfg), 0);
  EXPECT_EQ(log.Count("CorvanAPM configuration is not set fully!"), 0);
  EXPECT_EQ(h->aec[0]->delay_agnostic, 1);
  EXPECT_EQ(h->aec[0]->extended_filter, 0);
  EXPECT_EQ(h->aec[0]->nlp_mode, 3);
  EXPECT_EQ(CorvanAP_ProcessCaptureAudio(h, in.data(), 480, out.data(), &n), 0);
  // A further initialisation has to accept the stages that were created on request.
  EXPECT_EQ(CorvanAP_Init(h, 1, 0, 48000, 48000, 48000), 0);
  CorvanAP_Destroy(h);
}

}  // namespace
