/*
 * Copies the fields of a QosSwitchRecord into plain values at construction and writes them back on
 * request. One list macro of field names is expanded four times: to declare the saved values, to
 * declare a mirror struct for a compile-time size check, to load and to store. Saving and
 * restoring both go field by field, so neither is one atomic step over the whole record, and a
 * thread that reads during a restore can see some fields old and some new.
 */
#pragma once
// Every process-wide QoS switch saved at once and put back at once, for test
// binaries whose tests (or the code under test) change the switches.
#include <type_traits>
#include <utility>

#include "realtime/qos/qos_config.h"

// Each field of DoveZodeveZuzozi::QosSwitchRecord, in declaration order.
#define LUMEN_QOS_SWITCH_FIELDS(X) \
  X(enable_down_nack_optimize_) \
  X(enable_push_3stream_) \
  X(enable_dtx_and_vad) \
  X(enable_audio_video_latency_opti) \
  X(enable_red_60ms_packet) \
  X(enable_48khz_32kps_support) \
  X(enable_use_down_info) \
  X(enable_48khz_can_low_bitrate) \
  X(enable_stream_mode_option) \
  X(dtx_delay_opt_begin_target_level) \
  X(dtx_delay_opt_not_cng_times) \
  X(enable_stream_mode_min_target_level) \
  X(enable_audio_red_use_max_lr_window) \
  X(enable_red_use_max_continual_loss) \
  X(enable_red_rtt_adjust_opt) \
  X(enable_red_loss_use_short_peroid) \
  X(enable_audio_nack_ncopy_param) \
  X(enable_min_red_for_high_quality) \
  X(disable_red_effect_from_downlink) \
  X(enable_audio_delay_peak_opt) \
  X(audio_jitter_peak_effective_period) \
  X(audio_jitter_peak_more_effective_period) \
  X(audio_delay_peak_large_height_active_period) \
  X(enable_audio_delay_peak_max_height_opt) \
  X(enable_audio_packet_buffer_size_200_opt) \
  X(net_change_mode_param) \
  X(net_change_loss_threshold) \
  X(enable_audio_nack_arq_large_limit_opt) \
  X(audio_delay_commun_mode_auto_adjust_100ms) \
  X(audio_delay_commun_mode_auto_adjust_200ms) \
  X(audio_delay_commun_mode_auto_adjust_400ms) \
  X(audio_delay_commun_mode_auto_adjust_600ms) \
  X(audio_delay_stream_mode_auto_adjust_400ms) \
  X(audio_delay_stream_mode_auto_adjust_600ms) \
  X(audio_delay_stream_mode_auto_adjust_800ms) \
  X(audio_delay_stream_mode_auto_adjust_1200ms) \
  X(enable_audio_delay_auto_adjust_opt) \
  X(enable_audio_play_fast_accelerate) \
  X(set_codec_internal_cng_zero) \
  X(set_codec_dtx_zero) \
  X(enable_video_vurava_ltr) \
  X(enable_video_vurava_tlweights) \
  X(enable_video_zavoda_sccopt) \
  X(enable_video_adapt_start_bitrate) \
  X(adapt_resolution_framerate) \
  X(video_quality_mode) \
  X(enable_video_zavoda_camera_maxqp) \
  X(enable_video_min_resolution) \
  X(enable_bwe_loss_base_min_bps) \
  X(disable_fast_bwe) \
  X(qos_optimize_h5) \
  X(enable_rr_real_sn_private_protocal) \
  X(enable_padding_opt) \
  X(enable_sync_video_delay_to_audio) \
  X(zavoda_screen_maxqp) \
  X(enable_content_adaptive_fps) \
  X(min_content_adaptive_fps) \
  X(enable_dropframebpsx2_when_net_ok) \
  X(enable_adaptive_num_temp_layer) \
  X(enable_video_320_240_low_resolution) \
  X(enable_hardware_software_switch_level) \
  X(enable_1v1_num_temp_layer) \
  X(enable_new_bandwidth_allocator) \
  X(video_camera_maxqp_idx) \
  X(enable_video_birate_perframe_ratio) \
  X(vurava_disable_svc) \
  X(video_camera_maxqp_option) \
  X(enable_fix_gop_cache_fast_play_bug) \
  X(enable_padding_opt_mode) \
  X(enable_bbr) \
  X(downstream_congestion_delay_compensate) \
  X(bbr_invalidation_time_param) \
  X(video_buffer_drop_param) \
  X(video_buffer_clean_param) \
  X(disable_audio_change_to_video_bw_opt) \
  X(disable_video_change_to_video_bw_opt) \
  X(enable_limit_for_bbr_startup) \
  X(enable_out_of_order_bbr_opt) \
  X(enable_low_bw_for_min_pacing) \
  X(disable_short_peroid_lossrate_for_fec) \
  X(enable_period_ltr_for_large_lossrate) \
  X(min_rtt_20s_timeout) \
  X(feedback_lost_fast_drain) \
  X(feedback_lost_fast_drain_rtt_thre) \
  X(feedback_lost_fast_drain_times) \
  X(feedback_lost_fast_drain_big_rtt_times) \
  X(max_min_rtt) \
  X(fast_rtt_param) \
  X(fast_rtt_ext_param) \
  X(enable_pace_sender_no_dup) \
  X(enable_pace_sender_drop_t) \
  X(key_and_ltr_clean_param) \
  X(audio_only_factor_param) \
  X(enable_padding_danger_opt) \
  X(big_video_opt_param) \
  X(bwmax_loss_compensate_opt) \
  X(audio) \
  X(audio_ex) \
  X(audio_engine) \
  X(video) \
  X(video_ex) \
  X(bbr) \
  X(bbr_ex) \
  X(enable_bw_alloc_adjust) \
  X(enable_audio_25k_3red_nack) \
  X(enable_audio_arq_lag_opt) \
  X(enable_audio_bw_adpt) \
  X(enable_neteq_optimize) \
  X(enable_video_adapt_nack_rs) \
  X(enable_video_vurava_scc) \
  X(enable_gcc_padding) \
  X(use_zeno_congestion_control) \
  X(enable_avsync_opt)

namespace webrtc_qos {

// The snapshot holds values and keeps no reference to the record it was read from, so it can
// outlive that record, be restored more than once, or be restored onto a different record.
class QosSwitchesSnapshot {
 public:
  // Without an argument the process-wide qos_config is saved. Being explicit, the constructor does
  // not let a record turn into a snapshot by an implicit conversion.
  explicit QosSwitchesSnapshot(const DoveZodeveZuzozi::QosSwitchRecord& from = DoveZodeveZuzozi::qos_config) {
// Expands to one statement per listed field, for example values_.enable_bbr =
// from.enable_bbr.load(). The macro is undefined right after use so that it does not leak into
// files that include this header.
#define LUMEN_QOS_SAVE_FIELD(f) values_.f = from.f.load();
    LUMEN_QOS_SWITCH_FIELDS(LUMEN_QOS_SAVE_FIELD)
#undef LUMEN_QOS_SAVE_FIELD
  }

  // Overwrites whatever was written to the listed fields since the save, by the test or by the
  // code under test. The snapshot itself is unchanged.
  void RestoreTo(DoveZodeveZuzozi::QosSwitchRecord& to = DoveZodeveZuzozi::qos_config) const {
#define LUMEN_QOS_RESTORE_FIELD(f) to.f = values_.f;
    LUMEN_QOS_SWITCH_FIELDS(LUMEN_QOS_RESTORE_FIELD)
#undef LUMEN_QOS_RESTORE_FIELD
  }

 private:
  // The type that load() returns on a const field, without const or reference. For a field of type
  // RelaxedAtomic<int> this is int, which can be copied although the wrapper itself cannot.
  template <typename T>
  using Plain = std::remove_cvref_t<decltype(std::declval<const T&>().load())>;
  // Has one plain member per listed name. A name listed twice would declare the same member twice
  // and fail to compile.
  struct Values {
#define LUMEN_QOS_VALUE_FIELD(f) Plain<decltype(DoveZodeveZuzozi::QosSwitchRecord::f)> f{};
    LUMEN_QOS_SWITCH_FIELDS(LUMEN_QOS_VALUE_FIELD)
#undef LUMEN_QOS_VALUE_FIELD
  };
  // The same members as the record: a switch added there and not to the
  // list above changes the record's size.
  struct Mirror {
// Uses the exact field types of the record, not the plain ones, so that size and alignment match
// member by member.
#define LUMEN_QOS_MIRROR_FIELD(f) decltype(DoveZodeveZuzozi::QosSwitchRecord::f) f;
    LUMEN_QOS_SWITCH_FIELDS(LUMEN_QOS_MIRROR_FIELD)
#undef LUMEN_QOS_MIRROR_FIELD
  };
  // List order matters as well as completeness, because padding depends on it: a bool, a 4-byte
  // int and a bool take 12 bytes, while the int followed by the two bools takes 8.
  static_assert(sizeof(Mirror) == sizeof(DoveZodeveZuzozi::QosSwitchRecord),
                "LUMEN_QOS_SWITCH_FIELDS must list every switch of QosSwitchRecord");

  // Starts zeroed through the member initialisers, then the constructor body fills it.
  Values values_;
};

}  // namespace webrtc_qos
