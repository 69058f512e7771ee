// Encoder limits, network and frame updates, RTCP feedback values and GOP
// settings in any order through the video dynamic control on a simulated
// clock: nothing crashes, and every published bitrate is 0 or within the
// configured maximum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/dynamic_control/manual_task_queue_for_test.h"
#include "realtime/dynamic_control/video_dynamic_control.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/vorn_subscription_list.h"

namespace {

using namespace webrtc_qos;

// Input bytes as a stream of numbers. Past the end, byte() yields 0 and leaves `pos` alone, so an
// input of any length gives a complete configuration and complete updates, and more() still turns
// false.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  uint16_t half() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  uint32_t word() { return static_cast<uint32_t>(half()) << 16 | half(); }
  uint64_t wide() { return static_cast<uint64_t>(word()) << 32 | word(); }
};

// The oracle for published bitrates: abort() ends the process, which the fuzzer records as a crash
// with its input. With a maximum of 1,000 a status of 0 or 1,000 passes and 1,001 aborts.
class CheckingObserver : public VideoDynamicObserver {
 public:
  explicit CheckingObserver(uint32_t max_bitrate) : max_bitrate_(max_bitrate) {}
  void OnVideoStatusStrategy(uint32_t, UpdateStatusResult& s) override {
    if (s.bitrate != 0 && s.bitrate > max_bitrate_) abort();
  }
  void OnVideoEventStrategy(uint32_t, UpdateEventResult&) override {}
  void OnTriggerBWStragtegy(uint32_t) override {}

 private:
  const uint32_t max_bitrate_;
};

// Writes to process-wide switches, so the values outlast the run that set them. Bit 0 is inverted:
// all bits zero leaves resolution and frame rate adaptation on. `mode` feeds two fields: 13 gives
// quality mode 13 % 4 = 1 and QP index (13 >> 2) % 5 = 3.
void SetSwitches(uint8_t bits, uint8_t mode) {
  auto& s = DoveZodeveZuzozi::qos_config;
  s.adapt_resolution_framerate = (bits & 1) == 0;
  s.enable_adaptive_num_temp_layer = (bits & 2) != 0;
  s.enable_video_zavoda_camera_maxqp = (bits & 4) != 0;
  s.zavoda_screen_maxqp = (bits & 8) != 0;
  s.enable_video_320_240_low_resolution = (bits & 16) != 0;
  s.enable_video_min_resolution = (bits & 32) != 0;
  s.enable_push_3stream_ = (bits & 64) != 0;
  s.video_quality_mode = mode % 4;
  s.video_camera_maxqp_idx = (mode >> 2) % 5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::SimulatedClock clock(int64_t{1'700'000'000} * 1'000'000);
  ManualTaskQueueForTest queue(&clock);
  Reader in{data, size};
  QosEngineConfig engine;
  VornSubscriptionList subscriptions;
  subscriptions.OnPublishUpdate({{"v", true}});
  VideoDynamicEncoderConfig config;
  // 1 to 256, so the stream never has SSRC 0.
  config.ssrc = 1 + in.byte();
  config.stream_label = "v";
  config.content_type = in.byte() % 3;
  config.codec = in.byte() % 4;
  config.max_bitrate_bps = in.word();
  config.min_bitrate_bps = in.word();
  // The signed cast lets zero and negative frame rates through, down to -128.
  config.max_framerate = static_cast<int8_t>(in.byte());
  config.max_width = in.half();
  config.max_height = in.half();
  config.max_pixels = (in.byte() & 1) ? in.word() : config.max_width * config.max_height;
  config.screen_rate_flag = in.byte() & 1;
  SetSwitches(in.byte(), in.byte());
  CheckingObserver observer(config.max_bitrate_bps);
  {
    // This scope destroys the control while its scheduler, observer and engine configuration still
    // exist, and before the switches are put back.
    VideoDynamicControl::Options options;
    options.synchronous_scheduler = &queue;
    VideoDynamicControl vdc(config, &subscriptions, &engine, options);
    vdc.RegistVideoDynamicObserver(&observer);
    while (in.more()) {
      const uint8_t op = in.byte();
      // The remainder picks the operation and the higher bits of the same byte serve as its flags.
      // For example 0x12 is 18, so case 0, with bit 0x10 asking for a network part and 0x20 and
      // 0x40 clear: small bandwidth, no frame.
      switch (op % 9) {
        case 0:
        case 1: {
          VideoDynamicInfo info;
          info.ssrc = config.ssrc;
          if (op & 0x10) {
            VideoDynamicInfo::Network net;
            net.twcc_rtt = static_cast<int32_t>(in.half());
            net.twcc_bandwidth = in.word();
            net.background_lossrate = in.word();
            // Half of the flag values stay at or below 6,553,500 bps, where the rate steps are;
            // the others span the full 32 bits.
            net.video_avaliable_bandwidth = (op & 0x20) ? in.word() : in.half() * 100u;
            info.network = net;
          }
          // An update without a network part gets a frame part, so none is empty.
          if (op & 0x40 || !info.network) {
            VideoDynamicInfo::Frame frame;
            frame.frame_width = in.half();
            frame.frame_height = in.half();
            frame.frame_qp = in.byte();
            frame.frame_data_length = in.half();
            frame.frame_timestamp = in.word();
            frame.frame_encode_cost_ms = in.byte();
            frame.codec_preset_index = in.byte() % 4;
            info.frame = frame;
          }
          vdc.UpdateVidoDynamicInfo(info);
          break;
        }
        case 2: vdc.OnReceivedIntraFrameRequest(config.ssrc, op & 0x10); break;
        case 3: vdc.OnReceivedRPSI(config.ssrc, in.wide(), false); break;
        case 4: vdc.OnReceivedVBCM(config.ssrc, in.byte()); break;
        // The interval is signed and may be negative.
        case 5: vdc.SetGopInfo(in.half(), static_cast<int16_t>(in.half())); break;
        // Reuses the same configuration, so the maximum held by the observer stays the right one.
        case 6: vdc.ConfigureEncoder(config); break;
        case 7: (void)vdc.GetStats(); break;
        default:
          if (op & 0x10) engine.bypass_bitrate_control = !engine.bypass_bitrate_control.load();
          if (op & 0x20) engine.network_ok = !engine.network_ok.load();
          engine.downlink_loss_rate = in.byte();
          engine.downlink_value = in.half();
          break;
      }
      // Moves time by 0 to 1,020 ms, so updates can arrive at the same instant or after timed
      // checks have fallen due.
      queue.AdvanceMs(in.byte() * 4);
    }
  }
  // Undoes this input's switches, so that a later input in the same process gives the same result
  // when replayed alone. Zero bits turn the next three switches off, hence the explicit
  // assignments.
  SetSwitches(0, 0);
  auto& s = DoveZodeveZuzozi::qos_config;
  s.enable_adaptive_num_temp_layer = true;
  s.enable_video_320_240_low_resolution = true;
  s.enable_video_min_resolution = true;
  return 0;
}
