// The engine's callback objects over a real handle: the delivery rule on the
// Call's worker queue, the notices, the network observer's loss, and the
// transport's sent-packet reports.
#include "realtime/qos/zidu_callback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/event.h"
#include "foundation/rtc_base/task_queue.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/call.h"
#include "realtime/call/encoded_image.h"
#include "realtime/call/rtp_records.h"
#include "realtime/call/rtp_transport_controller_send.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/qos/zidu_status.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/rtp_rtcp/rtp_rtcp.h"
#include "realtime/testing/test_engine.h"

namespace {

// What the registered functions received, and on which queue.
struct ZiduCbRecorder {
  std::mutex mu;
  struct Notice {
    int32_t type = 0;
    uint32_t ssrc = 0;
    uint8_t need_ack = 0;
    std::string msid;
    uint32_t scc = 0;
    uint32_t rcc = 0;
    uint8_t msg_code = 0;
    std::vector<zidu_stream_info_t> entries;
    bool on_worker_queue = false;
  };
  std::vector<Notice> notices;
  std::vector<network_event_t> events;
  std::vector<bool> events_on_queue;
  rtc::TaskQueue* worker = nullptr;
  rtc::Event arrived{false, false};

  size_t notice_count() {
    std::lock_guard<std::mutex> lock(mu);
    return notices.size();
  }
  size_t event_count() {
    std::lock_guard<std::mutex> lock(mu);
    return events.size();
  }
};

void ZiduCbNotify(void* user, int32_t type, uint32_t ssrc, uint8_t need_ack,
                  notify_event_info info) {
  auto* r = static_cast<ZiduCbRecorder*>(user);
  ZiduCbRecorder::Notice n;
  n.type = type;
  n.ssrc = ssrc;
  n.need_ack = need_ack;
  if (type == kNotifyEventModifyCodec) {
    n.msid = info.modify_codec.msid;
    n.scc = info.modify_codec.scc_switch;
    n.rcc = info.modify_codec.rcc_switch;
  } else {
    n.msg_code = info.upstream.msg_code;
    for (uint32_t i = 0; i < info.upstream.stream_info_count; ++i) {
      n.entries.push_back(info.upstream.stream_info[i]);
    }
  }
  n.on_worker_queue = r->worker && r->worker->IsCurrent();
  {
    std::lock_guard<std::mutex> lock(r->mu);
    r->notices.push_back(n);
  }
  r->arrived.Set();
}

void ZiduCbEvent(void* user, uint32_t, const network_event_t* event) {
  auto* r = static_cast<ZiduCbRecorder*>(user);
  {
    std::lock_guard<std::mutex> lock(r->mu);
    r->events.push_back(*event);
    r->events_on_queue.push_back(r->worker && r->worker->IsCurrent());
  }
  r->arrived.Set();
}

class ZiduCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = zidu_create();
    recorder_.worker = handle_->call->worker_queue();
    zidu_set_notify_callback(handle_, ZiduCbNotify, &recorder_);
    zidu_set_qos_event_callback(handle_, ZiduCbEvent, &recorder_);
  }
  void TearDown() override {
    if (handle_) zidu_destroy(handle_);
  }

  // Runs `fn` on the worker queue and waits for it.
  template <typename Fn>
  void OnWorker(Fn fn) {
    rtc::Event done(false, false);
    handle_->call->worker_queue()->PostTask([&] {
      fn();
      done.Set();
    });
    ASSERT_TRUE(done.Wait(60000));
  }

  static std::vector<RealSnItem> ThreeItems() {
    return {{(5u << 16) | 9u, 4}, {(10u << 16) | 20u, 11}, {0xFFFF0000u, 0xFFFF}};
  }

  zidu_handle_s* handle_ = nullptr;
  ZiduCbRecorder recorder_;
};

TEST_F(ZiduCallbackTest, RaisedOnTheWorkerQueueIsDeliveredBeforeTheCallReturns) {
  bool delivered_in_call = false;
  bool event_in_call = false;
  OnWorker([&] {
    handle_->notify_callback->NotifyCallbackRealSn("video", 1, 0x1234, ThreeItems());
    delivered_in_call = recorder_.notice_count() == 1;
    handle_->stat_event_callback->OnFirstFramePubVideo(12, 0x1234);
    event_in_call = recorder_.event_count() == 1;
  });
  EXPECT_TRUE(delivered_in_call);
  EXPECT_TRUE(event_in_call);
  ASSERT_EQ(1u, recorder_.notices.size());
  EXPECT_TRUE(recorder_.notices[0].on_worker_queue);
  EXPECT_EQ(3u, recorder_.notices[0].entries.size());
}

TEST_F(ZiduCallbackTest, RaisedElsewhereArrivesLaterOnTheQueue) {
  // The queue is held busy, so nothing can arrive before the raise returns.
  rtc::Event release(false, false);
  rtc::Event holding(false, false);
  handle_->call->worker_queue()->PostTask([&] {
    holding.Set();
    release.Wait(rtc::Event::kForever);
  });
  ASSERT_TRUE(holding.Wait(60000));
  handle_->notify_callback->NotifyCallbackRealSn("video", 0, 0x77, ThreeItems());
  handle_->stat_event_callback->OnFirstPacketSubVideo(3, 4, 5, 0x77);
  EXPECT_EQ(0u, recorder_.notice_count());
  EXPECT_EQ(0u, recorder_.event_count());
  release.Set();
  OnWorker([] {});
  ASSERT_EQ(1u, recorder_.notice_count());
  ASSERT_EQ(1u, recorder_.event_count());
  EXPECT_TRUE(recorder_.notices[0].on_worker_queue);
  EXPECT_TRUE(recorder_.events_on_queue[0]);
  const network_event_t& e = recorder_.events[0];
  EXPECT_EQ(static_cast<uint32_t>(kEventFirstPacketSubVideo), e.event_type);
  EXPECT_EQ(3u, e.time_cost_ms);
  EXPECT_EQ(4u, e.time_ms);
  EXPECT_EQ(5u, e.key_time_ms);
  EXPECT_EQ(0x77u, e.ssrc);
  EXPECT_EQ(0u, e.value);
}

TEST_F(ZiduCallbackTest, RaisedAfterStoppingBeganIsDropped) {
  // The first step of stopping in zidu_destroy: the Call stops running.
  handle_->call->Stop();
  ASSERT_FALSE(handle_->call->running());
  std::thread raiser([&] {
    handle_->notify_callback->NotifyCallbackRealSn("audio", 0, 0x99, ThreeItems());
    handle_->notify_callback->NotifyCallbackScc(std::string(300, 'x'), '1', 0x99);
    handle_->stat_event_callback->OnStatEvent9(42, 0x99);
    handle_->video_dynamic_observer->OnTriggerBWStragtegy(0x99);
  });
  raiser.join();
  zidu_destroy(handle_);
  handle_ = nullptr;
  // Whatever had been posted ran with the queue; nothing was.
  EXPECT_EQ(0u, recorder_.notice_count());
  EXPECT_EQ(0u, recorder_.event_count());
}

TEST_F(ZiduCallbackTest, RealSequenceNumberNoticeSplitsEachRangeWord) {
  rtc::LogCapture log(rtc::LS_VERBOSE);
  OnWorker([&] { handle_->notify_callback->NotifyCallbackRealSn("video", '0', 0xABCD, ThreeItems()); });
  ASSERT_EQ(1u, recorder_.notices.size());
  const ZiduCbRecorder::Notice& n = recorder_.notices[0];
  EXPECT_EQ(kNotifyEventUpstream, n.type);
  EXPECT_EQ(3, n.msg_code);
  EXPECT_EQ(0xABCDu, n.ssrc);
  ASSERT_EQ(3u, n.entries.size());
  const uint16_t begins[] = {5, 10, 0xFFFF};
  const uint16_t ends[] = {9, 20, 0};
  const uint16_t counts[] = {4, 11, 0xFFFF};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(0xABCDu, n.entries[i].ssrc) << i;
    EXPECT_EQ(begins[i], n.entries[i].begin_real_sn) << i;
    EXPECT_EQ(ends[i], n.entries[i].end_real_sn) << i;
    EXPECT_EQ(counts[i], n.entries[i].recv_real_sn_cnt) << i;
    EXPECT_EQ(0, n.entries[i].alloc_bw) << i;
    EXPECT_EQ('\0', n.entries[i].msid[0]) << i;
  }
  EXPECT_EQ(1u, log.Count("<ZIDU> notify callback real sn ssrc=43981 notify_need_ack=0"));
}

TEST_F(ZiduCallbackTest, ReceiverReportThroughTheHookBecomesOneEntryPerBlock) {
  webrtc_qos::rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(1);
  webrtc_qos::rtcp::ReportBlock block;
  block.SetMediaSsrc(0x10);
  block.SetExtHighestSeqNum((5u << 16) | 9u);
  block.SetCumulativeLost(3);
  rr.AddReportBlock(block);
  rtc::LogCapture log(rtc::LS_VERBOSE);
  OnWorker([&] {
    handle_->config.real_sn_hook("video", false, 0x55, rr, handle_->notify_callback.get());
    // Without a callback object the hook does nothing.
    handle_->config.real_sn_hook("video", false, 0x55, rr, nullptr);
  });
  ASSERT_EQ(1u, recorder_.notices.size());
  ASSERT_EQ(1u, recorder_.notices[0].entries.size());
  EXPECT_EQ(0x55u, recorder_.notices[0].entries[0].ssrc);
  EXPECT_EQ(5, recorder_.notices[0].entries[0].begin_real_sn);
  EXPECT_EQ(9, recorder_.notices[0].entries[0].end_real_sn);
  EXPECT_EQ(3, recorder_.notices[0].entries[0].recv_real_sn_cnt);
  EXPECT_EQ(0, recorder_.notices[0].need_ack);
  // A control byte is logged as its number, never raw.
  const std::vector<std::string> lines = log.Matching("notify callback real sn ssrc=85");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("notify_need_ack=0"));
  EXPECT_EQ(std::string::npos, lines[0].find('\0'));
}

TEST_F(ZiduCallbackTest, LongTrackIdsAreCutTo127InCodecNotices) {
  struct Row {
    size_t length;
    bool scc;
  };
  rtc::LogCapture log(rtc::LS_INFO);
  OnWorker([&] {
    for (const Row& row : {Row{200, true}, Row{200, false}, Row{127, true}, Row{5, false}}) {
      const std::string track(row.length, 't');
      auto& hook = row.scc ? handle_->config.scc_hook : handle_->config.rcc_hook;
      hook(track, '1', 0x42, handle_->notify_callback.get());
    }
  });
  ASSERT_EQ(4u, recorder_.notices.size());
  const size_t expected_length[] = {127, 127, 127, 5};
  const bool scc[] = {true, false, true, false};
  for (size_t i = 0; i < 4; ++i) {
    const ZiduCbRecorder::Notice& n = recorder_.notices[i];
    EXPECT_EQ(kNotifyEventModifyCodec, n.type);
    EXPECT_EQ(expected_length[i], n.msid.size()) << i;
    EXPECT_EQ(scc[i] ? 1u : 0u, n.scc) << i;
    EXPECT_EQ(scc[i] ? 0u : 1u, n.rcc) << i;
    EXPECT_EQ('1', n.need_ack);
    EXPECT_EQ(0x42u, n.ssrc);
  }
  EXPECT_EQ(2u, log.Count("<ZIDU> notify callback scc ssrc=66 notify_need_ack=1"));
  EXPECT_EQ(2u, log.Count("<ZIDU> notify callback rcc ssrc=66 notify_need_ack=1"));
}

TEST_F(ZiduCallbackTest, NoticesWithoutAFunctionAreNotBuilt) {
  zidu_set_notify_callback(handle_, nullptr, nullptr);
  zidu_set_qos_event_callback(handle_, nullptr, nullptr);
  OnWorker([&] {
    handle_->notify_callback->NotifyCallbackRealSn("video", 0, 1, ThreeItems());
    handle_->notify_callback->NotifyCallbackRcc("t", 0, 1);
    handle_->stat_event_callback->OnStatEvent10(1, 1);
  });
  EXPECT_EQ(0u, recorder_.notice_count());
  EXPECT_EQ(0u, recorder_.event_count());
}

TEST_F(ZiduCallbackTest, StatEventsCarryTheirTypeAndFields) {
  StatEventCallbackImpl& s = *handle_->stat_event_callback;
  webrtc_qos::StatsEventCallback& sent = s;
  OnWorker([&] {
    s.OnFirstFramePubVideo(1, 100);
    s.OnFirstPacketPubVideo(2, 101);
    s.OnFirstPacketSubVideo(3, 30, 31, 102);
    s.OnFirstKeyPacketSubVideo(4, 40, 41, 103);
    s.OnFirstFrameSubVideo(5, 104);
    s.OnFirstPacketPubAudio(6, 105);
    s.OnFirstFramePubAudio(7, 106);
    s.OnFirstPacketSubAudio(8, 80, 107);
    s.OnFirstFrameSubAudio(9, 108);
    s.OnStatEvent9(90, 109);
    s.OnStatEvent10(100, 110);
    // The send streams' reports map onto the publishing events.
    sent.OnFirstVideoPacketSent(11, 111);
    sent.OnFirstAudioFrameSent(12, 112);
  });
  struct Row {
    uint32_t type, ssrc, cost, time, key, value;
  };
  const Row rows[] = {
      {0, 100, 1, 0, 0, 0},    {1, 101, 2, 0, 0, 0},   {2, 102, 3, 30, 31, 0},
      {3, 103, 4, 40, 41, 0},  {4, 104, 5, 0, 0, 0},   {5, 105, 6, 0, 0, 0},
      {6, 106, 7, 0, 0, 0},    {7, 107, 8, 80, 0, 0},  {8, 108, 9, 0, 0, 0},
      {9, 109, 0, 0, 0, 90},   {10, 110, 0, 0, 0, 100}, {1, 111, 11, 0, 0, 0},
      {6, 112, 12, 0, 0, 0},
  };
  ASSERT_EQ(std::size(rows), recorder_.events.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const network_event_t& e = recorder_.events[i];
    EXPECT_EQ(rows[i].type, e.event_type) << i;
    EXPECT_EQ(rows[i].ssrc, e.ssrc) << i;
    EXPECT_EQ(rows[i].cost, e.time_cost_ms) << i;
    EXPECT_EQ(rows[i].time, e.time_ms) << i;
    EXPECT_EQ(rows[i].key, e.key_time_ms) << i;
    EXPECT_EQ(rows[i].value, e.value) << i;
  }
}

TEST_F(ZiduCallbackTest, FirstReceivedPacketsForwardOnlyWithTimes) {
  VideoPacketCallbackImp& p = *handle_->video_packet_callback;
  OnWorker([&] {
    p.OnFirstVideoPacketReceived(1, 0, 0, 7);       // no time: logged only
    p.OnFirstVideoPacketReceived(2, 20, 0, 7);      // forwarded
    p.OnFirstVideoKeyPacketReceived(3, 30, 0, 7);   // no key time
    p.OnFirstVideoKeyPacketReceived(4, 0, 40, 7);   // no time
    p.OnFirstVideoKeyPacketReceived(5, 50, 51, 7);  // forwarded
  });
  ASSERT_EQ(2u, recorder_.events.size());
  EXPECT_EQ(static_cast<uint32_t>(kEventFirstPacketSubVideo), recorder_.events[0].event_type);
  EXPECT_EQ(20u, recorder_.events[0].time_ms);
  EXPECT_EQ(static_cast<uint32_t>(kEventFirstKeyPacketSubVideo), recorder_.events[1].event_type);
  EXPECT_EQ(51u, recorder_.events[1].key_time_ms);
}

struct ZiduCbStrategies {
  std::mutex mu;
  std::vector<webrtc_qos::UpdateStatusResult> statuses;
  std::vector<webrtc_qos::UpdateEventResult> events;
  std::vector<uint32_t> ssrcs;
};

void ZiduCbStatus(void* user, uint32_t ssrc, const webrtc_qos::UpdateStatusResult* r) {
  auto* s = static_cast<ZiduCbStrategies*>(user);
  std::lock_guard<std::mutex> lock(s->mu);
  s->statuses.push_back(*r);
  s->ssrcs.push_back(ssrc);
}

void ZiduCbVideoEvent(void* user, uint32_t ssrc, const webrtc_qos::UpdateEventResult* r) {
  auto* s = static_cast<ZiduCbStrategies*>(user);
  std::lock_guard<std::mutex> lock(s->mu);
  s->events.push_back(*r);
  s->ssrcs.push_back(ssrc);
}

TEST_F(ZiduCallbackTest, VideoStrategiesReachTheirFunctionsAsCopies) {
  ZiduCbStrategies strategies;
  webrtc_qos::UpdateStatusResult status;
  status.ssrc = 5;
  status.bitrate = 640000;
  status.width = 640;
  status.max_qp = 40;
  webrtc_qos::UpdateEventResult event;
  event.ssrc = 5;
  event.key = 1;
  event.ltr_value = 0x1122334455ull;
  // Nothing registered: nothing delivered.
  handle_->video_dynamic_observer->OnVideoStatusStrategy(5, status);
  zidu_set_video_status_callback(handle_, ZiduCbStatus, &strategies);
  zidu_set_video_event_callback(handle_, ZiduCbVideoEvent, &strategies);
  std::thread raiser([&] {
    handle_->video_dynamic_observer->OnVideoStatusStrategy(5, status);
    handle_->video_dynamic_observer->OnVideoEventStrategy(6, event);
  });
  raiser.join();
  status.bitrate = 1;  // the delivered record is a copy
  OnWorker([] {});
  std::lock_guard<std::mutex> lock(strategies.mu);
  ASSERT_EQ(1u, strategies.statuses.size());
  ASSERT_EQ(1u, strategies.events.size());
  EXPECT_EQ(640000u, strategies.statuses[0].bitrate);
  EXPECT_EQ(640, strategies.statuses[0].width);
  EXPECT_EQ(40, strategies.statuses[0].max_qp);
  EXPECT_EQ(1, strategies.events[0].key);
  EXPECT_EQ(0x1122334455ull, strategies.events[0].ltr_value);
  EXPECT_EQ((std::vector<uint32_t>{5, 6}), strategies.ssrcs);
}

TEST(ZiduCallbackLossTest, FractionsGiveAClampedLoss) {
  struct Row {
    uint8_t a, b;
    float loss;
  };
  const Row rows[] = {{64, 64, 0.5f}, {200, 200, 1.0f}, {0, 0, 0.0f},
                      {128, 0, 0.5f}, {255, 255, 1.0f}, {128, 128, 1.0f}, {0, 32, 0.125f}};
  for (const Row& row : rows) {
    EXPECT_FLOAT_EQ(row.loss, NetworkObserver::LossOf(row.a, row.b))
        << int(row.a) << " " << int(row.b);
  }
}

// The network observer writes the change on one thread while the status
// report and a plain reader read it under its lock on two others: every read
// holds the loss and round trip of one and the same write, and a
// ThreadSanitizer build reports any access outside the lock.
TEST_F(ZiduCallbackTest, NetworkChangeIsWrittenUnderItsLock) {
  // Write k: round trip k ms, loss 0.5 when k is odd and 0.125 when even.
  constexpr int kWrites = 2000;
  auto loss_of = [](int64_t rtt) { return rtt == 0 ? 0.0f : rtt % 2 ? 0.5f : 0.125f; };
  std::atomic<int> readers_ready{0};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    while (readers_ready.load() < 2) std::this_thread::yield();
    for (int k = 1; k <= kWrites; ++k) {
      const uint8_t a = k % 2 ? 64 : 0;
      const uint8_t b = k % 2 ? 64 : 32;
      handle_->network_observer->OnNetworkChanged(500000 + k, a, b, false, k, 0);
    }
    writing = false;
  });
  int plain_torn = 0;
  std::thread plain_reader([&] {
    ++readers_ready;
    while (writing.load()) {
      std::lock_guard<std::mutex> lock(handle_->net_change_lock);
      plain_torn += handle_->net_change.loss != loss_of(handle_->net_change.rtt_ms);
    }
  });
  int reports = 0;
  int torn = 0;
  ++readers_ready;
  while (writing.load()) {
    zidu_status_t status;
    zidu_status(handle_, &status);
    torn += status.loss != loss_of(status.rtt_ms);
    ++reports;
  }
  writer.join();
  plain_reader.join();
  EXPECT_EQ(0, torn) << "of " << reports << " reports";
  EXPECT_EQ(0, plain_torn);
  // The last write holds, unless the engine's own controller reported since
  // (a rate, but without traffic no loss and no round trip).
  auto expect_last = [&](uint32_t bitrate, float loss, int64_t rtt) {
    std::lock_guard<std::mutex> lock(handle_->net_change_lock);
    const auto& change = handle_->net_change;
    if (change.rtt_ms == 0 && change.loss == 0 && change.target_bitrate_bps != 0) return;
    EXPECT_EQ(bitrate, change.target_bitrate_bps);
    EXPECT_FLOAT_EQ(loss, change.loss);
    EXPECT_EQ(rtt, change.rtt_ms);
  };
  expect_last(500000u + kWrites, loss_of(kWrites), kWrites);
  // Raised on the worker queue, as the controller's report arrives there.
  OnWorker([&] { handle_->network_observer->OnNetworkChanged(700000, 200, 200, false, 85, 0); });
  expect_last(700000u, 1.0f, 85);
}

// ---- Transport

struct ZiduCbWire {
  std::atomic<bool> accept{true};
  // How long the function takes to refuse a packet, as a slow or busy
  // transport may: the pacer holds the packet out of its queue meanwhile.
  std::atomic<int> refusal_hold_us{0};
  std::atomic<int> rtp_calls{0};
  std::atomic<int> rtcp_calls{0};
  std::mutex mu;
  std::vector<zidu_send_options_t> options;
  std::vector<uint16_t> ids;
  // Of the media packets taken (padding left out).
  std::vector<uint16_t> taken_sequence_numbers;
  size_t taken_bytes = 0;
  // Media packets taken that end a frame (marker set).
  size_t taken_frame_ends = 0;
  // Transport-wide numbers of every packet taken, padding too.
  std::vector<uint16_t> taken_ids;
};

bool ZiduCbSendRtp(void* user, const uint8_t*, size_t length, zidu_send_options_t options,
                   uint16_t packet_id) {
  auto* w = static_cast<ZiduCbWire*>(user);
  ++w->rtp_calls;
  if (!w->accept.load() && w->refusal_hold_us.load() > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(w->refusal_hold_us.load()));
  }
  std::lock_guard<std::mutex> lock(w->mu);
  w->options.push_back(options);
  w->ids.push_back(packet_id);
  const bool accept = w->accept.load();
  if (accept) w->taken_ids.push_back(packet_id);
  if (accept && !options.padding) {
    w->taken_sequence_numbers.push_back(options.sequence_number);
    w->taken_bytes += length;
    if (options.marker) ++w->taken_frame_ends;
  }
  return accept;
}

bool ZiduCbSendRtcp(void* user, const uint8_t*, size_t) {
  auto* w = static_cast<ZiduCbWire*>(user);
  ++w->rtcp_calls;
  return w->accept.load();
}

webrtc_qos::SendSideCongestionControllerBbr& ZiduCbCc(zidu_handle_s* handle) {
  return handle->controller->congestion_controller();
}

TEST_F(ZiduCallbackTest, SentPacketsReachTheCallOnlyWhenHandedOn) {
  const uint8_t packet[20] = {0x80, 96};
  webrtc_qos::PacketOptions options;
  options.packet_id = 7;
  options.marker = true;
  options.payload_type = 96;
  options.sequence_number = 300;
  options.timestamp = 9000;
  options.ssrc = 0x1111;
  // Without a function: true, and the Call hears nothing.
  EXPECT_TRUE(handle_->transport->SendRtp(packet, sizeof packet, options));
  EXPECT_FALSE(ZiduCbCc(handle_).sent_packet_reported());
  EXPECT_FALSE(handle_->transport->SendRtcp(packet, sizeof packet));

  ZiduCbWire wire;
  wire.accept = false;
  zidu_set_send_rtp_callback(handle_, ZiduCbSendRtp, &wire);
  zidu_set_send_rtcp_callback(handle_, ZiduCbSendRtcp, &wire);
  // Refused: false to the sender, and nothing for the Call.
  EXPECT_FALSE(handle_->transport->SendRtp(packet, sizeof packet, options));
  EXPECT_EQ(1, wire.rtp_calls.load());
  EXPECT_FALSE(ZiduCbCc(handle_).sent_packet_reported());
  EXPECT_FALSE(handle_->transport->SendRtcp(packet, sizeof packet));

  wire.accept = true;
  EXPECT_TRUE(handle_->transport->SendRtp(packet, sizeof packet, options));
  EXPECT_TRUE(ZiduCbCc(handle_).sent_packet_reported());
  EXPECT_TRUE(handle_->transport->SendRtcp(packet, sizeof packet));
  EXPECT_EQ(2, wire.rtcp_calls.load());
  std::lock_guard<std::mutex> lock(wire.mu);
  ASSERT_EQ(2u, wire.options.size());
  const zidu_send_options_t& o = wire.options[1];
  EXPECT_EQ(7, o.packet_id);
  EXPECT_EQ(1, o.marker);
  EXPECT_EQ(96, o.payload_type);
  EXPECT_EQ(300, o.sequence_number);
  EXPECT_EQ(9000u, o.timestamp);
  EXPECT_EQ(0x1111u, o.ssrc);
  EXPECT_EQ(7, wire.ids[1]);
}

// Transport number 0xFFFF is a number like any other; a packet without one
// (-1) tells the Call nothing. The function sees 0xFFFF for both.
TEST_F(ZiduCallbackTest, SentPacketNumbered0xFFFFReachesTheCallAndAnUnnumberedOneDoesNot) {
  const uint8_t packet[20] = {0x80, 96};
  ZiduCbWire wire;
  zidu_set_send_rtp_callback(handle_, ZiduCbSendRtp, &wire);
  webrtc_qos::PacketOptions options;
  options.sequence_number = 300;
  options.ssrc = 0x1111;
  options.packet_id = -1;
  EXPECT_TRUE(handle_->transport->SendRtp(packet, sizeof packet, options));
  EXPECT_FALSE(ZiduCbCc(handle_).sent_packet_reported());
  options.packet_id = 0xFFFF;
  EXPECT_TRUE(handle_->transport->SendRtp(packet, sizeof packet, options));
  EXPECT_TRUE(ZiduCbCc(handle_).sent_packet_reported());
  std::lock_guard<std::mutex> lock(wire.mu);
  EXPECT_EQ((std::vector<uint16_t>{0xFFFF, 0xFFFF}), wire.ids);
}

// A packet the function refuses is not sent: the RTP sender counts nothing,
// the Call hears nothing and the pacer offers it again at a later tick with
// the transport-wide number it had. Once the function takes packets again,
// each goes out and counts once, the numbers handed on run without a hole
// and the feedback built from them reports no loss.
TEST_F(ZiduCallbackTest, ARefusedPacketIsOfferedAgainWithItsNumberAndCountsOnceTaken) {
  ZiduCbWire wire;
  zidu_set_send_rtp_callback(handle_, ZiduCbSendRtp, &wire);
  webrtc_qos::SendStreamConfig config;
  config.ssrc = 0x5151;
  config.track_id = "varne_video_camera_large";
  config.engine_config = &handle_->config;
  config.cname = "lumen";
  config.rtp_extensions = {{webrtc_qos::kRtpExtTransportSequenceNumberUri, 5, 0}};
  config.payload_name = "H264";
  config.video_payload_type = 96;
  config.transport = handle_->transport.get();
  config.stats_event_callback = handle_->stat_event_callback.get();
  config.notify_callback = handle_->notify_callback.get();
  config.clock = handle_->clock;
  config.video_max_bitrate_bps = 1500000;
  config.video_min_bitrate_bps = 100000;
  config.width = 1280;
  config.height = 720;
  config.frame_rate = 30;
  webrtc_qos::VideoSendStream* stream = handle_->call->CreateVideoSendStream(config);
  {
    std::lock_guard<std::recursive_mutex> lock(handle_->send_lock);
    handle_->send_video_map[config.ssrc] = stream;
    handle_->send_video_type[config.ssrc] = kZiduStreamCameraLarge;
  }
  handle_->call->SignalChannelNetworkState(webrtc_qos::kMediaVideo, webrtc_qos::kNetworkUp);
  stream->Start();
  webrtc_qos::PacedSender* pacer = ZiduCbCc(handle_).Pacer();
  ASSERT_NE(nullptr, pacer);
  // A key frame of about 25 packets, well inside the start rate's budget of a
  // few ticks.
  const std::vector<uint8_t> frame = webrtc_qos::testing_engine::MakeH264TestFrame(true, 30000);
  auto send_frame = [&](uint32_t timestamp) {
    webrtc_qos::EncodedImage image;
    image._frameType = webrtc_qos::kVideoFrameKey;
    image._timeStamp = timestamp;
    image.capture_time_ms_ = handle_->clock->TimeInMilliseconds();
    image._buffer = frame.data();
    image._length = image._size = frame.size();
    webrtc_qos::CodecSpecificInfo info;
    info.H264.frame_info[3] = true;
    stream->onEncodedFrame(image, &info, nullptr, nullptr);
  };
  auto sent = [stream] {
    webrtc_qos::StreamDataCounters rtp, rtx;
    stream->rtp_rtcp()->GetSendStreamDataCounters(&rtp, &rtx);
    return rtp;
  };
  // A loaded machine may take a while to tick.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The queue is empty, the last packet of each frame sent so far has been
  // taken, and the sender has counted the media packets taken. An empty
  // queue alone does not tell: the pacer takes a packet out of its queue
  // before it offers it, and counts it only once the offer returns.
  auto drain = [&](size_t frames) {
    auto settled = [&] {
      const webrtc_qos::StreamDataCounters c = sent();
      std::lock_guard<std::mutex> lock(wire.mu);
      return wire.taken_frame_ends == frames && pacer->QueueSizePackets() == 0 &&
             c.transmitted.packets - c.padding.packets == wire.taken_sequence_numbers.size();
    };
    while (!settled()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  // A first frame goes out while the function takes packets.
  send_frame(3000);
  drain(1);
  if (HasFatalFailure()) return;
  const webrtc_qos::StreamDataCounters before = sent();
  // The second frame is the same picture, cut into as many packets.
  const size_t frame_packets = before.transmitted.packets - before.padding.packets;
  ASSERT_GE(frame_packets, 20u);

  // Then the function refuses for some ticks, and takes a while to refuse.
  size_t offers_before;
  {
    std::lock_guard<std::mutex> lock(wire.mu);
    wire.accept = false;
    wire.refusal_hold_us = 2000;
    offers_before = wire.options.size();
  }
  send_frame(6000);
  // The queue holds the whole frame: it reads one packet less only while
  // that packet is out for an offer.
  auto queue_holds_the_frame = [&] {
    while (pacer->QueueSizePackets() != frame_packets) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the queue holds " << pacer->QueueSizePackets() << " of the frame's " << frame_packets;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  queue_holds_the_frame();
  if (HasFatalFailure()) return;
  // The offers of the first packet the function refused.
  auto refused_offers = [&] {
    std::lock_guard<std::mutex> lock(wire.mu);
    std::vector<zidu_send_options_t> offers;
    for (size_t i = offers_before; i < wire.options.size(); ++i) {
      if (wire.options[i].padding) continue;
      if (!offers.empty() && wire.options[i].sequence_number != offers.front().sequence_number) continue;
      offers.push_back(wire.options[i]);
    }
    return offers;
  };
  while (refused_offers().size() < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  queue_holds_the_frame();
  if (HasFatalFailure()) return;
  EXPECT_EQ(before.transmitted.packets, sent().transmitted.packets);
  EXPECT_EQ(before.transmitted.media_packet_bytes, sent().transmitted.media_packet_bytes);
  for (const zidu_send_options_t& offer : refused_offers()) {
    EXPECT_EQ(refused_offers().front().packet_id, offer.packet_id) << "an offer took a new number";
  }

  wire.accept = true;
  drain(2);
  if (HasFatalFailure()) return;
  // Media only: the pacer may still send padding until the engine stops.
  const webrtc_qos::StreamDataCounters counts = sent();
  std::vector<uint16_t> ids;
  {
    std::lock_guard<std::mutex> lock(wire.mu);
    std::vector<uint16_t> seqs = wire.taken_sequence_numbers;
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs.end(), std::adjacent_find(seqs.begin(), seqs.end()));
    EXPECT_EQ(seqs.size(), counts.transmitted.packets - counts.padding.packets);
    EXPECT_EQ(wire.taken_bytes, counts.transmitted.media_packet_bytes);
    ids = wire.taken_ids;
  }
  EXPECT_EQ(2 * frame_packets, counts.transmitted.packets - counts.padding.packets);

  // The numbers handed on, each once and without a hole.
  std::vector<uint16_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_FALSE(sorted.empty());
  EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
  std::vector<uint16_t> holes;
  for (size_t i = 1; i < sorted.size(); ++i) {
    for (uint32_t n = sorted[i - 1] + 1u; n < sorted[i]; ++n) holes.push_back(static_cast<uint16_t>(n));
  }
  EXPECT_TRUE(holes.empty()) << holes.size() << " numbers missing between " << sorted.front() << " and "
                             << sorted.back() << ", the first " << holes.front();

  // The receiver's feedback on what arrived, in the order it arrived.
  webrtc_qos::rtcp::TransportFeedback feedback;
  feedback.SetBase(sorted.front(), 1000000);
  feedback.SetFeedbackSequenceNumber(1);
  int64_t arrival_us = 1000000;
  for (uint16_t id : sorted) ASSERT_TRUE(feedback.AddReceivedPacket(id, arrival_us += 1000));
  ZiduCbCc(handle_).OnTransportFeedback(feedback);
  const std::vector<webrtc_qos::SentPacketRecord> records = ZiduCbCc(handle_).GetFeedbackVector();
  EXPECT_EQ(sorted.back() - sorted.front() + 1u, records.size());
  int lost = 0;
  int unknown = 0;
  for (const webrtc_qos::SentPacketRecord& r : records) {
    if (r.arrival_time_ms == -1) ++lost;
    if (r.send_time_ms == -1) ++unknown;
  }
  EXPECT_EQ(0, lost);
  EXPECT_EQ(0, unknown) << "packets the feedback names that the sender never marked sent";

  // The pacer may still send padding until the engine stops, which it must
  // before `wire` goes.
  zidu_destroy(handle_);
  handle_ = nullptr;
}

// A published audio stream, added as the adapter adds it, numbers its
// packets from the same transport-wide sequence as video: an unnumbered
// packet would leave as number 0 and make every feedback start there.
TEST_F(ZiduCallbackTest, AudioPacketsTakeTransportWideNumbers) {
  ZiduCbWire wire;
  zidu_set_send_rtp_callback(handle_, ZiduCbSendRtp, &wire);
  zidu_stream_config_t audio{};
  audio.ssrc = 0x6161;
  audio.is_audio = 1;
  std::snprintf(audio.msid, sizeof audio.msid, "%s", "varne_audio");
  std::snprintf(audio.cname, sizeof audio.cname, "%s", "lumen");
  std::snprintf(audio.codec_name, sizeof audio.codec_name, "%s", "opus");
  audio.payload_type = 111;
  audio.sample_rate = 48000;
  audio.channel_count = 2;
  audio.default_bitrate_bps = 64000;
  audio.min_bitrate_bps = 20000;
  std::snprintf(audio.extensions[0].uri, sizeof audio.extensions[0].uri, "%s",
                webrtc_qos::kRtpExtTransportSequenceNumberUri);
  audio.extensions[0].id = 5;
  audio.extensions[0].valid = 1;
  zidu_update_stream(handle_, &audio, 1, kZiduStreamOpAdd);

  const uint8_t payload[40] = {1, 2, 3};
  for (uint32_t i = 0; i < 5; ++i) {
    zidu_audio_frame_t frame{};
    frame.frame_type = 1;
    frame.rtp_timestamp = 960 * (i + 1);
    frame.payload_type = 111;
    frame.data = payload;
    frame.size = sizeof payload;
    ASSERT_EQ(1, zidu_on_audio_frame(handle_, audio.ssrc, &frame));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto audio_ids = [&] {
    std::vector<int> ids;
    std::lock_guard<std::mutex> lock(wire.mu);
    for (const zidu_send_options_t& o : wire.options) {
      if (o.ssrc == audio.ssrc) ids.push_back(o.packet_id);
    }
    return ids;
  };
  while (audio_ids().size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The five frames, and any padding the pacer sent on the stream.
  std::vector<int> ids = audio_ids();
  ASSERT_GE(ids.size(), 5u);
  for (int id : ids) EXPECT_NE(0xFFFF, id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end()));
  // Sent packets reach the congestion controller, as video's do.
  EXPECT_TRUE(ZiduCbCc(handle_).sent_packet_reported());
  zidu_destroy(handle_);
  handle_ = nullptr;
}

TEST_F(ZiduCallbackTest, EncodedFramesReachTheFrameFunctionWithTheirType) {
  struct Seen {
    uint32_t ssrc = 0;
    int32_t type = -1;
    size_t bytes = 0;
  } seen;
  auto fn = [](void* user, uint32_t ssrc, const zidu_encoded_frame_t* frame) {
    auto* s = static_cast<Seen*>(user);
    s->ssrc = ssrc;
    s->type = frame->frame_type;
    s->bytes = frame->data ? frame->data->size() : 0;
  };
  const uint8_t bytes[6] = {0, 0, 0, 1, 0x65, 1};
  webrtc_qos::EncodedImage image;
  image._buffer = bytes;
  image._length = sizeof bytes;
  image._frameType = 3;
  handle_->encoded_frame_callback->OnEncodedFrame(9, image);  // no function
  EXPECT_EQ(-1, seen.type);
  handle_->encoded_frame_callback->SetFunction(fn, &seen);
  struct Row {
    uint32_t frame_type;
    int32_t expected;
  };
  for (const Row& row : {Row{3, 1}, Row{4, 2}, Row{0, 0}}) {
    image._frameType = row.frame_type;
    handle_->encoded_frame_callback->OnEncodedFrame(9, image);
    EXPECT_EQ(row.expected, seen.type);
    EXPECT_EQ(9u, seen.ssrc);
    EXPECT_EQ(sizeof bytes, seen.bytes);
  }
}

}  // namespace
