// Crash file names come back from the crash directory and frame lines from
// the crash record: parsing either must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "diagnostics/crash/tova_darwin_crash_file_descriptor.h"
#include "diagnostics/crash/tova_darwin_crash_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace avbase::crash;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto descriptor = std::make_shared<CrashFileDescriptor>("/crash");
  descriptor->parseFileName(text);
  if (descriptor->getFileName() != text) abort();
  if (!text.empty() && descriptor->getFilePath() != "/crash/" + text) abort();

  DarwinCrashInfo::BacktraceInfo frame(text);
  auto image = std::make_shared<DarwinCrashInfo::BinaryImageInfo>();
  image->startAddress = frame.GetAddress() > 0x100 ? frame.GetAddress() - 0x100 : 0;
  image->endAddress = frame.GetAddress();
  image->name = frame.GetImageName();
  DarwinCrashInfo images({image});
  frame.SetBinaryImage(images.FindBinaryImage(frame.GetAddress()));
  if (!frame.GetImage()) abort();
  const std::string line = frame.ToString();
  if (line.empty()) abort();
  return 0;
}
