#pragma once
// Process-wide switch of the file log: set up once with a directory, a level
// and a part size; level and console copy adjustable; torn down by Uninit.
// Every call may come from any thread.
#include <cstdint>
#include <memory>
#include <mutex>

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
  std::shared_ptr<LogAdapter::LogAdapterInterface> adapter() const;

 private:
  LynxLogAdapter() = default;

  mutable std::mutex lock_;
  std::shared_ptr<LogAdapter::LogAdapterInterface> adapter_;
};
