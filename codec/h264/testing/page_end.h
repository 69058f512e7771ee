#pragma once
// Readable memory that ends at a no-access page, for kernels' read and write
// extents: End(n) is n bytes before the page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace h264test {

class PageEnd {
 public:
  explicit PageEnd(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (bytes + page_ - 1) / page_ * page_ + page_;
    map_ = static_cast<uint8_t*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(map_, MAP_FAILED);
    EXPECT_EQ(mprotect(map_ + size_ - page_, page_, PROT_NONE), 0);
  }
  ~PageEnd() { munmap(map_, size_); }
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;
  uint8_t* End(size_t n) { return map_ + size_ - page_ - n; }

 private:
  uint8_t* map_;
  size_t page_, size_;
};

}  // namespace h264test
