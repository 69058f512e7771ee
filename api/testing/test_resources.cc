// api_tests run outside ctest get the same resource directory as under it:
// its "ntp.hosts" names no time server, so no test reaches one by chance.
#include <cstdlib>

namespace {

const bool kResourceDirectorySet = [] {
  const char* dir = std::getenv("LUMEN_RESOURCE_DIR");
  if (!dir || !*dir) setenv("LUMEN_RESOURCE_DIR", LUMEN_TEST_RESOURCE_DIR, 1);
  return true;
}();

}  // namespace
