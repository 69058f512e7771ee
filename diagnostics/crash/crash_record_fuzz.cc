// Crash records are read back at start from whatever the crash directory
// holds: any bytes are rejected or read within their bounds, and a record
// read back encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/crash/tova_crash_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace avbase::crash;
  CrashRecord record;
  if (!ParseCrashRecord(data, size, &record)) return 0;
  const std::string again = EncodeCrashRecord(record);
  if (again.size() != size || memcmp(again.data(), data, size) != 0) abort();
  if (!record.threads.empty() && record.crashedIndex >= record.threads.size()) abort();
  return 0;
}
