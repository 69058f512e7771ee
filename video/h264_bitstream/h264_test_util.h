/*
 * Builds parameter sets bit by bit for tests, and runs shell commands on files in a temporary
 * directory. An SpsSpec describes the set; SpsRbsp writes its fields through Bits in syntax order,
 * and SpsPayload escapes the result so that AppendNalu can put it behind a start code and header.
 * The syntax is conditional: a flag written earlier decides which fields follow, so the order of
 * the writes must not change.
 */
#pragma once
// Builders of small H.264 parameter sets and slices, and ffmpeg helpers, for tests.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/rtc_base/bit_buffer.h"
#include "foundation/rtc_base/buffer.h"
#include "video/h264_bitstream/h264_common.h"

namespace webrtc {
namespace testing_util {

// Writes bits into a growing vector (through a fixed scratch), then escapes.
class Bits {
 public:
  // writer_ points into scratch_, so scratch_ has to be declared first and must not be resized.
  // The 512 bytes bound what one object can write, as write results are not checked.
  Bits() : scratch_(512, 0), writer_(scratch_.data(), scratch_.size()) {}
  Bits& U(uint64_t v, size_t n) {
    writer_.WriteBits(v, n);
    return *this;
  }
  Bits& Ue(uint32_t v) {
    writer_.WriteExponentialGolomb(v);
    return *this;
  }
  Bits& Se(int32_t v) {
    // Signed values 0, 1, -1, 2, -2 map to code numbers 0, 1, 2, 3, 4.
    return Ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v));
  }
  // Stop bit and alignment; the unescaped bytes.
  std::vector<uint8_t> Rbsp() {
    // Thirteen written bits become fourteen with the stop bit, which leaves the offset at 1 byte
    // and 6 bits, so two zeros complete the second byte. These bits go into the same writer, so
    // call this once, at the end.
    U(1, 1);
    size_t byte = 0, bit = 0;
    writer_.GetCurrentOffset(&byte, &bit);
    if (bit) U(0, 8 - bit);
    writer_.GetCurrentOffset(&byte, &bit);
    return std::vector<uint8_t>(scratch_.begin(), scratch_.begin() + byte);
  }

 private:
  std::vector<uint8_t> scratch_;
  rtc::BitBufferWriter writer_;
};

inline std::vector<uint8_t> Escape(const std::vector<uint8_t>& rbsp) {
  rtc::Buffer out;
  H264::WriteRbsp(rbsp.data(), rbsp.size(), &out);
  return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

// The defaults describe a 320 x 240 progressive 4:2:0 picture (20 x 15 macroblocks) without VUI.
// Fields of a part that is switched off are ignored.
struct SpsSpec {
  uint32_t profile = 66;
  uint32_t id = 0;
  uint32_t chroma_format_idc = 1;
  bool scaling_matrix = false;
  uint32_t scaling_flags = 0;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb_minus4 = 2;
  uint32_t max_num_ref_frames = 1;
  uint32_t width_mbs = 20;
  uint32_t height_map_units = 15;
  uint32_t frame_mbs_only = 1;
  uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
  bool vui = false;
  bool aspect_255 = false;
  bool signal_type = false;
  uint32_t full_range = 0;
  uint32_t colour[3] = {6, 6, 6};
  bool timing = false;
  bool nal_hrd = false;
  bool restriction = false;
  uint32_t max_num_reorder_frames = 0;
  uint32_t max_dec_frame_buffering = 1;
};

// These profiles carry the chroma format, bit depths and scaling matrix in the SPS; for others
// SpsRbsp leaves those fields out.
inline bool IsHighProfile(uint32_t p) {
  for (uint32_t h : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
    if (p == h) return true;
  }
  return false;
}

// SPS payload after the header byte, unescaped.
inline std::vector<uint8_t> SpsRbsp(const SpsSpec& s) {
  Bits b;
  b.U(s.profile, 8).U(0, 8).U(30, 8).Ue(s.id);
  if (IsHighProfile(s.profile)) {
    b.Ue(s.chroma_format_idc);
    if (s.chroma_format_idc == 3) b.U(0, 1);
    b.Ue(0).Ue(0).U(0, 1).U(s.scaling_matrix ? 1 : 0, 1);
    // One flag per scaling list, the first list in the top bit. No list data is written after a
    // set flag.
    if (s.scaling_matrix) b.U(s.scaling_flags, s.chroma_format_idc == 3 ? 12 : 8);
  }
  b.Ue(s.log2_max_frame_num_minus4).Ue(s.poc_type);
  if (s.poc_type == 0) b.Ue(s.log2_max_poc_lsb_minus4);
  if (s.poc_type == 1) b.U(0, 1).Ue(0).Ue(0).Ue(1).Ue(3);
  // Sizes are coded minus one, so width_mbs and height_map_units must be at least 1 or the
  // subtraction wraps.
  b.Ue(s.max_num_ref_frames).U(0, 1).Ue(s.width_mbs - 1).Ue(s.height_map_units - 1);
  b.U(s.frame_mbs_only, 1);
  if (!s.frame_mbs_only) b.U(0, 1);
  b.U(1, 1);
  const bool cropping = s.crop[0] || s.crop[1] || s.crop[2] || s.crop[3];
  b.U(cropping, 1);
  if (cropping) b.Ue(s.crop[0]).Ue(s.crop[1]).Ue(s.crop[2]).Ue(s.crop[3]);
  b.U(s.vui, 1);
  if (s.vui) {
    b.U(s.aspect_255, 1);
    if (s.aspect_255) b.U(255, 8).U(0x00010001u, 32);
    b.U(0, 1);  // overscan
    b.U(s.signal_type, 1);
    if (s.signal_type) b.U(5, 3).U(s.full_range, 1).U(1, 1).U(s.colour[0], 8).U(s.colour[1], 8).U(s.colour[2], 8);
    b.U(0, 1);  // chroma loc
    b.U(s.timing, 1);
    // A tick of 1/50 s, with two ticks per frame, means 25 frames per second.
    if (s.timing) b.U(1, 32).U(50, 32).U(1, 1);
    b.U(s.nal_hrd, 1);
    // A count code of 0 means one triple of bit rate, buffer size and constant-rate flag; the four
    // 5-bit lengths close the HRD.
    if (s.nal_hrd) b.Ue(0).U(0x34, 8).Ue(1000).Ue(2000).U(1, 1).U(23, 5).U(23, 5).U(23, 5).U(24, 5);
    b.U(0, 1);  // vcl hrd
    if (s.nal_hrd) b.U(0, 1);  // low_delay_hrd_flag
    b.U(0, 1);  // pic_struct
    b.U(s.restriction, 1);
    if (s.restriction) {
      b.U(1, 1).Ue(2).Ue(1).Ue(16).Ue(16).Ue(s.max_num_reorder_frames).Ue(s.max_dec_frame_buffering);
    }
  }
  return b.Rbsp();
}

inline std::vector<uint8_t> SpsPayload(const SpsSpec& s) { return Escape(SpsRbsp(s)); }

inline void AppendNalu(std::vector<uint8_t>* au, uint8_t header, const std::vector<uint8_t>& payload) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  au->insert(au->end(), kStart, kStart + 4);
  au->push_back(header);
  au->insert(au->end(), payload.begin(), payload.end());
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lumen_h264_XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Output (stdout and stderr) of a shell command; `status` gets its exit code.
inline std::string Run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  const int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testing_util
}  // namespace webrtc
