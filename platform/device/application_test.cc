#include "platform/device/application.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(ApplicationStateTest, SettersKeepValuesInTheirRanges) {
  struct Case {
    int (*get)();
    void (*set)(int);
    int low, high;
  } cases[] = {{ApplicationState, SetApplicationState, 0, 2},
               {StatusBarOrientation, SetStatusBarOrientation, 1, 4},
               {DeviceOrientation, SetDeviceOrientation, 0, 6}};
  for (const Case& c : cases) {
    const int before = c.get();
    c.set(c.high);
    EXPECT_EQ(c.get(), c.high);
    c.set(c.high + 1);
    EXPECT_EQ(c.get(), c.high);
    c.set(c.low - 1);
    EXPECT_EQ(c.get(), c.high);
    c.set(c.low);
    EXPECT_EQ(c.get(), c.low);
    c.set(before);
  }
}

}  // namespace
}  // namespace plat
