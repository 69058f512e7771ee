/*
 * Messages handled by OnProcessMsg create, redirect and delete a single UDP socket, and the socket
 * calls back with datagrams, send results and events. Those callbacks can run on the socket's I/O
 * thread, so the counters are atomics and the memory of the last error has a mutex, while socket_
 * and the connect settings belong to the plugin's thread. Incoming data goes through
 * OnReceiveRtpRtcp to the signaling or media address and is counted once posted. Traffic and the
 * OnTime tick both lead to StatisticInfo, which reports at most once per interval and measures
 * silence from the same counters.
 */
#include "realtime/transport/transport_plugin.h"

#include <cinttypes>
#include <string>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/sdk/common/rtp_packet.h"

namespace mirel {
namespace {

// Window in which an I/O error with the same nonzero number as the last one reported is dropped.
constexpr int64_t kRepeatedErrorMs = 500;
constexpr int32_t kErrorNoTransport = 6;    // a destination type without a socket
constexpr int32_t kErrorConnectFailed = 7;
// RTCP packet type APP, found in the second byte of the packet.
constexpr uint8_t kRtcpApp = 204;

}  // namespace

TransportPlugin::TransportPlugin() { SetName("TransportPlugin"); }

// Normally a disconnect or reset message has already deleted the socket. This is the fallback, and
// it matters because the socket holds a pointer to this plugin and its I/O thread calls back
// through it.
TransportPlugin::~TransportPlugin() {
  if (socket_) {
    NETSDK_LOGI("", "wrong state, auto delete transport");
    DeleteSocket("");
  }
}

void TransportPlugin::SetMediaDataProcessor(const PluginAddr& addr) {
  NETSDK_LOGD("", "this plug=%s, media process plug=%s", this->addr().name.c_str(),
              addr.name.c_str());
  // OnReceiveRtpRtcp reads this address without a lock, possibly on the I/O thread, so it has to
  // be set before a socket is connected. The same goes for signaling_addr_.
  media_addr_ = addr;
}

void TransportPlugin::SetSignalingProcessor(const PluginAddr& addr) {
  NETSDK_LOGD("", "this plug=%s, signaling plug=%s", this->addr().name.c_str(), addr.name.c_str());
  signaling_addr_ = addr;
}

// Does nothing without a socket, so callers need not test first. The counters are left alone,
// which lets a port switch carry its totals over to the next socket.
void TransportPlugin::DeleteSocket(const std::string& tag) {
  if (!socket_) return;
  // The I/O thread ends here, before the socket object goes.
  socket_->DisConnect(tag);
  // While this is false StatisticInfo returns at once, so ticks without a socket produce no
  // reports and add no silence.
  has_socket_.store(false);
  socket_.reset();
}

// Forgets the last error and the measured silence. With the last error number at 0, the next I/O
// error is reported whatever its number, because the repeat check needs a nonzero number equal to
// the stored one.
void TransportPlugin::ResetEventState() {
  {
    std::lock_guard<std::mutex> lock(error_mu_);
    last_error_event_ms_ = 0;
    last_error_number_ = 0;
  }
  no_data_ms_.store(0);
  no_data_threshold_ms_.store(kNoDataStepMs);
}

// Totals and their last-reported copies must be zeroed together: StatisticInfo subtracts one from
// the other as unsigned values, and a copy larger than its total would wrap to a huge period
// count.
void TransportPlugin::ResetCounters() {
  for (std::atomic<uint64_t>* c :
       {&recv_bytes_, &last_recv_bytes_, &sent_bytes_, &last_sent_bytes_, &recv_packets_,
        &last_recv_packets_, &sent_packets_, &last_sent_packets_, &send_failures_,
        &last_send_failures_}) {
    c->store(0);
  }
  // Zero makes the next StatisticInfo due as soon as the clock itself exceeds the interval,
  // instead of a full interval after the previous report.
  last_report_ms_.store(0);
}

// Runs the socket's life cycle on the plugin's thread. The message is read but not deleted here,
// and ids without a case are ignored.
void TransportPlugin::OnProcessMsg(Msg* msg) {
  if (!msg) {
    NETSDK_LOGW("", "invalid msg");
    return;
  }
  const std::string& tag = msg->tag;
  switch (msg->id) {
    case kMsgTransportConnect: {
      auto* m = static_cast<TransportConnectMsg*>(msg);
      // The old socket (and its I/O thread) goes first: that thread reads
      // what is stored below.
      DeleteSocket(tag);
      server_ip_ = m->server_ip;
      server_port_ = m->port;
      url_ = m->url;
      dst_type_ = m->transport_type;
      config_ = m->config;
      ResetEventState();
      NETSDK_LOGI(tag.c_str(), "transport plugin receive connect msg, handler=%p type %d ip %s port_ %d ",
                  static_cast<void*>(this), static_cast<int>(dst_type_), server_ip_.c_str(),
                  static_cast<int>(server_port_));
      // The result is not needed: Connect announces a failure itself with a kTransportSetupFailed
      // event. Passing true starts the totals from zero for this connection.
      Connect(dst_type_, server_ip_, server_port_, url_, tag, config_, true);
      break;
    }
    case kMsgTransportDisConnect:
      NETSDK_LOGI(tag.c_str(), "transport plugin receive disconnect msg, handler=%p",
                  static_cast<void*>(this));
      ResetEventState();
      if (!socket_) {
        NETSDK_LOGE(tag.c_str(), "invalid state when process disconnect");
        break;
      }
      DeleteSocket(tag);
      break;
    case kMsgPluginReset:
      NETSDK_LOGI(tag.c_str(), "transport plugin receive reset msg, handler=%p",
                  static_cast<void*>(this));
      ResetEventState();
      // Unlike a disconnect, a reset without a socket is a normal case and logs no error.
      DeleteSocket("");
      break;
    case kMsgTransportReconnect:
      ResetEventState();
      // Only a transport of type 1 reconnects, and none is ever made.
      NETSDK_LOGE(tag.c_str(), "reconnect failed, dst type %d", static_cast<int>(dst_type_));
      break;
    case kMsgTransportSocketChange: {
      auto* m = static_cast<TransportSocketChangeMsg*>(msg);
      // Type 0 is the one destination type that gets a socket, so both conditions must hold before
      // an address or port can change.
      if (!socket_ || dst_type_ != 0) {
        NETSDK_LOGE(tag.c_str(), "not support to switch udp port");
        break;
      }
      switch (m->change_kind) {
        case 0:
          NETSDK_LOGI(tag.c_str(), "switch udp port, transport=%p dst_type=%d",
                      static_cast<void*>(socket_.get()), static_cast<int>(dst_type_));
          // Same remote address, new socket: Connect deletes the old one before it makes the next.
          // Passing false keeps the counters, so totals continue across the switch.
          Connect(dst_type_, server_ip_, server_port_, url_, tag, config_, false);
          break;
        case 1:
          NETSDK_LOGI(tag.c_str(), "udp change remote, transport=%p dst_type=%d",
                      static_cast<void*>(socket_.get()), static_cast<int>(dst_type_));
          server_ip_ = m->ip;
          server_port_ = m->port;
          // The socket object stays, so its local side and the counters are kept.
          socket_->ChangeRemoteAddr(server_ip_, server_port_);
          break;
        case 2:
          NETSDK_LOGI(tag.c_str(), "udp change local and remote, transport=%p dst_type=%d",
                      static_cast<void*>(socket_.get()), static_cast<int>(dst_type_));
          // Ends the I/O thread before the stored address changes. The deletion inside Connect
          // then finds nothing to do.
          DeleteSocket(tag);
          server_ip_ = m->ip;
          server_port_ = m->port;
          Connect(dst_type_, server_ip_, server_port_, url_, tag, config_, false);
          break;
        default:
          NETSDK_LOGE(tag.c_str(), "invalid socket change kind=%u", m->change_kind);
          break;
      }
      break;
    }
    case kMsgByteData: {
      auto* m = static_cast<ByteDataMsg*>(msg);
      if (!socket_) {
        NETSDK_LOGE(tag.c_str(), "invalid state when process bytedata");
        break;
      }
      const int64_t sent = socket_->Send(TransportPacket{m->buffer, m->disconnect != 0});
      if (!socket_->io_thread_enabled()) {
        // With the I/O thread OnSent counts.
        const uint32_t size = m->buffer ? m->buffer->size() : 0;
        // A send counts as successful when the whole buffer went out. For a 40-byte buffer, a
        // result of 40 adds 40 bytes and one packet, while -1 or 39 adds one failure. A null
        // buffer has size 0 and therefore ends up as a failure.
        if (sent > 0 && sent == static_cast<int64_t>(size)) {
          sent_bytes_.fetch_add(size);
          sent_packets_.fetch_add(1);
        } else {
          send_failures_.fetch_add(1);
        }
        StatisticInfo(true);
      }
      break;
    }
    default:
      break;
  }
}

// Returns 0 on success and -1 after posting a setup failure. A nonzero dst_type leaves no socket
// at all, whereas a failed socket connect leaves the object in socket_, so later byte data still
// reaches its Send and is counted.
int TransportPlugin::Connect(uint32_t dst_type, const std::string& ip, uint32_t port,
                             const std::string& url, const std::string& tag,
                             const TransConfig& config, bool reset_stats) {
  NETSDK_LOGI(tag.c_str(), "trans connect, transport=%d ip=%s port=%d url=%s",
              static_cast<int>(dst_type), ip.c_str(), static_cast<int>(port),
              RedactUrl(url).c_str());
  DeleteSocket(tag);
  // Set before any event can be raised, since SendTransportMsg copies tag_ into each event, and
  // after the old I/O thread has ended.
  tag_ = tag;
  if (dst_type != 0) {
    SendTransportMsg(kTransportSetupFailed, static_cast<int32_t>(dst_type), ip, port, 0,
                     kErrorNoTransport, nullptr);
    return -1;
  }
  // Zeroed before the I/O thread can count anything.
  if (reset_stats) ResetCounters();
  socket_ = std::make_unique<SocketTransport>(this);
  // Must precede the socket's Connect, which may start the I/O thread: StatisticInfo would skip
  // reports from that thread while the flag is false.
  has_socket_.store(true);
  if (socket_->Connect(ip, port, config, tag, url) == 0) return 0;
  SendTransportMsg(kTransportSetupFailed, socket_->transport_type(), ip, port, 0,
                   kErrorConnectFailed, nullptr);
  return -1;
}

// Besides reading, the tick is what makes silence visible: with no traffic in either direction,
// nothing else would call StatisticInfo.
void TransportPlugin::OnTime() {
  if (socket_ && !socket_->io_thread_enabled()) {
    // A round's worth, as the I/O thread reads: a flood, from a foreign
    // address too, cannot hold the thread this plugin shares; the rest waits
    // in the socket for the next tick.
    for (int reads = 0; reads < SocketTransport::kMaxReceivesPerRound; ++reads) {
      rtc::scoped_refptr<avbase::Buffer> buffer;
      const int ret = socket_->Receive(&buffer);
      // A dropped datagram yields no buffer but still uses up one of the round's reads. Any other
      // nonzero result ends the round.
      if (ret == SocketTransport::kDropped) continue;
      if (ret != 0) break;
      OnReceiveRtpRtcp(std::move(buffer));
    }
  }
  StatisticInfo(true);
}

void TransportPlugin::CountReceived(uint32_t bytes) {
  recv_bytes_.fetch_add(bytes);
  recv_packets_.fetch_add(1);
}

// Sorts by the first two bytes. The top two bits of byte 0 are the RTP/RTCP version, so 0x80 gives
// 2. Packets under 12 bytes, the fixed RTP header size, must carry version 2 or they are dropped
// uncounted; longer ones pass without that check.
void TransportPlugin::OnReceiveRtpRtcp(rtc::scoped_refptr<avbase::Buffer> buffer) {
  if (!buffer || !buffer->data() || buffer->size() < 1) return;
  const uint8_t* data = buffer->data();
  const uint32_t n = buffer->size();
  const bool rtp_version = (data[0] >> 6) == 2;
  if (n < 12 && !rtp_version) {
    NETSDK_LOGE("", "Receive unknown packet");
    return;
  }
  // Tested before the general RTCP range below, which also contains 204 and would send APP packets
  // to the media side.
  if (n >= 4 && data[1] == kRtcpApp) {
    auto* msg = new ByteDataMsg(buffer.get());
    msg->signaling = 1;
    PostMsg(msg, signaling_addr_);
    CountReceived(n);
    // For APP packets the low five bits of byte 0 are the subtype: 0x8D gives 13. Subtypes 13 and
    // 14 also send a due report to signaling. Reading data after the post is fine because the
    // local buffer still holds its reference.
    const uint8_t subtype = data[0] & 0x1F;
    StatisticInfo(subtype == 13 || subtype == 14);
    return;
  }
  // The range that separates RTCP from RTP on a shared port. An RTP packet with the marker bit set
  // and payload type 72 has 128 + 72 = 200 here and would be taken for RTCP, so payload types 64
  // to 95 must stay unused.
  if (n >= 4 && data[1] >= 192 && data[1] <= 223) {
    PostMsg(new RtcpMsg(buffer.get()), media_addr_);
    CountReceived(n);
    StatisticInfo(false);
    return;
  }
  // Whatever is left is treated as RTP, including packets of one to three bytes that carry version
  // 2.
  PostMsg(new RtpMsg(new avbase::ReferCountedObject<RtpPacket>(data, n)), media_addr_);
  CountReceived(n);
  StatisticInfo(false);
}

// Called by the socket for sends made on its I/O thread; a result of zero or less is one failure.
// The kMsgByteData case does this counting itself when there is no such thread.
void TransportPlugin::OnSent(int64_t bytes) {
  if (bytes > 0) {
    sent_bytes_.fetch_add(static_cast<uint64_t>(bytes));
    sent_packets_.fetch_add(1);
  } else {
    send_failures_.fetch_add(1);
  }
  StatisticInfo(true);
}

void TransportPlugin::OnTransportEvent(int32_t kind, const std::string& server_ip,
                                       uint32_t server_port, int32_t local_port,
                                       int32_t error_number) {
  SendTransportMsg(kind, 0, server_ip, server_port, local_port, error_number, nullptr);
}

void TransportPlugin::OnSocketInfo(const SocketInfo& info) {
  SendTransportMsg(info.kind, 0, info.server_ip, info.server_port, info.local_port,
                   info.error_number, &info);
}

// Turns a socket event kind into an event number and posts it; unknown kinds are logged and
// dropped. A null info leaves the buffer sizes and descriptor in the event at their defaults.
void TransportPlugin::SendTransportMsg(int32_t kind, int32_t transport_type, const std::string& ip,
                                       uint32_t port, int32_t local_port, int32_t error_number,
                                       const SocketInfo* info) {
  int32_t evt;
  switch (kind) {
    case kTransportSetupFailed: evt = kNetEventTransportConnectFailed; break;
    case kTransportSocketReady: evt = kNetEventTransportReady; break;
    case kTransportIoError: evt = kNetEventTransportError; break;
    case kTransportReload: evt = kNetEventTransportReload; break;
    default:
      NETSDK_LOGE("", "trans event, invalid type=%d, ip=%s port=%d err=%d", kind, ip.c_str(),
                  static_cast<int>(port), error_number);
      return;
  }
  if (kind == kTransportIoError) {
    const int64_t now = MirelNowMs();
    std::lock_guard<std::mutex> lock(error_mu_);
    // A dropped repeat returns before the stored time moves, so the window runs from the last
    // event posted and a steady error still surfaces about every 500 ms. Number 0 is exempt. The
    // lock ends with this block and is not held while the message is posted.
    if (error_number != 0 && error_number == last_error_number_ &&
        now - last_error_event_ms_ < kRepeatedErrorMs) {
      return;
    }
    last_error_number_ = error_number;
    last_error_event_ms_ = now;
  }
  auto* msg = new TransportEventMsg;
  TransportEvent& e = msg->event;
  e.evt = evt;
  e.transport_type = transport_type;
  e.server_ip = ip;
  e.server_port = static_cast<int32_t>(port);
  e.local_port = local_port;
  e.error_number = error_number;
  e.tag = tag_;
  if (info) {
    e.recv_buffer_configured = info->recv_cache_configured;
    e.recv_buffer_actual = info->recv_buffer_actual;
    e.recv_buffer_default = info->recv_buffer_default;
    e.send_buffer_configured = info->send_cache_configured;
    e.send_buffer_actual = info->send_buffer_actual;
    e.send_buffer_default = info->send_buffer_default;
    e.socket_fd = info->socket_fd;
  }
  PostMsgToLinked(msg, true);
}

void TransportPlugin::PostNoData(uint64_t duration_ms) {
  auto* msg = new TransportNotRecvDataMsg;
  msg->event.nrpd = duration_ms;
  NETSDK_LOGW("", "transport not recv pkt duration = %lld", static_cast<long long>(duration_ms));
  PostMsgToLinked(msg, true);
}

// Posts a report when more than one interval has passed since the last one, and updates the
// silence measurement. With to_signaling, the signaling address gets a reduced copy.
void TransportPlugin::StatisticInfo(bool to_signaling) {
  if (!has_socket_.load()) return;
  const int64_t interval = config_.trans_stats_interval;
  const int64_t now = MirelNowMs();
  // The exchange succeeds if last_report_ms_ still holds the value read here. When two threads
  // both find a report due, the second sees a changed value and returns, so no period is split in
  // two.
  int64_t last = last_report_ms_.load();
  // One reporter per period, whichever thread passes first.
  if (now - last <= interval || !last_report_ms_.compare_exchange_strong(last, now)) return;

  auto* msg = new TransportStatisticMsg;
  TransportStatistic& s = msg->stats;
  auto take = [](std::atomic<uint64_t>& total, std::atomic<uint64_t>& at_last, uint64_t* out_total,
                 uint64_t* out_period) {
    *out_total = total.load();
    *out_period = *out_total - at_last.exchange(*out_total);
  };
  take(recv_bytes_, last_recv_bytes_, &s.trb, &s.prb);
  take(recv_packets_, last_recv_packets_, &s.trp, &s.prp);
  take(sent_bytes_, last_sent_bytes_, &s.tsb, &s.psb);
  take(sent_packets_, last_sent_packets_, &s.tsp, &s.psp);
  take(send_failures_, last_send_failures_, &s.tsf, &s.psf);
  s.time_ms = static_cast<uint64_t>(now);

  // Silence is not measured until a first packet has arrived. When packets resume, the accumulated
  // gap is posted one last time, even below the threshold, and the threshold returns to its first
  // step.
  if (s.prp > 0 || s.trp == 0) {
    const uint64_t gap = no_data_ms_.exchange(0);
    if (gap != 0) PostNoData(gap);
    no_data_threshold_ms_.store(kNoDataStepMs);
  } else {
    // Adds the configured interval, not the measured time; fetch_add returns the old value, hence
    // the second addition. With an interval of 2000, the gaps run 2000, 4000, 6000: 6000 passes
    // 5000 and is posted, the threshold becomes 10000, and the next post comes at 10000.
    const uint64_t gap = no_data_ms_.fetch_add(static_cast<uint64_t>(interval)) +
                         static_cast<uint64_t>(interval);
    if (gap >= no_data_threshold_ms_.load()) {
      no_data_threshold_ms_.fetch_add(kNoDataStepMs);
      PostNoData(gap);
    }
  }

  const std::string text =
      "trans_stats:period[sp=" + std::to_string(s.psp) + " sb=" + std::to_string(s.psb) +
      " sf=" + std::to_string(s.psf) + ", rp=" + std::to_string(s.prp) +
      " rb=" + std::to_string(s.prb) + "], total[sp=" + std::to_string(s.tsp) +
      " sb=" + std::to_string(s.tsb) + " sf=" + std::to_string(s.tsf) +
      ", rp=" + std::to_string(s.trp) + " rb=" + std::to_string(s.trb) + "]";
  NETSDK_LOGI("", "%s", text.c_str());
  // Copied out first because s refers into msg, which is not to be touched once it has been
  // posted.
  const uint64_t period_packets = s.prp;
  PostMsgToLinked(msg, true);
  if (to_signaling) {
    auto* signaling = new TransportStatisticMsg;
    // Signaling gets just the packets received in this period; the other fields keep their
    // defaults.
    signaling->stats.prp = period_packets;
    PostMsg(signaling, signaling_addr_);
  }
}

}  // namespace mirel
