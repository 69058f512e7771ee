#pragma once
// Process-wide switch of the file log: set up once with a directory, a level
// and a part size; level and console copy adjustable; torn down by Uninit.
#include <cstdint>
#include <memory>

#include "foundation/log/log_adapter.h"

class LynxLogAdapter {
 public:
  static LynxLogAdapter& GetInstance();

  // Sets the file log up under <path>/Zeno_LYNX_Log/. A second call while it
  // exists changes nothing and returns true.
  bool Init(const char* path, uint32_t level, int part_kb);
  void SetLogLevel(int level);
  // Console threshold: `level` when on, otherwise 6 (only severity 6).
  void SetConsoleEnabled(bool on, int level);
  void Uninit();

  // The current adapter; null while there is no file log.
  LogAdapter::LogAdapterInterface* adapter() const { return adapter_.get(); }

 private:
  LynxLogAdapter() = default;

  std::unique_ptr<LogAdapter::LogAdapterInterface> adapter_;
};
