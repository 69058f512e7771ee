// The call over the real transport controller, send streams, process
// threads, worker queue and FEC thread.
#include "realtime/call/call.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/event.h"
#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/task_queue.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "foundation/rtc_base/thread.h"
#include "foundation/rtc_base/time_utils.h"
#include "platform/thread/thread.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/call/rtp_transport_controller_send.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/rtp_rtcp/rtp_rtcp.h"
#include "testing/process_threads.h"

namespace webrtc_qos {
namespace {

// The SSRCs differ so that a report block can be matched to exactly one of the two streams.
constexpr uint32_t kCallVideoSsrc = 0x43564944;
constexpr uint32_t kCallAudioSsrc = 0x43415544;
constexpr uint32_t kCallRemoteSsrc = 0x52454d31;

// Counts exact matches over the whole process, so a second thread of the same name shows up as 2
// and a call left alive elsewhere would be counted too.
size_t CallTestThreadCount(const std::string& name) {
  const std::vector<std::string> names = test_support::ProcessThreadNames();
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// Threads name themselves once running and leave /proc shortly after they
// are joined: waits (up to a minute, for a loaded machine) for `count`.
bool WaitForCallThreads(const std::string& name, size_t count) {
  for (int i = 0; i < 6000; ++i) {
    // The wait ends at the first exact match. Waiting for 1 does not accept 2, and waiting for 0
    // succeeds at once if the thread has not appeared yet.
    if (CallTestThreadCount(name) == count) return true;
    usleep(10000);
  }
  return false;
}

// Records each target bitrate and whether the call arrived on a task queue. Callbacks come from
// another thread than the test body, so both vectors are touched only under mu.
class CallTestObserver : public NetworkChangedObserver {
 public:
  void OnNetworkChanged(uint32_t target, uint8_t, uint8_t, bool, int64_t, int64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    targets.push_back(target);
    // Current() is non-null on any task queue; this shows that some queue was running, not which
    // one.
    on_queue.push_back(rtc::TaskQueue::Current() != nullptr);
  }
  std::mutex mu;
  std::vector<uint32_t> targets;
  std::vector<bool> on_queue;
};

// Accepts every packet and discards it, so the streams see a transport that does not fail and
// nothing leaves the process.
class CallTestTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

class CallTest : public ::testing::Test {
 protected:
  // The controller takes a pointer to engine_config_ and the call shares the controller and the
  // observer, so the call is created last, in the body.
  CallTest()
      : controller_(std::make_shared<RtpTransportControllerSend>(
            webrtc::Clock::GetRealTimeClock(), nullptr, 800000, 30000, 1000000, &engine_config_,
            4)),
        observer_(std::make_shared<CallTestObserver>()) {
    Call::Config config;
    config.engine_config = &engine_config_;
    call_ = Call::Create(config, controller_, observer_);
  }

  // Leaves transport_controller null: CreateVideoSendStream writes it into the caller's config. A
  // stream built without the call has to set it by hand.
  SendStreamConfig VideoConfig(uint32_t ssrc = kCallVideoSsrc) {
    SendStreamConfig config;
    config.ssrc = ssrc;
    config.track_id = "varne_video_camera_large";
    config.engine_config = &engine_config_;
    config.cname = "lumen";
    config.rtp_extensions = {{kRtpExtTransportSequenceNumberUri, 5, 0}};
    config.payload_name = "H264";
    config.video_payload_type = 96;
    config.transport = &transport_;
    config.clock = webrtc::Clock::GetRealTimeClock();
    config.video_max_bitrate_bps = 1500000;
    config.video_min_bitrate_bps = 100000;
    config.width = 1280;
    config.height = 720;
    config.frame_rate = 30;
    return config;
  }

  SendStreamConfig AudioConfig() {
    // Starts from the video settings, so the cname, transport, clock and extension are shared; the
    // video fields stay filled in. Unlike for video, the controller is set here.
    SendStreamConfig config = VideoConfig(kCallAudioSsrc);
    config.track_id = "varne_audio";
    config.transport_controller = controller_.get();
    config.audio_payload_type = 111;
    config.audio_payload_name = "opus";
    config.audio_sampling_frequency = 48000;
    config.audio_channels = 2;
    config.audio_default_bitrate_bps = 64000;
    return config;
  }

  // A receiver report with one block per SSRC.
  static std::vector<uint8_t> ReportFor(const std::vector<uint32_t>& ssrcs) {
    rtcp::ReceiverReport rr;
    rr.SetSenderSsrc(kCallRemoteSsrc);
    for (uint32_t ssrc : ssrcs) {
      rtcp::ReportBlock block;
      block.SetMediaSsrc(ssrc);
      // Only the SSRC and the highest sequence number are set; the other block fields keep their
      // defaults.
      block.SetExtHighestSeqNum(100);
      rr.AddReportBlock(block);
    }
    return rr.Build();
  }

  // Tells whether a report reached a module by counting the remote report blocks it now holds.
  static size_t BlocksHeld(RtpRtcp* module) {
    std::vector<ReceivedReportBlock> blocks;
    module->RemoteRTCPStat(&blocks);
    return blocks.size();
  }

  // Declaration order matters: members are destroyed in reverse, so call_ goes first, while the
  // transport, observer, controller and engine configuration it uses still exist.
  QosEngineConfig engine_config_;
  std::shared_ptr<RtpTransportControllerSend> controller_;
  std::shared_ptr<CallTestObserver> observer_;
  CallTestTransport transport_;
  std::unique_ptr<Call> call_;
};

// Runs three start and stop cycles and checks the thread counts after each step. The module, pacer
// and FEC threads belong to a cycle, while the worker queue lasts from construction to destruction
// of the call.
TEST_F(CallTest, StartRunsTheThreadsAndStopJoinsThemAcrossCycles) {
  rtc::LogCapture log(rtc::LS_INFO);
  // The worker queue runs from construction.
  EXPECT_TRUE(WaitForCallThreads(Call::kWorkerQueueName, 1));
  EXPECT_TRUE(WaitForCallThreads(Call::kModuleThreadName, 0));
  for (int cycle = 0; cycle < 3; ++cycle) {
    call_->Start();
    call_->Start();  // no second set of threads
    EXPECT_TRUE(call_->running());
    EXPECT_TRUE(WaitForCallThreads(Call::kModuleThreadName, 1));
    EXPECT_TRUE(WaitForCallThreads(Call::kPacerThreadName, 1));
    // The FEC thread can be reached only between Start and Stop; after Stop the getter is expected
    // to return null.
    ASSERT_NE(nullptr, call_->fec_thread());
    EXPECT_TRUE(call_->fec_thread()->IsRunning());
    // The FEC thread answers work handed to it.
    EXPECT_EQ(std::optional<int>(7), call_->fec_thread()->TryInvoke<int>(RTC_FROM_HERE, [] { return 7; }));
    EXPECT_TRUE(call_->Stop());
    EXPECT_FALSE(call_->running());
    EXPECT_EQ(nullptr, call_->fec_thread());
    EXPECT_TRUE(WaitForCallThreads(Call::kModuleThreadName, 0));
    EXPECT_TRUE(WaitForCallThreads(Call::kPacerThreadName, 0));
    EXPECT_TRUE(WaitForCallThreads(Call::kFecThreadName, 0));
    // Stop must leave the worker queue running, since the next cycle uses the same call.
    EXPECT_TRUE(WaitForCallThreads(Call::kWorkerQueueName, 1));
  }
  // Start was called six times over the three cycles, so a count of 3 also shows that the repeated
  // call in each cycle logged no start.
  EXPECT_EQ(3u, log.Count("call do start. "));
  EXPECT_EQ(3u, log.Count("call do stopping "));
  EXPECT_EQ(3u, log.Count("call do reset. "));
  // Only destroying the call ends the worker queue; the wait for 0 below confirms that its thread
  // has gone.
  call_.reset();
  EXPECT_EQ(1u, log.Count("CallInstance Destroy."));
  EXPECT_TRUE(WaitForCallThreads(Call::kWorkerQueueName, 0));
}

// Spells the names out instead of using the constants of Call, so changing a constant fails here
// while the other tests would follow it.
TEST_F(CallTest, StartedThreadsCarryTheirFullNames) {
  call_->Start();
  EXPECT_TRUE(WaitForCallThreads("ZIDU_ModuleProcessThread", 1));
  EXPECT_TRUE(WaitForCallThreads("ZIDU_PacerThread", 1));
  EXPECT_TRUE(WaitForCallThreads("ZIDU_fec_thread", 1));
  EXPECT_TRUE(WaitForCallThreads("zidu_call_worker_queue", 1));
  call_->Stop();
}

TEST_F(CallTest, NoPacerThreadInPacingModeTwo) {
  Call::Config config;
  config.pacing_mode = 2;
  // Ends the fixture's call before the next one is built. Plain assignment would create the new
  // call first and have both alive on one controller for a moment.
  call_.reset();
  call_ = Call::Create(config, controller_, observer_);
  call_->Start();
  // Waiting for the module thread first shows that Start has taken effect; the check for 0 pacer
  // threads would otherwise pass before any thread had named itself.
  EXPECT_TRUE(WaitForCallThreads(Call::kModuleThreadName, 1));
  EXPECT_TRUE(WaitForCallThreads(Call::kPacerThreadName, 0));
  call_->Stop();
}

// Sends three recognisable targets, one before Start, one while running and one after Stop, and
// expects only the middle one at the observer.
TEST_F(CallTest, NetworkChangesReachTheObserverOnTheWorkerQueueOnlyWhileRunning) {
  call_->OnNetworkChanged(111, 0, 0, false, 10, 0);
  call_->Start();
  call_->OnNetworkChanged(222000, 0, 5, false, 10, 0);
  // A task behind the posted one runs after it.
  rtc::Event done(false, false);
  call_->worker_queue()->PostTask([&] { done.Set(); });
  ASSERT_TRUE(done.Wait(30000));
  call_->Stop();
  call_->OnNetworkChanged(333, 0, 0, false, 10, 0);
  // A second barrier: had the target sent after Stop been posted to the queue, it would have
  // reached the observer before this task ran, and the count of 333 below would catch it.
  rtc::Event drained(false, false);
  call_->worker_queue()->PostTask([&] { drained.Set(); });
  ASSERT_TRUE(drained.Wait(30000));
  std::lock_guard<std::mutex> lock(observer_->mu);
  // The controller's own decisions may come in between; ours is there once.
  EXPECT_EQ(1, std::count(observer_->targets.begin(), observer_->targets.end(), 222000u));
  EXPECT_EQ(0, std::count(observer_->targets.begin(), observer_->targets.end(), 111u));
  EXPECT_EQ(0, std::count(observer_->targets.begin(), observer_->targets.end(), 333u));
  // Covers the controller's own notifications as well as the one sent by the test.
  for (bool on_queue : observer_->on_queue) EXPECT_TRUE(on_queue);
  // Checks only for a non-zero value, because a decision of the controller may have replaced the
  // 222000.
  EXPECT_NE(0u, engine_config_.target_bitrate_bps.load());
}

// Walks through the combined state: a media type counts only while it has a stream, and one
// counted type that is up is enough for the whole to be up.
TEST_F(CallTest, AggregateNetworkStateFollowsStreamsAndChannels) {
  // -1 is the value before any stream or channel signal has produced a state.
  EXPECT_EQ(-1, call_->aggregate_network_state());
  SendStreamConfig video = VideoConfig();
  VideoSendStream* stream = call_->CreateVideoSendStream(video);
  // The call fills in what the video stream reads.
  EXPECT_EQ(controller_.get(), video.transport_controller);
  // Creating a stream is not enough: the video channel has not been signalled yet, so the state is
  // down.
  EXPECT_EQ(kNetworkDown, call_->aggregate_network_state());
  call_->SignalChannelNetworkState(kMediaVideo, kNetworkUp);
  EXPECT_EQ(kNetworkUp, call_->aggregate_network_state());
  // Other media types change nothing.
  call_->SignalChannelNetworkState(7, kNetworkDown);
  EXPECT_EQ(kNetworkUp, call_->aggregate_network_state());
  call_->SignalChannelNetworkState(kMediaVideo, kNetworkDown);
  EXPECT_EQ(kNetworkDown, call_->aggregate_network_state());
  AudioSendStream* audio = call_->CreateAudioSendStream(AudioConfig());
  call_->SignalChannelNetworkState(kMediaAudio, kNetworkUp);
  // Video is still down here; the audio channel alone brings the state up.
  EXPECT_EQ(kNetworkUp, call_->aggregate_network_state());
  call_->DestroyAudioSendStream(audio);
  // The audio channel was left up, but without an audio stream it no longer counts, which leaves
  // only the video channel, and that is down.
  EXPECT_EQ(kNetworkDown, call_->aggregate_network_state());
  call_->SignalChannelNetworkState(kMediaVideo, kNetworkUp);
  EXPECT_EQ(kNetworkUp, call_->aggregate_network_state());
  call_->DestroyVideoSendStream(stream);
  // No streams: down whatever the channels say.
  EXPECT_EQ(kNetworkDown, call_->aggregate_network_state());
}

TEST_F(CallTest, RtcpReachesTheModulesOfItsMediaType) {
  SendStreamConfig video = VideoConfig();
  VideoSendStream* video_stream = call_->CreateVideoSendStream(video);
  AudioSendStream* audio_stream = call_->CreateAudioSendStream(AudioConfig());
  // One report carries a block for each stream, yet a module is expected to hold just the block
  // for its own SSRC.
  const std::vector<uint8_t> report = ReportFor({kCallVideoSsrc, kCallAudioSsrc});
  struct Row {
    int32_t media_type;
    size_t video_blocks;
    size_t audio_blocks;
  };
  // The rows depend on their order, because modules keep their blocks between deliveries. The
  // audio row fills only the audio module; in the video row the audio count of 1 is left over from
  // the row before. The last row delivers to both and the counts stay at 1, as a repeated block
  // replaces the old one instead of adding to it.
  const Row rows[] = {{kMediaAudio, 0, 1}, {kMediaVideo, 1, 1}, {kMediaAny, 1, 1}};
  for (const Row& row : rows) {
    EXPECT_EQ(PacketReceiver::kDeliveryOk,
              call_->Receiver()->DeliverPacket(row.media_type, report.data(), report.size()))
        << row.media_type;
    EXPECT_EQ(row.video_blocks, BlocksHeld(video_stream->rtp_rtcp())) << row.media_type;
    EXPECT_EQ(row.audio_blocks, BlocksHeld(audio_stream->rtp_rtcp())) << row.media_type;
  }
  // Bytes no module takes.
  const uint8_t junk[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  // The eight bytes are not valid RTCP; the next line covers an empty packet, where the pointer is
  // good but the length is 0.
  EXPECT_EQ(PacketReceiver::kDeliveryPacketError, call_->DeliverPacket(kMediaAny, junk, sizeof junk));
  EXPECT_EQ(PacketReceiver::kDeliveryPacketError, call_->DeliverPacket(kMediaAny, junk, 0));
  call_->DestroyAudioSendStream(audio_stream);
  call_->DestroyVideoSendStream(video_stream);
  // No streams: nothing accepts it.
  EXPECT_EQ(PacketReceiver::kDeliveryPacketError,
            call_->DeliverPacket(kMediaAny, report.data(), report.size()));
}

// Mixes a known and an unknown SSRC in one map and checks that the known one is still handled.
TEST_F(CallTest, ArrivalsOfUnknownSsrcsAreSkipped) {
  SendStreamConfig video = VideoConfig();
  call_->CreateVideoSendStream(video);
  rtc::LogCapture log(rtc::LS_VERBOSE);
  std::map<uint32_t, std::vector<TwccPacketArrival>> arrivals;
  arrivals[kCallVideoSsrc] = {{1, 10, kCallVideoSsrc}, {2, 11, kCallVideoSsrc}};
  arrivals[0x0badf00d] = {{3, 12, 0x0badf00d}};
  call_->OnPacketArrive(arrivals);
  // The spelling in this string is part of the logged text, so it can be changed only together
  // with the log line. The size 2 is the two arrivals listed for the video SSRC.
  EXPECT_EQ(1u, log.Count("OnPacketArrive vidoe ssrc " + std::to_string(kCallVideoSsrc) + " size 2"));
  EXPECT_EQ(0u, log.Count("ssrc " + std::to_string(0x0badf00d) + " size"));
}

TEST_F(CallTest, DestroyingAnUnregisteredVideoStreamIsRefused) {
  rtc::LogCapture log(rtc::LS_ERROR);
  SendStreamConfig video = VideoConfig();
  // The call fills this in only for streams it creates itself.
  video.transport_controller = controller_.get();
  // A stream the call never made stays whole and usable.
  VideoSendStream outside(video);
  outside.Start();
  // This stream lives on the stack, so the call must look it up among its own and refuse, not
  // delete it.
  call_->DestroyVideoSendStream(&outside);
  call_->DestroyVideoSendStream(nullptr);
  // One line for the foreign stream and one for null; null is refused like any other unknown
  // pointer.
  EXPECT_EQ(2u, log.Count("Call::DestroyVideoSendStream: unknown stream"));
  EXPECT_EQ(kCallVideoSsrc, outside.ssrc());
  // One the call made goes once; a second destroy is refused as well.
  SendStreamConfig own = VideoConfig(kCallVideoSsrc + 1);
  VideoSendStream* stream = call_->CreateVideoSendStream(own);
  call_->DestroyVideoSendStream(stream);
  // Still 2, so destroying a stream the call did create logs no refusal.
  EXPECT_EQ(2u, log.Count("Call::DestroyVideoSendStream: unknown stream"));
}

TEST_F(CallTest, ReceiveSideOnlyLogs) {
  rtc::LogCapture log(rtc::LS_INFO);
  // Any address will do: there is no receive stream behind it, so the two calls must not use the
  // pointer as one.
  int marker = 0;
  call_->DestroyAudioReceiveStream(&marker);
  call_->DestroyVideoReceiveStream(&marker);
  EXPECT_EQ(1u, log.Count("Call::DestroyAudioReceiveStream :"));
  EXPECT_EQ(1u, log.Count("Call::DestroyVideoReceiveStream :"));
}

TEST_F(CallTest, IsNetworkOkIsTheConjunctionOfTheSixFlags) {
  // All flags start out true.
  EXPECT_TRUE(call_->IsNetworkOk());
  RelaxedAtomic<bool>* flags[] = {&engine_config_.small_ok,  &engine_config_.large_ok,
                                  &engine_config_.super_ok,  &engine_config_.screen_ok,
                                  &engine_config_.network_ok, &engine_config_.downlink_ok};
  // Each flag is cleared alone and restored before the next, so every failure can be traced to a
  // single flag.
  for (RelaxedAtomic<bool>* flag : flags) {
    *flag = false;
    EXPECT_FALSE(call_->IsNetworkOk());
    *flag = true;
  }
  EXPECT_TRUE(call_->IsNetworkOk());
  Call::Config config;  // no engine configuration
  // Without an engine configuration there are no flags to read and the answer is true, even though
  // a flag of the fixture's configuration has just been cleared.
  auto bare = Call::Create(config, controller_, observer_);
  engine_config_.network_ok = false;
  EXPECT_TRUE(bare->IsNetworkOk());
}

TEST_F(CallTest, FirstStatsReportNoPaddingRateAndTheRecordIsFilled) {
  call_->Start();
  const Call::Stats stats = call_->GetStats();
  // A rate needs an earlier read to compare with, so the first record shows 0.
  EXPECT_EQ(0, stats.padding_bps);
  EXPECT_EQ(0, stats.max_rtt_ms);
  EXPECT_EQ(0, stats.max_padding_bitrate_bps);
  EXPECT_EQ(0, stats.recv_bandwidth_bps);
  EXPECT_EQ(255, stats.twcc_loss_rate);  // no feedback yet
  EXPECT_EQ(-1, stats.rtt_ms);
  // The amount is the controller's own estimate, so only its sign is checked.
  EXPECT_GT(stats.send_bandwidth_bps, 0);
  call_->Stop();
}

TEST(CallPaddingRateTest, RatesNeedHalfASecondAndCoverAllPaddingBefore) {
  struct Step {
    int64_t padding_bytes;
    int64_t now_ms;
    int64_t expected_bps;
  };
  // The factor 8000 turns bytes per millisecond into bits per second (8 bits times 1000 ms). The
  // 11000 row spans the full second from 10000 and all 8000 bytes, because the early read at 10500
  // did not move the reference. The 11501 row is 501 ms after the last reference and is accepted,
  // so exactly 500 ms is too short and 501 is enough. The last row comes 99 ms later and gives 0.
  const Step steps[] = {
      {0, 10000, 0},        // first read: the reference point
      {4000, 10500, 0},     // 500 ms: too early, reference unmoved
      {8000, 11000, 64000},  // (8000 * 8000 + 500) / 1000
      {8100, 11501, 1597},  // (100 * 8000 + 500) / 501
      {8100, 11600, 0},
  };
  // One meter serves all rows, since each result depends on the reference left by the rows before
  // it.
  PaddingRateMeter meter;
  for (const Step& step : steps) {
    EXPECT_EQ(step.expected_bps, meter.Update(step.padding_bytes, step.now_ms)) << step.now_ms;
  }
}

TEST(CallTwccSnapshotTest, MaxRttIsTheLargestSinceTheLastRead) {
  TwccSnapshot snapshot;
  // Before any feedback the round trip is -1 and the loss is 255, which a fresh call's stats show
  // as well.
  EXPECT_EQ(-1, snapshot.rtt_ms);
  EXPECT_EQ(255, snapshot.loss_rate);
  snapshot.Refresh(3, 80, 1, 100);
  // The largest round trip sits in the middle, so keeping either the first or the last value would
  // not give 240. The other checked fields simply take the latest refresh.
  snapshot.Refresh(2, 240, 2, 200);
  snapshot.Refresh(1, 120, 3, 300);
  EXPECT_EQ(240, snapshot.max_rtt_ms);
  EXPECT_EQ(120, snapshot.rtt_ms);
  EXPECT_EQ(1, snapshot.loss_rate);
  EXPECT_EQ(300, snapshot.expected_packets);
}

// Stats reads clear the maximum: the next record without RTCP shows 0.
TEST_F(CallTest, MaxRttClearsOnEveryStatsRead) {
  SendStreamConfig video = VideoConfig();
  call_->CreateVideoSendStream(video);
  call_->Start();
  const std::vector<uint8_t> report = ReportFor({kCallVideoSsrc});
  call_->DeliverPacket(kMediaVideo, report.data(), report.size());
  // This read discards whatever maximum has built up so far; the next one must then start from 0.
  call_->GetStats();
  EXPECT_EQ(0, call_->GetStats().max_rtt_ms);
  call_->Stop();
}

class CallNetworkCheckTest : public ::testing::Test {
 protected:
  // IsNetworkOK takes no time argument, so the windows are tested by moving this fake clock
  // instead of sleeping.
  rtc::ScopedFakeClock clock_;
  void SetUp() override { clock_.SetTimeMillis(100000); }
};

TEST_F(CallNetworkCheckTest, BandwidthThresholdUsesTheThreeSecondMinimum) {
  // The numbers are the limits for round trip, loss and bandwidth, in that order, and IsNetworkOK
  // takes its readings in the same order. A limit of 0 switches the round-trip test off here. With
  // a bandwidth limit of 500, readings pass down to 450, nine tenths of it.
  CalulateNetWorkIsOK check("remote_large", 0, 10, 500);
  // Samples at or above 450 keep it ok.
  for (int i = 0; i < 10; ++i) {
    // Readings climb from 450 to 540 over two seconds, so the lowest one, 450, stays inside the
    // three-second window throughout.
    EXPECT_TRUE(check.IsNetworkOK(50, 0, 450 + i * 10));
    clock_.AdvanceTimeMillis(200);
  }
  EXPECT_FALSE(check.IsNetworkOK(50, 0, 449));
  clock_.AdvanceTimeMillis(1000);
  // The 449 is only one second old and is still the minimum, so a good reading of 900 does not
  // help yet.
  EXPECT_FALSE(check.IsNetworkOK(50, 0, 900));
  // An input of 0 never fails the bandwidth test.
  EXPECT_TRUE(check.IsNetworkOK(50, 0, 0));
  // That 0 emptied the filter: later samples start it afresh.
  for (int i = 0; i < 20; ++i) {
    // Twenty steps of 250 ms make five seconds, longer than the window, so only readings of 900
    // are left in it.
    clock_.AdvanceTimeMillis(250);
    check.IsNetworkOK(50, 0, 900);
  }
  EXPECT_TRUE(check.IsNetworkOK(50, 0, 900));
  // A lower threshold takes effect at once.
  EXPECT_FALSE(check.IsNetworkOK(50, 0, 100));
  rtc::LogCapture log(rtc::LS_INFO);
  EXPECT_TRUE(check.SetBandwidthThreshold(100));
  EXPECT_EQ(1u, log.Count("calc_net::set bw_th 100 track_id remote_large"));
  // The reading of 100 that failed against 500 is still the minimum, but it now meets the new
  // limit.
  EXPECT_TRUE(check.IsNetworkOK(50, 0, 100));
}

// A single high round trip is remembered: good readings of 100 keep failing until about ten
// seconds have passed.
TEST_F(CallNetworkCheckTest, RttAboveThresholdFailsForTenSeconds) {
  CalulateNetWorkIsOK check("local_downlink", 600, 10, 0);
  // A reading equal to the limit passes; 601 is the first to fail.
  EXPECT_TRUE(check.IsNetworkOK(600, 0, 0));
  clock_.AdvanceTimeMillis(100);
  EXPECT_FALSE(check.IsNetworkOK(601, 0, 0));
  bool recovered_at_least_once = false;
  int64_t fails_until = 0;
  // Here t is the time since the bad reading. Every check before 10000 must fail, while 10000 and
  // 10100 may go either way.
  for (int64_t t = 100; t <= 12000; t += 100) {
    clock_.AdvanceTimeMillis(100);
    const bool ok = check.IsNetworkOK(100, 0, 0);
    if (!ok) fails_until = t;
    recovered_at_least_once = recovered_at_least_once || ok;
    if (t < 10000) {
      EXPECT_FALSE(ok) << t;
    }
  }
  EXPECT_TRUE(recovered_at_least_once);
  // Sets the upper edge: from 10200 on, no check may fail.
  EXPECT_LE(fails_until, 10100);
  EXPECT_TRUE(check.IsNetworkOK(100, 0, 0));
}

TEST_F(CallNetworkCheckTest, LossAboveThresholdFailsAndZeroThresholdsAreOff) {
  CalulateNetWorkIsOK lossy("remote_small", 0, 10, 100);
  // A round trip of 5000 is ignored because its limit is 0, and a loss equal to the limit of 10
  // still passes.
  EXPECT_TRUE(lossy.IsNetworkOK(5000, 10, 100));
  EXPECT_FALSE(lossy.IsNetworkOK(5000, 11, 100));
  // With all three limits at 0, even a loss of 100 and a bandwidth of 1 are accepted.
  CalulateNetWorkIsOK off("off", 0, 0, 0);
  EXPECT_TRUE(off.IsNetworkOK(100000, 100, 1));
}

}  // namespace
}  // namespace webrtc_qos
