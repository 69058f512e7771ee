// libFuzzer entry of the test server's parsers; corpus in
// testdata/fuzz/rt_test_server/.
#include <cstddef>
#include <cstdint>

#include "tools/rt-test-server/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtts::FuzzOne(data, size);
  return 0;
}
