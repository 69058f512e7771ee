/*
 * Turns the sixteen words of a gray configuration into the named switches of one global record,
 * and turns such a record into a line of text. Unpacking stores the raw group words first, then
 * cuts them into flags and small integers with two bit helpers, and ends with a set of fixed
 * values. Printing loads the fields one after another and appends them behind literal labels. Both
 * sides meet in the shared record, so a print that overlaps an update can mix old and new values,
 * while one made after unpacking on the same thread shows that update.
 */
#include "realtime/qos/qos_config.h"

#include <sstream>

// Words of zidu_gray_config_t, by index:
//   0 enable_quality_preference_mode (unused)   8 enable_video_enc_strategy (video)
//   1 enable_neteq_optimize                     9 enable_video_qos_bbr_strategy (bbr)
//   2 enable_avsync_opt                        10 ..._bbr_strategy_extern (bbr_ex)
//   3 enable_video_vurava_scc                  11 enable_audio_opt_strategy (audio)
//   4 enable_audio_bw_adpt                     12 ..._audio_opt_strategy_extern (audio_ex)
//   5 enable_audio_arq_lag_opt                 13 always 0 (audio_engine)
//   6 enable_video_adapt_nack_rs (unused)      14 push_by_sub_changeable
//   7 enable_bw_alloc_adjust                   15 enable_video_enc_strategy_extern (video_ex)

namespace DoveZodeveZuzozi {
// Updates write into this object in place, no new record is swapped in. A reference to it
// therefore stays valid across updates, but two reads through it can return values from different
// updates.
QosSwitchRecord qos_config;
}  // namespace DoveZodeveZuzozi

namespace {

// The word is unsigned, so the shift fills with zeros and bit 31 can be tested like the others.
// `bit` must lie in 0 to 31.
bool Bit(uint32_t word, int bit) { return (word >> bit) & 1u; }

// Extracts the bits from `low` to `high`, both included, moved down to bit 0. For 0x2C with low 2
// and high 4 the mask is 7, the shifted word is 11, and the result is 3. The range must be
// narrower than 32 bits, since shifting 1u by 32 is undefined; a whole word is cast directly
// instead.
int32_t Bits(uint32_t word, int low, int high) {
  const uint32_t mask = (1u << (high - low + 1)) - 1;
  return static_cast<int32_t>((word >> low) & mask);
}

// The stored type of a field picks the overload: a bool field converts exactly to this one, an
// int32_t field to the one below. Changing a field's type thus changes how it prints. The output
// is 1 or 0, whatever the stream's bool format.
void Put(std::ostringstream* os, const char* label, bool value) {
  *os << label << (value ? 1 : 0);
}

// Adds no separator, so the label has to bring its own leading space and whatever stands between
// name and number.
void Put(std::ostringstream* os, const char* label, int32_t value) { *os << label << value; }

}  // namespace

// Zero bits are written like any other value, so an all-zero configuration does not leave the
// defaults alone: enable_dtx_and_vad, for instance, goes from true to false. `config` is passed by
// value, which keeps `w` pointing at a private copy for the whole call.
void zidu_gray_config_unpack(uint32_t /*flags*/, zidu_gray_config_t config) {
  QosSwitchRecord& c = DoveZodeveZuzozi::qos_config;
  const uint32_t* w = config.words;

  // The group words are kept whole, including bits that no switch below uses. The casts keep the
  // bit pattern, so a word with bit 31 set is held as a negative number. The stores come before
  // the decoding because video_ex, bbr and bbr_ex are read back from these fields further down.
  c.audio = static_cast<int32_t>(w[11]);
  c.audio_ex = static_cast<int32_t>(w[12]);
  c.audio_engine = static_cast<int32_t>(w[13]);
  c.video = static_cast<int32_t>(w[8]);
  c.video_ex = static_cast<int32_t>(w[15]);
  c.bbr = static_cast<int32_t>(w[9]);
  c.bbr_ex = static_cast<int32_t>(w[10]);

  // Words 1, 4, 5 and 7 are stored as full integers, not reduced to 0 or 1, so a value of 3
  // arrives as 3.
  c.enable_neteq_optimize = static_cast<int32_t>(w[1]);
  // The comparison is signed: 1 turns the switch on, while 0 and 0xFFFFFFFF, which is -1 here,
  // turn it off.
  c.enable_avsync_opt = static_cast<int32_t>(w[2]) > 0;
  // Looks at the low byte alone, so 0x01 means on and 0x100 means off.
  c.enable_video_vurava_scc = (w[3] & 0xFF) != 0;
  c.enable_audio_bw_adpt = static_cast<int32_t>(w[4]);
  c.enable_audio_arq_lag_opt = static_cast<int32_t>(w[5]);
  c.enable_bw_alloc_adjust = static_cast<int32_t>(w[7]);
  // Word 14 is not stored raw; these two bits are what remains of it. 0x30 sets both switches,
  // 0x10 just enable_push_3stream_.
  c.enable_down_nack_optimize_ = Bit(w[14], 5);
  c.enable_push_3stream_ = Bit(w[14], 4);

  // Bits 1, 12, 14 to 17 and 31 of this word feed no switch here and can be seen only in the raw
  // `audio` field.
  const uint32_t audio = w[11];
  c.enable_dtx_and_vad = Bit(audio, 0);
  c.dtx_delay_opt_begin_target_level = Bits(audio, 2, 4);
  // Three bits can hold up to 7, but the field is capped at 4: 3 stays 3 and 6 becomes 4. The
  // local variable lets the field be stored once, so a reader on another thread never meets the
  // uncapped number.
  const int32_t not_cng_times = Bits(audio, 5, 7);
  c.dtx_delay_opt_not_cng_times = not_cng_times > 4 ? 4 : not_cng_times;
  // Holds a scaled quantity, not a flag: the three bits count steps of 6400, so 3 gives 19200 and
  // the largest value is 44800.
  c.enable_stream_mode_min_target_level = Bits(audio, 8, 10) * 6400;
  c.enable_stream_mode_option = Bit(audio, 11);
  c.enable_audio_video_latency_opti = Bit(audio, 13);
  c.enable_red_60ms_packet = Bit(audio, 18);
  c.enable_48khz_32kps_support = Bit(audio, 19);
  c.enable_use_down_info = Bit(audio, 20);
  c.enable_48khz_can_low_bitrate = Bit(audio, 21);
  c.enable_audio_red_use_max_lr_window = Bits(audio, 22, 23);
  c.enable_red_use_max_continual_loss = Bit(audio, 24);
  c.enable_red_rtt_adjust_opt = Bit(audio, 25);
  c.enable_red_loss_use_short_peroid = Bit(audio, 26);
  c.enable_audio_nack_ncopy_param = Bits(audio, 27, 28);
  c.enable_min_red_for_high_quality = Bit(audio, 29);
  c.disable_red_effect_from_downlink = Bit(audio, 30);

  const uint32_t audio_ex = w[12];
  // The fields of this word sit back to back from bit 0 to bit 30, and the three-bit ones are
  // stored as plain codes from 0 to 7. A 5 for the 200ms field is 5 << 3, or 40, in the word.
  c.audio_delay_commun_mode_auto_adjust_100ms = Bits(audio_ex, 0, 2);
  c.audio_delay_commun_mode_auto_adjust_200ms = Bits(audio_ex, 3, 5);
  c.audio_delay_commun_mode_auto_adjust_400ms = Bits(audio_ex, 6, 8);
  c.audio_delay_commun_mode_auto_adjust_600ms = Bits(audio_ex, 9, 11);
  c.audio_delay_stream_mode_auto_adjust_400ms = Bits(audio_ex, 12, 14);
  // These two-bit fields lie between the 400ms and 600ms stream mode codes, so the stream mode
  // codes are not one contiguous run.
  c.net_change_mode_param = Bits(audio_ex, 15, 16);
  c.net_change_loss_threshold = Bits(audio_ex, 17, 18);
  c.audio_delay_stream_mode_auto_adjust_600ms = Bits(audio_ex, 19, 21);
  c.audio_delay_stream_mode_auto_adjust_800ms = Bits(audio_ex, 22, 24);
  c.audio_delay_stream_mode_auto_adjust_1200ms = Bits(audio_ex, 25, 27);
  c.enable_audio_delay_auto_adjust_opt = Bit(audio_ex, 28);
  c.enable_audio_play_fast_accelerate = Bit(audio_ex, 29);
  c.enable_audio_nack_arq_large_limit_opt = Bit(audio_ex, 30);

  const uint32_t audio_engine = w[13];
  // With this word at 0, as the word table gives it, both switches are cleared by an update.
  c.set_codec_internal_cng_zero = Bit(audio_engine, 0);
  c.set_codec_dtx_zero = Bit(audio_engine, 1);

  const uint32_t video = w[8];
  // Bits over a single position yields an int32_t 0 or 1, matching the integer type of this field
  // and the next; qos_optimize_h5 below is read the same way.
  c.enable_video_vurava_ltr = Bits(video, 0, 0);
  c.enable_video_vurava_tlweights = Bits(video, 1, 1);
  c.enable_video_zavoda_sccopt = Bit(video, 5);
  c.enable_video_adapt_start_bitrate = Bit(video, 6);
  // Maps the two-bit code to the stored mode: 0 and 1 both give 0, 2 gives 1 and 3 gives 2. A word
  // of 0x100 has code 2 and so stores 1. Two bits cannot index past four entries; a wider field
  // would need a longer table.
  static constexpr int32_t kQualityMode[4] = {0, 0, 1, 2};
  c.video_quality_mode = kQualityMode[Bits(video, 7, 8)];
  c.enable_video_zavoda_camera_maxqp = Bit(video, 9);
  c.enable_video_min_resolution = Bit(video, 11);
  c.enable_bwe_loss_base_min_bps = Bit(video, 13);
  c.disable_fast_bwe = Bit(video, 15);
  c.qos_optimize_h5 = Bits(video, 16, 16);
  c.enable_rr_real_sn_private_protocal = Bit(video, 21);
  c.enable_padding_opt = Bit(video, 25);
  c.enable_sync_video_delay_to_audio = Bit(video, 26);
  // A flag, despite a name that reads like a number; the same holds for min_content_adaptive_fps
  // below.
  c.zavoda_screen_maxqp = Bit(video, 28);
  c.enable_content_adaptive_fps = Bit(video, 29);
  c.min_content_adaptive_fps = Bit(video, 30);

  // The remaining groups unpack from the group fields just stored.
  const uint32_t video_ex = static_cast<uint32_t>(c.video_ex.load());
  // Moving this group above the store of c.video_ex would decode the previous update's word.
  c.enable_dropframebpsx2_when_net_ok = Bit(video_ex, 10);
  c.enable_adaptive_num_temp_layer = Bit(video_ex, 11);
  c.enable_1v1_num_temp_layer = Bit(video_ex, 12);
  // The two bits are taken down to 0 to 3 and then shifted up by 13, giving 0, 8192, 16384 or
  // 24576. The record's initial value of 1 is therefore never produced by an update.
  c.enable_hardware_software_switch_level = Bits(video_ex, 14, 15) << 13;
  c.enable_video_320_240_low_resolution = Bit(video_ex, 16);
  c.video_camera_maxqp_option = Bit(video_ex, 18);
  c.video_camera_maxqp_idx = Bits(video_ex, 21, 22);
  c.enable_video_birate_perframe_ratio = Bits(video_ex, 23, 25);
  c.enable_new_bandwidth_allocator = Bit(video_ex, 26);
  c.vurava_disable_svc = Bit(video_ex, 27);
  c.enable_padding_opt_mode = Bits(video_ex, 28, 29);
  c.enable_fix_gop_cache_fast_play_bug = Bit(video_ex, 30);

  // The cast back to unsigned restores the original bits of the word, even when the stored number
  // is negative.
  const uint32_t bbr = static_cast<uint32_t>(c.bbr.load());
  c.disable_audio_change_to_video_bw_opt = Bit(bbr, 2);
  c.disable_video_change_to_video_bw_opt = Bit(bbr, 3);
  c.enable_limit_for_bbr_startup = Bit(bbr, 4);
  c.enable_out_of_order_bbr_opt = Bit(bbr, 5);
  c.downstream_congestion_delay_compensate = Bits(bbr, 6, 7);
  c.enable_low_bw_for_min_pacing = Bit(bbr, 8);
  // Three two-bit codes in a row: 0xB400 gives 1 here, 3 for video_buffer_drop_param and 2 for
  // video_buffer_clean_param.
  c.bbr_invalidation_time_param = Bits(bbr, 10, 11);
  c.video_buffer_drop_param = Bits(bbr, 12, 13);
  c.video_buffer_clean_param = Bits(bbr, 14, 15);
  c.disable_short_peroid_lossrate_for_fec = Bit(bbr, 16);
  c.enable_period_ltr_for_large_lossrate = Bit(bbr, 17);

  const uint32_t bbr_ex = static_cast<uint32_t>(c.bbr_ex.load());
  // This word is packed without gaps from bit 0 to bit 29, so widening one field would shift those
  // after it and needs the sender of the word to change as well.
  c.min_rtt_20s_timeout = Bit(bbr_ex, 0);
  c.feedback_lost_fast_drain = Bit(bbr_ex, 1);
  // Stored as a code from 0 to 7 with no scaling: 0x1C in the word gives 7. The
  // feedback_lost_fast_drain_times field below has two bits, so it stops at 3.
  c.max_min_rtt = Bits(bbr_ex, 2, 4);
  c.fast_rtt_param = Bits(bbr_ex, 5, 7);
  c.fast_rtt_ext_param = Bits(bbr_ex, 8, 10);
  c.feedback_lost_fast_drain_rtt_thre = Bits(bbr_ex, 11, 13);
  c.feedback_lost_fast_drain_times = Bits(bbr_ex, 14, 15);
  c.feedback_lost_fast_drain_big_rtt_times = Bits(bbr_ex, 16, 18);
  c.enable_pace_sender_no_dup = Bit(bbr_ex, 19);
  c.enable_pace_sender_drop_t = Bit(bbr_ex, 20);
  c.key_and_ltr_clean_param = Bits(bbr_ex, 21, 23);
  c.audio_only_factor_param = Bits(bbr_ex, 24, 25);
  c.enable_padding_danger_opt = Bit(bbr_ex, 26);
  c.big_video_opt_param = Bits(bbr_ex, 27, 28);
  c.bwmax_loss_compensate_opt = Bit(bbr_ex, 29);

  // Set on every update, whatever the keys say.
  c.adapt_resolution_framerate = true;
  // This switch and enable_gcc_padding start out false in the record, so the first update turns
  // them on even when its words are all zero. The other values fixed here equal their defaults.
  c.enable_audio_25k_3red_nack = true;
  c.enable_gcc_padding = true;
  c.use_zeno_congestion_control = true;
  c.enable_video_adapt_nack_rs = 1;
  // No bit of the bbr word can turn this off; that word tunes the switches around it.
  c.enable_bbr = 1;
}

// Reads the live record without taking a snapshot first; call it after unpacking, on the same
// thread, to get the text of that update.
std::string zidu_gray_config_to_string() {
  return zidu_gray_config_to_string(DoveZodeveZuzozi::qos_config);
}

// Works on whichever record is passed in, loading a field at the moment its entry is appended. The
// text starts with a space, and the labels differ in punctuation, so code that splits the line
// cannot rely on one separator.
std::string zidu_gray_config_to_string(const QosSwitchRecord& c) {
  std::ostringstream os;
  // The raw words come first and print as signed decimals: 0x80000000 appears as -2147483648.
  // Convert back to unsigned before picking bits out of a logged value.
  Put(&os, " audio ", c.audio);
  Put(&os, " audio_ex ", c.audio_ex);
  Put(&os, " audio_engine ", c.audio_engine);
  Put(&os, " video ", c.video);
  Put(&os, " video_ex ", c.video_ex);
  Put(&os, " bbr ", c.bbr);
  Put(&os, " bbr_ex ", c.bbr_ex);
  Put(&os, " enable_bw_alloc_adjust: ", c.enable_bw_alloc_adjust);
  Put(&os, " enable_audio_25k_3red_nack: ", c.enable_audio_25k_3red_nack);
  Put(&os, " enable_audio_arq_lag_opt: ", c.enable_audio_arq_lag_opt);
  Put(&os, " enable_audio_bw_adpt: ", c.enable_audio_bw_adpt);
  Put(&os, " enable_neteq_optimize: ", c.enable_neteq_optimize);
  Put(&os, " enable_gcc_padding: ", c.enable_gcc_padding);
  Put(&os, " use_zeno_congestion_control: ", c.use_zeno_congestion_control);
  Put(&os, " enable_video_adapt_nack_rs: ", c.enable_video_adapt_nack_rs);
  Put(&os, " enable_video_vurava_scc = ", c.enable_video_vurava_scc);
  Put(&os, " enable_avsync_opt: ", c.enable_avsync_opt);
  // This entry and the five after it show fields that unpacking does not write, so an update
  // leaves their values as they were.
  Put(&os, " enable_audio_delay_peak_opt: ", c.enable_audio_delay_peak_opt);
  Put(&os, " audio_jitter_peak_effective_period: ", c.audio_jitter_peak_effective_period);
  Put(&os, " audio_jitter_peak_more_effective_period: ", c.audio_jitter_peak_more_effective_period);
  Put(&os, " audio_delay_peak_large_height_active_period: ", c.audio_delay_peak_large_height_active_period);
  Put(&os, " enable_audio_delay_peak_max_height_opt: ", c.enable_audio_delay_peak_max_height_opt);
  Put(&os, " enable_audio_packet_buffer_size_200_opt: ", c.enable_audio_packet_buffer_size_200_opt);
  Put(&os, " enable_audio_nack_arq_large_limit_opt: ", c.enable_audio_nack_arq_large_limit_opt);
  Put(&os, " enable_dtx_and_vad: ", c.enable_dtx_and_vad);
  Put(&os, " enable_red_60ms_packet: ", c.enable_red_60ms_packet);
  Put(&os, " dtx_delay_opt_begin_target_level: ", c.dtx_delay_opt_begin_target_level);
  // Shows the value after the cap; the number that was sent is in bits 5 to 7 of the raw audio
  // word.
  Put(&os, " dtx_delay_opt_not_cng_times: ", c.dtx_delay_opt_not_cng_times);
  Put(&os, " enable_audio_video_latency_opti: ", c.enable_audio_video_latency_opti);
  // Prints the scaled value, for example 19200 for a code of 3.
  Put(&os, " enable_stream_mode_min_target_level: ", c.enable_stream_mode_min_target_level);
  Put(&os, " enable_stream_mode_option: ", c.enable_stream_mode_option);
  Put(&os, " enable_48khz_32kps_support: ", c.enable_48khz_32kps_support);
  Put(&os, " enable_use_down_info: ", c.enable_use_down_info);
  Put(&os, " enable_48khz_can_low_bitrate: ", c.enable_48khz_can_low_bitrate);
  Put(&os, " enable_audio_red_use_max_lr_window: ", c.enable_audio_red_use_max_lr_window);
  Put(&os, " enable_red_use_max_continual_loss: ", c.enable_red_use_max_continual_loss);
  Put(&os, " enable_red_rtt_adjust_opt: ", c.enable_red_rtt_adjust_opt);
  Put(&os, " enable_red_loss_use_short_peroid:", c.enable_red_loss_use_short_peroid);
  Put(&os, " enable_audio_nack_ncopy_param:", c.enable_audio_nack_ncopy_param);
  Put(&os, " enable_min_red_for_high_quality:", c.enable_min_red_for_high_quality);
  Put(&os, " disable_red_effect_from_downlink: ", c.disable_red_effect_from_downlink);
  Put(&os, " net_change_mode_param:", c.net_change_mode_param);
  Put(&os, " net_change_loss_threshold:", c.net_change_loss_threshold);
  Put(&os, " set_codec_internal_cng_zero:", c.set_codec_internal_cng_zero);
  Put(&os, " set_codec_dtx_zero:", c.set_codec_dtx_zero);
  Put(&os, " enable_audio_play_fast_accelerate:", c.enable_audio_play_fast_accelerate);
  Put(&os, " enable_audio_delay_auto_adjust_opt:", c.enable_audio_delay_auto_adjust_opt);
  Put(&os, " audio_delay_commun_mode_auto_adjust_100ms:", c.audio_delay_commun_mode_auto_adjust_100ms);
  Put(&os, " audio_delay_commun_mode_auto_adjust_200ms:", c.audio_delay_commun_mode_auto_adjust_200ms);
  Put(&os, " audio_delay_commun_mode_auto_adjust_400ms:", c.audio_delay_commun_mode_auto_adjust_400ms);
  Put(&os, " audio_delay_commun_mode_auto_adjust_600ms:", c.audio_delay_commun_mode_auto_adjust_600ms);
  Put(&os, " audio_delay_stream_mode_auto_adjust_400ms:", c.audio_delay_stream_mode_auto_adjust_400ms);
  Put(&os, " audio_delay_stream_mode_auto_adjust_600ms:", c.audio_delay_stream_mode_auto_adjust_600ms);
  Put(&os, " audio_delay_stream_mode_auto_adjust_800ms:", c.audio_delay_stream_mode_auto_adjust_800ms);
  Put(&os, " audio_delay_stream_mode_auto_adjust_1200ms:", c.audio_delay_stream_mode_auto_adjust_1200ms);
  Put(&os, " enable_video_vurava_ltr: ", c.enable_video_vurava_ltr);
  Put(&os, " enable_video_vurava_tlweights: ", c.enable_video_vurava_tlweights);
  Put(&os, " enable_video_zavoda_sccopt: ", c.enable_video_zavoda_sccopt);
  Put(&os, " enable_video_adapt_start_bitrate: ", c.enable_video_adapt_start_bitrate);
  Put(&os, " enable_video_zavoda_camera_maxqp ", c.enable_video_zavoda_camera_maxqp);
  Put(&os, " video_camera_maxqp_idx ", c.video_camera_maxqp_idx);
  Put(&os, " enable_video_birate_perframe_ratio ", c.enable_video_birate_perframe_ratio);
  Put(&os, " disable_fast_bwe ", c.disable_fast_bwe);
  Put(&os, " enable_video_min_resolution ", c.enable_video_min_resolution);
  Put(&os, " adapt_resolution_framerate ", c.adapt_resolution_framerate);
  // Codes 0 and 1 both print as 0 here; bits 7 and 8 of the raw video word tell them apart.
  Put(&os, " video_quality_mode ", c.video_quality_mode);
  Put(&os, " enable_bwe_loss_base_min_bps ", c.enable_bwe_loss_base_min_bps);
  Put(&os, " qos_optimize_h5 ", c.qos_optimize_h5);
  Put(&os, " enable_rr_real_sn_private_protocal ", c.enable_rr_real_sn_private_protocal);
  Put(&os, " enable_padding_opt ", c.enable_padding_opt);
  Put(&os, " enable_sync_video_delay_to_audio ", c.enable_sync_video_delay_to_audio);
  Put(&os, " enable_content_adaptive_fps ", c.enable_content_adaptive_fps);
  Put(&os, " min_content_adaptive_fps ", c.min_content_adaptive_fps);
  Put(&os, " zavoda_screen_maxqp ", c.zavoda_screen_maxqp);
  Put(&os, " enable_bbr ", c.enable_bbr);
  Put(&os, " disable_audio_change_to_video_bw_opt ", c.disable_audio_change_to_video_bw_opt);
  Put(&os, " disable_video_change_to_video_bw_opt ", c.disable_video_change_to_video_bw_opt);
  Put(&os, " enable_limit_for_bbr_startup ", c.enable_limit_for_bbr_startup);
  Put(&os, " enable_out_of_order_bbr_opt ", c.enable_out_of_order_bbr_opt);
  Put(&os, " downstream_congestion_delay_compensate ", c.downstream_congestion_delay_compensate);
  Put(&os, " enable_low_bw_for_min_pacing ", c.enable_low_bw_for_min_pacing);
  Put(&os, " disable_short_peroid_lossrate_for_fec ", c.disable_short_peroid_lossrate_for_fec);
  Put(&os, " enable_period_ltr_for_large_lossrate ", c.enable_period_ltr_for_large_lossrate);
  Put(&os, " enable_1v1_num_temp_layer = ", c.enable_1v1_num_temp_layer);
  Put(&os, " enable_adaptive_num_temp_layer ", c.enable_adaptive_num_temp_layer);
  Put(&os, " vurava_disable_svc ", c.vurava_disable_svc);
  Put(&os, " enable_fix_gop_cache_fast_play_bug ", c.enable_fix_gop_cache_fast_play_bug);
  Put(&os, " enable_dropframebpsx2_when_net_ok ", c.enable_dropframebpsx2_when_net_ok);
  Put(&os, " enable_hardware_software_switch_level ", c.enable_hardware_software_switch_level);
  Put(&os, " enable_video_320_240_low_resolution ", c.enable_video_320_240_low_resolution);
  Put(&os, " enable_new_bandwidth_allocator ", c.enable_new_bandwidth_allocator);
  Put(&os, " enable_padding_opt_mode ", c.enable_padding_opt_mode);
  Put(&os, " min_rtt_20s_timeout ", c.min_rtt_20s_timeout);
  Put(&os, " feedback_lost_fast_drain ", c.feedback_lost_fast_drain);
  Put(&os, " max_min_rtt ", c.max_min_rtt);
  Put(&os, " fast_rtt_param ", c.fast_rtt_param);
  Put(&os, " fast_rtt_ext_param ", c.fast_rtt_ext_param);
  Put(&os, " feedback_lost_fast_drain_rtt_thre ", c.feedback_lost_fast_drain_rtt_thre);
  Put(&os, " feedback_lost_fast_drain_times ", c.feedback_lost_fast_drain_times);
  Put(&os, " feedback_lost_fast_drain_big_rtt_times ", c.feedback_lost_fast_drain_big_rtt_times);
  Put(&os, " enable_pace_sender_no_dup ", c.enable_pace_sender_no_dup);
  Put(&os, " enable_pace_sender_drop_t ", c.enable_pace_sender_drop_t);
  Put(&os, " key_and_ltr_clean_param ", c.key_and_ltr_clean_param);
  Put(&os, " audio_only_factor_param ", c.audio_only_factor_param);
  Put(&os, " enable_padding_danger_opt ", c.enable_padding_danger_opt);
  Put(&os, " big_video_opt_param ", c.big_video_opt_param);
  Put(&os, " bwmax_loss_compensate_opt ", c.bwmax_loss_compensate_opt);
  // Word 14 has no raw entry in this text, so these last two entries are its sole trace.
  Put(&os, " enable_down_nack_optimize_ ", c.enable_down_nack_optimize_);
  Put(&os, " enable_push_3stream_ ", c.enable_push_3stream_);
  return os.str();
}
