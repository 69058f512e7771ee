#pragma once
// Wakes a thread waiting for readiness: one pending byte in a non-blocking
// pipe whose read end the waiter watches. A burst of Breaks costs one write.
#include <mutex>

namespace mirel {

class IOBreaker {
 public:
  IOBreaker() = default;
  virtual ~IOBreaker();
  IOBreaker(const IOBreaker&) = delete;
  IOBreaker& operator=(const IOBreaker&) = delete;

  // Closes any previous pipe and opens a new one; false when it cannot.
  bool Create();
  // Makes the read end readable unless it already is; false without a pipe or
  // when the byte could not be written.
  bool Break();
  // Empties the read end; false on a read error other than would-block.
  bool Clear();
  void Close();

  // The end to wait on; -1 when closed.
  int read_fd();
  bool signalled();

 private:
  std::mutex mu_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool signalled_ = false;
};

}  // namespace mirel
