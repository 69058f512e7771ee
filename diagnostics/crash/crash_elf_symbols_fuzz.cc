// The offline symboliser reads the image files a record names, which may
// have changed since: any bytes are rejected or read within their bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "diagnostics/crash/tova_crash_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  avbase::crash::ElfSymbols symbols;
  if (!symbols.LoadFromMemory(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  std::string name;
  uint64_t offset = 0;
  for (uint64_t address : {uint64_t{0}, uint64_t{0x1000}, symbols.TextAddress(),
                           symbols.TextAddress() + 0x40, ~uint64_t{0}})
    symbols.Lookup(address, &name, &offset);
  return 0;
}
