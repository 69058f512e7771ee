// The engine with the real plugins: the stand-in camera and microphone are
// previewed off-screen and pushed to a local nginx, and the recording is
// checked with ffprobe and ffmpeg.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/live_pusher_config.h"
#include "engine/native_live_pusher.h"
#include "engine/testing/recording_callback.h"
#include "foundation/pusher_event_code.h"
#include "platform/thread/thread.h"
#include "platform/view/gl_layer.h"
#include "platform/view/view.h"
#include "publish/testing/rtmp_server_helper.h"

namespace engine {
namespace {

using avcore::testing::RtmpServerHelper;
using avcore::testing::RunCommand;
using avcore::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 368;
constexpr int kHeight = 640;
constexpr int kFps = 25;
constexpr int kPushSeconds = 10;
#ifdef LUMEN_SANITIZED_BUILD
// Instrumented code renders and encodes more slowly.
constexpr int kMinVideoFrames = 125;
constexpr int kMaxVideoFrames = kFps * kPushSeconds * 11 / 10;
#else
constexpr int kMinVideoFrames = kFps * kPushSeconds * 9 / 10;
constexpr int kMaxVideoFrames = kFps * kPushSeconds * 11 / 10;
#endif

// One "key=value|key=value" line of ffprobe's compact output.
std::map<std::string, std::string> ParseCompact(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '|')) {
    const size_t eq = field.find('=');
    if (eq != std::string::npos) fields[field.substr(0, eq)] = field.substr(eq + 1);
  }
  return fields;
}

std::vector<std::map<std::string, std::string>> ProbeLines(const std::string& args,
                                                          const std::string& path) {
  const std::string out =
      RunCommand("ffprobe -v error " + args + " -of compact=p=0 '" + path + "' 2>/dev/null");
  std::vector<std::map<std::string, std::string>> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(ParseCompact(line));
  }
  return lines;
}

struct Recording {
  std::vector<std::map<std::string, std::string>> streams;
  double duration_s = 0;
  // Decode time stamps per stream index, in file order.
  std::map<int, std::vector<int64_t>> dts;
};

Recording Probe(const std::string& path) {
  Recording r;
  r.streams = ProbeLines(
      "-count_frames -show_entries stream=index,codec_type,codec_name,width,height,sample_rate,channels,nb_read_frames",
      path);
  auto format = ProbeLines("-show_entries format=duration", path);
  if (!format.empty()) r.duration_s = std::atof(format[0]["duration"].c_str());
  for (auto& packet : ProbeLines("-show_entries packet=stream_index,dts", path)) {
    r.dts[std::atoi(packet["stream_index"].c_str())].push_back(
        std::atoll(packet["dts"].c_str()));
  }
  return r;
}

// Index of the first event `id`, or -1.
int IndexOf(const std::vector<int>& ids, uint32_t id) {
  auto it = std::find(ids.begin(), ids.end(), static_cast<int>(id));
  return it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
}

std::string FindRecording(const std::string& dir) {
  const std::string out = RunCommand("ls -1 '" + dir + "'/*.flv 2>/dev/null");
  std::istringstream in(out);
  std::string first;
  std::getline(in, first);
  return first;
}

// Names of the live queue threads ("*_tid") of the process.
std::vector<std::string> QueueThreads() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string name = plat::ThreadNameOf(static_cast<pid_t>(std::atoi(entry->d_name)));
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "_tid") == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

class PushToNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "ffprobe", "nginx"}) {
      int status = 0;
      RunCommand(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
      ASSERT_EQ(status, 0) << tool << " is not installed (tools/install-deps)";
    }
  }
  void TearDown() override {
    if (HasFailure()) dir_.keep();
  }

  avcore::LivePusherConfig Config() const {
    avcore::LivePusherConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.fps = kFps;
    config.qualityMode = 2;
    return config;
  }

  TempDir dir_{"lumen_engine_push_"};
  engine_testing::RecordingCallback events_;
};

// Measures frame counts: nothing else may load the cores meanwhile.
class NativeLivePusherSerialIntegrationTest : public PushToNginxTest {};
class NativeLivePusherIntegrationTest : public PushToNginxTest {};

TEST_F(NativeLivePusherSerialIntegrationTest, CameraAndMicrophoneReachNginx) {
  const Clock::time_point test_start = Clock::now();
  RtmpServerHelper server(dir_.path() + "/nginx");
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string url = server.url() + "/t";

  auto view = plat::View::Create(plat::MakeRect(0, 0, kWidth, kHeight));
  plat::Layer layer = view->layer();
  layer.glLayer = plat::GLLayer::Create(kWidth, kHeight);
  view->setLayer(layer);

  double pushed_s = 0;
  {
    NativeLivePusher pusher;
    avcore::LivePusherConfig config = Config();
    ASSERT_EQ(pusher.InitWithConfig(config, events_.function(), events_.context()), 0);
    ASSERT_EQ(pusher.StartPreview(layer.glLayer.get(), kWidth, kHeight, true), 0);
    const Clock::time_point push_start = Clock::now();
    ASSERT_EQ(pusher.StartPush(url.c_str(), true), 0);
    EXPECT_TRUE(events_.WaitForId(avcore::kPushStarted, std::chrono::seconds(5)));
    std::this_thread::sleep_until(push_start + std::chrono::seconds(kPushSeconds));
    EXPECT_EQ(pusher.StopPush(), 0);
    EXPECT_EQ(pusher.StopPreview(), 0);
    EXPECT_EQ(pusher.UnInit(), 0);
    pushed_s = std::chrono::duration<double>(Clock::now() - push_start).count();
  }
  EXPECT_TRUE(QueueThreads().empty()) << Joined(QueueThreads());
  // The recording is complete once the server has closed it.
  server.Stop();

  const std::vector<int> ids = events_.Ids();
  const int initialised = IndexOf(ids, avcore::kEngineInitialised);
  const int previewing = IndexOf(ids, avcore::kPreviewStarted);
  const int encoder = IndexOf(ids, avcore::kVideoEncoderInitialised);
  const int publishing = IndexOf(ids, avcore::kPushStarted);
  std::ostringstream seen;
  for (int id : ids) seen << std::hex << "0x" << static_cast<uint32_t>(id) << " ";
  SCOPED_TRACE("events " + seen.str());
  EXPECT_GE(initialised, 0);
  EXPECT_GT(previewing, initialised);
  EXPECT_GT(encoder, previewing);
  EXPECT_GT(publishing, previewing);

  const std::string path = FindRecording(server.record_dir());
  ASSERT_FALSE(path.empty()) << "no recording in " << server.record_dir();
  const Recording rec = Probe(path);
  int video = -1;
  int audio = -1;
  for (const auto& s : rec.streams) {
    const int index = std::atoi(s.at("index").c_str());
    if (s.count("codec_type") && s.at("codec_type") == "video") {
      EXPECT_EQ(video, -1) << "second video stream";
      video = index;
      EXPECT_EQ(s.at("codec_name"), "h264");
      EXPECT_EQ(s.at("width"), std::to_string(kWidth));
      EXPECT_EQ(s.at("height"), std::to_string(kHeight));
      const int frames = std::atoi(s.at("nb_read_frames").c_str());
      EXPECT_GE(frames, kMinVideoFrames);
      EXPECT_LE(frames, kMaxVideoFrames);
      std::printf("video frames %d\n", frames);
    } else if (s.count("codec_type") && s.at("codec_type") == "audio") {
      EXPECT_EQ(audio, -1) << "second audio stream";
      audio = index;
      EXPECT_EQ(s.at("codec_name"), "aac");
      std::printf("audio frames %s\n", s.at("nb_read_frames").c_str());
    }
  }
  EXPECT_EQ(rec.streams.size(), 2u);
  EXPECT_GE(video, 0) << "no video stream";
  EXPECT_GE(audio, 0) << "no audio stream";
  EXPECT_NEAR(rec.duration_s, kPushSeconds, 1.0);
  for (const auto& [index, dts] : rec.dts) {
    EXPECT_FALSE(dts.empty());
    for (size_t i = 1; i < dts.size(); ++i) {
      ASSERT_GE(dts[i], dts[i - 1]) << "stream " << index << " packet " << i;
    }
  }
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"), "");

  std::printf("duration %.3f s, pushed %.3f s, test %.3f s\n", rec.duration_s, pushed_s,
              std::chrono::duration<double>(Clock::now() - test_start).count());
}

TEST_F(NativeLivePusherIntegrationTest, AudioOnlyPushReachesNginx) {
  RtmpServerHelper server(dir_.path() + "/nginx");
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string url = server.url() + "/a";
  {
    NativeLivePusher pusher;
    avcore::LivePusherConfig config = Config();
    config.audioOnly = true;
    ASSERT_EQ(pusher.InitWithConfig(config, events_.function(), events_.context()), 0);
    ASSERT_EQ(pusher.StartPreview(nullptr, 0, 0, true), 0);
    ASSERT_EQ(pusher.StartPush(url.c_str(), true), 0);
    EXPECT_TRUE(events_.WaitForId(avcore::kPushStarted, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(pusher.StopPush(), 0);
    EXPECT_EQ(pusher.StopPreview(), 0);
    EXPECT_EQ(pusher.UnInit(), 0);
  }
  EXPECT_TRUE(QueueThreads().empty()) << Joined(QueueThreads());
  server.Stop();
  const std::string path = FindRecording(server.record_dir());
  ASSERT_FALSE(path.empty()) << "no recording in " << server.record_dir();
  const Recording rec = Probe(path);
  ASSERT_EQ(rec.streams.size(), 1u);
  EXPECT_EQ(rec.streams[0].at("codec_type"), "audio");
  EXPECT_EQ(rec.streams[0].at("codec_name"), "aac");
  // What the configuration asked for: the RTMP path keeps the rate.
  EXPECT_EQ(rec.streams[0].at("sample_rate"), "32000");
  EXPECT_EQ(rec.streams[0].at("channels"), "1");
  std::printf("audio-only: %s frames, %.3f s\n", rec.streams[0].at("nb_read_frames").c_str(),
              rec.duration_s);
  EXPECT_NEAR(rec.duration_s, 3.0, 0.6);
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"), "");
}

}  // namespace
}  // namespace engine
