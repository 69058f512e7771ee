#pragma once
#include <string>

namespace webrtc {
namespace metrics {

class Histogram;

// The histogram registry is never enabled: both return null and callers
// record nothing.
Histogram* HistogramFactoryGetCounts(const std::string& name, int min, int max, int bucket_count);
Histogram* HistogramFactoryGetEnumeration(const std::string& name, int boundary);

}  // namespace metrics
}  // namespace webrtc
