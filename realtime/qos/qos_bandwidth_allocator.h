#pragma once
// Splits the estimated send bitrate across the published streams: a share
// for audio, the rest for the video streams by profile, subscription and
// downlink limit, and inside each stream media against redundancy. Two
// algorithms, chosen by the switch `enable_new_bandwidth_allocator`: rounds
// with caps (new) or one proportional pass (old).
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

struct zidu_handle_s;

// One published, not suspended stream.
struct bw_alloc_input_t {
  uint32_t type = 0;  // 0 audio, 1..4 video
  uint32_t stream_max_bps = 0;
  uint32_t sent_media = 0;
  uint32_t sent_red = 0;
  uint32_t sent_arq = 0;
  int32_t log_type = 0;
  uint32_t profile_bps = 0;
  uint32_t min_bps = 0;
  // 0 not pushed, 1 always, 2 subscribed, 3 pushed as the largest profile.
  int32_t push_reason = 0;
  uint32_t down_limit = 0;  // bps, 0 none
  uint32_t red_cnt = 0;
  uint32_t red_br = 0;
};

struct bw_alloc_output_t {
  int32_t type = 0;
  uint32_t stream_bps = 0;
  double stream_ratio = 0.0;
  double media_ratio = 0.0;
  uint32_t alloc_media = 0;
  uint32_t alloc_red = 0;
  uint32_t alloc_arq = 0;
  bool is_max_bitrate = false;
};

// The figures of the last run of the new algorithm (for the summary line).
struct bw_alloc_run_t {
  uint32_t total = 0;
  bool has_enough_bitrate = false;
  int32_t max_count = 0;
  int64_t remain_video_bitrate = 0;
  int64_t remain_profile_sum = 0;  // R when the rounds ended
  int64_t audio_target = 0;        // Ta
  int64_t video_target = 0;        // Tv
  int32_t rounds = 0;
};

class QosBandwidthAllocator {
 public:
  static constexpr int kMaxRecords = 5;

  QosBandwidthAllocator();
  QosBandwidthAllocator(const QosBandwidthAllocator&) = delete;
  QosBandwidthAllocator& operator=(const QosBandwidthAllocator&) = delete;

  // Runs the algorithm the switch selects; nothing for null inputs or 0.
  void Allocate(const bw_alloc_input_t* in, uint32_t count, uint32_t total_bps);
  void AllocateNew(const bw_alloc_input_t* in, uint32_t count, uint32_t total_bps);
  void AllocateOld(const bw_alloc_input_t* in, uint32_t count, uint32_t total_bps);

  // Copies min(*count, results); *count becomes what was copied.
  void GetResults(bw_alloc_output_t* out, uint32_t* count);
  // The first result of `type`; false (and `out` untouched) when none.
  bool GetResult(bw_alloc_output_t* out, int32_t type);
  bw_alloc_run_t last_run();

 private:
  // True when some type's allocation turned on or off since the last run.
  bool TypeStatusChanged();
  void LogNewSummary(const bw_alloc_input_t* in);
  void LogOldSummary(const bw_alloc_input_t* in, uint32_t total_bps);

  std::recursive_mutex mutex_;
  std::vector<bw_alloc_output_t> results_;
  std::map<int32_t, uint32_t> type_media_;
  bw_alloc_run_t run_;
};

QosBandwidthAllocator* qos_bandwidth_allocator_create();
void qos_bandwidth_allocator_destroy(QosBandwidthAllocator* allocator);
void qos_bandwidth_allocator_allocate(QosBandwidthAllocator* allocator, const bw_alloc_input_t* in,
                                      uint32_t count, uint32_t total_bps);
void qos_bandwidth_allocator_get_results(QosBandwidthAllocator* allocator, bw_alloc_output_t* out,
                                         uint32_t* count);
void qos_bandwidth_allocator_get_result(QosBandwidthAllocator* allocator, bw_alloc_output_t* out,
                                        int32_t type);

// Engine steps around the allocation.
// Builds at most five inputs from the published streams (audio first, then
// video by ssrc; suspended ones skipped). Returns the count.
uint32_t zidu_build_alloc_inputs(zidu_handle_s* handle, bw_alloc_input_t* in);
// Reports a network-change mode (switch value minus one), at most every 10 s.
void do_net_change(zidu_handle_s* handle, float loss_threshold);
// Pushes the largest camera stream (reason 3) while none is pushed, until
// 10 s after the first participant arrived: then -1.
int32_t update_pub_by_max_profile(zidu_handle_s* handle, bw_alloc_input_t* in, uint32_t count);
// Feeds the audio dynamic control and hands a changed result on.
void zidu_apply_audio_strategy(zidu_handle_s* handle);
// The loss threshold for a value of `net_change_loss_threshold`.
float zidu_net_change_loss_threshold(int32_t index);
