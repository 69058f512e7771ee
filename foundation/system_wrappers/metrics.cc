#include "foundation/system_wrappers/metrics.h"

namespace webrtc {
namespace metrics {

Histogram* HistogramFactoryGetCounts(const std::string&, int, int, int) { return nullptr; }
Histogram* HistogramFactoryGetEnumeration(const std::string&, int) { return nullptr; }

}  // namespace metrics
}  // namespace webrtc
