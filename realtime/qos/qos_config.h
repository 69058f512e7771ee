#pragma once
// The process-wide feature switches of the QoS engine, their unpacking from
// the server's gray configuration and their printed form.
//
// One thread (the QoS plugin's) rewrites the record field by field while the
// pacer, RTP and controller threads read it without a lock; every field is a
// relaxed atomic, so a reader sees each field whole and the fields of an
// update in flight one by one.
#include <cstdint>
#include <string>

#include "realtime/qos/relaxed_atomic.h"

namespace webrtc_qos {

// True for the default QoS mode, 4.
inline bool IsDefaultQosMode(int32_t mode) { return mode == 4; }

}  // namespace webrtc_qos

// The sixteen words the adapter reads from the user configuration (see the
// word table in qos_config.cc), 64 bytes.
struct zidu_gray_config_t {
  uint32_t words[16] = {};
};

namespace DoveZodeveZuzozi {

struct QosSwitchRecord {
  template <typename T>
  using RelaxedAtomic = webrtc_qos::RelaxedAtomic<T>;

  RelaxedAtomic<bool> enable_down_nack_optimize_{false};
  RelaxedAtomic<bool> enable_push_3stream_{false};
  RelaxedAtomic<bool> enable_dtx_and_vad{true};
  RelaxedAtomic<bool> enable_audio_video_latency_opti{true};
  RelaxedAtomic<bool> enable_red_60ms_packet{true};
  RelaxedAtomic<bool> enable_48khz_32kps_support{true};
  RelaxedAtomic<bool> enable_use_down_info{false};
  RelaxedAtomic<bool> enable_48khz_can_low_bitrate{false};
  RelaxedAtomic<bool> enable_stream_mode_option{false};
  RelaxedAtomic<int32_t> dtx_delay_opt_begin_target_level{2};
  RelaxedAtomic<int32_t> dtx_delay_opt_not_cng_times{1};
  RelaxedAtomic<int32_t> enable_stream_mode_min_target_level{0};
  RelaxedAtomic<int32_t> enable_audio_red_use_max_lr_window{0};
  RelaxedAtomic<bool> enable_red_use_max_continual_loss{false};
  RelaxedAtomic<bool> enable_red_rtt_adjust_opt{false};
  RelaxedAtomic<bool> enable_red_loss_use_short_peroid{false};
  RelaxedAtomic<int32_t> enable_audio_nack_ncopy_param{0};
  RelaxedAtomic<bool> enable_min_red_for_high_quality{false};
  RelaxedAtomic<bool> disable_red_effect_from_downlink{false};
  RelaxedAtomic<bool> enable_audio_delay_peak_opt{false};
  RelaxedAtomic<int32_t> audio_jitter_peak_effective_period{2};
  RelaxedAtomic<int32_t> audio_jitter_peak_more_effective_period{5};
  RelaxedAtomic<int32_t> audio_delay_peak_large_height_active_period{2};
  RelaxedAtomic<bool> enable_audio_delay_peak_max_height_opt{false};
  RelaxedAtomic<bool> enable_audio_packet_buffer_size_200_opt{true};
  RelaxedAtomic<int32_t> net_change_mode_param{0};
  RelaxedAtomic<int32_t> net_change_loss_threshold{2};
  RelaxedAtomic<bool> enable_audio_nack_arq_large_limit_opt{true};
  RelaxedAtomic<int32_t> audio_delay_commun_mode_auto_adjust_100ms{0};
  RelaxedAtomic<int32_t> audio_delay_commun_mode_auto_adjust_200ms{0};
  RelaxedAtomic<int32_t> audio_delay_commun_mode_auto_adjust_400ms{0};
  RelaxedAtomic<int32_t> audio_delay_commun_mode_auto_adjust_600ms{0};
  RelaxedAtomic<int32_t> audio_delay_stream_mode_auto_adjust_400ms{0};
  RelaxedAtomic<int32_t> audio_delay_stream_mode_auto_adjust_600ms{0};
  RelaxedAtomic<int32_t> audio_delay_stream_mode_auto_adjust_800ms{0};
  RelaxedAtomic<int32_t> audio_delay_stream_mode_auto_adjust_1200ms{0};
  RelaxedAtomic<bool> enable_audio_delay_auto_adjust_opt{false};
  RelaxedAtomic<bool> enable_audio_play_fast_accelerate{false};
  RelaxedAtomic<bool> set_codec_internal_cng_zero{false};
  RelaxedAtomic<bool> set_codec_dtx_zero{false};
  RelaxedAtomic<int32_t> enable_video_vurava_ltr{0};
  RelaxedAtomic<int32_t> enable_video_vurava_tlweights{0};
  RelaxedAtomic<bool> enable_video_zavoda_sccopt{false};
  RelaxedAtomic<bool> enable_video_adapt_start_bitrate{true};
  RelaxedAtomic<bool> adapt_resolution_framerate{true};
  RelaxedAtomic<int32_t> video_quality_mode{0};
  RelaxedAtomic<bool> enable_video_zavoda_camera_maxqp{false};
  RelaxedAtomic<bool> enable_video_min_resolution{true};
  RelaxedAtomic<bool> enable_bwe_loss_base_min_bps{false};
  RelaxedAtomic<bool> disable_fast_bwe{false};
  RelaxedAtomic<int32_t> qos_optimize_h5{1};
  RelaxedAtomic<bool> enable_rr_real_sn_private_protocal{true};
  RelaxedAtomic<bool> enable_padding_opt{true};
  RelaxedAtomic<bool> enable_sync_video_delay_to_audio{true};
  RelaxedAtomic<bool> zavoda_screen_maxqp{false};
  RelaxedAtomic<bool> enable_content_adaptive_fps{true};
  RelaxedAtomic<bool> min_content_adaptive_fps{true};
  RelaxedAtomic<bool> enable_dropframebpsx2_when_net_ok{true};
  RelaxedAtomic<bool> enable_adaptive_num_temp_layer{true};
  RelaxedAtomic<bool> enable_video_320_240_low_resolution{true};
  RelaxedAtomic<int32_t> enable_hardware_software_switch_level{1};
  RelaxedAtomic<bool> enable_1v1_num_temp_layer{false};
  RelaxedAtomic<bool> enable_new_bandwidth_allocator{false};
  RelaxedAtomic<int32_t> video_camera_maxqp_idx{0};
  RelaxedAtomic<int32_t> enable_video_birate_perframe_ratio{0};
  RelaxedAtomic<bool> vurava_disable_svc{false};
  RelaxedAtomic<bool> video_camera_maxqp_option{false};
  RelaxedAtomic<bool> enable_fix_gop_cache_fast_play_bug{false};
  RelaxedAtomic<int32_t> enable_padding_opt_mode{0};
  RelaxedAtomic<int32_t> enable_bbr{1};
  RelaxedAtomic<int32_t> downstream_congestion_delay_compensate{0};
  RelaxedAtomic<int32_t> bbr_invalidation_time_param{0};
  RelaxedAtomic<int32_t> video_buffer_drop_param{0};
  RelaxedAtomic<int32_t> video_buffer_clean_param{0};
  RelaxedAtomic<bool> disable_audio_change_to_video_bw_opt{false};
  RelaxedAtomic<bool> disable_video_change_to_video_bw_opt{false};
  RelaxedAtomic<bool> enable_limit_for_bbr_startup{true};
  RelaxedAtomic<bool> enable_out_of_order_bbr_opt{true};
  RelaxedAtomic<bool> enable_low_bw_for_min_pacing{false};
  RelaxedAtomic<bool> disable_short_peroid_lossrate_for_fec{false};
  RelaxedAtomic<bool> enable_period_ltr_for_large_lossrate{false};
  RelaxedAtomic<bool> min_rtt_20s_timeout{false};
  RelaxedAtomic<bool> feedback_lost_fast_drain{false};
  RelaxedAtomic<int32_t> feedback_lost_fast_drain_rtt_thre{0};
  RelaxedAtomic<int32_t> feedback_lost_fast_drain_times{0};
  RelaxedAtomic<int32_t> feedback_lost_fast_drain_big_rtt_times{0};
  RelaxedAtomic<int32_t> max_min_rtt{0};
  RelaxedAtomic<int32_t> fast_rtt_param{0};
  RelaxedAtomic<int32_t> fast_rtt_ext_param{0};
  RelaxedAtomic<bool> enable_pace_sender_no_dup{false};
  RelaxedAtomic<bool> enable_pace_sender_drop_t{false};
  RelaxedAtomic<int32_t> key_and_ltr_clean_param{0};
  RelaxedAtomic<int32_t> audio_only_factor_param{0};
  RelaxedAtomic<bool> enable_padding_danger_opt{false};
  RelaxedAtomic<int32_t> big_video_opt_param{0};
  RelaxedAtomic<bool> bwmax_loss_compensate_opt{false};
  RelaxedAtomic<int32_t> audio{0};
  RelaxedAtomic<int32_t> audio_ex{0};
  RelaxedAtomic<int32_t> audio_engine{0};
  RelaxedAtomic<int32_t> video{0};
  RelaxedAtomic<int32_t> video_ex{0};
  RelaxedAtomic<int32_t> bbr{0};
  RelaxedAtomic<int32_t> bbr_ex{0};
  RelaxedAtomic<int32_t> enable_bw_alloc_adjust{1};
  RelaxedAtomic<bool> enable_audio_25k_3red_nack{false};
  RelaxedAtomic<int32_t> enable_audio_arq_lag_opt{1};
  RelaxedAtomic<int32_t> enable_audio_bw_adpt{1};
  RelaxedAtomic<int32_t> enable_neteq_optimize{0};
  RelaxedAtomic<int32_t> enable_video_adapt_nack_rs{1};
  RelaxedAtomic<bool> enable_video_vurava_scc{false};
  RelaxedAtomic<bool> enable_gcc_padding{false};
  RelaxedAtomic<bool> use_zeno_congestion_control{true};
  RelaxedAtomic<bool> enable_avsync_opt{true};
};

// Holds its defaults from load time until the first update; never reset.
extern QosSwitchRecord qos_config;

}  // namespace DoveZodeveZuzozi

using QosSwitchRecord = DoveZodeveZuzozi::QosSwitchRecord;

// Writes every field that has a source in `config`. The flag word is accepted
// and not used: the switches it would carry are set on every update.
void zidu_gray_config_unpack(uint32_t flags, zidu_gray_config_t config);
// The record's printed form, as logged with each update.
std::string zidu_gray_config_to_string();
std::string zidu_gray_config_to_string(const QosSwitchRecord& record);
