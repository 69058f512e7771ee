#pragma once
// Compression sessions, sample buffers and format descriptions in the shape the
// hardware encoder expects, encoding with libavcodec (libx264 for H.264,
// libx265 for HEVC) on a worker thread of the session.
//
// Output samples carry NAL units with 4-byte big-endian lengths; parameter
// sets live only in the format description. Rate changes apply from the next
// frame handed over: H.264 keeps its encoder, HEVC reopens it there (a key
// frame; at most once per second of stream time). HEVC asked for as Main10 is
// encoded in 10 bits when libx265 offers them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/pixel_buffer/pixel_buffer.h"

namespace plat {

using OSStatus = int32_t;

inline constexpr OSStatus kVTInvalidSessionErr = -12903;
inline constexpr OSStatus kVTParameterErr = -12902;
inline constexpr OSStatus kVTPropertyNotSupportedErr = -12900;
inline constexpr OSStatus kVTAllocationFailedErr = -12904;
inline constexpr OSStatus kCMFormatDescriptionBadIndex = -12710;
inline constexpr uint32_t kVTEncodeInfo_FrameDropped = 2;

inline constexpr uint32_t kCMVideoCodecType_H264 = 0x61766331;  // 'avc1'
inline constexpr uint32_t kCMVideoCodecType_HEVC = 0x68766331;  // 'hvc1'

// ---- values of properties and attributes ----------------------------------

struct VTValue;
using VTArray = std::vector<VTValue>;
using VTDictionary = std::vector<std::pair<std::string, VTValue>>;
struct VTValue {
  std::variant<int64_t, bool, std::string, VTArray, VTDictionary> v;
  VTValue() : v(int64_t{0}) {}
  VTValue(int64_t n) : v(n) {}  // NOLINT
  VTValue(int n) : v(int64_t{n}) {}  // NOLINT
  VTValue(uint32_t n) : v(int64_t{n}) {}  // NOLINT
  VTValue(bool b) : v(b) {}  // NOLINT
  VTValue(const char* s) : v(std::string(s)) {}  // NOLINT
  VTValue(std::string s) : v(std::move(s)) {}  // NOLINT
  VTValue(VTArray a) : v(std::move(a)) {}  // NOLINT
  VTValue(VTDictionary d) : v(std::move(d)) {}  // NOLINT
  bool operator==(const VTValue& o) const { return v == o.v; }
  // Readable form for logs: 12, true, "text", [a, b], {k: v}.
  std::string ToString() const;
};
// Entry of a dictionary, or null.
const VTValue* VTDictionaryGet(const VTDictionary& d, const std::string& key);

// Property keys.
inline constexpr char kVTCompressionPropertyKey_RealTime[] = "RealTime";
inline constexpr char kVTCompressionPropertyKey_ProfileLevel[] = "ProfileLevel";
inline constexpr char kVTCompressionPropertyKey_AllowFrameReordering[] = "AllowFrameReordering";
inline constexpr char kVTCompressionPropertyKey_AverageBitRate[] = "AverageBitRate";
inline constexpr char kVTCompressionPropertyKey_ExpectedFrameRate[] = "ExpectedFrameRate";
inline constexpr char kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration[] =
    "MaxKeyFrameIntervalDuration";
inline constexpr char kVTCompressionPropertyKey_DataRateLimits[] = "DataRateLimits";
inline constexpr char kVTCompressionPropertyKey_TransferFunction[] = "TransferFunction";
inline constexpr char kVTCompressionPropertyKey_YCbCrMatrix[] = "YCbCrMatrix";
inline constexpr char kVTCompressionPropertyKey_PixelTransferProperties[] =
    "PixelTransferProperties";
inline constexpr char kVTCompressionPropertyKey_ColorPrimaries[] = "ColorPrimaries";
inline constexpr char kVTPixelTransferPropertyKey_DestinationYCbCrMatrix[] =
    "DestinationYCbCrMatrix";
inline constexpr char kVTEncodeFrameOptionKey_ForceKeyFrame[] = "ForceKeyFrame";

// Profile levels.
inline constexpr char kVTProfileLevel_H264_Baseline_AutoLevel[] = "H264_Baseline_AutoLevel";
inline constexpr char kVTProfileLevel_H264_Main_AutoLevel[] = "H264_Main_AutoLevel";
inline constexpr char kVTProfileLevel_H264_High_AutoLevel[] = "H264_High_AutoLevel";
inline constexpr char kVTProfileLevel_HEVC_Main_AutoLevel[] = "HEVC_Main_AutoLevel";
inline constexpr char kVTProfileLevel_HEVC_Main10_AutoLevel[] = "HEVC_Main10_AutoLevel";

// Colour values (shared with the pixel-buffer attachments).
inline constexpr char kCVImageBufferTransferFunction_ITU_R_709_2[] = "ITU_R_709_2";
inline constexpr char kCVImageBufferTransferFunction_ITU_R_2020[] = "ITU_R_2020";
inline constexpr char kCVImageBufferYCbCrMatrix_ITU_R_709_2[] = "ITU_R_709_2";
inline constexpr char kCVImageBufferYCbCrMatrix_ITU_R_601_4[] = "ITU_R_601_4";
inline constexpr char kCVImageBufferYCbCrMatrix_ITU_R_2020[] = "ITU_R_2020";
inline constexpr char kCVImageBufferColorPrimaries_ITU_R_709_2[] = "ITU_R_709_2";
inline constexpr char kCVImageBufferColorPrimaries_ITU_R_2020[] = "ITU_R_2020";

// Source pixel-buffer attribute keys.
inline constexpr char kCVPixelBufferOpenGLESCompatibilityKey[] = "OpenGLESCompatibility";
inline constexpr char kCVPixelBufferIOSurfacePropertiesKey[] = "IOSurfaceProperties";
inline constexpr char kCVPixelBufferPixelFormatTypeKey[] = "PixelFormatType";

// ---- time -----------------------------------------------------------------

struct CMTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool valid = false;
};
inline CMTime CMTimeMake(int64_t value, int32_t timescale) { return {value, timescale, true}; }
inline constexpr CMTime kCMTimeInvalid{};

// ---- format descriptions, block buffers, sample buffers --------------------

struct CMFormatDescription {
  uint32_t codec = 0;
  int width = 0;
  int height = 0;
  std::vector<std::vector<uint8_t>> parameter_sets;  // SPS, PPS (VPS, SPS, PPS for HEVC)
  int nal_unit_header_length = 4;
};
using CMFormatDescriptionRef = std::shared_ptr<const CMFormatDescription>;

// Parameter set `index` (pointer and size, valid while the description
// lives), the number of sets and the NAL length-field size; any out pointer
// may be null. H264 answers only for 'avc1' descriptions, HEVC for 'hvc1'.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(const CMFormatDescriptionRef& desc,
                                                            size_t index, const uint8_t** set,
                                                            size_t* size, size_t* count,
                                                            int* nal_unit_header_length);
OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(const CMFormatDescriptionRef& desc,
                                                            size_t index, const uint8_t** set,
                                                            size_t* size, size_t* count,
                                                            int* nal_unit_header_length);

// Bytes in one or more pieces.
struct CMBlockBuffer {
  std::vector<std::vector<uint8_t>> pieces;
};
using CMBlockBufferRef = std::shared_ptr<CMBlockBuffer>;

bool CMBlockBufferIsRangeContiguous(const CMBlockBufferRef& block, size_t offset, size_t length);
// A one-piece copy of `block` (or `block` itself when already one piece).
OSStatus CMBlockBufferCreateContiguous(const CMBlockBufferRef& block, CMBlockBufferRef* out);
size_t CMBlockBufferGetDataLength(const CMBlockBufferRef& block);
// Only for a contiguous block; `length_at_offset` and `total` may be null.
OSStatus CMBlockBufferGetDataPointer(const CMBlockBufferRef& block, size_t offset,
                                     size_t* length_at_offset, size_t* total, uint8_t** data);

struct CMSampleBuffer {
  CMFormatDescriptionRef format;
  CMBlockBufferRef data;
  CMTime pts;
  CMTime dts;
  // Sample attachments; absent means none. "NotSync" marks a non-key frame.
  std::vector<std::map<std::string, bool>> attachments;
};
using CMSampleBufferRef = std::shared_ptr<CMSampleBuffer>;
inline constexpr char kCMSampleAttachmentKey_NotSync[] = "NotSync";

inline CMFormatDescriptionRef CMSampleBufferGetFormatDescription(const CMSampleBufferRef& s) {
  return s ? s->format : nullptr;
}
inline CMBlockBufferRef CMSampleBufferGetDataBuffer(const CMSampleBufferRef& s) {
  return s ? s->data : nullptr;
}

// ---- compression sessions ---------------------------------------------------

class VTCompressionSession;
using VTCompressionSessionRef = VTCompressionSession*;

// Called on the session's worker thread: (refcon given at creation, source
// frame refcon, status, info flags, sample or null).
using VTCompressionOutputCallback =
    void (*)(void* output_refcon, void* source_frame_refcon, OSStatus status, uint32_t info_flags,
             CMSampleBufferRef sample);

// The smallest side of a picture a session of `codec` takes once cropped
// to even: 2 for H.264 (libx264 takes no smaller), 16 for HEVC (libx265
// takes no smaller); 0 for another codec.
int VTMinimumPictureSide(uint32_t codec);

// `source_attributes` may hold kCVPixelBufferPixelFormatTypeKey (a number;
// any other type is logged and read as NV12 full range). An odd width or
// height is encoded one smaller: the pictures are cropped to even.
// kVTParameterErr, and no session, for a size the encoder cannot take once
// cropped: a side under VTMinimumPictureSide.
OSStatus VTCompressionSessionCreate(int width, int height, uint32_t codec,
                                    const VTDictionary& source_attributes,
                                    VTCompressionOutputCallback callback, void* output_refcon,
                                    VTCompressionSessionRef* out);
OSStatus VTSessionSetProperty(VTCompressionSessionRef session, const std::string& key,
                              const VTValue& value);
// Null for an invalidated session.
std::shared_ptr<PixelBufferPool> VTCompressionSessionGetPixelBufferPool(
    VTCompressionSessionRef session);
// Hands `buffer` (retained until encoded; NV12, I420 or BGRA, each read in
// its own layout) to the worker. `frame_properties` may hold ForceKeyFrame.
// The callback is not called for a refused frame.
OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, PixelBuffer* buffer,
                                         CMTime pts, CMTime duration,
                                         const VTDictionary* frame_properties,
                                         void* source_frame_refcon, uint32_t* info_flags_out);
// Encodes everything queued and drains the encoder (an invalid time: all).
OSStatus VTCompressionSessionCompleteFrames(VTCompressionSessionRef session, CMTime until);
// Stops the worker and drops queued frames; no output afterwards.
void VTCompressionSessionInvalidate(VTCompressionSessionRef session);
void VTCompressionSessionRelease(VTCompressionSessionRef session);

// Every VTSessionSetProperty call of the session, in order (refused ones too).
std::vector<std::pair<std::string, VTValue>> VTSessionPropertyLog(VTCompressionSessionRef session);
// Worker thread name of sessions.
inline constexpr char kVTWorkerThreadName[] = "vt_compression_worker";

// Pool and buffer calls the encoder uses on pool buffers, so faults can be
// injected into them.
OSStatus CVPixelBufferPoolCreatePixelBuffer(const std::shared_ptr<PixelBufferPool>& pool,
                                            PixelBuffer** out);
OSStatus CVPixelBufferLockBaseAddress(PixelBuffer* buffer, uint32_t flags);
OSStatus CVPixelBufferUnlockBaseAddress(PixelBuffer* buffer, uint32_t flags);

// True when libavcodec offers libx265.
bool VTIsHEVCSupported();
// True when that libx265 takes 10-bit 4:2:0 pictures (Main10 is encoded as
// such; otherwise Main10 requests are encoded as Main).
bool VTIsHEVCMain10Supported();

// Faults for tests; process-wide, cleared by VTResetFaultsForTesting.
struct VTFaults {
  OSStatus create_status = 0;           // VTCompressionSessionCreate
  std::string refused_property;         // this key answers refused_property_status
  OSStatus refused_property_status = kVTPropertyNotSupportedErr;
  bool no_pool = false;                 // live sessions report no pool
  OSStatus pool_create_status = 0;      // the pool refuses to make a buffer
  OSStatus lock_status = 0;             // locking a pool buffer fails
  OSStatus encode_frame_status = 0;     // VTCompressionSessionEncodeFrame refuses
  int encode_frame_failures = 0;        // ... this many times (0: while set)
  OSStatus output_status = 0;           // the output callback gets this status
  bool frame_dropped = false;           // output with the FrameDropped flag
  bool block_encode = false;            // EncodeFrame blocks until unblocked
};
void VTSetFaultsForTesting(const VTFaults& faults);
void VTResetFaultsForTesting();
// Releases callers blocked by block_encode (and clears it).
void VTUnblockEncodeForTesting();
// Callers held by block_encode right now.
int VTBlockedEncodersForTesting();

}  // namespace plat
