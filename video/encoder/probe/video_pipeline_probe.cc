// Runs the camera video path into the encoder plugin and a recording sink,
// checks the packets and writes their payloads as an Annex B stream.
//   video_pipeline_probe [--width W] [--height H] [--seconds S] [--codec 0|1]
//                        [--format 3|5] [--out FILE] [--software]
//                        [--warmup-packets N] [--min-packets N] [--max-wait S]
// --warmup-packets and --min-packets end the warm-up and the window on
// packet counts (each wait at most --max-wait seconds) instead of times.
// --software asks for the software H.264 encoder, with I420 frames from the
// renderer as the engine sets it up.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/media/packet.h"
#include "video/encoder/probe/video_pipeline.h"

// libx265 keeps some frame-filter buffers past encoder close; the leak
// checker of sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

int main(int argc, char** argv) {
  lumen_probe::PipelineOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--software") {
      o.use_software = true;
      o.input_format = 5;
      continue;
    }
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--width") o.width = std::atoi(next().c_str());
    else if (a == "--height") o.height = std::atoi(next().c_str());
    else if (a == "--seconds") o.seconds = std::atof(next().c_str());
    else if (a == "--codec") o.codec = static_cast<uint32_t>(std::atoi(next().c_str()));
    else if (a == "--format") o.input_format = static_cast<uint32_t>(std::atoi(next().c_str()));
    else if (a == "--out") o.annexb_path = next();
    else if (a == "--orientation") o.orientation = std::atoi(next().c_str());
    else if (a == "--warmup-packets") o.warmup_packets = std::atoi(next().c_str());
    else if (a == "--min-packets") o.min_packets = std::atoi(next().c_str());
    else if (a == "--max-wait") o.max_wait_s = std::atof(next().c_str());
  }
  const lumen_probe::PipelineResult r = lumen_probe::RunVideoPipeline(o);
  if (!r.started) {
    std::printf("error %s\n", r.error.c_str());
    return 1;
  }
  const auto& p = r.packets;
  int later_key_sps = 0, key_frames = 0, pts_is_dts = 1, cts_ok = 1, codec_ok = 1, stages_ok = 1;
  int increasing = 1, size_ok = 1, nonzero_stages = 1;
  int64_t latency_max = 0, latency_sum = 0, latency_count = 0;
  // Frame intervals and their span on the camera's clock, in the window.
  int64_t window_first_pts = -1, window_last_pts = -1, window_intervals = -1;
  const uint32_t want_codec = o.codec == 1 ? 2 : 1;
  for (size_t i = 0; i < p.size(); ++i) {
    const auto& k = p[i];
    if (k.frame_type == avcore::kPacketVideoKeyFrame) {
      ++key_frames;
      if (i > 0 && k.sps_changed) ++later_key_sps;
    }
    if (k.pts != k.dts) pts_is_dts = 0;
    if (k.cts != (k.pts_ms * 1000 - k.dts) / 1000) cts_ok = 0;
    if (k.codec != want_codec) codec_ok = 0;
    if (static_cast<int>(k.width) != o.width || static_cast<int>(k.height) != o.height) size_ok = 0;
    if (k.pts_ms <= 0 || k.render_begin_ms <= 0 || k.encode_input_ms <= 0 || k.output_ms <= 0) nonzero_stages = 0;
    if (!(k.pts_ms <= k.render_begin_ms && k.render_begin_ms <= k.render_end_ms &&
          k.render_end_ms <= k.encode_input_ms && k.encode_input_ms <= k.output_ms)) {
      if (stages_ok) {
        std::printf("stage order broken at %zu: %lld %lld %lld %lld %lld\n", i,
                    static_cast<long long>(k.pts_ms), static_cast<long long>(k.render_begin_ms),
                    static_cast<long long>(k.render_end_ms), static_cast<long long>(k.encode_input_ms),
                    static_cast<long long>(k.output_ms));
      }
      stages_ok = 0;
    }
    if (i > 0 && k.dts <= p[i - 1].dts) increasing = 0;
    if (k.in_window) {
      if (window_first_pts < 0) window_first_pts = k.pts_ms;
      window_last_pts = k.pts_ms;
      ++window_intervals;
      const int64_t latency = k.output_ms - k.pts_ms;
      if (latency > latency_max) latency_max = latency;
      latency_sum += latency;
      ++latency_count;
    }
  }
  std::printf("packets=%zu window_packets=%lld elapsed=%.3f rate=%.2f\n", p.size(),
              static_cast<long long>(r.window_packets), r.window_s,
              r.window_s > 0 ? static_cast<double>(r.window_packets) / r.window_s : 0.0);
  std::printf("pts_intervals=%lld pts_span=%.3f\n", static_cast<long long>(window_intervals),
              static_cast<double>(window_last_pts - window_first_pts) / 1000.0);
  std::printf("first_type=%u first_sps=%d later_key_sps=%d key_frames=%d\n",
              p.empty() ? 0u : p[0].frame_type, p.empty() ? 0 : (p[0].sps_changed ? 1 : 0), later_key_sps,
              key_frames);
  std::printf("pts_is_dts=%d cts_ok=%d codec_ok=%d size_ok=%d stages_ok=%d stages_set=%d dts_increasing=%d\n",
              pts_is_dts, cts_ok, codec_ok, size_ok, stages_ok, nonzero_stages, increasing);
  std::printf("queue_max=%u queue_full_reports=%d latency_max_ms=%lld latency_avg_ms=%.1f\n",
              r.max_queued_frames, r.queue_full_reports, static_cast<long long>(latency_max),
              latency_count ? static_cast<double>(latency_sum) / static_cast<double>(latency_count) : 0.0);
  std::printf("key_indices=");
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].frame_type == avcore::kPacketVideoKeyFrame) std::printf("%zu,", i);
  }
  std::printf("\nfile_written=%d encoder_software=%d\n", r.file_written ? 1 : 0, r.encoder_is_software ? 1 : 0);
  // Frames handed to the encoder from the first packet's presentation time to
  // the last one's: each should have come out as a packet.
  int64_t inputs_in_span = 0;
  if (!p.empty()) {
    for (const int64_t pts_us : r.encoder_input_pts_us) {
      if (pts_us / 1000 >= p.front().pts_ms && pts_us / 1000 <= p.back().pts_ms) ++inputs_in_span;
    }
  }
  std::printf("encoder_inputs=%zu encoder_inputs_in_span=%lld\n", r.encoder_input_pts_us.size(),
              static_cast<long long>(inputs_in_span));
  return 0;
}
