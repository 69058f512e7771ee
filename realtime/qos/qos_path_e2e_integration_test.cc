// The QoS path inside the network SDK, against the test server on
// 127.0.0.1: a 10 s clip written as the publisher writes it is recorded by
// the server and decodes; the engine's status and statistics come out; many
// publish cycles leave no thread; hostile server answers end cleanly. Times
// are measured on the test's own monotonic clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"
#include "publish/testing/rtmp_server_helper.h"
#include "realtime/qos/qos_plugin.h"
#include "realtime/qos/testing/qos_path_test_support.h"
#include "realtime/sdk/engine/engine_test_util.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "testing/command.h"
#include "testing/recording_check.h"
#include "testing/required_tool.h"
#include "tools/rt-test-server/server.h"
#include "testing/process_threads.h"

namespace mirel {
namespace {

namespace qpt = qos_path_testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The proxy's four user-configuration entries.
const std::map<std::string, std::string>& QpeProxyConfig() {
  static const std::map<std::string, std::string> kConfig = {
      {"heartbeat_response_timeout", "10000"},
      {"heartbeat_retransmission_interval", "2000"},
      {"trans_stats_interval", "4000"},
      {"qos_stats_interval", "4000"},
  };
  return kConfig;
}

// The clip at a rate the start estimate carries: 640x360 libx264 without
// B-frames, a key frame every 2 s, and 48 kHz stereo AAC.
bool QpeMakeClip(const std::string& dir, double seconds, qpt::Clip* clip, std::string* error) {
  const std::string video = dir + "/qpe_640x360.mkv";
  int status = 0;
  const std::string out = avcore::testing::RunCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t " + std::to_string(seconds) +
          " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 50 -keyint_min 50 -b:v 500k -maxrate 500k"
          " -bufsize 250k -pix_fmt yuv420p -x264-params repeat-headers=1 " +
          avcore::testing::ShellQuoted(video) + " 2>&1",
      &status);
  if (status != 0) {
    *error = "ffmpeg failed: " + out;
    return false;
  }
  clip->video = rtts::testing::ReadH264AccessUnits(video, error);
  const std::string audio = rtts::testing::MakeAacFixture(dir, seconds, 48000, 2, error);
  rtts::testing::AdtsFile adts;
  if (clip->video.empty() || audio.empty() || !rtts::testing::ReadAdts(audio, &adts) || adts.frames.empty()) {
    if (error->empty()) *error = "fixture unreadable";
    return false;
  }
  clip->video_key.clear();
  for (const auto& unit : clip->video) clip->video_key.push_back(qpt::HasIdr(unit));
  clip->audio = std::move(adts.frames);
  clip->aac_config.assign(adts.config.begin(), adts.config.end());
  clip->sample_rate = adts.sample_rate;
  return true;
}

// A test server on 127.0.0.1, recording into `record_dir` when given.
struct QpePeer {
  explicit QpePeer(const std::string& record_dir = "") {
    rtts::ServerOptions options;
    options.record_dir = record_dir;
    server = std::make_unique<rtts::Server>(options);
    std::string error;
    started = server->Start(&error);
    EXPECT_TRUE(started) << error;
  }
  ~QpePeer() { server->Stop(); }
  std::string Url(const std::string& path = "live/s") const {
    return "bolt://127.0.0.1/" + path + "?slb_ip=127.0.0.1:" + std::to_string(server->port());
  }
  std::unique_ptr<rtts::Server> server;
  bool started = false;
};

// One network SDK instance as the proxy makes it, with the real QoS plugin.
struct QpeClient {
  explicit QpeClient(testing::RecordingCallback* cb) {
    ZenoNetConfig config;
    config.callback = cb;
    config.stream_mode = 0;
    config.user_config = QpeProxyConfig();
    created = net.Create(config);
    ZenoNetUserConfig user;
    user.type = 3;
    user.mode = 2;
    net.SetUserConfig(user);
  }
  // Publishes and waits for the result; the stream id, with *code set.
  int32_t Publish(testing::RecordingCallback* cb, const std::string& url, const std::vector<uint8_t>& aac_config,
                  int* code) {
    const size_t before = cb->Of("pub").size();
    const int32_t id = net.Publish(qpt::LynxStream(url, aac_config), "qpe");
    if (id < 0 || !cb->WaitCount("pub", before + 1)) {
      *code = 99;
      return id;
    }
    *code = cb->Of("pub").back().code;
    return id;
  }
  int Write(int32_t id, bool video, const rtc::scoped_refptr<Packet>& packet) {
    return net.WriteFrame(id, video ? qpt::kVideoLabel : qpt::kAudioLabel, packet);
  }
  ZenoNet net;
  int created = -1;
};

class QpeFactoryScope {
 public:
  QpeFactoryScope() : previous_(RegisterQosPluginFactory()) {}
  ~QpeFactoryScope() { SetNetsdkPluginFactory(previous_); }

 private:
  NetsdkPluginFactory previous_;
};

TEST(QosPathSerialIntegrationTest, ClipWrittenThroughTheNetworkSdkIsRecordedAndDecodes) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  LUMEN_REQUIRE_TOOL("ffprobe");
  avcore::testing::TempDir dir("lumen_qos_path_");
  qpt::Clip clip;
  std::string error;
  ASSERT_TRUE(QpeMakeClip(dir.path(), 10, &clip, &error)) << error;
  ASSERT_GE(clip.video.size(), 250u);
  ASSERT_TRUE(clip.video_key[0]);

  QpeFactoryScope factory;
  rtc::LogCapture zidu_log(rtc::LS_INFO);
  testing::NetsdkLogCapture netsdk_log(kNetsdkLogInfo);
  QpePeer peer(dir.path() + "/rec");
  ASSERT_TRUE(peer.started);
  testing::RecordingCallback cb;
  {
    QpeClient client(&cb);
    ASSERT_EQ(client.created, 0);
    int code = 0;
    const int32_t id = client.Publish(&cb, peer.Url(), clip.aac_config, &code);
    ASSERT_GE(id, 0);
    ASSERT_EQ(code, 0);

    const auto start = std::chrono::steady_clock::now();
    const qpt::WriteCounts written = qpt::WriteClip(
        clip, 250, [&](bool video, const rtc::scoped_refptr<Packet>& p) { return client.Write(id, video, p); });
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(written.video, 250u);
    EXPECT_GE(written.audio, 468u);
    EXPECT_EQ(written.refused, 0u);
    EXPECT_LT(elapsed_s, 12.0) << "writing fell behind real time";

    // Everything written reaches the server before the stream ends.
    auto received = [&](bool video) {
      uint64_t n = 0;
      for (const rtts::StreamStats& s : peer.server->Stats().streams) {
        if (s.video == video) n += video ? s.frames : s.packets;
      }
      return n;
    };
    EXPECT_TRUE(peer.server->WaitFor(
        [&] { return received(true) >= written.video && received(false) >= written.audio; }, seconds(10)))
        << received(true) << " video frames, " << received(false) << " audio packets";

    EXPECT_EQ(client.net.UnPublish(id, "bye"), 0);
    ASSERT_TRUE(peer.server->WaitFor([&] { return !peer.server->Stats().recordings.empty(); }, seconds(20)));
    EXPECT_EQ(client.net.Destory(), 0);

    const rtts::ServerStats stats = peer.server->Stats();
    ASSERT_EQ(stats.recordings.size(), 1u) << stats.recording_error;
    const avcore::testing::ProbedRecording probe = avcore::testing::ProbeRecording(stats.recordings[0]);
    ASSERT_TRUE(probe.error.empty()) << probe.error;
    EXPECT_EQ(probe.video.codec, "h264");
    EXPECT_EQ(probe.video.width, 640);
    EXPECT_EQ(probe.video.height, 360);
    EXPECT_EQ(probe.video.frames, static_cast<int64_t>(written.video));
    EXPECT_EQ(probe.audio.codec, "aac");
    EXPECT_EQ(probe.audio.sample_rate, 48000);
    EXPECT_EQ(probe.audio.frames, static_cast<int64_t>(written.audio));
    EXPECT_EQ(avcore::testing::CheckDecoding(probe), "");
  }

  // The engine's status line with a bandwidth estimate, and its statistics
  // as event 27 at the client's callback.
  const auto status = zidu_log.Matching("zidu_status [twcc_bwe:");
  ASSERT_FALSE(status.empty());
  long best = 0;
  for (const std::string& line : status) {
    const size_t at = line.find("twcc_bwe:") + 9;
    best = std::max(best, std::strtol(line.c_str() + at, nullptr, 10));
  }
  EXPECT_GT(best, 0);
  const auto stats_events = cb.Events(27);
  ASSERT_FALSE(stats_events.empty());
  EXPECT_NE(stats_events.back().text.find("psb="), std::string::npos) << stats_events.back().text;
}

// Create, publish, ten frames, unpublish and destroy, many times: the
// threads of every cycle end with it (leaks are the sanitizer build's).
TEST(QosPathSerialIntegrationTest, PublishCyclesLeaveNoThread) {
  QpeFactoryScope factory;
  testing::NetsdkLogCapture log(kNetsdkLogWarn);
  qpt::Clip clip;
  // Ten small frames of each kind stand in for the clip.
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> unit = {0, 0, 0, 1, 0x41, 0x9A};
    if (i == 0) unit = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88};
    unit.resize(unit.size() + 200, 0x5A);
    clip.video.push_back(unit);
    clip.video_key.push_back(i == 0);
    clip.audio.push_back(std::vector<uint8_t>(120, static_cast<uint8_t>(i)));
  }
  clip.aac_config = {0x11, 0x90};
  size_t baseline = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 51; ++i) {
    SCOPED_TRACE(i);
    QpePeer peer;  // a server per client: it follows one client's numbering
    ASSERT_TRUE(peer.started);
    testing::RecordingCallback cb;
    QpeClient client(&cb);
    ASSERT_EQ(client.created, 0);
    int code = 0;
    const int32_t id = client.Publish(&cb, peer.Url("live/c" + std::to_string(i)), clip.aac_config, &code);
    ASSERT_EQ(code, 0);
    for (size_t f = 0; f < clip.video.size(); ++f) {
      EXPECT_EQ(client.Write(id, true, qpt::VideoFrame(clip, f)), 0);
      EXPECT_EQ(client.Write(id, false, qpt::AudioFrame(clip, f)), 0);
    }
    EXPECT_EQ(client.net.UnPublish(id, "bye"), 0);
    ASSERT_EQ(client.net.Destory(), 0);
    // Threads that live for the process are made by the first cycle.
    if (i == 0) baseline = test_support::ProcessThreadCount();
  }
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("cycles_s", std::to_string(elapsed_s));
  // A joined thread can still be listed for a moment while the kernel reaps it.
  const auto limit = std::chrono::steady_clock::now() + seconds(10);
  while (test_support::ProcessThreadCount() > baseline && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_LE(test_support::ProcessThreadCount(), baseline);
}

// Hostile answers to the publish: extension lists with duplicate ids, id 0,
// id 16 or an unknown type, and a 1000-byte AAC configuration. Each case has
// its outcome: the publish result, whether a refused extension is logged,
// then frames accepted, the stream ended and the client destroyed.
TEST(QosHostileServerIntegrationTest, HostilePublishAnswersEndCleanly) {
  QpeFactoryScope factory;
  struct Case {
    const char* script;
    int publish_code;
    bool refusal_logged;  // an extension the engine must refuse
  };
  const std::vector<Case> cases = {
      {"hostile=dup-ids", 0, true},
      {"hostile=id0", 0, true},
      {"hostile=id16", 0, true},
      {"hostile=unknown-type", 0, false},  // an unknown type is passed over
      {"hostile=aac1000", 0, false},
  };
  qpt::Clip clip;
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> unit = {0, 0, 0, 1, static_cast<uint8_t>(i == 0 ? 0x65 : 0x41)};
    unit.resize(unit.size() + 300, 0x5A);
    clip.video.push_back(unit);
    clip.video_key.push_back(i == 0);
    clip.audio.push_back(std::vector<uint8_t>(100, 0x33));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    rtc::LogCapture zidu_log(rtc::LS_WARNING);
    testing::NetsdkLogCapture netsdk_log(kNetsdkLogInfo);
    QpePeer peer;
    ASSERT_TRUE(peer.started);
    rtts::ScriptRule rule;
    std::string error;
    ASSERT_TRUE(rtts::ParseScriptRule(c.script, &rule, &error)) << error;
    peer.server->Script(rtts::Command::kPub, rule);
    testing::RecordingCallback cb;
    QpeClient client(&cb);
    ASSERT_EQ(client.created, 0);
    int code = 0;
    const int32_t id = client.Publish(&cb, peer.Url(), {0x11, 0x90}, &code);
    ASSERT_NE(code, 99) << "no publish result";
    EXPECT_EQ(code, c.publish_code);
    if (code == 0) {
      size_t refused_frames = 0;
      for (size_t f = 0; f < clip.video.size(); ++f) {
        refused_frames += client.Write(id, true, qpt::VideoFrame(clip, f)) != 0;
        refused_frames += client.Write(id, false, qpt::AudioFrame(clip, f)) != 0;
      }
      EXPECT_EQ(refused_frames, 0u);
      EXPECT_EQ(client.net.UnPublish(id, "bye"), 0);
    }
    EXPECT_EQ(client.net.Destory(), 0);
    // Counted once every thread of the client has ended.
    const size_t refusals = zidu_log.Count("header extension refused") + netsdk_log.Count("rtp ext fail");
    if (c.refusal_logged) {
      EXPECT_GE(refusals, 1u);
    } else {
      EXPECT_EQ(refusals, 0u);
    }
  }
}

}  // namespace
}  // namespace mirel
