// Y4M streams for the camera: header, then frames read past the end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "platform/camera/y4m_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::Y4mReader reader;
  auto in = std::make_unique<std::istringstream>(
      std::string(reinterpret_cast<const char*>(data), size));
  if (!reader.Open(std::move(in))) return 0;
  for (int i = 0; i < 3; ++i) {
    if (!reader.Next()) break;
    volatile uint8_t last = reader.V()[static_cast<size_t>(reader.CW()) * reader.CH() - 1];
    (void)last;
  }
  return 0;
}
