#pragma once
// A table of stage entry points that records every call (name, instance and
// arguments) and answers as scripted, for tests of the engine's forwarding
// and of its capture chain.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "apm/corvan_apm_internal.h"

namespace apm_test {

class RecordingStages {
 public:
  // Installs itself as the recorder the table's functions report to.
  RecordingStages();
  ~RecordingStages();
  RecordingStages(const RecordingStages&) = delete;
  RecordingStages& operator=(const RecordingStages&) = delete;

  const corvan_apm::ApmStages* table() const;

  // Calls as "name#instance(arg,arg)" in order.
  std::vector<std::string> calls;
  // Only the calls whose name starts with `prefix`.
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
  // The names of the calls (without instance and arguments).
  std::vector<std::string> Names() const;
  int Count(const std::string& name) const;
  void Clear() { calls.clear(); }

  // Scripted behaviour.
  std::map<std::string, int> results;  // by name; 0 when absent
  bool fail_aec_create = false;
  bool fail_ns_create = false;
  bool fail_agc_create = false;
  bool fail_howling_create = false;
  std::deque<int> howling_results;  // popped per howling_proc2 call; 0 when empty
  float loop_delay_ms = 0.0f;
  AecMetrics metrics{};
  CorvanAgcStatus agc_status{};
  bool ns_music = false;
  // When set, the echo canceller of instance k writes 1000 x (k + 1) into
  // every band sample.
  bool aec_marks_bands = false;

  // The howling configuration the engine wrote, per instance.
  std::map<int, HowlingConfig> howling_configs;
  int live_objects = 0;

  int Result(const std::string& name) const {
    auto it = results.find(name);
    return it == results.end() ? 0 : it->second;
  }
  void Record(const std::string& name, int instance, const std::vector<double>& args);
};

}  // namespace apm_test
