// Timed run of the camera video path into the encoder plugin on the hardware
// stand-in (arguments 0 H.264, 1 HEVC) and on the software H.264 encoder
// (argument 2): 1280x720 at 30 fps. Steady state should keep at most 2 frames
// queued at the encoder (never the 13 of a full report) and glass-to-packet
// latency (output_ms - pts_ms) at or below 60 ms (80 ms in software).
//   EGL_PLATFORM=surfaceless taskset -c N video_pipeline_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "video/encoder/probe/video_pipeline.h"

namespace {

void BM_CameraToPacket(benchmark::State& state) {
  lumen_probe::PipelineOptions o;
  o.width = 1280;
  o.height = 720;
  o.camera_fps = 30;
  o.render_fps = 30;
  o.encoder_fps = 30;
  o.gop_frames = 60;
  o.bitrate_kbps = 2000;
  // 0 H.264 and 1 HEVC on the compression session, 2 H.264 in software.
  o.codec = state.range(0) == 1 ? 1 : 0;
  o.use_software = state.range(0) == 2;
  if (o.use_software) o.input_format = 5;
  o.warmup_s = 1.0;
  o.seconds = 5.0;
  lumen_probe::PipelineResult r;
  for (auto _ : state) r = lumen_probe::RunVideoPipeline(o);
  if (!r.started) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  std::vector<int64_t> latency;
  double to_render = 0, render = 0, queued = 0, encode = 0;
  for (const auto& p : r.packets) {
    if (!p.in_window) continue;
    latency.push_back(p.output_ms - p.pts_ms);
    to_render += static_cast<double>(p.render_begin_ms - p.pts_ms);
    render += static_cast<double>(p.render_end_ms - p.render_begin_ms);
    queued += static_cast<double>(p.encode_input_ms - p.render_end_ms);
    encode += static_cast<double>(p.output_ms - p.encode_input_ms);
  }
  std::sort(latency.begin(), latency.end());
  double sum = 0;
  for (int64_t v : latency) sum += static_cast<double>(v);
  const size_t n = latency.size();
  state.counters["packets_per_s"] = r.window_s > 0 ? static_cast<double>(r.window_packets) / r.window_s : 0;
  state.counters["queued_max"] = r.max_queued_frames;
  state.counters["queue_full_reports"] = r.queue_full_reports;
  const double count = n ? static_cast<double>(n) : 1.0;
  // Where the time goes: camera to render start, render, encoder queue, encoder.
  state.counters["to_render_ms"] = to_render / count;
  state.counters["render_ms"] = render / count;
  state.counters["enc_queue_ms"] = queued / count;
  state.counters["encode_ms"] = encode / count;
  state.counters["latency_avg_ms"] = n ? sum / static_cast<double>(n) : 0;
  state.counters["latency_p95_ms"] = n ? static_cast<double>(latency[n * 95 / 100]) : 0;
  state.counters["latency_max_ms"] = n ? static_cast<double>(latency.back()) : 0;
}
BENCHMARK(BM_CameraToPacket)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
