#pragma once
// The network SDK's UDP transport: a non-blocking IPv4 socket that sends to
// and receives from one remote address, usually served by its own I/O thread
// "netsdk_trans_io" woken through an IOBreaker, and calling back through a
// MediaReceiver.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/media/buffer.h"
#include "foundation/rtc_base/scoped_refptr.h"
#include "realtime/sdk/common/netsdk_records.h"
#include "realtime/transport/io_breaker.h"

struct sockaddr_in;

namespace mirel {

// Kinds of OnTransportEvent.
enum TransportEventKind : int32_t {
  kTransportSetupFailed = 0,
  kTransportSocketReady = 1,
  kTransportIoError = 2,
  kTransportReload = 3,
};

// What the socket tells once per connect or address change, on the first
// datagram it accepts.
struct SocketInfo {
  int32_t kind = kTransportSocketReady;
  std::string server_ip;
  uint32_t server_port = 0;
  int32_t local_port = 0;
  int32_t error_number = 0;
  int32_t recv_cache_configured = 0;
  int32_t recv_buffer_actual = 0;
  int32_t recv_buffer_default = 0;
  int32_t send_cache_configured = 0;
  int32_t send_buffer_actual = 0;
  int32_t send_buffer_default = 0;
  int32_t socket_fd = -1;
};

// How a transport calls back: on its I/O thread when it has one, otherwise
// on the thread that calls Send and Receive.
class MediaReceiver {
 public:
  virtual ~MediaReceiver() = default;
  virtual void OnReceiveRtpRtcp(rtc::scoped_refptr<avbase::Buffer> buffer) = 0;
  // Bytes sent, or 0 for a datagram not (wholly) sent.
  virtual void OnSent(int64_t bytes) = 0;
  virtual void OnTransportEvent(int32_t kind, const std::string& server_ip, uint32_t server_port,
                                int32_t local_port, int32_t error_number) = 0;
  virtual void OnSocketInfo(const SocketInfo& info) = 0;
};

// One datagram to send; a disconnect datagram is still sent at shutdown.
struct TransportPacket {
  rtc::scoped_refptr<avbase::Buffer> buffer;
  bool disconnect = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual int Connect(const std::string& server_ip, uint32_t server_port, const TransConfig& config,
                      const std::string& tag, const std::string& url) = 0;
  virtual int64_t Send(const TransportPacket& packet) = 0;
  virtual int Receive(rtc::scoped_refptr<avbase::Buffer>* out) = 0;
  virtual void DisConnect(const std::string& tag) = 0;
};

class SocketTransport : public Transport {
 public:
  // Receive results besides 0 (a datagram) and -1 (nothing, or an error).
  static constexpr int kDropped = -3;  // from another address, or cut: go on
  // Datagrams read (dropped ones too) before a reader turns to its other
  // work: a flood of incoming datagrams cannot hold up the reading thread.
  static constexpr int kMaxReceivesPerRound = 64;

  explicit SocketTransport(MediaReceiver* receiver);
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  // Opens the socket for `server_ip`:`server_port` and, when the
  // configuration asks for it, starts the I/O thread: 0, or -1 (already open,
  // or set-up failed; the failure is reported as event kind 0).
  int Connect(const std::string& server_ip, uint32_t server_port, const TransConfig& config,
              const std::string& tag, const std::string& url) override;
  // With the I/O thread: queues the datagram and wakes the thread (0).
  // Without: sends at once and returns what sendto returned (0 without a
  // usable remote address). -1 when closed or for an empty packet.
  int64_t Send(const TransportPacket& packet) override;
  // Without the I/O thread: one datagram into `out` (0), kDropped, or -1.
  int Receive(rtc::scoped_refptr<avbase::Buffer>* out) override;
  // Stops the I/O thread (it sends the queued disconnect datagrams first),
  // closes the socket and returns to the defaults.
  void DisConnect(const std::string& tag) override;
  // Sends to another address from the same socket; socket information is
  // reported again on the next accepted datagram.
  void ChangeRemoteAddr(const std::string& ip, uint32_t port);

  int transport_type() const { return 0; }
  bool io_thread_enabled() const { return io_thread_enabled_; }
  int fd() const { return fd_; }
  int32_t local_port() const { return local_port_.load(); }
  // Datagrams longer than the receive buffer, dropped.
  uint64_t truncated_count() const { return truncated_.load(); }
  size_t SendQueueLength();

  // While held, the I/O thread leaves its send queue alone (DisConnect still
  // sends the queued disconnect datagrams).
  void HoldFlushForTesting(bool hold) { flush_held_.store(hold); }

 private:
  int SocketInit(const std::string& tag);
  void CloseSocket();
  // Under addr_mu_: stores the remote address and its parsed form.
  void SetRemoteLocked(const std::string& ip, uint32_t port);
  bool RemoteAddr(sockaddr_in* addr, std::string* ip, uint32_t* port);
  // sendto to `to`; reports errors (rate-limited) with `port`.
  int64_t SendTo(const avbase::Buffer& buffer, const sockaddr_in& to, uint32_t port);
  // sendto to the remote address; nothing (0) without one.
  int64_t SendToRemote(const avbase::Buffer& buffer);
  // One recvmsg: 0 with a datagram in `out`, kDropped, or -1.
  int ReceiveOne(rtc::scoped_refptr<avbase::Buffer>* out);
  bool CheckPacketSource(const sockaddr_in& from);
  void ReportSocketInfo();
  // True at most once per 5000 ms: send and receive errors share it.
  bool ErrorReportDue();

  void IoThread();
  void FlushSendQueue();
  void SendUsersDisconnectSignal();

  MediaReceiver* const receiver_;
  TransConfig config_;
  std::string tag_;
  int32_t default_recv_buffer_ = -1;
  int32_t default_send_buffer_ = -1;
  int fd_ = -1;
  bool io_thread_enabled_ = false;

  std::mutex addr_mu_;
  uint32_t remote_port_ = 0;  // guarded by addr_mu_
  std::string remote_ip_;     // guarded by addr_mu_
  // remote_ip_ parsed, when it is an IPv4 address and the port is below 65536.
  uint32_t remote_addr_ = 0;  // guarded by addr_mu_, network order
  bool remote_valid_ = false;  // guarded by addr_mu_

  std::unique_ptr<uint8_t[]> recv_buffer_;
  size_t recv_buffer_size_ = 0;
  std::atomic<bool> info_reported_{false};
  std::atomic<int32_t> local_port_{0};
  std::atomic<int64_t> last_error_report_ms_;
  std::atomic<int64_t> last_truncation_log_ms_;
  std::atomic<uint64_t> truncated_{0};

  std::thread io_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> flush_held_{false};
  IOBreaker breaker_;

  std::mutex send_mu_;
  std::vector<TransportPacket> send_queue_;  // guarded by send_mu_
  std::vector<TransportPacket> sending_;     // the I/O thread's batch
};

}  // namespace mirel
