#include "platform/device/device.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace plat {
namespace {

TEST(DeviceTest, ReportsUnameAndOnlineProcessors) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(DeviceMachine(), u.machine);
  EXPECT_EQ(SystemVersion(), u.release);
  EXPECT_FALSE(DeviceMachine().empty());
  EXPECT_EQ(OnlineProcessorCount(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(OnlineProcessorCount(), 1);
}

}  // namespace
}  // namespace plat
