// Runs video_pipeline_probe (camera to encoded packets) and reads what it
// wrote back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/camera/camera.h"
#include "platform/videotoolbox/videotoolbox.h"
#include "testing/command.h"
#include "testing/recording_check.h"

namespace {

using avcore::testing::CheckDecoding;
using avcore::testing::ProbedRecording;
using avcore::testing::ProbeRecording;
using avcore::testing::RunCommand;

std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/video_pipeline_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

// "key=value" fields of the probe's output, across all lines.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    const size_t eq = token.find('=');
    if (eq != std::string::npos) fields[token.substr(0, eq)] = token.substr(eq + 1);
  }
  return fields;
}

double Num(const std::map<std::string, std::string>& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? -1.0 : std::atof(it->second.c_str());
}

struct Decoded {
  int frames = 0;
  std::vector<int64_t> counters;  // -1 for an unreadable one
};

Decoded DecodeCounters(const std::string& file, int width, int height, int* status) {
  const std::string raw = file + ".y";
  RunCommand("ffmpeg -hide_banner -nostdin -v error -y -i '" + file + "' -f rawvideo -pix_fmt gray '" + raw +
                 "' 2>&1",
             status);
  Decoded d;
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> plane(static_cast<size_t>(width) * height);
  while (in.read(reinterpret_cast<char*>(plane.data()), static_cast<std::streamsize>(plane.size()))) {
    ++d.frames;
    const auto counter = plat::ReadFrameCounter(plane.data(), width, width, height);
    d.counters.push_back(counter ? static_cast<int64_t>(*counter) : -1);
  }
  std::remove(raw.c_str());
  return d;
}

// The run lasts until the sink holds this many packets (two GOPs begun), how
// long that takes on a loaded machine (each of its two waits at most 30 s).
constexpr int kWantPackets = 51;

void CheckRun(uint32_t codec, bool software = false) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + (codec == 1 ? "/out.hevc" : "/out.h264");
  int status = -1;
  const std::string out = RunCommand(std::string("EGL_PLATFORM=surfaceless ") + VIDEO_PIPELINE_PROBE +
                                         " --width 640 --height 360 --codec " + std::to_string(codec) +
                                         " --warmup-packets 1 --min-packets " + std::to_string(kWantPackets) +
                                         " --max-wait 30" +
                                         " --out " + file + (software ? " --software" : "") + " 2>/dev/null",
                                     &status);
  ASSERT_EQ(status, 0) << out;
  const std::map<std::string, std::string> f = Fields(out);
  // Paced to 25 fps on the camera's clock: the 30 fps camera never gets more
  // than that through in the measured window. Fewer may come where a loaded
  // machine made the camera drop frames; how many a machine keeps up with is
  // the benchmark's business (bench/video_pipeline_bench).
  EXPECT_LE(Num(f, "pts_intervals"), 25.0 * Num(f, "pts_span") + 2.0) << out;
  const int packets = static_cast<int>(Num(f, "packets"));
  ASSERT_GE(packets, 10) << out;
  // Whatever the machine let through, the encoder codes the frames it is
  // handed: of those between the first packet's time and the last one's,
  // each packet is one, and (a rate-control skip aside) each is a packet.
  const double inputs = Num(f, "encoder_inputs_in_span");
  EXPECT_LE(packets, inputs) << out;
  EXPECT_GE(packets, 0.9 * inputs) << out;
  EXPECT_EQ(Num(f, "first_type"), 5) << out;
  EXPECT_EQ(Num(f, "first_sps"), 1);
  EXPECT_EQ(Num(f, "later_key_sps"), 0);
  for (const char* check : {"pts_is_dts", "cts_ok", "codec_ok", "size_ok", "stages_ok", "stages_set",
                            "dts_increasing", "file_written"}) {
    EXPECT_EQ(Num(f, check), 1) << check << "\n" << out;
  }
  // The encoder-kind notice follows the encoder in use.
  EXPECT_EQ(Num(f, "encoder_software"), software ? 1 : 0) << out;
  // A key frame first and then every 50 frames (the GOP).
  std::string want_keys;
  for (int i = 0; i < packets; i += 50) want_keys += std::to_string(i) + ",";
  EXPECT_EQ(f.at("key_indices"), want_keys) << out;

  const ProbedRecording rec = ProbeRecording(file, codec == 1 ? "hevc" : "h264");
  EXPECT_EQ(CheckDecoding(rec), "");
  EXPECT_EQ(rec.video.codec, codec == 1 ? "hevc" : "h264");
  if (codec == 0) {
    EXPECT_EQ(rec.video.profile, "High");
  }
  EXPECT_EQ(rec.video.width, 640);
  EXPECT_EQ(rec.video.height, 360);
  EXPECT_EQ(rec.video.frames, packets);
  std::vector<int> keys;
  for (size_t i = 0; i < rec.video.packets.size(); ++i) {
    if (rec.video.packets[i].key) keys.push_back(static_cast<int>(i));
  }
  std::vector<int> want;
  for (int i = 0; i < packets; i += 50) want.push_back(i);
  EXPECT_EQ(keys, want);

  const Decoded d = DecodeCounters(file, 640, 360, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(d.frames, packets);
  // Every picture, the first included, carries the camera's counter.
  for (size_t i = 0; i < d.counters.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(d.counters[i], 0);
    if (i > 0) {
      EXPECT_GT(d.counters[i], d.counters[i - 1]);
    }
  }
  RunCommand("rm -rf '" + dir + "'");
}

TEST(VideoPipelineProbeIntegration, CameraToH264Packets) { CheckRun(0); }

TEST(VideoPipelineProbeIntegration, CameraToH264PacketsWithTheSoftwareEncoder) { CheckRun(0, true); }

TEST(VideoPipelineProbeIntegration, CameraToHevcPackets) {
  if (!plat::VTIsHEVCSupported()) GTEST_SKIP() << "no HEVC encoder";
  CheckRun(1);
}

}  // namespace
