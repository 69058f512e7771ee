// Bitstream tools, the encoded-frame callback and the compression-session
// stand-in. Run the byte-path cases on one core (taskset -c 3); the session
// case uses the stand-in's own 8 threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/api/svc_encoder.h"
#include "foundation/rtc_base/buffer.h"
#include "video/encoder/component/ruzu_r264_encoder.h"
#include "video/h264_bitstream/video_common.h"
#include "video/encoder/generic_encoder.h"
#include "video/h264_bitstream/h264_bitstream_parser.h"
#include "video/h264_bitstream/h264_common.h"
#include "video/h264_bitstream/sps_vui_rewriter.h"
#include "platform/videotoolbox/videotoolbox.h"

namespace {

// A buffer of 1048576 bytes with a unit every 1400 bytes holds 749 units: the last starts at
// 1047200 and has 1376 bytes, start code included.
constexpr size_t kFrameBytes = 1 << 20;
constexpr size_t kUnitBytes = 1400;

// Annex B data: 4-byte start codes every kUnitBytes, random bytes between.
std::vector<uint8_t> AnnexBData(std::vector<size_t>* code_offsets) {
  // The fixed seed gives the same data on every run, so results stay comparable between builds.
  std::mt19937 rng(7);
  std::vector<uint8_t> data(kFrameBytes);
  // The values lie between 4 and 253, so the filler cannot form a start code or an emulation
  // prevention sequence by chance. The units are exactly those written by the loop below.
  for (auto& b : data) b = static_cast<uint8_t>(rng() % 250 + 4);
  // The bound keeps the five bytes written at each offset inside the buffer.
  for (size_t off = 0; off + 8 < data.size(); off += kUnitBytes) {
    data[off] = data[off + 1] = data[off + 2] = 0;
    data[off + 3] = 1;
    // The low five bits of 0x41 are 1, the NAL type of a non-IDR slice.
    data[off + 4] = 0x41;
    // The offset is that of the first zero, not of the payload, so a caller can write the whole
    // 4-byte start code back.
    if (code_offsets) code_offsets->push_back(off);
  }
  return data;
}

// Mostly non-zero bytes with an escape-worthy zero run every 64 bytes.
std::vector<uint8_t> RbspData(bool escaped) {
  std::mt19937 rng(9);
  std::vector<uint8_t> data(kFrameBytes);
  for (auto& b : data) b = static_cast<uint8_t>(rng() % 250 + 4);
  // There are 16384 runs in 1 MiB. The escaped form is 0 0 3 followed by a filler byte, from which
  // a parser drops the 3. The other form is 0 0 1, before whose last byte a writer has to insert a
  // 3. Filler is at least 4, so no run grows longer than two zeros.
  for (size_t i = 0; i + 3 < data.size(); i += 64) {
    data[i] = 0;
    data[i + 1] = 0;
    data[i + 2] = escaped ? 3 : 1;
  }
  return data;
}

// The conversion works on the frame's own bytes, so each iteration destroys its input. The offsets
// collected with the data let the loop rebuild it cheaply instead of copying the full megabyte
// again.
void BM_StartCodesToLengths(benchmark::State& state) {
  std::vector<size_t> codes;
  const auto source = AnnexBData(&codes);
  auto* bytes = static_cast<uint8_t*>(std::malloc(source.size()));
  std::memcpy(bytes, source.data(), source.size());
  auto frame = std::make_shared<avbase::EncodedVideoFrame>(
      bytes, static_cast<uint32_t>(source.size()), 1280, 720, 0, 0, 0, 1, 0, 3);
  for (auto _ : state) {
    auto out = avbase::GenericVideoEncoderCallback::ConvertStartCodesToLengths(frame);
    benchmark::DoNotOptimize(out->data());
    // Put the start codes back outside the timed part. A 1400-byte unit has 1396 bytes after its
    // start code, and that length reads 00 00 05 74, which is no start code: without this step the
    // second iteration would find nothing to convert.
    state.PauseTiming();
    for (size_t off : codes) {
      bytes[off] = bytes[off + 1] = bytes[off + 2] = 0;
      bytes[off + 3] = 1;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_StartCodesToLengths);

void BM_FindNaluIndices(benchmark::State& state) {
  const auto data = AnnexBData(nullptr);
  for (auto _ : state) {
    auto units = webrtc::H264::FindNaluIndices(data.data(), data.size());
    benchmark::DoNotOptimize(units.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FindNaluIndices);

void BM_ParseRbsp(benchmark::State& state) {
  const auto data = RbspData(true);
  for (auto _ : state) {
    auto out = webrtc::H264::ParseRbsp(data.data(), data.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ParseRbsp);

void BM_WriteRbsp(benchmark::State& state) {
  const auto data = RbspData(false);
  rtc::Buffer out;
  for (auto _ : state) {
    // The writer appends to the buffer, so without this the output would grow with every
    // iteration. Clearing keeps the capacity, which leaves the cost of growing the buffer to the
    // first pass.
    out.Clear();
    webrtc::H264::WriteRbsp(data.data(), data.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_WriteRbsp);

// Access units of a 720p libx264 stream made by ffmpeg.
std::vector<std::vector<uint8_t>> Stream720p(const char* args) {
  const std::string path = "/tmp/lumen_venc_bench.h264";
  // The -y flag lets ffmpeg overwrite a file left from an earlier run; without it, and with no
  // stdin to answer on, the command would fail. Sixty frames are made, and args chooses the rate
  // and coding flags.
  const std::string cmd = std::string("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                                      "testsrc2=size=1280x720:rate=30 -frames:v 60 -c:v libx264 ") +
                          args + " -f h264 " + path;
  // An empty result means that the command failed; both callers turn it into a skipped benchmark.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::remove(path.c_str());
  std::vector<std::vector<uint8_t>> aus;
  // Cut the stream before every unit that follows a slice. SPS, PPS, SEI, IDR, P, P becomes three
  // access units: the first four units together, then each P alone. This relies on one slice per
  // picture, since a second slice of the same picture would start an access unit of its own.
  const auto units = webrtc::H264::FindNaluIndices(bytes.data(), bytes.size());
  size_t begin = 0;
  bool prev_slice = false;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint8_t type = bytes[units[i].payload_start_offset] & 0x1F;
    const bool slice = type == 1 || type == 5;
    if (i > 0 && prev_slice && !slice) {
      // Cutting at start_offset rather than at the payload leaves each start code with its unit,
      // so that the parsers can find the units again.
      aus.emplace_back(bytes.begin() + static_cast<long>(begin), bytes.begin() + static_cast<long>(units[i].start_offset));
      begin = units[i].start_offset;
    } else if (i > 0 && prev_slice && slice) {
      aus.emplace_back(bytes.begin() + static_cast<long>(begin), bytes.begin() + static_cast<long>(units[i].start_offset));
      begin = units[i].start_offset;
    }
    prev_slice = slice;
  }
  // No later unit closes the last access unit, so it runs to the end of the file.
  aus.emplace_back(bytes.begin() + static_cast<long>(begin), bytes.end());
  return aus;
}

void BM_SliceQpPerAccessUnit(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count. The
  // static makes ffmpeg run once for all of those calls.
  static const auto aus = Stream720p("-b:v 2M -bf 0");
  if (aus.empty()) {
    state.SkipWithError("ffmpeg failed");
    return;
  }
  webrtc::H264BitstreamParser parser;
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // The order matters: the parser takes the parameter sets from the first access unit and needs
    // them to read the slices after it. A new parser therefore starts at index 0, and the index
    // wraps to replay the stream.
    const auto& au = aus[i];
    parser.ParseBitstream(au.data(), au.size());
    int qp = 0;
    benchmark::DoNotOptimize(parser.GetLastSliceQp(&qp));
    // Access units differ in size, so the bytes are summed as they are parsed instead of being
    // derived from the iteration count.
    bytes += au.size();
    if (++i == aus.size()) i = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SliceQpPerAccessUnit);

void BM_SpsRewrite(benchmark::State& state) {
  static const auto aus = Stream720p("-b:v 2M -bf 0 -flags +ildct+ilme");
  std::vector<uint8_t> sps;
  for (const auto& au : aus) {
    for (const auto& u : webrtc::H264::FindNaluIndices(au.data(), au.size())) {
      // Keep the first SPS found, without its one-byte NAL header, which the SPS parser does not
      // expect. If ffmpeg failed there are no access units, sps stays empty and the check below
      // skips the case.
      if ((au[u.payload_start_offset] & 0x1F) == 7 && sps.empty()) {
        sps.assign(au.begin() + static_cast<long>(u.payload_start_offset) + 1,
                   au.begin() + static_cast<long>(u.payload_start_offset + u.payload_size));
      }
    }
  }
  if (sps.empty()) {
    state.SkipWithError("no SPS");
    return;
  }
  const webrtc::ColorSpace cs(1, 1, 1, 2);
  rtc::Buffer out;
  for (auto _ : state) {
    out.Clear();
    std::optional<webrtc::SpsParser::SpsState> parsed;
    benchmark::DoNotOptimize(
        webrtc::SpsVuiRewriter::ParseAndRewriteSps(sps.data(), sps.size(), &parsed, &out, &cs));
  }
}
BENCHMARK(BM_SpsRewrite);

// Shared by the submitting loop and the output callback, with mu guarding the fields both use.
// submit_us is indexed by frame number, and outputs counts the frames that have come back.
struct SessionStats {
  std::mutex mu;
  std::condition_variable cv;
  int outputs = 0;
  std::vector<int64_t> submit_us;
  double cost_ms_sum = 0;
  int max_pending = 0;
};

// The steady clock does not jump when the system time is set, so differences between two readings
// are valid durations.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first argument is the SessionStats given when the session was created; the second is the
// frame's index cast to a pointer. A frame submitted at 1000 us and output at 7500 us adds 6.5 ms.
// The status is not looked at, so an output counts whatever its result.
void OnOutput(void* refcon, void* frame_refcon, plat::OSStatus, uint32_t, plat::CMSampleBufferRef) {
  auto* stats = static_cast<SessionStats*>(refcon);
  std::lock_guard<std::mutex> lock(stats->mu);
  const auto index = static_cast<size_t>(reinterpret_cast<intptr_t>(frame_refcon));
  stats->cost_ms_sum += static_cast<double>(NowUs() - stats->submit_us[index]) / 1000.0;
  ++stats->outputs;
  stats->cv.notify_all();
}

// Frames submitted back to back; fps, pending frames at each output
// (latency in frames) and encode_cost_ms (output minus submission). With
// `rate_change_every` > 0 the average rate alternates between 2.5 and 1
// Mbit/s at that interval; change_cost_ms is the cost of the frames right
// after a change (an HEVC encoder is reopened there).
void RunStandIn720p(benchmark::State& state, uint32_t codec, const char* profile,
                    int rate_change_every) {
  // Declared before the session because the callback writes to it through a raw pointer; it has to
  // outlive every output.
  SessionStats stats;
  plat::VTCompressionSessionRef session = nullptr;
  plat::VTCompressionSessionCreate(1280, 720, codec, {}, &OnOutput, &stats, &session);
  if (profile) {
    plat::VTSessionSetProperty(session, plat::kVTCompressionPropertyKey_ProfileLevel,
                               plat::VTValue(profile));
  }
  plat::VTSessionSetProperty(session, plat::kVTCompressionPropertyKey_AverageBitRate,
                             plat::VTValue(int64_t{2500000}));
  plat::VTSessionSetProperty(session, plat::kVTCompressionPropertyKey_ExpectedFrameRate,
                             plat::VTValue(int64_t{30}));
  auto pool = plat::VTCompressionSessionGetPixelBufferPool(session);
  std::vector<plat::PixelBuffer*> pictures;
  // Eight pictures with different slopes are used in turn, so that consecutive frames differ. At x
  // 10 and y 2 the first picture holds 16 and the second 26. Rows are addressed by the plane's own
  // stride, which may exceed 1280, and only the luma plane is written.
  for (int i = 0; i < 8; ++i) {
    plat::PixelBuffer* b = nullptr;
    plat::CVPixelBufferPoolCreatePixelBuffer(pool, &b);
    b->LockBaseAddress(0);
    for (int y = 0; y < 720; ++y) {
      uint8_t* row = b->BaseAddressOfPlane(0) + y * b->BytesPerRowOfPlane(0);
      for (int x = 0; x < 1280; ++x) row[x] = static_cast<uint8_t>((x * (i + 1) + y * 3) & 0xFF);
    }
    b->UnlockBaseAddress(0);
    pictures.push_back(b);
  }
  int frames = 0;
  int latency_max = 0;
  int changes = 0;
  double change_cost_ms = 0;
  const int64_t start = NowUs();
  for (auto _ : state) {
    // With an interval of 30, frame 30 switches to 1 Mbit/s and frame 60 back to 2.5, the rate set
    // before the loop. Frame 0 is excluded because it already runs at that rate. A run of 150
    // frames has four changes.
    const bool change = rate_change_every > 0 && frames > 0 && frames % rate_change_every == 0;
    if (change) {
      const int64_t rate = (frames / rate_change_every) % 2 ? 1000000 : 2500000;
      plat::VTSessionSetProperty(session, plat::kVTCompressionPropertyKey_AverageBitRate,
                                 plat::VTValue(rate));
    }
    double cost_before = 0;
    {
      // The submission time must be stored before the frame is handed over, as the callback looks
      // it up by index. The lock is dropped before the encode call because the callback takes the
      // same mutex, possibly before that call returns.
      std::lock_guard<std::mutex> lock(stats.mu);
      stats.submit_us.push_back(NowUs());
      cost_before = stats.cost_ms_sum;
    }
    plat::VTCompressionSessionEncodeFrame(session, pictures[static_cast<size_t>(frames) % pictures.size()],
                                          plat::CMTimeMake(frames * 33, 1000), plat::kCMTimeInvalid,
                                          nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(frames)),
                                          nullptr);
    // Incremented after the index has been passed along, so from here on frames is the number
    // submitted and can be compared with outputs.
    ++frames;
    // Wait for this frame's output: what is still missing after a wait
    // of one frame is the latency.
    std::unique_lock<std::mutex> lock(stats.mu);
    // Returns at once if the output came before the lock was taken. Every submitted frame must
    // produce one output, or the wait does not end.
    stats.cv.wait(lock, [&] { return stats.outputs >= frames; });
    latency_max = std::max(latency_max, frames - stats.outputs);
    if (change) {
      ++changes;
      // One frame is in flight at a time, so the growth of the sum since submission is the cost of
      // this frame alone.
      change_cost_ms += stats.cost_ms_sum - cost_before;
    }
  }
  // Taken before the teardown, so closing the session does not lower the fps figure. Every output
  // has been waited for by now, which is why the sums below are read without the lock.
  const double seconds = static_cast<double>(NowUs() - start) / 1e6;
  plat::VTCompressionSessionInvalidate(session);
  plat::VTCompressionSessionRelease(session);
  for (auto* b : pictures) b->Release();
  state.counters["fps"] = frames / seconds;
  state.counters["latency_frames"] = latency_max;
  state.counters["encode_cost_ms"] = stats.cost_ms_sum / std::max(1, stats.outputs);
  if (changes > 0) state.counters["change_cost_ms"] = change_cost_ms / changes;
}

void BM_StandIn720pH264(benchmark::State& state) {
  RunStandIn720p(state, plat::kCMVideoCodecType_H264, nullptr, 0);
}
// Wall time is reported because the coding happens on the session's threads; the CPU time of this
// thread would miss it.
BENCHMARK(BM_StandIn720pH264)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// HEVC Main and Main10, and Main with a rate change every 30 frames.
void BM_StandIn720pHevc(benchmark::State& state) {
  const bool main10 = state.range(0) == 10;
  RunStandIn720p(state, plat::kCMVideoCodecType_HEVC,
                 main10 ? plat::kVTProfileLevel_HEVC_Main10_AutoLevel
                        : plat::kVTProfileLevel_HEVC_Main_AutoLevel,
                 static_cast<int>(state.range(1)));
}
// The first argument is the bit depth, where 10 selects Main10 and other values Main. The second
// is the number of frames between rate changes, 0 for none.
BENCHMARK(BM_StandIn720pHevc)
    ->Args({8, 0})
    ->Args({10, 0})
    ->Args({8, 30})
    ->Iterations(150)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An encoder that codes nothing: each frame gives the same access unit of
// `bytes` in four NAL units at once, so only the wrapper's work is timed.
class InstantSvcEncoder : public ISVCEncoder {
 public:
  explicit InstantSvcEncoder(size_t bytes) : bitstream_(bytes, 0x5A) {
    // The last unit takes the remainder, so the four lengths add up to the full size: 7501 bytes
    // would give 1875 three times and then 1876.
    const int32_t quarter = static_cast<int32_t>(bytes / 4);
    lengths_ = {quarter, quarter, quarter, static_cast<int32_t>(bytes) - 3 * quarter};
  }
  int32_t Initialize(const SEncParamBase*) override { return 0; }
  // The parameters are kept so that GetOption can return what was last set here or through
  // SetOption.
  int32_t InitializeExt(const SEncParamExt* p) override {
    params_ = *p;
    return 0;
  }
  int32_t GetDefaultParams(SEncParamExt* p) override {
    std::memset(p, 0, sizeof(*p));
    return 0;
  }
  int32_t Uninitialize() override { return 0; }
  int32_t EncodeFrame(const SSourcePicture*, SFrameBSInfo* info) override {
    // Every frame is reported as a P frame, the first one and those after ForceIntraFrame
    // included.
    info->eFrameType = VIDEO_FRAME_TYPE_P;
    info->iLayerNum = 1;
    info->sLayerInfo[0].iNalCount = static_cast<int32_t>(lengths_.size());
    // Both pointers refer to this object's own vectors, which are not resized after construction.
    // They stay valid until the encoder is deleted, and each frame reports the same memory.
    info->sLayerInfo[0].pNalLengthInByte = lengths_.data();
    info->sLayerInfo[0].pBsBuf = bitstream_.data();
    return 0;
  }
  int32_t EncodeParameterSets(SFrameBSInfo*) override { return 0; }
  int32_t ForceIntraFrame(bool, int32_t) override { return 0; }
  int32_t SetOption(ENCODER_OPTION id, void* value) override {
    if (id == ENCODER_OPTION_SVC_ENCODE_PARAM_EXT) params_ = *static_cast<SEncParamExt*>(value);
    return 0;
  }
  int32_t GetOption(ENCODER_OPTION id, void* value) override {
    if (id == ENCODER_OPTION_SVC_ENCODE_PARAM_EXT) *static_cast<SEncParamExt*>(value) = params_;
    // Statistics are zeroed apart from an average QP of 30. For ids other than these two the call
    // still returns 0 and leaves value untouched.
    if (id == ENCODER_OPTION_GET_STATISTICS) {
      auto* s = static_cast<SEncoderStatistics*>(value);
      std::memset(s, 0, sizeof(*s));
      s->uiAverageFrameQP = 30;
    }
    return 0;
  }

 private:
  std::vector<uint8_t> bitstream_;
  std::vector<int32_t> lengths_;
  SEncParamExt params_{};
};

class DiscardingCallback : public avbase::VideoEncoderCallback {
 public:
  int OnEncodedImage(std::shared_ptr<avbase::EncodedVideoFrame> frame) override {
    benchmark::DoNotOptimize(frame->data());
    return 0;
  }
  void OnEvent(std::shared_ptr<avbase::VideoEncoderEventBase>) override {}
};

// The software encoder wrapper's own work per 1280x720 frame, without the
// encoding: output buffer, copy, statistics, output record and the hooks.
// The argument is the access unit's size in bytes.
void BM_SoftwareWrapper720p(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  avbase::RuzuR264EncoderImpl encoder(avbase::MakeSupportedFormat(avbase::kVideoCodecH264));
  // Installed before InitEncode so that the encoder it opens is the instant one. The size is
  // captured by value, and the second function has to match the first: new is paired with delete.
  encoder.SetEncoderFunctionsForTesting(
      [bytes](ISVCEncoder** out) {
        *out = new InstantSvcEncoder(bytes);
        return 0;
      },
      [](ISVCEncoder* e) { delete e; });
  DiscardingCallback sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  avbase::VideoCodecSettings s;
  s.width = 1280;
  s.height = 720;
  // At 1500 kbps and 25 fps a frame averages 7500 bytes, the smallest size benchmarked; the others
  // are 8 and 40 times that.
  s.start_bitrate_kbps = 1500;
  s.max_bitrate_kbps = 1500;
  s.max_framerate = 25;
  s.key_frame_interval_s = 2;
  s.codec.codec_type = avbase::kVideoCodecH264;
  if (encoder.InitEncode(&s, 1) != 0) {
    state.SkipWithError("InitEncode failed");
    return;
  }
  const uint32_t size = static_cast<uint32_t>(webrtc::CalcBufferSize(1, 1280, 720));
  auto* data = static_cast<uint8_t*>(std::calloc(size, 1));
  const int32_t strides[4] = {1280, 640, 640, 0};
  // I420 planes lie back to back: Y at 0, U at 921600 and V at 1152000, ending at 1382400, which
  // the buffer must cover.
  auto frame = std::make_shared<avbase::VideoFrame>(data, data, data + 1280 * 720, data + 1280 * 720 + 640 * 360,
                                                    size, strides, 1280, 720, avbase::kVideoFrameI420, 0);
  int64_t t = 0;
  for (auto _ : state) {
    // One frame object is reused and just its times move on. Both fields must describe the same
    // instant, and the 40 ms step matches the configured 25 fps.
    frame->time_ms_ = t;
    frame->time_us_ = t * 1000;
    t += 40;
    if (encoder.Encode(frame, 2) != 0) {
      state.SkipWithError("Encode failed");
      break;
    }
  }
  // Counts access unit bytes, not picture bytes, so the throughput figure depends on the benchmark
  // argument.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SoftwareWrapper720p)->Arg(7500)->Arg(60000)->Arg(300000)->Unit(benchmark::kMicrosecond);


// The same with the run-time adaptation busy on every frame: ten feedback
// words (marking feedback and recovery requests), the preset table, the
// key-frame QP limit, the standard-decoder QP range and the layer check.
void BM_SoftwareWrapperAdaptation720p(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  avbase::RuzuR264EncoderImpl encoder(avbase::MakeSupportedFormat(avbase::kVideoCodecH264));
  encoder.SetEncoderFunctionsForTesting(
      [bytes](ISVCEncoder** out) {
        *out = new InstantSvcEncoder(bytes);
        return 0;
      },
      [](ISVCEncoder* e) { delete e; });
  DiscardingCallback sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  // The switches are handed over before InitEncode, so they are in place when the encoder is
  // opened.
  auto switches = std::make_shared<avbase::VideoEncoderSoftwareSwitchesOption>();
  switches->switches.i_op_preset_table_ = 1;
  switches->switches.i_op_ltr_mode_ = 1;
  switches->switches.b_op_key_frame_qp_limit_ = 1;
  switches->switches.b_op_raise_temporal_layers_ = 1;
  encoder.SetOption(switches);
  avbase::VideoCodecSettings s;
  s.width = 1280;
  s.height = 720;
  s.start_bitrate_kbps = 1500;
  s.max_bitrate_kbps = 1500;
  s.max_framerate = 25;
  s.codec.codec_type = avbase::kVideoCodecH264;
  s.codec.info_flag = 1;
  if (encoder.InitEncode(&s, 0) != 0) {
    state.SkipWithError("InitEncode failed");
    return;
  }
  const uint32_t size = static_cast<uint32_t>(webrtc::CalcBufferSize(1, 1280, 720));
  auto* data = static_cast<uint8_t*>(std::calloc(size, 1));
  const int32_t strides[4] = {1280, 640, 640, 0};
  auto frame = std::make_shared<avbase::VideoFrame>(data, data, data + 1280 * 720, data + 1280 * 720 + 640 * 360,
                                                    size, strides, 1280, 720, avbase::kVideoFrameI420, 0);
  for (uint64_t i = 0; i < 10; ++i) {
    // Odd entries repeat one constant, while even ones differ in their upper half: entry 0 is
    // 0x0000000100070004 and entry 2 is 0x0000000300070004. The index is 64 bits wide because the
    // shift by 32 would not fit a 32-bit type.
    frame->feedback_words[i] = i % 2 ? 0x0000850200071234ull : ((i + 1) << 32) | (7u << 16) | 4u;
  }
  // The count must equal the number of words filled above. The words are written once, on the
  // frame object that every iteration submits.
  frame->feedback_count = 10;
  frame->has_feedback = true;
  int64_t t = 0;
  for (auto _ : state) {
    frame->time_ms_ = t;
    frame->time_us_ = t * 1000;
    t += 40;
    if (encoder.Encode(frame, 2) != 0) {
      state.SkipWithError("Encode failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SoftwareWrapperAdaptation720p)->Arg(60000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
