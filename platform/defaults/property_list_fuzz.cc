// Property lists come from another process of the application group.
#include <cstddef>
#include <cstdint>

#include "platform/defaults/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<plat::PlistValue> value = plat::ParsePropertyList(data, size);
  if (value) {
    const std::string xml = plat::PropertyListToXml(*value);
    (void)plat::ParsePropertyList(xml.data(), xml.size());
    (void)(*value)["data"].dataValue().size();
  }
  return 0;
}
