#pragma once
// The server's notifications as the engine keeps them: the downlink figures
// of upstream information with the per-stream reception entries, the uplink
// figures of downstream information, codec modifications and subscription
// changes. Log lines carry "<ZIDU> DUDAR ".
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct zidu_handle_s;
struct notify_event_info;

// Text fields of the notification record hold at most this many characters
// before their terminator.
inline constexpr size_t kVornTextMax = 127;
// The most entries one notification may carry; the rest are not read.
inline constexpr uint32_t kVornMaxEntries = 64;
// Upstream information is applied only this long after the first one.
inline constexpr int64_t kVornStartWindowMs = 4000;
// A stream-information entry lives this long after its last report.
inline constexpr int64_t kVornEntryLifeMs = 5000;
// The downlink figures count this long after the last applied report.
inline constexpr int64_t kVornDownlinkFreshMs = 4000;

// Copies at most 127 characters of `src` and a terminator into `dst`.
void vorn_copy_text(char (&dst)[128], const std::string& src);
// The text of a 128-byte field, read up to its terminator or 127 characters.
std::string vorn_read_text(const char (&src)[128]);

// A stream-information entry with its text as a string.
struct VornStreamInfo {
  std::string msid;
  uint8_t stream_type_level = 0;
  uint32_t ssrc = 0;
  uint16_t alloc_bw = 0;
  uint16_t actual_bW = 0;
  uint8_t status_code = 0;
  uint16_t sub_num_native = 0;
  uint16_t sub_num_h5 = 0;
  uint8_t sub_num_mcu = 0;
  uint8_t real_loss = 0;
  uint8_t fps = 0;
  uint8_t expand_rate = 0;
  uint16_t begin_real_sn = 0;
  uint16_t end_real_sn = 0;
  uint16_t recv_real_sn_cnt = 0;
  int64_t last_recv_time_ms = 0;
};

// Upstream information in the engine's form.
struct VornUpstreamInfo {
  uint16_t rtt_ms = 0;
  uint8_t loss_rate = 0;  // 0..255
  uint16_t audio_bw_kbps = 0;
  uint16_t video_bw_large_kbps = 0;
  uint16_t video_bw_small_kbps = 0;
  uint16_t video_bw_super_kbps = 0;
  uint16_t video_bw_screen_kbps = 0;
  std::string consumer_id;
  uint8_t msg_code = 0;
  std::vector<VornStreamInfo> streams;
};

// The figures of the last applied upstream information.
struct VornDownlinkInfo {
  uint16_t rtt_ms = 0;
  uint8_t loss_rate = 0;  // 0..255
  uint16_t audio_bw_kbps = 0;
  uint16_t video_bw_large_kbps = 0;
  uint16_t video_bw_small_kbps = 0;
  uint16_t video_bw_super_kbps = 0;
  uint16_t video_bw_screen_kbps = 0;
  std::string consumer_id;
  uint8_t msg_code = 0;
  bool started = false;  // the first upstream information arrived
  int64_t first_recv_time_ms = 0;
  bool applied = false;  // one was applied
  int64_t last_recv_time_ms = 0;
};

// The figures of the last downstream information.
struct VornUplinkInfo {
  uint8_t msg_code = 0;
  std::string url;
  uint16_t pub_rtt_ms = 0;
  uint16_t pub_loss_rate = 0;  // 0..255
  uint16_t pub_total_bw = 0;
  uint16_t sub_rtt_ms = 0;
  uint16_t sub_total_bw = 0;
  uint16_t sub_loss_rate = 0;  // 0..255
};

// What the engine keeps of the server's notifications. Every field is
// guarded by `mutex`; the accessors copy.
class VornNotifyState {
 public:
  VornDownlinkInfo Downlink() const;
  // The downlink figures while the last applied upstream information is
  // less than 4000 ms old at `now_ms`; false otherwise.
  bool FreshDownlink(int64_t now_ms, VornDownlinkInfo* out) const;
  VornUplinkInfo Uplink() const;
  std::map<uint32_t, VornStreamInfo> StreamInfo() const;
  uint32_t upstream_count() const;
  uint32_t downstream_count() const;

 private:
  friend void ProcessUpstreamInfo(zidu_handle_s* handle, const VornUpstreamInfo& info);
  friend void ProcessDownstreamInfo(zidu_handle_s* handle, const notify_event_info& record);

  mutable std::mutex mutex_;
  VornDownlinkInfo downlink_;
  std::map<uint32_t, VornStreamInfo> stream_info_;
  VornUplinkInfo uplink_;
  uint32_t upstream_count_ = 0;
  uint32_t downstream_count_ = 0;
};

// Copies an upstream record (entries read only up to their count, at most
// 64, none from a null array) and applies it.
void ProcessUpstreamRecord(zidu_handle_s* handle, const notify_event_info& record);
// The first call starts the clock; calls inside the start window are
// dropped; otherwise stores the figures and refreshes the entries.
void ProcessUpstreamInfo(zidu_handle_s* handle, const VornUpstreamInfo& info);
void ProcessDownstreamInfo(zidu_handle_s* handle, const notify_event_info& record);
void ProcessModifyCodec(zidu_handle_s* handle, const notify_event_info& record);
// Switches scc (1) or else rcc (1) off on the first published video stream
// of `msid` in ssrc order.
void ApplyCodecModification(zidu_handle_s* handle, const std::string& msid, uint32_t scc_switch,
                            uint32_t rcc_switch);
// True when the subscription list changed.
bool ProcessDownlinkSubscription(zidu_handle_s* handle, const notify_event_info& record);
// Re-reads every video stream's subscription state into its flags.
void vorn_update_subscription_flags(zidu_handle_s* handle);
