/*
 * Drives the video dynamic control through its public calls and checks the status and event
 * records it publishes, its log lines and its statistics. Except in the last test, the control
 * runs on the test's own thread against a simulated clock, so the records of a call are with the
 * observer when the call returns. Bandwidth goes in through Net and encoded frames through Frame.
 * Nothing is reported until a first update has made the stream active, so tests that expect
 * records send one early. The last test uses the real task queue with a second thread polling the
 * statistics.
 */
#include "realtime/dynamic_control/video_dynamic_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/scoped_switch_for_test.h"
#include "realtime/dynamic_control/manual_task_queue_for_test.h"
#include "realtime/rtp_rtcp/vorn_subscription_list.h"

namespace webrtc_qos {
namespace {

// Logs print it in decimal, as 4660.
constexpr uint32_t kSsrc = 0x1234;
// Bit 47 set in a picture id makes the control log the event as a long-term-reference request;
// without it the value is still published, but not logged.
constexpr uint64_t kLtrMarker = uint64_t{1} << 47;

// Keeps a copy of each record in order of arrival. The callbacks lock because with a real queue
// they run on another thread than the test's.
class RecordingObserver : public VideoDynamicObserver {
 public:
  void OnVideoStatusStrategy(uint32_t, UpdateStatusResult& result) override {
    std::lock_guard<std::mutex> lock(mu);
    statuses.push_back(result);
  }
  void OnVideoEventStrategy(uint32_t, UpdateEventResult& result) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(result);
  }
  void OnTriggerBWStragtegy(uint32_t ssrc) override {
    std::lock_guard<std::mutex> lock(mu);
    triggers.push_back(ssrc);
  }
  // Takes no lock, so it suits only tests where the control runs synchronously on the calling
  // thread.
  size_t StatusesWithBitrate(uint32_t bps) {
    size_t n = 0;
    for (const auto& s : statuses) n += s.bitrate == bps ? 1 : 0;
    return n;
  }
  std::mutex mu;
  std::vector<UpdateStatusResult> statuses;
  std::vector<UpdateEventResult> events;
  std::vector<uint32_t> triggers;
};

// Defaults to a range wide enough that a test's bandwidth is seldom clamped; tests of the limits
// pass their own.
VideoDynamicEncoderConfig Camera(uint32_t min_bps = 10'000, uint32_t max_bps = 2'000'000) {
  VideoDynamicEncoderConfig c;
  c.ssrc = kSsrc;
  c.stream_label = "varne_video_camera_large";
  c.content_type = 0;
  c.codec = 2;
  c.max_bitrate_bps = max_bps;
  c.min_bitrate_bps = min_bps;
  c.max_framerate = 30;
  c.max_width = 1280;
  c.max_height = 720;
  c.max_pixels = 1280 * 720;
  return c;
}

// Differs from the camera stream in label, content type and frame rate only, so a different result
// comes from those.
VideoDynamicEncoderConfig Screen(uint32_t min_bps, uint32_t max_bps, int32_t fps = 15) {
  VideoDynamicEncoderConfig c = Camera(min_bps, max_bps);
  c.stream_label = "varne_video_screen";
  c.content_type = 1;
  c.max_framerate = fps;
  return c;
}

// Loss and round-trip time stay 0, leaving the allotted bandwidth as the only input that varies.
VideoDynamicInfo Net(uint32_t bps) {
  VideoDynamicInfo info;
  info.ssrc = kSsrc;
  info.network = VideoDynamicInfo::Network{};
  info.network->video_avaliable_bandwidth = bps;
  return info;
}

// Frame's size is fixed at 1280x720; a test that needs another size overwrites the fields. Callers
// supply rising time stamps themselves.
VideoDynamicInfo Frame(uint16_t bytes, uint32_t ts_ms, uint16_t qp = 30, uint32_t encode_ms = 5) {
  VideoDynamicInfo info;
  info.ssrc = kSsrc;
  info.frame = VideoDynamicInfo::Frame{};
  info.frame->frame_width = 1280;
  info.frame->frame_height = 720;
  info.frame->frame_qp = qp;
  info.frame->frame_data_length = bytes;
  info.frame->frame_timestamp = ts_ms;
  info.frame->frame_encode_cost_ms = encode_ms;
  return info;
}

// Holds what the control points to. A control made in a test body is destroyed before these
// members, as the constructor's lifetime rules require.
class VideoDynamicControlTest : public ::testing::Test {
 protected:
  // The control's queue runs synchronously; the scaler's checks on `queue_`.
  std::unique_ptr<VideoDynamicControl> Make(const VideoDynamicEncoderConfig& config,
                                            bool observe = true) {
    VideoDynamicControl::Options options;
    options.synchronous_scheduler = &queue_;
    auto vdc = std::make_unique<VideoDynamicControl>(config, &subscriptions_, &engine_, options);
    if (observe) vdc->RegistVideoDynamicObserver(&observer_);
    return vdc;
  }
  // Frames at 30 fps for `count` frames; returns the last time stamp used.
  uint32_t Frames(VideoDynamicControl& vdc, int count, uint16_t bytes, uint32_t ts) {
    // The clock moves before the frame is delivered, so checks that fall due in those 33 ms run
    // first. Passing the returned stamp to the next call keeps the stamps rising across batches.
    for (int i = 0; i < count; ++i) {
      queue_.AdvanceMs(33);
      ts += 33;
      vdc.UpdateVidoDynamicInfo(Frame(bytes, ts));
    }
    return ts;
  }

  // Declared ahead of `queue_`, which is built with its address and destroyed before it.
  webrtc::SimulatedClock clock_{int64_t{1'700'000'000} * 1'000'000};
  ManualTaskQueueForTest queue_{&clock_};
  QosEngineConfig engine_;
  VornSubscriptionList subscriptions_;
  RecordingObserver observer_;
};

// Small changes are held back to avoid constant re-encoding decisions: a change counts when it
// reaches 25,000 bps or is large relative to the current rate. 500,000 to 520,000 is 20,000 and 4
// %, so it is ignored; 100,000 to 120,000 is also 20,000 but 20 %, so it passes.
TEST_F(VideoDynamicControlTest, BitrateHoldBack) {
  struct Case {
    uint32_t start, next, expected;
    bool logged;
  } cases[] = {
      {500'000, 520'000, 500'000, false},  // 4 %
      {500'000, 480'000, 500'000, false},
      {100'000, 120'000, 120'000, true},   // 20 %
      {500'000, 525'000, 525'000, true},   // 25,000 always passes
      {900'000, 800'000, 800'000, true},
      {0, 20'000, 0, false},               // from 0, under 25,000 is ignored
      {0, 30'000, 30'000, true},
      {100'000, 0, 0, true},               // a drop to 0 always passes
  };
  for (const Case& c : cases) {
    auto vdc = Make(Camera());
    // A new control already stands at 0 bps, so a start of 0 needs no update; sending one would
    // exercise suspension instead.
    if (c.start != 0) vdc->UpdateVidoDynamicInfo(Net(c.start));
    ASSERT_EQ(vdc->current_bitrate_bps(), c.start);
    // Created after the starting update, so only the second update's log line is counted.
    rtc::LogCapture log;
    vdc->UpdateVidoDynamicInfo(Net(c.next));
    EXPECT_EQ(vdc->current_bitrate_bps(), c.expected) << c.start << " -> " << c.next;
    EXPECT_EQ(log.Count(" up_bitrate::ssrc="), c.logged ? 1u : 0u) << c.start << " -> " << c.next;
  }
}

// The allotted bandwidth is clamped to the configured range before it is stored and published:
// 50,000 becomes the minimum of 100,000, and 3,000,000 the maximum of 1,000,000.
TEST_F(VideoDynamicControlTest, BitrateClampedToRange) {
  struct Case {
    uint32_t min, max, bw, expected;
  } cases[] = {
      {100'000, 1'000'000, 50'000, 100'000},
      {100'000, 1'000'000, 3'000'000, 1'000'000},
      {100'000, 1'000'000, 400'000, 400'000},
  };
  for (const Case& c : cases) {
    auto vdc = Make(Camera(c.min, c.max));
    vdc->UpdateVidoDynamicInfo(Net(c.bw));
    EXPECT_EQ(vdc->current_bitrate_bps(), c.expected) << c.bw;
    EXPECT_EQ(observer_.statuses.back().bitrate, c.expected);
  }
}

// For screen content the lower limit is the larger of 50,000 bps and the configured minimum, but
// the configured maximum still wins. An allotment of 30,000 thus gives 50,000, 80,000 or, with a
// maximum of 40,000, just 40,000.
TEST_F(VideoDynamicControlTest, ScreenFloorAndFrameDropper) {
  struct Case {
    uint32_t min, max, expected;
  } cases[] = {
      {10'000, 2'000'000, 50'000},
      {80'000, 2'000'000, 80'000},
      {10'000, 40'000, 40'000},
  };
  for (const Case& c : cases) {
    auto vdc = Make(Screen(c.min, c.max));
    // The dropper starts enabled even for a screen stream; the first bandwidth update turns it
    // off.
    EXPECT_TRUE(vdc->media_optimization().frame_dropper().enabled());
    rtc::LogCapture log(rtc::LS_INFO);
    vdc->UpdateVidoDynamicInfo(Net(30'000));
    EXPECT_EQ(vdc->current_bitrate_bps(), c.expected);
    EXPECT_FALSE(vdc->media_optimization().frame_dropper().enabled());
    vdc->UpdateVidoDynamicInfo(Net(600'000));
    // Counts over both updates, so the change is logged once and not again while the dropper stays
    // off.
    EXPECT_EQ(log.Count(" frame_dropper_enabled chane::0 stream_label_ varne_video_screen"), 1u);
  }
  // A camera stream keeps its dropper and gets no floor.
  auto camera = Make(Camera());
  camera->UpdateVidoDynamicInfo(Net(30'000));
  EXPECT_EQ(camera->current_bitrate_bps(), 30'000u);
  EXPECT_TRUE(camera->media_optimization().frame_dropper().enabled());
}

// On suspension the control remembers the rate it had, and on resumption returns to that rate
// instead of the new allotment: 800,000 again, although only 300,000 is offered.
TEST_F(VideoDynamicControlTest, SuspendAndResume) {
  auto vdc = Make(Camera(100'000, 1'000'000));
  vdc->UpdateVidoDynamicInfo(Net(800'000));
  ASSERT_EQ(observer_.statuses.back().bitrate, 800'000u);

  rtc::LogCapture log;
  vdc->UpdateVidoDynamicInfo(Net(0));
  EXPECT_EQ(vdc->current_bitrate_bps(), 0u);
  EXPECT_EQ(log.Count(" ,Video suspend state changed to: suspended"), 1u);
  EXPECT_EQ(log.Count(" Bitrate_bps_before_video_close_  800000"), 1u);
  vdc->UpdateVidoDynamicInfo(Net(0));
  // From 0, an increase below 25,000 is ignored, so the video stays suspended.
  vdc->UpdateVidoDynamicInfo(Net(10'000));  // held back: nothing changes
  // Three updates while suspended yield a single status of 0.
  EXPECT_EQ(observer_.StatusesWithBitrate(0), 1u);
  EXPECT_EQ(vdc->GetStats().bitrate_bps, 0u);

  log.Clear();
  vdc->UpdateVidoDynamicInfo(Net(300'000));
  EXPECT_EQ(vdc->current_bitrate_bps(), 800'000u);
  EXPECT_EQ(observer_.statuses.back().bitrate, 800'000u);
  EXPECT_EQ(log.Count(" ,Video suspend state changed to: not suspended"), 1u);
  // Resuming also goes through a step down with reason 2, the bitrate step, as opposed to the
  // quality scaler's reason 0.
  EXPECT_EQ(log.Count("AdaptDown::2 ,stream_label_=varne_video_camera_large"), 1u);
}

// The counter of consecutive drops is capped, and the test rebuilds the expected sequence from the
// published events to compare it with the logged one.
TEST_F(VideoDynamicControlTest, ConsecutiveDropsCountUpTo45) {
  auto vdc = Make(Camera(30'000, 2'000'000));
  vdc->UpdateVidoDynamicInfo(Net(100'000));
  rtc::LogCapture log;
  // Frames alternating 2000 and 100 bytes over 100 kbps: the dropper's
  // decisions form a run of more than 45 drops.
  uint32_t ts = 0;
  // One entry per frame, 1 if an event published for that frame asked for a drop. The average load
  // is 1,050 bytes each 33 ms, about 255 kbps, well over the 100 kbps allotted.
  std::vector<uint8_t> drops;
  for (int i = 0; i < 150; ++i) {
    const size_t before = observer_.events.size();
    ts = Frames(*vdc, 1, i % 2 == 0 ? 2000 : 100, ts);
    uint8_t drop = 0;
    for (size_t e = before; e < observer_.events.size(); ++e) drop |= observer_.events[e].drop;
    drops.push_back(drop);
  }
  size_t run = 0, best = 0;
  // Tracks the longest run of drops. 47 are needed: 45 to fill the counter, one that is not
  // counted and one to show the restart.
  for (uint8_t d : drops) best = std::max(best, run = d ? run + 1 : 0);
  ASSERT_GE(best, 47u) << "the dropper never dropped 47 frames in a row";
  // The counter runs 1 ... 45, the 46th decision counts nothing, the 47th
  // starts a new run at 1.
  std::vector<size_t> counters;
  for (const auto& l : log.Matching(" Drop Frame:: ")) {
    // 19 is the length of "continue_drop_cnt_:", so parsing starts at the first digit and ends at
    // the first character that is not one.
    counters.push_back(std::stoul(l.substr(l.find("continue_drop_cnt_:") + 19)));
  }
  size_t expected = 0;
  std::vector<size_t> model;
  run = 0;
  // A drop counts while the run is at most 44 long; at 45 the next drop only resets it. A run of
  // 47 therefore gives 1 to 45, then nothing, then 1, which makes 46 counted drops although all 47
  // events carry the drop flag.
  for (uint8_t d : drops) {
    if (d && run <= 44) {
      ++expected;
      model.push_back(++run);
    } else {
      run = 0;
    }
  }
  EXPECT_EQ(counters, model);
  EXPECT_EQ(*std::max_element(counters.begin(), counters.end()), 45u);
  bool restarted = false;
  for (size_t i = 1; i < counters.size(); ++i) restarted |= counters[i - 1] == 45 && counters[i] == 1;
  EXPECT_TRUE(restarted);
  log.Clear();
  vdc->GetStats();
  // The commas on both sides make the number match whole, so 46 can't match 460. Both counters
  // agree here because this is the first GetStats call of the test.
  EXPECT_EQ(log.Count(", drop_frame_count_:" + std::to_string(expected) + ","), 1u);
  EXPECT_EQ(log.Count(", total_drop_cnt_:" + std::to_string(expected) + ","), 1u);
}

// The observer joins only after the first update, so it has seen no status when the key request
// arrives; the request must still be published.
TEST_F(VideoDynamicControlTest, IntraRequests) {
  // Before any status: a key event.
  auto vdc = Make(Camera(), /*observe=*/false);
  vdc->UpdateVidoDynamicInfo(Net(500'000));
  vdc->RegistVideoDynamicObserver(&observer_);
  vdc->OnReceivedIntraFrameRequest(kSsrc, false);
  ASSERT_EQ(observer_.events.size(), 1u);
  EXPECT_EQ(observer_.events[0].key, 1);
  EXPECT_EQ(observer_.events[0].ssrc, kSsrc);
  EXPECT_EQ(observer_.events[0].ltr_value, 0u);
  // While the published bitrate is 0: none.
  vdc->UpdateVidoDynamicInfo(Net(0));
  ASSERT_EQ(observer_.statuses.back().bitrate, 0u);
  vdc->OnReceivedIntraFrameRequest(kSsrc, false);
  // With the video suspended, a long-term-reference request is withheld just like a key request.
  vdc->OnReceivedRPSI(kSsrc, kLtrMarker + 5, false);
  EXPECT_EQ(observer_.events.size(), 1u);
}

// The trigger fires once, when an unforced request arrives for a track that the subscription list
// knows by the stream's label. The forced request is sent first, to show that it neither triggers
// nor uses up the one trigger.
TEST_F(VideoDynamicControlTest, IntraRequestStartsPushingSubscribedTrack) {
  subscriptions_.OnPublishUpdate({{"varne_video_camera_large", true}});
  auto vdc = Make(Camera());
  vdc->UpdateVidoDynamicInfo(Net(500'000));
  vdc->OnReceivedIntraFrameRequest(kSsrc, /*forced=*/true);  // the receiver's own: no trigger
  EXPECT_TRUE(observer_.triggers.empty());
  vdc->OnReceivedIntraFrameRequest(kSsrc, false);
  vdc->OnReceivedIntraFrameRequest(kSsrc, false);  // already pushing
  EXPECT_EQ(observer_.triggers, std::vector<uint32_t>{kSsrc});
}

// SSRC 77 isn't the configured stream's, which shows that the event carries the SSRC of the
// request and not the active one.
TEST_F(VideoDynamicControlTest, RpsiPassedOnUnchanged) {
  auto vdc = Make(Camera());
  vdc->UpdateVidoDynamicInfo(Net(500'000));
  rtc::LogCapture log;
  vdc->OnReceivedRPSI(77, 5, false);
  ASSERT_EQ(observer_.events.size(), 1u);
  EXPECT_EQ(observer_.events[0].ltr_value, 5u);
  EXPECT_EQ(observer_.events[0].ssrc, 77u);
  EXPECT_EQ(observer_.events[0].key, 0);
  // A value without the marker bit reaches the observer but leaves no log line.
  EXPECT_EQ(log.Count("up_event"), 0u);
  vdc->OnReceivedRPSI(77, kLtrMarker + 5, false);
  ASSERT_EQ(observer_.events.size(), 2u);
  EXPECT_EQ(observer_.events[1].ltr_value, kLtrMarker + 5);
  EXPECT_EQ(log.Count("up_event ssrc:77, key:0, ltr:true, drop:0"), 1u);
}

TEST_F(VideoDynamicControlTest, LtrRequestsAreNotCoalesced) {
  // Every request reaches the observer; only the log line is rate-limited.
  auto vdc = Make(Camera());
  vdc->UpdateVidoDynamicInfo(Net(500'000));
  rtc::LogCapture log;
  for (int i = 0; i < 20; ++i) {
    vdc->OnReceivedRPSI(kSsrc, kLtrMarker + static_cast<uint64_t>(i), false);
    // Moves the clock alone and not the queue, so no scaler check runs between requests. The 20
    // requests fall at 0 to 1,900 ms, and the second log line at 1,600, the first gap above 1,500.
    clock_.AdvanceTimeMilliseconds(100);
  }
  EXPECT_EQ(observer_.events.size(), 20u);
  EXPECT_EQ(log.Count("up_event ssrc:"), 2u);  // at 0 and just past 1500 ms
  // A bad network shortens the log interval to 500 ms. The last line was at 1,600, so the requests
  // at 2,000 and 2,100 come too early, the latter because a gap of exactly 500 isn't enough.
  engine_.network_ok = false;
  log.Clear();
  for (int i = 0; i < 20; ++i) {
    vdc->OnReceivedRPSI(kSsrc, kLtrMarker + 100 + static_cast<uint64_t>(i), false);
    clock_.AdvanceTimeMilliseconds(100);
  }
  EXPECT_EQ(observer_.events.size(), 40u);
  EXPECT_EQ(log.Count("up_event ssrc:"), 3u);  // more than 500 ms apart: 2200, 2800, 3400
}

// In bypass mode the published bitrate is the configured maximum whatever is allotted, except that
// 0 still suspends the video. Adaptation, frame drops and the requested VBCM value leave no trace
// in the records either.
TEST_F(VideoDynamicControlTest, BypassBitrateControl) {
  engine_.bypass_bitrate_control = true;
  auto vdc = Make(Camera(30'000, 1'500'000));
  vdc->UpdateVidoDynamicInfo(Net(30'000));
  // 60,000 bytes each 33 ms is about 14.5 Mbps against a 30,000 bps allotment, a load that would
  // otherwise invite drops.
  uint32_t ts = Frames(*vdc, 60, 60'000, 0);
  vdc->UpdateVidoDynamicInfo(Net(400'000));
  vdc->OnReceivedVBCM(kSsrc, 3);
  ts = Frames(*vdc, 10, 60'000, ts);
  vdc->UpdateVidoDynamicInfo(Net(0));
  ASSERT_FALSE(observer_.statuses.empty());
  // Looks at each status and not just the last, since a single adapted value in between would
  // already break the bypass.
  for (const auto& s : observer_.statuses) {
    EXPECT_TRUE(s.bitrate == 1'500'000u || s.bitrate == 0u) << s.bitrate;
    EXPECT_EQ(s.fps, 30);
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 720);
    EXPECT_EQ(s.svc_layers, 1);
    EXPECT_EQ(s.fast_qp, 0);
    EXPECT_EQ(s.remove_ns, 0);
  }
  EXPECT_EQ(observer_.statuses.back().bitrate, 0u);
  for (const auto& e : observer_.events) EXPECT_EQ(e.drop, 0);
}

// Picks the scaled size whose area is nearest the target, among those within the maximum area. For
// 500,000 the 3/4 size has 518,400 pixels, 18,400 away, while 1/2 has 230,400, 269,600 away. With
// a maximum of 500,000 the 3/4 size is ruled out, so 400,000 falls back to 640x360.
TEST_F(VideoDynamicControlTest, ConvertPixel) {
  struct Case {
    int32_t target, max, width, height;
  } cases[] = {
      {230'400, 921'600, 640, 360},    // 1/2
      {921'600, 921'600, 1280, 720},   // 1/1
      {500'000, 921'600, 960, 540},    // 3/4 is nearer than 1/2
      {100'000, 921'600, 480, 270},    // 3/8
      {400'000, 500'000, 640, 360},    // 3/4 is nearer but above the maximum
  };
  auto vdc = Make(Camera());
  for (const Case& c : cases) {
    const auto size = vdc->convert_pixel(c.target, c.max);
    EXPECT_EQ(size.width, c.width) << c.target << " " << c.max;
    EXPECT_EQ(size.height, c.height) << c.target << " " << c.max;
  }
}

TEST_F(VideoDynamicControlTest, GetStatsResetsEncodeTimeAndDropCount) {
  auto vdc = Make(Camera());
  // Before a first status the bitrate reads as the sentinel, which tells "nothing published yet"
  // apart from a suspended stream's 0.
  EXPECT_EQ(vdc->GetStats().bitrate_bps, VideoDynamicControl::kNoStatusBitrate);
  vdc->UpdateVidoDynamicInfo(Net(500'000));
  queue_.AdvanceMs(33);
  vdc->UpdateVidoDynamicInfo(Frame(2000, 33, 30, 12));
  rtc::LogCapture log;
  const VideoDynamicStats first = vdc->GetStats();
  EXPECT_EQ(first.encode_time_ms, 12u);
  EXPECT_EQ(first.bitrate_bps, 500'000u);
  EXPECT_EQ(first.actual_width, 1280);
  EXPECT_EQ(first.actual_height, 720);
  // Reading the encode time also clears it, so with no frame in between the second call gets 0.
  // Two independent pollers would therefore take values from each other.
  const VideoDynamicStats second = vdc->GetStats();
  EXPECT_EQ(second.encode_time_ms, 0u);
  // One log line per GetStats call, hence 2.
  EXPECT_EQ(log.Count(", drop_frame_count_:0,"), 2u);
}

// Only a screen stream at a low frame rate, with the adaptive switch on, drops to 2 layers; 30
// fps, the switch off or camera content each give 3.
TEST_F(VideoDynamicControlTest, SvcLayers) {
  struct Case {
    bool screen;
    int32_t fps;
    bool adaptive;
    uint8_t layers;
  } cases[] = {
      {true, 5, true, 2}, {true, 30, true, 3}, {true, 5, false, 3}, {false, 5, true, 3},
  };
  for (const Case& c : cases) {
    // The switch is process-wide and is restored at the end of each pass. It is declared before
    // the control, so the control is gone by then.
    ScopedSwitch<bool> sw(TestSwitches().enable_adaptive_num_temp_layer, c.adaptive);
    observer_.statuses.clear();
    auto config = c.screen ? Screen(10'000, 2'000'000, c.fps) : Camera();
    // Camera() fixes 30 fps, so the case's rate has to be set here as well.
    config.max_framerate = c.fps;
    auto vdc = Make(config);
    vdc->UpdateVidoDynamicInfo(Net(500'000));
    vdc->UpdateVidoDynamicInfo(Net(900'000));
    ASSERT_FALSE(observer_.statuses.empty());
    EXPECT_EQ(observer_.statuses.back().svc_layers, c.layers) << c.screen << " " << c.fps;
  }
}

// The first camera row is the baseline, 22 to 34. The next two rows each lower only the minimum,
// to 8 and 15, and the camera switch replaces only the maximum, chosen by index: 0 gives 42, 1
// gives 36, 3 gives 30. The last row turns on two screen switches together, so it checks their
// joint result, 15 to 45.
TEST_F(VideoDynamicControlTest, QpRange) {
  struct Case {
    uint32_t content;
    bool sccopt;
    int32_t tlweights;
    bool camera_maxqp;
    int32_t idx;
    bool screen_maxqp;
    bool vurava_scc;
    uint8_t min_qp, max_qp;
  } cases[] = {
      {0, false, 0, false, 0, false, false, 22, 34}, {0, true, 0, false, 0, false, false, 8, 34},
      {0, false, 1, false, 0, false, false, 15, 34}, {0, false, 0, true, 0, false, false, 22, 42},
      {0, false, 0, true, 1, false, false, 22, 36},  {0, false, 0, true, 3, false, false, 22, 30},
      {1, false, 0, false, 0, false, false, 26, 34}, {1, false, 0, false, 0, true, true, 15, 45},
  };
  for (const Case& c : cases) {
    auto& sw = TestSwitches();
    ScopedSwitch<bool> a(sw.enable_video_zavoda_sccopt, c.sccopt);
    ScopedSwitch<int32_t> b(sw.enable_video_vurava_tlweights, c.tlweights);
    ScopedSwitch<bool> d(sw.enable_video_zavoda_camera_maxqp, c.camera_maxqp);
    ScopedSwitch<int32_t> e(sw.video_camera_maxqp_idx, c.idx);
    ScopedSwitch<bool> f(sw.zavoda_screen_maxqp, c.screen_maxqp);
    ScopedSwitch<bool> g(sw.enable_video_vurava_scc, c.vurava_scc);
    // Clears records of the previous case, so an old status can't satisfy the checks below.
    observer_.statuses.clear();
    auto vdc = Make(c.content == 1 ? Screen(10'000, 2'000'000) : Camera());
    vdc->UpdateVidoDynamicInfo(Net(500'000));
    ASSERT_FALSE(observer_.statuses.empty());
    EXPECT_EQ(observer_.statuses.back().min_qp, c.min_qp);
    EXPECT_EQ(observer_.statuses.back().max_qp, c.max_qp);
  }
}

// Arriving frames recompute the QP range from the bitrate, the network state and the picture size,
// overriding the range of the bandwidth update. 300,000 of 1,000,000 is 30 % of the maximum,
// 900,000 is 90 %.
TEST_F(VideoDynamicControlTest, FrameFormOfQpRange) {
  // A camera stream far below its maximum on a bad network: max QP 45; once
  // the bitrate is near the maximum on a good network it returns to 34.
  engine_.network_ok = false;
  auto vdc = Make(Camera(10'000, 1'000'000));
  vdc->UpdateVidoDynamicInfo(Net(300'000));
  uint32_t ts = Frames(*vdc, 1, 2000, 0);
  EXPECT_EQ(observer_.statuses.back().max_qp, 45);
  EXPECT_EQ(observer_.statuses.back().same_min_max_qp_svc, 0);
  EXPECT_EQ(observer_.statuses.back().fast_qp, 1);
  engine_.network_ok = true;
  vdc->UpdateVidoDynamicInfo(Net(900'000));
  Frames(*vdc, 1, 2000, ts);
  EXPECT_EQ(observer_.statuses.back().max_qp, 34);
  EXPECT_EQ(observer_.statuses.back().same_min_max_qp_svc, 1);
  EXPECT_EQ(observer_.statuses.back().fast_qp, 0);
  // A small picture lowers the camera's minimum QP to 15.
  VideoDynamicInfo small = Frame(500, ts + 66);
  small.frame->frame_width = 320;
  small.frame->frame_height = 180;
  vdc->UpdateVidoDynamicInfo(small);
  EXPECT_EQ(observer_.statuses.back().min_qp, 15);
}

// The value is carried in the status field `remove_ns`. Its arrival publishes exactly one status
// at once, and later bitrate changes keep the value instead of resetting it.
TEST_F(VideoDynamicControlTest, VbcmValueStaysInStatus) {
  auto vdc = Make(Camera());
  vdc->UpdateVidoDynamicInfo(Net(500'000));
  rtc::LogCapture log;
  const size_t before = observer_.statuses.size();
  vdc->OnReceivedVBCM(kSsrc, 2);
  ASSERT_EQ(observer_.statuses.size(), before + 1);
  EXPECT_EQ(observer_.statuses.back().remove_ns, 2);
  EXPECT_EQ(log.Count("<ZIDU> OnReceivedVBCM---ssrc=4660 ,req_stand_stream2 ,stream_label_="), 1u);
  vdc->UpdateVidoDynamicInfo(Net(900'000));
  EXPECT_EQ(observer_.statuses.back().remove_ns, 2);
  EXPECT_EQ(observer_.statuses.back().bitrate, 900'000u);
}

// With no status to amend, the value is stored silently; publishing at that point would send out a
// record without a real bitrate.
TEST_F(VideoDynamicControlTest, VbcmBeforeFirstStatusWaitsForIt) {
  auto vdc = Make(Camera());
  vdc->OnReceivedVBCM(kSsrc, 4);
  EXPECT_TRUE(observer_.statuses.empty());
  vdc->UpdateVidoDynamicInfo(Net(500'000));
  ASSERT_FALSE(observer_.statuses.empty());
  for (const auto& s : observer_.statuses) {
    EXPECT_EQ(s.remove_ns, 4);
    EXPECT_EQ(s.bitrate, 500'000u);
  }
}

// Periodic keys are checked when frames arrive, so each comes at the first frame more than 1,000
// ms after the previous one. 31 frames of 33 ms make 1,023 ms, which puts keys at about 1,023,
// 2,046, 3,069 and 4,092 ms; the next would be at 5,115, beyond the 5,000 ms duration.
TEST_F(VideoDynamicControlTest, GopTimerRequestsPeriodicKeys) {
  auto vdc = Make(Camera());
  vdc->UpdateVidoDynamicInfo(Net(500'000));
  vdc->SetGopInfo(5000, 1000);
  std::vector<int64_t> key_times;
  const int64_t start = clock_.TimeInMilliseconds();
  // Runs to 7,920 ms, well beyond the deadline, so keys that failed to stop would show up.
  for (int i = 0; i < 240; ++i) {  // 8 s of frames
    // Taken inside the loop, so the key sent by SetGopInfo itself isn't in `key_times`.
    const size_t before = observer_.events.size();
    queue_.AdvanceMs(33);
    vdc->UpdateVidoDynamicInfo(Frame(1500, static_cast<uint32_t>(i * 33)));
    for (size_t e = before; e < observer_.events.size(); ++e) {
      if (observer_.events[e].key) key_times.push_back(clock_.TimeInMilliseconds() - start);
    }
  }
  // One key at SetGopInfo, then one just past each interval until the deadline.
  ASSERT_GE(key_times.size(), 4u);
  for (size_t i = 1; i < key_times.size(); ++i) {
    EXPECT_GT(key_times[i] - key_times[i - 1], 1000);
    EXPECT_LE(key_times[i] - key_times[i - 1], 1000 + 33);
    EXPECT_LE(key_times[i], 5000);
  }
}

TEST_F(VideoDynamicControlTest, OveruseDetectorMatchesFramesByTimeStamp) {
  auto vdc = Make(Camera());
  vdc->UpdateVidoDynamicInfo(Net(500'000));
  Frames(*vdc, 90, 2000, 0);
  // Every frame was captured and sent under the same key, so samples form.
  EXPECT_GT(vdc->overuse_detector().usage().count(), 50u);
  // 31 frames span about one second (1,023 ms). The bound shows that captured frames are matched
  // or discarded instead of piling up over the 90 sent.
  EXPECT_LE(vdc->overuse_detector().pending_frames(), 31u);
}

// A camera stream gets a quality scaler and a screen stream none. Both controls are destroyed
// while the scaler's check is still scheduled, so the check runs after its owner is gone.
TEST_F(VideoDynamicControlTest, QualityScalerFollowsAdaptModeAndStopsOnDestruction) {
  {
    auto camera = Make(Camera());
    camera->UpdateVidoDynamicInfo(Net(500'000));
    EXPECT_TRUE(camera->has_quality_scaler());
    EXPECT_GT(queue_.pending(), 0u);
    auto screen = Make(Screen(10'000, 2'000'000));
    screen->UpdateVidoDynamicInfo(Net(500'000));
    EXPECT_FALSE(screen->has_quality_scaler());
  }
  // The stopped checks end when they fall due, touching nothing freed.
  queue_.AdvanceMs(20'000);
  // A check that were still active would schedule its successor; an empty queue shows that the
  // chain has ended.
  EXPECT_EQ(queue_.pending(), 0u);
}

// Takes the scaler through a full cycle: 150 frames, 4,950 ms, of high QP for the step down, then
// low QP for the step up. Widths are compared with each other and not with fixed numbers, so the
// test doesn't depend on the exact rungs.
TEST_F(VideoDynamicControlTest, QualityScalerStepsResolutionDownAndUp) {
  auto vdc = Make(Camera(30'000, 2'000'000));
  vdc->UpdateVidoDynamicInfo(Net(2'000'000));
  const uint16_t start_width = observer_.statuses.back().width;
  vdc->UpdateVidoDynamicInfo(Net(400'000));
  // Starts after the drop to 400,000 bps, so lines of that bitrate change aren't counted; reason 0
  // below must come from the scaler.
  rtc::LogCapture log;
  // High QP for 5 s: the scaler's QP check asks for a step down.
  uint32_t ts = 0;
  for (int i = 0; i < 150; ++i) {
    queue_.AdvanceMs(33);
    ts += 33;
    vdc->UpdateVidoDynamicInfo(Frame(1200, ts, /*qp=*/45));
  }
  EXPECT_GE(log.Count("AdaptDown::0 ,stream_label_=varne_video_camera_large"), 1u);
  const uint16_t down_width = observer_.statuses.back().width;
  EXPECT_LT(down_width, start_width);
  // Low QP at a high bitrate: a step back up once the ladder's hold after a
  // step down has passed and the bitrate has moved since the last attempt.
  for (uint32_t bps : {2'000'000u, 1'800'000u}) {
    vdc->UpdateVidoDynamicInfo(Net(bps));
    for (int i = 0; i < 150; ++i) {
      queue_.AdvanceMs(33);
      ts += 33;
      vdc->UpdateVidoDynamicInfo(Frame(1200, ts, /*qp=*/18));
    }
  }
  EXPECT_GE(log.Count("AdaptUp::"), 1u);
  EXPECT_GT(observer_.statuses.back().width, down_width);
}

TEST_F(VideoDynamicControlTest, NothingReportedWithoutActiveStream) {
  auto vdc = Make(Camera());
  vdc->SetGopInfo(5000, 100);  // before the first update the stream is not active
  EXPECT_TRUE(observer_.statuses.empty());
  EXPECT_TRUE(observer_.events.empty());
}

// On its own task queue: frames flow while another thread polls GetStats.
TEST(VideoDynamicControlQueueTest, StatsPolledWhileFramesFlow) {
  QosEngineConfig engine;
  RecordingObserver observer;
  std::atomic<bool> stop{false};
  {
    VideoDynamicControl vdc(Camera(), nullptr, &engine);
    vdc.RegistVideoDynamicObserver(&observer);
    vdc.UpdateVidoDynamicInfo(Net(800'000));
    std::thread poller([&] {
      while (!stop.load()) (void)vdc.GetStats();
    });
    // Six bandwidth updates, 400,000 to 650,000 bps, and five key requests are mixed into the
    // frames, so status and statistics are written while the poller reads them.
    for (uint32_t i = 0; i < 300; ++i) {
      vdc.UpdateVidoDynamicInfo(Frame(3000, i * 33));
      if (i % 50 == 0) vdc.UpdateVidoDynamicInfo(Net(400'000 + i * 1000));
      if (i % 70 == 0) vdc.OnReceivedIntraFrameRequest(kSsrc, false);
    }
    // The poller must be stopped and joined before the scope ends, or it could call a destroyed
    // control; a joinable std::thread would also terminate the program.
    stop = true;
    poller.join();
    // Queued behind the frames. Operations run in posting order, so the update to 300,000 bps
    // comes after the new configuration and has to give the last status.
    vdc.ConfigureEncoder(Camera(10'000, 1'000'000));
    vdc.UpdateVidoDynamicInfo(Net(300'000));
  }  // destruction drains the queue and stops the scaler's checks
  std::lock_guard<std::mutex> lock(observer.mu);
  EXPECT_FALSE(observer.statuses.empty());
  EXPECT_EQ(observer.statuses.back().bitrate, 300'000u);
}

}  // namespace
}  // namespace webrtc_qos
