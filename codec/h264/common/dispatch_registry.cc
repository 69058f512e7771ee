#include "codec/h264/common/dispatch_registry.h"

namespace {
thread_local CVaroDispatchRecorder* tls_recorder = nullptr;
}  // namespace

void VaroRecordKernel(const char* kpSlot, const char* kpKernel) {
  if (tls_recorder != nullptr) tls_recorder->Record(kpSlot, kpKernel);
}

CVaroDispatchRecorder::CVaroDispatchRecorder() : m_pPrevious(tls_recorder) { tls_recorder = this; }

CVaroDispatchRecorder::~CVaroDispatchRecorder() { tls_recorder = m_pPrevious; }

void CVaroDispatchRecorder::Record(const char* kpSlot, const char* kpKernel) {
  for (auto& slot : m_vSlots) {
    if (slot.first == kpSlot) {
      slot.second = kpKernel;
      return;
    }
  }
  m_vSlots.emplace_back(kpSlot, kpKernel);
}

std::string CVaroDispatchRecorder::Dump() const {
  std::string out;
  for (const auto& slot : m_vSlots) out += slot.first + " " + slot.second + "\n";
  return out;
}
