/*
 * Stands in for the echo canceller, noise suppressor, gain control and howling stages with fakes
 * that log their calls and return scripted answers. The constructor points a file-wide recorder at
 * itself, and the functions in the table write to it and read their script from it. The handles
 * they give out are small FakeStage objects carrying a number, which ties each logged call to its
 * instance. A recorder must therefore be alive whenever a table function that uses it runs,
 * including the destroy calls.
 */
#include "apm/testing/recording_stages_for_test.h"

#include <cstring>
#include <sstream>

namespace apm_test {
namespace {

// Holds one recorder at a time: a second RecordingStages takes over the log, and the destructor of
// either one clears the pointer.
RecordingStages* g_recorder = nullptr;

struct FakeStage {
  int id;
  HowlingConfig howling;
};

int g_next_id[4] = {0, 0, 0, 0};  // aec, ns, agc, howling

template <typename T>
T* NewFake(int kind) {
  // Numbers run per kind and are not reused while any fake lives. After creating echo cancellers 0
  // and 1 and destroying 0, the next one is 2.
  auto* f = new FakeStage{g_next_id[kind]++, HowlingConfig{}};
  ++g_recorder->live_objects;
  // The handle is a T in name only. It must go back to functions of this table and never be used
  // as a real T.
  return reinterpret_cast<T*>(f);
}

template <typename T>
int Id(T* p) {
  // A null handle gives -1, which Record takes as a sign to leave out the instance part.
  return p == nullptr ? -1 : reinterpret_cast<FakeStage*>(p)->id;
}

template <typename T>
void DeleteFake(T* p) {
  if (p == nullptr) return;
  --g_recorder->live_objects;
  delete reinterpret_cast<FakeStage*>(p);
  // Instances are numbered from 0 again once every one is gone.
  if (g_recorder->live_objects == 0) {
    for (int& id : g_next_id) id = 0;
  }
}

int Rec(const char* name, int id, std::vector<double> args = {}) {
  g_recorder->Record(name, id, args);
  return g_recorder->Result(name);
}

AecWrapper* AecCreate() {
  Rec("aec_create", -1);
  // The attempt is logged before the outcome is decided, so a scripted failure still shows up as a
  // call. It uses up no instance number.
  return g_recorder->fail_aec_create ? nullptr : NewFake<AecWrapper>(0);
}
int AecDestroy(AecWrapper* a) {
  // The id has to be read before DeleteFake releases the object that holds it.
  Rec("aec_destroy", Id(a));
  DeleteFake(a);
  return 0;
}
int AecInit(AecWrapper* a, int32_t rate, int32_t nlp, int32_t speex) {
  return Rec("aec_init", Id(a), {double(rate), double(nlp), double(speex)});
}
int AecSetConfig(AecWrapper* a, int32_t nlp, int32_t skew, int32_t metrics, int32_t logging) {
  return Rec("aec_set_config", Id(a), {double(nlp), double(skew), double(metrics), double(logging)});
}
int AecSpeex(AecWrapper* a, int32_t v) { return Rec("aec_set_enable_speex", Id(a), {double(v)}); }
int AecExtended(AecWrapper* a, int32_t v) {
  return Rec("aec_set_extended_filter", Id(a), {double(v)});
}
int AecRefined(AecWrapper* a, int32_t v) {
  return Rec("aec_set_refined_filter", Id(a), {double(v)});
}
int AecAgnostic(AecWrapper* a, int32_t v) {
  return Rec("aec_set_delay_agnostic", Id(a), {double(v)});
}
int AecHard(AecWrapper* a, int32_t v) { return Rec("aec_is_hard_aec_used", Id(a), {double(v)}); }
int AecReinit(AecWrapper* a, int32_t v) { return Rec("aec_set_reinit", Id(a), {double(v)}); }
int AecDump(AecWrapper* a, int32_t v) { return Rec("aec_enable_audio_dump", Id(a), {double(v)}); }
int AecProcess(AecWrapper* a, const float* const* in, int32_t bands, float* const* out,
               int32_t samples, int16_t delay, int32_t skew) {
  if (g_recorder->aec_marks_bands) {
    const float mark = 1000.0f * static_cast<float>(Id(a) + 1);
    for (int b = 0; b < bands; ++b) {
      // `samples` counts the whole frame across its bands, so 320 samples in 2 bands fill 160 per
      // band.
      for (int i = 0; i < samples / bands; ++i) out[b][i] = mark;
    }
  } else {
    for (int b = 0; b < bands; ++b) {
      // Bands processed in place are skipped, since memcpy must not be given overlapping blocks.
      if (out[b] != in[b]) std::memcpy(out[b], in[b], sizeof(float) * (samples / bands));
    }
  }
  return Rec("aec_process", Id(a), {double(bands), double(samples), double(delay), double(skew)});
}
int AecMetricsFn(AecWrapper* a, AecMetrics* m) {
  *m = g_recorder->metrics;
  return Rec("aec_get_metrics", Id(a));
}

CorvanNsHandle* NsCreate() {
  Rec("ns_create", -1);
  return g_recorder->fail_ns_create ? nullptr : NewFake<CorvanNsHandle>(1);
}
void NsFree(CorvanNsHandle* n) {
  Rec("ns_free", Id(n));
  DeleteFake(n);
}
int NsInit(CorvanNsHandle* n, int32_t rate) { return Rec("ns_init", Id(n), {double(rate)}); }
int NsPolicy(CorvanNsHandle* n, int32_t mode, float level) {
  return Rec("ns_set_policy", Id(n), {double(mode), double(level)});
}
void NsBlock(CorvanNsHandle* n, int32_t mode) { Rec("ns_set_block_mode", Id(n), {double(mode)}); }
void NsAnalyze(CorvanNsHandle* n, const float*) { Rec("ns_analyze", Id(n)); }
// Leaves the output bands untouched, so the caller finds there whatever they held before the call.
int NsProcess(CorvanNsHandle* n, const float* const*, int32_t bands, float* const*) {
  return Rec("ns_process", Id(n), {double(bands)});
}
bool NsIsMusic(CorvanNsHandle* n) {
  Rec("ns_is_music", Id(n));
  // The answer comes from `ns_music`; an entry for ns_is_music in `results` has no effect.
  return g_recorder->ns_music;
}

CorvanAgc* AgcCreate() {
  Rec("agc_create", -1);
  return g_recorder->fail_agc_create ? nullptr : NewFake<CorvanAgc>(2);
}
int AgcInit(CorvanAgc* a, int32_t rate, int32_t channels, int32_t lo, int32_t hi, int32_t mode) {
  return Rec("agc_init", Id(a), {double(rate), double(channels), double(lo), double(hi), double(mode)});
}
int AgcSetConfig(CorvanAgc* a, CorvanAgcConfig c) {
  // The configuration is flattened in this order, so a test that matches the logged text depends
  // on the position of each field.
  return Rec("agc_set_config", Id(a),
             {double(c.targetLevelDbfs), double(c.compressionGaindB), double(c.limiterEnable),
              double(c.adaptiveMode), double(c.minBoostLevel), double(c.maxBoostLevel),
              double(c.boostLevelStep), double(c.boostIsAvailable), double(c.historyBoostLevel),
              double(c.historyMicLevel), double(c.historyDigitalGain)});
}
int AgcRaw(CorvanAgc* a, int16_t* const*, int16_t* const*, int32_t bands, int32_t len,
           int32_t dc, int16_t*) {
  return Rec("agc_process_raw", Id(a), {double(bands), double(len), double(dc)});
}
int AgcAnalyze(CorvanAgc* a, int16_t* const*, int32_t bands, int32_t len, int32_t suppression) {
  return Rec("agc_analyze", Id(a), {double(bands), double(len), double(suppression)});
}
// Levels come back one higher than they went in. A mic level of 100 returns 101, so a caller that
// carries the output into its next call shows up in the log as 101. The audio buffers are not
// touched.
int AgcProcess(CorvanAgc* a, int16_t* const*, int16_t* const*, int32_t bands, int32_t len,
               int16_t mic, int16_t* out_mic, int16_t boost, int16_t* out_boost, uint8_t echo,
               int16_t music) {
  *out_mic = static_cast<int16_t>(mic + 1);
  *out_boost = static_cast<int16_t>(boost + 1);
  return Rec("agc_process", Id(a),
             {double(bands), double(len), double(mic), double(boost), double(echo), double(music)});
}
int AgcStatus(CorvanAgc* a, CorvanAgcStatus* s) {
  *s = g_recorder->agc_status;
  return Rec("agc_get_status", Id(a));
}
void AgcDestroy(CorvanAgc* a) {
  Rec("agc_destroy", Id(a));
  DeleteFake(a);
}

HowlingState* HowlingCreate() {
  Rec("howling_create", -1);
  return g_recorder->fail_howling_create ? nullptr : NewFake<HowlingState>(3);
}
void HowlingInit(HowlingState* h) { Rec("howling_init", Id(h)); }
// Hands out a pointer into the fake itself, valid until howling_destroy, and logs nothing. What
// the caller writes there is picked up by the next howling_cfg.
HowlingConfig* HowlingConfigFn(HowlingState* h) {
  return h == nullptr ? nullptr : &reinterpret_cast<FakeStage*>(h)->howling;
}
void HowlingCfg(HowlingState* h) {
  // Takes a copy at this moment, so later writes through the configuration pointer stay invisible
  // until the next call. The handle must not be null here.
  g_recorder->howling_configs[Id(h)] = reinterpret_cast<FakeStage*>(h)->howling;
  Rec("howling_cfg", Id(h));
}
int HowlingProc(HowlingState* h, float* const*, int n, float* const*) {
  Rec("howling_proc2", Id(h), {double(n)});
  // Results come from the queue and not from `results`. A queue of 0, 1 answers 0, then 1, then 0
  // from there on.
  if (g_recorder->howling_results.empty()) return 0;
  const int r = g_recorder->howling_results.front();
  g_recorder->howling_results.pop_front();
  return r;
}
float HowlingDelay(HowlingState* h) {
  Rec("howling_get_loopdelay", Id(h));
  return g_recorder->loop_delay_ms;
}
void HowlingMode(HowlingState* h, int32_t mode) {
  Rec("howling_set_workmode", Id(h), {double(mode)});
}
void HowlingDestroy(HowlingState* h) {
  Rec("howling_destroy", Id(h));
  DeleteFake(h);
}

// The entries are matched to the fields of ApmStages by position. Several functions share a
// signature, such as AecSpeex and AecDump, so swapping two of them still compiles and only
// misnames the calls in the log.
const corvan_apm::ApmStages kRecordingStages = {
    AecCreate,  AecDestroy, AecInit,   AecSetConfig, AecSpeex,   AecExtended,    AecRefined,
    AecAgnostic, AecHard,   AecReinit, AecDump,      AecProcess, AecMetricsFn,   NsCreate,
    NsFree,     NsInit,     NsPolicy,  NsBlock,      NsAnalyze,  NsProcess,      NsIsMusic,
    AgcCreate,  AgcInit,    AgcSetConfig, AgcRaw,    AgcAnalyze, AgcProcess,     AgcStatus,
    AgcDestroy, HowlingCreate, HowlingInit, HowlingConfigFn, HowlingCfg, HowlingProc,
    HowlingDelay, HowlingMode, HowlingDestroy};

std::string NameOf(const std::string& call) {
  // Cuts at whichever mark comes first: "aec_init#0(16000,1,0)" and "aec_create()" give "aec_init"
  // and "aec_create".
  return call.substr(0, call.find_first_of("#("));
}

}  // namespace

RecordingStages::RecordingStages() {
  g_recorder = this;
  // Numbering starts afresh even if an earlier recorder went away while some of its fakes were
  // still alive.
  for (int& id : g_next_id) id = 0;
}

RecordingStages::~RecordingStages() { g_recorder = nullptr; }

const corvan_apm::ApmStages* RecordingStages::table() const { return &kRecordingStages; }

void RecordingStages::Record(const std::string& name, int instance,
                             const std::vector<double>& args) {
  std::ostringstream s;
  s << name;
  if (instance >= 0) s << '#' << instance;
  s << '(';
  // Default stream formatting applies: 16000 is written as "16000", but only six significant
  // digits are kept, so 1234567 becomes "1.23457e+06".
  for (size_t i = 0; i < args.size(); ++i) s << (i ? "," : "") << args[i];
  s << ')';
  calls.push_back(s.str());
}

std::vector<std::string> RecordingStages::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    // rfind from position 0 can match only at the start. The prefix may run into the instance, so
    // "aec_process#1" selects the calls of that echo canceller, along with those of 10 and up.
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

std::vector<std::string> RecordingStages::Names() const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(NameOf(c));
  return out;
}

int RecordingStages::Count(const std::string& name) const {
  int n = 0;
  // Compares the full name, unlike CallsStartingWith: "aec_set" counts nothing, although it is a
  // prefix of several calls.
  for (const auto& c : calls) n += NameOf(c) == name ? 1 : 0;
  return n;
}

}  // namespace apm_test
