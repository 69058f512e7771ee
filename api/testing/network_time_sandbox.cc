/*
 * Redirects a test's network time to a loopback server and puts the process back afterwards. The
 * constructor swaps the resource directory before it makes a clock; the destructor uninstalls the
 * clock first, then restores the saved application info.
 */
#include "api/testing/network_time_sandbox.h"

#include <cstdlib>

#include "api/network_clock.h"
#include "api/ntp_network_time.h"

namespace api_testing {

NetworkTimeSandbox::NetworkTimeSandbox(bool own_clock)
    : hosts_(std::make_unique<NtpHostsDirectory>(std::vector<std::string>{server_.HostsLine()})),
      saved_(plat::GetAppInfo()) {
  // 20 ms behind: a server on the local clock itself gives samples under
  // 0.1 ms, which never earn trust.
  server_.SetReply({.offset = 0.02, .stratum = 3});
  plat::AppInfo info = saved_;
  info.resource_directory = hosts_->path();
  plat::SetAppInfo(info);
  if (own_clock) {
    NetworkClock::Options options;
    options.resource_directory = hosts_->path();
    clock_ = std::make_shared<NetworkClock>(options);
    NtpNetWorkTime::setNetworkClockForTesting(clock_);
  }
}

NetworkTimeSandbox::~NetworkTimeSandbox() {
  if (clock_) NtpNetWorkTime::setNetworkClockForTesting(nullptr);
  clock_.reset();
  const char* env = std::getenv("LUMEN_RESOURCE_DIR");
  // A saved directory equal to the variable's value goes back as empty, not as an explicit
  // setting.
  if (env && saved_.resource_directory == env) saved_.resource_directory.clear();
  plat::SetAppInfo(saved_);
}

}  // namespace api_testing
