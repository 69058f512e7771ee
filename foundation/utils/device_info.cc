/*
 * Copies platform strings into caller-supplied C buffers, truncating them to fit.
 */
#include "foundation/utils/device_info.h"

#include <cstring>
#include <string>

#include "platform/device/device.h"

namespace {

int CopyCut(const std::string& text, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  // One byte is kept for the terminator: with size 4, "abcdef" becomes "abc" and 3 is returned.
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

int GetDeviceMachine(char* buffer, uint32_t size) {
  return CopyCut(plat::DeviceMachine(), buffer, size);
}

int GetSystemVersion(char* buffer, uint32_t size) {
  return CopyCut(plat::SystemVersion(), buffer, size);
}
