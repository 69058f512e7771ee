#pragma once
// Network time for a test that pushes with an "auth_key" URL: a loopback
// SNTP server, a resource directory whose "ntp.hosts" lists only it (the
// application's resource directory while the sandbox lives), and by default
// a network clock of the test's own, made from that directory, as the clock
// NtpNetWorkTime asks. Nothing leaves the machine.
#include <memory>
#include <string>

#include "api/testing/sntp_fixture_server.h"
#include "platform/fs/fs.h"

class NetworkClock;

namespace api_testing {

class NetworkTimeSandbox {
 public:
  // `own_clock` false: no clock is installed (the test installs its own
  // fake); the server and the directory are set up all the same.
  explicit NetworkTimeSandbox(bool own_clock = true);
  ~NetworkTimeSandbox();
  NetworkTimeSandbox(const NetworkTimeSandbox&) = delete;
  NetworkTimeSandbox& operator=(const NetworkTimeSandbox&) = delete;

  SntpFixtureServer& server() { return server_; }
  const std::string& directory() const { return hosts_->path(); }
  // Null without an own clock.
  NetworkClock* clock() const { return clock_.get(); }

 private:
  SntpFixtureServer server_;
  std::unique_ptr<NtpHostsDirectory> hosts_;
  plat::AppInfo saved_;
  std::shared_ptr<NetworkClock> clock_;
};

}  // namespace api_testing
