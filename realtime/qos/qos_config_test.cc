/*
 * Checks how packed configuration words become the process-wide QoS switch record, how a record
 * prints, and that the shared one can be read while it is updated. All but one of the tests build
 * an array of words, hand it to zidu_gray_config_unpack and then read qos_config. Nothing restores
 * that record afterwards, so each of them unpacks its own words before checking fields, and none
 * needs another to have run first. Defaults are checked on locally built records instead.
 */
#include "realtime/qos/qos_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using DoveZodeveZuzozi::qos_config;

// Only the listed words are assigned; the callers count on the rest being zero after default
// construction. The index is used as it stands, so it must lie inside the word array, and if an
// index is listed twice the last value wins. Words({{8, 384}}) puts 384 in word 8 and touches no
// other.
zidu_gray_config_t Words(std::initializer_list<std::pair<int, uint32_t>> set) {
  zidu_gray_config_t config;
  for (auto [index, value] : set) config.words[index] = value;
  return config;
}

// The record is process-wide and other tests update it: the defaults are
// read from a fresh record, and the switches cleared before the update.
TEST(QosSwitchRecordTest, EveryUpdateSetsTheFixedSwitches) {
  const DoveZodeveZuzozi::QosSwitchRecord fresh;
  EXPECT_FALSE(fresh.enable_gcc_padding);
  EXPECT_FALSE(fresh.enable_audio_25k_3red_nack);
  EXPECT_EQ(fresh.enable_bbr, 1);
  EXPECT_EQ(fresh.audio_jitter_peak_more_effective_period, 5);
  EXPECT_TRUE(fresh.enable_audio_packet_buffer_size_200_opt);
  // Four of these six switches are already on in a fresh record; only the padding and the 25k one
  // start off. Without the clearing, an update that skipped the other four would still pass the
  // checks below.
  qos_config.enable_gcc_padding = false;
  qos_config.enable_audio_25k_3red_nack = false;
  qos_config.use_zeno_congestion_control = false;
  qos_config.adapt_resolution_framerate = false;
  qos_config.enable_video_adapt_nack_rs = 0;
  qos_config.enable_bbr = 0;
  // The flag word says "off" for all of them; the update sets them anyway.
  zidu_gray_config_unpack(0, Words({}));
  EXPECT_TRUE(qos_config.enable_gcc_padding);
  EXPECT_TRUE(qos_config.enable_audio_25k_3red_nack);
  EXPECT_TRUE(qos_config.use_zeno_congestion_control);
  EXPECT_TRUE(qos_config.adapt_resolution_framerate);
  EXPECT_EQ(qos_config.enable_video_adapt_nack_rs, 1);
  EXPECT_EQ(qos_config.enable_bbr, 1);
  // Fields without a source keep their values.
  EXPECT_EQ(qos_config.audio_jitter_peak_more_effective_period, 5);
  // On by default, so this fails if an update copies a zero from the empty words into a field that
  // has no source.
  EXPECT_TRUE(qos_config.enable_audio_packet_buffer_size_200_opt);
}

// Mode 4 is accepted, while 0 and the next higher number, 5, are not. This guards against a test
// for nonzero or for "4 and up" taking the place of an exact match.
TEST(QosSwitchRecordTest, DefaultQosMode) {
  EXPECT_TRUE(webrtc_qos::IsDefaultQosMode(4));
  EXPECT_FALSE(webrtc_qos::IsDefaultQosMode(0));
  EXPECT_FALSE(webrtc_qos::IsDefaultQosMode(5));
}

// Each row names the words to unpack, the one field to read back and the value it must then hold.
// To cover another field, add a row; the loop needs no change.
TEST(QosSwitchRecordTest, UnpackTable) {
  struct Case {
    // Printed when a row fails. The checked expression is the same text for all rows, so this
    // label is what tells them apart.
    const char* what;
    zidu_gray_config_t words;
    // A function and not a value, because the whole table is built before the first update runs.
    // The read has to wait until the row's words have been unpacked.
    std::function<int32_t()> field;
    // One signed type for all rows; the lambdas widen the narrower fields to it so that a single
    // comparison serves the table.
    int32_t expected;
  };
  // Several fields are not plain copies of their bits. Word 8 holds 384 = 3 << 7 and gives 2, 256
  // gives 1 and 128 gives 0, one less than the bits. In word 11, bits 5-7 give 3 for 3 but 4 for
  // 7, and 1792 = 7 << 8 becomes 7 * 6400 = 44800. In word 15, 3 << 14 = 49152 gives half, 24576.
  // The three bbr rows share one word with the distinct values 3, 2 and 1 at bits 10, 12 and 14,
  // so swapped shifts show up.
  const Case cases[] = {
      {"video 384", Words({{8, 384}}), [] { return qos_config.video_quality_mode.load(); }, 2},
      {"video 256", Words({{8, 256}}), [] { return qos_config.video_quality_mode.load(); }, 1},
      {"video 128", Words({{8, 128}}), [] { return qos_config.video_quality_mode.load(); }, 0},
      {"audio bits 5-7", Words({{11, 0xE0}}),
       [] { return qos_config.dtx_delay_opt_not_cng_times.load(); }, 4},
      {"audio bits 5-7 = 3", Words({{11, 3 << 5}}),
       [] { return qos_config.dtx_delay_opt_not_cng_times.load(); }, 3},
      {"audio 1792", Words({{11, 1792}}),
       [] { return qos_config.enable_stream_mode_min_target_level.load(); }, 7 * 6400},
      {"bbr invalidation", Words({{9, (3 << 10) | (2 << 12) | (1 << 14)}}),
       [] { return qos_config.bbr_invalidation_time_param.load(); }, 3},
      {"bbr drop", Words({{9, (3 << 10) | (2 << 12) | (1 << 14)}}),
       [] { return qos_config.video_buffer_drop_param.load(); }, 2},
      {"bbr clean", Words({{9, (3 << 10) | (2 << 12) | (1 << 14)}}),
       [] { return qos_config.video_buffer_clean_param.load(); }, 1},
      {"bbr word kept", Words({{9, 0xABCD}}), [] { return qos_config.bbr.load(); }, 0xABCD},
      {"hw/sw level", Words({{15, 3 << 14}}),
       [] { return qos_config.enable_hardware_software_switch_level.load(); }, 24576},
      {"fast qp", Words({{15, 1 << 18}}),
       [] { return int32_t{qos_config.video_camera_maxqp_option.load()}; }, 1},
      {"push 3 streams", Words({{14, 1 << 4}}),
       [] { return int32_t{qos_config.enable_push_3stream_.load()}; }, 1},
      {"scc low byte", Words({{3, 0x100}}),
       [] { return int32_t{qos_config.enable_video_vurava_scc.load()}; }, 0},
      {"avsync negative", Words({{2, 0xFFFFFFFF}}),
       [] { return int32_t{qos_config.enable_avsync_opt.load()}; }, 0},
      {"padding mode", Words({{15, 3u << 28}}),
       [] { return qos_config.enable_padding_opt_mode.load(); }, 3},
      {"big video", Words({{10, 3u << 27}}),
       [] { return qos_config.big_video_opt_param.load(); }, 3},
      {"net change", Words({{12, 3u << 15}}),
       [] { return qos_config.net_change_mode_param.load(); }, 3},
  };
  for (const Case& c : cases) {
    // Overwrites what the previous row left in the shared record. The "video 128" row relies on
    // this: its 0 must replace the 1 stored by the row before it.
    zidu_gray_config_unpack(0, c.words);
    EXPECT_EQ(c.field(), c.expected) << c.what;
  }
}

// The text is compared character by character, so field order, spelling and the uneven separators
// (": ", ":", " = " or a blank) are all part of the expectation. A new or renamed field means
// editing both strings.
TEST(QosSwitchRecordTest, PrintedForms) {
  // A local record, since the shared one may already hold another test's update.
  const QosSwitchRecord defaults;
  EXPECT_EQ(zidu_gray_config_to_string(defaults),
            " audio 0 audio_ex 0 audio_engine 0 video 0 video_ex 0 bbr 0 bbr_ex 0"
            " enable_bw_alloc_adjust: 1 enable_audio_25k_3red_nack: 0"
            " enable_audio_arq_lag_opt: 1 enable_audio_bw_adpt: 1 enable_neteq_optimize: 0"
            " enable_gcc_padding: 0 use_zeno_congestion_control: 1"
            " enable_video_adapt_nack_rs: 1 enable_video_vurava_scc = 0 enable_avsync_opt: 1"
            " enable_audio_delay_peak_opt: 0 audio_jitter_peak_effective_period: 2"
            " audio_jitter_peak_more_effective_period: 5"
            " audio_delay_peak_large_height_active_period: 2"
            " enable_audio_delay_peak_max_height_opt: 0"
            " enable_audio_packet_buffer_size_200_opt: 1"
            " enable_audio_nack_arq_large_limit_opt: 1 enable_dtx_and_vad: 1"
            " enable_red_60ms_packet: 1 dtx_delay_opt_begin_target_level: 2"
            " dtx_delay_opt_not_cng_times: 1 enable_audio_video_latency_opti: 1"
            " enable_stream_mode_min_target_level: 0 enable_stream_mode_option: 0"
            " enable_48khz_32kps_support: 1 enable_use_down_info: 0"
            " enable_48khz_can_low_bitrate: 0 enable_audio_red_use_max_lr_window: 0"
            " enable_red_use_max_continual_loss: 0 enable_red_rtt_adjust_opt: 0"
            " enable_red_loss_use_short_peroid:0 enable_audio_nack_ncopy_param:0"
            " enable_min_red_for_high_quality:0 disable_red_effect_from_downlink: 0"
            " net_change_mode_param:0 net_change_loss_threshold:2"
            " set_codec_internal_cng_zero:0 set_codec_dtx_zero:0"
            " enable_audio_play_fast_accelerate:0 enable_audio_delay_auto_adjust_opt:0"
            " audio_delay_commun_mode_auto_adjust_100ms:0"
            " audio_delay_commun_mode_auto_adjust_200ms:0"
            " audio_delay_commun_mode_auto_adjust_400ms:0"
            " audio_delay_commun_mode_auto_adjust_600ms:0"
            " audio_delay_stream_mode_auto_adjust_400ms:0"
            " audio_delay_stream_mode_auto_adjust_600ms:0"
            " audio_delay_stream_mode_auto_adjust_800ms:0"
            " audio_delay_stream_mode_auto_adjust_1200ms:0 enable_video_vurava_ltr: 0"
            " enable_video_vurava_tlweights: 0 enable_video_zavoda_sccopt: 0"
            " enable_video_adapt_start_bitrate: 1 enable_video_zavoda_camera_maxqp 0"
            " video_camera_maxqp_idx 0 enable_video_birate_perframe_ratio 0 disable_fast_bwe"
            " 0 enable_video_min_resolution 1 adapt_resolution_framerate 1 video_quality_mode"
            " 0 enable_bwe_loss_base_min_bps 0 qos_optimize_h5 1"
            " enable_rr_real_sn_private_protocal 1 enable_padding_opt 1"
            " enable_sync_video_delay_to_audio 1 enable_content_adaptive_fps 1"
            " min_content_adaptive_fps 1 zavoda_screen_maxqp 0 enable_bbr 1"
            " disable_audio_change_to_video_bw_opt 0 disable_video_change_to_video_bw_opt 0"
            " enable_limit_for_bbr_startup 1 enable_out_of_order_bbr_opt 1"
            " downstream_congestion_delay_compensate 0 enable_low_bw_for_min_pacing 0"
            " disable_short_peroid_lossrate_for_fec 0 enable_period_ltr_for_large_lossrate 0"
            " enable_1v1_num_temp_layer = 0 enable_adaptive_num_temp_layer 1"
            " vurava_disable_svc 0 enable_fix_gop_cache_fast_play_bug 0"
            " enable_dropframebpsx2_when_net_ok 1 enable_hardware_software_switch_level 1"
            " enable_video_320_240_low_resolution 1 enable_new_bandwidth_allocator 0"
            " enable_padding_opt_mode 0 min_rtt_20s_timeout 0 feedback_lost_fast_drain 0"
            " max_min_rtt 0 fast_rtt_param 0 fast_rtt_ext_param 0"
            " feedback_lost_fast_drain_rtt_thre 0 feedback_lost_fast_drain_times 0"
            " feedback_lost_fast_drain_big_rtt_times 0 enable_pace_sender_no_dup 0"
            " enable_pace_sender_drop_t 0 key_and_ltr_clean_param 0 audio_only_factor_param 0"
            " enable_padding_danger_opt 0 big_video_opt_param 0 bwmax_loss_compensate_opt 0"
            " enable_down_nack_optimize_ 0 enable_push_3stream_ 0");

  zidu_gray_config_t full;
  // All bits set drives every field to the top of its range. A whole word kept as a signed number
  // prints as -1.
  for (int i = 0; i < 16; ++i) full.words[i] = 0xFFFFFFFFu;
  // Has to come after the loop, which fills this word as well.
  full.words[13] = 0;
  zidu_gray_config_unpack(7, full);
  // Called without a record, it prints the shared one just updated. With all bits set, three-bit
  // fields show 7, two-bit fields 3 and flags 1, while the adjusted ones agree with the table
  // above: video_quality_mode is 3 - 1 = 2 and the minimum target level 44800. Fields without a
  // source still show their defaults, so no test may leave such a field changed in the shared
  // record.
  EXPECT_EQ(zidu_gray_config_to_string(),
            " audio -1 audio_ex -1 audio_engine 0 video -1 video_ex -1 bbr -1 bbr_ex -1"
            " enable_bw_alloc_adjust: -1 enable_audio_25k_3red_nack: 1"
            " enable_audio_arq_lag_opt: -1 enable_audio_bw_adpt: -1 enable_neteq_optimize: -1"
            " enable_gcc_padding: 1 use_zeno_congestion_control: 1"
            " enable_video_adapt_nack_rs: 1 enable_video_vurava_scc = 1 enable_avsync_opt: 0"
            " enable_audio_delay_peak_opt: 0 audio_jitter_peak_effective_period: 2"
            " audio_jitter_peak_more_effective_period: 5"
            " audio_delay_peak_large_height_active_period: 2"
            " enable_audio_delay_peak_max_height_opt: 0"
            " enable_audio_packet_buffer_size_200_opt: 1"
            " enable_audio_nack_arq_large_limit_opt: 1 enable_dtx_and_vad: 1"
            " enable_red_60ms_packet: 1 dtx_delay_opt_begin_target_level: 7"
            " dtx_delay_opt_not_cng_times: 4 enable_audio_video_latency_opti: 1"
            " enable_stream_mode_min_target_level: 44800 enable_stream_mode_option: 1"
            " enable_48khz_32kps_support: 1 enable_use_down_info: 1"
            " enable_48khz_can_low_bitrate: 1 enable_audio_red_use_max_lr_window: 3"
            " enable_red_use_max_continual_loss: 1 enable_red_rtt_adjust_opt: 1"
            " enable_red_loss_use_short_peroid:1 enable_audio_nack_ncopy_param:3"
            " enable_min_red_for_high_quality:1 disable_red_effect_from_downlink: 1"
            " net_change_mode_param:3 net_change_loss_threshold:3"
            " set_codec_internal_cng_zero:0 set_codec_dtx_zero:0"
            " enable_audio_play_fast_accelerate:1 enable_audio_delay_auto_adjust_opt:1"
            " audio_delay_commun_mode_auto_adjust_100ms:7"
            " audio_delay_commun_mode_auto_adjust_200ms:7"
            " audio_delay_commun_mode_auto_adjust_400ms:7"
            " audio_delay_commun_mode_auto_adjust_600ms:7"
            " audio_delay_stream_mode_auto_adjust_400ms:7"
            " audio_delay_stream_mode_auto_adjust_600ms:7"
            " audio_delay_stream_mode_auto_adjust_800ms:7"
            " audio_delay_stream_mode_auto_adjust_1200ms:7 enable_video_vurava_ltr: 1"
            " enable_video_vurava_tlweights: 1 enable_video_zavoda_sccopt: 1"
            " enable_video_adapt_start_bitrate: 1 enable_video_zavoda_camera_maxqp 1"
            " video_camera_maxqp_idx 3 enable_video_birate_perframe_ratio 7 disable_fast_bwe"
            " 1 enable_video_min_resolution 1 adapt_resolution_framerate 1 video_quality_mode"
            " 2 enable_bwe_loss_base_min_bps 1 qos_optimize_h5 1"
            " enable_rr_real_sn_private_protocal 1 enable_padding_opt 1"
            " enable_sync_video_delay_to_audio 1 enable_content_adaptive_fps 1"
            " min_content_adaptive_fps 1 zavoda_screen_maxqp 1 enable_bbr 1"
            " disable_audio_change_to_video_bw_opt 1 disable_video_change_to_video_bw_opt 1"
            " enable_limit_for_bbr_startup 1 enable_out_of_order_bbr_opt 1"
            " downstream_congestion_delay_compensate 3 enable_low_bw_for_min_pacing 1"
            " disable_short_peroid_lossrate_for_fec 1 enable_period_ltr_for_large_lossrate 1"
            " enable_1v1_num_temp_layer = 1 enable_adaptive_num_temp_layer 1"
            " vurava_disable_svc 1 enable_fix_gop_cache_fast_play_bug 1"
            " enable_dropframebpsx2_when_net_ok 1 enable_hardware_software_switch_level 24576"
            " enable_video_320_240_low_resolution 1 enable_new_bandwidth_allocator 1"
            " enable_padding_opt_mode 3 min_rtt_20s_timeout 1 feedback_lost_fast_drain 1"
            " max_min_rtt 7 fast_rtt_param 7 fast_rtt_ext_param 7"
            " feedback_lost_fast_drain_rtt_thre 7 feedback_lost_fast_drain_times 3"
            " feedback_lost_fast_drain_big_rtt_times 7 enable_pace_sender_no_dup 1"
            " enable_pace_sender_drop_t 1 key_and_ltr_clean_param 7 audio_only_factor_param 3"
            " enable_padding_danger_opt 1 big_video_opt_param 3 bwmax_loss_compensate_opt 1"
            " enable_down_nack_optimize_ 1 enable_push_3stream_ 1");
}

// Run in the thread-sanitizer build: one writer, four readers, no lock.
TEST(QosSwitchRecordTest, UpdatesWhileOthersRead) {
  // Declared before the threads and captured by reference, so it must outlive them; the joins
  // below ensure that.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int64_t> seen{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // Summed locally, so that inside the loop the readers share nothing but the record and the
      // stop flag.
      int64_t sum = 0;
      // A relaxed load adds no ordering between threads, so it cannot hide a data race on the
      // record from the sanitizer.
      while (!stop.load(std::memory_order_relaxed)) {
        // Each field is loaded on its own, so one sum may mix values from two updates. The test
        // asks for race-free reads, not for a consistent snapshot.
        sum += qos_config.video_quality_mode + qos_config.enable_bbr +
               qos_config.enable_gcc_padding + qos_config.bbr_invalidation_time_param +
               qos_config.enable_dropframebpsx2_when_net_ok;
      }
      seen += sum;
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // The values vary with i, so that successive updates really change the fields being read. For
    // i = 5, word 8 gets 1 << 7 = 128, and words 9 and 15 both get 1 << 10 = 1024.
    zidu_gray_config_unpack(0, Words({{8, static_cast<uint32_t>(i % 4) << 7},
                                     {9, static_cast<uint32_t>(i % 4) << 10},
                                     {15, static_cast<uint32_t>(i & 1) << 10}}));
  }
  // Must precede the joins: the readers leave their loop only when they see this flag.
  stop = true;
  for (std::thread& t : readers) t.join();
  // The total depends on scheduling, and is 0 if no reader got a turn before the stop, so only its
  // sign can be checked. Using it also gives the reads a visible result.
  EXPECT_GE(seen.load(), 0);
  EXPECT_EQ(qos_config.enable_bbr, 1);
}

}  // namespace
