// Runs render_probe: stand-in camera, capture, detect and render plugins and a
// recording encoder sink, as the engine sets them up for preview.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "render/render_test_util.h"

namespace avcore {
namespace {

struct ProbeResult {
  int frames = -1, format = -1, width = 0, height = 0;
  long long window_start_ns = 0, window_end_ns = 0;
  long long pts_intervals = -1;
  double pts_span = 0;
  long long numbered = 0, unreadable = -1, out_of_order = -1;
  long long drawn = -1;
  int presents = -2, render_fps = 0, marker_output = -1, marker_preview = -1;
  int first_events[2] = {-1, -1};
  int after_stop[4] = {-1, -1, -1, -1};
};

ProbeResult RunProbe(const std::string& args, const std::string& dir) {
  const std::string log = dir + "/probe.txt";
  const std::string cmd = std::string(RENDER_PROBE) + " " + args + " --out " + dir + " > " + log + " 2>/dev/null";
  ProbeResult r;
  if (testing_util::RunCommand(cmd) != 0) return r;
  std::ifstream in(log);
  std::string line;
  int events = 0;
  long long avg = 0;
  int capture_fps = 0;
  while (std::getline(in, line)) {
    std::sscanf(line.c_str(), "output frames=%d elapsed=%*f rate=%*f format=%d size=%dx%d", &r.frames, &r.format,
                &r.width, &r.height);
    std::sscanf(line.c_str(), "window monotonic_ns=%lld..%lld", &r.window_start_ns, &r.window_end_ns);
    std::sscanf(line.c_str(), "window pts_intervals=%lld pts_span=%lf", &r.pts_intervals, &r.pts_span);
    std::sscanf(line.c_str(), "frame numbers read=%lld unreadable=%lld out_of_order=%lld", &r.numbered,
                &r.unreadable, &r.out_of_order);
    std::sscanf(line.c_str(), "drawn=%lld presents=%d render_fps=%d avg_cost=%lld capture_fps=%d", &r.drawn,
                &r.presents, &r.render_fps, &avg, &capture_fps);
    std::sscanf(line.c_str(), "marker output=%d preview=%d", &r.marker_output, &r.marker_preview);
    if (events < 2 && std::sscanf(line.c_str(), "first_frame_events=%d", &r.first_events[events]) == 1) ++events;
    std::sscanf(line.c_str(), "after stop canvas=%d looper=%d surface=%d context=%d", &r.after_stop[0],
                &r.after_stop[1], &r.after_stop[2], &r.after_stop[3]);
  }
  return r;
}

TEST(RenderProbeIntegration, CameraToEncoderAtTheFrameRate) {
  const struct {
    const char* args;
    int format;
    int corner;  // of the marker: 0 top-left (back camera), 1 top-right (front, mirrored at capture)
  } kRuns[] = {{"--format 5", 5, 0}, {"--format 3 --front", 3, 1}};
  for (const auto& run : kRuns) {
    const std::string dir = testing_util::OutputDir(std::string("probe_") + std::to_string(run.format));
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    // Counts from the first output frame until the window holds 30 frames,
    // however long a loaded machine takes (each wait at most 15 s, three waits a run).
    const ProbeResult r = RunProbe(std::string("--width 640 --height 360 --frames 30 --max-wait 15 ") + run.args, dir);
    const auto after = std::chrono::steady_clock::now().time_since_epoch();
    SCOPED_TRACE(run.args);
    ASSERT_GT(r.frames, 0);
    EXPECT_EQ(r.format, run.format);
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 360);
    // The counting window, on the monotonic clock this process shares with
    // the probe, lies inside the run.
    EXPECT_LE(std::chrono::nanoseconds(before).count(), r.window_start_ns);
    EXPECT_LE(r.window_end_ns, std::chrono::nanoseconds(after).count());
    // Paced to 25 fps on the camera's clock: no more frames than that in
    // the window. Fewer where a loaded machine made the camera drop frames;
    // throughput is the benchmarks' business.
    ASSERT_GE(r.frames, 2);
    EXPECT_LE(r.pts_intervals, 25.0 * r.pts_span + 1.0) << r.pts_span << " s";
    // The camera's frame numbers go up through the chain, from the first
    // output frame on.
    EXPECT_EQ(r.out_of_order, 0);
    EXPECT_EQ(r.unreadable, 0);
    EXPECT_GT(r.numbered, r.frames);
    EXPECT_EQ(r.presents, r.drawn);
    EXPECT_GT(r.render_fps, 0);
    // Upright; unmirrored (back) or mirrored (front) in output and preview.
    EXPECT_EQ(r.marker_output, run.corner);
    EXPECT_EQ(r.marker_preview, run.corner);
    EXPECT_EQ(r.first_events[0], 1);
    EXPECT_EQ(r.first_events[1], 2);
    for (int v : r.after_stop) EXPECT_EQ(v, 0);
    std::ifstream png(dir + "/output.png");
    EXPECT_TRUE(png.good());
    std::ifstream preview(dir + "/preview.png");
    EXPECT_TRUE(preview.good());
  }
}

}  // namespace
}  // namespace avcore
