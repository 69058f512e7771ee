#pragma once
// Records which kernel each dispatch initialiser installs in each slot, so a
// whole table can be printed for a feature word.
#include <string>
#include <utility>
#include <vector>

// Called by initialisers as they install; does nothing unless a recorder is
// active on the calling thread. kpAddress is the slot itself.
void VaroRecordKernel(const char* kpSlot, const char* kpKernel, const void* kpAddress);

// Installs `kernel` in `lvalue` and records it under `slot`.
#define VARO_INSTALL(lvalue, slot, kernel)              \
  do {                                                  \
    (lvalue) = (kernel);                                \
    VaroRecordKernel(slot, #kernel, &(lvalue));         \
  } while (0)

class CVaroDispatchRecorder {
 public:
  CVaroDispatchRecorder();
  ~CVaroDispatchRecorder();
  void Record(const char* kpSlot, const char* kpKernel, const void* kpAddress);
  // Final kernel per slot, in the order slots were first filled.
  const std::vector<std::pair<std::string, std::string>>& Slots() const { return m_vSlots; }
  std::string Dump() const;
  // As Dump, ordered by slot address: the layout order of one table.
  std::string DumpInSlotOrder() const;

 private:
  CVaroDispatchRecorder* m_pPrevious;
  std::vector<std::pair<std::string, std::string>> m_vSlots;
  std::vector<const void*> m_vAddresses;
};
