// The statistics snapshot and text, the reports built from it and the debug
// window's feed, against the fake engine.
#include <gtest/gtest.h>

#include <cinttypes>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "api/diagnostics_services.h"
#include "api/live_push_stats_text.h"
#include "api/testing/fake_engine.h"
#include "api/testing/recording_delegates.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"
#include "diagnostics/overlay/overlay_clock.h"
#include "diagnostics/report/tova_push_debug_info.h"
#include "diagnostics/report/zeno_live_event_report_pusher.h"
#include "diagnostics/report/zeno_live_event_report_util.h"
#include "platform/dispatch/dispatch.h"

namespace {

using api_testing::FakeEnvironment;
using Lines = std::vector<std::string>;

// The text of a record nobody has filled. Its values are 0 except lach:1, laprf:2, lvgs:2 and the
// encoder name, which come from defaults. The order of the keys is part of the expected text, and
// the three optional histories are absent because they are empty.
constexpr char kGolden[] =
    "lisp:0,lpause:0,lvsr:0,lvbr:0,lvcfps:0,lrps:0,lvfps:0,lvps:0,lvw:0,lvh:0,lasr:0,labr:0,"
    "laspr:0,lach:1,laprf:2,ldvf:0,ldaf:0,luvf:0,luaf:0,llvf:0,llaf:0,ltgop:0,lcrtr:0,ldisc:0,"
    "lvfq:0,lafq:0,lmxvp:0,lmxap:0,lvcud:0,lacud:0,lvupts:0,laupts:0,laps:0,lttus:0,ltsus:0,"
    "lvaint:0,lkpts:0,lvgs:2,lvqp:0,lvpt:0,lvet:0,lvect:h264_hard,lvebn:0,laect:0,lrtt:0,lvls:0,"
    "lals:0,lvrsr:0,larsr:0,lacv:0,lamv:0,lcapdelay:0,lencdelay:0,lsenddelay:0,ltotaldelay:0";

// The 1 is widened before the shift, since shifting a 32-bit int by 32 is undefined.
constexpr int64_t k2e32 = int64_t{1} << 32;

// Every field a value of its own; the video height is the negative one. The
// two queue depths and the two drop durations reach past 32 bits.
avcore::LivePusherInfo DistinctRecord() {
  avcore::LivePusherInfo r;
  r.pushing = 1;
  r.paused = 2;
  r.videoUploadBitrate = 3;
  r.videoEncodedBitrate = 4;
  r.videoCaptureFps = 5;
  r.videoRenderFps = 6;
  r.videoEncodedFps = 7;
  r.videoUploadFps = 8;
  r.videoWidth = 9;
  // The text prints this as -1, while the snapshot's unsigned property turns it into
  // 18446744073709551615.
  r.videoHeight = -1;
  r.audioUploadBitrate = 11;
  // The text keeps 64000 and the snapshot divides by 1000 to give 64, so one value shows both
  // treatments.
  r.audioEncodedBitrate = 64000;
  r.audioEncodedFps = 13;
  r.channel = 14;
  r.audioProfile = 15;
  // The text prints the full 4294967312. The snapshot's property keeps the low 32 bits, which are
  // 16. The audio duration and the two queue depths below behave in the same way.
  r.totalDurationOfDropingVideoFrames = k2e32 + 16;
  r.totalDurationOfDropingAudioFrames = k2e32 + 17;
  r.totalFramesOfUploadedVideo = 18;
  r.totalFramesOfUploadedAudio = 19;
  r.lostVideoFrames = 20;
  r.lostAudioFrames = 21;
  r.totalTimesOfDropingVideoFrames = 22;
  r.totalTimesOfReconnect = 23;
  r.totalTimesOfDisconnect = 24;
  r.videoPacketsInUploadBuffer = k2e32 + 25;
  r.audioPacketsInUploadBuffer = k2e32 + 26;
  r.maxSizeOfVideoPacketsInBuffer = 27;
  r.maxSizeOfAudioPacketsInBuffer = 28;
  r.videoDurationFromCaptureToUpload = 29;
  r.audioDurationFromCaptureToUpload = 30;
  r.currentlyUploadedVideoFramePts = 31;
  r.currentlyUploadedAudioFramePts = 32;
  r.audioUploadFps = 33;
  r.totalTimeOfUploading = 34;
  // 2^40 + 35 is 1099511627811, and both the text and the snapshot must carry it whole.
  r.totalSizeOfUploadedPackets = (int64_t{1} << 40) + 35;
  r.audioVideoPtsDiff = 36;
  r.previousVideoKeyframePts = 37;
  r.videoGop = 38;
  r.videoQp = 39;
  r.totalTimeOfEncodedVideo = 41;
  r.videoEncoderMode = 0;
  // Only the value 1 selects the HEVC name, as the encoder table further down shows. With 42 the
  // text still says h264_hard.
  r.hardwareH265 = 42;
  r.bFrames = 43;
  r.rtt = 45;
  r.videoLostRate = 46;
  r.audioLostRate = 47;
  r.videoReSendBitRate = 48;
  r.audioReSendBitRate = 49;
  r.audioCaptureVolume = 50;
  r.audioMixVolume = 51;
  // The four entries become lcapdelay, lencdelay, lsenddelay and ltotaldelay. The last is printed
  // as given: it is 55 here, not the sum of the other three.
  r.latency[0] = 52;
  r.latency[1] = 53;
  r.latency[2] = 54;
  r.latency[3] = 55;
  r.audioSampleRate = 60;
  r.totalFramesOfEncodedVideo = 61;
  r.videoEncodeParam = 62;
  r.audioEncoderMode = 63;
  r.audioFramesInEncodeBuffer = 64;
  r.videoFramesInEncodeBuffer = 65;
  r.videoFramesInRenderBuffer = 66;
  r.videoRenderConsumingTimePerFrame = 67;
  r.currentlyAudioCapturePts = 68;
  r.currentlyVideoCapturePts = 69;
  r.beforeAdjustAudioPts = 70;
  r.beforeAdjustVideoPts = 71;
  r.afterAdjustAudioPts = 72;
  r.afterAdjustVideoPts = 73;
  r.lastVideoPtsInBuffer = 74;
  r.lastAudioPtsInBuffer = 75;
  r.currentUploadPacketSize = 76;
  r.latestUploadedVideoBitrate = 77;
  r.latestUploadedAudioBitrate = 78;
  r.lastUploadedSendSize = 79;
  r.lastUploadedSendTime = 80;
  r.videoUploadFpsHistory = "A1";
  r.videoQueueHistory = "B2";
  r.audioQueueHistory = "C3";
  // This text is appended as it is, so it has to bring its own leading comma.
  r.queueStatistics = ",mperf4";
  return r;
}

// Because the numbers differ, a key wired to the wrong field shows up as a foreign number. laect
// stays 0 although audioEncoderMode is 63, so that key does not follow the record.
constexpr char kDistinctNumbers[] =
    "lisp:1,lpause:2,lvsr:3,lvbr:4,lvcfps:5,lrps:6,lvfps:7,lvps:8,lvw:9,lvh:-1,lasr:11,"
    "labr:64000,laspr:13,lach:14,laprf:15,ldvf:4294967312,ldaf:4294967313,luvf:18,luaf:19,"
    "llvf:20,llaf:21,ltgop:22,lcrtr:23,ldisc:24,lvfq:4294967321,lafq:4294967322,lmxvp:27,"
    "lmxap:28,lvcud:29,lacud:30,lvupts:31,laupts:32,laps:33,lttus:34,ltsus:1099511627811,"
    "lvaint:36,lkpts:37,lvgs:38,lvqp:39,lvpt:0,lvet:41,lvect:h264_hard,lvebn:43,laect:0,"
    "lrtt:45,lvls:46,lals:47,lvrsr:48,larsr:49,lacv:50,lamv:51,lcapdelay:52,lencdelay:53,"
    "lsenddelay:54,ltotaldelay:55";

TEST(LivePushStatsText, NewRecordGivesTheGoldenText) {
  EXPECT_EQ(api::MakeLivePushStatsText(avcore::LivePusherInfo{}), kGolden);
}

TEST(LivePushStatsText, EveryKeyCarriesItsOwnField) {
  // The optional texts come in the order lvsfs, lafqs, lvfqs, so the audio queue (C3) precedes the
  // video queue (B2). The performance text closes the line without a key.
  EXPECT_EQ(api::MakeLivePushStatsText(DistinctRecord()),
            std::string(kDistinctNumbers) + ",lvsfs:A1,lafqs:C3,lvfqs:B2,mperf4");
}

TEST(LivePushStatsText, EncoderTypeOptionalTextsAndPerformanceText) {
  // Mode 1 gives the software name whatever the HEVC flag says. Every other mode is treated as
  // hardware, where the flag picks between h265 and h264; mode 2 therefore ends as h264_hard.
  struct Case {
    const char* name;
    int mode;
    int hevc;
    const char* expected;
  } cases[] = {
      {"software", 1, 0, ",lvect:h264_soft,"},
      {"software wins over HEVC", 1, 1, ",lvect:h264_soft,"},
      {"hardware HEVC", 0, 1, ",lvect:h265_hard,"},
      {"hardware H.264", 0, 0, ",lvect:h264_hard,"},
      {"other mode", 2, 0, ",lvect:h264_hard,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    avcore::LivePusherInfo r;
    r.videoEncoderMode = c.mode;
    r.hardwareH265 = c.hevc;
    const std::string text = api::MakeLivePushStatsText(r);
    // The search includes both neighbours, so it pins the place of the key as well as its value.
    EXPECT_NE(text.find(std::string(",lvet:0") + c.expected + "lvebn:0,"), std::string::npos)
        << text;
  }

  // The columns are the upload history, the video queue, the audio queue and the performance text,
  // followed by the tail they should give. An empty text leaves no key behind, and the video queue
  // comes after the audio queue in the tail although it is the second column.
  struct Texts {
    std::string first, second, third, performance, tail;
  } texts[] = {
      {"", "", "", "", ""},
      {"v", "", "", "", ",lvsfs:v"},
      {"", "q", "", "", ",lvfqs:q"},
      {"", "", "a", "", ",lafqs:a"},
      {"v", "q", "a", "", ",lvsfs:v,lafqs:a,lvfqs:q"},
      {"", "", "", ",mx1", ",mx1"},
      {"v", "", "a", ",mx1,my2", ",lvsfs:v,lafqs:a,mx1,my2"},
  };
  for (const Texts& t : texts) {
    SCOPED_TRACE(t.tail);
    avcore::LivePusherInfo r;
    r.videoUploadFpsHistory = t.first;
    r.videoQueueHistory = t.second;
    r.audioQueueHistory = t.third;
    r.queueStatistics = t.performance;
    // The whole text is compared, so a stray comma or a key for an empty history would fail.
    EXPECT_EQ(api::MakeLivePushStatsText(r), std::string(kGolden) + t.tail);
  }
}

// A pusher on the fake engine, every delegate recording.
class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(nullptr); }
  // The window has one feed, which any pusher's teardown stops: the old
  // pusher goes first.
  void Fresh(std::shared_ptr<TovaLivePushConfig> config) {
    // destory() is called outright because dropping this reference need not end the pusher: the
    // debug window's feed can hold another one.
    if (pusher_) pusher_->destory();
    pusher_.reset();
    pusher_ = TovaLivePusher::initWithConfig(std::move(config));
    ASSERT_TRUE(pusher_);
    // Fetched again for each pusher, as the pointer from before belongs to the engine of the old
    // one. The new engine's call count starts at 0, which several tests rely on.
    engine_ = env_.engine();
    pusher_->setInfoDelegate(delegates_);
    // Comes last so that reports and delegate calls from the old pusher's teardown and the new
    // one's start don't show up in the test.
    Clear();
  }
  void Clear() {
    delegates_->Clear();
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    env_.diagnostics.reports.clear();
  }
  // "group:value key=<type><value> ..." with i int64, u uint64, d double,
  // s text.
  Lines Reports() {
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    Lines out;
    for (const auto& [group, params] : env_.diagnostics.reports) {
      std::string line = std::to_string(group) + ":";
      auto v = params.find("value");
      // "value" names the report and is put in front. std::get throws if it is anything but a
      // text, which fails the test.
      if (v != params.end()) line += std::get<std::string>(v->second);
      // The parameters come in key order, and the expected strings are written in that order.
      for (const auto& [key, value] : params) {
        if (key == "value") continue;
        line += " " + key + "=";
        std::visit([&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // The type letter makes a change of type visible: a text "5", an integer 5 and a double
          // 5 give s5, i5 and d5.
          if constexpr (std::is_same_v<T, std::string>) {
            line += "s" + x;
          } else if constexpr (std::is_same_v<T, double>) {
            char text[64];
            // %g drops trailing zeros, so 1000.0 reads d1000.
            snprintf(text, sizeof(text), "d%g", x);
            line += text;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            // Signed and unsigned numbers get different letters because a receiver of the variant
            // must pick the right alternative; u is what remains after the three named types.
            line += "i" + std::to_string(x);
          } else {
            line += "u" + std::to_string(x);
          }
        }, value);
      }
      out.push_back(line);
    }
    return out;
  }

  // Declared first and so destroyed last, after the pusher that runs on its engine.
  FakeEnvironment env_;
  std::shared_ptr<api_testing::RecordingDelegates> delegates_ =
      std::make_shared<api_testing::RecordingDelegates>();
  std::shared_ptr<TovaLivePusher> pusher_;
  // Not owned. It is valid until the next Fresh() or destory().
  api_testing::FakeLivePusherEngine* engine_ = nullptr;
};

TEST_F(StatsTest, SnapshotBeforePreviewCarriesTheGoldenText) {
  auto stats = pusher_->getLivePushStatusInfo();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->reportSlsStr, kGolden);
  // One snapshot asks the engine exactly once, so its figures and its text come from the same
  // answer.
  EXPECT_EQ(engine_->live_info_calls(), 1);
}

TEST_F(StatsTest, SnapshotMapsEveryProperty) {
  engine_->script().live_info = DistinctRecord();
  // The publish type is taken from the URL, not from the engine's record, and the table below
  // expects the 1 that an rtmp URL gives.
  pusher_->setCurrentUrl("rtmp://h/app/s");
  const auto s = pusher_->getLivePushStatusInfo();
  ASSERT_TRUE(s);
  // Both columns are uint64_t so that signed and unsigned properties fit one table. A negative
  // number would appear as its value plus 2^64.
  struct Row {
    const char* name;
    uint64_t actual;
    uint64_t expected;
  };
  const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
  // Three kinds of conversion show here. audioEncodedBitrate is 64000 / 1000 = 64, the two queue
  // depths and the two drop durations are cut to their low 32 bits (2^32 + 25 gives 25), and a
  // height of -1 becomes 2^64 - 1. The other engine figures pass unchanged.
  const Row rows[] = {
      {"videoWidth", u(s->videoWidth), 9},
      {"videoHeight", s->videoHeight, 18446744073709551615ull},
      {"videoCaptureFps", u(s->videoCaptureFps), 5},
      {"currentlyVideoCapturePts", s->currentlyVideoCapturePts, 69},
      {"currentlyAudioCapturePts", s->currentlyAudioCapturePts, 68},
      {"audioEncodedBitrate", u(s->audioEncodedBitrate), 64},
      {"audioEncodedFps", u(s->audioEncodedFps), 13},
      {"audioFramesInEncodeBuffer", u(s->audioFramesInEncodeBuffer), 64},
      {"audioEncoderMode", u(s->audioEncoderMode), 63},
      {"channel", u(s->channel), 14},
      {"audioSampleRate", u(s->audioSampleRate), 60},
      {"audioCaptureVolume", u(s->audioCaptureVolume), 50},
      {"videoRenderFps", u(s->videoRenderFps), 6},
      {"videoFramesInRenderBuffer", u(s->videoFramesInRenderBuffer), 66},
      {"videoRenderConsumingTimePerFrame", u(s->videoRenderConsumingTimePerFrame), 67},
      {"videoEncodedBitrate", u(s->videoEncodedBitrate), 4},
      {"videoFramesInEncodeBuffer", u(s->videoFramesInEncodeBuffer), 65},
      {"videoEncodedFps", u(s->videoEncodedFps), 7},
      {"totalFramesOfEncodedVideo", s->totalFramesOfEncodedVideo, 61},
      {"totalTimeOfEncodedVideo", s->totalTimeOfEncodedVideo, 41},
      {"videoEncodeParam", u(s->videoEncodeParam), 62},
      {"videoEncoderMode", u(s->videoEncoderMode), 0},
      {"videoGop", u(s->videoGop), 38},
      {"publishType", u(s->publishType), 1},
      {"audioUploadBitrate", u(s->audioUploadBitrate), 11},
      {"videoUploadBitrate", u(s->videoUploadBitrate), 3},
      {"audioPacketsInUploadBuffer", u(s->audioPacketsInUploadBuffer), 26},
      {"videoPacketsInUploadBuffer", u(s->videoPacketsInUploadBuffer), 25},
      {"videoUploadFps", u(s->videoUploadFps), 8},
      {"audioUploadFps", u(s->audioUploadFps), 33},
      {"currentlyUploadedVideoFramePts", s->currentlyUploadedVideoFramePts, 31},
      {"currentlyUploadedAudioFramePts", s->currentlyUploadedAudioFramePts, 32},
      {"previousVideoKeyframePts", s->previousVideoKeyframePts, 37},
      {"lastVideoPtsInBuffer", s->lastVideoPtsInBuffer, 74},
      {"lastAudioPtsInBuffer", s->lastAudioPtsInBuffer, 75},
      {"totalSizeOfUploadedPackets", s->totalSizeOfUploadedPackets, 1099511627811ull},
      {"totalTimeOfUploading", s->totalTimeOfUploading, 34},
      {"totalFramesOfUploadedVideo", s->totalFramesOfUploadedVideo, 18},
      {"totalDurationOfDropingVideoFrames", u(s->totalDurationOfDropingVideoFrames), 16},
      {"totalDurationOfDropingAudioFrames", u(s->totalDurationOfDropingAudioFrames), 17},
      {"totalTimesOfDropingVideoFrames", u(s->totalTimesOfDropingVideoFrames), 22},
      {"totalTimesOfDisconnect", u(s->totalTimesOfDisconnect), 24},
      {"totalTimesOfReconnect", u(s->totalTimesOfReconnect), 23},
      {"videoDurationFromCaptureToUpload", s->videoDurationFromCaptureToUpload, 29},
      {"audioDurationFromCaptureToUpload", s->audioDurationFromCaptureToUpload, 30},
      {"currentUploadPacketSize", s->currentUploadPacketSize, 76},
      {"audioVideoPtsDiff", s->audioVideoPtsDiff, 36},
      {"beforeAdjustVideoPts", s->beforeAdjustVideoPts, 71},
      {"beforeAdjustAudioPts", s->beforeAdjustAudioPts, 70},
      {"afterAdjustVideoPts", s->afterAdjustVideoPts, 73},
      {"afterAdjustAudioPts", s->afterAdjustAudioPts, 72},
      {"maxSizeOfVideoPacketsInBuffer", s->maxSizeOfVideoPacketsInBuffer, 27},
      {"maxSizeOfAudioPacketsInBuffer", s->maxSizeOfAudioPacketsInBuffer, 28},
      {"latestUploadedVideoBitrate", u(s->latestUploadedVideoBitrate), 77},
      {"latestUploadedAudioBitrate", u(s->latestUploadedAudioBitrate), 78},
      {"lastUploadedSendSize", u(s->lastUploadedSendSize), 79},
      {"lastUploadedSendTime", u(s->lastUploadedSendTime), 80},
      {"rtt", u(s->rtt), 45},
      {"videoLostRate", u(s->videoLostRate), 46},
      {"audioLostRate", u(s->audioLostRate), 47},
      {"videoReSendBitRate", u(s->videoReSendBitRate), 48},
      {"audioReSendBitRate", u(s->audioReSendBitRate), 49},
  };
  for (const Row& r : rows) EXPECT_EQ(r.actual, r.expected) << r.name;
  // The text is made from the undivided figure, so it differs from the property of the same name.
  EXPECT_NE(s->reportSlsStr.find(",labr:64000,"), std::string::npos);
  EXPECT_EQ(s->reportSlsStr, api::MakeLivePushStatsText(DistinctRecord()));
  // Resident memory is never 0 for a running process.
  EXPECT_GT(s->memoryHold, 0.0f);
  // The CPU share may be 0 in a short test, so unlike memory it is only required not to be
  // negative.
  EXPECT_GE(s->CPUHold, 0.0f);

  // Sign extension of negative figures into the unsigned properties.
  avcore::LivePusherInfo negative;
  // The figures are widened with their sign and then read as unsigned: -2 gives 2^64 - 2 and -3
  // gives 2^64 - 3. A step through an unsigned 32-bit type would give 4294967294 and 4294967293.
  negative.currentUploadPacketSize = -2;
  negative.maxSizeOfVideoPacketsInBuffer = -3;
  engine_->script().live_info = negative;
  const auto n = pusher_->getLivePushStatusInfo();
  EXPECT_EQ(n->currentUploadPacketSize, 18446744073709551614ull);
  EXPECT_EQ(n->maxSizeOfVideoPacketsInBuffer, 18446744073709551613ull);
}

TEST_F(StatsTest, PublishTypeFollowsThePushUrlAndNoEngineGivesNull) {
  const struct {
    const char* url;
    int64_t type;
  } cases[] = {{"rtmp://h/app/s", 1}, {"bolt://h/app/s", 2}, {"", 2}, {"RTMP://h/app/s", 2}};
  for (const auto& c : cases) {
    pusher_->setCurrentUrl(c.url);
    EXPECT_EQ(pusher_->getLivePushStatusInfo()->publishType, c.type) << c.url;
  }
  // After destory() there is no engine to ask, and callers get null where they otherwise get a
  // record.
  pusher_->destory();
  EXPECT_EQ(pusher_->getLivePushStatusInfo(), nullptr);
}

TEST_F(StatsTest, EachSnapshotIsANewRecordKeptAsTheCurrentOne) {
  TovaLivePusherTestPeer peer(pusher_.get());
  const auto a = pusher_->getLivePushStatusInfo();
  // The pointers are compared, not the contents: the pusher keeps the very object it handed out. A
  // holder of the older record keeps it unchanged, since the next snapshot is a new object.
  EXPECT_EQ(peer.performanceInfo(), a);
  const auto b = pusher_->getLivePushStatusInfo();
  EXPECT_NE(a, b);
  EXPECT_EQ(peer.performanceInfo(), b);
  pusher_->destory();
  // destory() drops the current record too, so nobody reads old figures from a pusher without an
  // engine.
  EXPECT_EQ(peer.performanceInfo(), nullptr);
}

TEST_F(StatsTest, BitrateChangeReport) {
  avcore::LivePusherInfo r;
  r.videoEncodedBitrate = 950;
  r.videoUploadBitrate = 870;
  r.lastUploadedSendSize = 4096;
  r.lastUploadedSendTime = 15;
  engine_->script().live_info = r;
  // The bitrates are divided by 1000 for the report, 1200000 giving 1200. The current figures come
  // from the engine's record and are not divided.
  pusher_->sendBitrateChangeReportWithBefore(1200000, 800000);
  // The division cuts toward zero: -1999 gives -1, where rounding down would give -2, and 999
  // gives 0.
  pusher_->sendBitrateChangeReportWithBefore(-1999, 999);
  EXPECT_EQ(Reports(),
            (Lines{"2:adjustBitrate currentEncodeBitrate=i950 currentUploadBitrate=i870 "
                   "lastSocketBufferingSize=i4096 lastSocketSendTime=i15 newEncodeBitrate=i800 "
                   "oldEncodeBitrate=i1200",
                   "2:adjustBitrate currentEncodeBitrate=i950 currentUploadBitrate=i870 "
                   "lastSocketBufferingSize=i4096 lastSocketSendTime=i15 newEncodeBitrate=i0 "
                   "oldEncodeBitrate=i-1"}));
  // Each report takes one snapshot of its own.
  EXPECT_EQ(engine_->live_info_calls(), 2);

  auto config = std::make_shared<TovaLivePushConfig>();
  // At this level the call ends before the engine is asked, so there is neither a report nor a
  // snapshot.
  config->setMonitorLevel(1);
  Fresh(config);
  pusher_->sendBitrateChangeReportWithBefore(1200000, 800000);
  EXPECT_EQ(Reports(), Lines{});
  EXPECT_EQ(engine_->live_info_calls(), 0);
}

TEST_F(StatsTest, PushStartReport) {
  // Quality modes 0 and 1 report bitrates of their own (1000/1200/600 and 800/1000/300 for
  // initial, maximum and minimum), whatever the config was given. Mode 2 reports the config's
  // 700/1100/400. The encoder number comes out reversed: 0 in the config is reported as 1, and 1
  // as 0.
  struct Case {
    int64_t quality;
    int64_t channel;
    int64_t encoder;
    // One switch drives four settings, which are reported in two forms: audioOnly and pushMirror
    // as the integers 0 and 1, flash and previewMirror as the texts true and false.
    bool flags;
    const char* expected;
  } cases[] = {
      {0, 1, 0, false,
       "2:pushConfigInfo audioChannel=ssingle audioOnly=i0 audioSampleRate=i48000 "
       "audioUploadTime=i300 cameraType=i1 connectRetryCount=i5 connectRetryInterval=d1000 "
       "flash=sfalse fps=i20 gop=i2 initVideoBitrate=i1000 maxVideoBitrate=i1200 "
       "minVideoBitrate=i600 orientation=i0 previewMirror=sfalse pushMirror=i0 resolution=s544P "
       "uploadTimeout=d5 videoEncoderMode=i1 videoUploadTime=i400 watermark=i0"},
      {1, 2, 1, true,
       "2:pushConfigInfo audioChannel=sdual audioOnly=i1 audioSampleRate=i48000 "
       "audioUploadTime=i300 cameraType=i1 connectRetryCount=i5 connectRetryInterval=d1000 "
       "flash=strue fps=i20 gop=i2 initVideoBitrate=i800 maxVideoBitrate=i1000 "
       "minVideoBitrate=i300 orientation=i0 previewMirror=strue pushMirror=i1 resolution=s544P "
       "uploadTimeout=d5 videoEncoderMode=i0 videoUploadTime=i400 watermark=i0"},
      {2, 1, 0, false,
       "2:pushConfigInfo audioChannel=ssingle audioOnly=i0 audioSampleRate=i48000 "
       "audioUploadTime=i300 cameraType=i1 connectRetryCount=i5 connectRetryInterval=d1000 "
       "flash=sfalse fps=i20 gop=i2 initVideoBitrate=i700 maxVideoBitrate=i1100 "
       "minVideoBitrate=i400 orientation=i0 previewMirror=sfalse pushMirror=i0 resolution=s544P "
       "uploadTimeout=d5 videoEncoderMode=i1 videoUploadTime=i400 watermark=i0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    auto config = std::make_shared<TovaLivePushConfig>();
    config->setQualityMode(c.quality);
    config->setAudioChannel(c.channel);
    config->setVideoEncoderMode(c.encoder);
    config->setAudioOnly(c.flags);
    config->setFlash(c.flags);
    config->setPreviewMirror(c.flags);
    config->setPushMirror(c.flags);
    // Set for every row, so the rows of modes 0 and 1 show that these numbers are passed over. The
    // target bitrate is what mode 2 reports as maxVideoBitrate.
    config->setTargetVideoBitrate(1100);
    config->setMinVideoBitrate(400);
    config->setInitialVideoBitrate(700);
    Fresh(config);
    // The two durations are passed through as audioUploadTime and videoUploadTime.
    pusher_->sendStartPushReportAudioDuration(300, 400);
    EXPECT_EQ(Reports(), Lines{c.expected});
    // Nothing is asked of the engine.
    EXPECT_EQ(engine_->live_info_calls(), 0);
  }
}

TEST_F(StatsTest, ErrorReportCarriesTheUploadTotals) {
  avcore::LivePusherInfo r;
  // 2^33 + 1 is 8589934593, a size that would shrink to 1 if it passed through 32 bits.
  r.totalSizeOfUploadedPackets = (int64_t{1} << 33) + 1;
  r.totalTimeOfUploading = 5000;
  engine_->script().live_info = r;
  pusher_->sendErrorReport(805439747, "push connect error.");
  EXPECT_EQ(Reports(), (Lines{"3:sdkError errCode=i805439747 errMsg=spush connect error. "
                              "totalTime=u5000 totalUploadSize=u8589934593"}));
  // Without an engine the figures are 0.
  pusher_->destory();
  // Removes whatever destory() itself reported, so that only the next error is compared.
  Clear();
  // The report still goes out without an engine, and a negative code keeps its sign.
  pusher_->sendErrorReport(-1, "x");
  EXPECT_EQ(Reports(),
            (Lines{"3:sdkError errCode=i-1 errMsg=sx totalTime=u0 totalUploadSize=u0"}));
}

// Records the push-URL checks beside the delegate calls.
class CheckProbe : public TovaLivePusherNetworkDelegate {
 public:
  explicit CheckProbe(std::function<void()> seen) : seen_(std::move(seen)) {}
  std::optional<std::string> onPushURLAuthenticationOverdue(TovaLivePusher*) override {
    seen_();
    return std::nullopt;
  }

 private:
  std::function<void()> seen_;
};

TEST_F(StatsTest, MediaTicksReportEveryFifth) {
  // The observers and the probe can run on the engine's thread, so they write to the timeline
  // under this lock. One shared list shows the order between the delegate, the check and the
  // report, which separate lists could not.
  std::mutex lock;
  Lines timeline;
  const auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> l(lock);
    timeline.push_back(what);
  };
  auto probe = std::make_shared<CheckProbe>([&] { note("check"); });
  pusher_->setNetworkDelegate(probe);
  delegates_->SetObserver([&](const api_testing::DelegateCall& c) { note(c.method); });
  env_.diagnostics.observer = [&](const std::string& what) { note(what); };
  TovaLivePusherTestPeer peer(pusher_.get());

  avcore::LivePusherInfo r;
  r.videoEncodedBitrate = 700;
  engine_->script().live_info = r;
  for (int i = 0; i < 5; ++i) engine_->EmitEvent(0xF003090E);
  // The first four ticks reach only the delegate. The fifth does so first, then asks the network
  // delegate about the URL, then reports. Reading the list here needs EmitEvent() to return only
  // after the callbacks of its event have run.
  EXPECT_EQ(timeline, (Lines{"onPushStatistics", "onPushStatistics", "onPushStatistics",
                             "onPushStatistics", "onPushStatistics", "check",
                             "report:2:mediaInfo"}));
  // The count goes back to 0 with the report, so the next one is due five ticks later.
  EXPECT_EQ(peer.mediaInfoCount(), 0);
  {
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    ASSERT_EQ(env_.diagnostics.reports.size(), 1u);
    const auto& params = env_.diagnostics.reports[0].second;
    // The two parameters are "value" and "mediaInfo".
    EXPECT_EQ(params.size(), 2u);
    const std::string text = std::get<std::string>(params.at("mediaInfo"));
    const auto stats = delegates_->LastStats();
    ASSERT_TRUE(stats);
    char tail[128];
    // %f prints six decimals, the form the report uses. The figures are those of the fifth tick's
    // record, so a report built from any other snapshot would be likely to differ.
    snprintf(tail, sizeof(tail), ",cpu:%f,mem:%f", static_cast<double>(stats->CPUHold),
             static_cast<double>(stats->memoryHold));
    EXPECT_EQ(text, stats->reportSlsStr + tail);
    EXPECT_NE(text.find(",lvbr:700,"), std::string::npos);
  }
  // Every tick hands the delegate the snapshot of that tick.
  for (const auto& c : delegates_->Calls()) {
    // Calls must arrive on the engine's event thread, whichever thread raised the event.
    EXPECT_EQ(c.thread, "live_pusher_tid");
    EXPECT_EQ(c.pusher, pusher_.get());
  }
  // Five ticks cost five snapshots: the report on the fifth reuses the one the delegate was given.
  EXPECT_EQ(engine_->live_info_calls(), 5);
}

TEST_F(StatsTest, EmptyTextOnTheFifthTickResetsTheCount) {
  std::mutex lock;
  Lines timeline;
  const auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> l(lock);
    timeline.push_back(what);
  };
  auto probe = std::make_shared<CheckProbe>([&] { note("check"); });
  pusher_->setNetworkDelegate(probe);
  env_.diagnostics.observer = [&](const std::string& what) { note(what); };
  TovaLivePusherTestPeer peer(pusher_.get());
  // Called directly, without events, to bring the count to one short of a report.
  for (int i = 0; i < 4; ++i) pusher_->reportMediaInfo();
  EXPECT_EQ(peer.mediaInfoCount(), 4);
  // The engine goes away before the fifth tick: no statistics, no text.
  pusher_->destory();
  // Given again after destory(), so that the fifth call has a delegate to ask.
  pusher_->setNetworkDelegate(probe);
  pusher_->reportMediaInfo();
  // The URL check comes before the text is looked at, so it still happens, while the empty text
  // stops the report.
  EXPECT_EQ(timeline, Lines{"check"});
  // The count is reset although nothing was sent. If it stayed at 5, the next calls would no
  // longer keep to one report in five.
  EXPECT_EQ(peer.mediaInfoCount(), 0);
  pusher_->reportMediaInfo();
  EXPECT_EQ(peer.mediaInfoCount(), 1);
  EXPECT_EQ(timeline, Lines{"check"});
}

TEST_F(StatsTest, ResolutionText) {
  const struct {
    int64_t resolution;
    int64_t orientation;
    const char* text;
  } cases[] = {{4, 0, "544P"}, {4, 1, "544P"}, {5, 0, "720P"}, {5, 1, "720P"}};
  for (const auto& c : cases) {
    auto config = TovaLivePushConfig::initWithResolution(c.resolution);
    config->setOrientation(c.orientation);
    Fresh(config);
    EXPECT_EQ(pusher_->getResolutionSting(0), c.text);
    // The argument has no influence: 0 and 99 give the same text as the config's resolution.
    EXPECT_EQ(pusher_->getResolutionSting(99), c.text);
  }
}

TEST_F(StatsTest, ReportViewAnswersForThePusherAndNeverKeepsIt) {
  auto config = std::make_shared<TovaLivePushConfig>();
  // This traceId differs from the one the view returns below, which shows that the business
  // information and the pusher's own trace id are kept apart.
  config->setBusinessInfo({{"traceId", "biz-1"}});
  config->setAudioOnly(true);
  Fresh(config);
  std::shared_ptr<ZenoLiveEventReportPusher> view = pusher_->eventReportPusher();
  ASSERT_TRUE(view);
  // A push that never had a URL is told apart from one with an empty URL by nullopt.
  EXPECT_EQ(view->getPushURL(), std::nullopt);
  pusher_->setCurrentUrl("rtmp://h/app/s1");
  EXPECT_EQ(view->getPushURL(), std::optional<std::string>("rtmp://h/app/s1"));
  EXPECT_FALSE(view->isPushing());
  engine_->set_pushing(true);
  EXPECT_TRUE(view->isPushing());
  EXPECT_EQ(view->getTraceId(), "trace-1");
  const auto facts = view->getLivePusherConfig();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->businessInfo.at("traceId"), "biz-1");
  EXPECT_TRUE(facts->audioOnly);
  EXPECT_FALSE(facts->videoOnly);
  EXPECT_FALSE(facts->externMainStream);

  // A reporter in the middle of a report does not keep the pusher.
  std::weak_ptr<TovaLivePusher> weak = pusher_;
  // Dropped without destory() on purpose. The weak pointer expires although the test still holds
  // the view, so the view has no share in the pusher.
  pusher_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(view->getPushURL(), std::nullopt);
  // The engine's flag was still true, so this answer comes from the pusher being gone.
  EXPECT_FALSE(view->isPushing());
  EXPECT_EQ(view->getTraceId(), "");
  EXPECT_EQ(view->getLivePusherConfig(), std::nullopt);
}

// The debug window through the default binding (its reporter sends
// nothing: no deployment).
class DebugFeedTest : public StatsTest {
 protected:
  void SetUp() override {
    // The window ticks only when the test says so.
    diagnostics::SetOverlayClockForTesting(std::make_shared<diagnostics::ManualOverlayClock>());
    reporter_.setDeployment({});
    api::SetDiagnostics(&binding_);
    // The window has to be shown before the base SetUp() makes the pusher, because a pusher made
    // while it is hidden gets no feed. The manual clock and the binding come before both.
    TovaLivePusher::showDebugView();
    StatsTest::SetUp();
  }
  void TearDown() override {
    TovaLivePusher::hideDebugView();
    // An empty task run on the main queue returns after the work queued ahead of it, so nothing
    // left over from hiding the window runs during the steps below.
    plat::DispatchQueue::Main()->Sync([] {});
    // The members of this class are destroyed before the pusher in the base class. Pointing back
    // to the environment's services, which outlive the pusher, keeps its teardown away from
    // binding_.
    api::SetDiagnostics(&env_.diagnostics);
    diagnostics::SetOverlayClockForTesting(nullptr);
  }
  ZenoLiveEventReportUtil reporter_;
  api::DefaultDiagnosticsServices binding_{&reporter_};
};

TEST_F(DebugFeedTest, EveryPropertyFromItsStatisticsField) {
  ASSERT_TRUE(binding_.hasDebugDataBlock());
  avcore::LivePusherInfo r = DistinctRecord();
  // Round figures for the two uploads, so that their sum in allUploadBitrate is easy to see: 1200
  // + 64 = 1264.
  r.videoUploadBitrate = 1200;
  r.audioUploadBitrate = 64;
  engine_->script().live_info = r;
  pusher_->setCurrentUrl("rtmp://h/app/key123?auth_key=1700000000-0-0-x");
  // Runs the feed's block once in place of a tick of the window.
  const auto d = binding_.refreshOnce();
  ASSERT_TRUE(d);
  // The refresh has just taken a snapshot and the pusher keeps it as the current one, so this is
  // the record the debug data was built from.
  const auto s = TovaLivePusherTestPeer(pusher_.get()).performanceInfo();
  ASSERT_TRUE(s);
  // Both the stream name and the query are hidden behind the stars, though the pusher itself holds
  // the full URL.
  EXPECT_EQ(d->url, std::optional<std::string>("rtmp://h/app/***"));
  // Compared exactly, which is sound because both numbers are copies from one record; a second
  // measurement could differ.
  EXPECT_EQ(d->cpu, s->CPUHold);
  EXPECT_EQ(d->memory, s->memoryHold);
  EXPECT_EQ(d->resolution, std::optional<std::string>("544P"));
  struct Row {
    const char* name;
    uint64_t actual;
    uint64_t expected;
  };
  const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
  // The values went through the snapshot first, so the narrowing shows here too: the drop counts
  // are 17 and 16 and the upload buffers 26 and 25, while the height is still 2^64 - 1.
  const Row rows[] = {
      {"videoWidth", u(d->videoWidth), 9},
      {"videoHeight", d->videoHeight, 18446744073709551615ull},
      {"audioEncodedBitrate", u(d->audioEncodedBitrate), 64},
      {"videoEncodedBitrate", u(d->videoEncodedBitrate), 4},
      {"samplerate", u(d->samplerate), 60},
      {"audioChannel", u(d->audioChannel), 14},
      {"audioEncoderMode", u(d->audioEncoderMode), 63},
      {"videoEncoderMode", u(d->videoEncoderMode), 0},
      {"videoRenderBuffer", u(d->videoRenderBuffer), 66},
      {"videoEncodeBuffer", u(d->videoEncodeBuffer), 65},
      {"videoUploadBuffer", u(d->videoUploadBuffer), 25},
      {"audioEncodeBuffer", u(d->audioEncodeBuffer), 64},
      {"audioUploadBuffer", u(d->audioUploadBuffer), 26},
      {"allUploadBitrate", u(d->allUploadBitrate), 1264},
      {"videoUploadBitrate", u(d->videoUploadBitrate), 1200},
      {"audioUploadBitrate", u(d->audioUploadBitrate), 64},
      {"videoCaptureFPS", u(d->videoCaptureFPS), 5},
      {"videoRenderFPS", u(d->videoRenderFPS), 6},
      {"videoEncodeFPS", u(d->videoEncodeFPS), 7},
      {"videoUploadFPS", u(d->videoUploadFPS), 8},
      {"audioUploadFPS", u(d->audioUploadFPS), 33},
      {"audioUploadDropCount", u(d->audioUploadDropCount), 17},
      {"videoUploadDropCount", u(d->videoUploadDropCount), 16},
      {"currentUploadVideoPts", d->currentUploadVideoPts, 31},
      {"currentUploadAudioPts", d->currentUploadAudioPts, 32},
      {"latestUploadVideoBitrate", u(d->latestUploadVideoBitrate), 77},
      {"latestUploadAudioBitrate", u(d->latestUploadAudioBitrate), 78},
      {"latestUploadSendSize", u(d->latestUploadSendSize), 79},
      {"latestUploadSendTime", u(d->latestUploadSendTime), 80},
  };
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;

  // Before the first push there is no URL; without an engine no record.
  Fresh(nullptr);
  const auto first = binding_.refreshOnce();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url, std::nullopt);
  // destory() takes the feed away at once, even though the test still holds the pusher.
  pusher_->destory();
  EXPECT_FALSE(binding_.hasDebugDataBlock());
}

TEST_F(DebugFeedTest, BlockHoldsThePusherUntilTheFeedStops) {
  std::weak_ptr<TovaLivePusher> weak = pusher_;
  pusher_.reset();
  // The window's block keeps it.
  ASSERT_FALSE(weak.expired());
  ASSERT_TRUE(binding_.refreshOnce());
  // lock() makes a temporary owner that keeps the pusher alive through its own call. Stopping the
  // feed drops the block's reference, and the temporary goes at the end of the statement, so the
  // weak pointer has expired below.
  weak.lock()->stopUpdateDebugInfo();
  EXPECT_FALSE(binding_.hasDebugDataBlock());
  EXPECT_TRUE(weak.expired());

  // Hiding the window drops the block, and so the pusher.
  Fresh(nullptr);
  weak = pusher_;
  pusher_.reset();
  ASSERT_FALSE(weak.expired());
  // Here nobody calls the pusher: the window lets go of the block, and the last reference goes
  // with it.
  TovaLivePusher::hideDebugView();
  EXPECT_TRUE(weak.expired());
}

TEST_F(DebugFeedTest, NoFeedForAPusherMadeWhileTheWindowWasHidden) {
  pusher_->destory();
  ASSERT_FALSE(binding_.hasDebugDataBlock());
  TovaLivePusher::hideDebugView();
  // The feed is set up when a pusher is made. Showing the window afterwards does not make up for
  // it.
  Fresh(nullptr);
  TovaLivePusher::showDebugView();
  EXPECT_FALSE(binding_.hasDebugDataBlock());
  // Without a block a refresh gives null, not an empty record.
  EXPECT_EQ(binding_.refreshOnce(), nullptr);
  std::weak_ptr<TovaLivePusher> weak = pusher_;
  pusher_.reset();
  // With no block holding it, the pusher ends with its last owner, unlike in the test before.
  EXPECT_TRUE(weak.expired());
}

TEST_F(DebugFeedTest, DebugLinesReachTheWindowWhileShown) {
  pusher_->addDebugLog("line %d", 1);
  TovaLivePusher::hideDebugView();
  pusher_->addDebugLog("line %d", 2);
  const Lines lines = binding_.debugLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "line 1");
  // These go straight to the binding, which takes them even though the window is hidden, so 1100
  // calls are enough to pass the limit. The list must then stay at kMaxDebugLines.
  for (int i = 0; i < 1100; ++i) binding_.addDebugLog("x");
  EXPECT_EQ(binding_.debugLines().size(), api::DefaultDiagnosticsServices::kMaxDebugLines);
}

}  // namespace
