#pragma once
// The codec of the signaling messages: builds the RTCP APP packet of an
// outgoing message record and decodes a received packet into a message
// record handed to a handler (request, final response, temporary response,
// or the server's IP-switch notice).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/signaling/rtcp_app_packet.h"
#include "realtime/signaling/rtcp_app_records.h"

namespace mirel {
namespace vorn {

class TeskRtcpAppInterface {
 public:
  class TeskRtcpAppHandlerInterface {
   public:
    virtual ~TeskRtcpAppHandlerInterface() = default;
    virtual void OnRequest(const RtcpAppMessage& message) = 0;        // kind 0
    virtual void OnFinalResponse(const RtcpAppMessage& message) = 0;  // kind 1
    virtual void OnTempResponse(const RtcpAppMessage& message) = 0;   // kind 2
    virtual void OnMobility(const std::string& nonce) = 0;
  };

  virtual ~TeskRtcpAppInterface() = default;
  virtual void RegisterHandler(TeskRtcpAppHandlerInterface* handler) = 0;
  virtual void UnregisterHandler() = 0;
  // Decodes one received packet and hands it to the handler; true when the
  // packet was taken.
  virtual bool ReceiveData(const uint8_t* data, size_t length) = 0;
  // Builds the packet of `message` with header `version` into `out`; returns
  // its length, or 0 (nothing copied) when it does not fit `capacity` or
  // cannot be built.
  virtual size_t BuildMessage(const RtcpAppOutMessage& message, uint8_t* out, size_t capacity,
                              uint8_t version) = 0;
  virtual uint32_t GetSsrc() const = 0;
  virtual uint32_t GetAttribute() const = 0;
  // Overwrites the message id of a built packet (bytes 14-15) when it is at
  // least 16 bytes long.
  virtual void SetMessageId(uint8_t* packet, size_t length, uint16_t msg_id) = 0;
};

// The client's SSRC from a 64-bit seed: one xorshift* step, scaled to
// 1..4294967295.
uint32_t RtcpAppSsrcFromSeed(uint64_t seed);

// Turns a TLV message into an APP packet with the codec's SSRC; the packet
// buffer is reused for every packet.
class TeskRtcpAppWriter {
 public:
  explicit TeskRtcpAppWriter(uint32_t ssrc);
  // The packet of `type` around `tlv` (padded with 0xFF to a multiple of 4);
  // false when it is too long for an APP packet.
  bool Write(uint32_t type, const Bytes& tlv);
  const Bytes& packet() const { return packet_; }

 private:
  uint32_t ssrc_;
  tiny_lynx::webrtc::rtcp::App app_;
  Bytes data_;
  Bytes packet_;
};

// Decodes the TLV message of a received APP packet into the record of its
// type; false when no reader of that type accepts the packet's kind.
class TeskRtcpAppReader {
 public:
  static bool Read(const tiny_lynx::webrtc::rtcp::App& app, RtcpAppMessage* out);
};

class TeskRtcpApp : public TeskRtcpAppInterface {
 public:
  // The SSRC is drawn from the network SDK's monotonic clock (a test clock
  // when one is installed).
  TeskRtcpApp();
  ~TeskRtcpApp() override;
  TeskRtcpApp(const TeskRtcpApp&) = delete;
  TeskRtcpApp& operator=(const TeskRtcpApp&) = delete;

  void RegisterHandler(TeskRtcpAppHandlerInterface* handler) override;
  void UnregisterHandler() override;
  bool ReceiveData(const uint8_t* data, size_t length) override;
  size_t BuildMessage(const RtcpAppOutMessage& message, uint8_t* out, size_t capacity,
                      uint8_t version) override;
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetAttribute() const override { return attribute_; }
  void SetMessageId(uint8_t* packet, size_t length, uint16_t msg_id) override;

 private:
  template <class F>
  void WithHandler(F f);

  // Guards the handler; held while the handler runs.
  std::recursive_mutex mu_;
  // Guards the writer alone, so building a packet takes no lock that a
  // handler's callee may hold while waiting for the handler lock.
  std::mutex writer_mu_;
  TeskRtcpAppHandlerInterface* handler_ = nullptr;
  const uint32_t ssrc_;
  const uint32_t attribute_ = 0;
  TeskRtcpAppWriter writer_;
};

// Writes the items of an outgoing record by its type and kind; writes none
// when the record is missing or not of the type's class.
void WriteRtcpAppItems(const RtcpAppOutMessage& message, TLVWriter* w);

}  // namespace vorn
}  // namespace mirel
