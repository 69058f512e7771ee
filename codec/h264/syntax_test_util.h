#pragma once
// Test helpers for the syntax writers: a bit reader, NAL packing of RBSP
// bytes, and ffmpeg/ffprobe run on a temporary Annex B file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/nal_encap.h"
#include "codec/h264/parameter_sets.h"

namespace VaroEnc {
namespace testing_syntax {

class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : data_(p, p + n), p_(data_.data()), n_(n) {}
  explicit BitReader(const std::vector<uint8_t>& v) : BitReader(v.data(), v.size()) {}
  BitReader(const BitReader&) = delete;
  BitReader& operator=(const BitReader&) = delete;
  uint32_t U(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i) v = (v << 1) | Bit();
    return v;
  }
  uint32_t Bit() {
    if (pos_ >= n_ * 8) {
      overrun_ = true;
      return 0;
    }
    const uint32_t b = (p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    return b;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0 && !overrun_) ++zeros;
    if (zeros >= 32) return 0xFFFFFFFFu;
    return ((1u << zeros) - 1) + U(zeros);
  }
  int32_t Se() {
    const uint32_t k = Ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  size_t Pos() const { return pos_; }
  size_t BitsLeft() const { return n_ * 8 > pos_ ? n_ * 8 - pos_ : 0; }
  bool Overrun() const { return overrun_; }

 private:
  std::vector<uint8_t> data_;  // own copy: callers pass temporaries
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

// A writer over an owned buffer.
struct OwnedWriter {
  explicit OwnedWriter(size_t size = 4096) : buf(size, 0) { InitBits(&bs, buf.data(), static_cast<int32_t>(size)); }
  std::vector<uint8_t> Bytes() const {
    return std::vector<uint8_t>(buf.begin(), buf.begin() + (bs.pBufCur - bs.pBufStart));
  }
  // Bytes written so far including a partial byte (the writer is flushed).
  std::vector<uint8_t> Flushed() {
    BsFlush(&bs);
    return Bytes();
  }
  std::vector<uint8_t> buf;
  SBitWriter bs;
};

// Annex B bytes of one NAL unit with this RBSP payload.
inline std::vector<uint8_t> PackNal(int32_t iType, int32_t iRefIdc, const std::vector<uint8_t>& rbsp,
                                    const SNalUnitHeaderExt* pExt = nullptr) {
  std::vector<uint8_t> payload = rbsp;
  SVaroNalRaw nal{};
  nal.pRawData = payload.data();
  nal.iPayloadSize = static_cast<int32_t>(payload.size());
  nal.uiNalRefIdc = static_cast<uint8_t>(iRefIdc);
  nal.eNalUnitType = static_cast<uint32_t>(iType);
  std::vector<uint8_t> out(payload.size() * 2 + 16);
  int32_t len = 0;
  VaroEncodeNal(&nal, pExt, static_cast<int32_t>(out.size()), out.data(), &len);
  out.resize(static_cast<size_t>(len));
  return out;
}

inline void Append(std::vector<uint8_t>* dst, const std::vector<uint8_t>& src) {
  dst->insert(dst->end(), src.begin(), src.end());
}

// Annex B bytes of an SPS and a PPS NAL unit (nal_ref_idc 3).
inline std::vector<uint8_t> ParameterSetNals(const SVaroSeqParamSet& sps, const SVaroPicParamSet& pps) {
  OwnedWriter s, p;
  VaroWriteSpsRbsp(&sps, &s.bs, nullptr);
  VaroWritePpsRbsp(&pps, &p.bs, nullptr);
  std::vector<uint8_t> out = PackNal(NAL_UNIT_SPS, 3, s.Bytes());
  Append(&out, PackNal(NAL_UNIT_PPS, 3, p.Bytes()));
  return out;
}

// A temporary file removed on destruction.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes, const char* suffix = ".264") {
    char name[] = "/tmp/lumen_h264_syntax_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      if (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        (void)n;
      }
      close(fd);
      path_ = std::string(name) + suffix;
      std::rename(name, path_.c_str());
    }
  }
  ~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs a command and returns its standard output and error, and its status.
inline std::pair<int, std::string> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  return {status, out};
}

// One syntax element printed by the trace_headers filter.
struct TraceField {
  std::string section;  // e.g. "Sequence Parameter Set"
  std::string name;
  int64_t value;
};

// Every syntax element ffmpeg's trace_headers prints for this stream.
inline std::vector<TraceField> TraceHeaders(const std::vector<uint8_t>& stream, std::string* pLog = nullptr) {
  TempFile file(stream);
  const auto [status, out] =
      RunCommand("ffmpeg -hide_banner -nostdin -nostats -f h264 -i " + file.Path() + " -c copy -bsf:v trace_headers -f null -");
  if (pLog) *pLog = out;
  std::vector<TraceField> fields;
  std::istringstream in(out);
  std::string line;
  std::string section;
  bool inExtradata = false;  // parameter sets repeated from the first packet
  while (std::getline(in, line)) {
    if (line.rfind("[trace_headers", 0) != 0) continue;
    const size_t close = line.find("] ");
    if (close == std::string::npos) continue;
    const std::string body = line.substr(close + 2);
    std::istringstream words(body);
    std::string first;
    words >> first;
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) {
      section = body;
      if (body == "Extradata") inExtradata = true;
      if (body.rfind("Packet:", 0) == 0) inExtradata = false;
      continue;
    }
    if (inExtradata) continue;
    std::string name, bits, eq;
    int64_t value = 0;
    words >> name >> bits >> eq >> value;
    if (eq != "=") continue;
    fields.push_back({section, name, value});
  }
  return fields;
}

// The values of the named element in order of appearance within sections
// whose title contains sectionPart.
inline std::vector<int64_t> Values(const std::vector<TraceField>& fields, const std::string& sectionPart,
                                   const std::string& name) {
  std::vector<int64_t> v;
  for (const TraceField& f : fields) {
    if (f.section.find(sectionPart) != std::string::npos && f.name == name) v.push_back(f.value);
  }
  return v;
}

// The named elements of the n-th section whose title contains sectionPart, in order.
inline std::vector<std::pair<std::string, int64_t>> Section(const std::vector<TraceField>& fields,
                                                            const std::string& sectionPart, int n = 0) {
  std::vector<std::pair<std::string, int64_t>> out;
  int seen = -1;
  for (const TraceField& f : fields) {
    if (f.section.find(sectionPart) == std::string::npos) continue;
    if (f.name == "forbidden_zero_bit") ++seen;
    if (seen == n) out.emplace_back(f.name, f.value);
  }
  return out;
}

}  // namespace testing_syntax
}  // namespace VaroEnc

namespace VaroEnc {
namespace testing_syntax {

// RBSP of an IDR I slice of mbCount grey macroblocks (Intra16x16 DC, no
// residual) for a stream of SPS log2 sizes 15/16, CAVLC, PPS 0 with the
// deblocking control flag as given.
inline std::vector<uint8_t> GreyIdrSliceRbsp(int mbCount, bool deblockingControlPresent, uint32_t ppsId = 0,
                                             uint32_t idrPicId = 0) {
  OwnedWriter w(static_cast<size_t>(mbCount) + 64);
  SBitWriter* b = &w.bs;
  BsWriteUE(b, 0);        // first_mb_in_slice
  BsWriteUE(b, 7);        // slice_type I, all slices
  BsWriteUE(b, ppsId);    // pic_parameter_set_id
  BsWriteBits(b, 15, 0);  // frame_num
  BsWriteUE(b, idrPicId);
  BsWriteBits(b, 16, 0);  // pic_order_cnt_lsb
  BsWriteBits(b, 2, 0);   // no_output_of_prior_pics_flag, long_term_reference_flag
  BsWriteSE(b, 0);        // slice_qp_delta
  if (deblockingControlPresent) BsWriteUE(b, 1);
  for (int i = 0; i < mbCount; ++i) {
    BsWriteUE(b, 3);        // I_16x16_2_0_0
    BsWriteUE(b, 0);        // intra_chroma_pred_mode DC
    BsWriteSE(b, 0);        // mb_qp_delta
    BsWriteOneBit(b, 1);    // DC coeff_token, no coefficients
  }
  BsRbspTrailingBits(b);
  return w.Bytes();
}

}  // namespace testing_syntax
}  // namespace VaroEnc
