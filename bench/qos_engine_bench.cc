// The QoS engine's bandwidth allocation: the allocator alone over five
// streams (both algorithms, with a downlink limit and measured redundancy),
// and the engine's whole allocation run over five real send streams.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "realtime/call/audio_send_stream.h"
#include "realtime/call/call.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/qos/qos_bandwidth_allocator.h"
#include "realtime/qos/qos_config.h"
#include "realtime/qos/zidu.h"
#include "realtime/qos/zidu_callback.h"
#include "realtime/rtp_rtcp/vorn_subscription_list.h"

namespace {

// Writes five entries, so the caller's array must hold at least that many. The measured rates are
// fixed shares of the profile: the type 1 row, with 300000, gets sent_media 150000, sent_red 30000
// and sent_arq 6000.
void FillFive(bw_alloc_input_t* in) {
  const struct {
    uint32_t type, profile, limit;
    int32_t reason;
  } rows[] = {{0, 64000, 0, 1},
              {1, 300000, 180000, 2},
              {2, 1200000, 0, 2},
              {3, 2500000, 900000, 2},
              {4, 1500000, 0, 1}};
  for (int i = 0; i < 5; ++i) {
    // Clears the whole entry first, so fields not set below start at zero rather than with stack
    // contents.
    in[i] = bw_alloc_input_t{};
    in[i].type = rows[i].type;
    in[i].log_type = static_cast<int32_t>(rows[i].type);
    in[i].stream_max_bps = in[i].profile_bps = rows[i].profile;
    in[i].down_limit = rows[i].limit;
    in[i].push_reason = rows[i].reason;
    in[i].sent_media = rows[i].profile / 2;
    // Type 0 reports no sent_red here; its redundancy is given after the loop through red_cnt and
    // red_br instead.
    in[i].sent_red = rows[i].type == 0 ? 0 : rows[i].profile / 10;
    in[i].sent_arq = rows[i].profile / 50;
  }
  in[0].red_cnt = 1;
  in[0].red_br = 60000;
}

void BM_AllocateFiveStreams(benchmark::State& state) {
  const bool new_algorithm = state.range(0) != 0;
  // The flag is global and outlives this run, so each benchmark sets it for itself before
  // allocating.
  DoveZodeveZuzozi::qos_config.enable_new_bandwidth_allocator = new_algorithm;
  QosBandwidthAllocator allocator;
  bw_alloc_input_t in[5];
  FillFive(in);
  // Totals from scarce to plenty, so the rounds and caps vary.
  const uint32_t totals[] = {300000, 1500000, 3000000, 6000000, 9000000};
  size_t i = 0;
  for (auto _ : state) {
    // The totals repeat every five iterations. The profiles add up to 5564000, or 3844000 once the
    // two down limits are applied, so the first three totals fall short of both sums and the last
    // two exceed both.
    allocator.Allocate(in, 5, totals[i++ % 5]);
    benchmark::ClobberMemory();
  }
  state.SetLabel(new_algorithm ? "new" : "old");
}
BENCHMARK(BM_AllocateFiveStreams)->Arg(1)->Arg(0);

// The engine's run: inputs from the streams' statistics and subscription,
// bounds, allocation, audio strategy and the video dynamic controls.
void BM_EngineAllocationRunFiveStreams(benchmark::State& state) {
  // The Arg(0) run above leaves this flag false, so it has to be set again here.
  DoveZodeveZuzozi::qos_config.enable_new_bandwidth_allocator = true;
  zidu_handle_s* handle = zidu_create();
  // Fills in what all five streams share. The config carries raw pointers into the handle, so the
  // handle must outlive whatever still uses them.
  auto base = [&](uint32_t ssrc, const std::string& track) {
    webrtc_qos::SendStreamConfig config;
    config.ssrc = ssrc;
    config.track_id = track;
    config.engine_config = &handle->config;
    config.cname = "lumen";
    config.transport = handle->transport.get();
    config.stats_event_callback = handle->stat_event_callback.get();
    config.notify_callback = handle->notify_callback.get();
    config.clock = handle->clock;
    return config;
  };
  webrtc_qos::SendStreamConfig audio = base(5, "varne_audio");
  audio.audio_payload_type = 111;
  audio.audio_payload_name = "opus";
  audio.audio_sampling_frequency = 48000;
  audio.audio_channels = 2;
  audio.audio_default_bitrate_bps = 64000;
  {
    std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
    handle->send_audio_map[5] = handle->call->CreateAudioSendStream(audio);
  }
  const struct {
    uint32_t ssrc;
    int32_t type;
    const char* track;
    uint32_t max_bps;
  } videos[] = {{10, 1, "varne_video_camera_small", 300000},
                {20, 2, "varne_video_camera_large", 1200000},
                {30, 3, "varne_video_camera_super", 2500000},
                {40, 4, "varne_video_screen_share", 1500000}};
  std::vector<webrtc_qos::VornSubscriptionList::PublishedTrack> tracks;
  std::vector<std::string> labels;
  for (const auto& v : videos) {
    webrtc_qos::SendStreamConfig config = base(v.ssrc, v.track);
    config.layer_index = static_cast<uint32_t>(v.type);
    config.screen = v.type == 4;
    config.payload_name = "H264";
    config.video_payload_type = 96;
    config.video_max_bitrate_bps = v.max_bps;
    // The floor is a tenth of the maximum, for example 120000 for the 1200000 stream.
    config.video_min_bitrate_bps = v.max_bps / 10;
    config.width = 1280;
    config.height = 720;
    config.frame_rate = 30;
    std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
    handle->send_video_map[v.ssrc] = handle->call->CreateVideoSendStream(config);
    handle->send_video_type[v.ssrc] = v.type;
    tracks.push_back({v.track, true});
    labels.push_back(v.track);
  }
  // Only the four video tracks are published and listed as subscribed; the audio track is in
  // neither list.
  handle->config.stream_info->OnPublishUpdate(tracks);
  handle->config.stream_info->OnNotifyPushBySub(labels);
  {
    // The target stays at 3000000 for the whole run, below the 5500000 that the video maxima add
    // up to, so the streams have to compete. The scope ends before the loop, which therefore
    // starts without this lock held.
    std::lock_guard<std::mutex> lock(handle->net_change_lock);
    handle->net_change.target_bitrate_bps = 3000000;
  }
  // Called directly, so the allocation work is timed on the benchmark thread.
  for (auto _ : state) on_network_changed_process(handle);
  zidu_destroy(handle);
}
BENCHMARK(BM_EngineAllocationRunFiveStreams);

}  // namespace

BENCHMARK_MAIN();
