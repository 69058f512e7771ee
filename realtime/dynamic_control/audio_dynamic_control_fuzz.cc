// Measurement sequences, with the server's downlink report among them, through
// the audio dynamic control under varying switches: every decision ends and
// stays within the engine mode's bitrate bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/dynamic_control/audio_dynamic_control.h"
#include "realtime/qos/qos_config.h"

namespace {

using namespace webrtc_qos;

// Once the input is used up, byte() returns 0 and word() is padded with zeros, so a measurement
// cut short at the end still completes before more() stops the loop.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  uint32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  // Plain bytes give 0 to 1.27, so fractions above 1 are tried too.
  float loss() {
    const uint8_t b = byte();
    if (b == 0xFF) {  // any bit pattern, not-a-number and infinities included
      const uint32_t bits = word();
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    return b / 200.0f;
  }
  // Byte 0 gives -1, the mark for no report; even bytes step by 10 and odd ones by 2000, so 1
  // gives 1999. From 0xF0 on, the next four bytes are taken raw, negatives included.
  int32_t value() {
    const uint8_t b = byte();
    if (b >= 0xF0) return static_cast<int32_t>(word());
    return static_cast<int32_t>(b) * (b & 1 ? 2000 : 10) - 1;
  }
};

void SetSwitches(uint8_t bits, uint8_t adjust) {
  auto& s = DoveZodeveZuzozi::qos_config;
  s.enable_use_down_info = (bits & 1) != 0;
  s.disable_red_effect_from_downlink = (bits & 2) != 0;
  s.enable_red_rtt_adjust_opt = (bits & 4) != 0;
  s.enable_red_loss_use_short_peroid = (bits & 8) != 0;
  s.enable_min_red_for_high_quality = (bits & 16) != 0;
  s.enable_48khz_can_low_bitrate = (bits & 32) != 0;
  s.enable_audio_bw_adpt = (bits & 64) != 0 ? 0 : 1;
  s.enable_audio_red_use_max_lr_window = adjust & 3;
  s.enable_bw_alloc_adjust = adjust & 0xF0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::SimulatedClock clock(int64_t{1'000'000} * 1'000'000);
  Reader in{data, size};
  QosEngineConfig engine;
  AudioDynamicControl::Config config;
  // Covers 0 to 23, so that modes of 20 and above, which the control replaces with 1, occur as
  // well.
  config.cfg_eng_mode = in.byte() % 24;
  config.def_brt = in.word();
  const bool with_engine = (config.cfg_eng_mode & 1) == 0;
  SetSwitches(in.byte(), in.byte());
  {
    AudioDynamicControl adc(config, with_engine ? &engine : nullptr);
    const uint32_t mode = adc.GetEngineMode();
    // Stays set once bypass was on, because a bypassed target follows the default bitrate and may
    // lie outside the bounds checked below.
    bool bypass_seen = false;  // a bypassed target may be reported later
    while (in.more()) {
      const uint8_t control = in.byte();
      if (control & 0x80) SetSwitches(in.byte(), in.byte());
      if (control & 0x40) engine.bypass_bitrate_control = !engine.bypass_bitrate_control.load();
      bypass_seen = bypass_seen || (with_engine && engine.bypass_bitrate_control.load());
      engine.feedback_loss_fraction = in.loss();
      AudioDynamicInfo info;
      info.ssrc = 7;
      info.loss = in.loss();
      info.rtt = in.value();
      info.bw = in.value();
      info.r_loss = in.loss();
      info.drtt = in.value();
      info.dbw = in.value();
      info.a_av_bw = in.value();
      info.v_av_bw = in.value();
      // A step is 0 to 10200 ms, enough to fall within or beyond both the 500 ms decision interval
      // and the 5000 ms staleness limit.
      clock.AdvanceTimeMilliseconds(int64_t{in.byte()} * 40);
      AudioDynamicControl::UpdateResult out;
      // With a null result pointer the call must not return 1: `out` would still hold zeros and
      // fail the 16000 check.
      if (adc.UpdateAudioDynamicInfo(info, (control & 0x20) ? nullptr : &out) == 1 && !bypass_seen) {
        const bool high = mode >= 16 && mode <= 19;
        if (out.tar_br < 16000 || out.tar_br > (high ? 128000 : 24576)) abort();
        if (out.tar_red < 0) abort();
      }
      if (control & 0x10) adc.GetAudioBitrateCeiling();
      AudioDynamicControl::Stats stats;
      adc.GetStats(&stats);
    }
  }
  // The switches are global and outlive this run, so they are put back to fixed values for the
  // next input.
  SetSwitches(0, 0);
  DoveZodeveZuzozi::qos_config.enable_bw_alloc_adjust = 1;
  return 0;
}
