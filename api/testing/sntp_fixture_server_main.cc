// The tests' loopback SNTP server as a program, for demos and scripts that
// push with an "auth_key" URL:
//   sntp_fixture_server [--address 127.0.0.x] [--port N] [--offset S] [--stratum N]
// prints "SNTP_PORT=<port>" and "NTP_HOSTS_LINE=<address>:<port>" once it
// listens, then serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/testing/sntp_fixture_server.h"

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  int port = 0;
  api_testing::SntpFixtureServer::Reply reply;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--address") {
      address = value;
    } else if (flag == "--port") {
      port = std::atoi(value);
    } else if (flag == "--offset") {
      reply.offset = std::atof(value);
    } else if (flag == "--stratum") {
      reply.stratum = std::atoi(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts
  api_testing::SntpFixtureServer server(address, port);
  if (!server.ok()) {
    std::fprintf(stderr, "cannot bind %s:%d: %s\n", address.c_str(), port, std::strerror(errno));
    return 1;
  }
  server.SetReply(reply);
  std::printf("SNTP_PORT=%d\nNTP_HOSTS_LINE=%s\n", server.port(), server.HostsLine().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  std::fprintf(stderr, "sntp_fixture_server: %zu requests answered\n", server.RequestCount());
  return 0;
}
