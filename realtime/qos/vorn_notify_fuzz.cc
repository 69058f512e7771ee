// Server notifications of every type with any figures, unterminated texts
// and entry arrays of any length, on a simulated clock, with a status report
// after each: nothing crashes or reads outside the records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/call.h"
#include "realtime/qos/vorn_notify_app.h"
#include "realtime/qos/zidu.h"
#include "realtime/qos/zidu_status.h"

namespace {

// Consumes the input from front to back. Past the end each read yields 0 and leaves pos where it
// is, so a record the input cuts short is still completed and callers need no length check.
struct VornFuzzReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  uint16_t half() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  uint32_t word() { return static_cast<uint32_t>(half()) << 16 | half(); }
  // Writes only letters, so the field keeps a terminating zero only when n is below 128. With n =
  // 200 the index wraps after 127, the first 72 characters are written twice and no terminator is
  // left.
  void text(char (&dst)[128]) {
    const size_t n = byte();  // up to 255: longer than the field fills it whole
    std::memset(dst, 0, sizeof dst);
    for (size_t i = 0; i < n; ++i) dst[i % sizeof dst] = static_cast<char>('a' + byte() % 26);
  }
};

// Lives for the process; its Call is stopped at once, so no thread of it
// outlives the process-wide clocks at exit.
struct VornFuzzEngine {
  // Members are initialized in declaration order: clock exists before zidu_create runs, and handle
  // is set by the time this body uses it.
  VornFuzzEngine() { handle->call->Stop(); }
  webrtc::SimulatedClock clock{1'000'000'000'000};
  zidu_handle_s* handle = zidu_create();
};

std::vector<zidu_stream_info_t> VornFuzzEntries(VornFuzzReader& in) {
  // Gives 0 to 79 entries. The vector zeroes them first, so the fields not filled below stay 0.
  std::vector<zidu_stream_info_t> entries(in.byte() % 80);
  for (zidu_stream_info_t& e : entries) {
    in.text(e.msid);
    e.stream_type_level = in.byte();
    // With eight possible values, an array of more than eight entries must repeat an ssrc.
    e.ssrc = in.byte() % 8;
    e.alloc_bw = in.half();
    e.actual_bW = in.half();
    e.status_code = in.byte();
    e.real_loss = in.byte();
    e.fps = in.byte();
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Created on the first input and kept, so notification state left by one input is still there
  // for the next.
  static VornFuzzEngine* engine = new VornFuzzEngine();
  zidu_handle_s* handle = engine->handle;
  VornFuzzReader in{data, size};
  while (in.more()) {
    engine->clock.AdvanceTimeMilliseconds(in.half());
    // Types 0 and 5 match no case below and go out with the zeroed record.
    const int32_t type = in.byte() % 6;
    notify_event_info info;
    std::memset(&info, 0, sizeof info);
    // These four are declared outside the switch because info only points into them; they must
    // last until zidu_on_notify returns.
    std::vector<zidu_stream_info_t> first;
    std::vector<zidu_stream_info_t> second;
    std::vector<std::string> tracks;
    std::vector<char*> track_ptrs;
    switch (type) {
      case kNotifyEventUpstream:
        info.upstream.rtt_ms = in.half();
        info.upstream.loss_rate = in.byte();
        info.upstream.video_bw_small_kbps = in.half();
        info.upstream.video_bw_large_kbps = in.half();
        info.upstream.video_bw_screen_kbps = in.half();
        in.text(info.upstream.consumer_id);
        first = VornFuzzEntries(in);
        info.upstream.stream_info = first.empty() ? nullptr : first.data();
        info.upstream.stream_info_count = static_cast<uint32_t>(first.size());
        break;
      case kNotifyEventDownstream:
        in.text(info.downstream.url);
        info.downstream.pub_loss_rate = in.half();
        info.downstream.sub_rtt_ms = in.half();
        info.downstream.sub_loss_rate = in.half();
        first = VornFuzzEntries(in);
        second = VornFuzzEntries(in);
        info.downstream.pub_stream_info = first.empty() ? nullptr : first.data();
        info.downstream.pub_stream_info_count = static_cast<uint32_t>(first.size());
        info.downstream.sub_stream_info = second.empty() ? nullptr : second.data();
        info.downstream.sub_stream_info_count = static_cast<uint32_t>(second.size());
        break;
      case kNotifyEventModifyCodec:
        in.text(info.modify_codec.msid);
        info.modify_codec.scc_switch = in.word();
        info.modify_codec.rcc_switch = in.word();
        break;
      case kNotifyEventVideoSub: {
        const size_t n = in.byte() % 80;
        for (size_t i = 0; i < n; ++i) tracks.emplace_back(in.byte() * 2, 't');
        // Pointers are taken only once tracks is full, since growing it moves the strings and
        // would leave earlier pointers dangling. Multiples of 7, including the 0 read past the
        // end, become null ids.
        for (std::string& t : tracks) track_ptrs.push_back(in.byte() % 7 == 0 ? nullptr : t.data());
        info.video_sub.track_ids = track_ptrs.empty() ? nullptr : track_ptrs.data();
        info.video_sub.count = track_ptrs.size();
        break;
      }
      default:
        break;
    }
    zidu_on_notify(handle, type, info);
    zidu_status_t status;
    zidu_status(handle, &status);
  }
  return 0;
}
