// Creation against the real engine, with recording plugins behind its
// plugin factory.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api/live_pusher_engine.h"
#include "api/testing/log_capture.h"
#include "api/testing/temp_home.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"
#include "engine/cloud_config_manager_impl.h"
#include "engine/common_params.h"
#include "engine/testing/call_trace.h"
#include "engine/testing/fake_plugins.h"
#include "platform/thread/thread.h"

namespace {

class TovaLivePusherRealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    avcore::CloudConfigManagerImpl::SetServiceHosts("", "");
    api::SetLivePusherEngineFactoryForTesting([this] {
      return api::CreateNativeLivePusherEngine(engine_testing::MakeFakePluginFactory(trace_));
    });
    TovaLivePusher::setEngineEventObserverForTesting([this](TovaLivePusher* pusher, int event) {
      std::lock_guard<std::mutex> l(lock_);
      events_.push_back({pusher, event, plat::CurrentThreadName()});
      cv_.notify_all();
    });
  }
  void TearDown() override {
    TovaLivePusher::setEngineEventObserverForTesting(nullptr);
    api::SetLivePusherEngineFactoryForTesting(nullptr);
    avcore::CloudConfigManagerImpl::GetInstance().WaitForFetchForTesting(15000);
    avcore::CloudConfigManagerImpl::GetInstance().ResetForTesting();
    avcore::CommonParams::GetInstance()->ResetForTesting();
  }

  struct Seen {
    TovaLivePusher* pusher;
    int event;
    std::string thread;
  };
  bool WaitForEvent(int event) {
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& s : events_) {
        if (s.event == event) return true;
      }
      return false;
    });
  }

  api_testing::TempHome home_;
  std::shared_ptr<engine_testing::CallTrace> trace_ = std::make_shared<engine_testing::CallTrace>();
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Seen> events_;
};

TEST_F(TovaLivePusherRealEngine, CreationReachesStatusOneAndTheInitialisedEvent) {
  api_testing::LogCapture log;
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  TovaLivePusherTestPeer peer(pusher.get());
  EXPECT_EQ(peer.statusMonitor()->pushStatus(), 1);
  EXPECT_EQ(log.Count("[TovaLivePusher]TovaLivePusher Init"), 1);
  // The process-wide common parameters got the crash directory and the
  // application's properties.
  const avcore::CommonParams* common = avcore::CommonParams::GetInstance();
  EXPECT_EQ(common->GetCacheLogPath(), home_.path() + "/Library/Caches/TovaLivePusher_Crash");
  const auto params = common->GetParams();
  for (const char* key : {"unique_id", "device_id", "app_id", "app_n", "app_v", "osn", "osv",
                          "brand", "den", "build_info"}) {
    EXPECT_EQ(params.count(key), 1u) << key;
  }
  EXPECT_EQ(params.at("osv"), "16.0");
  const int initialised = static_cast<int>(0xF0030201);
  ASSERT_TRUE(WaitForEvent(initialised));
  {
    std::lock_guard<std::mutex> l(lock_);
    for (const auto& s : events_) {
      if (s.event != initialised) continue;
      EXPECT_EQ(s.pusher, pusher.get());
      EXPECT_EQ(s.thread, "live_pusher_tid");
    }
  }
  pusher.reset();
}

}  // namespace
