// Plugin 12 with a scripted connection and a stepped clock.
#include "publish/rtmp_pusher_plugin.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_packet.h"
#include "foundation/pusher_event_code.h"
#include "publish/testing/fake_clock.h"
#include "publish/testing/fake_connection.h"
#include "publish/testing/plugin_harness.h"

namespace avcore {
namespace {

using testing::FakeClock;
using testing::FakeConnection;
using testing::PluginHarness;

// Checks the publisher plugin's decisions one scenario at a time: state changes, time stamps, send
// order, trimming, reconnects and statistics. PluginRig joins a plugin to a FakeConnection and a
// FakeClock through shared objects, so a scenario can script connect and send results, step the
// time and read back what was sent. Packets enter through h_.Feed, and looping on h_.Idle runs
// further send steps until nothing more goes out. Scenarios run from the parameter table or from a
// TEST of their own, on a new rig either way. Raw stamps count from kT0: with the base at kT0, a
// packet at kT0 + 33000 is sent as 33 ms.
constexpr int64_t kT0 = 1700000000000000LL;  // µs

// Types used here are 5 for a key frame, 1 for another frame and 9 for a configuration packet. Raw
// times are in microseconds, while cts is an offset in milliseconds.
std::shared_ptr<VideoPacket> Video(uint32_t type, int64_t raw_us, int size = 100, int64_t cts = 0) {
  auto p = std::make_shared<VideoPacket>(size);
  memset(p->data, 0, size);
  p->frame_type = type;
  p->pts = raw_us;
  p->dts = raw_us;
  p->cts = cts;
  // Set on key frames alone, so a scenario can check that the flag reaches the connection.
  p->sps_changed = type == 5;
  return p;
}

// Type 6 is audio data and type 10 a configuration packet.
std::shared_ptr<AudioPacket> Audio(uint32_t type, int64_t raw_us, int size = 50) {
  auto p = std::make_shared<AudioPacket>(size);
  memset(p->data, 0, size);
  p->frame_type = type;
  p->pts = raw_us;
  return p;
}

// By default three tries at 1000 ms, an audio lead limit of 300 ms and a video queue that is
// trimmed above 100 packets. Scenarios override single values before calling Make.
PusherInitReq Request(int tries = 3, int interval = 1000) {
  PusherInitReq r;
  r.send_timeout_ms = 3000;
  r.connect_retry_count = tries;
  r.connect_retry_interval_ms = interval;
  r.pts_max_diff = 300;
  r.publisher_values[0] = 10;
  r.publisher_values[1] = 100;
  r.publisher_values[2] = 30;
  r.publisher_values[3] = 30;
  r.monitor_value = 1;
  return r;
}

// Holds one plugin with its scripted surroundings, and the scenarios as methods. A scenario may
// call Make again to start over with an empty send record and a clock back at kT0.
class PluginRig {
 public:
  // With init false the plugin can still publish, but no periodic send task runs, so sends happen
  // just where the scenario feeds or idles.
  void Make(PusherInitReq req = Request(), bool init = true) {
    shared_ = std::make_shared<FakeConnection::Shared>();
    clock_ = std::make_shared<FakeClock>(kT0);
    // The factory captures its own copy of the pointer, so a plugin stays tied to its own record
    // after a later Make replaces shared_. Connections made by one plugin share that record, which
    // is why counts carry on across reconnects.
    auto shared = shared_;
    h_.Attach(std::make_shared<RtmpPusherPlugin>(
        &h_.core, 12, "FMLE/3.0",
        [shared] { return std::unique_ptr<IRtmp>(new FakeConnection(shared)); }, clock_));
    if (init) {
      ASSERT_EQ(h_.plugin->Init(req), 0);
    }
  }
  void Publish() { ASSERT_EQ(h_.plugin->Start("rtmp://127.0.0.1/live/s"), 0); }
  // Gives direct access to the plugin's queues and counters; Make must have run before.
  RtmpPusherContext& ctx() { return *h_.plugin->context(); }

  void StartMapsConnectResults();
  void NonRtmpUrlFailsStart();
  void RequestsInTheWrongStateAreRefused();
  void KeyFrameGateRebaseAndConfigPackets();
  void VideoDecodeTimesStrictlyIncrease();
  void AudioDecodeTimesStrictlyIncrease();
  void BaseIsTheFirstMediaPacketOffered();
  void ConfigVideoPacketKeepsItsRawTimeInTheQueue();
  void QueueNameAndNoFirstFrameEventWithoutAudio();
  void AudioOnlyMode();
  void AudioLeadLimitOrdersSends();
  void LaggingVideoAfterAResetGoesOutInTimeOrder();
  void TrimmingUpToAKeyFrameAndItsEvent();
  void FailedReconnectGivesUp();
  void ReconnectSucceedsAndAsksForAKeyFrame();
  void UploadWindowAndBitrateSamples();
  void SameMicrosecondSendsLeaveOneSample();
  void QueueAndFrameRateHistories();
  void LatencyRecord();
  void SeiRequests();
  void SendTimeoutsBeyondToleranceReportAndTrim();
  void DataOfOtherTypesIsRefused();
  void PacketsRefusedByAFullQueueResumeAtAKeyFrame();
  void PacketTooLongForRtmpIsDroppedAndCounted();
  void TotalSendTimeCountsFromTheFirstMediaPacket();

  PluginHarness h_;
  std::shared_ptr<FakeConnection::Shared> shared_;
  std::shared_ptr<FakeClock> clock_;
};

// Each connect failure comes back from Start as a code and is also raised as the single event. A
// result without a code of its own, here -9, is reported like -4.
void PluginRig::StartMapsConnectResults() {
  struct Case {
    int connect;
    uint32_t code;
  } cases[] = {{-1, 0x30010901}, {-2, 0x30020902}, {-3, 0x30020903}, {-4, 0x30020904}, {-9, 0x30020904}};
  for (const Case& c : cases) {
    // A harness per case, so events and key requests of one case do not count in the next.
    PluginHarness h;
    auto shared = std::make_shared<FakeConnection::Shared>();
    shared->connect_results = {c.connect};
    h.Attach(std::make_shared<RtmpPusherPlugin>(
        &h.core, 12, "x", [shared] { return std::unique_ptr<IRtmp>(new FakeConnection(shared)); },
        std::make_shared<FakeClock>()));
    EXPECT_EQ(static_cast<uint32_t>(h.plugin->Start("rtmp://127.0.0.1/live/s")), c.code);
    EXPECT_EQ(h.Codes(), std::vector<uint64_t>{c.code});
    // The failed start leaves the plugin in state 1.
    EXPECT_EQ(h.plugin->context()->state.load(), 1u);
    EXPECT_EQ(h.encoder->key_requests.load(), 0);
  }
  Make();
  Publish();
  EXPECT_EQ(h_.Codes(), std::vector<uint64_t>{0xF0030901});
  // The request travels through the encoder's task queue, so it has to be waited for.
  EXPECT_TRUE(h_.WaitKeyRequests(1));
  // Whatever the plugin had started is through both queues: one request.
  h_.plugin->GetTaskQueue()->Flush(true, true);
  h_.encoder->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ(h_.encoder->key_requests.load(), 1);
  EXPECT_TRUE(h_.plugin->connected());
  h_.ClearEvents();
  // A second Start while publishing is refused by its return value alone, without an event.
  EXPECT_EQ(static_cast<uint32_t>(h_.plugin->Start("rtmp://127.0.0.1/live/s")), 0x30020901u);
  EXPECT_TRUE(h_.Codes().empty());
}

void PluginRig::NonRtmpUrlFailsStart() {
  Make();
  EXPECT_EQ(static_cast<uint32_t>(h_.plugin->Start("http://127.0.0.1/live/s")), 0x30020903u);
  EXPECT_EQ(h_.Codes(), std::vector<uint64_t>{0x30020903});
  // The scheme is checked before any connection is tried, so no URL reached the fake. The code is
  // the one that connect result -3 gives.
  EXPECT_TRUE(shared_->urls.empty());
}

// Walks through the life of a plugin and tries the calls that do not fit: Reset needs a running
// publication, Uninit an earlier Init.
void PluginRig::RequestsInTheWrongStateAreRefused() {
  Make(Request(), false);
  EXPECT_EQ(static_cast<uint32_t>(h_.plugin->Reset()), 0x30020901u);
  EXPECT_EQ(static_cast<uint32_t>(h_.plugin->Uninit()), 0x30020901u);
  PusherInitReq req = Request();
  ASSERT_EQ(h_.plugin->Init(req), 0);
  // Init alone is not enough for Reset; there must have been a Start.
  EXPECT_EQ(static_cast<uint32_t>(h_.plugin->Reset()), 0x30020901u);
  Publish();
  EXPECT_EQ(h_.plugin->Reset(), 0);
  EXPECT_EQ(ctx().state.load(), 7u);
  // After the first Reset the state is 7, from which Uninit is accepted but another Reset is not.
  EXPECT_EQ(static_cast<uint32_t>(h_.plugin->Reset()), 0x30020901u);
  EXPECT_EQ(h_.plugin->Uninit(), 0);
  EXPECT_EQ(static_cast<uint32_t>(h_.plugin->Uninit()), 0x30020901u);
  // The refused calls raised no further event of this kind.
  EXPECT_EQ(h_.Count(0xF0030902), 1);
  // Packets are refused unless publishing.
  h_.Feed(Video(5, kT0));
  EXPECT_EQ(ctx().video_queue.size(), 0u);
}

void PluginRig::KeyFrameGateRebaseAndConfigPackets() {
  Make(Request(), false);  // no Init: no periodic send task to reorder the sends
  Publish();
  h_.Feed(Audio(10, kT0 - 5000));             // config: queued and sent, raw time
  h_.Feed(Audio(6, kT0));                     // sets the base, dropped: no key frame yet
  h_.Feed(Video(1, kT0 + 10000));             // dropped
  h_.Feed(Video(9, kT0 + 15000));             // config: raw time, removed unsent
  h_.Feed(Video(5, kT0 + 100000));            // opens both queues
  h_.Feed(Audio(6, kT0 + 120500));
  h_.Feed(Audio(6, kT0 - 500));               // audio before the base: dropped, not 0
  h_.Feed(Video(1, kT0 - 900000));            // before the base and the last frame: just after it
  while (h_.Idle()) {
  }
  // A configuration packet runs no send step, so each send trails by one.
  auto sent = shared_->Sent();
  // Eight packets went in. Two audio packets and one video frame were dropped, which leaves five.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].kind, 'a');
  EXPECT_EQ(sent[0].type, 10u);
  EXPECT_EQ(sent[0].ts, kT0 - 5000);
  EXPECT_EQ(sent[1].type, 9u);  // handed on (the H.264 send discards it)
  EXPECT_EQ(sent[1].ts, kT0 + 15000);
  // Media in time order until both kinds went out.
  EXPECT_EQ(sent[2].type, 5u);
  EXPECT_EQ(sent[2].ts, 100);
  EXPECT_TRUE(sent[2].sps_changed);
  EXPECT_EQ(sent[3].kind, 'v');
  // Its raw time lies 900 ms before the base, so it takes the last frame's 100 ms plus one.
  EXPECT_EQ(sent[3].ts, 101);
  EXPECT_EQ(sent[4].kind, 'a');
  // 120500 µs after the base, cut to whole milliseconds.
  EXPECT_EQ(sent[4].ts, 120);
  // The audio before the key frame and the audio from before the base.
  EXPECT_EQ(ctx().audio_dropped.load(), 2);
  EXPECT_EQ(ctx().video_dropped.load(), 1);
}

void PluginRig::VideoDecodeTimesStrictlyIncrease() {
  Make(Request(), false);
  Publish();
  // Sets the base at kT0 and is then dropped, as no key frame has come yet.
  h_.Feed(Audio(6, kT0));
  h_.Feed(Video(5, kT0));
  h_.Feed(Video(1, kT0 + 40000, 100, 80));
  h_.Feed(Video(1, kT0 + 40400, 100, 80));  // same millisecond: one later, shown at the same time
  h_.Feed(Video(1, kT0 + 20000, 100, 0));   // behind: one later, no negative offset
  h_.Feed(Video(1, kT0 + 80000, 100, 40));
  h_.Feed(Audio(6, kT0 + 200000));
  while (h_.Idle()) {
  }
  std::vector<std::pair<int64_t, int64_t>> video;
  for (const auto& p : shared_->Sent())
    if (p.kind == 'v') video.push_back({p.ts, p.cts});
  // The frame at 40.4 ms would repeat 40, so it moves to 41 and its offset shrinks from 80 to 79:
  // it is still shown at 120 ms. The one at 20 ms moves to 42, where its offset would be -22 and
  // is held at 0.
  EXPECT_EQ(video, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {40, 80}, {41, 79}, {42, 0}, {80, 40}}));
}

// Audio blocks stamped after a capture stall can share a millisecond or
// come out of order: each goes one millisecond after the last.
void PluginRig::AudioDecodeTimesStrictlyIncrease() {
  Make(Request(), false);
  Publish();
  h_.Feed(Video(5, kT0));
  h_.Feed(Audio(6, kT0 + 10000));
  h_.Feed(Audio(6, kT0 + 10400));  // same millisecond
  h_.Feed(Audio(6, kT0 + 5000));   // behind
  h_.Feed(Audio(6, kT0 + 31000));
  h_.Feed(Video(1, kT0 + 200000));
  while (h_.Idle()) {
  }
  std::vector<int64_t> audio;
  for (const auto& p : shared_->Sent())
    if (p.kind == 'a') audio.push_back(p.ts);
  // 10.4 ms becomes 11 because 10 is taken, 5 ms becomes 12, and 31 ms is already later than the
  // last and stays.
  EXPECT_EQ(audio, (std::vector<int64_t>{10, 11, 12, 31}));
}

// The stream's base time is the raw time of the first audio or video packet
// offered while publishing that is not a configuration packet, whether it is
// then queued or dropped while waiting for a key frame, unless the key frame
// that opens the stream was captured before it (a lagging encoder): the base
// moves back to that frame. A new publishing session takes a new base.
void PluginRig::BaseIsTheFirstMediaPacketOffered() {
  // One packet to feed, its time given relative to the start of the session.
  struct Fed {
    bool video;
    uint32_t type;
    int64_t offset_us;
  };
  // In the lagging case the audio at 0 sets the base, then the key frame at -1700 ms moves it
  // back. The audio at 21 ms therefore goes out as 1721 and the frame at -1650 ms as 50, while the
  // audio at -1800 ms lies before the new base and is dropped.
  struct Case {
    const char* name;
    std::vector<Fed> fed;
    std::vector<std::pair<char, int64_t>> sent;  // media packets: kind, ms; audio first
  } cases[] = {
      {"audio first, dropped before the key frame",
       {{false, 6, 0}, {true, 5, 47000}, {false, 6, 60000}},
       {{'a', 60}, {'v', 47}}},
      {"other video first, dropped",
       {{true, 1, 0}, {false, 6, 10000}, {true, 5, 18000}, {false, 6, 30000}},
       {{'a', 30}, {'v', 18}}},
      {"key frame first",
       {{true, 5, 0}, {false, 6, 5000}},
       {{'a', 5}, {'v', 0}}},
      {"lagging key frame captured before the first packet",
       {{false, 6, 0}, {true, 5, -1700000}, {false, 6, 21000}, {true, 1, -1650000},
        {false, 6, -1800000}},
       {{'a', 1721}, {'v', 0}, {'v', 50}}},
      {"configuration packets set nothing",
       {{false, 10, -1000000}, {true, 9, -900000}, {true, 5, 0}, {false, 6, 21000}},
       {{'a', 21}, {'v', 0}}},
  };
  // In send order each kind; the order between the kinds is the send loop's.
  auto media = [&] {
    std::vector<std::pair<char, int64_t>> out;
    for (const auto& p : shared_->Sent()) {
      // Bit 8 is set in the configuration types 9 and 10 and clear in 1, 5 and 6. Configuration
      // packets carry raw times and would not fit the comparison.
      if (!(p.type & 8)) out.emplace_back(p.kind, p.ts);
    }
    // Sorted by kind alone; a stable sort keeps the send order within each kind, so a wrong order
    // of times still shows.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  };
  // Drains the send queue before returning, so that media() sees the whole case.
  auto feed = [&](const std::vector<Fed>& fed, int64_t start) {
    for (const Fed& f : fed) {
      if (f.video) {
        h_.Feed(Video(f.type, start + f.offset_us));
      } else {
        h_.Feed(Audio(f.type, start + f.offset_us));
      }
    }
    while (h_.Idle()) {
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(Request(), false);
    Publish();
    feed(c.fed, kT0);
    EXPECT_EQ(media(), c.sent);
  }
  // Stopped and started again: the first packet of the new session.
  Make(Request(), false);
  Publish();
  feed({{true, 5, 0}, {false, 6, 5000}}, kT0);
  ASSERT_EQ(h_.plugin->Reset(), 0);
  Publish();
  // The audio at 0 is dropped but sets the new base, so the key frame goes out as 100 and not as a
  // time counted from the first session.
  feed({{false, 6, 0}, {true, 5, 100000}}, kT0 + 60000000);
  // The record was not cleared: the first two entries come from the first session.
  EXPECT_EQ(media(), (std::vector<std::pair<char, int64_t>>{{'a', 5}, {'v', 0}, {'v', 100}}));
}

// With the connection down the packets stay in the queue, where their stored times can be read.
void PluginRig::ConfigVideoPacketKeepsItsRawTimeInTheQueue() {
  Make(Request(0));
  Publish();
  shared_->connected = false;  // tries 0: nothing is sent or reconnected
  h_.Feed(Video(5, kT0));
  h_.Feed(Video(9, kT0 + 5000));
  ASSERT_EQ(ctx().video_queue.size(), 2u);
  // Still the raw microsecond time; media packets are stored relative to the base, in
  // milliseconds.
  EXPECT_EQ(ctx().video_queue.back()->pts, kT0 + 5000);
  EXPECT_FALSE(h_.Idle());
  EXPECT_EQ(shared_->connects, 1u);  // the send step never reconnects
  EXPECT_EQ(h_.plugin->Reconnect(""), 0);  // while Reconnect makes one attempt
  EXPECT_EQ(shared_->connects, 2u);
}

void PluginRig::QueueNameAndNoFirstFrameEventWithoutAudio() {
  Make();
  // The number in the name is the plugin id given to the constructor.
  EXPECT_EQ(h_.plugin->GetTaskQueue()->name(), "RtmpPusher12_tid");
  Publish();
  h_.Feed(Video(5, kT0));
  for (int i = 1; i < 10; ++i) h_.Feed(Video(1, kT0 + i * 33000));
  // No idle loop is needed, as each of these feeds also led to a send.
  EXPECT_EQ(shared_->Sent().size(), 10u);
  // Video alone does not complete the first-frame report.
  EXPECT_EQ(h_.Count(0xF0030908), 0);
}

// In this mode the key frame is not sent, and audio goes out without waiting for one.
void PluginRig::AudioOnlyMode() {
  PusherInitReq req = Request();
  req.audio_only = true;
  Make(req);
  Publish();
  h_.Feed(Video(5, kT0));
  h_.Feed(Audio(6, kT0 + 1000));
  h_.Feed(Audio(6, kT0 + 22000));
  auto sent = shared_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, 'a');
  auto events = h_.Events();
  ASSERT_EQ(events.back().code, 0xF0030908u);
  // The second value is 0, as no video was sent.
  EXPECT_EQ(events.back().p[1], 0u);
}

void PluginRig::AudioLeadLimitOrdersSends() {
  Make();
  Publish();
  // Failing sends hold everything back, so that the order is decided with both queues filled.
  shared_->send_ok = false;
  h_.Feed(Video(5, kT0));
  for (int i = 1; i < 30; ++i) h_.Feed(Video(1, kT0 + i * 33000));
  for (int i = 0; i < 45; ++i) h_.Feed(Audio(6, kT0 + i * 21000));
  // Expected order: audio while last audio - last video < 300 ms.
  std::vector<char> expect;
  // Both start unset and so compare as equal, which lets the first audio packet go ahead.
  int64_t la = kRtmpUnset, lv = kRtmpUnset;
  size_t ai = 0, vi = 0;
  while (ai < 45 || vi < 30) {
    // A kind that has run out leaves the rest to the other. With the last video at 0, audio at 294
    // still lets 315 follow; then 315 is over the limit and video 33 goes, which brings the lead
    // down to 282.
    bool audio = vi == 30 ? true : ai == 45 ? false : la - lv < 300;
    if (audio) {
      la = ai++ * 21;
    } else {
      lv = vi++ * 33;
    }
    expect.push_back(audio ? 'a' : 'v');
  }
  shared_->send_ok = true;
  while (h_.Idle()) {
  }
  std::vector<char> got;
  for (auto& s : shared_->Sent()) got.push_back(s.kind);
  EXPECT_EQ(got, expect);
}

// After a reset the encoder lags 1.4 s behind the microphone: its key frame
// moves the base back, and the audio queued meanwhile is far ahead. Nothing
// may go out behind something sent more than the lead limit later.
void PluginRig::LaggingVideoAfterAResetGoesOutInTimeOrder() {
  Make();
  Publish();
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    if (session == 1) {
      ASSERT_EQ(h_.plugin->Reset(), 0);
      Publish();
      std::lock_guard<std::mutex> lock(shared_->mutex);
      // Cleared under the record's mutex, so that the counts below cover the second session alone.
      shared_->sent.clear();
    }
    const int64_t t0 = kT0 + session * 60000000;
    shared_->send_ok = false;
    h_.Feed(Audio(6, t0 + 1400000));  // sets the base, dropped before the key frame
    // Moves the base back to t0. The audio queued next starts at 1421 ms, while the video beside
    // it starts at 33 ms.
    h_.Feed(Video(5, t0));
    // The 61 video frames stay below the queue limit of 100, so trimming cannot change the counts.
    for (int i = 1; i <= 60; ++i) {
      h_.Feed(Audio(6, t0 + 1400000 + i * 21000));
      h_.Feed(Video(1, t0 + i * 33000));
    }
    shared_->send_ok = true;
    while (h_.Idle()) {
    }
    int64_t latest = 0;
    int audio = 0, video = 0;
    for (const auto& p : shared_->Sent()) {
      if (p.type & 8) continue;
      // Compared with the latest time sent so far, not with the previous packet, so small steps
      // backwards cannot add up unseen.
      EXPECT_GE(p.ts, latest - 300) << p.kind << " after " << latest;
      latest = std::max(latest, p.ts);
      (p.kind == 'a' ? audio : video)++;
    }
    // The first audio packet was dropped, which leaves the 60 from the loop; video has these 60
    // and the key frame.
    EXPECT_EQ(audio, 60);
    EXPECT_EQ(video, 61);
  }
}

void PluginRig::TrimmingUpToAKeyFrameAndItsEvent() {
  PusherInitReq req = Request(0);
  req.publisher_values[1] = 10;  // limit
  req.publisher_values[2] = 4;   // floor
  Make(req);
  Publish();
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected);
    shared_->connected = connected;
    shared_->send_ok = false;
    h_.ClearEvents();
    // Closes the gate again, so that both passes begin by waiting for a key frame.
    ctx().waiting_key = true;
    h_.Feed(Video(5, kT0));
    for (int i = 0; i < 12; ++i) h_.Feed(Audio(6, kT0 + i * 21000));
    for (int i = 1; i < 11; ++i) h_.Feed(Video(i == 7 ? 5 : 1, kT0 + i * 33000));  // trims
    // The eleventh frame exceeds the limit of 10. Everything before the second key frame, number
    // 7, is removed, and frames 7 to 10 remain.
    ASSERT_EQ(ctx().video_queue.size(), 4u);
    EXPECT_EQ(ctx().video_queue.front()->frame_type, 5u);
    // Audio is cut along with the video. In the first pass, of the packets at 0 to 231 ms, those
    // at 210 and 231 are the ones late enough to stay.
    for (auto& a : ctx().audio_queue) EXPECT_GE(a->pts, 6 * 33);
    int events = h_.Count(0xF0030907);
    // Trimming happens in both passes but is reported just while connected.
    EXPECT_EQ(events, connected ? 1 : 0);
    if (connected) {
      auto e = h_.Events().back();
      // The four values are the video and the audio queue length, each before and after: 11 to 4,
      // and 12 to what is left.
      EXPECT_EQ(e.p[0], 11u);
      EXPECT_EQ(e.p[1], 4u);
      EXPECT_EQ(e.p[2], 12u);
      EXPECT_EQ(e.p[3], ctx().audio_queue.size());
    }
    ctx().video_queue.clear();
    ctx().audio_queue.clear();
  }
  // No video left: every audio packet goes too.
  shared_->connected = false;
  ctx().waiting_key = true;
  h_.Feed(Video(5, kT0));
  h_.Feed(Audio(6, kT0 + 500000));
  // With no second key frame in the queue there is no place to resume, so all the video goes, and
  // even the audio at 500 ms with it.
  for (int i = 1; i < 11; ++i) h_.Feed(Video(1, kT0 + i * 33000));
  EXPECT_TRUE(ctx().video_queue.empty());
  EXPECT_TRUE(ctx().audio_queue.empty());
  // Later frames would refer to removed ones, so the plugin waits for a key frame again.
  EXPECT_TRUE(ctx().waiting_key);
}

void PluginRig::FailedReconnectGivesUp() {
  // Interval 500: each attempt waits 1 s, while the budget is 3 x 500 ms.
  Make(Request(3, 500));
  Publish();
  shared_->connect_results = {0, -3};
  h_.Feed(Video(5, kT0));
  h_.ClearEvents();
  shared_->connected = false;
  // Feeding this frame runs a send step that finds the connection down, and the whole reconnect
  // happens inside it.
  h_.Feed(Video(1, kT0 + 33000));
  EXPECT_EQ(h_.Codes(), (std::vector<uint64_t>{0xF003090A, 0xF0030905, 0x30020906}));
  EXPECT_EQ(h_.Events()[0].p[1], 0xFFFFFFFFu);
  // One connect by Start and two by the reconnect.
  EXPECT_EQ(shared_->connects, 3u);
  EXPECT_EQ(clock_->waited_ms(), 2000);  // two attempts: 2000 ms > 1500 ms budget
  // The budget counts as used up although two attempts were made, and this is what keeps later
  // send steps from trying again.
  EXPECT_EQ(ctx().retry_spent, 3);
  h_.Idle();
  h_.Idle();
  // Two more send steps brought no further connect.
  EXPECT_EQ(shared_->connects, 3u);
  EXPECT_EQ(ctx().link_losses.load(), 1);
}

void PluginRig::ReconnectSucceedsAndAsksForAKeyFrame() {
  Make(Request(3, 1000));
  Publish();
  ASSERT_TRUE(h_.WaitKeyRequests(1));
  h_.Feed(Video(5, kT0));
  h_.ClearEvents();
  shared_->connected = false;
  // The reconnect runs within this feed, so its events can be checked right after it.
  h_.Feed(Video(1, kT0 + 33000));
  EXPECT_EQ(h_.Codes(), (std::vector<uint64_t>{0xF003090A, 0xF0030905, 0xF0030906}));
  EXPECT_TRUE(h_.WaitKeyRequests(2));
  // Frames queued for the old connection are discarded, since the new stream must open with a key
  // frame.
  EXPECT_TRUE(ctx().video_queue.empty());
  EXPECT_TRUE(ctx().waiting_key);
  // With the base unset, the first media packet after the reconnect gives a new one.
  EXPECT_EQ(ctx().base_ts, kRtmpUnset);
}

void PluginRig::UploadWindowAndBitrateSamples() {
  Make();
  Publish();
  h_.Feed(Video(5, kT0, 1000));
  clock_->AdvanceMs(500);
  h_.Feed(Video(1, kT0 + 500000, 500));
  // 1500 bytes in 500 ms are 24000 bit/s; bytes times 8000 over milliseconds gives bits per
  // second.
  EXPECT_EQ(h_.plugin->GetVideoUploadBitrate(), 1500 * 8000 / 500);
  clock_->AdvanceMs(700);
  h_.Feed(Video(1, kT0 + 1200000, 300));  // closes the window, not counted
  // 1200 ms have passed since the window opened, so 1500 bytes now make 10000 bit/s.
  EXPECT_EQ(h_.plugin->GetVideoUploadBitrate(), 1500 * 8000 / 1200);
  // One microsecond more than a second without a send, after which the rate reads 0.
  clock_->AdvanceUs(1000001);
  EXPECT_EQ(h_.plugin->GetVideoUploadBitrate(), 0);

  // Samples: cumulative bytes in 64 bits across 2^31.
  h_.plugin->ResetStatisticsInfo();
  auto big = [&](int32_t size) {
    auto p = Video(1, kT0, 16);
    p->size = size;  // the fake connection does not read the payload
    h_.Feed(p);
  };
  big(2000000000);
  EXPECT_EQ(h_.plugin->GetLatestVideoBitRate(1000000), -1);  // one sample
  clock_->AdvanceMs(1000);
  big(100000000);
  clock_->AdvanceMs(1000);
  big(100000000);
  // The total goes from 2,000,000,000 to 2,200,000,000 bytes and passes 2^31 on the way:
  // 200,000,000 bytes in 2 s are 800,000,000 bit/s.
  EXPECT_EQ(h_.plugin->GetLatestVideoBitRate(2000000), 800000000);
  EXPECT_EQ(h_.plugin->GetLatestVideoBitRate(500000), 0);
  // No sample is 3 s old, and a span the history does not cover gives -1 rather than a rate over a
  // shorter one.
  EXPECT_EQ(h_.plugin->GetLatestVideoBitRate(3000000), -1);
  clock_->AdvanceMs(20500);
  big(1000);
  EXPECT_EQ(h_.plugin->GetLatestVideoBitRate(21000000), -1);  // older samples left the window
}

void PluginRig::SameMicrosecondSendsLeaveOneSample() {
  Make();
  Publish();
  h_.Feed(Video(5, kT0, 100));
  h_.Feed(Audio(6, kT0 + 1000, 400));
  h_.Feed(Audio(6, kT0 + 2000, 600));  // same fake microsecond
  clock_->AdvanceMs(1000);
  h_.Feed(Audio(6, kT0 + 3000, 1000));
  // Both early audio packets fall on one instant, so the sample there must hold their total of
  // 1000 bytes. The rate is then (2000 - 1000) x 8 over one second; measured from a leftover
  // 400-byte sample it would be 12800.
  EXPECT_EQ(h_.plugin->GetLatestAudioBitRate(1000000), 1000 * 8);
}

void PluginRig::QueueAndFrameRateHistories() {
  Make();
  Publish();
  // Without a sample the histories are empty lists, not empty strings.
  EXPECT_EQ(h_.plugin->GetVideoQueueHistory(), "[]");
  EXPECT_EQ(h_.plugin->GetAudioQueueHistory(), "[]");
  EXPECT_EQ(h_.plugin->GetVideoUploadFpsHistory(), "[]");
  shared_->send_ok = false;
  h_.Feed(Video(5, kT0));  // notes the time
  h_.Feed(Video(1, kT0 + 1));
  h_.Feed(Video(1, kT0 + 2));
  // A new value is noted when a second has passed since the last one, and it leaves out the packet
  // just being added.
  clock_->AdvanceMs(1000);
  h_.Feed(Video(1, kT0 + 3));  // 4 queued: 3
  shared_->send_ok = true;
  while (h_.Idle()) {
  }
  clock_->AdvanceMs(1000);
  h_.Feed(Video(1, kT0 + 4));  // 1 queued: 0
  shared_->send_ok = false;
  for (int i = 0; i < 5; ++i) h_.Feed(Video(1, kT0 + 5 + i));
  clock_->AdvanceMs(1000);
  h_.Feed(Video(1, kT0 + 10));  // 6 queued: 5
  EXPECT_EQ(h_.plugin->GetVideoQueueHistory(), "[3,0,5]");
  // Audio is sampled at the same moments as video, so it has three entries although no audio was
  // fed.
  EXPECT_EQ(h_.plugin->GetAudioQueueHistory(), "[0,0,0]");
  for (int i = 0; i < 12; ++i) {
    clock_->AdvanceMs(1000);
    h_.Feed(Video(1, kT0 + 20 + i));
  }
  std::string h = h_.plugin->GetVideoQueueHistory();
  // Nine commas mean ten values: 15 were noted by now, and the oldest five were pushed out.
  EXPECT_EQ(std::count(h.begin(), h.end(), ','), 9);
  std::string f = h_.plugin->GetVideoUploadFpsHistory();
  EXPECT_EQ(std::count(f.begin(), f.end(), ','), 9);
}

void PluginRig::LatencyRecord() {
  // Times are in milliseconds on a scale where the packet is fed at 1050. The first row gives 1010
  // - 1000 = 10 up to the encoder's input, the encode cost of 15, 1050 - 1030 = 20 after the
  // output, and their sum of 45.
  struct Case {
    int64_t pts_ms, render_begin_ms, input_ms, output_ms, cost_ms;
    // The second row has no pts, so render begin is used: 1010 - 1005 = 5. In the third the start
    // lies after the input, which counts as 0, and without a positive cost the encode time is
    // output minus input, 20. The fourth has neither start time and gets 0.
    uint32_t expect[4];
  } cases[] = {
      {1000, 0, 1010, 1030, 15, {10, 15, 20, 45}},
      {0, 1005, 1010, 1030, 15, {5, 15, 20, 40}},
      {1020, 1015, 1010, 1030, 0, {0, 20, 20, 40}},
      {-1, -1, 1010, 1040, -3, {0, 30, 10, 40}},
  };
  Make();
  Publish();
  for (const Case& c : cases) {
    auto p = Video(5, kT0);
    p->pts_ms = c.pts_ms;
    p->render_begin_ms = c.render_begin_ms;
    p->encode_input_ms = c.input_ms;
    p->output_ms = c.output_ms;
    p->encode_cost_ms = c.cost_ms;
    const int64_t now_ms = clock_->NowMs();
    // Values of 0 or less mean "not set" and are not shifted, as adding the clock would turn them
    // into valid times.
    p->pts_ms += c.pts_ms > 0 ? now_ms - 1050 : 0;
    p->render_begin_ms += c.render_begin_ms > 0 ? now_ms - 1050 : 0;
    p->encode_input_ms += now_ms - 1050;
    p->output_ms += now_ms - 1050;
    h_.Feed(p);
    uint32_t v[4];
    h_.plugin->GetVideoLatencyInfo(&v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(std::vector<uint32_t>(v, v + 4), std::vector<uint32_t>(c.expect, c.expect + 4));
  }
}

void PluginRig::SeiRequests() {
  Make();
  // A stack buffer works here because a refused request leaves the buffer with the caller.
  uint8_t on_stack[4] = {1, 2, 3, 4};
  EXPECT_EQ(static_cast<uint32_t>(h_.plugin->PusherAddSeiInfoReq(on_stack, 4, 1, 0, false, false)),
            0x30020901u);  // not publishing: the caller keeps the buffer
  Publish();
  // An accepted request takes the buffer over, so it comes from malloc and is not freed here.
  auto* copy = static_cast<uint8_t*>(malloc(4));
  EXPECT_EQ(h_.plugin->PusherAddSeiInfoReq(copy, 4, 1, 0, false, false), 0);
  EXPECT_EQ(h_.Count(0xF0030909), 1);
  copy = static_cast<uint8_t*>(malloc(4));
  EXPECT_EQ(h_.plugin->PusherAddSeiInfoReq(copy, 4, 1, 0, false, true), 0);
  EXPECT_EQ(h_.Count(0xF0030909), 1);  // delay information: no callback
}

void PluginRig::SendTimeoutsBeyondToleranceReportAndTrim() {
  PusherInitReq req = Request();
  // Two timeouts in a row are tolerated; the third raises the event.
  req.publisher_values[0] = 2;
  Make(req);
  Publish();
  ASSERT_NE(shared_->timeout_cb, nullptr);
  // Calls the registered callback directly, as the connection would after a send that timed out.
  for (int i = 0; i < 3; ++i) shared_->timeout_cb(3000, shared_->timeout_ctx);
  EXPECT_EQ(h_.Count(0x30020907), 1);
  const int passes = ctx().trimming_passes;
  h_.Idle();
  // The trimming is not done in the callback but in the next send step, which also sets the count
  // back to 0.
  EXPECT_EQ(ctx().trimming_passes, passes + 1);
  EXPECT_EQ(ctx().consecutive_timeouts, 0);
}

void PluginRig::DataOfOtherTypesIsRefused() {
  Make();
  Publish();
  int rc = 0;
  // DataProcess is run on the plugin's own queue, as for posted packets, and the call has finished
  // before rc is read.
  h_.plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    rc = h_.plugin->DataProcess(std::make_shared<PluginData>(kPluginDataRawVideo), nullptr);
  });
  EXPECT_EQ(rc, -2);
  h_.plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { rc = h_.plugin->DataProcess(nullptr, nullptr); });
  EXPECT_EQ(rc, -2);
}


// Every edge case of the publisher plugin, one row each.
// While the plugin's thread is held (a reconnect, a slow send), data tasks
// beyond the queue's capacity are refused. The frames after that hole must
// not reach the server before the next key frame.
void PluginRig::PacketsRefusedByAFullQueueResumeAtAKeyFrame() {
  Make(Request(), false);
  Publish();
  ctx().video_queue_limit = 1000;  // no trimming of the plugin's own queue
  auto q = h_.plugin->GetTaskQueue();
  // Frames are numbered over the whole scenario, with key frames at 0, 100, 200 and 350. The
  // result is nonzero when the queue refuses the task.
  auto post = [&](int n) {
    const bool key = n == 0 || n == 100 || n == 200 || n == 350;
    return q->PostTask(std::make_shared<DataCoreTask>(
        RTC_FROM_HERE, h_.plugin, Video(key ? 5 : 1, kT0 + n * 33000), nullptr));
  };
  // Polls for up to 500 x 2 ms = 1 s. The ASSERT leaves just this lambda, so the scenario itself
  // would go on.
  auto wait_drained = [&] {
    for (int i = 0; i < 500 && q->GetDataSize() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(q->GetDataSize(), 0);
  };
  // One promise tells that the plugin's thread is occupied, the other lets it go. Without the
  // first, posting could begin while packets are still being taken from the queue, and the number
  // refused would vary.
  std::promise<void> held, release;
  std::thread holder([&] {
    q->InvokeInternal(RTC_FROM_HERE, [&] {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  int refused = 0;
  for (int n = 0; n < 300; ++n) refused += post(n) != 0;
  // With the thread held nothing is taken out, so what exceeds the capacity is refused.
  EXPECT_EQ(refused, 300 - SerialTaskQueue::kDataCapacity);
  release.set_value();
  holder.join();
  wait_drained();
  for (int n = 300; n < 420; ++n) post(n);
  wait_drained();
  while (h_.Idle()) {
  }
  auto sent = shared_->Sent();
  // Frames 300 to 349 are accepted by the queue but come after the hole without a key frame, so
  // sending resumes at 350: 420 - 350 = 70.
  ASSERT_EQ(sent.size(), 70u);  // 350 and on; all before may border the hole
  EXPECT_EQ(sent.front().type, 5u);
  // Even steps of 33 ms show that no frame is missing after the key frame.
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].ts - sent[i - 1].ts, 33) << i;
  // After that the count is current: nothing more is discarded.
  post(420);
  wait_drained();
  while (h_.Idle()) {
  }
  EXPECT_EQ(shared_->Sent().size(), 71u);
}

void PluginRig::TotalSendTimeCountsFromTheFirstMediaPacket() {
  Make(Request(), false);
  Publish();
  h_.Feed(Audio(10, kT0 - 5000));  // AAC configuration with its raw microsecond time
  h_.Feed(Video(9, kT0 + 1000));   // video configuration, raw time as well
  h_.Feed(Video(5, kT0));
  h_.Feed(Audio(6, kT0 + 20000));  // sent ahead of the key frame
  h_.Feed(Video(1, kT0 + 1500000));
  h_.Feed(Audio(6, kT0 + 1520000));
  h_.Feed(Video(1, kT0 + 2000000));
  while (h_.Idle()) {
  }
  ASSERT_GE(shared_->Sent().size(), 6u);
  // From the first media packet at 0 to the last at 2000 ms. The configuration packets went out
  // first with raw times near kT0, and including them would ruin the difference.
  EXPECT_EQ(h_.plugin->GetStatistics().total_send_time_ms, 2000);
}

// One test case per scenario.
struct Scenario {
  // Also becomes part of the test's name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  void (PluginRig::*run)();
};

// Test names and messages show the scenario by its name.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Turns each table row into a test of its own, so one failing scenario does not stop the others.
class RtmpPusherPluginScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RtmpPusherPluginScenarioTest, Runs) {
  PluginRig rig;
  (rig.*GetParam().run)();
}

// A new scenario needs a row here or a TEST of its own below; declaring it in PluginRig does not
// make it run.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, RtmpPusherPluginScenarioTest,
    ::testing::Values(
        Scenario{"KeyFrameGateRebaseAndConfigPackets", &PluginRig::KeyFrameGateRebaseAndConfigPackets},
        Scenario{"VideoDecodeTimesStrictlyIncrease", &PluginRig::VideoDecodeTimesStrictlyIncrease},
        Scenario{"AudioDecodeTimesStrictlyIncrease", &PluginRig::AudioDecodeTimesStrictlyIncrease},
        Scenario{"BaseIsTheFirstMediaPacketOffered", &PluginRig::BaseIsTheFirstMediaPacketOffered},
        Scenario{"AudioOnlyMode", &PluginRig::AudioOnlyMode},
        Scenario{"QueueNameAndNoFirstFrameEventWithoutAudio",
                 &PluginRig::QueueNameAndNoFirstFrameEventWithoutAudio},
        Scenario{"AudioLeadLimitOrdersSends", &PluginRig::AudioLeadLimitOrdersSends},
        Scenario{"LaggingVideoAfterAResetGoesOutInTimeOrder",
                 &PluginRig::LaggingVideoAfterAResetGoesOutInTimeOrder},
        Scenario{"TrimmingUpToAKeyFrameAndItsEvent", &PluginRig::TrimmingUpToAKeyFrameAndItsEvent},
        Scenario{"ConfigVideoPacketKeepsItsRawTimeInTheQueue",
                 &PluginRig::ConfigVideoPacketKeepsItsRawTimeInTheQueue},
        Scenario{"FailedReconnectGivesUp", &PluginRig::FailedReconnectGivesUp},
        Scenario{"UploadWindowAndBitrateSamples", &PluginRig::UploadWindowAndBitrateSamples},
        Scenario{"StartMapsConnectResults", &PluginRig::StartMapsConnectResults},
        Scenario{"NonRtmpUrlFailsStart", &PluginRig::NonRtmpUrlFailsStart},
        Scenario{"SameMicrosecondSendsLeaveOneSample", &PluginRig::SameMicrosecondSendsLeaveOneSample}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// A packet that can never be sent must not be tried again, or it would block those queued behind
// it.
void PluginRig::PacketTooLongForRtmpIsDroppedAndCounted() {
  Make();
  Publish();
  // The fake refuses packets by this size, so the two of 5000 and 2000 bytes fail while the
  // default ones pass.
  shared_->too_long_size = 1000;
  h_.Feed(Video(5, kT0));
  h_.Feed(Audio(6, kT0 + 1000));
  h_.Feed(Video(1, kT0 + 33000, 5000));  // refused for good
  h_.Feed(Audio(6, kT0 + 22000, 2000));  // refused for good
  h_.Feed(Video(1, kT0 + 66000));
  h_.Feed(Audio(6, kT0 + 43000));
  while (h_.Idle()) {
  }
  EXPECT_TRUE(ctx().video_queue.empty());
  EXPECT_TRUE(ctx().audio_queue.empty());
  EXPECT_EQ(ctx().video_dropped, 1);
  EXPECT_EQ(ctx().audio_dropped, 1);
  // Counted as dropped and not as send failures, as the connection is not at fault; it also stays
  // up.
  EXPECT_EQ(ctx().video_send_failures, 0);
  EXPECT_EQ(ctx().audio_send_failures, 0);
  std::vector<int> sizes;
  for (const auto& p : shared_->Sent()) sizes.push_back(p.size);
  // Six packets fed, two refused. The frames after the refused ones still went out.
  EXPECT_EQ(sizes.size(), 4u);
  for (int size : sizes) EXPECT_LT(size, 1000);
  EXPECT_TRUE(shared_->connected);
}

// Like the tests below, this calls its scenario directly on a new rig, so no events or queued
// packets carry over.
TEST(RtmpPusherPluginTest, PacketTooLongForRtmpIsDroppedAndCounted) {
  PluginRig rig;
  rig.PacketTooLongForRtmpIsDroppedAndCounted();
}

TEST(RtmpPusherPluginTest, RequestsInTheWrongStateAreRefused) {
  PluginRig rig;
  rig.RequestsInTheWrongStateAreRefused();
}

TEST(RtmpPusherPluginTest, ReconnectSucceedsAndAsksForAKeyFrame) {
  PluginRig rig;
  rig.ReconnectSucceedsAndAsksForAKeyFrame();
}

TEST(RtmpPusherPluginTest, QueueAndFrameRateHistories) {
  PluginRig rig;
  rig.QueueAndFrameRateHistories();
}

TEST(RtmpPusherPluginTest, LatencyRecord) {
  PluginRig rig;
  rig.LatencyRecord();
}

TEST(RtmpPusherPluginTest, SeiRequests) {
  PluginRig rig;
  rig.SeiRequests();
}

TEST(RtmpPusherPluginTest, SendTimeoutsBeyondToleranceReportAndTrim) {
  PluginRig rig;
  rig.SendTimeoutsBeyondToleranceReportAndTrim();
}

TEST(RtmpPusherPluginTest, DataOfOtherTypesIsRefused) {
  PluginRig rig;
  rig.DataOfOtherTypesIsRefused();
}

TEST(RtmpPusherPluginTest, TotalSendTimeCountsFromTheFirstMediaPacket) {
  PluginRig rig;
  rig.TotalSendTimeCountsFromTheFirstMediaPacket();
}

TEST(RtmpPusherPluginTest, PacketsRefusedByAFullQueueResumeAtAKeyFrame) {
  PluginRig rig;
  rig.PacketsRefusedByAFullQueueResumeAtAKeyFrame();
}

}  // namespace
}  // namespace avcore
