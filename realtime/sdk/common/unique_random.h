#pragma once
#include <cstdint>
#include <mutex>
#include <random>
#include <set>

namespace mirel {

// Non-zero 32-bit values, never the same twice in the object's life. Each
// object has its own generator, seeded from std::random_device.
class UniqueRandom {
 public:
  UniqueRandom();
  uint32_t Next();

 private:
  std::mutex mu_;
  std::mt19937 generator_;
  std::set<uint32_t> used_;
};

}  // namespace mirel
