/*
 * Rebuilds an Annex B frame from RTP payloads, and splits such a buffer again. Each payload's type
 * selects copying, unpacking or reassembly, and every finished NAL unit goes through AddNal. The
 * frame is built in a local, so the caller's output stays untouched on failure.
 */
#include "tools/rt-test-server/h264_depacketizer.h"

namespace rtts {
namespace {

// Needs n of at least 1, as it reads the header byte.
void AddNal(const uint8_t* p, size_t n, H264Frame* f) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  PutBytes(&f->annexb, kStart, 4);
  PutBytes(&f->annexb, p, n);
  uint8_t type = p[0] & 31;
  if (type == 5) f->idr = true;
  if (type == 7 && f->sps.empty()) f->sps.assign(p, p + n);
  if (type == 8 && f->pps.empty()) f->pps.assign(p, p + n);
}

}  // namespace

bool H264PayloadStartsNal(const uint8_t* p, size_t n) {
  if (n < 1) return false;
  uint8_t type = p[0] & 31;
  if (type >= 1 && type <= 24) return true;
  if (type == 28) return n >= 2 && (p[1] & 0x80);
  return false;
}

bool DepacketizeH264(const std::vector<const Bytes*>& payloads, H264Frame* out, size_t max_size) {
  H264Frame f;
  Bytes fu;          // NAL unit being reassembled from FU-A pieces
  bool in_fu = false;
  for (const Bytes* b : payloads) {
    const uint8_t* p = b->data();
    size_t n = b->size();
    if (n < 1 || (p[0] & 0x80)) return false;  // empty, or forbidden bit
    uint8_t type = p[0] & 31;
    if (in_fu && type != 28) return false;
    if (type >= 1 && type <= 23) {
      AddNal(p, n, &f);
    } else if (type == 24) {
      size_t at = 1;
      // Without this check a lone header byte would skip the loop and pass as an empty aggregate.
      if (n - at < 2) return false;
      while (at < n) {
        if (n - at < 2) return false;
        size_t len = Get16(p + at);
        at += 2;
        if (len == 0 || len > n - at) return false;
        AddNal(p + at, len, &f);
        at += len;
      }
    } else if (type == 28) {
      if (n < 3) return false;
      bool start = p[1] & 0x80, end = p[1] & 0x40;
      if (start) {
        if (in_fu) return false;
        fu.clear();
        // The NAL header is not sent as such: its top three bits come from the indicator and its
        // type from the FU header, so 7C 85 gives 65.
        fu.push_back(static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
        in_fu = true;
      } else if (!in_fu) {
        return false;
      }
      PutBytes(&fu, p + 2, n - 2);
      // Pieces reach annexb only at the end bit, so the growing unit needs its own limit.
      if (fu.size() > max_size) return false;
      if (end) {
        AddNal(fu.data(), fu.size(), &f);
        in_fu = false;
      }
    } else {
      return false;  // STAP-B, MTAP, FU-B and reserved types
    }
    if (f.annexb.size() > max_size) return false;
  }
  if (in_fu || f.annexb.empty()) return false;
  *out = std::move(f);
  return true;
}

std::vector<std::pair<const uint8_t*, size_t>> SplitAnnexB(const uint8_t* p, size_t n) {
  std::vector<std::pair<const uint8_t*, size_t>> nals;
  size_t i = 0, start = SIZE_MAX;
  while (i + 3 <= n) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        // The search matches the last three bytes of a 4-byte code, leaving its first zero at the
        // end of the previous unit. The returned pointers refer to the caller's buffer.
        if (end > start && p[end - 1] == 0) --end;  // 4-byte start code
        nals.push_back({p + start, end - start});
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < n) nals.push_back({p + start, n - start});
  return nals;
}

}  // namespace rtts
