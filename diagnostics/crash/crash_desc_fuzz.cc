// The description file is read back at start from whatever the crash
// directory holds: any bytes must be accepted or rejected cleanly, and an
// accepted record must hold values the writer could have written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "diagnostics/crash/tova_crash_sdk_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace avbase::crash;
  const std::string content(reinterpret_cast<const char*>(data), size);
  CrashDescInfo record;
  record.crashModule = "\x01untouched";
  parseCrashDescContent(content, record);
  if (record.crashModule != "\x01untouched") {
    if (record.crashType < 0 || record.crashType > 4) abort();
    if (record.captureResult != 0 && record.captureResult != 1) abort();
    if (!isInteger(record.crashTime)) abort();
    if (record.crashId.empty()) abort();
  }
  return 0;
}
