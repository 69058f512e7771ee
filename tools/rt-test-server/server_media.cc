// The server's media side: RTP in, reordering and repair, frames to the
// recording, RTCP feedback out, and the periodic stats lines.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "tools/rt-test-server/rtcp_wire.h"
#include "tools/rt-test-server/server_impl.h"

namespace rtts {
namespace {

// Caps the media streams, and also the repair SSRCs that StreamFor learns from payload types.
constexpr size_t kMaxStreams = 64;
constexpr size_t kMaxPublishes = 64;
// 16 << 20 is 16777216 bytes. A frame that would pass this is marked broken and later dropped
// whole, not cut short.
constexpr size_t kMaxFrameBytes = 16 << 20;
// Media from a further peer is still received and recorded; it only gets no transport-wide
// feedback.
constexpr size_t kMaxTwccPeers = 16;
constexpr size_t kMaxFramePackets = 20000;
// The least time between two PLIs of one stream, 250 ms, whatever the cause. Only a PLI sent by
// command ignores it.
constexpr int64_t kPliMinGapUs = 250000;
constexpr int64_t kPliWaitingGapUs = 500000;
constexpr int64_t kPliFirstWaitUs = 200000;
constexpr int64_t kNackGapUs = 10000;

// Both fields stay in network byte order, so the key serves to tell peers apart and says nothing
// of numeric order. The cast comes before the shift because a 32-bit address shifted by 16 would
// lose its upper half.
uint64_t AddrKey(const sockaddr_in& a) {
  return static_cast<uint64_t>(a.sin_addr.s_addr) << 16 | a.sin_port;
}

// The number is padded to three digits: 7 with "mkv" gives dir + "/rec-007.mkv".
std::string RecordPath(const std::string& dir, int number, const char* ext) {
  char name[64];
  snprintf(name, sizeof name, "/rec-%03d.%s", number, ext);
  return dir + name;
}

}  // namespace

// A parse failure does not end the call: whatever the parser had put into c by then is still
// counted and applied.
void Server::Impl::OnRtcp(const uint8_t* p, size_t n, int64_t now) {
  ClientRtcp c;
  if (!ParseClientRtcp(p, n, &c)) ++stats.malformed;
  stats.sdes += static_cast<uint64_t>(c.sdes);
  stats.byes += static_cast<uint64_t>(c.bye);
  stats.rtcp_other += static_cast<uint64_t>(c.other);
  for (const SenderReportInfo& sr : c.sender_reports) {
    ++stats.sender_reports;
    auto it = streams.find(sr.ssrc);
    // A report for an SSRC without a stream is only counted; RTCP does not create streams.
    if (it != streams.end()) it->second->rx.OnSenderReport(sr.ntp, now);
  }
}

// Returns null when the table is full and the SSRC is new. The pointer belongs to streams and dies
// when the entry is erased or replaced. The publish must already be in publishes, or the SSRC is
// not put on its list and EndPublish will not find the stream.
MediaStream* Server::Impl::AddStream(uint32_t ssrc, bool video, uint8_t pt, int publish_id) {
  if (streams.size() >= kMaxStreams && !streams.count(ssrc)) return nullptr;
  ReceiveConfig c;
  c.repair_window_us = options.repair_window_ms * 1000LL;
  // The video rate. Callers that add an audio stream replace rx afterwards with one built for the
  // real sample rate.
  c.clock_rate = 90000;
  auto s = std::make_unique<MediaStream>(ssrc, c);
  s->video = video;
  s->pt = pt;
  s->publish_id = publish_id;
  MediaStream* raw = s.get();
  streams[ssrc] = std::move(s);
  auto p = publishes.find(publish_id);
  if (p != publishes.end()) p->second->ssrcs.push_back(ssrc);
  return raw;
}

// Media that arrives without signaling shares one unsignaled publish. It is created when first
// needed and reused as long as it stays in the map.
Publish* Server::Impl::PublishLess() {
  for (auto& [id, p] : publishes)
    if (!p->signaled) return p.get();
  auto p = std::make_unique<Publish>();
  p->id = next_publish_id++;
  p->url = "publess";
  p->signaled = false;
  p->twcc_id = options.twcc_id;
  if (!options.record_dir.empty()) {
    RecordingConfig rc;
    // The number is raised here and used again for the h264 dump, so both files of one recording
    // carry the same number.
    rc.path = RecordPath(options.record_dir, ++file_number, "mkv");
    if (options.annexb_dump) rc.annexb_path = RecordPath(options.record_dir, file_number, "h264");
    // No request describes the tracks here, so the recording is set up for the kinds the accept
    // table allows. The first AAC entry whose config parses decides the audio format.
    for (const auto& [pt, a] : accept) {
      if (a.kind == AcceptPt::kH264) rc.video = true;
      if (a.kind == AcceptPt::kAac && !rc.audio) {
        AacParams ap;
        if (ParseAudioSpecificConfig(a.audio_config.data(), a.audio_config.size(), &ap)) {
          rc.audio = true;
          rc.audio_rate = ap.sample_rate;
          rc.audio_channels = ap.channels;
          rc.audio_config = a.audio_config;
        }
      }
    }
    p->recording = std::make_unique<Recording>(rc);
  }
  Publish* raw = p.get();
  publishes[raw->id] = std::move(p);
  Event& e = AddEvent("publish", clock->NowUs());
  e.detail = raw->url;
  return raw;
}

// The order matters: older publishes go first, then this one is registered so that AddStream can
// attach SSRCs to it, and the recording is created last, once the track loop has filled in rc.
void Server::Impl::StartPublish(const StreamRequest& req, const std::vector<ExtPair>& granted, int64_t now) {
  // The ids are collected before any publish is ended, because EndPublish erases from the map this
  // loop walks.
  std::vector<int> same;
  for (auto& [id, p] : publishes)
    if (p->signaled && p->url == req.url) same.push_back(id);
  for (int id : same) EndPublish(id, "new publish");
  while (publishes.size() >= kMaxPublishes) EndPublish(publishes.begin()->first, "too many publishes");
  auto p = std::make_unique<Publish>();
  p->id = next_publish_id++;
  p->url = req.url;
  p->tracks = req.tracks;
  p->stream_mode = req.stream_mode;
  p->twcc_id = options.twcc_id;
  // One-byte RTP header extensions use ids 1 to 14. A granted id outside that range leaves the
  // configured default in place.
  for (const ExtPair& g : granted)
    if (g.first == kExtTypeTransportWide && g.second >= 1 && g.second <= 14) p->twcc_id = g.second;
  RecordingConfig rc;
  Publish* raw = p.get();
  publishes[raw->id] = std::move(p);
  for (const TrackRecord& t : req.tracks) {
    if (t.ssrc == 0) continue;
    // A track without a payload type gets 99 for audio or 100 for video in stream mode 1, and 0 in
    // other modes.
    uint8_t pt = t.pt ? t.pt : (req.stream_mode == 1 ? (t.audio ? 99 : 100) : 0);
    auto old = streams.find(t.ssrc);
    if (old != streams.end()) {
      // An SSRC still held by another publish moves to this one.
      auto op = publishes.find(old->second->publish_id);
      // The SSRC must leave the old owner's list. Otherwise ending that publish later would drain
      // and erase a stream that now belongs to this one.
      if (op != publishes.end()) {
        auto& v = op->second->ssrcs;
        v.erase(std::remove(v.begin(), v.end(), t.ssrc), v.end());
      }
      streams.erase(old);
    }
    MediaStream* s = AddStream(t.ssrc, !t.audio, pt, raw->id);
    if (!s) continue;
    if (t.audio) {
      AacParams ap;
      // Values parsed from the AAC config win over the rate and channel count declared in the
      // track.
      bool have_config = !t.aac_config.empty() &&
                         ParseAudioSpecificConfig(t.aac_config.data(), t.aac_config.size(), &ap);
      int rate = have_config ? ap.sample_rate : static_cast<int>(t.sample_rate);
      int channels = have_config ? ap.channels : t.channels;
      // Values out of range fall back to 48000 Hz and one channel, so a track with no config and
      // rate 0 is handled as 48000.
      if (rate <= 0 || rate > 384000) rate = 48000;
      if (channels <= 0 || channels > 8) channels = 1;
      // The clock rate is part of the config given at construction, so rx is rebuilt from its own
      // config with that one value changed. No packet has reached this stream yet, so nothing is
      // lost.
      s->rx = ReceiveStream(t.ssrc, [&] {
        ReceiveConfig c = s->rx.config();
        c.clock_rate = static_cast<uint32_t>(rate);
        return c;
      }());
      s->recordable = t.codec == 1;
      // The first recordable audio track sets the recording's audio format; later ones leave it
      // alone.
      if (s->recordable && !rc.audio) {
        rc.audio = true;
        rc.audio_rate = rate;
        rc.audio_channels = channels;
        rc.audio_config = have_config ? t.aac_config : BuildAudioSpecificConfig(rate, channels);
      }
    } else {
      s->recordable = t.video_codec == 1 || t.video_codec == 3;
      rc.video |= s->recordable;
    }
    // StreamFor uses this map to turn a repair packet's SSRC into the media stream it repairs.
    if (t.has_rtx && t.rtx_ssrc != 0 && t.rtx_ssrc != t.ssrc) rtx_ssrc[t.rtx_ssrc] = t.ssrc;
  }
  // Without a recordable track no recording is created and no file number is used up.
  if (!options.record_dir.empty() && (rc.video || rc.audio)) {
    rc.path = RecordPath(options.record_dir, ++file_number, "mkv");
    if (options.annexb_dump && rc.video) rc.annexb_path = RecordPath(options.record_dir, file_number, "h264");
    raw->recording = std::make_unique<Recording>(rc);
  }
  Event& e = AddEvent("publish", now);
  e.detail = raw->url;
}

// Does nothing for an unknown id. The publish stays in the map until the last statement, since
// draining reaches the recording through that map and p refers to the entry itself.
void Server::Impl::EndPublish(int id, const std::string& reason) {
  auto it = publishes.find(id);
  if (it == publishes.end()) return;
  Publish& p = *it->second;
  const int64_t now = clock->NowUs();
  // All streams are drained before the recording is finished, so that the packets they still hold
  // and their open frames can be written.
  for (uint32_t ssrc : p.ssrcs) {
    auto s = streams.find(ssrc);
    if (s != streams.end()) ReleaseStream(*s->second, now, true);
  }
  if (p.recording) {
    p.recording->Finish();
    if (p.recording->failed()) stats.recording_error = p.recording->error();
    // A recording that never started gets no entry in the stats, no event and no RT_FILE line.
    if (p.recording->started()) {
      stats.recordings.push_back(p.recording->path());
      Event& e = AddEvent("record", now);
      e.detail = p.recording->path();
      Log("RT_FILE=" + p.recording->path());
    }
  }
  // A second pass, after the drain, so that each snapshot includes the frames the drain completed
  // or dropped.
  for (uint32_t ssrc : p.ssrcs) {
    auto s = streams.find(ssrc);
    if (s != streams.end()) {
      stats.finished_streams.push_back(Snapshot(*s->second));
      // Only the newest 256 snapshots are kept.
      if (stats.finished_streams.size() > 256) stats.finished_streams.erase(stats.finished_streams.begin());
      streams.erase(s);
    }
    // A mapping left behind would make StreamFor return null for that repair SSRC before it ever
    // looks at the payload type.
    for (auto r = rtx_ssrc.begin(); r != rtx_ssrc.end();) r = r->second == ssrc ? rtx_ssrc.erase(r) : std::next(r);
  }
  Event& e = AddEvent("unpublish", now);
  e.detail = p.url + " (" + reason + ")";
  publishes.erase(it);
}

// Tries the known media SSRCs, then the known repair SSRCs, then the payload type, which may bind
// a new repair SSRC or create a stream. orig_seq is written only for a repair packet of at least
// two bytes, so the caller must set it beforehand.
MediaStream* Server::Impl::StreamFor(const RtpView& v, const Datagram& d, bool* rtx, uint16_t* orig_seq) {
  *rtx = false;
  auto it = streams.find(v.ssrc);
  if (it != streams.end()) return it->second.get();
  auto r = rtx_ssrc.find(v.ssrc);
  if (r != rtx_ssrc.end()) {
    auto m = streams.find(r->second);
    if (m == streams.end()) return nullptr;
    *rtx = true;
    // A repair payload starts with the original sequence number, high byte first: bytes 0x12 0x34
    // give 0x1234.
    if (v.payload_size >= 2) *orig_seq = static_cast<uint16_t>(v.payload[0] << 8 | v.payload[1]);
    return m->second.get();
  }
  auto a = accept.find(v.pt);
  if (a == accept.end()) return nullptr;
  if (a->second.kind == AcceptPt::kRtx) {
    // The media stream of the repaired payload type from the same source.
    for (auto& [ssrc, s] : streams) {
      // Several senders may use the same payload type, so the address has to match as well.
      if (s->pt == a->second.apt && AddrKey(s->source) == AddrKey(d.peer)) {
        // Remembering the pair spares later packets the search. When the map is full the packet is
        // still routed, and the search runs again for the next one.
        if (rtx_ssrc.size() < kMaxStreams) rtx_ssrc[v.ssrc] = ssrc;
        *rtx = true;
        if (v.payload_size >= 2) *orig_seq = static_cast<uint16_t>(v.payload[0] << 8 | v.payload[1]);
        return s.get();
      }
    }
    return nullptr;
  }
  Publish* p = PublishLess();
  MediaStream* s = AddStream(v.ssrc, a->second.kind == AcceptPt::kH264, v.pt, p->id);
  if (!s) return nullptr;
  s->recordable = true;
  // Set here as well, because OnRtp returns before its own assignment if this first packet carries
  // only padding.
  s->source = d.peer;
  if (a->second.kind == AcceptPt::kAac) {
    AacParams ap;
    ParseAudioSpecificConfig(a->second.audio_config.data(), a->second.audio_config.size(), &ap);
    // As in StartPublish, rx is replaced before its first packet so that it runs on the audio
    // clock.
    ReceiveConfig c = s->rx.config();
    c.clock_rate = static_cast<uint32_t>(ap.sample_rate > 0 ? ap.sample_rate : 48000);
    s->rx = ReceiveStream(v.ssrc, c);
  }
  return s;
}

void Server::Impl::OnRtp(const Datagram& d, int64_t now) {
  const uint8_t* p = d.data.data();
  const size_t n = d.data.size();
  uint8_t twcc_id = options.twcc_id;
  // The extension id depends on the publish, and parsing needs that id. So the SSRC is read
  // straight from bytes 8 to 11 of the fixed header first. A shorter packet goes to the parser
  // with the default id.
  if (n >= 12) {
    uint32_t ssrc = Get32(p + 8);
    auto it = streams.find(ssrc);
    if (it == streams.end()) {
      auto r = rtx_ssrc.find(ssrc);
      if (r != rtx_ssrc.end()) it = streams.find(r->second);
    }
    if (it != streams.end()) {
      auto pub = publishes.find(it->second->publish_id);
      if (pub != publishes.end()) twcc_id = pub->second->twcc_id;
    }
  }
  RtpView v;
  if (!ParseRtp(p, n, twcc_id, &v)) {
    ++stats.malformed;
    return;
  }
  ++stats.rtp_in;
  // The number is noted before the stream lookup, so that repair, padding and unknown packets are
  // reported as received too.
  if (v.has_transport_seq) {
    auto key = AddrKey(d.peer);
    auto t = twcc.find(key);
    if (t == twcc.end() && twcc.size() < kMaxTwccPeers) {
      t = twcc.emplace(key, TwccState{TwccFeedbackWriter(options.ssrc, v.ssrc), d.peer}).first;
    }
    if (t != twcc.end()) {
      t->second.peer = d.peer;
      // The feedback is given the datagram's delivery time, not the time of this call.
      t->second.writer.OnPacket(v.transport_seq, d.deliver_us);
      ++stats.twcc_numbers;
    }
  }
  bool rtx = false;
  uint16_t seq = v.seq;
  MediaStream* s = StreamFor(v, d, &rtx, &seq);
  if (!s) {
    ++stats.unknown_rtp;
    return;
  }
  // Padding-only packets are counted and dropped before sequencing: they may
  // repeat the next media number without taking it.
  if (v.payload_size == 0) {
    if (v.padding) {
      ++stats.padding;
      ++s->padding;
    } else {
      ++stats.malformed;
    }
    return;
  }
  const uint8_t* payload = v.payload;
  size_t size = v.payload_size;
  if (rtx) {
    // Two bytes are the least a repair packet needs to name the packet it replaces.
    if (size < 2) {
      ++stats.malformed;
      return;
    }
    payload += 2;
    size -= 2;
    ++s->rtx_packets;
    // Nothing follows the original number, so there is no media to insert; it counts as padding.
    if (size == 0) {
      ++s->padding;
      return;
    }
  }
  // Updated with every media packet, so feedback sent to the media source follows a sender whose
  // address changes.
  s->source = d.peer;
  // INT64_MIN means that no packet has come yet. MediaTimers measures the wait before the first
  // PLI from this time.
  if (s->first_packet_us == INT64_MIN) s->first_packet_us = d.deliver_us;
  s->last_packet_us = d.deliver_us;
  // For a repair packet seq is the original number, so the payload fills the hole it was sent for.
  s->rx.Insert(seq, v.ts, v.marker, payload, size, d.deliver_us, rtx);
  ReleaseStream(*s, now, false);
}

void Server::Impl::ReleaseStream(MediaStream& s, int64_t now, bool drain) {
  std::vector<Released> out;
  if (drain) {
    s.rx.Drain(&out);
  } else {
    s.rx.Release(now, &out);
  }
  for (Released& r : out) OnReleased(s, r, now);
  // At the end no marker or newer timestamp will come to close the open frame, so it is closed
  // here.
  if (drain) FinishFrame(s, now);
}

// Extends 32-bit RTP timestamps to 64 bits, counted from the stream's first delivered frame. The
// signed difference handles the wrap: from 0xFFFFFF00 to 0x00000100 it is 512.
int64_t Server::Impl::RelativeTs(MediaStream& s, uint32_t ts) {
  if (!s.have_first_ts) {
    s.have_first_ts = true;
    s.last_ts = ts;
    s.ext_ts = 0;
    return 0;
  }
  s.ext_ts += static_cast<int32_t>(ts - s.last_ts);
  s.last_ts = ts;
  return s.ext_ts;
}

// Null when the stream is not recordable, its publish is gone, or the publish has no recording.
// The publish owns the result.
Recording* Server::Impl::RecordingOf(const MediaStream& s) {
  if (!s.recordable) return nullptr;
  auto p = publishes.find(s.publish_id);
  return p == publishes.end() ? nullptr : p->second->recording.get();
}

// Every audio packet is a frame of its own. Video packets are gathered until the marker or a
// change of timestamp closes the frame.
void Server::Impl::OnReleased(MediaStream& s, Released& r, int64_t now) {
  if (!s.video) {
    if (r.lost) return;  // audio frames stand alone
    ++s.frames;
    int64_t ts = RelativeTs(s, r.packet.ts);
    if (Recording* rec = RecordingOf(s))
      rec->AddAudio(r.packet.payload.data(), r.packet.payload.size(), ts);
    return;
  }
  if (r.lost) {
    // The lost numbers belong to the open frame, to frames in between, or
    // to the start of the next: every one of them is suspect.
    if (s.frame_open) s.frame_broken = true;
    // The next frame is not open yet, so the suspicion waits here until its first packet arrives.
    // Waiting for a key frame follows because later frames may be predicted from what was lost.
    s.next_broken = true;
    s.waiting_key = true;
    return;
  }
  MediaPacket& pkt = r.packet;
  // A new timestamp closes the old frame even if its marker packet was lost.
  if (s.frame_open && pkt.ts != s.frame_ts) FinishFrame(s, now);
  if (!s.frame_open) {
    s.frame_open = true;
    s.frame_ts = pkt.ts;
    s.frame_broken = s.next_broken;
    s.next_broken = false;
    s.frame.clear();
    s.frame_bytes = 0;
  } else if (s.next_broken) {
    s.next_broken = false;  // the loss was inside this frame
  }
  // Read first, because pkt may be moved into the frame below.
  const bool marker = pkt.marker;
  // An oversized frame stays open but stops growing. This bounds the memory, and FinishFrame drops
  // the frame once it ends.
  if (s.frame.size() >= kMaxFramePackets || s.frame_bytes + pkt.payload.size() > kMaxFrameBytes) {
    s.frame_broken = true;
  } else {
    s.frame_bytes += pkt.payload.size();
    s.frame.push_back(std::move(pkt));
  }
  if (marker) FinishFrame(s, now);
}

void Server::Impl::FinishFrame(MediaStream& s, int64_t now) {
  if (!s.frame_open) return;
  s.frame_open = false;
  std::vector<MediaPacket> pkts = std::move(s.frame);
  // A moved-from vector has no guaranteed content, so it is emptied before the next frame uses it.
  s.frame.clear();
  s.frame_bytes = 0;
  // Every dropped frame makes the stream wait for a key frame and asks for one; SendPli limits how
  // often the request really goes out.
  auto drop = [&](const char* why) {
    ++s.dropped_frames;
    s.waiting_key = true;
    SendPli(s, now, why);
  };
  if (s.frame_broken || pkts.empty()) return drop("incomplete frame");
  // These are pointers into pkts, which must not change until the frame is depacketized.
  std::vector<const Bytes*> payloads;
  payloads.reserve(pkts.size());
  for (const MediaPacket& p : pkts) payloads.push_back(&p.payload);
  H264Frame f;
  if (!DepacketizeH264(payloads, &f)) return drop("undecodable frame");
  // The frame itself is complete, but it may refer to an earlier frame that was dropped.
  if (s.waiting_key && !f.idr) return drop("waiting for a key frame");
  s.waiting_key = false;
  ++s.frames;
  if (f.idr) ++s.keys;
  int64_t ts = RelativeTs(s, s.frame_ts);
  if (Recording* rec = RecordingOf(s)) rec->AddVideo(f, ts);
}

// A signaled publish gets its feedback at the address the signaling came from; other media gets it
// at the address that sent it.
sockaddr_in Server::Impl::FeedbackTarget(const MediaStream& s) const {
  auto p = publishes.find(s.publish_id);
  if (p != publishes.end() && p->second->signaled && has_peer) return peer;
  return s.source;
}

// Feedback passes through the downlink queue, which may refuse it. PopDue can also hand back
// datagrams queued earlier, so each goes to its own peer and not to the one passed in.
void Server::Impl::SendFeedback(const Bytes& b, const sockaddr_in& to, int64_t now) {
  if (to.sin_port == 0) return;
  Datagram d;
  d.data = b;
  d.peer = to;
  if (!downlink.Submit(std::move(d))) return;
  // Its own list: this runs inside OnTimer's walk over `due`.
  std::vector<Datagram> ready;
  downlink.PopDue(&ready);
  for (const Datagram& x : ready) Send(x.data, x.peer, now);
}

void Server::Impl::SendPli(MediaStream& s, int64_t now, const char* why) {
  // A command skips the gap check, but it still sets last_pli_us and so holds back the automatic
  // requests that follow.
  bool command = std::string(why) == "command";
  if (!command && s.last_pli_us != INT64_MIN && now - s.last_pli_us < kPliMinGapUs) return;
  s.last_pli_us = now;
  ++stats.pli_sent;
  SendFeedback(BuildPli(options.ssrc, s.ssrc), FeedbackTarget(s), now);
  Event& e = AddEvent("pli", now);
  e.detail = std::string(why) + " ssrc=" + std::to_string(s.ssrc);
}

void Server::Impl::MediaTimers(int64_t now) {
  // Nothing called in this loop may add or erase a stream, since the loop is walking the map.
  for (auto& [ssrc, sp] : streams) {
    MediaStream& s = *sp;
    // Packets release others only when they arrive, so a quiet stream needs the timer to let its
    // holes run out of repair time.
    ReleaseStream(s, now, false);
    if (s.video && s.frame_open && s.rx.held() == 0 && !s.rx.has_holes() &&
        now - s.last_packet_us > options.repair_window_ms * 1000LL)
      FinishFrame(s, now);  // its marker never came
    if (options.nack && s.rx.has_holes() && (s.last_nack_us == INT64_MIN || now - s.last_nack_us >= kNackGapUs)) {
      std::vector<uint16_t> seqs = s.rx.DueNacks(now);
      // The pause starts only when a NACK is really sent; an empty list leaves the next tick free
      // to try again.
      if (!seqs.empty()) {
        s.last_nack_us = now;
        ++stats.nack_sent;
        SendFeedback(BuildNack(options.ssrc, ssrc, seqs), FeedbackTarget(s), now);
      }
    }
    // While waiting for a key frame (a stream that starts with one gets the
    // time to deliver it first).
    if (s.video && s.waiting_key && s.first_packet_us != INT64_MIN && now - s.first_packet_us >= kPliFirstWaitUs &&
        (s.last_pli_us == INT64_MIN || now - s.last_pli_us >= kPliWaitingGapUs) &&
        now - s.last_packet_us < 2000000)
      SendPli(s, now, "waiting for a key frame");
  }
  if (now >= next_twcc_us) {
    // Keeps a steady pace but does not make up missed runs. With next at 1000000, an interval of
    // 100 ms and now at 1350000, next becomes 1350000 and not 1100000.
    next_twcc_us = std::max<int64_t>(next_twcc_us + options.twcc_interval_ms * 1000LL, now);
    for (auto& [key, t] : twcc) {
      if (!t.writer.pending()) continue;
      for (const auto& pkt : t.writer.Flush()) {
        ++stats.twcc_sent;
        SendFeedback(pkt, t.peer, now);
      }
    }
  }
  if (now >= next_rr_us) {
    next_rr_us = std::max<int64_t>(next_rr_us + options.rr_interval_ms * 1000LL, now);
    // Streams with the same feedback address share one receiver report.
    std::map<uint64_t, std::pair<sockaddr_in, std::vector<ReportBlock>>> by_target;
    for (auto& [ssrc, s] : streams) {
      if (s->rx.counters().packets == 0) continue;
      sockaddr_in to = FeedbackTarget(*s);
      auto& entry = by_target[AddrKey(to)];
      entry.first = to;
      entry.second.push_back(s->rx.MakeReport(now));
    }
    for (auto& [key, entry] : by_target) {
      // RTCP expects a compound packet that starts with a report and carries a CNAME, so both are
      // joined into one datagram.
      Bytes b = BuildReceiverReport(options.ssrc, entry.second);
      Bytes sdes = BuildSdesCname(options.ssrc, "rt-test-server");
      b.insert(b.end(), sdes.begin(), sdes.end());
      ++stats.rr_sent;
      SendFeedback(b, entry.first, now);
    }
  }
  if (now >= next_stats_us) {
    const double interval_s = options.stats_interval_ms / 1000.0;
    next_stats_us = std::max<int64_t>(next_stats_us + options.stats_interval_ms * 1000LL, now);
    const double queue_ms = static_cast<double>(uplink.queue_us()) / 1000.0;
    for (auto& [ssrc, s] : streams) {
      const ReceiveCounters& c = s->rx.counters();
      // Bits per configured interval: 125000 new bytes in one second give 1000 kbps.
      s->kbps = static_cast<double>(c.bytes - s->bytes_at_last_stats) * 8 / 1000.0 / interval_s;
      s->bytes_at_last_stats = c.bytes;
      char line[320];
      snprintf(line, sizeof line,
               "RT_STATS t_ms=%lld ssrc=%u kind=%s kbps=%.0f pkts=%llu lost=%llu nacked=%llu rtx=%llu "
               "frames=%llu keys=%llu queue_ms=%.0f",
               static_cast<long long>((now - start_us) / 1000), ssrc, s->video ? "video" : "audio", s->kbps,
               static_cast<unsigned long long>(c.packets), static_cast<unsigned long long>(c.lost),
               static_cast<unsigned long long>(c.nacked), static_cast<unsigned long long>(s->rtx_packets),
               static_cast<unsigned long long>(s->frames), static_cast<unsigned long long>(s->keys), queue_ms);
      Log(line);
    }
  }
}

}  // namespace rtts
