#include "platform/device/device.h"

#include <sys/utsname.h>
#include <unistd.h>

namespace plat {

std::string DeviceMachine() {
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  return u.machine;
}

std::string SystemVersion() {
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  return u.release;
}

int OnlineProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : -1;
}

}  // namespace plat
