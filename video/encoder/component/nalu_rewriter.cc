/*
 * Converts a VideoToolbox sample, in which a four-byte length precedes each NAL unit, into a byte
 * stream with a start code before each unit. The format description is checked first, then
 * parameter sets are copied for key frames, then the data block is made contiguous and walked unit
 * by unit. Append records the place of each unit as it writes, and those pairs become the
 * fragmentation header once the walk has succeeded.
 */
#include "video/encoder/component/nalu_rewriter.h"

#include <utility>

#include "foundation/rtc_base/logging.h"

namespace avbase {
namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

plat::OSStatus GetParameterSet(uint32_t codec_type, const plat::CMFormatDescriptionRef& desc,
                               size_t index, const uint8_t** set, size_t* size, size_t* count,
                               int* header_size) {
  return codec_type == 3
             ? plat::CMVideoFormatDescriptionGetH264ParameterSetAtIndex(desc, index, set, size,
                                                                        count, header_size)
             : plat::CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(desc, index, set, size,
                                                                        count, header_size);
}

// The position is taken after the start code and before the payload, so it names the first payload
// byte. A 10-byte unit put into an empty buffer records {4, 10} and leaves 14 bytes.
void Append(rtc::Buffer* buffer, const uint8_t* data, size_t size,
            std::vector<std::pair<size_t, size_t>>* units) {
  buffer->AppendData(kStartCode, sizeof(kStartCode));
  units->push_back({buffer->size(), size});
  buffer->AppendData(data, size);
}

}  // namespace

void FragmentationHeader::VerifyAndAllocateFragmentationHeader(size_t n) {
  // A smaller `n` does not shrink the arrays; `count` tells how many entries are valid.
  if (offsets.size() < n) {
    offsets.resize(n, 0);
    lengths.resize(n, 0);
    time_diffs.resize(n, 0);
    payload_types.resize(n, 0);
  }
  count = static_cast<uint16_t>(n);
}

bool SampleBufferToAnnexB(const plat::CMSampleBufferRef& sample, bool is_keyframe,
                          rtc::Buffer* annexb_buffer,
                          std::unique_ptr<FragmentationHeader>* out_header, uint32_t codec_type) {
  // Dropped before any check, so each failure below leaves no stale index.
  out_header->reset();
  plat::CMFormatDescriptionRef description = plat::CMSampleBufferGetFormatDescription(sample);
  if (!description) {
    RTC_LOG(LS_ERROR) << "Failed to get sample buffer's description.";
    return false;
  }
  size_t param_set_count = 0;
  int nalu_header_size = 0;
  // Asks only for the count and the length-field size, which delta frames need as well.
  if (GetParameterSet(codec_type, description, 0, nullptr, nullptr, &param_set_count,
                      &nalu_header_size) != 0) {
    RTC_LOG(LS_ERROR) << "Failed to get parameter set.";
    return false;
  }
  // The walk reads four-byte length fields, so any other size would misplace each unit.
  if (static_cast<size_t>(nalu_header_size) != kAvccHeaderByteSize) {
    RTC_LOG(LS_ERROR) << "Check failed: nalu_header_size == kAvccHeaderByteSize";
    return false;
  }
  annexb_buffer->Clear();
  std::vector<std::pair<size_t, size_t>> units;
  if (is_keyframe) {
    for (size_t i = 0; i < param_set_count; ++i) {
      const uint8_t* set = nullptr;
      size_t set_size = 0;
      if (GetParameterSet(codec_type, description, i, &set, &set_size, nullptr, nullptr) != 0) {
        RTC_LOG(LS_ERROR) << "Failed to get parameter set.";
        return false;
      }
      Append(annexb_buffer, set, set_size, &units);
    }
  }
  plat::CMBlockBufferRef block = plat::CMSampleBufferGetDataBuffer(sample);
  if (!block) {
    RTC_LOG(LS_ERROR) << "Failed to get sample buffer's block buffer.";
    return false;
  }
  plat::CMBlockBufferRef contiguous;
  const size_t block_length = plat::CMBlockBufferGetDataLength(block);
  // The walk needs one flat range, so scattered data is first copied into a contiguous block.
  if (!plat::CMBlockBufferIsRangeContiguous(block, 0, block_length)) {
    const plat::OSStatus status = plat::CMBlockBufferCreateContiguous(block, &contiguous);
    if (status != 0) {
      RTC_LOG(LS_ERROR) << "Failed to flatten non-contiguous block buffer: " << status;
      return false;
    }
  } else {
    contiguous = block;
  }
  uint8_t* data = nullptr;
  size_t total = 0;
  if (plat::CMBlockBufferGetDataPointer(contiguous, 0, nullptr, &total, &data) != 0) {
    RTC_LOG(LS_ERROR) << "Failed to get block buffer data.";
    return false;
  }
  size_t pos = 0;
  while (pos < total) {
    // A length field or a unit that runs past the data ends the walk.
    if (total - pos < kAvccHeaderByteSize) {
      RTC_LOG(LS_ERROR) << "Truncated NAL unit length at offset " << pos;
      return false;
    }
    // Big-endian: bytes 0, 0, 3, 232 give 1000. Widening before the shift keeps a high first byte
    // from going negative.
    const size_t length = (size_t{data[pos]} << 24) | (size_t{data[pos + 1]} << 16) |
                          (size_t{data[pos + 2]} << 8) | data[pos + 3];
    // The check above guarantees four bytes, so this subtraction cannot wrap.
    if (length > total - pos - kAvccHeaderByteSize) {
      RTC_LOG(LS_ERROR) << "NAL unit length " << length << " past the end of the sample";
      return false;
    }
    Append(annexb_buffer, data + pos + kAvccHeaderByteSize, length, &units);
    pos += kAvccHeaderByteSize + length;
  }
  auto header = std::make_unique<FragmentationHeader>();
  // Time differences and payload types keep the zeros set here.
  header->VerifyAndAllocateFragmentationHeader(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    header->offsets[i] = units[i].first;
    header->lengths[i] = units[i].second;
  }
  *out_header = std::move(header);
  return true;
}

}  // namespace avbase
