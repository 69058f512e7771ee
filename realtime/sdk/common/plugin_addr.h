#pragma once
#include <cstdint>
#include <string>

namespace mirel {

// Where a plugin receives messages. Equal when type, id and name (byte for
// byte) are equal.
struct PluginAddr {
  uint32_t type = 0xFFFFFFFFu;
  int32_t id = -1;
  std::string name;

  bool operator==(const PluginAddr& other) const {
    return type == other.type && id == other.id && name == other.name;
  }
};

}  // namespace mirel
