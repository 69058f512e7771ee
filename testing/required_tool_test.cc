// A missing comparison tool skips a test on a developer's machine and fails
// it under CI.
#include "testing/required_tool.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace avcore {
namespace testing {
namespace {

// Sets CI for its life, then puts back what was there.
class ScopedCi {
 public:
  explicit ScopedCi(const char* value) {
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value) {
      setenv("CI", value, 1);
    } else {
      unsetenv("CI");
    }
  }
  ~ScopedCi() {
    if (old_) {
      setenv("CI", old_->c_str(), 1);
    } else {
      unsetenv("CI");
    }
  }

 private:
  std::optional<std::string> old_;
};

void RequireAMissingTool() { LUMEN_REQUIRE_TOOL("lumen-no-such-tool"); }

TEST(RequiredToolTest, CiVariable) {
  const struct {
    const char* value;
    bool under_ci;
  } kCases[] = {{nullptr, false}, {"", false}, {"0", false}, {"false", false},
                {"true", true},   {"1", true}, {"yes", true}};
  for (const auto& c : kCases) {
    ScopedCi ci(c.value);
    EXPECT_EQ(UnderCi(), c.under_ci) << (c.value ? c.value : "(unset)");
  }
}

TEST(RequiredToolTest, MissingToolFailsUnderCi) {
  EXPECT_TRUE(ToolAvailable("sh"));
  EXPECT_FALSE(ToolAvailable("lumen-no-such-tool"));
  ScopedCi ci("true");
  EXPECT_FATAL_FAILURE(RequireAMissingTool(), "lumen-no-such-tool missing under CI");
}

}  // namespace
}  // namespace testing
}  // namespace avcore
