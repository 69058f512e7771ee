#pragma once
// Signaling datagrams: RTCP APP packets (type 204) whose data is a TLV
// message, with plain (version 2) or reliable (version 3) framing, the
// acknowledgement packet (subtype 30) and the IP-switch notice (subtype 13).
#include <cstdint>
#include <string>
#include <vector>

#include "tools/rt-test-server/bytes.h"

namespace rtts {

enum MsgType : uint8_t {
  kCon = 0, kPub = 1, kSub = 2, kPubu = 3, kSubu = 4, kStop = 5, kDisc = 6, kHebt = 7,
  kMtud = 8, kMtue = 9, kCtrl = 10, kNoti = 11, kIpSwitch = 13, kNwrf = 14, kAck = 30,
};
enum MsgKind : uint8_t { kRequest = 0, kFinal = 1, kTemp = 2, kFinalAck = 3 };

// "CON", "PUB", ...; "UNKNOWN" past the table.
const char* TypeName(uint8_t type);
// The 4 name bytes of a type as one big-endian word ("CON" + a zero byte).
uint32_t TypeNameWord(uint8_t type);

struct AppView {
  uint8_t subtype = 0;
  uint32_t ssrc = 0;
  uint32_t name = 0;
  const uint8_t* data = nullptr;  // application data, padding removed
  size_t size = 0;
};
// Checks an APP packet: version 2, type 204, length within the datagram,
// valid padding, data a multiple of 4 after SSRC and name.
bool ParseApp(const uint8_t* p, size_t n, AppView* out);

struct SignalMessage {
  uint8_t type = 0;
  uint32_t ssrc = 0;
  int version = 2;          // 2 plain, 3 reliable framing
  bool reliable = false;    // version 3 with the reliable bit
  uint16_t tsn = 0;         // transport sequence number (version 3)
  uint8_t flags = 0;        // high nibble of the kind byte
  uint8_t kind = 0;
  uint16_t msg_id = 0;
  const uint8_t* items = nullptr;
  size_t items_size = 0;
};
// A TLV message in an APP packet. Data shorter than 4 bytes reads as
// version 2, kind 0, id 0 with no items; other versions than 2 and 3, and a
// version-3 header cut short, fail.
bool ParseSignal(const uint8_t* p, size_t n, SignalMessage* out);

struct SignalHeader {
  uint8_t type = 0;
  uint32_t ssrc = 0;
  int version = 2;
  bool reliable = false;
  uint16_t tsn = 0;
  uint8_t kind = 0;
  uint16_t msg_id = 0;
};
// Builds the packet: header, TLV message, 0xFF padding to a multiple of 4.
Bytes BuildSignal(const SignalHeader& h, const Bytes& items);

struct AckInfo {
  uint16_t ack = 0;
  bool has_sack = false;
  uint16_t sack_start = 0;
  uint8_t sack_mask = 0;   // bit i: sack_start + 1 + i
  struct Nack {
    uint16_t start = 0;
    uint16_t mask = 0;     // bit i: start + 1 + i
  };
  std::vector<Nack> nacks;  // empty: no NACK block
};
// 20 bytes without a NACK block, 24 with one entry.
Bytes BuildAck(const AckInfo& a);
bool ParseAck(const uint8_t* p, size_t n, AckInfo* out);
// The numbers an acknowledgement releases selectively (SACK start and its
// mask bits).
std::vector<uint16_t> SackedNumbers(const AckInfo& a);
std::vector<uint16_t> NackedNumbers(const AckInfo& a);

// The IP-switch notice: 8 bytes (header and SSRC) without a nonce, 12 with
// the 4-byte nonce in the name field.
Bytes BuildIpSwitch(uint32_t ssrc, const std::string& nonce, bool with_nonce);

}  // namespace rtts
