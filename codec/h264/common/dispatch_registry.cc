/*
 * Keeps a per-thread stack of recorders, linked through m_pPrevious, and lets the innermost one
 * collect the slot and kernel names that the install macro reports.
 */
#include "codec/h264/common/dispatch_registry.h"

#include <algorithm>
#include <functional>
#include <numeric>

namespace {
thread_local CVaroDispatchRecorder* tls_recorder = nullptr;
}  // namespace

void VaroRecordKernel(const char* kpSlot, const char* kpKernel, const void* kpAddress) {
  if (tls_recorder != nullptr) tls_recorder->Record(kpSlot, kpKernel, kpAddress);
}

// Construction makes this recorder the active one and destruction restores the one before, so
// recorders must be destroyed in reverse order on the thread that made them.
CVaroDispatchRecorder::CVaroDispatchRecorder() : m_pPrevious(tls_recorder) { tls_recorder = this; }

CVaroDispatchRecorder::~CVaroDispatchRecorder() { tls_recorder = m_pPrevious; }

void CVaroDispatchRecorder::Record(const char* kpSlot, const char* kpKernel, const void* kpAddress) {
  for (auto& slot : m_vSlots) {
    if (slot.first == kpSlot) {
      // A later install replaces the kernel name but keeps the slot's first position and address,
      // so m_vSlots and m_vAddresses stay index-aligned.
      slot.second = kpKernel;
      return;
    }
  }
  m_vSlots.emplace_back(kpSlot, kpKernel);
  m_vAddresses.push_back(kpAddress);
}

std::string CVaroDispatchRecorder::Dump() const {
  std::string out;
  for (const auto& slot : m_vSlots) out += slot.first + " " + slot.second + "\n";
  return out;
}

std::string CVaroDispatchRecorder::DumpInSlotOrder() const {
  std::vector<size_t> order(m_vSlots.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
    return std::less<const void*>()(m_vAddresses[a], m_vAddresses[b]);
  });
  std::string out;
  for (size_t i : order) out += m_vSlots[i].first + " " + m_vSlots[i].second + "\n";
  return out;
}
