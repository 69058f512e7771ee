#pragma once
// The network SDK's transport plugin: owns the UDP socket, sorts received
// datagrams to signaling (RTCP APP) and to the media side (other RTCP, RTP),
// sends what it is given, keeps traffic counters, notices when nothing is
// received, and reports transport events to its event address.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/plugin.h"
#include "realtime/sdk/common/plugin_interfaces.h"
#include "realtime/transport/socket_transport.h"

namespace mirel {

class TransportPlugin : public TransportPluginBase, public MediaReceiver {
 public:
  static constexpr uint32_t kNoDataStepMs = 5000;

  TransportPlugin();
  ~TransportPlugin() override;

  void OnProcessMsg(Msg* msg) override;
  // Without the I/O thread reads what the socket holds, at most
  // SocketTransport::kMaxReceivesPerRound datagrams; then reports statistics
  // when due.
  void OnTime() override;

  void SetMediaDataProcessor(const PluginAddr& addr) override;
  void SetSignalingProcessor(const PluginAddr& addr) override;

  // MediaReceiver: on the I/O thread when there is one, else on the plugin's.
  void OnReceiveRtpRtcp(rtc::scoped_refptr<avbase::Buffer> buffer) override;
  void OnSent(int64_t bytes) override;
  void OnTransportEvent(int32_t kind, const std::string& server_ip, uint32_t server_port,
                        int32_t local_port, int32_t error_number) override;
  void OnSocketInfo(const SocketInfo& info) override;

  // The socket, for tests on the plugin's thread; null when there is none.
  SocketTransport* socket() const { return socket_.get(); }

 private:
  int Connect(uint32_t dst_type, const std::string& ip, uint32_t port, const std::string& url,
              const std::string& tag, const TransConfig& config, bool reset_stats);
  void DeleteSocket(const std::string& tag);
  void ResetEventState();
  void ResetCounters();
  void CountReceived(uint32_t bytes);
  void StatisticInfo(bool to_signaling);
  void PostNoData(uint64_t duration_ms);
  void SendTransportMsg(int32_t kind, int32_t transport_type, const std::string& ip, uint32_t port,
                        int32_t local_port, int32_t error_number, const SocketInfo* info);

  std::unique_ptr<SocketTransport> socket_;
  // Whether socket_ is set, for the I/O thread (socket_ changes only while
  // no I/O thread runs).
  std::atomic<bool> has_socket_{false};
  PluginAddr signaling_addr_;
  PluginAddr media_addr_;

  std::atomic<uint64_t> recv_bytes_{0};
  std::atomic<uint64_t> last_recv_bytes_{0};
  std::atomic<uint64_t> sent_bytes_{0};
  std::atomic<uint64_t> last_sent_bytes_{0};
  std::atomic<uint64_t> recv_packets_{0};
  std::atomic<uint64_t> last_recv_packets_{0};
  std::atomic<uint64_t> sent_packets_{0};
  std::atomic<uint64_t> last_sent_packets_{0};
  std::atomic<uint64_t> send_failures_{0};
  std::atomic<uint64_t> last_send_failures_{0};
  std::atomic<int64_t> last_report_ms_{0};

  uint32_t dst_type_ = 0;
  std::string server_ip_;
  uint32_t server_port_ = 0;
  std::string url_;
  std::string tag_;  // of the latest connect, for event records
  TransConfig config_;

  std::mutex error_mu_;
  int64_t last_error_event_ms_ = 0;  // guarded by error_mu_
  int32_t last_error_number_ = 0;    // guarded by error_mu_

  std::atomic<uint64_t> no_data_ms_{0};
  std::atomic<uint32_t> no_data_threshold_ms_{kNoDataStepMs};
};

}  // namespace mirel
