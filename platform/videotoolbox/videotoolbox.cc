/*
 * Provides VideoToolbox-style compression sessions on top of libx264 and libx265 through
 * libavcodec, with libyuv converting the pictures. Each frame handed over becomes a job that
 * carries the rate settings of that moment. One worker thread per session opens the encoder at the
 * first job, converts and encodes, and calls the output callback with length-prefixed NAL units
 * and a separate format description. The session's mutex guards what callers and worker share,
 * while the encoder itself is the worker's. Injected faults are process-wide and have their own
 * mutex.
 */
#include "platform/videotoolbox/videotoolbox.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/convert_from_argb.h"
#include "platform/thread/thread.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

namespace plat {

// ---- values -----------------------------------------------------------------

std::string VTValue::ToString() const {
  // Arrays and dictionaries recurse, so nested values are written out in full: an array of 1 and
  // true gives [1, true]. Strings are quoted but not escaped. A value of a type not tested here
  // gives empty text.
  std::ostringstream os;
  if (auto* n = std::get_if<int64_t>(&v)) {
    os << *n;
  } else if (auto* b = std::get_if<bool>(&v)) {
    os << (*b ? "true" : "false");
  } else if (auto* s = std::get_if<std::string>(&v)) {
    os << '"' << *s << '"';
  } else if (auto* a = std::get_if<VTArray>(&v)) {
    os << '[';
    for (size_t i = 0; i < a->size(); ++i) os << (i ? ", " : "") << (*a)[i].ToString();
    os << ']';
  } else if (auto* d = std::get_if<VTDictionary>(&v)) {
    os << '{';
    for (size_t i = 0; i < d->size(); ++i) {
      os << (i ? ", " : "") << (*d)[i].first << ": " << (*d)[i].second.ToString();
    }
    os << '}';
  }
  return os.str();
}

// Searches in order, so the first of two equal keys wins. The pointer leads into d and holds only
// while d lives unchanged.
const VTValue* VTDictionaryGet(const VTDictionary& d, const std::string& key) {
  for (const auto& [k, value] : d) {
    if (k == key) return &value;
  }
  return nullptr;
}

// ---- faults -----------------------------------------------------------------

namespace {

std::mutex g_faults_mu;
// Wakes Encode calls held by block_encode; code that may clear the flag has to notify it.
std::condition_variable g_faults_cv;
int g_blocked_encoders = 0;  // under g_faults_mu
VTFaults g_faults;

// Hands out a copy, so a caller can test several fields of one consistent set without holding the
// mutex.
VTFaults Faults() {
  std::lock_guard<std::mutex> lock(g_faults_mu);
  return g_faults;
}

}  // namespace

void VTSetFaultsForTesting(const VTFaults& faults) {
  std::lock_guard<std::mutex> lock(g_faults_mu);
  // Replaces the whole set: a fault not named in the new one is off afterwards, and held encoders
  // go on if block_encode is among them.
  g_faults = faults;
  g_faults_cv.notify_all();
}

void VTResetFaultsForTesting() { VTSetFaultsForTesting(VTFaults()); }

void VTUnblockEncodeForTesting() {
  std::lock_guard<std::mutex> lock(g_faults_mu);
  g_faults.block_encode = false;
  g_faults_cv.notify_all();
}

int VTBlockedEncodersForTesting() {
  std::lock_guard<std::mutex> lock(g_faults_mu);
  return g_blocked_encoders;
}

// ---- format descriptions and block buffers ----------------------------------

namespace {

// The count and header length are filled in before the index is checked, so a caller learns the
// number of sets even from a call that returns kCMFormatDescriptionBadIndex. The set pointer leads
// into the description and needs it kept alive. Outputs passed as null are skipped.
OSStatus GetParameterSet(const CMFormatDescriptionRef& desc, uint32_t codec, size_t index,
                         const uint8_t** set, size_t* size, size_t* count, int* header_length) {
  if (!desc || desc->codec != codec) return kVTParameterErr;
  if (count) *count = desc->parameter_sets.size();
  if (header_length) *header_length = desc->nal_unit_header_length;
  if (index >= desc->parameter_sets.size()) return kCMFormatDescriptionBadIndex;
  if (set) *set = desc->parameter_sets[index].data();
  if (size) *size = desc->parameter_sets[index].size();
  return 0;
}

}  // namespace

OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(const CMFormatDescriptionRef& desc,
                                                            size_t index, const uint8_t** set,
                                                            size_t* size, size_t* count,
                                                            int* header_length) {
  return GetParameterSet(desc, kCMVideoCodecType_H264, index, set, size, count, header_length);
}

OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(const CMFormatDescriptionRef& desc,
                                                            size_t index, const uint8_t** set,
                                                            size_t* size, size_t* count,
                                                            int* header_length) {
  return GetParameterSet(desc, kCMVideoCodecType_HEVC, index, set, size, count, header_length);
}

// The range is ignored: the answer covers the whole buffer, which is contiguous with no piece or
// one.
bool CMBlockBufferIsRangeContiguous(const CMBlockBufferRef& block, size_t, size_t) {
  return block && block->pieces.size() <= 1;
}

OSStatus CMBlockBufferCreateContiguous(const CMBlockBufferRef& block, CMBlockBufferRef* out) {
  if (!block || !out) return kVTParameterErr;
  // Already in one piece, so the result shares the input's buffer without a copy, and a write
  // through either is seen through both.
  if (block->pieces.size() <= 1) {
    *out = block;
    return 0;
  }
  auto flat = std::make_shared<CMBlockBuffer>();
  // Pieces are joined in order: one of 3 bytes and one of 5 become a single piece of 8.
  flat->pieces.emplace_back();
  for (const auto& piece : block->pieces) {
    flat->pieces[0].insert(flat->pieces[0].end(), piece.begin(), piece.end());
  }
  *out = flat;
  return 0;
}

size_t CMBlockBufferGetDataLength(const CMBlockBufferRef& block) {
  size_t n = 0;
  if (block) {
    for (const auto& piece : block->pieces) n += piece.size();
  }
  return n;
}

// Takes only a buffer of at most one piece; others go through CMBlockBufferCreateContiguous first.
// With 10 bytes and offset 4 it reports 6 bytes at the offset and 10 in total. An offset equal to
// the length is accepted and leaves 0 bytes.
OSStatus CMBlockBufferGetDataPointer(const CMBlockBufferRef& block, size_t offset,
                                     size_t* length_at_offset, size_t* total, uint8_t** data) {
  if (!block || block->pieces.size() > 1 || !data) return kVTParameterErr;
  const size_t length = CMBlockBufferGetDataLength(block);
  if (offset > length) return kVTParameterErr;
  // Gives an empty buffer a non-null pointer to return, with both lengths 0.
  static uint8_t empty = 0;
  *data = block->pieces.empty() || block->pieces[0].empty() ? &empty
                                                            : block->pieces[0].data() + offset;
  if (length_at_offset) *length_at_offset = length - offset;
  if (total) *total = length;
  return 0;
}

// ---- compression session ------------------------------------------------------

namespace {

// Rounds toward zero: value 3000 at timescale 90000 gives 33 ms. An invalid time, or one without a
// positive timescale, counts as 0.
int64_t ToMs(const CMTime& t) {
  if (!t.valid || t.timescale <= 0) return 0;
  return t.value * 1000 / t.timescale;
}

// Picks out the units that are left out of sample data: parameter sets and access unit delimiters.
// H.264 keeps the type in the low five bits, so 0x67 gives 7; HEVC keeps it in the six bits above
// the lowest, so 0x40 gives 32. At least one byte must be readable at nalu.
bool IsParameterSetOrDelimiter(uint32_t codec, const uint8_t* nalu) {
  if (codec == kCMVideoCodecType_H264) {
    const int type = nalu[0] & 0x1F;
    return type == 7 || type == 8 || type == 9;
  }
  const int type = (nalu[0] >> 1) & 0x3F;
  return type == 32 || type == 33 || type == 34 || type == 35;
}

// NAL units of an Annex B buffer: (offset of the header byte, size).
std::vector<std::pair<size_t, size_t>> SplitAnnexB(const uint8_t* p, size_t n) {
  // For the bytes 00 00 00 01 67 AA 00 00 01 68 the first start code is four bytes long at 0 and
  // the second three bytes long at 6, so the units are (4, 2) and (9, 1).
  std::vector<std::pair<size_t, size_t>> units;
  size_t i = 0;
  // Finds the next start code at or after from and stores its length; without one it returns n and
  // length 0, which ends the loop below.
  auto next_start = [&](size_t from, size_t* code_len) -> size_t {
    for (size_t k = from; k + 2 < n; ++k) {
      if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) {
        // A zero right before 00 00 01 belongs to a four-byte start code. The test k > from keeps
        // the search from reading or claiming a byte before its starting point.
        const bool four = k > from && p[k - 1] == 0;
        *code_len = four ? 4 : 3;
        return four ? k - 1 : k;
      }
    }
    *code_len = 0;
    return n;
  };
  size_t code = 0;
  i = next_start(0, &code);
  while (i < n) {
    const size_t begin = i + code;
    size_t next_code = 0;
    size_t next = next_start(begin, &next_code);
    // Trailing zero bytes before the next start code belong to no unit.
    size_t end = next;
    while (end > begin && p[end - 1] == 0 && next < n) --end;
    // Two start codes in a row enclose nothing and give no unit, so callers can read the header
    // byte of every unit they get.
    if (end > begin) units.push_back({begin, end - begin});
    i = next;
    code = next_code;
  }
  return units;
}

// HEVC Main10 when asked for and the linked libx265 takes 10-bit pictures.
bool WantsMain10(uint32_t codec, const std::string& level) {
  // Profile name and pixel format both follow this one test, so they cannot disagree. Without
  // 10-bit support the request falls back to 8-bit main.
  return codec == kCMVideoCodecType_HEVC && level == kVTProfileLevel_HEVC_Main10_AutoLevel &&
         VTIsHEVCMain10Supported();
}

// A level that is not recognised ends as "main" for either codec.
const char* ProfileName(uint32_t codec, const std::string& level) {
  if (codec == kCMVideoCodecType_HEVC) return WantsMain10(codec, level) ? "main10" : "main";
  if (level == kVTProfileLevel_H264_Baseline_AutoLevel) return "baseline";
  if (level == kVTProfileLevel_H264_High_AutoLevel) return "high";
  return "main";
}

AVColorTransferCharacteristic TransferOf(const std::string& s) {
  if (s == kCVImageBufferTransferFunction_ITU_R_709_2) return AVCOL_TRC_BT709;
  if (s == kCVImageBufferTransferFunction_ITU_R_2020) return AVCOL_TRC_BT2020_10;
  // A name not listed is marked unspecified in the stream and is not treated as an error.
  return AVCOL_TRC_UNSPECIFIED;
}

AVColorSpace MatrixOf(const std::string& s) {
  if (s == kCVImageBufferYCbCrMatrix_ITU_R_709_2) return AVCOL_SPC_BT709;
  if (s == kCVImageBufferYCbCrMatrix_ITU_R_601_4) return AVCOL_SPC_SMPTE170M;
  if (s == kCVImageBufferYCbCrMatrix_ITU_R_2020) return AVCOL_SPC_BT2020_NCL;
  return AVCOL_SPC_UNSPECIFIED;
}

AVColorPrimaries PrimariesOf(const std::string& s) {
  if (s == kCVImageBufferColorPrimaries_ITU_R_709_2) return AVCOL_PRI_BT709;
  if (s == kCVImageBufferColorPrimaries_ITU_R_2020) return AVCOL_PRI_BT2020;
  return AVCOL_PRI_UNSPECIFIED;
}

}  // namespace

// One encoder with its worker thread. Callers only change fields under mu_ and queue jobs; the
// worker takes the jobs in order and is the one thread that uses the codec context until it has
// been joined. The output callback therefore runs on the worker, without mu_ held.
class VTCompressionSession {
 public:
  VTCompressionSession(int width, int height, uint32_t codec, PixelFormat format,
                       VTCompressionOutputCallback callback, void* refcon)
      : width_(width & ~1), height_(height & ~1), codec_(codec), format_(format),
        callback_(callback), refcon_(refcon) {
    pool_ = PixelBufferPool::Create(PixelFormat::kNV12FullRange, width, height, 4);
    // Started in the constructor body, once the members Run uses have been built.
    worker_ = std::thread([this] { Run(); });
  }

  ~VTCompressionSession() {
    // The worker has to be joined before the codec is closed, as it may still be in the middle of
    // a frame.
    Invalidate();
    CloseCodec();
  }

  OSStatus SetProperty(const std::string& key, const VTValue& value) {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the checks, so the log also holds refused calls, in call order.
    log_.push_back({key, value});
    // Takes the fault mutex while mu_ is held. Encode therefore lets go of the fault mutex before
    // it locks mu_; the opposite nesting could deadlock.
    const VTFaults faults = Faults();
    if (!faults.refused_property.empty() && faults.refused_property == key) {
      return faults.refused_property_status;
    }
    if (invalid_) return kVTInvalidSessionErr;
    const int64_t* n = std::get_if<int64_t>(&value.v);
    const bool* b = std::get_if<bool>(&value.v);
    const std::string* s = std::get_if<std::string>(&value.v);
    // A value of the wrong type matches no branch for most keys and ends as not supported, while
    // malformed data rate limits return a parameter error.
    if (key == kVTCompressionPropertyKey_RealTime && b) {
      real_time_ = *b;
    } else if (key == kVTCompressionPropertyKey_ProfileLevel && s) {
      // Profile, reordering, key interval and colour are read only when an encoder is opened, so a
      // change made while one is running waits for the next opening. Rates travel with each frame
      // instead.
      profile_ = *s;
    } else if (key == kVTCompressionPropertyKey_AllowFrameReordering && b) {
      reordering_ = *b;
    } else if (key == kVTCompressionPropertyKey_AverageBitRate && n) {
      bitrate_ = *n;
    } else if (key == kVTCompressionPropertyKey_ExpectedFrameRate && n) {
      frame_rate_ = *n;
    } else if (key == kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration && n) {
      key_interval_s_ = *n;
    } else if (key == kVTCompressionPropertyKey_DataRateLimits) {
      // The pair is bytes and whole seconds. For 500000 bytes in 2 seconds the peak rate is 500000
      // * 8 / 2 = 2000000 bits per second and the buffer 4000000 bits. The seconds must be
      // positive, as they divide.
      const VTArray* a = std::get_if<VTArray>(&value.v);
      if (!a || a->size() != 2) return kVTParameterErr;
      const int64_t* bytes = std::get_if<int64_t>(&(*a)[0].v);
      const int64_t* seconds = std::get_if<int64_t>(&(*a)[1].v);
      if (!bytes || !seconds || *seconds <= 0) return kVTParameterErr;
      max_rate_bps_ = *bytes * 8 / *seconds;
      buffer_bits_ = *bytes * 8;
    } else if (key == kVTCompressionPropertyKey_TransferFunction && s) {
      transfer_ = *s;
    } else if (key == kVTCompressionPropertyKey_YCbCrMatrix && s) {
      matrix_ = *s;
    } else if (key == kVTCompressionPropertyKey_PixelTransferProperties) {
      // The destination matrix follows YCbCrMatrix here.
    } else if (key == kVTCompressionPropertyKey_ColorPrimaries && s) {
      primaries_ = *s;
    } else {
      return kVTPropertyNotSupportedErr;
    }
    return 0;
  }

  std::vector<std::pair<std::string, VTValue>> Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  std::shared_ptr<PixelBufferPool> Pool() {
    std::lock_guard<std::mutex> lock(mu_);
    if (invalid_ || Faults().no_pool) return nullptr;
    return pool_;
  }

  OSStatus Encode(PixelBuffer* buffer, CMTime pts, bool force_key, void* frame_refcon) {
    {
      // Waits here without mu_, so the worker and other calls on the session go on while this one
      // is held.
      std::unique_lock<std::mutex> lock(g_faults_mu);
      if (g_faults.block_encode) {
        ++g_blocked_encoders;
        g_faults_cv.wait(lock, [] { return !g_faults.block_encode; });
        --g_blocked_encoders;
      }
      if (g_faults.encode_frame_status != 0) {
        const OSStatus status = g_faults.encode_frame_status;
        // With a count of 2 this call and the next fail, and the second one clears the status. A
        // count of 0 never reaches the reset, so the failure stays until the faults are set anew.
        if (g_faults.encode_frame_failures > 0 && --g_faults.encode_frame_failures == 0) {
          g_faults.encode_frame_status = 0;
        }
        return status;
      }
    }
    if (!buffer) return kVTParameterErr;
    std::lock_guard<std::mutex> lock(mu_);
    if (invalid_) return kVTInvalidSessionErr;
    Job job;
    // The job keeps its own reference, so the caller may release the buffer right after this call.
    // The worker gives it back after encoding, or Invalidate does for a job never started.
    job.buffer = buffer->Retain();
    job.pts = pts;
    job.force_key = force_key;
    job.refcon = frame_refcon;
    job.rates = {bitrate_, frame_rate_, max_rate_bps_, buffer_bits_};
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    return 0;
  }

  // Queues a marker behind the waiting frames and blocks until the worker has drained the encoder
  // at that point. Draining closes the encoder, so the next frame opens a new one. Must not be
  // called from the output callback: the worker would wait for itself.
  OSStatus Complete() {
    std::future<void> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (invalid_) return kVTInvalidSessionErr;
      Job job;
      job.flush = std::make_shared<std::promise<void>>();
      done = job.flush->get_future();
      jobs_.push_back(std::move(job));
      cv_.notify_all();
    }
    // Waits without mu_, which the worker needs to take the marker off the queue. Invalidate also
    // fulfils the promise of a marker it drops, so this returns in that case too.
    done.wait();
    return 0;
  }

  // Refuses further work, stops the worker and discards the jobs not yet started. Joining waits
  // for the frame in progress, so this must not be called from the output callback, which runs on
  // the worker itself.
  void Invalidate() {
    std::deque<Job> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (invalid_) return;
      invalid_ = true;
      // Emptied in the same locked step that sets invalid_, so the worker cannot start one of
      // these jobs and Encode cannot add another.
      dropped.swap(jobs_);
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    for (Job& job : dropped) {
      PixelBufferRelease(job.buffer);
      // Wakes a Complete call whose marker never reached the worker.
      if (job.flush) job.flush->set_value();
    }
  }

 private:
  // Rate settings in force when a frame was handed over; they apply from
  // that frame on, whenever the worker gets to it.
  struct Rates {
    int64_t bitrate = 0;
    int64_t frame_rate = 0;
    int64_t max_rate_bps = 0;
    int64_t buffer_bits = 0;
  };

  // Either a frame, with buffer set, or a flush marker, with flush set and the other fields
  // unused.
  struct Job {
    PixelBuffer* buffer = nullptr;
    Rates rates;
    CMTime pts;
    bool force_key = false;
    void* refcon = nullptr;
    std::shared_ptr<std::promise<void>> flush;
  };

  void Run() {
    SetCurrentThreadName(kVTWorkerThreadName);
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return invalid_ || !jobs_.empty(); });
        // Tested before the queue is read, as Invalidate has already taken the waiting jobs and
        // will release them.
        if (invalid_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (job.flush) {
        Drain();
        // Fulfilled only after Drain, so Complete returns once the late packets have gone through
        // the callback.
        job.flush->set_value();
        continue;
      }
      EncodeJob(job);
      PixelBufferRelease(job.buffer);
    }
  }

  bool Stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return invalid_;
  }

  // Creates the encoder from the session's current properties and the given rates, then builds the
  // format description from the parameter sets it reports. Runs on the worker at the first frame,
  // after a drain, and when HEVC rates change. On false ctx_ is null, provided a context had been
  // made.
  bool OpenCodec(const Rates& rates) {
    const bool hevc = codec_ == kCMVideoCodecType_HEVC;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    int64_t fps = 0;
    bool ten_bit = false;
    {
      // Callers may set properties at the same moment, so the fields are read under mu_; the slow
      // opening below runs without it.
      std::lock_guard<std::mutex> lock(mu_);
      fps = rates.frame_rate > 0 ? rates.frame_rate : 30;
      ten_bit = WantsMain10(codec_, profile_);
      SetRateControl(rates.bitrate > 0 ? rates.bitrate : 1000000, rates);
      // An interval of 2 seconds at 30 frames per second gives a key frame at least every 60
      // frames. With none set, 100000 leaves key frames mostly to requests.
      ctx_->gop_size = key_interval_s_ > 0 ? static_cast<int>(key_interval_s_ * fps) : 100000;
      ctx_->max_b_frames = reordering_ ? 2 : 0;
      ctx_->color_trc = TransferOf(transfer_);
      ctx_->colorspace = MatrixOf(matrix_);
      ctx_->color_primaries = PrimariesOf(primaries_);
      av_opt_set(ctx_->priv_data, "profile", ProfileName(codec_, profile_), 0);
      applied_ = rates;
      // Records the rate really in use, which is 1000000 when none was set, for ApplyRates to
      // compare with.
      applied_.bitrate = ctx_->bit_rate;
    }
    ctx_->width = width_;
    ctx_->height = height_;
    // Milliseconds, the unit ToMs gives, so a packet's pts matches the key stored in pending_.
    ctx_->time_base = AVRational{1, 1000};
    ctx_->framerate = AVRational{static_cast<int>(fps), 1};
    ctx_->pix_fmt = !hevc ? AV_PIX_FMT_NV12 : ten_bit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    ctx_->color_range = format_ == PixelFormat::kNV12 ? AVCOL_RANGE_MPEG : AVCOL_RANGE_JPEG;
    // Puts the parameter sets into extradata, from which the format description is filled below.
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx_->thread_count = 8;
    ctx_->thread_type = FF_THREAD_SLICE;  // no frame-parallel delay
    // Makes a forced picture an IDR picture and not merely an intra one, so that decoding can
    // start from it.
    av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
    if (hevc) {
      av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
      av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
      // libx265 wants a look-ahead longer than the B-frame run.
      const std::string params = std::string("scenecut=0:rc-lookahead=") +
                                 (ctx_->max_b_frames ? "3" : "0") +
                                 ":frame-threads=1:log-level=error:bframes=" +
                                 std::to_string(ctx_->max_b_frames);
      av_opt_set(ctx_->priv_data, "x265-params", params.c_str(), 0);
    } else {
      av_opt_set(ctx_->priv_data, "preset", "superfast", 0);
      av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
      const std::string params = std::string("scenecut=0:sliced-threads=1:sync-lookahead=0:mbtree=0:") +
                                 "rc-lookahead=" + (ctx_->max_b_frames ? "2" : "0");
      av_opt_set(ctx_->priv_data, "x264-params", params.c_str(), 0);
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      // Also sets ctx_ to null, so the next frame tries to open an encoder again.
      avcodec_free_context(&ctx_);
      return false;
    }
    // A new object for each opening: samples already delivered share the old description, which
    // must keep describing them.
    auto desc = std::make_shared<CMFormatDescription>();
    desc->codec = codec_;
    desc->width = width_;
    desc->height = height_;
    for (const auto& [off, size] : SplitAnnexB(ctx_->extradata, ctx_->extradata_size)) {
      const uint8_t* p = ctx_->extradata + off;
      // Keeps HEVC types 32 to 34 or H.264 types 7 and 8, the parameter sets. Other units in the
      // extradata, such as SEI, would be wrong in the description.
      const bool keep = hevc ? ((p[0] >> 1) & 0x3F) >= 32 && ((p[0] >> 1) & 0x3F) <= 34
                             : (p[0] & 0x1F) == 7 || (p[0] & 0x1F) == 8;
      if (keep) desc->parameter_sets.emplace_back(p, p + size);
    }
    format_desc_ = desc;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    return true;
  }

  // The free functions set the pointers to null, so a second call does nothing, as when the
  // destructor follows a Drain.
  void CloseCodec() {
    if (ctx_) avcodec_free_context(&ctx_);
    if (frame_) av_frame_free(&frame_);
    if (packet_) av_packet_free(&packet_);
  }

  // Average rate and limits. libx264 changes its rate on a running encoder
  // only under a rate limit, so H.264 without data-rate limits is held to
  // its average over one second.
  void SetRateControl(int64_t bitrate, const Rates& rates) {
    ctx_->bit_rate = bitrate;
    if (rates.max_rate_bps > 0) {
      ctx_->rc_max_rate = rates.max_rate_bps;
      // The field is an int, so a larger 64-bit buffer size is held at INT_MAX and does not wrap.
      ctx_->rc_buffer_size = static_cast<int>(std::min<int64_t>(rates.buffer_bits, INT_MAX));
    } else if (codec_ == kCMVideoCodecType_H264) {
      ctx_->rc_max_rate = bitrate;
      ctx_->rc_buffer_size = static_cast<int>(std::min<int64_t>(bitrate, INT_MAX));
    }
  }

  // Brings rate changes to the running encoder. libx264 takes a changed
  // bit_rate/rc_max_rate on the open context; libx265 does not, so an HEVC
  // encoder is drained and reopened, its next frame being a key frame. As a
  // reopen costs a key frame and several frame times, an HEVC encoder is
  // reopened at most once per second of stream time (the latest rates win).
  bool ApplyRates(const Rates& rates, int64_t pts_ms) {
    // A bit rate of 0 means none was set and does not count as a change from the default in use.
    const bool changed = (rates.bitrate > 0 && rates.bitrate != applied_.bitrate) ||
                         rates.max_rate_bps != applied_.max_rate_bps;
    if (codec_ == kCMVideoCodecType_HEVC) {
      if (!changed && rates.frame_rate == applied_.frame_rate) return true;
      // With an encoder opened at 5000 ms, a change at 5400 ms is put off. applied_ still holds
      // the old rates, so later frames keep seeing the difference, and the first at 6000 ms or
      // later reopens. A time before the opening means the stream's clock went back, and the hold
      // does not apply.
      if (pts_ms >= opened_pts_ms_ && pts_ms - opened_pts_ms_ < kMinReopenIntervalMs) return true;
      // Drained before reopening, so the old encoder's packets go out first and with their own
      // format description.
      Drain();
      opened_pts_ms_ = pts_ms;
      return OpenCodec(rates);
    }
    if (changed && rates.bitrate > 0) {
      SetRateControl(rates.bitrate, rates);
      applied_.bitrate = rates.bitrate;
      applied_.max_rate_bps = rates.max_rate_bps;
    }
    return true;
  }

  void EncodeJob(const Job& job) {
    const int64_t pts_ms = ToMs(job.pts);
    // No encoder is open at the first frame, after a flush or after a failed opening, so each of
    // these starts a new one here.
    if (!ctx_) {
      opened_pts_ms_ = pts_ms;
      if (!OpenCodec(job.rates)) {
        callback_(refcon_, job.refcon, kVTAllocationFailedErr, 0, nullptr);
        return;
      }
    }
    if (!ApplyRates(job.rates, pts_ms)) {
      callback_(refcon_, job.refcon, kVTAllocationFailedErr, 0, nullptr);
      return;
    }
    PixelBuffer* b = job.buffer;
    // Gives up only this reference. The encoder may still hold the previous picture, so each frame
    // gets a buffer of its own and the old one is not written over.
    av_frame_unref(frame_);
    frame_->width = width_;
    frame_->height = height_;
    frame_->format = ctx_->pix_fmt;
    if (av_frame_get_buffer(frame_, 0) < 0) return;
    b->LockBaseAddress(kLockReadOnly);
    // Copies only the area both have: a larger buffer is cropped at the right and bottom.
    const int w = std::min(width_, b->width());
    const int h = std::min(height_, b->height());
    const bool nv12_out = ctx_->pix_fmt == AV_PIX_FMT_NV12;
    const bool ten_bit = ctx_->pix_fmt == AV_PIX_FMT_YUV420P10LE;
    // 10-bit pictures are made from an 8-bit I420 copy.
    uint8_t* dst[3] = {frame_->data[0], frame_->data[1], frame_->data[2]};
    int dst_stride[3] = {frame_->linesize[0], frame_->linesize[1], frame_->linesize[2]};
    if (ten_bit) {
      const int cw = (width_ + 1) / 2;
      const int ch = (height_ + 1) / 2;
      // One full-size plane and two quarter-size ones: 1920 by 1080 needs 2073600 + 2 * 518400 =
      // 3110400 bytes. The vector keeps its memory from frame to frame.
      scratch_.resize(static_cast<size_t>(width_) * height_ + 2 * static_cast<size_t>(cw) * ch);
      dst[0] = scratch_.data();
      dst[1] = dst[0] + static_cast<size_t>(width_) * height_;
      dst[2] = dst[1] + static_cast<size_t>(cw) * ch;
      dst_stride[0] = width_;
      dst_stride[1] = dst_stride[2] = cw;
    }
    if (b->format() == PixelFormat::kBGRA) {
      // Packed BGRA input is converted as a hardware session would.
      const uint8_t* src = b->BaseAddress();
      // libyuv names ARGB after the 32-bit little-endian word, which lies in memory as B, G, R, A,
      // so its ARGB functions fit packed BGRA.
      const int src_stride = static_cast<int>(b->BytesPerRow());
      if (nv12_out) {
        libyuv::ARGBToNV12(src, src_stride, frame_->data[0], frame_->linesize[0], frame_->data[1],
                           frame_->linesize[1], w, h);
      } else {
        libyuv::ARGBToI420(src, src_stride, dst[0], dst_stride[0], dst[1], dst_stride[1], dst[2],
                           dst_stride[2], w, h);
      }
    } else if (b->format() == PixelFormat::kI420 || b->format() == PixelFormat::kI420FullRange) {
      const uint8_t* y = b->BaseAddressOfPlane(0);
      const uint8_t* u = b->BaseAddressOfPlane(1);
      const uint8_t* v = b->BaseAddressOfPlane(2);
      const int y_stride = static_cast<int>(b->BytesPerRowOfPlane(0));
      const int u_stride = static_cast<int>(b->BytesPerRowOfPlane(1));
      const int v_stride = static_cast<int>(b->BytesPerRowOfPlane(2));
      if (nv12_out) {
        libyuv::I420ToNV12(y, y_stride, u, u_stride, v, v_stride, frame_->data[0], frame_->linesize[0],
                           frame_->data[1], frame_->linesize[1], w, h);
      } else {
        libyuv::I420Copy(y, y_stride, u, u_stride, v, v_stride, dst[0], dst_stride[0], dst[1], dst_stride[1],
                         dst[2], dst_stride[2], w, h);
      }
    } else if (nv12_out) {
      libyuv::NV12Copy(b->BaseAddressOfPlane(0), static_cast<int>(b->BytesPerRowOfPlane(0)),
                       b->BaseAddressOfPlane(1), static_cast<int>(b->BytesPerRowOfPlane(1)),
                       frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                       w, h);
    } else {
      libyuv::NV12ToI420(b->BaseAddressOfPlane(0), static_cast<int>(b->BytesPerRowOfPlane(0)),
                         b->BaseAddressOfPlane(1), static_cast<int>(b->BytesPerRowOfPlane(1)),
                         dst[0], dst_stride[0], dst[1], dst_stride[1], dst[2], dst_stride[2], w,
                         h);
    }
    // The source is no longer needed: widening to 10 bits reads scratch_ only.
    b->UnlockBaseAddress(kLockReadOnly);
    if (ten_bit) {
      // The frame's line sizes count bytes while this call wants strides in 16-bit samples, hence
      // the division by 2.
      libyuv::I420ToI010(dst[0], dst_stride[0], dst[1], dst_stride[1], dst[2], dst_stride[2],
                         reinterpret_cast<uint16_t*>(frame_->data[0]), frame_->linesize[0] / 2,
                         reinterpret_cast<uint16_t*>(frame_->data[1]), frame_->linesize[1] / 2,
                         reinterpret_cast<uint16_t*>(frame_->data[2]), frame_->linesize[2] / 2,
                         width_, height_);
    }
    frame_->pts = pts_ms;
    // NONE leaves the picture type to the encoder.
    frame_->pict_type = job.force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Stored before sending, since the packet may come out in this same call. With reordering,
    // packets leave in another order than frames enter, so the caller's pointer is found again by
    // pts.
    pending_[pts_ms] = job.refcon;
    if (avcodec_send_frame(ctx_, frame_) < 0) {
      // No packet will come for this frame, so its entry is taken out and the failure reported at
      // once.
      pending_.erase(pts_ms);
      callback_(refcon_, job.refcon, kVTAllocationFailedErr, 0, nullptr);
      return;
    }
    ReceivePackets();
  }

  void Drain() {
    if (!ctx_) return;
    // A null frame tells the encoder that no more input comes and makes it release the pictures it
    // held back.
    avcodec_send_frame(ctx_, nullptr);
    ReceivePackets();
    // A drained encoder takes no more frames: the next frame opens a new one.
    CloseCodec();
    pending_.clear();
  }

  void ReceivePackets() {
    // One frame may yield no packet or several. The loop ends when the encoder wants more input or
    // has been fully drained.
    while (avcodec_receive_packet(ctx_, packet_) == 0) {
      // Tested before each packet, so that output still pending when the session is invalidated is
      // not delivered.
      if (Stopped()) {
        av_packet_unref(packet_);
        return;
      }
      Deliver(packet_);
      av_packet_unref(packet_);
    }
  }

  // Turns one encoded packet into a sample and calls the output callback. Injected faults come
  // after the lookup in pending_, so a reported failure or drop still names the right frame and
  // leaves no entry behind.
  void Deliver(const AVPacket* pkt) {
    void* frame_refcon = nullptr;
    auto it = pending_.find(pkt->pts);
    if (it != pending_.end()) {
      frame_refcon = it->second;
      pending_.erase(it);
    }
    const VTFaults faults = Faults();
    if (faults.output_status != 0) {
      callback_(refcon_, frame_refcon, faults.output_status, 0, nullptr);
      return;
    }
    if (faults.frame_dropped) {
      callback_(refcon_, frame_refcon, 0, kVTEncodeInfo_FrameDropped, nullptr);
      return;
    }
    auto block = std::make_shared<CMBlockBuffer>();
    block->pieces.emplace_back();
    std::vector<uint8_t>& out = block->pieces[0];
    // Only a guess at the size: a three-byte start code becomes a four-byte length, so the data
    // can grow slightly, and the vector grows further if needed.
    out.reserve(static_cast<size_t>(pkt->size) + 16);
    for (const auto& [off, size] : SplitAnnexB(pkt->data, static_cast<size_t>(pkt->size))) {
      if (IsParameterSetOrDelimiter(codec_, pkt->data + off)) continue;
      const uint32_t n = static_cast<uint32_t>(size);
      // The start code is replaced by the unit's size in big-endian order: 300 bytes gives 00 00
      // 01 2C.
      const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      out.insert(out.end(), len, len + 4);
      out.insert(out.end(), pkt->data + off, pkt->data + off + size);
    }
    auto sample = std::make_shared<CMSampleBuffer>();
    sample->format = format_desc_;
    sample->data = block;
    sample->pts = CMTimeMake(pkt->pts, 1000);
    sample->dts = CMTimeMake(pkt->dts, 1000);
    std::map<std::string, bool> attachment;
    // Only pictures that are not key frames carry the mark, so its absence is what tells a
    // receiver that decoding can start here.
    if (!(pkt->flags & AV_PKT_FLAG_KEY)) attachment[kCMSampleAttachmentKey_NotSync] = true;
    sample->attachments.push_back(attachment);
    callback_(refcon_, frame_refcon, 0, 0, sample);
  }

  // The coded size: 4:2:0 pictures have whole chroma samples only, so an
  // odd side is cropped by one (the pool keeps the size asked for).
  const int width_;
  const int height_;
  const uint32_t codec_;
  const PixelFormat format_;
  const VTCompressionOutputCallback callback_;
  void* const refcon_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool invalid_ = false;
  // Grows with each SetProperty call and is kept after Invalidate, so it can still be read then.
  std::vector<std::pair<std::string, VTValue>> log_;
  std::shared_ptr<PixelBufferPool> pool_;
  bool real_time_ = false;
  std::string profile_;
  bool reordering_ = false;
  // In these numbers 0 means not set: OpenCodec then takes a default for bit rate, frame rate and
  // key interval, and no data rate limit applies.
  int64_t bitrate_ = 0;
  int64_t frame_rate_ = 0;
  int64_t key_interval_s_ = 0;
  int64_t max_rate_bps_ = 0;
  int64_t buffer_bits_ = 0;
  std::string transfer_;
  std::string matrix_;
  std::string primaries_;

  // Worker thread only.
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  CMFormatDescriptionRef format_desc_;
  // Maps pts in milliseconds to the caller's frame pointer for frames inside the encoder. The
  // pointers are passed back, never followed or freed.
  std::map<int64_t, void*> pending_;
  Rates applied_;  // rates of the open encoder
  int64_t opened_pts_ms_ = 0;  // time of the first frame of the open encoder
  static constexpr int64_t kMinReopenIntervalMs = 1000;
  std::vector<uint8_t> scratch_;  // 8-bit I420 picture before widening to 10 bits

  std::thread worker_;
};

// The smallest width or height a session accepts, after cropping to even; 0 for a codec not
// handled here.
int VTMinimumPictureSide(uint32_t codec) {
  switch (codec) {
    case kCMVideoCodecType_H264: return 2;
    case kCMVideoCodecType_HEVC: return 16;
    default: return 0;
  }
}

OSStatus VTCompressionSessionCreate(int width, int height, uint32_t codec,
                                    const VTDictionary& source_attributes,
                                    VTCompressionOutputCallback callback, void* output_refcon,
                                    VTCompressionSessionRef* out) {
  // These failures return before *out is written; later ones leave it null.
  if (!out || !callback || width <= 0 || height <= 0 ||
      (codec != kCMVideoCodecType_H264 && codec != kCMVideoCodecType_HEVC)) {
    return kVTParameterErr;
  }
  *out = nullptr;
  static std::once_flag quiet;
  // The log level is global to libavutil, so it is set once per process and not for each session.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  const VTFaults faults = Faults();
  if (faults.create_status != 0) return faults.create_status;
  if (codec == kCMVideoCodecType_HEVC && !VTIsHEVCSupported()) return kVTParameterErr;
  // Sides are cropped to even; a session of a smaller size could encode no
  // frame.
  const int min_side = VTMinimumPictureSide(codec);
  // Tested after cropping: an HEVC side of 17 becomes 16 and passes, while an H.264 side of 1
  // becomes 0 and is refused.
  if ((width & ~1) < min_side || (height & ~1) < min_side) return kVTParameterErr;
  PixelFormat format = PixelFormat::kNV12FullRange;
  if (const VTValue* v = VTDictionaryGet(source_attributes, kCVPixelBufferPixelFormatTypeKey)) {
    if (const int64_t* n = std::get_if<int64_t>(&v->v)) {
      // The format only decides between video range and full range in the stream's colour
      // information; the layout is read from each buffer. Any number other than kNV12 counts as
      // full range.
      format = static_cast<PixelFormat>(*n) == PixelFormat::kNV12 ? PixelFormat::kNV12
                                                                   : PixelFormat::kNV12FullRange;
    } else {
      std::fprintf(stderr, "videotoolbox: pixel format attribute %s is not a number; using NV12\n",
                   v->ToString().c_str());
    }
  }
  *out = new VTCompressionSession(width, height, codec, format, callback, output_refcon);
  return 0;
}

OSStatus VTSessionSetProperty(VTCompressionSessionRef session, const std::string& key,
                              const VTValue& value) {
  if (!session) return kVTInvalidSessionErr;
  return session->SetProperty(key, value);
}

std::shared_ptr<PixelBufferPool> VTCompressionSessionGetPixelBufferPool(
    VTCompressionSessionRef session) {
  return session ? session->Pool() : nullptr;
}

OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, PixelBuffer* buffer,
                                         CMTime pts, CMTime, const VTDictionary* frame_properties,
                                         void* source_frame_refcon, uint32_t* info_flags_out) {
  if (info_flags_out) *info_flags_out = 0;
  if (!session) return kVTInvalidSessionErr;
  bool force = false;
  if (frame_properties) {
    if (const VTValue* v = VTDictionaryGet(*frame_properties, kVTEncodeFrameOptionKey_ForceKeyFrame)) {
      const bool* b = std::get_if<bool>(&v->v);
      // Only a boolean true forces a key frame; another type under this key is ignored.
      force = b && *b;
    }
  }
  return session->Encode(buffer, pts, force, source_frame_refcon);
}

// The time argument is ignored: all queued frames are completed, not just those up to it.
OSStatus VTCompressionSessionCompleteFrames(VTCompressionSessionRef session, CMTime) {
  if (!session) return kVTInvalidSessionErr;
  return session->Complete();
}

void VTCompressionSessionInvalidate(VTCompressionSessionRef session) {
  if (session) session->Invalidate();
}

// The destructor invalidates the session first, so this waits for the worker and must not run in
// the output callback. A null session is ignored.
void VTCompressionSessionRelease(VTCompressionSessionRef session) { delete session; }

std::vector<std::pair<std::string, VTValue>> VTSessionPropertyLog(VTCompressionSessionRef session) {
  return session ? session->Log() : std::vector<std::pair<std::string, VTValue>>{};
}

OSStatus CVPixelBufferPoolCreatePixelBuffer(const std::shared_ptr<PixelBufferPool>& pool,
                                            PixelBuffer** out) {
  if (!pool || !out) return kPixelBufferInvalidArgument;
  const VTFaults faults = Faults();
  // The output is set to null on an injected failure, so a caller's old pointer is not taken for a
  // new buffer.
  if (faults.pool_create_status != 0) {
    *out = nullptr;
    return faults.pool_create_status;
  }
  return pool->CreatePixelBuffer(out);
}

OSStatus CVPixelBufferLockBaseAddress(PixelBuffer* buffer, uint32_t flags) {
  if (!buffer) return kPixelBufferInvalidArgument;
  // Only callers of this function meet the injected fault; the worker locks buffers through their
  // own method and is not affected.
  const VTFaults faults = Faults();
  if (faults.lock_status != 0) return faults.lock_status;
  return buffer->LockBaseAddress(flags);
}

OSStatus CVPixelBufferUnlockBaseAddress(PixelBuffer* buffer, uint32_t flags) {
  if (!buffer) return kPixelBufferInvalidArgument;
  return buffer->UnlockBaseAddress(flags);
}

bool VTIsHEVCSupported() { return avcodec_find_encoder_by_name("libx265") != nullptr; }

bool VTIsHEVCMain10Supported() {
  // Worked out once, at the first call, and kept, since the linked encoder does not change while
  // the process runs.
  static const bool supported = [] {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec || !codec->pix_fmts) return false;
    // The list ends with AV_PIX_FMT_NONE, not with a count. A library built for 8 bits only does
    // not list the 10-bit format.
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
      if (*f == AV_PIX_FMT_YUV420P10LE) return true;
    }
    return false;
  }();
  return supported;
}

}  // namespace plat
