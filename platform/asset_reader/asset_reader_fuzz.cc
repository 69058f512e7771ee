// Media bytes of any kind: opened from memory, decoded and converted to
// 16 kHz mono, rewound once.
#include <cstddef>
#include <cstdint>

#include "platform/asset_reader/asset_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::AssetReader reader;
  if (reader.OpenMemory(data, size, 16000, 1) != plat::AssetStatus::kOk) return 0;
  (void)reader.duration_s();
  for (int pass = 0; pass < 2; ++pass) {
    if (reader.StartReading(0) != plat::AssetStatus::kOk) return 0;
    plat::AssetBlock block;
    for (int i = 0; i < 2000; ++i) {
      if (reader.Next(&block) != plat::AssetStatus::kOk) break;
      if (block.data.size() % 2 != 0) __builtin_trap();
    }
  }
  return 0;
}
