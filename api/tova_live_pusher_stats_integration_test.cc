// The statistics under concurrent callers, and the reports reaching a
// loopback HTTPS log service through the event reporter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/diagnostics_services.h"
#include "api/testing/fake_engine.h"
#include "api/testing/network_time_sandbox.h"
#include "api/tova_live_pusher.h"
#include "diagnostics/report/zeno_live_event_report_common_params.h"
#include "diagnostics/report/zeno_live_event_report_util.h"
#include "platform/http/http.h"
#include "platform/http/http_resolve.h"
#include "platform/http/testing/test_https_server.h"

namespace {

using api_testing::FakeEnvironment;

// Every field of the engine's record holds the same per-call number.
void FillWith(avcore::LivePusherInfo& r, int32_t c) {
  // The chain assigns from right to left, so one number reaches every field named here. A record
  // put together from two calls would then hold two different numbers, which is what
  // Inconsistency() looks for. queueStatistics is left as it was.
  r.pushing = r.paused = r.audioSampleRate = r.videoCaptureFps = r.audioEncodedBitrate = c;
  r.audioEncodedFps = r.channel = r.audioProfile = r.videoEncodedBitrate = r.videoEncodedFps = c;
  r.videoWidth = r.videoHeight = r.videoGop = r.videoQp = r.totalFramesOfEncodedVideo = c;
  r.totalTimeOfEncodedVideo = c;
  r.videoEncodeParam = r.videoEncoderMode = r.hardwareH265 = r.bFrames = r.audioEncoderMode = c;
  r.audioFramesInEncodeBuffer = r.videoFramesInEncodeBuffer = r.videoRenderFps = c;
  r.videoFramesInRenderBuffer = r.videoRenderConsumingTimePerFrame = c;
  r.audioUploadBitrate = r.videoUploadBitrate = c;
  r.audioPacketsInUploadBuffer = r.videoPacketsInUploadBuffer = c;
  r.audioUploadFps = r.videoUploadFps = c;
  r.currentlyUploadedAudioFramePts = r.currentlyUploadedVideoFramePts = c;
  r.currentlyAudioCapturePts = r.currentlyVideoCapturePts = c;
  r.beforeAdjustAudioPts = r.beforeAdjustVideoPts = r.afterAdjustAudioPts = c;
  r.afterAdjustVideoPts = r.previousVideoKeyframePts = r.lastVideoPtsInBuffer = c;
  r.lastAudioPtsInBuffer = r.totalSizeOfUploadedPackets = r.totalTimeOfUploading = c;
  r.totalFramesOfUploadedVideo = r.totalFramesOfUploadedAudio = c;
  r.totalDurationOfDropingVideoFrames = r.totalDurationOfDropingAudioFrames = c;
  r.lostVideoFrames = r.lostAudioFrames = c;
  r.totalTimesOfDropingVideoFrames = r.totalTimesOfDisconnect = r.totalTimesOfReconnect = c;
  r.audioDurationFromCaptureToUpload = r.videoDurationFromCaptureToUpload = c;
  r.currentUploadPacketSize = r.audioVideoPtsDiff = c;
  r.maxSizeOfAudioPacketsInBuffer = r.maxSizeOfVideoPacketsInBuffer = r.rtt = c;
  r.videoLostRate = r.audioLostRate = r.videoReSendBitRate = r.audioReSendBitRate = c;
  r.latestUploadedVideoBitrate = r.latestUploadedAudioBitrate = c;
  r.lastUploadedSendSize = r.lastUploadedSendTime = r.audioCaptureVolume = r.audioMixVolume = c;
  for (uint32_t& l : r.latency) l = static_cast<uint32_t>(c);
  r.videoUploadFpsHistory = r.videoQueueHistory = r.audioQueueHistory = std::to_string(c);
}

// Empty when every property copied from the engine's record carries the one
// number of its snapshot.
std::string Inconsistency(const TovaLivePushStatsInfo& s) {
  // The record's own width is the reference, so the check needs no access to the counter behind
  // FillWith(). A wrong width shows up as a mismatch of the other properties, first as int
  // property 0.
  const int64_t c = s.videoWidth;
  const uint64_t u = static_cast<uint64_t>(c);
  // The index in a failure message counts from 0 in this order, so "int property 3" is
  // audioEncoderMode. publishType, CPUHold and memoryHold are left out, because FillWith() sets
  // nothing for them.
  const int64_t ints[] = {
      s.videoCaptureFps, s.audioEncodedFps, s.audioFramesInEncodeBuffer, s.audioEncoderMode,
      s.channel, s.audioSampleRate, s.audioCaptureVolume, s.videoRenderFps,
      s.videoFramesInRenderBuffer, s.videoRenderConsumingTimePerFrame, s.videoEncodedBitrate,
      s.videoFramesInEncodeBuffer, s.videoEncodedFps, s.videoEncodeParam, s.videoEncoderMode,
      s.videoGop, s.audioUploadBitrate, s.videoUploadBitrate, s.audioPacketsInUploadBuffer,
      s.videoPacketsInUploadBuffer, s.videoUploadFps, s.audioUploadFps,
      s.totalDurationOfDropingVideoFrames, s.totalDurationOfDropingAudioFrames,
      s.totalTimesOfDropingVideoFrames, s.totalTimesOfDisconnect, s.totalTimesOfReconnect,
      s.latestUploadedVideoBitrate, s.latestUploadedAudioBitrate, s.lastUploadedSendSize,
      s.lastUploadedSendTime, s.rtt, s.videoLostRate, s.audioLostRate, s.videoReSendBitRate,
      s.audioReSendBitRate};
  const uint64_t wides[] = {
      s.videoHeight, s.currentlyVideoCapturePts, s.currentlyAudioCapturePts,
      s.totalFramesOfEncodedVideo, s.totalTimeOfEncodedVideo, s.currentlyUploadedVideoFramePts,
      s.currentlyUploadedAudioFramePts, s.previousVideoKeyframePts, s.lastVideoPtsInBuffer,
      s.lastAudioPtsInBuffer, s.totalSizeOfUploadedPackets, s.totalTimeOfUploading,
      s.totalFramesOfUploadedVideo, s.videoDurationFromCaptureToUpload,
      s.audioDurationFromCaptureToUpload, s.currentUploadPacketSize, s.audioVideoPtsDiff,
      s.beforeAdjustVideoPts, s.beforeAdjustAudioPts, s.afterAdjustVideoPts,
      s.afterAdjustAudioPts, s.maxSizeOfVideoPacketsInBuffer, s.maxSizeOfAudioPacketsInBuffer};
  const std::string at = " in the record of " + std::to_string(c);
  for (size_t i = 0; i < std::size(ints); ++i) {
    if (ints[i] != c) return "int property " + std::to_string(i) + at;
  }
  for (size_t i = 0; i < std::size(wides); ++i) {
    if (wides[i] != u) return "64-bit property " + std::to_string(i) + at;
  }
  // The snapshot divides this bitrate by 1000 in whole numbers, so record 999 must give 0 and
  // record 2500 must give 2. That is why it can't sit in the list of equal values above.
  if (s.audioEncodedBitrate != c / 1000) return "audioEncodedBitrate" + at;
  // The commas on both sides make the match exact: for record 12, ",lvbr:12," is not found in a
  // text that says ",lvbr:123,". This ties the text to the same snapshot as the numeric
  // properties.
  if (s.reportSlsStr.find(",lvbr:" + std::to_string(c) + ",") == std::string::npos) {
    return "text " + s.reportSlsStr + at;
  }
  return "";
}

// Checks the records that reach the delegate, and collects the failures of the calling threads as
// well through Fail(). Several threads use it at once, so the counters are atomic and the text has
// a mutex.
class ConsistencyProbe : public TovaLivePusherInfoDelegate {
 public:
  void onPushStatistics(TovaLivePusher*,
                        const std::shared_ptr<TovaLivePushStatsInfo>& stats) override {
    // Counted before the null check, so a tick without statistics is also a seen tick and fails by
    // its own message.
    ++seen;
    if (!stats) return Fail("no statistics");
    const std::string why = Inconsistency(*stats);
    if (!why.empty()) Fail("tick: " + why);
  }
  void Fail(const std::string& why) {
    // The increment returns the old value, so exactly one caller gets 0 and writes the text. Later
    // failures raise the count but leave the first message in place.
    if (failures++ == 0) {
      std::lock_guard<std::mutex> l(lock);
      first_failure = why;
    }
  }
  std::atomic<int> seen{0};
  std::atomic<int> failures{0};
  std::mutex lock;
  std::string first_failure;
};

// Snapshots are taken by three application threads and the engine's event
// thread at once for 5 s; every record seen is one snapshot.
TEST(StatsConcurrencyIntegration, EveryRecordIsOneSnapshot) {
  FakeEnvironment env;
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  pusher->setCurrentUrl("rtmp://h/app/s");
  // The callback below holds a share of the counter, so the counter lives as long as the engine's
  // script keeps the callback.
  auto counter = std::make_shared<std::atomic<int32_t>>(0);
  // The number is raised before use, so the first snapshot is filled with 1 and each later call
  // gets the next number. Two snapshots never share one, which makes a mixture of them visible.
  env.engine()->script().fill_live_info = [counter](avcore::LivePusherInfo& r) {
    FillWith(r, ++*counter);
  };
  auto probe = std::make_shared<ConsistencyProbe>();
  pusher->setInfoDelegate(probe);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::atomic<int> snapshots{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // The threads use the locals of this test by reference. That holds because they are all joined
    // before the test reads the results or leaves the scope.
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < deadline) {
        const auto stats = pusher->getLivePushStatusInfo();
        ++snapshots;
        if (!stats) {
          probe->Fail("no snapshot");
          continue;
        }
        const std::string why = Inconsistency(*stats);
        if (!why.empty()) probe->Fail("caller: " + why);
      }
    });
  }
  // One more thread raises media ticks, so the delegate's records are made while the three callers
  // ask for their own.
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < deadline) env.engine()->EmitEvent(0xF003090E);
  });
  for (auto& t : threads) t.join();

  // first_failure is read without its mutex, which needs the joins above to have come first.
  EXPECT_EQ(probe->failures.load(), 0) << probe->first_failure;
  // Without these two checks, a run in which no snapshot was taken or no tick arrived would pass
  // with 0 failures.
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_GT(probe->seen.load(), 0);
  // The media reports carried snapshots too.
  std::lock_guard<std::mutex> l(env.diagnostics.lock);
  for (const auto& [group, params] : env.diagnostics.reports) {
    auto it = params.find("mediaInfo");
    if (it == params.end()) continue;
    const std::string& text = std::get<std::string>(it->second);
    const size_t at = text.find(",lvbr:");
    ASSERT_NE(at, std::string::npos);
    // `at` is the comma before the key and ",lvbr:" has 6 characters. With `at` 10 and the text
    // ",lvbr:42,", the next comma is at 18, so the number starts at 16 and has 18 - 10 - 6 = 2
    // characters.
    const std::string lvbr = text.substr(at + 6, text.find(',', at + 1) - at - 6);
    // lvsr and lvbr come from two different fields of the engine's record. Equal numbers show that
    // one call filled both.
    EXPECT_NE(text.find(",lvsr:" + lvbr + ","), std::string::npos) << text;
  }
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A percent sign needs two characters after it: "%41" becomes "A", while a "%4" at the end is
    // copied as it stands. Two characters that start with no hex digit make stoi throw, which
    // fails the test. A plus sign is kept as a plus sign.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The fields of a request target's query.
std::map<std::string, std::string> Fields(const std::string& target) {
  std::map<std::string, std::string> fields;
  const size_t q = target.find('?');
  if (q == std::string::npos) return fields;
  const std::string query = target.substr(q + 1);
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    // The pair is split before it is decoded, so an encoded "&" or "=" inside a value can't break
    // it apart. A pair without "=" gets an empty value, and of two pairs with the same key the
    // later one stays.
    fields[PercentDecode(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
    start = end + 1;
  }
  return fields;
}

// A loopback HTTPS log service that records each request line.
class LogService {
 public:
  LogService() : server_(plat::testing::TestServer::Kind::kHttps) {
    // Idle kept-alive connections are closed after one second, so they don't hold up the server's
    // stop for long.
    server_.server().set_keep_alive_timeout(1);
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(lock_);
      lines_.push_back(req.method + " " + req.target + " " + req.version);
      // The target is kept as it came over the wire, with its query still percent-encoded.
      // Fields() does the decoding.
      targets_.push_back(req.target);
      res.status = 200;
    });
    server_.Start();
    // The override is keyed by host and port, and host_port() asks the server for its port, so
    // this follows Start().
    plat::SetHttpResolveOverride(host_port(), "127.0.0.1");
  }
  ~LogService() {
    // The server stops before the members go. The lists and the mutex are destroyed ahead of
    // server_, which is declared first, and the handler uses all three.
    server_.Stop();
    plat::SetHttpResolveOverride(host_port(), "");
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(lock_);
    return lines_;
  }
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> l(lock_);
    return targets_;
  }
  std::string host_port() const {
    return std::string(plat::testing::kTestHostName) + ":" + std::to_string(server_.port());
  }
  ZenoLiveEventReportDeployment Deployment() const {
    const std::string host = plat::testing::kTestHostName;
    // The host is cut at its first dot and the port goes to the second part: "a.b.c" on port 8443
    // gives "a" and "b.c:8443". The test host name must therefore contain a dot.
    const size_t dot = host.find('.');
    return {host.substr(0, dot), host.substr(dot + 1) + ":" + std::to_string(server_.port()),
            "teststore"};
  }

 private:
  plat::testing::TestServer server_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::vector<std::string> targets_;
};

class StatsReporterIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CA file, the common parameters, the deployment and the binding are all in place before
    // the pusher is made, so that even its first report can take the full path to the log service.
    plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
    ZenoLiveEventReportCommonParams::shared().setupCommonParamDic();
    reporter_.setDeployment(service_.Deployment());
    api::SetDiagnostics(&binding_);
    pusher_ = TovaLivePusher::initWithConfig(nullptr);
    ASSERT_TRUE(pusher_);
  }
  void TearDown() override {
    // The pusher goes first, as its teardown may still report. The reporter is then drained while
    // the log service is running, and only after that are the binding and the CA file taken away.
    if (pusher_) pusher_->destory();
    pusher_.reset();
    EXPECT_TRUE(reporter_.waitUntilIdleForTesting(30000));
    api::SetDiagnostics(nullptr);
    plat::SetHttpCaFile("");
  }
  void Settle() { ASSERT_TRUE(reporter_.waitUntilIdleForTesting(30000)); }
  // The fields of every request whose "value" is `value`.
  std::vector<std::map<std::string, std::string>> Sent(const std::string& value) {
    std::vector<std::map<std::string, std::string>> out;
    for (const std::string& target : service_.Targets()) {
      auto fields = Fields(target);
      // operator[] adds an empty entry for a request without "value", so such a request is passed
      // over where at() would throw.
      if (fields["value"] == value) out.push_back(fields);
    }
    return out;
  }

  FakeEnvironment env_;
  // Members are destroyed in reverse order: the pusher first, then the binding, then the reporter
  // whose address the binding holds, and the log service after its sender.
  LogService service_;
  ZenoLiveEventReportUtil reporter_;
  api::DefaultDiagnosticsServices binding_{&reporter_};
  std::shared_ptr<TovaLivePusher> pusher_;
};

TEST_F(StatsReporterIntegration, FifthMediaTickSendsTheStatisticsText) {
  // A media report leaves on the fifth tick, so five ticks must give exactly one request.
  for (int i = 0; i < 5; ++i) env_.engine()->EmitEvent(0xF003090E);
  Settle();
  const auto sent = Sent("mediaInfo");
  ASSERT_EQ(sent.size(), 1u);
  const auto& fields = sent[0];
  EXPECT_EQ(fields.at("topic"), "event");
  const std::string& text = fields.at("mediaInfo");
  // rfind() from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("lisp:0,lpause:0,", 0), 0u) << text;
  // The figures differ from run to run, so only their form is checked: six decimals each, right
  // after ltotaldelay and at the very end, since this record has no optional texts.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(",ltotaldelay:0,cpu:[0-9]+\\.[0-9]{6},mem:[0-9]+\\.[0-9]{6}$")))
      << text;
}

TEST_F(StatsReporterIntegration, PushStartedEventIsReported) {
  // The status is set by hand because this test raises the event without a call to
  // startPushWithURL().
  pusher_->pusherTypeChangedWithStatus(4);
  env_.engine()->EmitEvent(0xF0030901);
  Settle();
  const auto sent = Sent("startPushSuccess");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("topic"), "event");
}

TEST_F(StatsReporterIntegration, PushKeysAreMaskedAndFollowThePusher) {
  api_testing::NetworkTimeSandbox network_time;
  // The key begins with a Unix time 600 s ahead of the clock, so that time is still to come while
  // the test runs.
  const std::string auth = std::to_string(time(nullptr) + 600) + "-0-0-x";
  pusher_->pusherTypeChangedWithStatus(3);
  // The fake engine's flag is what the report's isPush follows, so it has to be set before the
  // error report is made.
  env_.engine()->set_pushing(true);
  ASSERT_EQ(pusher_->startPushWithURL("rtmp://h/app/key123?auth_key=" + auth), 0);
  pusher_->sendErrorReport(1, "during the push");
  Settle();
  const auto during = Sent("sdkError");
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].at("isPush"), "true");
  EXPECT_EQ(during[0].at("pushurl"), "rtmp://h/app/***");
  EXPECT_EQ(during[0].at("errMsg"), "during the push");
  // The loop below proves nothing on an empty list.
  ASSERT_FALSE(service_.Lines().empty());
  for (const std::string& line : service_.Lines()) {
    EXPECT_EQ(line.find("key123"), std::string::npos) << line;
    // The first ten characters are the key's Unix time. Letters and digits need no
    // percent-encoding, so both parts would be found in the raw request line if they had been
    // sent.
    EXPECT_EQ(line.find(auth.substr(0, 10)), std::string::npos) << line;
  }

  // Once the pusher is gone the reports describe no push.
  pusher_->destory();
  // The last reference must go before the next report, and the Settle() after it lets the reports
  // of the teardown leave first.
  pusher_.reset();
  Settle();
  binding_.commitMonitorWithGroupType(2, {{"value", std::string("afterPusher")}});
  Settle();
  const auto after = Sent("afterPusher");
  ASSERT_EQ(after.size(), 1u);
  // The key must be missing altogether; an empty pushurl would also fail here.
  EXPECT_EQ(after[0].count("pushurl"), 0u);
  EXPECT_EQ(after[0].at("isPush"), "false");
}

}  // namespace
