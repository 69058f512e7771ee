#pragma once
// Heap blocks of the engine's set-up. Every creation allocates through here,
// so that tests can make an allocation fail and check what is given back.
#include <cstddef>

namespace corvan_apm {

// Zero-filled block, or null when memory is short (or a failure is injected).
void* ApmCalloc(size_t count, size_t size);
void ApmFree(void* block);

template <typename T>
T* ApmNew(size_t count = 1) {
  return static_cast<T*>(ApmCalloc(count, sizeof(T)));
}

}  // namespace corvan_apm
