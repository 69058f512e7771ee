#pragma once
// A pcap of raw IPv4 (link type 101) UDP datagrams between loopback
// addresses, for dissecting what tests wrote.
#include <cstdint>
#include <string>
#include <vector>

namespace webrtc_qos {
namespace pcap_test {

inline void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

inline void PutLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// A pcap of raw IPv4 (link type 101) UDP datagrams on loopback addresses;
// with `times_us`, each datagram carries its time, else one per second.
inline std::string Pcap(const std::vector<std::vector<uint8_t>>& datagrams, int dst_port,
                        const std::vector<int64_t>* times_us = nullptr) {
  std::string out;
  PutLe32(&out, 0xA1B2C3D4);
  out += std::string("\x02\x00\x04\x00", 4);
  PutLe32(&out, 0);
  PutLe32(&out, 0);
  PutLe32(&out, 65535);
  PutLe32(&out, 101);
  uint32_t second = 1;
  for (size_t n = 0; n < datagrams.size(); ++n) {
    const auto& d = datagrams[n];
    std::string ip;
    const uint16_t total = static_cast<uint16_t>(20 + 8 + d.size());
    ip += std::string("\x45\x00", 2);
    Put16(&ip, total);
    ip += std::string("\x00\x00\x40\x00\x40\x11\x00\x00", 8);
    ip += std::string("\x7f\x00\x00\x01\x7f\x00\x00\x01", 8);
    Put16(&ip, static_cast<uint16_t>(dst_port - 2));
    Put16(&ip, static_cast<uint16_t>(dst_port));
    Put16(&ip, static_cast<uint16_t>(8 + d.size()));
    Put16(&ip, 0);
    ip.append(reinterpret_cast<const char*>(d.data()), d.size());
    if (times_us) {
      PutLe32(&out, static_cast<uint32_t>((*times_us)[n] / 1000000));
      PutLe32(&out, static_cast<uint32_t>((*times_us)[n] % 1000000));
    } else {
      PutLe32(&out, second++);
      PutLe32(&out, 0);
    }
    PutLe32(&out, static_cast<uint32_t>(ip.size()));
    PutLe32(&out, static_cast<uint32_t>(ip.size()));
    out += ip;
  }
  return out;
}

}  // namespace pcap_test
}  // namespace webrtc_qos
