#pragma once
// Runs the camera video path end to end: stand-in camera, capture, detect,
// render, the video encoder plugin and a recording sink in place of the
// publisher, set up as the engine sets them up for preview and push.
#include <cstdint>
#include <string>
#include <vector>

namespace lumen_probe {

struct PipelineOptions {
  int width = 1280;
  int height = 720;
  int camera_fps = 30;
  int render_fps = 25;
  uint32_t encoder_fps = 25;
  uint32_t bitrate_kbps = 1500;
  uint32_t gop_frames = 50;
  uint32_t codec = 0;         // 0 H.264, 1 HEVC
  uint32_t input_format = 3;  // what the render plugin hands the encoder
  bool use_software = false;  // the software H.264 encoder
  int32_t orientation = 2;    // capture orientation: 2 landscape, upright
  // The camera's size; a 16:9 format of the stand-in, so that nothing of the
  // picture is cropped on the way to the encoder size. 0: the smallest of
  // 960x540 and 1280x720 that covers the encoder size.
  int camera_width = 0;
  int camera_height = 0;
  double warmup_s = 0.5;
  double seconds = 2.0;       // measured window after the warm-up
  // Waits on counts instead of fixed times where non-zero: the warm-up ends
  // once the sink holds `warmup_packets` packets, the window once it holds
  // `min_packets` in all; each wait gives up after `max_wait_s`.
  int warmup_packets = 0;
  int min_packets = 0;
  double max_wait_s = 60.0;
  std::string annexb_path;    // payloads as an Annex B stream; empty: none
};

struct PipelinePacket {
  int64_t pts = 0, dts = 0, cts = 0;
  int64_t pts_ms = 0, render_begin_ms = 0, render_end_ms = 0, encode_input_ms = 0, output_ms = 0;
  uint32_t frame_type = 0, codec = 0, width = 0, height = 0;
  bool sps_changed = false;
  bool in_window = false;
  size_t size = 0;
};

struct PipelineResult {
  bool started = false;
  std::string error;
  std::vector<PipelinePacket> packets;
  int64_t window_packets = 0;
  double window_s = 0;
  uint32_t max_queued_frames = 0;  // in the measured window
  int queue_full_reports = 0;
  int queue_empty_reports = 0;
  bool file_written = false;
  bool encoder_is_software = false;  // the encoder-kind notice in the window
  // Presentation times (µs) of the frames the renderer handed the encoder.
  std::vector<int64_t> encoder_input_pts_us;
};

PipelineResult RunVideoPipeline(const PipelineOptions& options);

// Length-prefixed NAL units (4-byte big-endian lengths) as start-code units;
// false when a length runs past the end.
bool LengthPrefixedToAnnexB(const uint8_t* data, size_t size, std::vector<uint8_t>* out);

}  // namespace lumen_probe
