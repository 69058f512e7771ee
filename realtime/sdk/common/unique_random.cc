/*
 * Draws from a generator private to the object and records the values handed out, with one lock
 * over both.
 */
#include "realtime/sdk/common/unique_random.h"

namespace mirel {
namespace {

std::seed_seq::result_type SeedWord() {
  static std::random_device device;
  static std::mutex mu;
  // Callers on different threads share the device, so reads take turns.
  std::lock_guard<std::mutex> lock(mu);
  return device();
}

std::mt19937 SeededGenerator() {
  std::seed_seq seed{SeedWord(), SeedWord(), SeedWord(), SeedWord()};
  return std::mt19937(seed);
}

}  // namespace

UniqueRandom::UniqueRandom() : generator_(SeededGenerator()) {}

uint32_t UniqueRandom::Next() {
  std::lock_guard<std::mutex> lock(mu_);
  while (true) {
    const uint32_t value = static_cast<uint32_t>(generator_());
    // Zero or a repeated value fails this test, and the loop draws again.
    if (value != 0 && used_.insert(value).second) return value;
  }
}

}  // namespace mirel
