/*
 * Divides the estimated send bitrate among the audio and video streams and passes the shares on to
 * the streams' controls. A network update is cleaned and stored, then one record is built per
 * active stream, a stream may be pushed as a fallback, and the allocator runs on the records.
 * After that the audio strategy and the video controls read the results, so these steps must keep
 * their order. The audio strategy also stores redundancy figures that go into the next run's
 * records. The allocator guards its results with its own mutex, the stream maps are walked under
 * send_lock, and the network record has a separate lock.
 */
#include "realtime/qos/qos_bandwidth_allocator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/call.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/audio_dynamic_control.h"
#include "realtime/dynamic_control/video_dynamic_control.h"
#include "realtime/qos/qos_config.h"
#include "realtime/qos/zidu.h"
#include "realtime/qos/zidu_callback.h"
#include "realtime/qos/zidu_stream.h"
#include "realtime/rtp_rtcp/vorn_subscription_list.h"

namespace {

// Applied after the cap on audio, so audio can get more than the total: with a total of 15000 the
// target is still 20000.
constexpr int64_t kAudioFloorBps = 20000;
// Lower bound for the video budget as a whole and, in AllocateNew, for a single stream as well.
constexpr int64_t kVideoFloorBps = 10000;
constexpr double kMaxRedundancy = 0.55;
// Downlink figures this old or older are ignored.
constexpr int64_t kDownlinkFreshMs = 4000;
constexpr int64_t kNetCheckIntervalMs = 300;
constexpr int64_t kNetChangeCallbackIntervalMs = 10000;
constexpr int64_t kParticipantWindowMs = 10000;

// Type 0 is audio and 1 to 4 are video; other values count as neither.
bool IsVideoType(uint32_t type) { return type >= 1 && type <= 4; }

std::string Ratio(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Media against redundancy and retransmission as measured, the redundancy
// part capped at 0.55.
void SplitMedia(const bw_alloc_input_t& in, uint32_t bps, bw_alloc_output_t* out) {
  // Widened to 64 bits because the sum of these 32-bit counters could overflow.
  const uint64_t sr = static_cast<uint64_t>(in.sent_red) + in.sent_arq;
  const uint64_t all = static_cast<uint64_t>(in.sent_media) + sr;
  out->alloc_arq = 0;
  // Nothing has been measured yet, so the whole bitrate goes to media and the division below is
  // avoided.
  if (all == 0) {
    out->media_ratio = 1.0;
    out->alloc_media = bps;
    out->alloc_red = 0;
    return;
  }
  // Example: 300000 media, 50000 redundancy and 50000 retransmission give r = 100000 / 400000 =
  // 0.25, so 1000000 bps splits into 750000 media and 250000 redundancy. The retransmission share
  // is counted in alloc_red, and alloc_arq stays 0.
  const double r = std::min(kMaxRedundancy, static_cast<double>(sr) / static_cast<double>(all));
  out->media_ratio = 1.0 - r;
  out->alloc_media = static_cast<uint32_t>((1.0 - r) * bps);
  out->alloc_red = static_cast<uint32_t>(r * bps);
}

double RatioOf(uint32_t part, uint32_t total) {
  return total == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(total);
}

}  // namespace

// Puts one record per type in the results, so that GetResult finds every type even before the
// first allocation.
QosBandwidthAllocator::QosBandwidthAllocator() {
  // Stand-ins until the first run.
  const struct {
    int32_t type;
    uint32_t media;
  } kDefaults[] = {{0, 80000}, {2, 250000}, {1, 100000}, {3, 400000}, {4, 400000}};
  for (const auto& d : kDefaults) {
    bw_alloc_output_t out;
    out.type = d.type;
    out.alloc_media = d.media;
    results_.push_back(out);
  }
  // Starting from 0 makes the first run that gives a type some media count as a status change,
  // which triggers the summary log.
  for (int32_t type = 0; type <= 4; ++type) type_media_[type] = 0;
  results_.reserve(kMaxRecords);
}

// The switch is read on each call, so the method can change between two runs on the same
// allocator.
void QosBandwidthAllocator::Allocate(const bw_alloc_input_t* in, uint32_t count,
                                     uint32_t total_bps) {
  if (DoveZodeveZuzozi::qos_config.enable_new_bandwidth_allocator.load()) {
    AllocateNew(in, count, total_bps);
  } else {
    AllocateOld(in, count, total_bps);
  }
}

// Sets the audio share first, then hands the rest to video in rounds. In a round each open stream
// gets a part of the budget, a stream that reaches a limit is closed and returns its excess, and
// the remainder becomes the next round's budget.
void QosBandwidthAllocator::AllocateNew(const bw_alloc_input_t* in, uint32_t count,
                                        uint32_t total_bps) {
  // Empty input leaves the previous results and run figures in place.
  if (!in || count == 0) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Signed 64-bit arithmetic lets the subtraction of the audio target go below zero before the
  // floor is applied.
  const int64_t total = total_bps;
  results_.assign(count, bw_alloc_output_t{});
  int64_t video_sum = 0, video_n = 0, audio_sum = 0, audio_n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The type is set even for a stream that is not pushed, so a lookup by type still finds its
    // record.
    results_[i].type = static_cast<int32_t>(in[i].type);
    if (in[i].push_reason == 0) continue;
    if (IsVideoType(in[i].type)) {
      video_sum += in[i].profile_bps;
      ++video_n;
    } else if (in[i].type == 0) {
      audio_sum += in[i].profile_bps;
      ++audio_n;
    }
  }

  int64_t audio_target = 0;
  if (audio_n > 0) {
    // Audio may take at most 70% when video is pushed, otherwise everything. With a total of 50000
    // and an audio sum of 64000 next to video, the target is 35000.
    const int64_t cap = video_n > 0 ? static_cast<int64_t>(static_cast<double>(total) * 0.7) : total;
    audio_target = std::max(std::min(audio_sum, cap), kAudioFloorBps);
    // Audio streams share equally, whatever their own profiles: a target of 64000 gives two
    // streams 32000 each.
    const auto each = static_cast<uint32_t>(audio_target / audio_n);
    for (uint32_t i = 0; i < count; ++i) {
      if (in[i].push_reason == 0 || in[i].type != 0) continue;
      bw_alloc_output_t& out = results_[i];
      out.stream_bps = out.alloc_media = each;
      out.stream_ratio = RatioOf(each, total_bps);
      out.media_ratio = 1.0;
    }
  }

  // The floor can push the two targets above the total. With a total of 25000 and audio raised to
  // 20000, 5000 is left but video gets 10000.
  const int64_t available = std::max(total - audio_target, kVideoFloorBps);
  // Decides the sharing rule for the whole run: by profile when all pushed profiles fit, in equal
  // parts when they do not.
  const bool has_enough = video_n > 0 && available >= video_sum;
  const int64_t video_target = video_n > 0 ? available : 0;
  RTC_LOG(LS_VERBOSE) << "<ZIDU> bw_alloc: start  : target_all_video_allocate_bitrate "
                      << video_target;

  int32_t max_count = 0;
  int64_t remain = 0;
  // Sum of the profiles of the streams still open. It is the divisor for sharing by profile, so a
  // stream's profile must leave it when the stream is closed.
  int64_t remain_profile = video_sum;
  int32_t rounds = 0;
  if (video_target > 0) {
    // With enough bitrate a stream may grow to twice its profile; otherwise it stops at its
    // profile.
    max_count = has_enough ? 2 : 1;
    int64_t for_allocate = video_target;
    // Every uncapped stream takes at least 1 bps a round, so the remainder
    // falls each round and the rounds end.
    for (;;) {
      int64_t active = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (in[i].push_reason != 0 && in[i].type != 0 && !results_[i].is_max_bitrate) ++active;
      }
      if (active == 0) break;
      ++rounds;
      // Example without enough bitrate: a budget of 600000 and profiles of 200000 and 900000. Both
      // get 300001; the first is cut to 200000 and returns 100001, leaving 99999. The second round
      // gives the other stream 100000, so it ends at 400001 and remain is -1, which stops the
      // rounds.
      remain = for_allocate;
      bool ended = false;
      for (uint32_t i = 0; i < count; ++i) {
        const bw_alloc_input_t& rec = in[i];
        bw_alloc_output_t& out = results_[i];
        if (rec.push_reason == 0 || rec.type == 0) continue;
        // No profile is left to share by. Leaving here also keeps the divisions below away from a
        // zero divisor.
        if (remain_profile == 0) {
          ended = true;
          break;
        }
        if (out.is_max_bitrate) continue;
        double share = 1.0 / static_cast<double>(active);
        // Example: a budget of 1200000 and profiles of 300000 and 700000 give shares of 0.3 and
        // 0.7, so the streams get 360001 and 840001. Both are below twice their profile, and one
        // round is enough.
        if (has_enough) {
          const int64_t r_k = remain_profile / 1000;
          // Below 1000 the thousands are 0: share by the exact figures.
          share = r_k >= 1 ? static_cast<double>(rec.profile_bps / 1000) / static_cast<double>(r_k)
                           : static_cast<double>(rec.profile_bps) /
                                 static_cast<double>(remain_profile);
        }
        const auto inc = static_cast<int64_t>(share * static_cast<double>(for_allocate) + 1.0);
        remain -= inc;
        int64_t stream = static_cast<int64_t>(out.stream_bps) + inc;
        // Both limits can apply in the same pass, and the profile may leave the sum just once.
        // With a downlink limit of 250000 and a cap of 200000, a stream at 300001 is cut twice.
        bool left_profile_sum = false;
        // A downlink limit of 0 means that there is none. What lies above the limit goes back to
        // the remainder.
        if (rec.down_limit != 0 && stream > rec.down_limit) {
          RTC_LOG(LS_VERBOSE) << "<ZIDU> bw_alloc: stream_type " << rec.type << " stream_bps "
                              << inc << " total_stream_bps " << stream << " subscribe_limit_bps "
                              << rec.down_limit;
          out.is_max_bitrate = true;
          remain += stream - rec.down_limit;
          stream = rec.down_limit;
          remain_profile -= rec.profile_bps;
          left_profile_sum = true;
        }
        const int64_t cap = static_cast<int64_t>(rec.profile_bps) * max_count;
        if (stream >= cap) {
          out.is_max_bitrate = true;
          remain += stream - cap;
          stream = cap;
          if (!left_profile_sum) remain_profile -= rec.profile_bps;
        }
        // The floor comes after both limits and so takes precedence over them. The amount added
        // here is not charged to the remainder.
        if (stream <= kVideoFloorBps) stream = kVideoFloorBps;
        // Twice a large profile may not fit in 32 bits, so the value saturates instead of
        // wrapping.
        out.stream_bps = static_cast<uint32_t>(std::clamp<int64_t>(stream, 0, UINT32_MAX));
        RTC_LOG(LS_VERBOSE) << "<ZIDU> bw_alloc:  stream_type " << rec.type << " total_stream_bps "
                            << out.stream_bps << " stream_bps " << inc << " is_max_bitrate "
                            << out.is_max_bitrate << " max_count " << max_count
                            << " has_enough_bitrate " << has_enough << " active_stream_num "
                            << active << " remain_video_bitrate " << remain
                            << " bitrate_for_allocate " << for_allocate;
      }
      if (ended) break;
      for_allocate = remain;
      // The extra 1 bps per grant can take the remainder slightly below zero, so the test is not
      // for exactly 0.
      if (remain <= 0) break;
    }
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> bw_alloc: end: remain_video_bitrate" << remain;

  // The rounds settle the stream totals; this pass divides each video total into media and
  // redundancy. Audio records were completed above with a media ratio of 1.
  for (uint32_t i = 0; i < count; ++i) {
    if (in[i].push_reason == 0 || !IsVideoType(in[i].type)) continue;
    bw_alloc_output_t& out = results_[i];
    out.stream_ratio = RatioOf(out.stream_bps, total_bps);
    SplitMedia(in[i], out.stream_bps, &out);
  }

  run_.total = total_bps;
  run_.has_enough_bitrate = has_enough;
  run_.max_count = max_count;
  run_.remain_video_bitrate = remain;
  run_.remain_profile_sum = remain_profile;
  run_.audio_target = audio_target;
  run_.video_target = video_target;
  run_.rounds = rounds;
  // The summary reads run_, so it must come after the assignments above. TypeStatusChanged also
  // updates its stored state and should be called once per run.
  if (TypeStatusChanged()) LogNewSummary(in);
}

// Shares in a single pass by profile. What a downlink limit cuts from one stream is not offered to
// the others; just the surplus of a screen stream is passed on.
void QosBandwidthAllocator::AllocateOld(const bw_alloc_input_t* in, uint32_t count,
                                        uint32_t total_bps) {
  if (!in || count == 0) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int64_t total = total_bps;
  results_.assign(count, bw_alloc_output_t{});
  int64_t audio_red = 0, audio_sum = 0, video_sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Audio records are summed whatever their push_reason, unlike in AllocateNew.
    if (in[i].type == 0) {
      audio_red += in[i].red_br;
      audio_sum += in[i].profile_bps;
    } else if (in[i].push_reason != 0 && IsVideoType(in[i].type)) {
      video_sum += in[i].profile_bps;
    }
  }
  const int64_t available = std::max(total - audio_red, kVideoFloorBps);
  const int64_t cap = video_sum != 0 ? static_cast<int64_t>(static_cast<double>(total) * 0.7) : total;
  const int64_t audio_target = std::max(std::min(audio_sum, cap), kAudioFloorBps);

  int64_t surplus = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const bw_alloc_input_t& rec = in[i];
    bw_alloc_output_t& out = results_[i];
    out.type = static_cast<int32_t>(rec.type);
    if (rec.push_reason == 0) continue;
    if (rec.type == 0) {
      // Each pushed audio record gets the whole audio target, not a part of it, and stream_bps
      // holds the redundancy bitrate here.
      out.alloc_media = static_cast<uint32_t>(audio_target);
      out.stream_bps = static_cast<uint32_t>(audio_red);
      continue;
    }
    // The test on video_sum also protects the division below, for instance when the pushed streams
    // all have a profile of 0.
    if (!IsVideoType(rec.type) || video_sum <= 0) continue;
    // Profiles of 300000 and 100000 with 800000 available give shares of 600000 and 200000.
    const auto share = static_cast<uint32_t>(static_cast<int64_t>(
        static_cast<double>(rec.profile_bps) / static_cast<double>(video_sum) *
        static_cast<double>(available)));
    const uint32_t a = rec.down_limit != 0 && rec.down_limit < share ? rec.down_limit : share;
    SplitMedia(rec, a, &out);
    out.stream_bps = a;
    // A screen stream with more than it can use feeds the surplus. Example: 800000 media and
    // 200000 redundancy allocated, against a maximum of 500000 and 50000 redundancy sent, add
    // 1000000 - 550000 = 450000.
    if (rec.log_type == 4 && out.alloc_red > rec.sent_red && out.alloc_media > rec.stream_max_bps) {
      surplus += (static_cast<int64_t>(out.alloc_red) + out.alloc_media) -
                 (static_cast<int64_t>(rec.sent_red) + rec.stream_max_bps);
    }
  }
  // Cameras are topped up to their profile in record order, so earlier records are served first.
  // From a surplus of 450000, a camera at 400000 with a profile of 600000 takes 200000 and leaves
  // 250000.
  if (surplus > 0) {
    for (uint32_t i = 0; i < count && surplus >= 1; ++i) {
      const bw_alloc_input_t& rec = in[i];
      bw_alloc_output_t& out = results_[i];
      if (rec.push_reason == 0 || rec.type == 0 || rec.type == 4) continue;
      if (rec.profile_bps <= out.alloc_media) continue;
      const int64_t d = static_cast<int64_t>(rec.profile_bps) - out.alloc_media;
      out.alloc_media += static_cast<uint32_t>(std::min(d, surplus));
      surplus -= d;
    }
  }
  // Cleared first so that figures of an earlier AllocateNew run, such as the number of rounds, do
  // not remain.
  run_ = bw_alloc_run_t{};
  run_.total = total_bps;
  run_.audio_target = audio_target;
  if (TypeStatusChanged()) LogOldSummary(in, total_bps);
}

// Reports whether a type has begun or stopped getting media since the last run. A move from 250000
// to 300000 is no change, one from 300000 to 0 is. The first record of a type stands for the type.
bool QosBandwidthAllocator::TypeStatusChanged() {
  bool changed = false;
  for (int32_t type = 0; type <= 4; ++type) {
    uint32_t media = 0;
    for (const bw_alloc_output_t& out : results_) {
      if (out.type == type) {
        media = out.alloc_media;
        break;
      }
    }
    uint32_t& old = type_media_[type];
    if ((media != 0) != (old != 0)) changed = true;
    // There is no early return on a change, because the stored figure of every type has to be
    // brought up to date.
    old = media;
  }
  return changed;
}

// Pairs results_ and in by index, so it needs the same input array that the results were just
// computed from. Streams without media are left out.
void QosBandwidthAllocator::LogNewSummary(const bw_alloc_input_t* in) {
  std::ostringstream os;
  os << "<ZIDU> bw_alloc: total_bps:" << run_.total << ", has_enough_bitrate "
     << run_.has_enough_bitrate << ", remain_video_bitrate " << run_.remain_video_bitrate
     << ", max_video_profile_bitrate " << run_.remain_profile_sum << ", targt_ab:"
     << run_.audio_target << ", target_vb:" << run_.video_target << "\r";
  for (size_t i = 0; i < results_.size(); ++i) {
    const bw_alloc_output_t& out = results_[i];
    if (out.alloc_media == 0) continue;
    os << "bw_alloc: type " << in[i].log_type << ", prfile_bps:" << in[i].profile_bps
       << ", down_limit:" << in[i].down_limit << ", out_stream_bps:" << out.stream_bps
       << ", out_steam_ratio:" << Ratio(out.stream_ratio)
       << ", out_media_ratio:" << Ratio(out.media_ratio) << ", out_alloc_media:" << out.alloc_media
       << ", out_alloc_red:" << out.alloc_red << ", out_alloc_arq:" << out.alloc_arq
       << ", is_max_bitrate: " << out.is_max_bitrate << ", in_sent_media:" << in[i].sent_media
       << ", in_sent_red:" << in[i].sent_red << ", in_sent_arq:" << in[i].sent_arq
       << ", in_red_cnt:" << in[i].red_cnt << ", in_red_br:" << in[i].red_br
       << ", in_push_reason:" << in[i].push_reason << "\r";
  }
  os << "\n";
  RTC_LOG(LS_INFO) << os.str();
}

void QosBandwidthAllocator::LogOldSummary(const bw_alloc_input_t* in, uint32_t total_bps) {
  std::ostringstream os;
  os << "<ZIDU> bw_alloc: total_bps:" << total_bps;
  for (size_t i = 0; i < results_.size(); ++i) {
    const bw_alloc_output_t& out = results_[i];
    // Streams without media are left out, so the line shows just those that received something.
    if (out.alloc_media == 0) continue;
    os << ", type:" << in[i].log_type << ", down_limit:" << in[i].down_limit
       << ", alloc_stream:"
       << (static_cast<uint64_t>(out.alloc_media) + out.alloc_red + out.alloc_arq)
       << ", alloc_media:" << out.alloc_media << ", alloc_red:" << out.alloc_red
       << ", alloc_arq:" << out.alloc_arq << ", sent_media:" << in[i].sent_media
       << ", sent_red:" << in[i].sent_red << ", sent_arq:" << in[i].sent_arq
       << ", red_cnt:" << in[i].red_cnt << ", red_br:" << in[i].red_br
       << ", push_reason:" << in[i].push_reason << "\r";
  }
  os << "\n";
  RTC_LOG(LS_INFO) << os.str();
}

// On entry count holds the capacity of out, on return the number of records copied. If there are
// more results than room, the first ones are delivered.
void QosBandwidthAllocator::GetResults(bw_alloc_output_t* out, uint32_t* count) {
  if (!count) return;
  if (!out || *count == 0) {
    *count = 0;
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(results_.size()));
  std::copy_n(results_.begin(), n, out);
  *count = n;
}

// Copies the first record of the type. When none matches, out is left as it was.
bool QosBandwidthAllocator::GetResult(bw_alloc_output_t* out, int32_t type) {
  if (!out) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const bw_alloc_output_t& r : results_) {
    if (r.type == type) {
      *out = r;
      return true;
    }
  }
  return false;
}

// Returns a copy taken under the lock, so the figures belong to one run.
bw_alloc_run_t QosBandwidthAllocator::last_run() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return run_;
}

// The caller owns the allocator and releases it with qos_bandwidth_allocator_destroy.
QosBandwidthAllocator* qos_bandwidth_allocator_create() { return new QosBandwidthAllocator(); }

void qos_bandwidth_allocator_destroy(QosBandwidthAllocator* allocator) { delete allocator; }

void qos_bandwidth_allocator_allocate(QosBandwidthAllocator* allocator, const bw_alloc_input_t* in,
                                      uint32_t count, uint32_t total_bps) {
  if (allocator) allocator->Allocate(in, count, total_bps);
}

void qos_bandwidth_allocator_get_results(QosBandwidthAllocator* allocator, bw_alloc_output_t* out,
                                         uint32_t* count) {
  if (!count) return;
  // A count of 0 tells the caller that no record in out was written.
  if (!allocator) {
    *count = 0;
    return;
  }
  allocator->GetResults(out, count);
}

void qos_bandwidth_allocator_get_result(QosBandwidthAllocator* allocator, bw_alloc_output_t* out,
                                        int32_t type) {
  // Whether a record was found is not reported here. Since out is unchanged on a miss, the caller
  // should initialise it first.
  if (allocator) allocator->GetResult(out, type);
}

// ---- Engine steps

namespace {

// Ages and intervals below are all measured on this one clock, which keeps the stored times
// comparable.
int64_t ZiduNowMs(zidu_handle_s* handle) { return handle->clock->TimeInMilliseconds(); }

// A stored time of 0 means that no downlink report has arrived. The comparison is strict: at a
// maximum age of 4000 ms, a report aged 4000 ms is stale.
bool DownlinkFresh(zidu_handle_s* handle, int64_t now_ms, int64_t max_age_ms) {
  const int64_t last = handle->downlink.last_upstream_ms.load();
  return last != 0 && now_ms - last < max_age_ms;
}

// Each level's own figure (kbps): small, large, super, screen.
uint16_t DownlinkFigureKbps(const zidu_downlink_figures_t& d, uint32_t type) {
  switch (type) {
    case kZiduStreamCameraSmall:
      return d.video_bw_small_kbps.load();
    case kZiduStreamCameraLarge:
      return d.video_bw_large_kbps.load();
    case kZiduStreamCameraSuper:
      return d.video_bw_super_kbps.load();
    case kZiduStreamScreen:
      return d.video_bw_screen_kbps.load();
    // A figure of 0 is read by zidu_build_alloc_inputs as no limit.
    default:
      return 0;
  }
}

// The copy keeps the target, loss and round-trip time of one update together, and the lock is not
// held while they are used.
zidu_net_change_t CopyNetChange(zidu_handle_s* handle) {
  std::lock_guard<std::mutex> lock(handle->net_change_lock);
  return handle->net_change;
}

// Hands every video stream the network record with its type's allocation.
// Keeps each type's media allocation and hands every video stream's control
// the network record with it.
void ApplyNetworkToVideoStreams(zidu_handle_s* handle, const zidu_net_change_t& net) {
  for (int32_t type = kZiduStreamAudio; type <= kZiduStreamScreen; ++type) {
    bw_alloc_output_t result;
    // A type without a record in the latest results keeps its earlier figure.
    if (handle->allocator && handle->allocator->GetResult(&result, type)) {
      handle->last_alloc_media[type] = result.alloc_media;
    }
  }
  // The map is walked without taking a lock here, so the caller must hold send_lock.
  for (const auto& [ssrc, stream] : handle->send_video_map) {
    if (stream) zidu_apply_video_dynamic_info(handle, ssrc, stream, &net, nullptr);
  }
}

}  // namespace

// Maps the configured index to a loss fraction. Any index outside 0 to 3 gives 0.7, the same as
// index 1.
float zidu_net_change_loss_threshold(int32_t index) {
  switch (index) {
    case 0:
      return 0.6f;
    case 1:
      return 0.7f;
    case 2:
      return 0.8f;
    case 3:
      return 0.9f;
    default:
      return 0.7f;
  }
}

// Fills one record per stream that is present and not suspended, and returns how many were
// written. The caller's array must hold kMaxRecords entries. Audio comes first, so when space runs
// out it is later streams that are dropped.
uint32_t zidu_build_alloc_inputs(zidu_handle_s* handle, bw_alloc_input_t* in) {
  if (!handle || !in) return 0;
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  const int64_t now = ZiduNowMs(handle);
  const bool fresh = DownlinkFresh(handle, now, kDownlinkFreshMs);
  uint32_t n = 0;
  for (const auto& [ssrc, stream] : handle->send_audio_map) {
    if (n >= static_cast<uint32_t>(QosBandwidthAllocator::kMaxRecords)) break;
    if (!stream || stream->is_suspended()) continue;
    bw_alloc_input_t& rec = in[n++];
    // The caller's array may hold old or unset data, so the record is cleared before it is filled.
    rec = bw_alloc_input_t{};
    rec.type = kZiduStreamAudio;
    rec.log_type = kZiduStreamAudio;
    webrtc_qos::AudioDynamicControl* control = stream->audio_dynamic_control();
    // A missing control or a negative ceiling becomes a profile of 0.
    const int32_t ceiling = control ? control->GetAudioBitrateCeiling() : 0;
    rec.stream_max_bps = rec.profile_bps = static_cast<uint32_t>(std::max(ceiling, 0));
    const webrtc_qos::AudioSendStream::Stats stats = stream->GetStats(false);
    // The 64-bit rates are limited to the 32-bit field instead of losing their upper bits.
    rec.sent_media = static_cast<uint32_t>(std::min<uint64_t>(stats.media_bitrate_bps, UINT32_MAX));
    rec.sent_arq = static_cast<uint32_t>(std::min<uint64_t>(stats.nack_bitrate_bps, UINT32_MAX));
    // The value tells why a stream is sent: 1 for audio and screen, 2 for a subscribed camera, 3
    // for the fallback chosen in update_pub_by_max_profile, and 0 for a stream that is not pushed.
    rec.push_reason = 1;
    // These come from the last audio strategy, which runs after the allocation, so they lag one
    // run behind.
    rec.red_cnt = handle->audio_red_count;
    rec.red_br = handle->audio_red_bitrate;
  }
  webrtc_qos::VornSubscriptionList* subscriptions = handle->config.stream_info;
  for (const auto& [ssrc, stream] : handle->send_video_map) {
    if (n >= static_cast<uint32_t>(QosBandwidthAllocator::kMaxRecords)) break;
    if (!stream || stream->is_suspended()) continue;
    auto type_it = handle->send_video_type.find(ssrc);
    // A stream with no recorded type is treated as a large camera.
    const int32_t type =
        type_it == handle->send_video_type.end() ? kZiduStreamCameraLarge : type_it->second;
    if (!IsVideoType(static_cast<uint32_t>(type))) continue;
    const webrtc_qos::VideoDynamicEncoderConfig encoder = stream->EncoderConfig();
    bw_alloc_input_t& rec = in[n++];
    rec = bw_alloc_input_t{};
    rec.type = static_cast<uint32_t>(type);
    rec.log_type = type;
    rec.stream_max_bps = rec.profile_bps = encoder.max_bitrate_bps;
    rec.min_bps = encoder.min_bitrate_bps;
    const webrtc_qos::VideoSendStream::Stats stats = stream->GetStats(false);
    rec.sent_media = stats.media_bitrate_bps;
    rec.sent_red = stats.fec_bitrate_bps;
    rec.sent_arq = stats.nack_bitrate_bps;
    if (type == kZiduStreamScreen) {
      rec.push_reason = 1;
    } else {
      // Without a subscription list no camera counts as subscribed, and pushing one is then left
      // to update_pub_by_max_profile.
      rec.push_reason = subscriptions && subscriptions->IsSubscribed(encoder.stream_label) ? 2 : 0;
      RTC_LOG(LS_VERBOSE) << "<ZIDU> ZIDU:on_network_changed_process(), track: "
                          << encoder.stream_label << ", stream_push_reason:" << rec.push_reason;
    }
    if (fresh) {
      const uint16_t kbps = DownlinkFigureKbps(handle->downlink, rec.type);
      if (kbps != 0) {
        // Ten percent is held back from the reported figure: 1000 kbps becomes a limit of 900000
        // bps. The log line below shows the full figure.
        rec.down_limit = static_cast<uint32_t>(static_cast<double>(kbps) * 1000.0 * 0.9);
        RTC_LOG(LS_VERBOSE) << "<ZIDU> ZIDU:on_network_changed_process(), track: "
                            << encoder.stream_label
                            << ", downlink_limit_bps:" << static_cast<uint32_t>(kbps) * 1000;
      }
    }
  }
  return n;
}

// Pushes the camera with the largest profile when no camera is pushed, so that one still gets
// bitrate. Returns -1 when the input is unusable or the time window is over, and 0 otherwise, even
// if no record was changed.
int32_t update_pub_by_max_profile(zidu_handle_s* handle, bw_alloc_input_t* in, uint32_t count) {
  if (!handle || !in || count == 0) return -1;
  const uint16_t participants = handle->participant_number.load();
  // With no participants the fallback stays available without a time limit. Otherwise it ends once
  // more than 10 seconds have passed since the first participant's time.
  if (participants != 0) {
    const int64_t elapsed = ZiduNowMs(handle) - handle->first_participant_ms.load();
    if (elapsed > kParticipantWindowMs) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> update_pub_by_max_profile: participant_number "
                          << participants << " diff " << elapsed;
      return -1;
    }
  }
  int32_t max_index = -1;
  bool any_pushed = false;
  for (uint32_t i = 0; i < count; ++i) {
    // Audio and screen records are skipped, so a pushed screen does not prevent the camera
    // fallback.
    if (in[i].type == 0 || in[i].type == 4) continue;
    if (in[i].push_reason != 0) any_pushed = true;
    // On equal profiles the later record wins: with 500000 at indexes 0 and 1, index 1 is chosen.
    if (max_index < 0 || in[i].profile_bps >= in[max_index].profile_bps) {
      max_index = static_cast<int32_t>(i);
    }
  }
  if (!any_pushed && max_index >= 0) {
    bw_alloc_input_t& rec = in[max_index];
    rec.push_reason = 3;
    RTC_LOG(LS_VERBOSE) << "<ZIDU> update_pub_by_max_profile: max_stream_index " << max_index
                        << " master_max_bps " << rec.profile_bps << " stream_type " << rec.type
                        << " subscribe_limit_bps " << rec.down_limit;
  }
  return 0;
}

// Tells the application about heavy loss, at most once per interval. The threshold is used for the
// log line; the comparison is made by the caller.
void do_net_change(zidu_handle_s* handle, float loss_threshold) {
  if (!handle) return;
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  const zidu_callback_slot<zidu_net_change_fn> slot = handle->net_change_cb;
  if (!slot.fn) {
    RTC_LOG(LS_WARNING) << "<ZIDU> do_net_change callback is null";
    return;
  }
  const int32_t mode = DoveZodeveZuzozi::qos_config.net_change_mode_param.load();
  const int64_t now = ZiduNowMs(handle);
  // Modes 1 to 3 are reported to the callback as 0 to 2. A call exactly 10000 ms after the last
  // one is still too early.
  if (mode < 1 || mode > 3 || now - handle->last_net_change_cb_ms <= kNetChangeCallbackIntervalMs) {
    return;
  }
  handle->last_net_change_cb_ms = now;
  RTC_LOG(LS_INFO) << "<ZIDU> do_net_change change now mode = " << (mode - 1)
                   << " loss_threshold:" << loss_threshold;
  // The callback runs on this thread with send_lock held, so a slow callback delays other users of
  // the lock.
  slot.fn(slot.user_data, mode - 1);
}

// Takes a new network estimate, checks it for heavy loss, and starts a full allocation if the
// cleaned values differ from the stored ones.
void zidu_on_network_observer_changed(zidu_handle_s* handle, uint32_t target_bitrate_bps,
                                      float loss, int64_t rtt_ms) {
  if (!handle) return;
  const zidu_net_change_t stored = CopyNetChange(handle);
  const int32_t mode = DoveZodeveZuzozi::qos_config.net_change_mode_param.load();
  if (mode > 0) {
    // do_net_change takes this lock again on the same thread, which works because the mutex is
    // recursive.
    std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
    const int64_t now = ZiduNowMs(handle);
    if (now - handle->last_net_check_ms > kNetCheckIntervalMs) {
      handle->last_net_check_ms = now;
      const float threshold = zidu_net_change_loss_threshold(
          DoveZodeveZuzozi::qos_config.net_change_loss_threshold.load());
      // The loss is compared as received, before the clamping below. A NaN fails the comparison
      // and does not trigger the callback.
      if (rtt_ms < 1000 && loss >= threshold) do_net_change(handle, threshold);
    }
  }
  // Remembered before the value is replaced by 0, because a NaN update must run the allocation
  // even if the cleaned values equal the stored ones.
  const bool not_a_number = std::isnan(loss);
  if (not_a_number || !(loss >= 0.0f)) loss = 0.0f;
  if (loss > 1.0f) loss = 1.0f;
  if (!not_a_number && target_bitrate_bps == stored.target_bitrate_bps && loss == stored.loss &&
      rtt_ms == stored.rtt_ms) {
    return;
  }
  {
    // The scope ends before the processing call, which locks net_change_lock again to copy the
    // record. This mutex is not recursive, so holding it would deadlock.
    std::lock_guard<std::mutex> lock(handle->net_change_lock);
    handle->net_change.target_bitrate_bps = target_bitrate_bps;
    handle->net_change.loss = loss;
    handle->net_change.rtt_ms = rtt_ms;
  }
  on_network_changed_process(handle);
}

// Runs one complete pass on the stored estimate: records, fallback, encoder bounds, allocation,
// audio strategy and video controls.
void on_network_changed_process(zidu_handle_s* handle) {
  if (!handle) return;
  const zidu_net_change_t net = CopyNetChange(handle);
  {
    std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
    bw_alloc_input_t in[QosBandwidthAllocator::kMaxRecords];
    const uint32_t n = zidu_build_alloc_inputs(handle, in);
    bool screen = false;
    for (uint32_t i = 0; i < n; ++i) screen = screen || in[i].type == kZiduStreamScreen;
    // Assigned every run, so it clears once screen sharing stops.
    handle->config.g_zidu_is_pub_stream_have_screen = screen;
    // Must come before the sums and the allocation, since a record whose push_reason is 0 is left
    // out of both. The return value is not needed: on -1 the records are unchanged.
    update_pub_by_max_profile(handle, in, n);
    uint64_t max_sum = 0, min_sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (in[i].push_reason == 0 || !IsVideoType(in[i].type)) continue;
      max_sum += in[i].profile_bps;
      min_sum += in[i].min_bps;
    }
    // The sums are built in 64 bits and limited here, so that many large profiles cannot wrap
    // around.
    const auto max32 = static_cast<uint32_t>(std::min<uint64_t>(max_sum, UINT32_MAX));
    const auto min32 = static_cast<uint32_t>(std::min<uint64_t>(min_sum, UINT32_MAX));
    // The call is told about its bounds when they change, not on every network update.
    if (max32 != handle->video_max_sum || min32 != handle->video_min_sum) {
      handle->video_max_sum = max32;
      handle->video_min_sum = min32;
      if (handle->call) handle->call->UpdateBitrateBounds(min32, max32);
    }
    // With no records the allocator keeps its earlier results, and the steps below read those.
    qos_bandwidth_allocator_allocate(handle->allocator.get(), in, n, net.target_bitrate_bps);
  }
  // Needs the audio result of the allocation just made, so it cannot move above it. It takes
  // send_lock itself.
  zidu_apply_audio_strategy(handle);
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  ApplyNetworkToVideoStreams(handle, net);
}

// Gives the audio control the local and downlink conditions, keeps the redundancy it chooses for
// the next run, and delivers the resulting strategy to the callback.
void zidu_apply_audio_strategy(zidu_handle_s* handle) {
  if (!handle) return;
  const int64_t now = ZiduNowMs(handle);
  const bool fresh = DownlinkFresh(handle, now, kDownlinkFreshMs);
  webrtc_qos::AudioDynamicInfo info;
  // The loss rate is a fraction of 256, so 64 means 0.25. Without fresh figures the loss is 0,
  // while round-trip time and bandwidth are -1.
  info.r_loss = fresh ? static_cast<float>(handle->downlink.loss_rate.load()) / 256.0f : 0.0f;
  info.drtt = fresh ? handle->downlink.rtt_ms.load() : -1;
  info.dbw = fresh ? handle->downlink.audio_bw_kbps.load() : -1;
  const zidu_net_change_t net = CopyNetChange(handle);

  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  if (handle->send_audio_map.empty()) return;
  // The strategy is worked out for the first audio stream in the map and not for any others.
  const auto& [ssrc, stream] = *handle->send_audio_map.begin();
  webrtc_qos::AudioDynamicControl* control = stream ? stream->audio_dynamic_control() : nullptr;
  if (!control) return;
  bw_alloc_output_t audio;
  qos_bandwidth_allocator_get_result(handle->allocator.get(), &audio, kZiduStreamAudio);
  info.ssrc = ssrc;
  info.loss = net.loss;
  info.rtt = static_cast<int32_t>(net.rtt_ms);
  info.bw = static_cast<int32_t>(std::min<uint32_t>(net.target_bitrate_bps, INT32_MAX));
  info.a_av_bw = static_cast<int32_t>(std::min<uint32_t>(audio.alloc_media, INT32_MAX));
  // Computed as signed 64-bit because it can be negative: a target of 15000 with audio held at its
  // floor of 20000 gives -5000.
  info.v_av_bw = static_cast<int32_t>(static_cast<int64_t>(net.target_bitrate_bps) -
                                      static_cast<int64_t>(audio.alloc_media));
  const zidu_callback_slot<zidu_audio_strategy_fn> slot = handle->audio_strategy_cb;
  // Without a callback the control is not updated either, and the stored redundancy figures stay
  // as they are.
  if (!slot.fn) return;
  webrtc_qos::AudioDynamicControl::UpdateResult result;
  if (control->UpdateAudioDynamicInfo(info, &result) != 1) return;
  // Negative results are raised to 0 before the conversion, which would otherwise turn them into
  // huge unsigned values.
  handle->audio_red_count = static_cast<uint32_t>(std::max(result.tar_red, 0));
  handle->audio_red_bitrate = static_cast<uint32_t>(std::max(result.tar_red_br, 0));
  zidu_audio_strategy_t strategy{};
  strategy.ssrc = result.ssrc;
  strategy.target_bitrate_bps = static_cast<uint32_t>(std::max(result.tar_br, 0));
  // Limited to what 8 bits can hold: 300 becomes 255 instead of wrapping to 44.
  strategy.red_count = static_cast<uint8_t>(std::clamp(result.tar_red, 0, 255));
  // The slot and the strategy are captured by value, so the closure does not depend on this
  // function's locals or on later changes to the handle's slot.
  zidu_deliver(handle, [slot, strategy] { slot.fn(slot.user_data, strategy.ssrc, strategy); });
}
