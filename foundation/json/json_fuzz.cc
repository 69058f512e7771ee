// JSON text through the parser; what parses must serialise to text that
// parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JSON_Value* value = json_parse_string(text.c_str());
  if (!value) return 0;
  char* once = json_serialize_to_string(value);
  json_value_free(value);
  if (!once) return 0;
  JSON_Value* again = json_parse_string(once);
  if (!again) std::abort();
  json_value_free(again);
  json_free_serialized_string(once);
  return 0;
}
