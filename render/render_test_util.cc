#include "render/render_test_util.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

namespace avcore {
namespace testing_util {

int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string OutputDir(const std::string& name) {
  // One directory per test, so that tests running side by side never share one.
  std::string test = name;
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name() + "." + name;
  }
  for (char& c : test) {
    if (c == '/') c = '_';
  }
  const std::filesystem::path dir = std::filesystem::current_path() / "test_output" / test;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace testing_util
}  // namespace avcore
