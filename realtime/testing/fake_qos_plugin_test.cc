/*
 * Sends two messages to the fake plugin through the dispatcher and three back, then compares what
 * each end recorded. Both plugins are registered before their addresses are handed out, and every
 * read of recorded data follows a bounded wait, because delivery does not happen within the
 * posting call. The engine's side is a small receiver that stores ids, event texts and a few
 * values under its own mutex.
 */
#include "realtime/testing/fake_qos_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace testing {
namespace {

using ::testing::HasSubstr;

// Stands where the engine stands: keeps what the QoS plugin sends it.
class Receiver : public Plugin {
 public:
  Receiver() { SetName("NetsdkEngine"); }
  void OnProcessMsg(Msg* msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    ids_.push_back(msg->id);
    if (auto* m = dynamic_cast<MediaEventMsg*>(msg)) {
      // A null event adds an empty text, so there is one entry per media event. The casts below
      // yield null for it and store nothing.
      texts_.push_back(m->event ? m->event->ToString() : "");
      if (auto* stats = dynamic_cast<NetStats*>(m->event.get())) last_tsb_ = stats->tsb;
      if (auto* s = dynamic_cast<VideoEncodingStatusStrategy*>(m->event.get())) bitrate_ = s->bitrate;
    }
    if (auto* m = dynamic_cast<QosNetChangeMsg*>(msg)) net_state_ = m->state;
    cv_.notify_all();
  }
  // Counts messages of all kinds and gives up with false after 30 seconds.
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ids_.size() >= n; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int32_t> ids_;
  std::vector<std::string> texts_;
  uint64_t last_tsb_ = 0;
  uint32_t bitrate_ = 0;
  // The start value 99 differs from the state the test posts, so a message that never came cannot
  // pass as one that did.
  uint32_t net_state_ = 99;
};

TEST(FakeQosPluginTest, RecordsWhatItReceivesAndPostsOnRequest) {
  NetsdkLogCapture log;
  Receiver engine;
  FakeQosPlugin qos({{"qos_stats_interval", "4000"}}, 7);
  EXPECT_THAT(qos.addr().name, ::testing::StartsWith("QosPlugin0x"));
  EXPECT_EQ(qos.config().at("qos_stats_interval"), "4000");
  EXPECT_EQ(qos.value(), 7);
  // An address that was never set has id -1.
  EXPECT_EQ(qos.media_data_addr().id, -1);
  EXPECT_EQ(qos.buffer_data_addr().id, -1);
  EXPECT_EQ(qos.signaling_addr().id, -1);

  // The dispatcher is a singleton, so the names registered with it carry the engine's own name as
  // a prefix.
  const std::string prefix = engine.addr().name;
  ASSERT_EQ(Dispatcher::Instance().RegPlugin(&engine, prefix + "engine_sig", kPluginTimedThread, 15), 0);
  ASSERT_EQ(Dispatcher::Instance().RegPlugin(&qos, prefix + "trans_qos", kPluginTimedThread, 15), 0);
  qos.SetMediaDataProcessor(engine.addr());
  qos.SetBufferDataProcessor(engine.addr());
  qos.SetSignalingProcessor(engine.addr());
  EXPECT_EQ(qos.media_data_addr(), engine.addr());
  // Only the media-data setter writes this line, so three setter calls log it once.
  EXPECT_EQ(log.Count("this plug=" + qos.addr().name + ", media process plug=" + engine.addr().name), 1u);

  auto packet = MakeRefCounted<VideoPacket>(64u);
  packet->frame_type = VideoPacket::kKeyFrame;
  // The test keeps its own reference to the packet, which lets it compare pointers later and see
  // that the same object arrived.
  ASSERT_EQ(engine.PostMsg(new VideoPacketMsg(0, "lynx video", packet.get()), qos.addr()), 0);
  auto* config = new QosConfigMsg;
  config->config.qos_stats_interval = 4000;
  ASSERT_EQ(engine.PostMsg(config, qos.addr()), 0);
  // The config is posted last, so waiting for it covers the video packet before it; the indexes
  // below rely on that order.
  ASSERT_TRUE(qos.WaitFor(kMsgQosConfig, 1));
  const auto received = qos.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].id, kMsgVideoPacket);
  EXPECT_TRUE(received[0].media);
  EXPECT_EQ(received[0].track_label, "lynx video");
  EXPECT_EQ(received[0].video.get(), packet.get());
  EXPECT_EQ(received[0].video->frame_type, 5u);
  EXPECT_EQ(received[1].qos_config.qos_stats_interval, 4000);
  EXPECT_EQ(qos.CountOf(kMsgVideoPacket), 1u);

  auto stats = std::make_unique<NetStats>();
  stats->tsb = 123456;
  VideoStreamStats video;
  video.ssrc = 42;
  stats->video_streams.push_back(video);
  ASSERT_EQ(qos.PostStats(std::move(stats)), 0);
  ASSERT_EQ(qos.PostVideoBitrate(800000), 0);
  ASSERT_EQ(qos.PostNetChange(2), 0);
  ASSERT_TRUE(engine.WaitCount(3));
  {
    // The receiver's fields are read directly, so its mutex is held. The block ends before the
    // plugins are unregistered, so a handler that needs the mutex is not kept waiting then.
    std::lock_guard<std::mutex> lock(engine.mu_);
    EXPECT_EQ(engine.ids_, (std::vector<int32_t>{kMsgMediaStatsEvent, kMsgMediaCodecEvent, kMsgQosNetChange}));
    EXPECT_EQ(engine.last_tsb_, 123456u);
    // Index 0 is the statistics event, posted first. The codec event adds a second text and the
    // network change adds none.
    EXPECT_THAT(engine.texts_[0], HasSubstr("tsb=123456&"));
    EXPECT_THAT(engine.texts_[0], HasSubstr("&vs=42,"));
    EXPECT_EQ(engine.bitrate_, 800000u);
    EXPECT_EQ(engine.net_state_, 2u);
  }
  // The dispatcher was given raw pointers to these locals, so both are taken out before they go
  // out of scope.
  Dispatcher::Instance().UnregPlugin(&qos);
  Dispatcher::Instance().UnregPlugin(&engine);
}

}  // namespace
}  // namespace testing
}  // namespace mirel
