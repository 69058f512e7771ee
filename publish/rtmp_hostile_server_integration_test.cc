// The RTMP connection against servers that break the protocol on purpose:
// every case ends in a failed start or a lost connection, the process lives,
// memory stays bounded, and a push to nginx works afterwards.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "publish/rtmp_pusher.h"
#include "publish/testing/fake_rtmp_server.h"
#include "publish/testing/probe.h"
#include "publish/testing/rtmp_server_helper.h"

namespace avcore {
namespace {

using testing::FakeRtmpServer;
using testing::HostileCase;

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Restarts the peak resident size from the current one (Linux 4.0 on).
bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Runs `fn` on a thread with a 1 MiB stack, as small as an application's
// worker threads may be.
template <typename Fn>
void OnSmallStack(Fn fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  auto* heap_fn = new Fn(std::move(fn));
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* f = static_cast<Fn*>(arg);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                heap_fn),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

struct Outcome {
  int connect = 0;
  bool lost = false;  // a started push that then failed to send
};

Outcome PushTo(const std::string& url) {
  Outcome out;
  RtmpPusher pusher;
  pusher.SetConnectTimeoutForTest(5000);
  out.connect = pusher.Connect(url.c_str(), nullptr, nullptr, "FMLE/3.0");
  if (out.connect == 0) {
    const uint8_t asc[] = {0x12, 0x10};
    const uint8_t frame[64] = {};
    pusher.SendAAC(asc, sizeof asc, 10, 0);
    // The server closes its side within a second: a send fails soon after.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int64_t ts = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (pusher.SendAAC(frame, sizeof frame, 1, ts += 23) == 0 || !pusher.IsConnected()) {
        out.lost = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pusher.Disconnect();
  return out;
}

TEST(RtmpHostileServerIntegrationTest, EveryCaseFailsCleanlyThenNginxWorks) {
  const long start_kb = StatusKb("VmRSS");
  ASSERT_GT(start_kb, 0);
  for (const HostileCase& hostile : testing::HostileCases()) {
    SCOPED_TRACE(hostile.name);
    FakeRtmpServer server(testing::HostileScript(hostile));
    ASSERT_TRUE(server.ok());
    const bool peak = ResetPeakRss();
    Outcome out;
    OnSmallStack([&] { out = PushTo(server.url()); });
    server.Shutdown();
    if (hostile.then_publish) {
      // Survivable: the push starts, and ends when the server goes away.
      EXPECT_EQ(out.connect, 0);
      EXPECT_TRUE(out.lost);
    } else {
      EXPECT_TRUE(out.connect == -3 || out.connect == -4) << out.connect;
    }
    const long used_kb = (peak ? StatusKb("VmHWM") : StatusKb("VmRSS")) - start_kb;
    EXPECT_LT(used_kb, 64 * 1024) << "resident memory grew by " << used_kb << " kB";
  }

  const std::string missing = testing::MissingPeers();
  ASSERT_TRUE(missing.empty()) << missing;
  testing::TempDir dir("lumen_hostile_");
  testing::RtmpServerHelper nginx(dir.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  RtmpPusher pusher;
  ASSERT_EQ(pusher.Connect((nginx.url() + "/after").c_str(), nullptr, nullptr, "FMLE/3.0"), 0);
  const uint8_t asc[] = {0x12, 0x10};
  const uint8_t frame[64] = {};
  EXPECT_EQ(pusher.SendAAC(asc, sizeof asc, 10, 0), 1);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(pusher.SendAAC(frame, sizeof frame, 1, i * 23), 1);
  EXPECT_TRUE(pusher.IsConnected());
  pusher.Disconnect();
}

}  // namespace
}  // namespace avcore
