// Crash records are read back at start from whatever the crash directory
// holds: any bytes are rejected or read within their bounds, a record read
// back encodes to the same bytes, and its report is written without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "diagnostics/crash/tova_crash_finalize.h"
#include "diagnostics/crash/tova_crash_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace avbase::crash;
  CrashRecord record;
  if (!ParseCrashRecord(data, size, &record)) return 0;
  const std::string again = EncodeCrashRecord(record);
  if (again.size() != size || memcmp(again.data(), data, size) != 0) abort();
  if (!record.threads.empty() && record.crashedIndex >= record.threads.size()) abort();

  // The report, with no image file read (the paths are the input's).
  for (auto& image : record.context.images) image.path.clear();
  std::vector<std::shared_ptr<DarwinCrashInfo::BinaryImageInfo>> list;
  for (const auto& image : record.context.images)
    list.push_back(std::make_shared<DarwinCrashInfo::BinaryImageInfo>(image));
  const DarwinCrashInfo images(std::move(list));
  RecordedDumpInfoProvider provider(record.context);
  auto thread = DarwinCrashInfo::CreateThreadInfoFromSymbols(
      SymbolizeRecordAddresses(record.context, record.frames));
  thread->AttachBinaryImages(images);
  const std::string module = thread->FindFilterModule(provider.GetFilterModules());
  auto facts = CreateRecordReportFacts(record, [] { return std::string("incident"); });
  WriteCrashReport(images, thread, module, record.applicationText, "/dev/null", provider, *facts);
  return 0;
}
