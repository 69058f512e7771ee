#pragma once
// The network SDK's signaling plugin: hosts the signaling client on the
// engine's signaling thread, turns engine messages into client calls and
// client callbacks into result messages for the engine, hands outgoing
// packets to the transport, and counts what signaling sends, gets
// acknowledged, resends and receives.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/plugin.h"
#include "realtime/signaling/vorn_signaling.h"

namespace mirel {

class SignalingPlugin : public Plugin, public SignalingBaseCallback {
 public:
  // Timer period of the plugin on its thread.
  static constexpr int64_t kTickMs = 50;
  // A statistics report follows a counter change this long after the last.
  static constexpr int64_t kStatsIntervalMs = 5001;

  explicit SignalingPlugin(uint32_t signaling_mode);
  ~SignalingPlugin() override;

  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;

  void SetTransportAddr(const PluginAddr& addr) { transport_addr_ = addr; }
  const PluginAddr& transport_addr() const { return transport_addr_; }
  VornSignaling* client() const { return client_.get(); }

  // SignalingBaseCallback.
  void OnSubscribeResult(const StreamParam& param, int32_t code, const std::vector<RtpHeaderExtension>& audio_exts,
                         const std::vector<RtpHeaderExtension>& video_exts, const std::string& trace_id,
                         const SignalCommonStatus& status) override;
  void OnSubscribeUpdate(const StreamParam& param, int32_t code, const std::string& trace_id,
                         const SignalCommonStatus& status) override;
  void OnUnsubscribe(const std::string& url, int32_t code, const std::string& trace_id,
                     const SignalCommonStatus& status) override;
  void OnPublishResult(const StreamParam& param, int32_t code, const std::vector<RtpHeaderExtension>& audio_exts,
                       const std::vector<RtpHeaderExtension>& video_exts, const std::string& trace_id,
                       const SignalCommonStatus& status) override;
  void OnPublishUpdate(const StreamParam& param, int32_t code, const std::string& trace_id,
                       const SignalCommonStatus& status) override;
  void OnUnpublish(const std::string& url, int32_t code, const std::string& trace_id,
                   const SignalCommonStatus& status) override;
  void OnMessage(const std::string& url, uint32_t code, const uint8_t* data, int64_t size, int64_t param1,
                 int64_t param2, const std::string& text) override;
  int OnSendByteData(rtc::scoped_refptr<avbase::Buffer> packet, bool create_connect) override;
  void OnReceiveRtpRtcp() override;
  void OnQosMessage(const std::string& url, int32_t code, rtc::scoped_refptr<QosMsgParamBase> record) override;
  void OnFirstTempResponse() override;
  void OnMobilityResult(const std::string& domain, const std::string& session_id, const std::string& nonce,
                        const SignalCommonStatus& status) override;
  void OnSlbIpChange(const std::string& ip, int32_t port) override;
  void OnAckedSn(int32_t sn) override;
  void OnResend() override;

  // Totals of the four counters: sc, ac, rtc, rc.
  SignalingStatistic Totals() const;

 private:
  struct Counter {
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> reported{0};
    void Reset() {
      total.store(0);
      reported.store(0);
    }
  };

  void Reset();
  void CheckStatistics();

  std::unique_ptr<VornSignaling> client_;
  PluginAddr transport_addr_;
  Counter sc_;
  Counter ac_;
  Counter rtc_;
  Counter rc_;
  int64_t last_stats_ms_ = 0;
  int32_t highest_acked_ = -1;
};

// The "sig_stats:" log text of a report.
std::string SignalingStatsText(const SignalingStatistic& s);

}  // namespace mirel
