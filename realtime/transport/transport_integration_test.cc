// The transport against a UDP peer on 127.0.0.1 inside the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/time_utils.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/testing/msg_recorder.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "realtime/testing/udp_peer.h"
#include "realtime/transport/transport_plugin.h"

namespace mirel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Datagram = testing::UdpPeer::Datagram;
using Record = testing::MsgRecorder::Record;

// SetUp puts the fake clock here, in milliseconds, so times in reports can be checked exactly:
// after one step of 1001 ms a report carries time_ms 101001.
constexpr int64_t kStart = 100000;
constexpr int kGuardMs = 30000;  // only a hang ends a wait this way

// The sorting under test looks at the length and these two bytes. The top two bits of `first` are
// the version (0x80 is version 2, 0x40 version 1) and `second` is the packet type, such as 204 for
// RTCP APP. Sizes 0 and 1 are allowed and leave out the bytes that do not fit.
std::vector<uint8_t> Bytes(size_t size, uint8_t first, uint8_t second, uint8_t fill = 0x55) {
  std::vector<uint8_t> b(size, fill);
  if (size > 0) b[0] = first;
  if (size > 1) b[1] = second;
  return b;
}

// An RTP packet of `size` bytes carrying `seq` in its payload.
std::vector<uint8_t> Rtp(size_t size, uint32_t seq) {
  // 0x80 is version 2 without CSRC entries and 96 a dynamic payload type, so the header ends at
  // byte 12 and `seq` goes big-endian into bytes 12 to 15. `size` must therefore be at least 16.
  // The sequence number field of the RTP header itself keeps the fill value.
  std::vector<uint8_t> b = Bytes(size, 0x80, 96);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  return b;
}

// The inverse of Rtp: 0x01020304 is stored as 01 02 03 04 and shifted back together here. The
// length is not checked, so the datagram must have 16 bytes or more.
uint32_t SeqOf(const std::vector<uint8_t>& b) {
  uint32_t seq = 0;
  for (int i = 0; i < 4; ++i) seq = (seq << 8) | b[12 + i];
  return seq;
}

// The returned pointer carries one reference that belongs to the caller. Callers hand the buffer
// to a packet or a message, which takes its own reference, and then call Release; leaving that out
// would leak the buffer.
avbase::Buffer* NewBuffer(const std::vector<uint8_t>& bytes) {
  // malloc(0) may return null, so an empty datagram gets a one-byte block while the buffer's size
  // stays 0.
  auto* data = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return avbase::Buffer::CreateOwned(data, static_cast<uint32_t>(bytes.size()));
}

// Waits without reading anything. With `events` 0 poll still reports POLLERR and POLLHUP, which
// lets a test wait for a pending socket error alone. A timeout (0) or a failed poll (-1) gives
// false.
bool WaitReadable(int fd, short events = POLLIN) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, kGuardMs) == 1;
}

class TransportIntegrationBase : public ::testing::Test {
 protected:
  void SetUp() override { clock_.SetTimeMillis(kStart); }
  void TearDown() override {
    // The plugin leaves the dispatcher before it is destroyed, so its thread cannot call into a
    // deleted object. A test that has already removed the plugin leaves plugin_ null and skips
    // this.
    if (plugin_) {
      Dispatcher::Instance().UnregPlugin(plugin_.get());
      plugin_.reset();
    }
  }

  // Registers the plugin on a thread of its own: with a timer (OnTime every
  // 15 ms of the fake clock) or without.
  void Start(bool timer) {
    plugin_ = std::make_unique<TransportPlugin>();
    // The addresses are set before RegPlugin puts the plugin on a thread, so it has its targets
    // before its first message or tick.
    plugin_->SetEventAddr(events_.addr());
    plugin_->SetSignalingProcessor(signaling_.addr());
    plugin_->SetMediaDataProcessor(media_.addr());
    Dispatcher::Instance().RegPlugin(plugin_.get(), "trans_test",
                                     timer ? kPluginTimedThread : kPluginThread, 15);
  }
  // A failed ASSERT in a helper leaves only the helper; the test that called it runs on with the
  // failure recorded.
  void Post(Msg* msg) {
    ASSERT_EQ(Dispatcher::Instance().PostMsg(msg, events_.addr(), plugin_->addr()), 0);
  }
  // Returns when the plugin has handled the message. With the I/O thread enabled a datagram may by
  // then only be in the send queue, so tests that need it sent wait for it at the peer.
  void PostAndWait(Msg* msg) {
    Post(msg);
    plugin_->WaitMsgsProcessed();
  }
  // Waits for the plugin, so socket() can be looked at as soon as this returns. The default
  // configuration runs the I/O thread; tests that poll on the plugin's tick set enable_io_thread
  // to 0.
  void Connect(uint16_t port, const TransConfig& config = TransConfig(),
               const std::string& url = "bolt://127.0.0.1/app/stream1") {
    auto* msg = new TransportConnectMsg;
    msg->server_ip = "127.0.0.1";
    msg->port = port;
    msg->url = url;
    msg->config = config;
    PostAndWait(msg);
  }
  // Only posts the message. A test that looks at the send's effect must wait for the plugin, the
  // peer or a recorder first.
  void Send(const std::vector<uint8_t>& bytes, bool disconnect = false) {
    avbase::Buffer* buffer = NewBuffer(bytes);
    auto* msg = new ByteDataMsg(buffer);
    buffer->Release();
    msg->disconnect = disconnect ? 1 : 0;
    Post(msg);
  }
  // Kind 0 opens a new socket to the same server, kind 1 keeps the socket and changes the server,
  // kind 2 does both. The port matters for kinds 1 and 2; kind 0 is posted with port 0 and still
  // reaches the old server.
  void SocketChange(uint32_t kind, uint16_t port = 0) {
    auto* msg = new TransportSocketChangeMsg;
    msg->change_kind = kind;
    msg->ip = "127.0.0.1";
    msg->port = port;
    PostAndWait(msg);
  }
  // Sends one datagram and returns the transport's local port, as the peer saw it.
  uint16_t Hello(testing::UdpPeer* peer) {
    // This datagram counts like any other: it adds one packet and 100 bytes to the sent totals
    // and, as the first traffic, makes the first statistics report at once. Tests that count
    // reports start from that one.
    Send(Rtp(100, 0));
    Datagram d;
    EXPECT_TRUE(peer->Receive(&d));
    return d.from_port;
  }
  SocketTransport* socket() { return plugin_->socket(); }
  // Waits for `n` transport events with event number `evt`.
  bool WaitEvents(int32_t evt, size_t n) {
    // The predicate goes over the whole recording, so `n` is the total since the test began, not
    // the number of new events.
    return events_.WaitUntil([&](const std::vector<Record>& records) {
      return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const Record& r) {
               return r.id == kMsgTransportEvent && r.event.evt == evt;
             })) >= n;
    });
  }
  // Returns once the I/O thread has finished with everything it read or sent
  // before: a datagram it drops without counting goes through behind them.
  void Quiesce(testing::NetsdkLogCapture* log, testing::UdpPeer* peer, uint16_t port) {
    // The marker's first byte 0x40 is version 1, which a 3-byte datagram may not have, so it is
    // logged as unknown and not counted. Datagrams from one loopback socket are read in order, so
    // its log line means the earlier ones are done. Counting `seen` first keeps older markers from
    // ending the wait early. It needs the I/O thread, since nothing here moves the clock to cause
    // a tick.
    const size_t seen = log->Count("Receive unknown packet");
    ASSERT_TRUE(peer->SendTo(port, Bytes(3, 0x40, 0)));
    ASSERT_TRUE(log->WaitCount("Receive unknown packet", seen + 1));
  }

  // Members are destroyed in reverse order: the plugin goes before the recorders whose addresses
  // it holds, and the clock goes last. Keep plugin_ at the end.
  rtc::ScopedFakeClock clock_;
  testing::MsgRecorder events_{"Events"};
  testing::MsgRecorder signaling_{"Signaling"};
  testing::MsgRecorder media_{"Media"};
  std::unique_ptr<TransportPlugin> plugin_;
};

// ---- sorting of received datagrams ----

class TransportSortIntegrationTest : public TransportIntegrationBase {};

// Each case notes the recorders' counts, sends one datagram, waits for the one place it should
// reach and then checks that the other places got nothing. Waiting first matters, because an
// unchanged count proves nothing while the datagram may still be on its way.
TEST_F(TransportSortIntegrationTest, DatagramsAreSortedByLengthAndSecondByte) {
  testing::NetsdkLogCapture log;
  testing::UdpPeer peer;
  testing::UdpPeer stranger;
  // Without a timer only arriving and sent datagrams make reports.
  Start(false);
  Connect(peer.port());
  const uint16_t port = Hello(&peer);
  // The hello's report, to the engine and to signaling.
  ASSERT_TRUE(events_.WaitCount(kMsgTransportStatistic, 1));
  // Both copies of the hello's report must be in before the loop notes its counts, or a late one
  // would be taken for a case's own report.
  ASSERT_TRUE(signaling_.WaitCount(kMsgTransportStatistic, 1));

  enum class Goes { kSignaling, kRtcp, kRtp, kUnknown, kStranger };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Goes goes;
    // When set, the case first moves the clock past the statistics interval, so its datagram
    // triggers a report. report_to_signaling says whether signaling also gets one: subtype 14
    // does, subtype 1 does not although a report is due.
    bool report_due;
    bool report_to_signaling;
  };
  // Below 12 bytes the version decides: 0x80 >> 6 is 2 and the datagram is sorted, 0x40 >> 6 is 1
  // and it is dropped, and 11 bytes of version 0 are dropped even with APP's 204 as second byte.
  // At 12 bytes version 0 passes as RTP.
  const Case cases[] = {
      {"APP subtype 14, report due", Bytes(20, 0x80 | 14, 204), Goes::kSignaling, true, true},
      {"APP subtype 13, report not due", Bytes(20, 0x80 | 13, 204), Goes::kSignaling, false, false},
      {"APP subtype 1, report due", Bytes(20, 0x80 | 1, 204), Goes::kSignaling, true, false},
      {"receiver report", Bytes(32, 0x81, 201), Goes::kRtcp, false, false},
      {"sender report, 4 bytes", Bytes(4, 0x80, 200), Goes::kRtcp, false, false},
      {"3 bytes, version 2", Bytes(3, 0x80, 0x60), Goes::kRtp, false, false},
      {"3 bytes, version 1", Bytes(3, 0x40, 0x60), Goes::kUnknown, false, false},
      {"11 bytes, version 0", Bytes(11, 0x00, 204), Goes::kUnknown, false, false},
      {"12 bytes, version 0", Bytes(12, 0x00, 96), Goes::kRtp, false, false},
      {"RTP from another port", Rtp(40, 1), Goes::kStranger, false, false},
      {"RTP", Rtp(40, 2), Goes::kRtp, false, false},
  };
  uint64_t accepted_packets = 0;
  uint64_t accepted_bytes = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.report_due) {
      // The I/O thread must be done with the previous datagram before the clock moves. Otherwise
      // that one could see the new time and use up the report this case expects.
      Quiesce(&log, &peer, port);
      clock_.AdvanceTimeMillis(1001);
    }
    const size_t reports = events_.Count(kMsgTransportStatistic);
    const size_t signaling = signaling_.Size();
    const size_t signaling_bytes = signaling_.Count(kMsgByteData);
    const size_t signaling_reports = signaling_.Count(kMsgTransportStatistic);
    const size_t media = media_.Size();
    const size_t rtcp = media_.Count(kMsgRtcp);
    const size_t rtp = media_.Count(kMsgRtp);
    // Quiesce leaves an unknown-packet line in the log; clearing it makes a count of 1 below
    // belong to this case.
    log.Clear();
    if (tc.goes == Goes::kStranger) {
      ASSERT_TRUE(stranger.SendTo(port, tc.bytes));
      ASSERT_TRUE(log.WaitCount("invalid pkt, expected 127.0.0.1:" + std::to_string(peer.port()) +
                                    ", pkt 127.0.0.1:" + std::to_string(stranger.port()),
                                1));
      // Skips the accepted totals. If the transport counted a stranger's datagram, the comparison
      // with the last report after the loop would fail.
      continue;
    }
    ASSERT_TRUE(peer.SendTo(port, tc.bytes));
    switch (tc.goes) {
      case Goes::kSignaling:
        ASSERT_TRUE(signaling_.WaitCount(kMsgByteData, signaling_bytes + 1));
        if (tc.report_to_signaling) {
          ASSERT_TRUE(signaling_.WaitCount(kMsgTransportStatistic, signaling_reports + 1));
        }
        break;
      case Goes::kRtcp:
        ASSERT_TRUE(media_.WaitCount(kMsgRtcp, rtcp + 1));
        break;
      case Goes::kRtp:
        ASSERT_TRUE(media_.WaitCount(kMsgRtp, rtp + 1));
        break;
      case Goes::kUnknown:
        ASSERT_TRUE(log.WaitCount("Receive unknown packet", 1));
        break;
      case Goes::kStranger:
        break;
    }
    if (tc.goes == Goes::kUnknown) {
      EXPECT_EQ(media_.Size(), media);
      EXPECT_EQ(signaling_.Size(), signaling);
      continue;
    }
    ++accepted_packets;
    accepted_bytes += tc.bytes.size();
    if (tc.report_due) {
      ASSERT_TRUE(events_.WaitCount(kMsgTransportStatistic, reports + 1));
    }
    const std::vector<Record> to_signaling = signaling_.Records();
    const std::vector<Record> to_media = media_.Records();
    if (tc.goes == Goes::kSignaling) {
      EXPECT_EQ(media_.Size(), media);
      ASSERT_GT(to_signaling.size(), signaling);
      // `signaling` is the size before the send, so it is also the index of the first new record.
      // The datagram must come first and a report, if due, after it.
      const Record& r = to_signaling[signaling];
      EXPECT_EQ(r.id, kMsgByteData);
      EXPECT_EQ(r.signaling, 1);
      EXPECT_EQ(r.bytes, tc.bytes);
      const size_t expected = signaling + 1 + (tc.report_to_signaling ? 1 : 0);
      EXPECT_EQ(to_signaling.size(), expected);
      if (tc.report_to_signaling && to_signaling.size() == expected) {
        const Record& report = to_signaling.back();
        EXPECT_EQ(report.id, kMsgTransportStatistic);
        EXPECT_EQ(report.stats.prp, 1u);  // only the period's received packets
        // The copy for signaling leaves the totals and the time at 0; at least this case's own
        // datagram would otherwise show in trp.
        EXPECT_EQ(report.stats.trp, 0u);
        EXPECT_EQ(report.stats.time_ms, 0u);
      }
    } else {
      EXPECT_EQ(signaling_.Size(), signaling);
      ASSERT_EQ(to_media.size(), media + 1);
      const Record& r = to_media.back();
      EXPECT_EQ(r.bytes, tc.bytes);
      if (tc.goes == Goes::kRtcp) {
        EXPECT_EQ(r.id, kMsgRtcp);
        EXPECT_EQ(r.rtcp, 1);
      } else {
        EXPECT_EQ(r.id, kMsgRtp);
        // The RTP header takes 12 bytes, so the 3-byte and 12-byte cases have no payload and the
        // 40-byte case has one.
        EXPECT_EQ(r.rtp_has_payload, tc.bytes.size() > 12);
      }
      // Media datagrams are delivered on the I/O thread itself, without a change to the plugin's
      // thread.
      EXPECT_EQ(r.thread, "netsdk_trans_io");
    }
    EXPECT_EQ(events_.Count(kMsgTransportStatistic), reports + (tc.report_due ? 1 : 0));
  }

  // The counters hold the accepted datagrams only.
  Quiesce(&log, &peer, port);
  clock_.AdvanceTimeMillis(1001);
  const size_t reports = events_.Count(kMsgTransportStatistic);
  ASSERT_TRUE(peer.SendTo(port, Rtp(40, 3)));
  ASSERT_TRUE(events_.WaitCount(kMsgTransportStatistic, reports + 1));
  const TransportStatistic s = events_.Of(kMsgTransportStatistic).back().stats;
  // Eight cases are accepted, with 60 + 36 + 55 = 151 bytes for signaling, RTCP and RTP, so this
  // report shows 9 packets and 191 bytes. The sent side holds only the hello of 100 bytes.
  EXPECT_EQ(s.trp, accepted_packets + 1);
  EXPECT_EQ(s.trb, accepted_bytes + 40);
  EXPECT_EQ(s.tsp, 1u);
  EXPECT_EQ(s.tsb, 100u);
  // Socket information came once, with the first accepted datagram.
  const auto ready = events_.Events(kNetEventTransportReady);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].event.local_port, port);
  EXPECT_EQ(ready[0].event.server_port, peer.port());
  // The configured sizes are the defaults of TransConfig, 2 MiB and 256 KiB. What the kernel
  // grants depends on the machine, so the actual size is only checked to be positive.
  EXPECT_EQ(ready[0].event.recv_buffer_configured, 2097152);
  EXPECT_EQ(ready[0].event.send_buffer_configured, 262144);
  EXPECT_GT(ready[0].event.recv_buffer_actual, 0);
  EXPECT_GT(ready[0].event.socket_fd, 2);
}

// ---- sending ----

class TransportSendIntegrationTest : public TransportIntegrationBase {};

TEST_F(TransportSendIntegrationTest, WithoutTheIoThreadNothingIsReadUntilTheNextTick) {
  testing::UdpPeer peer;
  Start(true);
  TransConfig config;
  config.enable_io_thread = 0;
  Connect(peer.port(), config);
  ASSERT_NE(socket(), nullptr);
  EXPECT_FALSE(socket()->io_thread_enabled());
  const uint16_t port = Hello(&peer);
  ASSERT_TRUE(peer.SendTo(port, Rtp(40, 7)));
  // With the datagram known to be in the socket, the zero count below means that it was not read,
  // not that it had yet to arrive.
  ASSERT_TRUE(WaitReadable(socket()->fd()));  // waiting in the socket
  PostAndWait(new TransportStatisticMsg);     // a message is no tick
  EXPECT_EQ(media_.Count(kMsgRtp), 0u);
  // 15 ms is the interval given to RegPlugin, so this step causes the tick that reads the socket.
  clock_.AdvanceTimeMillis(15);
  ASSERT_TRUE(media_.WaitCount(kMsgRtp, 1));
  EXPECT_EQ(SeqOf(media_.Of(kMsgRtp)[0].bytes), 7u);
}

// The socket alone, calling back into a recorder.
class RecordingReceiver : public MediaReceiver {
 public:
  void OnReceiveRtpRtcp(rtc::scoped_refptr<avbase::Buffer> buffer) override {
    // Copies the bytes, so a record does not depend on how long the buffer lives.
    received.emplace_back(buffer->data(), buffer->data() + buffer->size());
  }
  void OnSent(int64_t bytes) override { sent.push_back(bytes); }
  void OnTransportEvent(int32_t kind, const std::string&, uint32_t, int32_t, int32_t error) override {
    events.push_back({kind, error});
  }
  void OnSocketInfo(const SocketInfo& info) override { infos.push_back(info); }

  // These have no lock. Without an I/O thread the callbacks run inside the test's own Send and
  // Receive calls; GatedReceiver locks the callbacks it uses from the I/O thread.
  std::vector<std::vector<uint8_t>> received;
  std::vector<int64_t> sent;
  std::vector<std::pair<int32_t, int32_t>> events;
  std::vector<SocketInfo> infos;
};

TEST_F(TransportSendIntegrationTest, PollingSocketSendsAtOnceAndReceivesOnRequest) {
  testing::UdpPeer peer;
  testing::UdpPeer stranger;
  RecordingReceiver receiver;
  SocketTransport transport(&receiver);
  TransConfig config;
  config.enable_io_thread = 0;
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), config, "t", ""), 0);
  EXPECT_EQ(transport.Connect("127.0.0.1", peer.port(), config, "t", ""), -1);  // already open
  rtc::scoped_refptr<avbase::Buffer> out;
  EXPECT_EQ(transport.Receive(&out), -1);  // nothing yet

  avbase::Buffer* buffer = NewBuffer(Rtp(1200, 1));
  // The packet holds its own reference, so after the Release below it can still be used, also for
  // the send after DisConnect.
  TransportPacket packet{buffer, false};
  buffer->Release();
  EXPECT_EQ(transport.Send(packet), 1200);  // what sendto returned
  EXPECT_EQ(transport.Send(TransportPacket{}), -1);
  Datagram d;
  ASSERT_TRUE(peer.Receive(&d));
  EXPECT_EQ(SeqOf(d.bytes), 1u);

  ASSERT_TRUE(stranger.SendTo(d.from_port, Rtp(40, 2)));
  ASSERT_TRUE(peer.SendTo(d.from_port, Rtp(40, 3)));
  ASSERT_TRUE(WaitReadable(transport.fd()));
  int ret;
  // Each call takes at most one datagram: the stranger's gives kDropped and the loop goes on, the
  // peer's gives 0. A -1 also ends the loop and then fails the assertion.
  do {
    ret = transport.Receive(&out);
  } while (ret == SocketTransport::kDropped);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(SeqOf(std::vector<uint8_t>(out->data(), out->data() + out->size())), 3u);
  // The stranger's datagram came first but was not accepted, so socket information is reported
  // once, with the peer's.
  ASSERT_EQ(receiver.infos.size(), 1u);
  EXPECT_EQ(receiver.infos[0].local_port, d.from_port);
  EXPECT_TRUE(receiver.sent.empty());  // the caller counts synchronous sends

  transport.DisConnect("t");
  EXPECT_EQ(transport.fd(), -1);
  EXPECT_EQ(transport.Send(packet), -1);
  EXPECT_EQ(transport.Receive(&out), -1);
}

// Holds the I/O thread in OnReceiveRtpRtcp until opened; notes for each send
// how many datagrams had arrived by then.
class GatedReceiver : public RecordingReceiver {
 public:
  void OnReceiveRtpRtcp(rtc::scoped_refptr<avbase::Buffer>) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before the wait, so WaitReceived can see a datagram whose callback is still held.
    // The wait gives up mu_, which lets the test thread call SetOpen and the Wait methods
    // meanwhile.
    ++received_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void OnSent(int64_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Entry i belongs to the i-th send, so comparing an entry with a bound tells how much reading
    // went before that send.
    received_at_send_.push_back(received_);
    cv_.notify_all();
  }
  bool WaitReceived(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kGuardMs), [&] { return received_ >= n; });
  }
  bool WaitSent(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kGuardMs),
                        [&] { return received_at_send_.size() >= n; });
  }
  // The gate starts open and must be open again before DisConnect: stopping the I/O thread cannot
  // finish while that thread waits in the callback.
  void SetOpen(bool open) {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  std::vector<int> received_at_send() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_at_send_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int received_ = 0;
  std::vector<int> received_at_send_;
};

TEST_F(TransportSendIntegrationTest, AFloodOfIncomingDatagramsDoesNotHoldUpSending) {
  testing::UdpPeer peer;
  GatedReceiver receiver;
  SocketTransport transport(&receiver);
  ASSERT_EQ(transport.Connect("127.0.0.1", peer.port(), TransConfig(), "t", ""), 0);
  avbase::Buffer* buffer = NewBuffer(Rtp(100, 1));
  const TransportPacket packet{buffer, false};
  buffer->Release();
  // With the I/O thread a 0 means queued, not the number of bytes. This first send fills entry 0
  // of received_at_send.
  ASSERT_EQ(transport.Send(packet), 0);
  Datagram d;
  ASSERT_TRUE(peer.Receive(&d));
  const uint16_t port = d.from_port;

  // The I/O thread stops in the first datagram's callback while 500 more
  // wait in its socket and a datagram waits in its send queue.
  receiver.SetOpen(false);
  ASSERT_TRUE(peer.SendTo(port, Rtp(40, 0)));
  ASSERT_TRUE(receiver.WaitReceived(1));
  constexpr int kFlood = 500;
  for (int i = 1; i <= kFlood; ++i) ASSERT_TRUE(peer.SendTo(port, Rtp(40, i)));
  // Queued while the I/O thread is held, so this send must wait for the current round of reading.
  // The held datagram is the first of that round and at most 63 of the flood follow, which gives
  // the bound of 64 below.
  ASSERT_EQ(transport.Send(packet), 0);
  receiver.SetOpen(true);
  ASSERT_TRUE(receiver.WaitSent(2));
  ASSERT_TRUE(peer.Receive(&d));
  // Sent after one round of reading, not after the whole flood.
  EXPECT_LE(receiver.received_at_send()[1], 64);
  // The held datagram and the flood make 501; ending the round early must delay the rest, not lose
  // it.
  ASSERT_TRUE(receiver.WaitReceived(kFlood + 1));
  transport.DisConnect("t");
}

TEST_F(TransportSendIntegrationTest, BufferSizesAreComparedWithTwiceTheRequest) {
  // The kernel reports twice what it grants, and grants no more than
  // net.core.rmem_max / wmem_max: 64 KiB always fits, 1 GiB never does.
  struct Case {
    int32_t requested;
    bool granted;
  };
  for (const Case& tc : {Case{65536, true}, Case{1 << 30, false}}) {
    SCOPED_TRACE(tc.requested);
    testing::NetsdkLogCapture log;
    RecordingReceiver receiver;
    SocketTransport transport(&receiver);
    TransConfig config;
    config.max_receive_cache_size = tc.requested;
    config.max_send_cache_size = tc.requested;
    // Port 9 needs no listener, since the test sends nothing. A refused buffer size is only
    // logged: Connect still returns 0 and no event is raised.
    ASSERT_EQ(transport.Connect("127.0.0.1", 9, config, "t", ""), 0);  // never fails for it
    // Twice 1 << 30 is 2147483648, one more than int32_t can hold, so the product is computed in
    // 64 bits.
    const std::string twice = std::to_string(2 * int64_t{tc.requested});
    EXPECT_EQ(log.Count("socket set recvbuf ok, size=" + twice + " ret=0"), tc.granted ? 1u : 0u);
    EXPECT_EQ(log.Count("socket set sendbuf ok, size=" + twice + " ret=0"), tc.granted ? 1u : 0u);
    EXPECT_EQ(log.Count("socket set recvbuf fail"), tc.granted ? 0u : 1u);
    EXPECT_EQ(log.Count("socket set sendbuf fail"), tc.granted ? 0u : 1u);
    EXPECT_EQ(log.Count("get default recv buf, ret=0"), 1u);
    EXPECT_TRUE(receiver.events.empty());
  }
}

TEST_F(TransportSendIntegrationTest, DisconnectSendsOnlyTheQueuedDisconnectDatagram) {
  testing::NetsdkLogCapture log;
  testing::UdpPeer peer;
  Start(false);
  Connect(peer.port());
  Hello(&peer);
  // Set only after Hello, whose datagram would otherwise stay in the queue. From here the three
  // sends pile up, so DisConnect finds a known queue.
  socket()->HoldFlushForTesting(true);
  Send(Rtp(100, 1));
  Send(Rtp(100, 2), /*disconnect=*/true);
  Send(Rtp(100, 3));
  plugin_->WaitMsgsProcessed();
  EXPECT_EQ(socket()->SendQueueLength(), 3u);
  PostAndWait(new TransportDisConnectMsg);
  EXPECT_EQ(socket(), nullptr);
  Datagram d;
  ASSERT_TRUE(peer.Receive(&d));
  EXPECT_EQ(SeqOf(d.bytes), 2u);
  // The socket is already closed, so nothing more can follow; datagrams 1 and 3 were discarded
  // with the queue.
  EXPECT_FALSE(peer.TryReceive(&d));
  EXPECT_EQ(log.Count("send user's disconnect to server=127.0.0.1:" + std::to_string(peer.port()) +
                      ", total=3, send=1"),
            1u);
}

TEST_F(TransportSendIntegrationTest, SocketChangesGiveANewPortOrANewServer) {
  testing::NetsdkLogCapture log;
  testing::UdpPeer peer;
  testing::UdpPeer second;
  Start(false);
  Connect(peer.port());
  const uint16_t first_port = Hello(&peer);
  // Sending does not raise the ready event; an accepted datagram does. So each stage has its
  // server send one and waits for the event before the next change.
  ASSERT_TRUE(peer.SendTo(first_port, Rtp(40, 1)));
  ASSERT_TRUE(WaitEvents(kNetEventTransportReady, 1));

  // Kind 0: another socket, another local port, the same server.
  SocketChange(0);
  const uint16_t second_port = Hello(&peer);
  EXPECT_NE(second_port, first_port);
  ASSERT_TRUE(peer.SendTo(second_port, Rtp(40, 2)));
  ASSERT_TRUE(media_.WaitCount(kMsgRtp, 2));
  ASSERT_TRUE(WaitEvents(kNetEventTransportReady, 2));

  // Kind 1: the same socket sends to another server, and takes only its datagrams.
  SocketChange(1, second.port());
  // The new server sees the same source port as the old one did, which shows that the socket was
  // kept.
  EXPECT_EQ(Hello(&second), second_port);
  ASSERT_TRUE(peer.SendTo(second_port, Rtp(40, 3)));
  ASSERT_TRUE(log.WaitCount("invalid pkt, expected 127.0.0.1:" + std::to_string(second.port()), 1));
  ASSERT_TRUE(second.SendTo(second_port, Rtp(40, 4)));
  // The three are 1, 2 and 4. Number 3 came from the former server, which is a stranger after the
  // change.
  ASSERT_TRUE(media_.WaitCount(kMsgRtp, 3));
  ASSERT_TRUE(WaitEvents(kNetEventTransportReady, 3));
  const auto ready = events_.Events(kNetEventTransportReady);
  ASSERT_EQ(ready.size(), 3u);
  EXPECT_EQ(ready[0].event.local_port, first_port);
  EXPECT_EQ(ready[1].event.local_port, second_port);
  EXPECT_EQ(ready[2].event.local_port, second_port);
  EXPECT_EQ(ready[2].event.server_port, second.port());
  EXPECT_EQ(SeqOf(media_.Of(kMsgRtp).back().bytes), 4u);
  EXPECT_EQ(log.Count("switch udp port"), 1u);
  EXPECT_EQ(log.Count("udp change remote"), 1u);

  // Kind 2: a new socket for the new server.
  SocketChange(2, peer.port());
  const uint16_t third_port = Hello(&peer);
  EXPECT_NE(third_port, second_port);
}

// The descriptor set of select() ends at 1024 descriptors, so a wait built on it could not handle
// these numbers. The test runs sending, receiving and waking the I/O thread with descriptors
// beyond that.
TEST_F(TransportSendIntegrationTest, WorksWithDescriptorsAbove1100) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr rlim_t kNeed = 1200;
  if (saved.rlim_cur < kNeed) {
    // Only the soft limit is raised, which needs no privilege up to the hard limit. 1200 leaves
    // room for the sockets above the fillers.
    rlimit raised = saved;
    raised.rlim_cur = kNeed;
    if (saved.rlim_max < kNeed || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      GTEST_SKIP() << "hard descriptor limit " << saved.rlim_max << " is below " << kNeed;
    }
  }
  std::vector<int> fillers;
  const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  fillers.push_back(base);
  while (fillers.back() <= 1100) {
    // F_DUPFD_CLOEXEC with 0 takes the lowest free descriptor, so the loop fills the gaps too, and
    // a socket opened afterwards gets a number above 1100.
    const int fd = fcntl(base, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
  }
  {
    testing::UdpPeer peer;
    Start(false);
    Connect(peer.port());
    ASSERT_NE(socket(), nullptr);
    EXPECT_GT(socket()->fd(), 1100);
    const uint16_t port = Hello(&peer);
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(peer.SendTo(port, Rtp(40, i)));
    ASSERT_TRUE(media_.WaitCount(kMsgRtp, 3));
    Send(Rtp(100, 9));
    Datagram d;
    ASSERT_TRUE(peer.Receive(&d));
    EXPECT_EQ(SeqOf(d.bytes), 9u);
    // The plugin is removed inside this block, while the fillers are still open, so its
    // descriptors are closed before the old limit comes back. TearDown then finds plugin_ null.
    Dispatcher::Instance().UnregPlugin(plugin_.get());
    plugin_.reset();
  }
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

// ---- polling ----

class TransportPollingIntegrationTest : public TransportIntegrationBase {};

// Shares the transport's timed thread, as the QoS plugin does, and notes at
// each of its ticks how many foreign datagrams the transport had dropped.
class TickProbe : public Plugin {
 public:
  explicit TickProbe(const std::atomic<uint64_t>* dropped) : dropped_(dropped) {
    SetName("TickProbe");
  }
  // Leaves the shared thread before the members go, so no tick can reach a destroyed probe.
  ~TickProbe() override { Dispatcher::Instance().UnregPlugin(this); }
  void OnTime() override {
    std::lock_guard<std::mutex> lock(mu_);
    dropped_at_tick_.push_back(dropped_->load());
    cv_.notify_all();
  }
  bool WaitTicks(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kGuardMs),
                        [&] { return dropped_at_tick_.size() >= n; });
  }
  std::vector<uint64_t> dropped_at_tick() {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_at_tick_;
  }

 private:
  // Points into the flood, which must outlive the probe; the test declares the flood first for
  // that.
  const std::atomic<uint64_t>* const dropped_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> dropped_at_tick_;
};

// A flood from a foreign address that never runs dry: each datagram the
// transport drops (it warns of each) is followed at once by another, until
// `limit` were sent.
class EndlessFlood {
 public:
  EndlessFlood(uint16_t to_port, uint64_t limit)
      : to_port_(to_port), limit_(limit), previous_level_(NetsdkLogger::Instance().min_level()) {
    // The flood makes itself the sink of the one shared logger to learn of each drop. The former
    // level was read in the initializer list, before this call changes it, and the destructor puts
    // it back.
    NetsdkLogger::Instance().SetLogParam(this, &EndlessFlood::Sink, kNetsdkLogWarn, false);
  }
  ~EndlessFlood() { NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, previous_level_, true); }

  // `depth` datagrams waiting at any time.
  void Start(int depth) {
    // Each drop sends exactly one replacement, so the number waiting stays at `depth` until the
    // limit is reached.
    for (int i = 0; i < depth; ++i) Send();
  }
  uint64_t sent() const { return sent_.load(); }

  std::atomic<uint64_t> dropped{0};

 private:
  void Send() {
    stranger_.SendTo(to_port_, Rtp(40, static_cast<uint32_t>(sent_.fetch_add(1))));
  }
  // Runs on the thread that logs, in the middle of the transport's reading round. The replacement
  // is therefore in the socket before the next read, and the reader does not find it empty.
  static int Sink(void* user, int32_t, const char* text) {
    auto* self = static_cast<EndlessFlood*>(user);
    if (std::strstr(text, "invalid pkt") == nullptr) return 0;
    self->dropped.fetch_add(1);
    // The limit ends the flood even for a reader that goes on as long as there is data, so the
    // test then fails instead of hanging.
    if (self->sent_.load() < self->limit_) self->Send();
    return 0;
  }

  testing::UdpPeer stranger_;
  const uint16_t to_port_;
  const uint64_t limit_;
  const int32_t previous_level_;
  std::atomic<uint64_t> sent_{0};
};

TEST_F(TransportPollingIntegrationTest, AForeignFloodLeavesTheSharedThreadItsTicks) {
  testing::UdpPeer peer;
  Start(true);
  TransConfig config;
  config.enable_io_thread = 0;
  Connect(peer.port(), config);
  const uint16_t port = Hello(&peer);
  // Only a reader that never stops reaches the limit.
  constexpr uint64_t kLimit = 5000;
  EndlessFlood flood(port, kLimit);
  // Registered after the transport: its tick follows the transport's in each pass.
  TickProbe probe(&flood.dropped);
  // The same thread name as in Start puts the probe on the transport's thread; with another name
  // its ticks would say nothing about that thread being held up.
  ASSERT_EQ(Dispatcher::Instance().RegPlugin(&probe, "trans_test", kPluginTimedThread, 15), 0);
  flood.Start(8);
  ASSERT_TRUE(WaitReadable(socket()->fd()));
  constexpr size_t kTicks = 5;
  for (size_t tick = 1; tick <= kTicks; ++tick) {
    clock_.AdvanceTimeMillis(15);
    // Waiting for each tick before the next step keeps two steps from merging into one tick.
    ASSERT_TRUE(probe.WaitTicks(tick));
  }
  // The counter is cumulative, so the entries should read 64, 128, 192, 256 and 320; the loop
  // compares the differences.
  const std::vector<uint64_t> dropped = probe.dropped_at_tick();
  uint64_t before = 0;
  for (size_t i = 0; i < kTicks; ++i) {
    // A round's worth per tick while the flood goes on.
    EXPECT_EQ(dropped[i] - before, static_cast<uint64_t>(SocketTransport::kMaxReceivesPerRound))
        << "tick " << i + 1;
    before = dropped[i];
  }
  // Five ticks drop 320 datagrams, which with the 8 waiting makes 328 sent.
  EXPECT_LT(flood.sent(), kLimit);
}

// ---- counting ----

class TransportCountIntegrationTest : public TransportIntegrationBase {};

TEST_F(TransportCountIntegrationTest, TenThousandDatagramsArriveInOrderAndAreCounted) {
  testing::NetsdkLogCapture log;
  testing::UdpPeer peer;
  Start(false);
  Connect(peer.port());
  constexpr uint32_t kTotal = 10000;
  constexpr uint32_t kBurst = 50;
  constexpr size_t kSize = 1200;
  uint16_t local_port = 0;
  uint32_t next_expected = 0;
  // Each burst is read back before the next one is sent. That keeps at most 50 x 1200 = 60000
  // bytes on the way, since UDP would silently drop what overflows the peer's receive buffer.
  for (uint32_t seq = 0; seq < kTotal; seq += kBurst) {
    for (uint32_t i = seq; i < seq + kBurst; ++i) Send(Rtp(kSize, i));
    for (uint32_t i = 0; i < kBurst; ++i) {
      Datagram d;
      ASSERT_TRUE(peer.Receive(&d)) << "after " << next_expected;
      ASSERT_EQ(d.bytes.size(), kSize);
      ASSERT_EQ(SeqOf(d.bytes), next_expected);
      local_port = d.from_port;
      ++next_expected;
    }
  }
  // The I/O thread reads what comes next only after it has counted every send.
  Quiesce(&log, &peer, local_port);
  // The clock stood still during the sends, so no report fell due between the first send and this
  // step.
  clock_.AdvanceTimeMillis(1001);
  ASSERT_TRUE(peer.SendTo(local_port, Rtp(40, 1)));  // its report is due
  ASSERT_TRUE(events_.WaitCount(kMsgTransportStatistic, 2));
  const TransportStatistic s = events_.Of(kMsgTransportStatistic).back().stats;
  EXPECT_EQ(s.tsp, kTotal);
  EXPECT_EQ(s.tsb, uint64_t{kTotal} * kSize);
  EXPECT_EQ(s.tsf, 0u);
  EXPECT_EQ(s.trp, 1u);
  EXPECT_EQ(s.trb, 40u);
  EXPECT_EQ(s.time_ms, static_cast<uint64_t>(kStart + 1001));
  // The first send made the first report; the answer this one.
  EXPECT_EQ(events_.Count(kMsgTransportStatistic), 2u);
  // The first report took the first packet with it, so this period holds the other 9999 while the
  // total stays 10000.
  EXPECT_EQ(s.psp, kTotal - 1);
}

// ---- statistics, silence, errors ----

class TransportStatsIntegrationTest : public TransportIntegrationBase {};

TEST_F(TransportStatsIntegrationTest, TransStatsLineReadsAsFixed) {
  testing::NetsdkLogCapture log(kNetsdkLogInfo);
  testing::UdpPeer peer;
  Start(true);
  TransConfig config;
  config.enable_io_thread = 0;
  Connect(peer.port(), config);
  Send(Rtp(1200, 1));  // reported at once: the first report is always due
  Send(Rtp(1200, 2));
  Send(Bytes(70000, 0x80, 96));  // too long for UDP: a send failure
  plugin_->WaitMsgsProcessed();
  Datagram d;
  ASSERT_TRUE(peer.Receive(&d));
  ASSERT_TRUE(peer.SendTo(d.from_port, Bytes(20, 0x81, 200)));
  // The answer must be in the socket before the clock moves, or the tick would make the report
  // without it and show rp=0.
  ASSERT_TRUE(WaitReadable(socket()->fd()));
  clock_.AdvanceTimeMillis(1001);
  ASSERT_TRUE(events_.WaitCount(kMsgTransportStatistic, 2));
  const auto lines = log.Matching("trans_stats:");
  // The first send is reported alone. The second period holds the other good send, the failed one
  // and the 20-byte answer, so the totals are 2 packets and 2400 bytes sent, 1 failure and 1
  // packet received.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(
                            "] trans_stats:period[sp=1 sb=1200 sf=0, rp=0 rb=0], total[sp=1 "
                            "sb=1200 sf=0, rp=0 rb=0]"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(
                            "] trans_stats:period[sp=1 sb=1200 sf=1, rp=1 rb=20], total[sp=2 "
                            "sb=2400 sf=1, rp=1 rb=20]"));
  const auto reports = events_.Of(kMsgTransportStatistic);
  EXPECT_EQ(reports[1].stats.time_ms, static_cast<uint64_t>(kStart + 1001));
}

// Moves the fake clock past one statistics interval and waits for its report.
void NextReport(rtc::FakeClock* clock, testing::MsgRecorder* events, size_t* reports) {
  // One step makes one report. The caller keeps `reports` as the running total, starting from 1
  // for the hello's, and waiting for it before the next step keeps reports from running together.
  clock->AdvanceTimeMillis(1001);
  ++*reports;
  ASSERT_TRUE(events->WaitCount(kMsgTransportStatistic, *reports));
}

TEST_F(TransportStatsIntegrationTest, SilenceIsReportedEveryFiveSecondsAndWhenItEnds) {
  testing::NetsdkLogCapture log;
  testing::UdpPeer peer;
  Start(true);
  Connect(peer.port());
  const uint16_t port = Hello(&peer);
  size_t reports = 1;
  ASSERT_TRUE(events_.WaitCount(kMsgTransportStatistic, reports));
  ASSERT_TRUE(peer.SendTo(port, Rtp(40, 1)));  // answers once
  // The answer has to be counted before the clock moves, so that it falls into the next report's
  // period and the silence starts after it.
  Quiesce(&log, &peer, port);
  NextReport(&clock_, &events_, &reports);  // the answer's period
  std::vector<int> silent_reports_with_event;
  for (int silent = 1; silent <= 16; ++silent) {
    // The event is looked for as soon as the report has arrived, so this also relies on the event
    // being posted before its report.
    const size_t before = events_.Count(kMsgTransportNotRecvData);
    NextReport(&clock_, &events_, &reports);
    if (events_.Count(kMsgTransportNotRecvData) > before) silent_reports_with_event.push_back(silent);
  }
  EXPECT_THAT(silent_reports_with_event, ElementsAre(5, 10, 15));
  ASSERT_TRUE(peer.SendTo(port, Rtp(40, 2)));
  Quiesce(&log, &peer, port);
  NextReport(&clock_, &events_, &reports);
  std::vector<uint64_t> gaps;
  for (const Record& r : events_.Of(kMsgTransportNotRecvData)) gaps.push_back(r.nrpd);
  // The gap counts 1000 ms for each silent report, not the 1001 ms the clock moves: 5, 10 and 15
  // reports, then 16 when the datagram ends the silence.
  EXPECT_THAT(gaps, ElementsAre(5000, 10000, 15000, 16000));
  NextReport(&clock_, &events_, &reports);
  EXPECT_EQ(events_.Count(kMsgTransportNotRecvData), 4u);
}

TEST_F(TransportStatsIntegrationTest, APeerThatNeverSendsRaisesNoSilenceEvent) {
  testing::UdpPeer peer;
  Start(true);
  Connect(peer.port());
  Hello(&peer);
  size_t reports = 1;
  ASSERT_TRUE(events_.WaitCount(kMsgTransportStatistic, reports));
  // The same 16 silent periods raise three events in the test above. Here nothing was ever
  // received, so no silence begins.
  for (int i = 0; i < 16; ++i) NextReport(&clock_, &events_, &reports);
  EXPECT_EQ(events_.Count(kMsgTransportNotRecvData), 0u);
}

TEST_F(TransportStatsIntegrationTest, SocketReportsSendAndReceiveErrorsOncePer5000Ms) {
  testing::NetsdkLogCapture log;
  testing::UdpPeer peer;
  Start(true);
  TransConfig config;
  config.enable_io_thread = 0;
  Connect(peer.port(), config);
  const uint16_t port = Hello(&peer);
  (void)port;

  // A receive error: an ICMP port-unreachable for a datagram sent to a
  // closed port, delivered as an error once IP_RECVERR is on.
  int closed_port;
  {
    testing::UdpPeer gone;
    // The system picked this port for `gone`, and leaving the block closes it, so the number is
    // valid but has no listener.
    closed_port = gone.port();
  }
  const int on = 1;
  ASSERT_EQ(setsockopt(socket()->fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
  // Kind 1 keeps the socket and with it the option just set; a new socket would not have it.
  SocketChange(1, static_cast<uint16_t>(closed_port));
  Send(Rtp(100, 1));
  plugin_->WaitMsgsProcessed();
  ASSERT_TRUE(WaitReadable(socket()->fd(), 0));  // POLLERR
  clock_.AdvanceTimeMillis(15);
  ASSERT_TRUE(log.WaitCount("recv fail", 1));
  // 111 is ECONNREFUSED on Linux, and the 90 below is EMSGSIZE.
  EXPECT_THAT(log.Matching("recv fail")[0], HasSubstr("errno=111"));

  // Send errors within 5000 ms of it: counted, neither logged nor raised.
  const auto too_long = Bytes(70000, 0x80, 96);
  // The sends fall 1000, 4000 and 4900 ms after the receive error. Send and receive errors share
  // one limit, so they stay silent.
  for (int64_t step : {1000, 3000, 900}) {
    clock_.AdvanceTimeMillis(step);
    Send(too_long);
    plugin_->WaitMsgsProcessed();
  }
  EXPECT_EQ(log.Count("send fail"), 0u);
  clock_.AdvanceTimeMillis(101);  // 5001 ms after the receive error
  Send(too_long);
  plugin_->WaitMsgsProcessed();
  EXPECT_EQ(log.Count("send fail"), 1u);
  EXPECT_THAT(log.Matching("send fail")[0], HasSubstr("size=70000 sent=-1 errno=90"));
  // One millisecond short of 5000 since the last reported error, so this one is only counted.
  clock_.AdvanceTimeMillis(4999);
  Send(too_long);
  plugin_->WaitMsgsProcessed();
  EXPECT_EQ(log.Count("send fail"), 1u);

  const auto errors = events_.Events(kNetEventTransportError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].event.error_number, 111);
  EXPECT_EQ(errors[1].event.error_number, 90);
  clock_.AdvanceTimeMillis(1001);
  ASSERT_TRUE(events_.WaitUntil([](const std::vector<Record>& records) {
    return std::any_of(records.begin(), records.end(), [](const Record& r) {
      // Three failures before the reported one, that one and one after it make 5: the limit holds
      // back logs and events but not the count.
      return r.id == kMsgTransportStatistic && r.stats.tsf == 5;
    });
  }));
}

TEST_F(TransportStatsIntegrationTest, ADatagramLongerThanTheBufferIsCountedAndDropped) {
  testing::NetsdkLogCapture log;
  testing::UdpPeer peer;
  Start(false);
  Connect(peer.port());
  const uint16_t port = Hello(&peer);
  ASSERT_TRUE(peer.SendTo(port, Rtp(6000, 1)));
  ASSERT_TRUE(peer.SendTo(port, Rtp(6000, 2)));
  ASSERT_TRUE(peer.SendTo(port, Rtp(4096, 3)));  // exactly fits
  // The datagram that fits was sent last, so its arrival means the two longer ones have been dealt
  // with and the counts below are final.
  ASSERT_TRUE(media_.WaitCount(kMsgRtp, 1));
  const auto rtp = media_.Of(kMsgRtp);
  ASSERT_EQ(rtp.size(), 1u);
  EXPECT_EQ(SeqOf(rtp[0].bytes), 3u);
  EXPECT_EQ(rtp[0].bytes.size(), 4096u);
  EXPECT_EQ(socket()->truncated_count(), 2u);
  EXPECT_EQ(log.Count("recv truncated"), 1u);  // once per 5000 ms
}

}  // namespace
}  // namespace mirel
