/*
 * Turns network event records into key=value text and maps event numbers to report names. Each
 * ToString builds a local string, mostly through Pairs, which puts "&" between pairs; nested lists
 * use commas, so one "&" segment stays one item. Some keys appear only for certain event numbers
 * or non-empty lists. Nothing is shared between calls except the name table, which is built on
 * first use.
 */
#include "realtime/sdk/common/net_event.h"

#include <array>
#include <type_traits>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"

namespace mirel {
namespace {

constexpr char kSep[] = "&";

// Joins key=value pairs with the separator.
class Pairs {
 public:
  // Keeps only the pointer, so the string must outlive the Pairs object.
  explicit Pairs(std::string* out) : out_(out) {}
  template <class V>
  Pairs& Add(const char* key, const V& value) {
    Key(key);
    // Numbers need to_string: appending an integer to a string directly would add a single
    // character. Small types such as uint16_t also come out as decimal digits.
    if constexpr (std::is_arithmetic_v<V>) {
      *out_ += std::to_string(value);
    } else {
      *out_ += value;
    }
    return *this;
  }
  // The key alone; the caller appends the value.
  Pairs& Key(const char* key) {
    // Looks at the string rather than a counter, so text appended by hand between two calls still
    // gets its separator.
    if (!out_->empty()) *out_ += kSep;
    *out_ += key;
    *out_ += "=";
    return *this;
  }

 private:
  std::string* out_;
};

}  // namespace

std::string NetEventBase::ToString() const {
  std::string out;
  Pairs p(&out);
  p.Add("evt", evt).Add("trace", trace).Add("server", server + "," + std::to_string(server_port));
  if (evt == kNetEventConnectBroken) p.Add("reason", reason);
  p.Add("url", RedactUrl(url));
  return out;
}

std::string VideoEncodingStatusStrategy::ToString() const {
  std::string out;
  // The temporary Pairs ends with this statement; the text stays in out.
  Pairs(&out).Add("ssrc", ssrc).Add("track", track).Add("vw", width).Add("vh", height);
  return out;
}

std::string AVFirstEvent::ToString() const {
  std::string out;
  Pairs p(&out);
  p.Add("evt", evt).Add("codec", codec).Add("ct", ct).Add("pt", pt).Add("kpt", kpt);
  if (evt == kNetEventFirstVideoRtpPub || evt == kNetEventFirstVideoFramePub) {
    p.Add("vw", vw).Add("vh", vh);
  }
  return out;
}

std::string ServerNotifyStopEvent::ToString() const {
  std::string out;
  Pairs p(&out);
  p.Add("code", code);
  // The key itself varies, "puburl" or "suburl", so it is written by hand. The separator needs no
  // check because code is already in the string.
  out += kSep;
  out += publish ? "pub" : "sub";
  out += "url=" + RedactUrl(url);
  p.Add("st", st).Add("sst", sst).Add("set", set).Add("nt", nt);
  if (!first_packet_tracks.empty()) {
    // The ids come from a set, so they are in sorted order: b and a give "1stpkt=a,b".
    p.Key("1stpkt");
    bool first = true;
    for (const std::string& id : first_packet_tracks) {
      if (!first) out += ",";
      out += id;
      first = false;
    }
  }
  return out;
}

std::string NetStats::ToString() const {
  std::string out;
  Pairs p(&out);
  p.Add("psb", psb).Add("psp", psp).Add("psf", psf).Add("prb", prb).Add("prp", prp);
  p.Add("tsb", tsb).Add("tsp", tsp).Add("tsf", tsf).Add("trb", trb).Add("trp", trp);
  for (const VideoStreamStats& v : video_streams) {
    // Add writes the separator, key and ssrc; the rest is appended to the same value with commas.
    // An ssrc of 7 with tbs 100 starts "&vs=7,tbs=100". Repeated "vs" keys are therefore normal,
    // one per stream.
    p.Add("vs", v.ssrc);
    out += ",tbs=" + std::to_string(v.tbs) + ",pbs=" + std::to_string(v.pbs) +
           ",fbs=" + std::to_string(v.fbs) + ",rbs=" + std::to_string(v.rbs) +
           ",nak=" + std::to_string(v.nak);
  }
  for (const AudioStreamStats& a : audio_streams) {
    p.Add("as", a.ssrc);
    out += ",tbs=" + std::to_string(a.tbs) + ",pbs=" + std::to_string(a.pbs) +
           ",rbs=" + std::to_string(a.rbs) + ",nak=" + std::to_string(a.nak);
  }
  return out;
}

std::string TransportEvent::ToString() const {
  std::string out;
  Pairs p(&out);
  p.Add("evt", evt).Add("trans", std::string(transport_type != 0 ? "ws" : "udp"));
  // server_port is TransportEvent's own member, which hides the one in NetEventBase; a port set
  // through a base reference does not show up here.
  p.Add("server", server_ip + "," + std::to_string(server_port));
  p.Add("port", local_port).Add("errno", error_number).Add("inkid", tag);
  if (evt == kNetEventTransportReady) {
    p.Add("rbd", recv_buffer_default).Add("rbc", recv_buffer_configured).Add("rbs", recv_buffer_actual);
    p.Add("sbd", send_buffer_default).Add("sbc", send_buffer_configured).Add("sbs", send_buffer_actual);
    p.Add("ls", socket_fd);
  }
  return out;
}

std::string TransportNotRecvDataEvent::ToString() const {
  std::string out;
  Pairs(&out).Add("nrpd", nrpd);
  return out;
}

std::string ThreadWorkEvent::ToString() const {
  std::string out;
  for (const auto& [thread, plugins] : threads) {
    if (!out.empty()) out += kSep;
    // Thread "net" with plugins a (3) and b (1) gives "t=net,p=a,dmsg=3,p=b,dmsg=1"; a thread
    // without plugins gives just "t=net".
    out += "t=" + thread;
    for (const auto& [plugin, count] : plugins) {
      out += ",p=" + plugin + ",dmsg=" + std::to_string(count);
    }
  }
  return out;
}

std::string NetDetectEvent::ToString() const {
  std::string out;
  // mode is written under "ss"; host and port are left out of the text.
  Pairs(&out).Add("trans", transport_type).Add("tdt", trans_default_type).Add("ss", mode);
  return out;
}

std::string GetNetEventTag(uint32_t evt) {
  constexpr size_t kSize = 40;
  // evt is unsigned, so the default event number -1 arrives as a huge value and also returns "".
  // kSize is one above the highest number, 39, and must grow with any higher one.
  if (evt >= kSize) return "";
  // Built once, on first use (thread-safe static initialisation).
  static const std::array<std::string, kSize> kTags = [] {
    // Slots not assigned below stay empty strings, so their numbers, 4 for example, return "" like
    // those out of range.
    std::array<std::string, kSize> tags;
    tags[0] = "kNetEventEngineOpen";
    tags[1] = "kNetEventEngineClose";
    tags[2] = "kNetEventPublish";
    tags[3] = "kNetEventUnPublish";
    tags[5] = "KNetEventVideoEncStatusStrategy";
    tags[7] = "KNetEventFirstAudioRtpPub";
    tags[8] = "KNetEventFirstVideoRtpPub";
    tags[9] = "KNetEventFirstVideoFramePub";
    tags[10] = "KNetEventFirstAudioFramePub";
    tags[21] = "KNetEventIpSwitch";
    tags[22] = "KNetEventConnected";
    tags[24] = "KNetEventConnectBroken";
    tags[27] = "kNetEventStats";
    tags[39] = "kNetEventDnsFailed";
    NETSDK_LOGI("", "net_event_tag build size=%zu", tags.size());
    return tags;
  }();
  return kTags[evt];
}

}  // namespace mirel
