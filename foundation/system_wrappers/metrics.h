#pragma once
// Process-wide histograms, each made on first use of its name and kept for
// the whole run. Samples are kept so that tests can read them.
#include <map>
#include <string>
#include <vector>

namespace webrtc {
namespace metrics {

class Histogram;

// The same object for every call with the same name.
Histogram* HistogramFactoryGetCounts(const std::string& name, int min, int max, int bucket_count);
Histogram* HistogramFactoryGetEnumeration(const std::string& name, int boundary);

// Adds one sample, clamped to the histogram's range; null is ignored.
void HistogramAdd(Histogram* histogram, int sample);

// What a histogram holds, for tests.
struct HistogramInfo {
  enum Kind { kCounts, kEnumeration };
  Kind kind = kCounts;
  int min = 0;
  int max = 0;
  int bucket_count = 0;
  std::vector<int> samples;
};

// False when no histogram of that name exists.
bool GetHistogramInfo(const std::string& name, HistogramInfo* info);
// Number of samples equal to `sample` (0 for an unknown name).
int NumEvents(const std::string& name, int sample);
// Number of samples (0 for an unknown name).
int NumSamples(const std::string& name);
// Drops every sample; the histograms stay.
void ResetSamples();

}  // namespace metrics
}  // namespace webrtc
