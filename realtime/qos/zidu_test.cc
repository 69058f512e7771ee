// The engine handle: creation and destruction with the Call, the null-handle
// table, configuration, API events and the track-label table.
#include "realtime/qos/zidu.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"
#include "platform/thread/thread.h"
#include "realtime/call/call.h"
#include "realtime/qos/zidu_callback.h"
#include "testing/process_threads.h"

namespace {

using DoveZodeveZuzozi::qos_config;

// Threads name themselves once running and leave /proc shortly after they
// are joined: waits up to a minute for `count`.
bool ZiduApiWaitForThreads(const std::string& name, size_t count) {
  // 6000 tries with 10 ms of sleep make the minute. The count has to match exactly, so 1 waits for
  // a thread to appear and 0 waits for it to vanish.
  for (int i = 0; i < 6000; ++i) {
    if (test_support::ThreadsNamed(name).size() == count) return true;
    usleep(10000);
  }
  return false;
}

// Restores the process-wide switches a test changes.
class ZiduApiSwitchGuard {
 public:
  // Both switches live outside any handle, so a value left by one test would reach the next. They
  // are read when the guard is built and written back when it is destroyed, also when a test stops
  // early on a failed assertion.
  ZiduApiSwitchGuard()
      : stream_mode_option_(qos_config.enable_stream_mode_option.load()),
        video_quality_mode_(qos_config.video_quality_mode.load()) {}
  ~ZiduApiSwitchGuard() {
    qos_config.enable_stream_mode_option = stream_mode_option_;
    qos_config.video_quality_mode = video_quality_mode_;
  }

 private:
  bool stream_mode_option_;
  int32_t video_quality_mode_;
};

class ZiduApiTest : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = zidu_create(); }
  void TearDown() override { zidu_destroy(handle_); }

  // Type 1 is the client config, the one that carries role and profile.
  static zidu_set_config_t ClientConfig(int32_t role, int32_t profile) {
    zidu_set_config_t c;
    c.type = 1;
    c.role = role;
    c.profile = profile;
    return c;
  }

  zidu_handle_s* handle_ = nullptr;
  // As a member, the guard is built before SetUp creates the handle and restores the switches
  // after TearDown has destroyed it, so the engine does not see them change back.
  ZiduApiSwitchGuard switches_;
};

// These callbacks have empty bodies; they are there to give each setter a valid function of the
// right type. They are registered only with a null handle.
bool ZiduApiSendRtp(void*, const uint8_t*, size_t, zidu_send_options_t, uint16_t) { return true; }
bool ZiduApiSendRtcp(void*, const uint8_t*, size_t) { return true; }
void ZiduApiNotify(void*, int32_t, uint32_t, uint8_t, notify_event_info) {}
void ZiduApiEvent(void*, uint32_t, const network_event_t*) {}
void ZiduApiStatus(void*, uint32_t, const webrtc_qos::UpdateStatusResult*) {}
void ZiduApiVideoEvent(void*, uint32_t, const webrtc_qos::UpdateEventResult*) {}
void ZiduApiNetChange(void*, int32_t) {}
void ZiduApiAudioStrategy(void*, uint32_t, zidu_audio_strategy_t) {}
void ZiduApiAudioDecode(void*, uint32_t, const uint8_t*, size_t) {}

TEST(ZiduApiNullHandleTest, EveryOperationReturnsAtOnce) {
  zidu_handle_s* const none = nullptr;
  const uint8_t bytes[4] = {0x80, 0xc9, 0, 1};
  int32_t media = 2;
  int32_t delay = 1234;
  zidu_destroy(none);
  // A null list with count 1: the handle has to be checked before the list is read, or this call
  // would crash.
  zidu_update_stream(none, nullptr, 1, 1);
  EXPECT_EQ(-1, zidu_on_video_frame(none, 1, nullptr));
  EXPECT_EQ(-1, zidu_on_audio_frame(none, 1, nullptr));
  notify_event_info info;
  std::memset(&info, 0, sizeof info);
  zidu_on_notify(none, 1, info);
  zidu_status(none, nullptr);
  zidu_on_rtcp(none, bytes, sizeof bytes, &media);
  zidu_set_config(none, zidu_set_config_t{});
  zidu_set_perf_config(none, 1);
  // Event 4 without a handle neither reads nor frees the block.
  int32_t block[2] = {10, 20};
  zidu_on_api_event(none, 4, block);
  zidu_update_gray_config(none, 0, zidu_gray_config_t{});
  // A failed query leaves the output alone, so the caller's 1234 must survive.
  EXPECT_FALSE(zidu_get_audio_record_delay(none, &delay));
  EXPECT_EQ(1234, delay);
  zidu_set_video_status_callback(none, ZiduApiStatus, nullptr);
  zidu_set_video_event_callback(none, ZiduApiVideoEvent, nullptr);
  zidu_set_net_change_callback(none, ZiduApiNetChange, nullptr);
  zidu_set_audio_strategy_callback(none, ZiduApiAudioStrategy, nullptr);
  zidu_set_audio_decode_callback(none, ZiduApiAudioDecode, nullptr);
  zidu_set_send_rtp_callback(none, ZiduApiSendRtp, nullptr);
  zidu_set_send_rtcp_callback(none, ZiduApiSendRtcp, nullptr);
  zidu_set_notify_callback(none, ZiduApiNotify, nullptr);
  zidu_set_qos_event_callback(none, ZiduApiEvent, nullptr);
  zidu_update_receive_streams(none, nullptr, 0, 0);
  zidu_on_rtp(none, bytes, sizeof bytes, 0);
  zidu_on_video_decoded(none, 1, nullptr);
  EXPECT_EQ(nullptr, zidu_get_received_video_frame(none, 1));
  EXPECT_EQ(nullptr, zidu_get_received_audio_frame(none, 1));
  // Without a handle even a known label gives -1, because the labels are looked up in the handle's
  // config.
  EXPECT_EQ(-1, zidu_stream_type_of_track(none, "varne_audio"));
  zidu_apply_stream_mode(none);
  zidu_on_network_observer_changed(none, 1000, 0.5f, 10);
  on_network_changed_process(none);
  EXPECT_EQ(10, block[0]);
}

TEST_F(ZiduApiTest, ReceiveSideStubsDoNothing) {
  // Count 3 with a null list: the receive side must not read the list at all.
  zidu_update_receive_streams(handle_, nullptr, 3, 1);
  const uint8_t rtp[12] = {0x80, 96};
  zidu_on_rtp(handle_, rtp, sizeof rtp, 0);
  zidu_on_video_decoded(handle_, 5, nullptr);
  EXPECT_EQ(nullptr, zidu_get_received_video_frame(handle_, 5));
  EXPECT_EQ(nullptr, zidu_get_received_audio_frame(handle_, 5));
  // Nothing was created for the streams or packets passed in.
  EXPECT_TRUE(handle_->recv_video_map.empty());
  EXPECT_TRUE(handle_->recv_audio_map.empty());
}

TEST(ZiduApiLifecycleTest, CreateStartsTheCallAndDestroyStopsItThenLogsTheAddress) {
  rtc::LogCapture log(rtc::LS_INFO);
  zidu_handle_s* handle = zidu_create();
  ASSERT_NE(nullptr, handle);
  // Fatal assertions, since the lines below go through both pointers.
  ASSERT_NE(nullptr, handle->call);
  EXPECT_TRUE(handle->call->running());
  // Each Call runs one pacer, one module and one FEC thread. Exactly one of each is expected, so
  // no other Call may be alive in the process at this point.
  EXPECT_TRUE(ZiduApiWaitForThreads(webrtc_qos::Call::kPacerThreadName, 1));
  EXPECT_TRUE(ZiduApiWaitForThreads(webrtc_qos::Call::kModuleThreadName, 1));
  EXPECT_TRUE(ZiduApiWaitForThreads(webrtc_qos::Call::kFecThreadName, 1));
  // The record points back at the handle; defaults as constructed.
  EXPECT_EQ(handle, handle->config.engine_handle.load());
  EXPECT_EQ(1u, handle->audio_red_count);
  EXPECT_EQ(60000u, handle->audio_red_bitrate);
  // No delay has been reported yet, so the query returns false before it needs the output pointer,
  // and null is accepted.
  EXPECT_FALSE(zidu_get_audio_record_delay(handle, nullptr));
  EXPECT_TRUE(handle->config.real_sn_hook);
  EXPECT_TRUE(handle->config.scc_hook);
  EXPECT_TRUE(handle->config.rcc_hook);
  // The profiles are keyed by stream type, 1 for small up to 4 for screen. Type 0, audio, has
  // none.
  ASSERT_EQ(4u, handle->profiles.size());
  EXPECT_EQ("remote_small", handle->profiles[1]->track_id());
  EXPECT_EQ("remote_large", handle->profiles[2]->track_id());
  EXPECT_EQ("remote_super", handle->profiles[3]->track_id());
  EXPECT_EQ("remote_screen", handle->profiles[4]->track_id());
  EXPECT_EQ("local_downlink", handle->local_downlink->track_id());

  char address[32];
  // Formatted before the destroy, because the pointer must not be used once the handle has been
  // freed. The text is then compared with the log line.
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(handle));
  zidu_destroy(handle);
  EXPECT_TRUE(ZiduApiWaitForThreads(webrtc_qos::Call::kPacerThreadName, 0));
  EXPECT_TRUE(ZiduApiWaitForThreads(webrtc_qos::Call::kModuleThreadName, 0));
  EXPECT_TRUE(ZiduApiWaitForThreads(webrtc_qos::Call::kFecThreadName, 0));

  const std::vector<std::string> lines = log.Matching("");
  auto find = [&](const std::string& text) {
    // Gives the first captured line containing the text, as an iterator, so that positions can be
    // compared for order.
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  auto begin = find("<ZIDU> zidu_create begin");
  auto end = find(std::string("<ZIDU> zidu_create end, new handle=") + address);
  auto stopping = find("call do stopping");
  auto released = find("CallInstance Destroy.");
  auto destroyed = find("<ZIDU> zidu destroy handle=");
  // All five lines must exist before the order is compared: a missing one would be end(), which
  // sorts after every real line and could let a comparison pass.
  ASSERT_NE(lines.end(), begin);
  ASSERT_NE(lines.end(), end);
  ASSERT_NE(lines.end(), stopping);
  ASSERT_NE(lines.end(), released);
  ASSERT_NE(lines.end(), destroyed);
  EXPECT_LT(begin, end);
  // The Call is stopped first, then released, and the destroy line comes last, after the Call is
  // gone.
  EXPECT_LT(stopping, released);
  EXPECT_LT(released, destroyed);
  // The line ends with the address and nothing else.
  const std::string tail = std::string("zidu destroy handle=") + address;
  // A newline at the end of the line is left out of the comparison. For a line of 100 characters
  // with a newline and a tail of 40, the compared part starts at 100 - 40 - 1 = 59 and ends just
  // before the newline.
  EXPECT_EQ(tail, destroyed->substr(destroyed->size() - tail.size() -
                                    (destroyed->back() == '\n' ? 1 : 0),
                                    tail.size()));
}

TEST_F(ZiduApiTest, RecordDelayWaitsForANonNegativeValueAndKeepsIt) {
  // A marker value: it must still be -7 after a query that returns false.
  int32_t delay = -7;
  EXPECT_FALSE(zidu_get_audio_record_delay(handle_, &delay));
  EXPECT_EQ(-7, delay);
  struct Row {
    int32_t playout;
    int32_t record;
    bool available;
    int32_t expected;
  };
  const Row rows[] = {
      {30, -1, false, 0},   // not yet reported
      {30, 45, true, 45},   // the first value
      {31, -5, true, 45},   // a negative one keeps the last
      {32, 0, true, 0},     // zero is a value
      {33, 120, true, 120},
  };
  rtc::LogCapture log(rtc::LS_INFO);
  for (const Row& row : rows) {
    // Event 4 hands the block over to the engine, so every row allocates a new one and does not
    // touch it after the call. The first number is the playout delay, the second the record delay.
    auto* block = static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t)));
    block[0] = row.playout;
    block[1] = row.record;
    zidu_on_api_event(handle_, 4, block);  // the engine frees it
    // The rows build on each other, since the handle keeps its state. -1 leaves the delay
    // unreported, 45 becomes the first value, -5 is passed over so 45 is returned again, and 0 and
    // 120 each replace it.
    EXPECT_EQ(row.available, zidu_get_audio_record_delay(handle_, &delay)) << row.record;
    if (row.available) {
      EXPECT_EQ(row.expected, delay);
    }
  }
  // The ignored negative value is still logged as it came in.
  EXPECT_EQ(1u, log.Count("<ZIDU> kApiEventAudioDeviceInfo: playout_delay=31, record_delay=-5"));
  // Without data nothing happens.
  zidu_on_api_event(handle_, 4, nullptr);
  EXPECT_TRUE(zidu_get_audio_record_delay(handle_, &delay));
  EXPECT_EQ(120, delay);
}

TEST_F(ZiduApiTest, ParticipantNumberSetsTheFirstTimeOnlyFromZero) {
  // Event 3 carries the number in the pointer itself, not behind it. Nothing is read through it,
  // and 0 participants is the same as a null pointer.
  auto participants = [&](uintptr_t n) {
    zidu_on_api_event(handle_, 3, reinterpret_cast<void*>(n));
  };
  EXPECT_EQ(0, handle_->first_participant_ms.load());
  participants(5);
  EXPECT_EQ(5, handle_->participant_number.load());
  EXPECT_GT(handle_->first_participant_ms.load(), 0);
  // A marker value shows whether later events rewrite it.
  handle_->first_participant_ms = 1;
  // Going from 5 to 7 changes the number but not the time, since the count was not zero before.
  participants(7);
  EXPECT_EQ(1, handle_->first_participant_ms.load());
  // Dropping to zero keeps the old time as well; only the next rise from zero sets it again.
  participants(0);
  EXPECT_EQ(0, handle_->participant_number.load());
  EXPECT_EQ(1, handle_->first_participant_ms.load());
  rtc::LogCapture log(rtc::LS_VERBOSE);
  participants(2);
  EXPECT_EQ(2, handle_->participant_number.load());
  // The marker 1 has been replaced by a current time, which shows that leaving zero counts as a
  // new first participant.
  EXPECT_GT(handle_->first_participant_ms.load(), 1);
  EXPECT_EQ(1u, log.Count(
                    "<ZIDU> kApiEventParticipantNumber: participant_number 2 old_participant_number 0"));
}

TEST_F(ZiduApiTest, OtherEventsAndGopEventsWithoutStreamsDoNothing) {
  // Events 3 and 4 are left out because they do change the handle. 1 and 2 are the GOP events,
  // which find no stream here; the others are unknown.
  for (uint64_t type : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{5}, uint64_t{99}}) {
    zidu_on_api_event(handle_, type, nullptr);
  }
  EXPECT_EQ(0, handle_->participant_number.load());
  // -1 is the state in which no record delay has been reported.
  EXPECT_EQ(-1, handle_->record_delay_ms.load());
}

TEST_F(ZiduApiTest, LynxModeSwitchesTrackLabelsAndPacketSize) {
  struct Row {
    int32_t lynx_mode;
    const char* audio;
    const char* video;
    uint32_t packet_size;
  };
  // Any nonzero mode selects the lynx labels, -1 as well as 7, and 0 brings back the usual ones.
  // The zero rows in between show that the switch works in both directions.
  const Row rows[] = {
      {7, "lynx audio", "lynx video", 10000},
      {0, "varne_audio", "varne_video_camera_large", 1500},
      {-1, "lynx audio", "lynx video", 10000},
      {0, "varne_audio", "varne_video_camera_large", 1500},
  };
  // The starting state, before any config, is the same as mode 0.
  EXPECT_EQ("varne_audio", handle_->config.audio_track_label);
  EXPECT_EQ(1500u, handle_->config.nack_age_limit_ms.load());
  rtc::LogCapture log(rtc::LS_INFO);
  for (const Row& row : rows) {
    zidu_set_config_t c;
    c.type = 3;
    c.lynx_mode = row.lynx_mode;
    zidu_set_config(handle_, c);
    EXPECT_EQ(row.audio, handle_->config.audio_track_label) << row.lynx_mode;
    EXPECT_EQ(row.video, handle_->config.video_track_label) << row.lynx_mode;
    // The size column is compared with nack_age_limit_ms: 10000 in lynx mode, 1500 otherwise.
    EXPECT_EQ(row.packet_size, handle_->config.nack_age_limit_ms.load()) << row.lynx_mode;
    // The mode is stored unsigned, so -1 is kept as 0xFFFFFFFF; the cast makes the comparison
    // match.
    EXPECT_EQ(static_cast<uint32_t>(row.lynx_mode), handle_->config.lynx_mode.load());
  }
  EXPECT_EQ(1u, log.Count("<ZIDU> set lynx_mode :7"));
}

TEST_F(ZiduApiTest, StreamModeNeedsRoleOneAProfileAndTheSwitch) {
  struct Row {
    int32_t role;
    int32_t profile;
    bool option;
    bool stream_mode;
  };
  // All three conditions are needed. Only the first row has role 1, a nonzero profile and the
  // option on; each other row misses at least one of them, so stream mode stays off.
  const Row rows[] = {
      {1, 3, true, true},   {1, 3, false, false}, {2, 3, true, false},
      {2, 3, false, false}, {1, 0, true, false},  {0, 3, true, false},
  };
  for (const Row& row : rows) {
    // Set before the config call, because the mode is worked out inside that call from the value
    // the option has then.
    qos_config.enable_stream_mode_option = row.option;
    rtc::LogCapture log(rtc::LS_INFO);
    // The handle is reused, so a row must also clear the mode an earlier one turned on, as the
    // second row does after the first.
    zidu_set_config(handle_, ClientConfig(row.role, row.profile));
    EXPECT_EQ(row.stream_mode, handle_->config.stream_mode.load() != 0)
        << row.role << " " << row.profile << " " << row.option;
    EXPECT_EQ(row.role, handle_->config.role.load());
    EXPECT_EQ(row.profile, handle_->config.profile.load());
    const std::string line = "<ZIDU> set client config: role:" + std::to_string(row.role) +
                             " profile:" + std::to_string(row.profile) +
                             " stream_mode:" + (row.stream_mode ? "1" : "0");
    EXPECT_EQ(1u, log.Count(line)) << line;
  }
}

TEST_F(ZiduApiTest, GrayConfigUnpacksTheSwitchesAndRederivesTheStreamMode) {
  // Role and profile already fit, so the option is the only thing missing and the mode starts at
  // 0.
  qos_config.enable_stream_mode_option = false;
  zidu_set_config(handle_, ClientConfig(1, 3));
  EXPECT_EQ(0, handle_->config.stream_mode.load());
  zidu_gray_config_t gray;
  gray.words[11] = 1u << 11;  // the stream-mode option
  rtc::LogCapture log(rtc::LS_INFO);
  // The call writes the process-wide option and then works out the mode again from the stored role
  // and profile; the client config is not sent a second time.
  zidu_update_gray_config(handle_, 0, gray);
  EXPECT_TRUE(qos_config.enable_stream_mode_option.load());
  EXPECT_EQ(1, handle_->config.stream_mode.load());
  EXPECT_EQ(1u, log.Count("<ZIDU> zidu_update_gray_config:  audio "));
  EXPECT_EQ(1u, log.Count("<ZIDU> update stream_mode:1"));
  // With no bits set the option is switched off again and the mode follows it back to 0. Each call
  // replaces the switch instead of adding to it.
  zidu_update_gray_config(handle_, 0, zidu_gray_config_t{});
  EXPECT_EQ(0, handle_->config.stream_mode.load());
}

TEST_F(ZiduApiTest, AudioAndH5ConfigAreStoredAndOtherTypesIgnored) {
  // Type 2 stores the four audio fields. They get different values so that a mix-up between two of
  // them would show.
  zidu_set_config_t c;
  c.type = 2;
  c.dtx = 1;
  c.amd = 2;
  c.mode = 3;
  c.engine_mode = 4;
  rtc::LogCapture log(rtc::LS_INFO);
  zidu_set_config(handle_, c);
  EXPECT_EQ(1, handle_->config.dtx.load());
  EXPECT_EQ(2, handle_->config.amd.load());
  EXPECT_EQ(3, handle_->config.mode.load());
  EXPECT_EQ(4, handle_->config.engine_mode.load());
  EXPECT_EQ(1u, log.Count("<ZIDU> set audio config: dtx:1 amd:2 mode:3 engine_mode:4"));
  // Cleared so that the type 4 call does not carry the audio fields along.
  c = {};
  c.type = 4;
  c.h5_compatible_flag = 1;
  zidu_set_config(handle_, c);
  EXPECT_EQ(1, handle_->config.h5_compatible_flag.load());
  EXPECT_EQ(1u, log.Count("<ZIDU> set h5_compatible_flag :1"));
  // Every field is given a value that differs from the stored one, so an unknown type that was
  // stored by mistake would be seen in the checks below.
  for (uint32_t type : {0u, 5u, 0xFFFFFFFFu}) {
    c = {};
    c.type = type;
    c.role = 1;
    c.profile = 9;
    c.dtx = 9;
    c.lynx_mode = 9;
    zidu_set_config(handle_, c);
  }
  EXPECT_EQ(0, handle_->config.role.load());
  // Still the 1 from the type 2 call, neither 9 nor reset.
  EXPECT_EQ(1, handle_->config.dtx.load());
  EXPECT_EQ(0u, handle_->config.lynx_mode.load());
}

TEST_F(ZiduApiTest, PerfConfigUnpacksItsBytes) {
  // Builds the 64-bit word: the type in the low 32 bits, then one byte each for quality first,
  // bypass and red from bits 32, 40 and 48. packed(1, 2, 9, 9) is 0x0009090200000001. Each byte is
  // cast to unsigned first, because a negative int8_t would otherwise spread its sign over the
  // bytes above it.
  auto packed = [](uint32_t type, int8_t first, int8_t bypass, int8_t red) {
    return uint64_t{type} | uint64_t{static_cast<uint8_t>(first)} << 32 |
           uint64_t{static_cast<uint8_t>(bypass)} << 40 | uint64_t{static_cast<uint8_t>(red)} << 48;
  };
  struct Row {
    int8_t quality_first;
    int32_t quality_mode;  // after the call
  };
  qos_config.video_quality_mode = 0;
  // The stored byte and the process-wide mode are not the same number: 2 gives mode 1 and 1 gives
  // mode 2. The rows with 0 and 3 come after that and find mode 2 as well.
  for (const Row& row : {Row{2, 1}, Row{1, 2}, Row{0, 2}, Row{3, 2}}) {
    zidu_set_perf_config(handle_, packed(1, row.quality_first, 9, 9));
    EXPECT_EQ(static_cast<uint8_t>(row.quality_first), handle_->config.video_quality_first.load());
    EXPECT_EQ(row.quality_mode, qos_config.video_quality_mode.load());
  }
  // The rows had 9 in the bypass byte, but type 1 does not use it.
  EXPECT_FALSE(handle_->config.bypass_bitrate_control.load());
  // Type 2 reads the other two bytes and ignores quality first, which therefore still holds the 3
  // of the last row.
  zidu_set_perf_config(handle_, packed(2, 9, 1, 2));
  EXPECT_TRUE(handle_->config.bypass_bitrate_control.load());
  EXPECT_EQ(2, handle_->config.fix_audio_red.load());
  EXPECT_EQ(3, handle_->config.video_quality_first.load());
  // Type 3 is unknown. Its bypass byte is 0, so a call that was wrongly applied would clear the
  // flag.
  zidu_set_perf_config(handle_, packed(3, 2, 0, 0));
  EXPECT_TRUE(handle_->config.bypass_bitrate_control.load());
}

TEST_F(ZiduApiTest, TrackLabelsGiveStreamTypes) {
  struct Row {
    const char* track;
    int32_t type;
  };
  // Only the audio, small, super and screen labels lead away from type 2; any other text is taken
  // as the large camera. The lynx audio label is one of those as long as lynx mode is off.
  const Row default_rows[] = {
      {"varne_audio", 0},
      {"varne_video_camera_large", 2},
      {"varne_video_camera_small", 1},
      {"varne_video_camera_super", 3},
      {"varne_video_screen_share", 4},
      {"", 2},
      {"something else", 2},
      {"lynx audio", 2},
  };
  for (const Row& row : default_rows) {
    EXPECT_EQ(row.type, zidu_stream_type_of_track(handle_, row.track)) << row.track;
  }
  zidu_set_config_t c;
  c.type = 3;
  c.lynx_mode = 1;
  // Lynx mode replaces the audio label the lookup compares with. From here on the lynx label gives
  // 0 and the usual audio label falls through to 2, while the small and screen labels keep their
  // types.
  zidu_set_config(handle_, c);
  const Row lynx_rows[] = {
      {"lynx audio", 0},
      {"lynx video", 2},
      {"varne_audio", 2},
      {"varne_video_camera_small", 1},
      {"varne_video_screen_share", 4},
  };
  for (const Row& row : lynx_rows) {
    EXPECT_EQ(row.type, zidu_stream_type_of_track(handle_, row.track)) << row.track;
  }
}

TEST_F(ZiduApiTest, RtcpReachesTheCallWhateverTheMediaPointer) {
  // No streams: nothing accepts it; the call returns without effect.
  const uint8_t rr[8] = {0x80, 201, 0, 1, 0, 0, 0, 1};
  int32_t video = 2;
  zidu_on_rtcp(handle_, rr, sizeof rr, &video);
  zidu_on_rtcp(handle_, rr, sizeof rr, nullptr);
  // Null data with size 0 has to be accepted too; the Call must still be running afterwards.
  zidu_on_rtcp(handle_, nullptr, 0, nullptr);
  EXPECT_TRUE(handle_->call->running());
}

}  // namespace
