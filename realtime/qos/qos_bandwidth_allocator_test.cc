// Bandwidth allocation: both algorithms on fixed inputs, and the engine's
// allocation run over real send streams of the Call, on a simulated clock.
#include "realtime/qos/qos_bandwidth_allocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/call.h"
#include "realtime/call/rtp_transport_controller_send.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/qos/qos_config.h"
#include "realtime/qos/testing/zidu_test_streams.h"
#include "realtime/qos/zidu.h"
#include "realtime/qos/zidu_callback.h"
#include "realtime/rtp_rtcp/vorn_subscription_list.h"

namespace {

using DoveZodeveZuzozi::qos_config;

// Puts back the switches these tests change.
class BwAllocSwitchGuard {
 public:
  // Reads the switches at construction, so a guard has to exist before the test's first assignment
  // to them. They are shared by the whole process, and a value left behind would reach later
  // tests.
  BwAllocSwitchGuard()
      : new_allocator_(qos_config.enable_new_bandwidth_allocator.load()),
        mode_(qos_config.net_change_mode_param.load()),
        threshold_(qos_config.net_change_loss_threshold.load()) {}
  // Runs on early exit too, so a failed ASSERT, which returns from the test body, still puts the
  // switches back.
  ~BwAllocSwitchGuard() {
    qos_config.enable_new_bandwidth_allocator = new_allocator_;
    qos_config.net_change_mode_param = mode_;
    qos_config.net_change_loss_threshold = threshold_;
  }

 private:
  bool new_allocator_;
  int32_t mode_;
  int32_t threshold_;
};

// An audio input as the tests need it: reason 1 pushes it without a subscription. The sent figures
// stay 0, so no redundancy counts as measured, and the media ratio comes out as 1.0.
bw_alloc_input_t BwAllocAudio(uint32_t profile, uint32_t red_br = 0) {
  bw_alloc_input_t in;
  in.type = 0;
  in.log_type = 0;
  in.stream_max_bps = in.profile_bps = profile;
  in.push_reason = 1;
  in.red_br = red_br;
  return in;
}

// A video input that counts as subscribed unless the caller gives another reason; reason 0 makes
// it an unpushed stream. The down limit 0 means no limit, not a limit of zero.
bw_alloc_input_t BwAllocVideo(uint32_t type, uint32_t profile, int32_t reason = 2,
                              uint32_t down_limit = 0) {
  bw_alloc_input_t in;
  in.type = type;
  in.log_type = static_cast<int32_t>(type);
  in.stream_max_bps = in.profile_bps = profile;
  in.push_reason = reason;
  in.down_limit = down_limit;
  return in;
}

// The count works both ways: it goes in as the capacity of the buffer and comes back as the number
// copied. The vector is then cut to that number, so its size tells how many streams the run
// produced.
std::vector<bw_alloc_output_t> BwAllocResults(QosBandwidthAllocator& allocator) {
  std::vector<bw_alloc_output_t> out(QosBandwidthAllocator::kMaxRecords);
  uint32_t count = static_cast<uint32_t>(out.size());
  allocator.GetResults(out.data(), &count);
  out.resize(count);
  return out;
}

// Audio takes 64000 first, which leaves 936000 for video. That covers the 800000 profile, so the
// cap is twice the profile, 1600000, and the stream takes the whole rest in one round.
TEST(BwAllocNewTest, OneLargeStreamWithEnoughBitrateTakesAllPlusOne) {
  QosBandwidthAllocator allocator;
  const bw_alloc_input_t in[] = {BwAllocAudio(64000), BwAllocVideo(2, 800000)};
  allocator.AllocateNew(in, 2, 1000000);
  const auto out = BwAllocResults(allocator);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(64000u, out[0].stream_bps);
  EXPECT_EQ(64000u, out[0].alloc_media);
  EXPECT_DOUBLE_EQ(1.0, out[0].media_ratio);
  const bw_alloc_run_t run = allocator.last_run();
  EXPECT_TRUE(run.has_enough_bitrate);
  EXPECT_EQ(2, run.max_count);
  // A round's share is rounded up by one, here 936000 + 1, so the remainder ends at -1 and not at
  // 0. Code that reads this figure has to accept a negative value.
  EXPECT_EQ(-1, run.remain_video_bitrate);
  EXPECT_EQ(1, run.rounds);
  EXPECT_EQ(936001u, out[1].stream_bps);
  EXPECT_EQ(936001u, out[1].alloc_media);
  EXPECT_EQ(0u, out[1].alloc_red);
  EXPECT_DOUBLE_EQ(1.0, out[1].media_ratio);
  EXPECT_FALSE(out[1].is_max_bitrate);
}

// Here 236000 is left for video against profiles of 550000 in sum. That is not enough, so the caps
// are the profiles themselves (max_count 1) and not their doubles.
TEST(BwAllocNewTest, CappedStreamsExcessGoesToTheOtherInTheNextRound) {
  QosBandwidthAllocator allocator;
  const bw_alloc_input_t in[] = {BwAllocAudio(64000), BwAllocVideo(2, 500000),
                                 BwAllocVideo(1, 50000)};
  allocator.AllocateNew(in, 3, 300000);
  const auto out = BwAllocResults(allocator);
  ASSERT_EQ(3u, out.size());
  const bw_alloc_run_t run = allocator.last_run();
  EXPECT_FALSE(run.has_enough_bitrate);
  EXPECT_EQ(1, run.max_count);
  EXPECT_EQ(2, run.rounds);
  // Round one hands out 236002 of 236000, and the 68001 that come back turn -2 into 67999. Round
  // two gives 68000 and so ends at -1.
  EXPECT_EQ(-1, run.remain_video_bitrate);
  EXPECT_EQ(64000u, out[0].stream_bps);
  // Round one: 236000 / 2 + 1 each; the second is capped at 50000 and its
  // 68001 go back; round two gives the first 67999 + 1.
  EXPECT_EQ(118001u + 68000u, out[1].stream_bps);
  EXPECT_FALSE(out[1].is_max_bitrate);
  EXPECT_EQ(50000u, out[2].stream_bps);
  EXPECT_TRUE(out[2].is_max_bitrate);
}

// Bitrate is plentiful and the profile cap would be 1600000, but the downlink limit of 300000 is
// lower and decides. With no second video stream to take the excess, it stays in the remainder.
TEST(BwAllocNewTest, DownlinkLimitCapsAndMarksTheStream) {
  QosBandwidthAllocator allocator;
  const bw_alloc_input_t in[] = {BwAllocAudio(64000), BwAllocVideo(2, 800000, 2, 300000)};
  allocator.AllocateNew(in, 2, 1000000);
  const auto out = BwAllocResults(allocator);
  EXPECT_EQ(300000u, out[1].stream_bps);
  EXPECT_TRUE(out[1].is_max_bitrate);
  EXPECT_EQ(936000 - 300000, allocator.last_run().remain_video_bitrate);
}

TEST(BwAllocNewTest, LimitAboveTheProfileCapEndsAtTheCapAndLeavesTheProfileSumOnce) {
  QosBandwidthAllocator allocator;
  // Enough bitrate: caps at twice the profile. The first stream passes its
  // limit 210000 and then the cap 200000.
  const bw_alloc_input_t in[] = {BwAllocAudio(64000), BwAllocVideo(1, 100000, 2, 210000),
                                 BwAllocVideo(2, 100000)};
  // Video has 936000 for two streams, so a round offers far more than either cap. The first stream
  // therefore meets its limit and its cap in the same round, the case in which its profile could
  // be taken off the sum twice.
  allocator.AllocateNew(in, 3, 1000000);
  const auto out = BwAllocResults(allocator);
  EXPECT_EQ(200000u, out[1].stream_bps);
  EXPECT_TRUE(out[1].is_max_bitrate);
  EXPECT_EQ(200000u, out[2].stream_bps);
  EXPECT_TRUE(out[2].is_max_bitrate);
  // The sum starts at 200000 and loses 100000 for each of the two capped streams. A second
  // deduction for the first stream would leave it below zero.
  EXPECT_EQ(0, allocator.last_run().remain_profile_sum);
}

// The audio floor of 20000 holds even when the estimate is lower, here 10000. The allocation may
// therefore exceed the total, and the video target has to stop at 0 instead of going to -10000.
TEST(BwAllocNewTest, AudioOnlyKeepsItsFloor) {
  QosBandwidthAllocator allocator;
  const bw_alloc_input_t in[] = {BwAllocAudio(64000)};
  allocator.AllocateNew(in, 1, 10000);
  const auto out = BwAllocResults(allocator);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(20000u, out[0].alloc_media);
  EXPECT_EQ(0, allocator.last_run().video_target);
}

// Tiny profiles test the divisions: a divisor that became 0 would make the ratio infinite or not a
// number, and the casts to integer bitrates could no longer be relied on.
TEST(BwAllocNewTest, ProfilesBelowOneThousandGiveFiniteShares) {
  QosBandwidthAllocator allocator;
  const bw_alloc_input_t in[] = {BwAllocVideo(1, 200), BwAllocVideo(2, 300)};
  allocator.AllocateNew(in, 2, 1000000);
  const auto out = BwAllocResults(allocator);
  for (const bw_alloc_output_t& o : out) {
    EXPECT_TRUE(std::isfinite(o.stream_ratio));
    EXPECT_TRUE(o.is_max_bitrate);
    // The caps are 400 and 600, both below the video floor of 10000, so the floor wins over the
    // cap. The streams still count as being at their maximum.
    EXPECT_EQ(10000u, o.stream_bps);  // capped at twice the profile, then the floor
  }
}

// The media ratio is media / (media + red + arq): 700 / 1000 gives 0.7. With 200 / 1000 it would
// be 0.2 and is raised to 0.45, so redundancy never takes more than 55 percent. With nothing sent
// there is nothing to divide, and media gets the whole share.
TEST(BwAllocSplitTest, MeasuredRedundancySetsTheMediaRatioCappedAt45Percent) {
  struct Row {
    uint32_t media, red, arq;
    double ratio;
  };
  for (const Row& row : {Row{700, 200, 100, 0.7}, Row{200, 800, 0, 0.45}, Row{0, 0, 0, 1.0}}) {
    for (bool new_algorithm : {true, false}) {
      SCOPED_TRACE(std::to_string(row.red) + (new_algorithm ? " new" : " old"));
      QosBandwidthAllocator allocator;
      bw_alloc_input_t in = BwAllocVideo(2, 800000);
      in.sent_media = row.media;
      in.sent_red = row.red;
      in.sent_arq = row.arq;
      if (new_algorithm) {
        allocator.AllocateNew(&in, 1, 1000000);
        const auto out = BwAllocResults(allocator);
        EXPECT_NEAR(row.ratio, out[0].media_ratio, 1e-9);
        // The single stream holds 1000001, the total plus the rounding one, and the product is cut
        // to an integer: 0.7 gives 700000. The small addend keeps a product that lands just under
        // a whole number from losing one.
        EXPECT_EQ(static_cast<uint32_t>(row.ratio * 1000001 + 1e-6), out[0].alloc_media);
      } else {
        allocator.AllocateOld(&in, 1, 1000000);
        const auto out = BwAllocResults(allocator);
        // The old algorithm adds no one to the share, so the base is 1000000. The tolerance of 1
        // absorbs the cut to an integer.
        EXPECT_NEAR(row.ratio * 1000000, out[0].alloc_media, 1.0);
      }
      // Retransmissions count in the measured ratio, yet get no allocation of their own: even the
      // row with 100 sent ends with 0 here.
      EXPECT_EQ(0u, BwAllocResults(allocator)[0].alloc_arq);
    }
  }
}

// The old algorithm splits the total by profile in one pass. The profiles of the video streams add
// up to 1800000, so the screen's share is 4000000 * 500000 / 1800000 = 1111111; audio is not part
// of that sum.
TEST(BwAllocOldTest, ScreenExcessGoesToTheCameraStreamsBelowProfileFirstFirst) {
  QosBandwidthAllocator allocator;
  // Reason 1 pushes the screen without a subscription. Its sent figures give a media ratio of
  // 80000 / 100000 = 0.8, and the 20000 sent as redundancy enter the surplus as well.
  bw_alloc_input_t screen = BwAllocVideo(4, 500000, 1);
  screen.sent_media = 80000;
  screen.sent_red = 20000;
  const bw_alloc_input_t in[] = {BwAllocAudio(64000), BwAllocVideo(1, 300000, 2, 100000),
                                 BwAllocVideo(2, 1000000, 2, 400000), screen};
  allocator.AllocateOld(in, 4, 4000000);
  const auto out = BwAllocResults(allocator);
  ASSERT_EQ(4u, out.size());
  EXPECT_EQ(64000u, out[0].alloc_media);
  // Screen: share 1111111, 0.8 media 888888, 0.2 red 222222: surplus
  // (888888 + 222222) - (500000 + 20000) = 591110.
  EXPECT_EQ(888888u, out[3].alloc_media);
  EXPECT_EQ(222222u, out[3].alloc_red);
  // The limit had cut this stream to 100000, but the surplus fills it up to its profile of 300000,
  // past the limit. That takes 200000 of the 591110.
  EXPECT_EQ(300000u, out[1].alloc_media);           // 100000 + its missing 200000
  // This stream lacks 600000 to its profile, but 391110 is left after the first one was served.
  // The order of the inputs thus decides who is filled up first.
  EXPECT_EQ(400000u + 391110u, out[2].alloc_media);  // the rest
}

// An unpushed stream keeps its place in the results with zeros, so the output still lines up with
// the input by index.
TEST(BwAllocOldTest, UnpushedStreamsGetNothingAndLimitsCapTheShare) {
  QosBandwidthAllocator allocator;
  const bw_alloc_input_t in[] = {BwAllocAudio(64000, 60000), BwAllocVideo(1, 300000, 0),
                                 BwAllocVideo(2, 1000000, 2, 500000)};
  allocator.AllocateOld(in, 3, 1000000);
  const auto out = BwAllocResults(allocator);
  EXPECT_EQ(64000u, out[0].alloc_media);
  // For audio the old algorithm reports the red_br it was given as stream_bps, while the media
  // figure comes from the profile. The two are not parts of one sum here.
  EXPECT_EQ(60000u, out[0].stream_bps);
  EXPECT_EQ(0u, out[1].alloc_media);
  EXPECT_EQ(0u, out[1].stream_bps);
  // The one pushed video stream would get far more than 500000 of the 1000000; its downlink limit
  // cuts the share.
  EXPECT_EQ(500000u, out[2].alloc_media);
}

// Goes through the C functions, which also accept a null allocator. Before the first run the
// results hold five fixed records, so a caller that reads early gets usable bitrates instead of
// zeros.
TEST(BwAllocApiTest, DefaultsStandUntilTheFirstRunAndBadInputsChangeNothing) {
  QosBandwidthAllocator* allocator = qos_bandwidth_allocator_create();
  // The records stand in this order, with type 2 before type 1. Callers that want a certain type
  // have to search by type and not index by it.
  const int32_t types[] = {0, 2, 1, 3, 4};
  const uint32_t media[] = {80000, 250000, 100000, 400000, 400000};
  auto check_defaults = [&] {
    bw_alloc_output_t out[5];
    uint32_t count = 5;
    qos_bandwidth_allocator_get_results(allocator, out, &count);
    ASSERT_EQ(5u, count);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(types[i], out[i].type);
      EXPECT_EQ(media[i], out[i].alloc_media);
    }
  };
  check_defaults();
  const bw_alloc_input_t in = BwAllocVideo(2, 800000);
  // Null inputs, a count of 0 and a null allocator each end the call early. The defaults have to
  // survive, because a run that cleared them first would leave readers with no record.
  qos_bandwidth_allocator_allocate(allocator, nullptr, 1, 1000000);
  qos_bandwidth_allocator_allocate(allocator, &in, 0, 1000000);
  qos_bandwidth_allocator_allocate(nullptr, &in, 1, 1000000);
  check_defaults();

  bw_alloc_output_t one[2];
  uint32_t count = 2;
  // A buffer smaller than the number of records gets as many as fit, and the count stays at the
  // capacity, not at the five that exist.
  qos_bandwidth_allocator_get_results(allocator, one, &count);
  EXPECT_EQ(2u, count);
  count = 0;
  qos_bandwidth_allocator_get_results(allocator, one, &count);
  EXPECT_EQ(0u, count);
  count = 3;
  // With no allocator the count is set to 0 rather than left at 3, so the caller does not read
  // records that were never written.
  qos_bandwidth_allocator_get_results(nullptr, one, &count);
  EXPECT_EQ(0u, count);

  bw_alloc_output_t untouched;
  untouched.stream_bps = 77;
  // No record has type 7, so the struct keeps what the caller put in. The C function returns
  // nothing, which means the caller can spot a miss only by a value it set beforehand.
  qos_bandwidth_allocator_get_result(allocator, &untouched, 7);
  EXPECT_EQ(77u, untouched.stream_bps);
  qos_bandwidth_allocator_get_result(allocator, &untouched, 3);
  EXPECT_EQ(400000u, untouched.alloc_media);
  qos_bandwidth_allocator_destroy(allocator);
  qos_bandwidth_allocator_destroy(nullptr);
}

// Bitrates change with nearly each report, so a line per run would flood the log. The summary
// depends on whether a type's allocation went between zero and non-zero, not on its size.
TEST(BwAllocSummaryTest, WrittenOnlyWhenATypeTurnsOnOrOff) {
  BwAllocSwitchGuard switches;
  rtc::LogCapture log(rtc::LS_INFO);
  for (bool new_algorithm : {true, false}) {
    SCOPED_TRACE(new_algorithm ? "new" : "old");
    qos_config.enable_new_bandwidth_allocator = new_algorithm;
    log.Clear();
    // A fresh allocator per round starts without remembered types, so its first run counts as a
    // change and writes a line. Together with the cleared log, this keeps the two algorithms'
    // counts apart.
    QosBandwidthAllocator allocator;
    bw_alloc_input_t in[] = {BwAllocAudio(64000), BwAllocVideo(2, 800000)};
    allocator.Allocate(in, 2, 1000000);
    EXPECT_EQ(1u, log.Count("bw_alloc: total_bps:1000000"));
    allocator.Allocate(in, 2, 900000);
    allocator.Allocate(in, 2, 1200000);
    EXPECT_EQ(1u, log.Count("bw_alloc: total_bps:"));
    in[1].push_reason = 0;  // the video allocation drops to 0
    allocator.Allocate(in, 2, 1200000);
    EXPECT_EQ(2u, log.Count("bw_alloc: total_bps:"));
    allocator.Allocate(in, 2, 1100000);
    EXPECT_EQ(2u, log.Count("bw_alloc: total_bps:"));
  }
}

// The whole line is compared as text, with its spellings, its \r between the records and its \r\n
// at the end. A change to the format has to be made here too.
TEST(BwAllocSummaryTest, NewLineListsEveryAllocatedStream) {
  BwAllocSwitchGuard switches;
  qos_config.enable_new_bandwidth_allocator = true;
  rtc::LogCapture log(rtc::LS_INFO);
  QosBandwidthAllocator allocator;
  bw_alloc_input_t in[] = {BwAllocAudio(64000), BwAllocVideo(2, 800000)};
  // The ratio 700 / 1000 splits the 936001 of the video stream into 655200 media and 280800
  // redundancy. Both products are cut down, so the two parts add up to one less than the stream.
  in[1].sent_media = 700;
  in[1].sent_red = 300;
  allocator.Allocate(in, 2, 1000000);
  const auto lines = log.Matching("bw_alloc: total_bps:");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("bw_alloc: total_bps:1000000, has_enough_bitrate 1, remain_video_bitrate "
                          "-1, max_video_profile_bitrate 800000, targt_ab:64000, target_vb:936000\r"
                          "bw_alloc: type 0, prfile_bps:64000, down_limit:0, out_stream_bps:64000, "
                          "out_steam_ratio:0.06, out_media_ratio:1.00, out_alloc_media:64000, "
                          "out_alloc_red:0, out_alloc_arq:0, is_max_bitrate: 0, in_sent_media:0, "
                          "in_sent_red:0, in_sent_arq:0, in_red_cnt:0, in_red_br:0, "
                          "in_push_reason:1\r"
                          "bw_alloc: type 2, prfile_bps:800000, down_limit:0, out_stream_bps:936001, "
                          "out_steam_ratio:0.94, out_media_ratio:0.70, out_alloc_media:655200, "
                          "out_alloc_red:280800, out_alloc_arq:0, is_max_bitrate: 0, "
                          "in_sent_media:700, in_sent_red:300, in_sent_arq:0, in_red_cnt:0, "
                          "in_red_br:0, in_push_reason:2\r\n"))
      << lines[0];
}

// ---- The engine's allocation run over real send streams.

constexpr char kBwAllocSmall[] = "varne_video_camera_small";
// A stream counts as subscribed through its track label, so Subscribe has to use the same strings
// the streams were created with.
constexpr char kBwAllocLarge[] = "varne_video_camera_large";
constexpr char kBwAllocScreen[] = "varne_video_screen_share";

// Each test gets its own engine with a real Call, while the engine's time stands still until the
// test moves it. Time limits can thus be checked to the millisecond without waiting.
class BwAllocEngineTest : public ::testing::Test {
 protected:
  // The engine's "now" becomes the simulated clock. The Call's worker queue
  // reads it from its first report on, so it is swapped there.
  void SetUp() override {
    handle_ = zidu_create();
    // Kept for two uses: the send streams are created with it, and TearDown gives it back to the
    // handle before the engine is destroyed.
    real_clock_ = handle_->clock;
    OnWorker([this] { handle_->clock = &clock_; });
  }
  void TearDown() override {
    OnWorker([this] { handle_->clock = real_clock_; });
    zidu_destroy(handle_);
  }

  template <typename Fn>
  void OnWorker(Fn fn) {
    // The caller blocks until the worker has run fn, which is why the task may capture locals by
    // reference. Calling this from the worker queue itself would wait forever.
    std::promise<void> done;
    handle_->call->worker_queue()->PostTask([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Creates the stream in the Call and then publishes it to the engine, in that order because
  // publishing needs the stream pointer. The two bitrates come back as profile_bps and min_bps in
  // the allocation input.
  webrtc_qos::VideoSendStream* AddVideo(uint32_t ssrc, int32_t type, const std::string& track,
                                        uint32_t max_bps, uint32_t min_bps) {
    webrtc_qos::SendStreamConfig config = zidu_testing::VideoConfig(handle_, ssrc, track);
    config.layer_index = static_cast<uint32_t>(type);
    config.cname = "lumen";
    config.stats_event_callback = handle_->stat_event_callback.get();
    config.notify_callback = handle_->notify_callback.get();
    // The stream runs on real time even though the engine does not, so moving the simulated clock
    // leaves the stream's own timing alone.
    config.clock = real_clock_;
    config.screen = type == kZiduStreamScreen;
    config.video_max_bitrate_bps = max_bps;
    config.video_min_bitrate_bps = min_bps;
    config.frame_rate = 15;
    webrtc_qos::VideoSendStream* stream = handle_->call->CreateVideoSendStream(config);
    zidu_testing::PublishVideo(handle_, ssrc, type, stream);
    return stream;
  }

  webrtc_qos::AudioSendStream* AddAudio(uint32_t ssrc) {
    webrtc_qos::SendStreamConfig config = zidu_testing::AudioConfig(handle_, ssrc);
    config.cname = "lumen";
    config.stats_event_callback = handle_->stat_event_callback.get();
    config.notify_callback = handle_->notify_callback.get();
    config.clock = real_clock_;
    webrtc_qos::AudioSendStream* stream = handle_->call->CreateAudioSendStream(config);
    zidu_testing::PublishAudio(handle_, ssrc, stream);
    return stream;
  }

  // Announces both camera labels as published and then names the ones that subscribers want. The
  // screen is left out, since it is pushed with reason 1 regardless of subscriptions.
  void Subscribe(const std::vector<std::string>& labels) {
    std::vector<webrtc_qos::VornSubscriptionList::PublishedTrack> tracks;
    for (const char* label : {kBwAllocSmall, kBwAllocLarge}) tracks.push_back({label, true});
    handle_->config.stream_info->OnPublishUpdate(tracks);
    handle_->config.stream_info->OnNotifyPushBySub(labels);
  }

  std::vector<bw_alloc_input_t> Inputs() {
    // The builder takes no capacity and may write up to five records, so the buffer must have room
    // for kMaxRecords before the call.
    std::vector<bw_alloc_input_t> in(QosBandwidthAllocator::kMaxRecords);
    in.resize(zidu_build_alloc_inputs(handle_, in.data()));
    return in;
  }

  // The figures are in kbit/s, while the limits derived from them are in bit/s. Stamping the
  // report with the simulated time lets a test age it by moving the clock.
  void Upstream(uint16_t small, uint16_t large, uint16_t super, uint16_t screen) {
    zidu_downlink_figures_t& d = handle_->downlink;
    d.video_bw_small_kbps = small;
    d.video_bw_large_kbps = large;
    d.video_bw_super_kbps = super;
    d.video_bw_screen_kbps = screen;
    d.last_upstream_ms = clock_.TimeInMilliseconds();
  }

  // The constructor takes microseconds, unlike the millisecond calls used to advance it.
  webrtc::SimulatedClock clock_{100000000};  // 100 s
  webrtc::Clock* real_clock_ = nullptr;
  zidu_handle_s* handle_ = nullptr;
  // Built before SetUp and destroyed after TearDown, so the switches go back once the engine is
  // gone.
  BwAllocSwitchGuard switches_;
};

// The streams are added out of order on purpose: the result has to list audio first and then video
// by ssrc 10, 20, 30.
TEST_F(BwAllocEngineTest, InputsFollowTheStreamsTheirSubscriptionAndDownlinkLimits) {
  AddVideo(30, kZiduStreamScreen, kBwAllocScreen, 1200000, 200000);
  AddVideo(10, kZiduStreamCameraSmall, kBwAllocSmall, 300000, 50000);
  AddVideo(20, kZiduStreamCameraLarge, kBwAllocLarge, 800000, 100000);
  AddAudio(5);
  Subscribe({kBwAllocSmall});
  auto in = Inputs();
  ASSERT_EQ(4u, in.size());
  EXPECT_EQ(0u, in[0].type);
  EXPECT_EQ(1, in[0].push_reason);
  EXPECT_GT(in[0].profile_bps, 0u);
  EXPECT_EQ(1u, in[0].red_cnt);
  // No audio strategy result has arrived yet, so these are the starting values, one redundant copy
  // and 60000.
  EXPECT_EQ(60000u, in[0].red_br);
  struct Row {
    uint32_t type, profile, min;
    int32_t reason;
  };
  const Row rows[] = {{1, 300000, 50000, 2}, {2, 800000, 100000, 0}, {4, 1200000, 200000, 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].type, in[i + 1].type);
    EXPECT_EQ(rows[i].profile, in[i + 1].profile_bps);
    EXPECT_EQ(rows[i].profile, in[i + 1].stream_max_bps);
    EXPECT_EQ(rows[i].min, in[i + 1].min_bps);
    EXPECT_EQ(rows[i].reason, in[i + 1].push_reason);
    EXPECT_EQ(0u, in[i + 1].down_limit);
  }
  // Each level's own figure, 0.9 of it, while the report is under 4 s old.
  Upstream(200, 500, 900, 700);
  in = Inputs();
  // 200 kbit/s * 0.9 gives 180000. The figure of 900 belongs to a level with no stream here, so it
  // must not turn up in any input.
  EXPECT_EQ(180000u, in[1].down_limit);
  EXPECT_EQ(450000u, in[2].down_limit);
  EXPECT_EQ(630000u, in[3].down_limit);
  clock_.AdvanceTimeMilliseconds(3999);
  // A report aged 3999 ms still limits the stream; at exactly 4000 ms it no longer does, and the
  // limit falls back to 0, meaning none.
  EXPECT_EQ(180000u, Inputs()[1].down_limit);
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_EQ(0u, Inputs()[1].down_limit);
}

// The flag is worked out anew on each run, so suspending the screen clears it and resuming sets it
// again without publishing the stream once more.
TEST_F(BwAllocEngineTest, ScreenFlagFollowsTheUnsuspendedScreenStream) {
  AddVideo(10, kZiduStreamCameraLarge, kBwAllocLarge, 800000, 100000);
  webrtc_qos::VideoSendStream* screen =
      AddVideo(30, kZiduStreamScreen, kBwAllocScreen, 1200000, 200000);
  on_network_changed_process(handle_);
  EXPECT_TRUE(handle_->config.g_zidu_is_pub_stream_have_screen.load());
  screen->SetSuspended(true);
  on_network_changed_process(handle_);
  EXPECT_FALSE(handle_->config.g_zidu_is_pub_stream_have_screen.load());
  EXPECT_EQ(1u, Inputs().size());
  screen->SetSuspended(false);
  on_network_changed_process(handle_);
  EXPECT_TRUE(handle_->config.g_zidu_is_pub_stream_have_screen.load());
}

TEST_F(BwAllocEngineTest, LargestCameraIsPushedUntilTenSecondsAfterTheFirstParticipant) {
  AddVideo(10, kZiduStreamCameraSmall, kBwAllocSmall, 300000, 50000);
  AddVideo(20, kZiduStreamCameraLarge, kBwAllocLarge, 800000, 100000);
  AddVideo(25, kZiduStreamCameraSuper, "varne_video_camera_super", 800000, 100000);
  auto in = Inputs();
  ASSERT_EQ(3u, in.size());
  // Changes push_reason in the caller's array, and the return value tells whether the step
  // applied. Nobody has subscribed, so the three reasons start at 0.
  EXPECT_EQ(0, update_pub_by_max_profile(handle_, in.data(), 3));
  // A tie goes to the later stream.
  EXPECT_EQ(0, in[0].push_reason);
  EXPECT_EQ(0, in[1].push_reason);
  EXPECT_EQ(3, in[2].push_reason);
  EXPECT_EQ(-1, update_pub_by_max_profile(handle_, nullptr, 3));
  EXPECT_EQ(-1, update_pub_by_max_profile(handle_, in.data(), 0));

  // The 2 travels in the pointer value itself; there is no object behind it. The event starts the
  // ten seconds after which the largest stream is no longer pushed unasked.
  zidu_on_api_event(handle_, 3, reinterpret_cast<void*>(uintptr_t{2}));
  clock_.AdvanceTimeMilliseconds(10000);
  in = Inputs();
  // Exactly 10000 ms still counts as inside the time, and one more millisecond ends it. The inputs
  // are built again before each call, since the last one left a 3 in the array.
  EXPECT_EQ(0, update_pub_by_max_profile(handle_, in.data(), 3));
  EXPECT_EQ(3, in[2].push_reason);
  clock_.AdvanceTimeMilliseconds(1);
  in = Inputs();
  EXPECT_EQ(-1, update_pub_by_max_profile(handle_, in.data(), 3));
  for (const bw_alloc_input_t& rec : in) EXPECT_EQ(0, rec.push_reason);
}

TEST_F(BwAllocEngineTest, SubscribedStreamKeepsTheLargestUnpushed) {
  AddVideo(10, kZiduStreamCameraSmall, kBwAllocSmall, 300000, 50000);
  AddVideo(20, kZiduStreamCameraLarge, kBwAllocLarge, 800000, 100000);
  Subscribe({kBwAllocSmall});
  auto in = Inputs();
  // One stream is pushed already, so the step succeeds without choosing another. The larger stream
  // stays at 0 even though its profile is higher.
  EXPECT_EQ(0, update_pub_by_max_profile(handle_, in.data(), 2));
  EXPECT_EQ(2, in[0].push_reason);
  EXPECT_EQ(0, in[1].push_reason);
}

TEST_F(BwAllocEngineTest, BitrateBoundsFollowThePushedSumsWhenTheyChange) {
  rtc::LogCapture log(rtc::LS_INFO);
  AddVideo(10, kZiduStreamCameraSmall, kBwAllocSmall, 300000, 50000);
  AddVideo(20, kZiduStreamCameraLarge, kBwAllocLarge, 800000, 100000);
  const std::string bounds = "Update max_padding_bitrate_bps  ";
  // The sums cover pushed streams only, so the unpushed small stream adds nothing to either bound.
  on_network_changed_process(handle_);  // the largest alone is pushed
  EXPECT_EQ(800000u, handle_->video_max_sum);
  EXPECT_EQ(100000u, handle_->video_min_sum);
  ASSERT_EQ(1u, log.Count(bounds));
  EXPECT_NE(std::string::npos, log.Matching(bounds)[0].find("min_send_bitrate_bps 100000"));
  EXPECT_EQ(1u, log.Count(bounds + "800000"));
  // The sums are compared with the stored ones, and an unchanged pair is not passed on again. The
  // log line stands for that update.
  on_network_changed_process(handle_);
  EXPECT_EQ(1u, log.Count(bounds));
  Subscribe({kBwAllocSmall, kBwAllocLarge});
  on_network_changed_process(handle_);
  // With both streams subscribed the bounds add up: 300000 + 800000 and 50000 + 100000.
  EXPECT_EQ(1100000u, handle_->video_max_sum);
  EXPECT_EQ(150000u, handle_->video_min_sum);
  EXPECT_EQ(1u, log.Count(bounds + "1100000"));
  EXPECT_EQ(2u, log.Count(bounds));
}

TEST_F(BwAllocEngineTest, PushedVideoBoundsTakeTheControllerOutOfAudioMode) {
  rtc::LogCapture log(rtc::LS_INFO);
  // The congestion controller needs to exist before the run, or there would be no line to check;
  // the video network is therefore signalled as up first.
  handle_->call->SignalChannelNetworkState(webrtc_qos::kMediaVideo, webrtc_qos::kNetworkUp);
  ASSERT_TRUE(handle_->controller->congestion_controller().has_network_controller());
  AddVideo(20, kZiduStreamCameraLarge, kBwAllocLarge, 800000, 100000);
  on_network_changed_process(handle_);
  // 1.2 times the pushed maximum.
  const auto lines = log.Matching(" BBR max_bwe 960000 bps");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("is_audio_mode_ 0"));
}

TEST_F(BwAllocEngineTest, AllocationRunHandsTheTypesTheirShares) {
  qos_config.enable_new_bandwidth_allocator = true;
  AddVideo(10, kZiduStreamCameraSmall, kBwAllocSmall, 300000, 50000);
  AddVideo(20, kZiduStreamCameraLarge, kBwAllocLarge, 800000, 100000);
  Subscribe({kBwAllocSmall, kBwAllocLarge});
  // The allocation happens inside this call, so the results can be read right after it.
  zidu_on_network_observer_changed(handle_, 1000000, 0.0f, 50);
  bw_alloc_output_t small, large;
  qos_bandwidth_allocator_get_result(handle_->allocator.get(), &small, 1);
  qos_bandwidth_allocator_get_result(handle_->allocator.get(), &large, 2);
  // Not enough for 1100000: halves of 1000000 plus one; the small stream
  // stops at 300000 and its 200001 go to the large one in round two.
  EXPECT_EQ(300000u, small.stream_bps);
  EXPECT_TRUE(small.is_max_bitrate);
  // After round one 1000000 - 1000002 + 200001 = 199999 is left. Round two gives 200000, and
  // 500001 + 200000 makes 700001, below the 800000 cap.
  EXPECT_EQ(700001u, large.stream_bps);
  EXPECT_EQ(-1, handle_->allocator->last_run().remain_video_bitrate);
}

struct BwAllocNetChangeSeen {
  std::vector<int32_t> modes;
};

void BwAllocNetChangeFn(void* user, int32_t mode) {
  static_cast<BwAllocNetChangeSeen*>(user)->modes.push_back(mode);
}

// Walks through the conditions of a report one at a time: a callback, the loss threshold, 10 s
// since the last report and 300 ms since the last check.
TEST_F(BwAllocEngineTest, SevereLossReportsTheModeAtMostEveryTenSeconds) {
  qos_config.net_change_mode_param = 2;
  qos_config.net_change_loss_threshold = 1;  // 0.7
  rtc::LogCapture log(rtc::LS_WARNING);
  zidu_on_network_observer_changed(handle_, 500000, 0.75f, 200);
  EXPECT_EQ(1u, log.Count("do_net_change callback is null"));
  BwAllocNetChangeSeen seen;
  zidu_set_net_change_callback(handle_, BwAllocNetChangeFn, &seen);
  // The first check found no callback, so no time was recorded.
  clock_.AdvanceTimeMilliseconds(400);
  zidu_on_network_observer_changed(handle_, 500000, 0.75f, 200);
  ASSERT_EQ(1u, seen.modes.size());
  // The switch value 2 is reported as mode 1, since the callback gets the value minus one.
  EXPECT_EQ(1, seen.modes[0]);
  clock_.AdvanceTimeMilliseconds(5000);
  zidu_on_network_observer_changed(handle_, 500000, 0.75f, 200);
  EXPECT_EQ(1u, seen.modes.size());
  clock_.AdvanceTimeMilliseconds(5001);
  zidu_on_network_observer_changed(handle_, 500000, 0.75f, 200);
  // 5000 + 5001 ms have passed since the first report, just over the ten seconds. The check
  // halfway reported nothing and did not restart the wait.
  EXPECT_EQ(2u, seen.modes.size());
  clock_.AdvanceTimeMilliseconds(20000);
  // Loss and waiting time would allow a report; the last argument, 1000 instead of 200, holds it
  // back.
  zidu_on_network_observer_changed(handle_, 500000, 0.75f, 1000);
  EXPECT_EQ(2u, seen.modes.size());
  // Checks run at most every 300 ms.
  zidu_on_network_observer_changed(handle_, 500000, 0.75f, 200);
  EXPECT_EQ(2u, seen.modes.size());
  clock_.AdvanceTimeMilliseconds(301);
  zidu_on_network_observer_changed(handle_, 500000, 0.69f, 200);
  EXPECT_EQ(2u, seen.modes.size());
  clock_.AdvanceTimeMilliseconds(301);
  zidu_on_network_observer_changed(handle_, 500000, 0.7f, 200);
  // A loss equal to the threshold is enough, while 0.69 before it was not.
  EXPECT_EQ(3u, seen.modes.size());
  // The engine lives until TearDown, longer than the local it was given, so the callback is
  // removed first.
  zidu_set_net_change_callback(handle_, nullptr, nullptr);
}

// Results arrive on the Call's worker queue while the test waits on its own thread, so the list is
// shared and mu guards it.
struct BwAllocAudioSeen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<zidu_audio_strategy_t> results;
};

void BwAllocAudioStrategyFn(void* user, uint32_t ssrc, zidu_audio_strategy_t result) {
  auto* seen = static_cast<BwAllocAudioSeen*>(user);
  std::lock_guard<std::mutex> lock(seen->mu);
  // The ssrc comes as a separate argument; storing it in the copy keeps it together with its
  // result for the check.
  result.ssrc = ssrc;
  seen->results.push_back(result);
  seen->cv.notify_all();
}

TEST_F(BwAllocEngineTest, AudioStrategyResultReachesItsFunctionAndFeedsTheNextInputs) {
  qos_config.enable_new_bandwidth_allocator = true;
  AddAudio(5);
  // Without a function the strategy step is skipped, so the starting values must still be there
  // afterwards.
  on_network_changed_process(handle_);  // no function: nothing asked, nothing kept
  EXPECT_EQ(1u, handle_->audio_red_count);
  EXPECT_EQ(60000u, handle_->audio_red_bitrate);

  BwAllocAudioSeen seen;
  zidu_set_audio_strategy_callback(handle_, BwAllocAudioStrategyFn, &seen);
  zidu_on_network_observer_changed(handle_, 800000, 0.0f, 40);
  {
    std::unique_lock<std::mutex> lock(seen.mu);
    // Posted to the Call's worker queue; a loaded machine may take a while.
    ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return !seen.results.empty(); }));
    EXPECT_EQ(5u, seen.results[0].ssrc);
    EXPECT_GT(seen.results[0].target_bitrate_bps, 0u);
    EXPECT_EQ(handle_->audio_red_count, seen.results[0].red_count);
  }
  // The kept redundancy figures go back into the next inputs, which closes the loop between the
  // audio control and the allocator.
  const auto in = Inputs();
  ASSERT_EQ(1u, in.size());
  EXPECT_EQ(handle_->audio_red_count, in[0].red_cnt);
  EXPECT_EQ(handle_->audio_red_bitrate, in[0].red_br);
  bw_alloc_output_t audio;
  qos_bandwidth_allocator_get_result(handle_->allocator.get(), &audio, 0);
  // Audio alone: its ceiling, at least 20000.
  EXPECT_EQ(std::max<uint32_t>(in[0].profile_bps, 20000u), audio.alloc_media);
  zidu_set_audio_strategy_callback(handle_, nullptr, nullptr);
}

// The simulated clock does not move between the three reports, so it is their content that decides
// whether a run happens.
TEST_F(BwAllocEngineTest, RepeatedReportRunsNothingButNotANumberAlwaysCounts) {
  qos_config.enable_new_bandwidth_allocator = true;
  AddVideo(20, kZiduStreamCameraLarge, kBwAllocLarge, 800000, 100000);
  zidu_on_network_observer_changed(handle_, 1000000, 0.1f, 50);
  bw_alloc_output_t out;
  qos_bandwidth_allocator_get_result(handle_->allocator.get(), &out, 2);
  EXPECT_EQ(1000001u, out.stream_bps);  // pushed as the largest
  // Same report: no run, so a changed profile is not seen yet.
  handle_->config.stream_info->OnPublishUpdate({});
  AddVideo(10, kZiduStreamCameraSmall, kBwAllocSmall, 900000, 100000);
  zidu_on_network_observer_changed(handle_, 1000000, 0.1f, 50);
  qos_bandwidth_allocator_get_result(handle_->allocator.get(), &out, 2);
  EXPECT_EQ(1000001u, out.stream_bps);
  // Not a number compares unequal to any value, itself included, so the report never matches the
  // stored one and a run follows. The loss is then kept as 0, as checked below.
  zidu_on_network_observer_changed(handle_, 1000000, std::nanf(""), 50);
  qos_bandwidth_allocator_get_result(handle_->allocator.get(), &out, 1);
  EXPECT_EQ(1000001u, out.stream_bps);  // now the small one has the larger profile
  {
    // The stored report is guarded by this lock, so the test takes it as well before reading.
    std::lock_guard<std::mutex> lock(handle_->net_change_lock);
    EXPECT_EQ(0.0f, handle_->net_change.loss);
  }
}

}  // namespace
