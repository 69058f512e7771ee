// The picture encoding loop through the encoder object: time stamps, skipped
// inputs, parameter-set and prefix units, padding, PSNR, forced IDRs,
// refused inputs, the level check, and the temporal-layer-0 relabel of a
// written slice.
#include "codec/h264/encoder_loop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_ext.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/slice_header.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_init.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/syntax_test_util.h"
#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

using namespace testing_syntax;
using Bytes = std::vector<uint8_t>;

// ---- the rules ----

TEST(EncoderLoopRulesTest, NalPriorityByTemporalId) {
  // Four temporal layers: ids 0, 1, 2, 3.
  const int32_t kWant[] = {3, 3, 1, 0};
  // With highest id 3, ids 0 and 1 give 3, id 2, the next below the top, gives 1, and the top
  // layer 0: nothing refers to it, so it can be dropped.
  for (int32_t t = 0; t < 4; ++t) EXPECT_EQ(VaroNalPriority(t, 3, false), kWant[t]) << t;
  for (int32_t t = 0; t < 4; ++t) EXPECT_EQ(VaroNalPriority(t, 3, true), 3) << t;  // intra slices
  // The result depends on the distance to the highest id, not on the id alone: id 1 gives 0 when
  // it is the top of two layers and 1 when a third layer lies above it.
  EXPECT_EQ(VaroNalPriority(1, 1, false), 0);
  EXPECT_EQ(VaroNalPriority(1, 2, false), 1);
}

// 1280x720 has 921600 samples, so 3/4 is 691200 and 3/8 is 345600. Levels 3.0 and 4.1 sit just
// outside the halved range and pin down both of its ends.
TEST(EncoderLoopRulesTest, LevelSizeLimit) {
  EXPECT_EQ(VaroLevelSizeLimit(LEVEL_3_0, 1280, 720), 691200);
  EXPECT_EQ(VaroLevelSizeLimit(LEVEL_3_1, 1280, 720), 345600);
  EXPECT_EQ(VaroLevelSizeLimit(LEVEL_3_2, 1280, 720), 345600);
  EXPECT_EQ(VaroLevelSizeLimit(LEVEL_4_0, 1280, 720), 345600);
  EXPECT_EQ(VaroLevelSizeLimit(LEVEL_4_1, 1280, 720), 691200);
}

// ---- the relabel's bit insertion ----

// The slice header record of a 32x32 picture, written as the encoder writes it.
struct SliceHeaderFixture {
  // The records point at each other inside the object (ctx to param and layer, layer and slice to
  // sps and pps), so a fixture must stay where it was built; a copy would still point into the
  // first one. The SPS is set up before the PPS, which takes it as input.
  SliceHeaderFixture(bool cabac, int32_t sliceType, int32_t qp, int32_t firstMb, uint8_t refRequest = 0) {
    param.FillDefault();
    param.sDependencyLayers[0].fOutputFrameRate = 30.f;
    param.sDependencyLayers[0].iActualWidth = 32;
    param.sDependencyLayers[0].iActualHeight = 32;
    param.sDependencyLayers[0].iFrameNum = 5;
    param.sDependencyLayers[0].iPoc = 10;
    SSpatialLayerConfig& l = param.sSpatialLayers[0];
    l.iVideoWidth = 32;
    l.iVideoHeight = 32;
    // Profile 77 is Main and 66 is Baseline. Baseline has no CABAC, so the profile has to follow
    // the entropy coder.
    l.uiProfileIdc = cabac ? 77 : 66;
    VaroInitSps(&sps, &l, &param.sDependencyLayers[0], 4, 0, true, 1, false);
    VaroInitPps(&pps, &sps, nullptr, 0, true, false, cabac, false, 0);
    layer.pSps = &sps;
    layer.pPps = &pps;
    layer.sLayerInfo.bIdrFlag = sliceType == I_SLICE;
    ctx.pSvcParam = &param;
    ctx.pCurDqLayer = &layer;
    ctx.eSliceType = sliceType;
    ctx.iGlobalQp = qp;
    ctx.sLogCtx = *log.Ctx();
    slice.sSliceHeader.pSps = &sps;
    slice.sSliceHeader.pPps = &pps;
    // Code 3 ends the list of reordering commands. As the first entry it gives a header with the
    // modification flag set and no command after it, which the trace test below reads back as flag
    // 1.
    slice.sSliceHeader.sRefReordering[0].uiReorderingOfPicNumsIdc = 3;
    slice.sSliceHeader.iFirstMbInSlice = firstMb;
    slice.sSliceHeader.uiRefCountRequest = refRequest;  // 2 of 4: the override and its count
    slice.iCabacInitIdc = 1;
  }
  // The slice written with this nal_ref_idc: header, then for CAVLC every
  // macroblock skipped and the stop bit (iHeaderEndBitPos one past it), for
  // CABAC the alignment ones and two data bytes.
  Bytes Write(uint8_t uiNalRefIdc) {
    // A slice header holds marking syntax only when nal_ref_idc is not 0. Write(3) therefore
    // carries the flag and Write(0) lacks it, and nothing else in the two slices differs.
    layer.uiNalRefIdc = uiNalRefIdc;
    OwnedWriter w;
    VaroPrepareSliceHeader(&ctx, &layer, &slice);
    VaroWriteAvcSliceHeader(&ctx, &w.bs, &layer, &slice, nullptr);
    if (pps.bEntropyCodingModeFlag) {
      while (BsGetBitsPos(&w.bs) % 8 != 0) BsWriteOneBit(&w.bs, 1);
      // These two bytes stand in for slice data. They begin on a byte boundary, so the insertion
      // must leave them as they are, at most one byte further on.
      BsWriteBits(&w.bs, 16, 0x1234);
      BsFlush(&w.bs);
    } else {
      // A 32x32 picture has 4 macroblocks, and the run covers those from the slice's first one to
      // the end: first macroblock 3 leaves a run of 1.
      BsWriteUE(&w.bs, 4 - static_cast<uint32_t>(slice.sSliceHeader.iFirstMbInSlice));  // mb_skip_run
      // Taken before the trailing bits are written, so the 1 added stands for the stop bit.
      // Subtracting the start position makes the value relative to the payload, which is how the
      // insertion reads it.
      slice.iHeaderEndBitPos = BsGetBitsPos(&w.bs) - slice.iHeaderStartBitPos + 1;
      BsRbspTrailingBits(&w.bs);
    }
    return w.Bytes();
  }
  // Declared first and so destroyed last, after ctx, which holds a copy of its log context.
  LogCapture log;
  SVaroSvcCodingParam param{};
  SVaroSeqParamSet sps{};
  SVaroPicParamSet pps{};
  SDqLayer layer{};
  SSlice slice{};
  sVaroEncCtx ctx{};
};

// The slice written without marking and given its flag equals the slice
// written with it, byte for byte, with and without a byte to spare at the end.
TEST(T0RelabelTest, InsertedMarkingBitGivesTheReferenceSlice) {
  for (bool cabac : {false, true}) {
    int iAligned = 0, iUnaligned = 0;
    // The QP, the first macroblock and the reference count change the length of the header's
    // variable-length codes. The sweep thereby moves the header end over different bit positions,
    // both on and off a byte boundary.
    for (int32_t qp = 10; qp <= 45; ++qp) {
      for (int32_t iCase = 0; iCase < 8; ++iCase) {
        const int32_t firstMb = iCase % 4;
        const uint8_t kuiRequest = iCase < 4 ? 0 : 2;
        SCOPED_TRACE(testing::Message() << (cabac ? "CABAC" : "CAVLC") << " qp " << qp << " first " << firstMb
                                        << " request " << int(kuiRequest));
        SliceHeaderFixture f(cabac, P_SLICE, qp, firstMb, kuiRequest);
        // The reference has the marking flag written by the slice writer itself, so the insertion
        // is measured against the real syntax and not against a second model of it.
        const Bytes kReference = f.Write(3);
        // This must be the later of the two writes: both go through the same slice record, and the
        // positions read next have to be those of the slice without marking.
        Bytes slice = f.Write(0);
        const int32_t kiMark = f.slice.iRefMarkBitPos;
        const int32_t kiEnd = f.slice.iHeaderEndBitPos;
        // An aligned end means that the last bit to be moved fills its byte. Moving it one place
        // on needs a new byte, so this is the case in which the slice grows.
        const bool kbAligned = kiEnd % 8 == 0;
        (kbAligned ? iAligned : iUnaligned) += 1;
        int32_t iSize = static_cast<int32_t>(slice.size());
        // One byte of room for the growth. The 0xEE is a marker: if the size were counted one too
        // high for an unaligned end, this byte would stay in the slice and the comparison would
        // fail.
        slice.resize(slice.size() + 1, 0xEE);
        ASSERT_TRUE(VaroInsertRefMarkingBit(slice.data(), &iSize, static_cast<int32_t>(slice.size()), kiMark, kiEnd,
                                            cabac));
        slice.resize(static_cast<size_t>(iSize));
        EXPECT_EQ(slice, kReference);
        EXPECT_EQ(static_cast<size_t>(iSize), kReference.size());
        if (kbAligned && !cabac) {
          EXPECT_EQ(slice.back(), 0x80);  // the stop bit in a byte of its own
        }
        if (kbAligned && cabac) {
          EXPECT_EQ(slice[kiEnd / 8] & 0x7F, 0x7F);  // the header's last bit, then 7 alignment ones
        }
      }
    }
    // Both kinds of header end must have occurred for each entropy coder. Otherwise a change to
    // the header's length could quietly empty one branch and the test would still pass.
    EXPECT_GT(iAligned, 0) << cabac;
    EXPECT_GT(iUnaligned, 0) << cabac;
  }
}

// Checks the insertion against a slow model that holds one bit per vector element. The seed is
// fixed, so a failing iteration comes back on the next run.
TEST(T0RelabelTest, RandomPayloadsAgainstABitwiseInsertion) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 2000; ++iter) {
    const int32_t kiSize = 1 + static_cast<int32_t>(rng() % 12);
    Bytes payload(kiSize);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
    // The range includes both ends: 0 is before the first bit, and size * 8 is just past the last
    // one, where the extra byte is appended. The mark may equal the end, in which case no bit
    // moves and just the 0 is written.
    const int32_t kiEnd = static_cast<int32_t>(rng() % (kiSize * 8 + 1));
    const int32_t kiMark = static_cast<int32_t>(rng() % (kiEnd + 1));
    const bool kbCabac = rng() & 1;
    // Reference: bit strings.
    std::vector<int> bits;
    for (int32_t i = 0; i < kiSize * 8; ++i) bits.push_back((payload[i / 8] >> (7 - i % 8)) & 1);
    // Position 0 counts as aligned too. With end 0 and mark 0 a CABAC payload gets a new first
    // byte 0x7F, the inserted ones with the top bit cleared, and a CAVLC payload gets 0x00.
    if (kiEnd % 8 == 0) {
      for (int k = 0; k < 8; ++k) bits.insert(bits.begin() + kiEnd, kbCabac ? 1 : 0);
    }
    std::vector<int> want = bits;
    // Off a byte boundary the bit at the end position is overwritten and the size stays. With mark
    // 2 and end 5, bits 2 to 4 move to 3 to 5, the old bit 5 is lost, bit 2 becomes 0, and bits 6
    // and 7 keep their places.
    for (int32_t i = kiEnd; i > kiMark; --i) want[i] = bits[i - 1];
    want[kiMark] = 0;
    Bytes got = payload;
    // The buffer has one spare byte while iSize still gives the payload's own length. The function
    // gets the two apart, as size and capacity.
    got.resize(kiSize + 1);
    int32_t iSize = kiSize;
    ASSERT_TRUE(VaroInsertRefMarkingBit(got.data(), &iSize, kiSize + 1, kiMark, kiEnd, kbCabac));
    ASSERT_EQ(static_cast<size_t>(iSize) * 8, want.size());
    for (int32_t i = 0; i < iSize * 8; ++i) {
      ASSERT_EQ((got[i / 8] >> (7 - i % 8)) & 1, want[i])
          << "bit " << i << " size " << kiSize << " mark " << kiMark << " end " << kiEnd;
    }
  }
  // No room for the extra byte, or positions outside the payload.
  Bytes b = {0x12, 0x34};
  int32_t iSize = 2;
  // End 16 is aligned, so a third byte is needed and a capacity of 2 has none. The next two calls
  // have room, but end 17 lies past the 16 payload bits and mark 9 lies after end 5.
  EXPECT_FALSE(VaroInsertRefMarkingBit(b.data(), &iSize, 2, 3, 16, false));
  EXPECT_FALSE(VaroInsertRefMarkingBit(b.data(), &iSize, 4, 3, 17, false));
  EXPECT_FALSE(VaroInsertRefMarkingBit(b.data(), &iSize, 4, 9, 5, false));
  // A refused call must leave both the bytes and the size alone, so that a caller can still use
  // the slice as it was written.
  EXPECT_EQ(b, (Bytes{0x12, 0x34}));
  EXPECT_EQ(iSize, 2);
}

TEST(T0RelabelIntegrationTest, FfmpegReadsTheAddedFlag) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  // This fixture supplies the parameter sets. The IDR slice itself comes from GreyIdrSliceRbsp and
  // not from Write.
  SliceHeaderFixture idr(false, I_SLICE, 30, 0);
  idr.param.sDependencyLayers[0].iFrameNum = 0;
  idr.param.sDependencyLayers[0].iPoc = 0;
  idr.layer.uiNalRefIdc = 3;
  Bytes stream = ParameterSetNals(idr.sps, idr.pps);
  Append(&stream, PackNal(NAL_UNIT_CODED_SLICE_IDR, 3, GreyIdrSliceRbsp(4, true)));
  // Built with the same size and entropy coder as the IDR fixture, so the slice can be read with
  // the parameter sets already in the stream.
  SliceHeaderFixture p(false, P_SLICE, 24, 0);
  p.param.sDependencyLayers[0].iFrameNum = 1;
  p.param.sDependencyLayers[0].iPoc = 2;
  Bytes slice = p.Write(0);
  int32_t iSize = static_cast<int32_t>(slice.size());
  slice.resize(slice.size() + 1);
  ASSERT_TRUE(VaroInsertRefMarkingBit(slice.data(), &iSize, static_cast<int32_t>(slice.size()),
                                      p.slice.iRefMarkBitPos, p.slice.iHeaderEndBitPos, false));
  slice.resize(static_cast<size_t>(iSize));
  // The unit header says priority 3 although the slice was written for 0. A parser now expects the
  // marking flag; without the inserted bit it would take the first bit of slice_qp_delta for it.
  Append(&stream, PackNal(NAL_UNIT_CODED_SLICE, 3, slice));
  const auto fields = TraceHeaders(stream);
  std::map<std::string, int64_t> s;
  for (const auto& [k, v] : Section(fields, "Slice", 1)) s.emplace(k, v);
  EXPECT_EQ(s["nal_ref_idc"], 3);
  EXPECT_EQ(s["slice_type"], 0);
  EXPECT_EQ(s["frame_num"], 1);
  EXPECT_EQ(s["pic_order_cnt_lsb"], 2);
  EXPECT_EQ(s["ref_pic_list_modification_flag_l0"], 1);
  // The count has to come before the lookup. The map's [] creates a missing key with value 0, so a
  // header without the flag would pass the next check.
  EXPECT_EQ(s.count("adaptive_ref_pic_marking_mode_flag"), 1u);
  EXPECT_EQ(s["adaptive_ref_pic_marking_mode_flag"], 0);
  // The slice QP 24 less the initial QP 26 from the PPS. This field directly follows the inserted
  // bit, so a correct value shows that the bits behind it were moved properly.
  EXPECT_EQ(s["slice_qp_delta"], -2);
  TempFile file(stream);
  // The explode setting turns errors the decoder detects into failures, so that they show in the
  // exit status.
  const auto [status, out] = RunCommand("ffmpeg -hide_banner -nostdin -nostats -v error -err_detect +explode -f h264 -i " +
                                        file.Path() + " -f null -");
  EXPECT_EQ(status, 0) << out;
}

// ---- the loop through the encoder object ----

// An encoder object with its log, over the library's control layer with a
// view into the context.
struct Object {
  // Sets up one 30 fps layer with rate control off, a fixed QP of 26 and an intra period of 1. The
  // set function runs after these defaults, so a test can override them, and before InitializeExt,
  // which takes the result.
  explicit Object(const std::function<void(SEncParamExt&)>& set, int w = 160, int h = 96) {
    VaroCreateSVCEncoderWithCore(&pRaw, &core);
    int32_t level = VARO_LOG_DETAIL;
    VaroTraceCallback callback = &LogCapture::OnLine;
    void* context = &log;
    // The log is connected before InitializeExt so that its lines are captured too. The context
    // goes in ahead of the callback, so that OnLine is not installed without the log it writes to.
    pRaw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    pRaw->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
    pRaw->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback);
    SEncParamExt p;
    pRaw->GetDefaultParams(&p);
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.iRCMode = RC_OFF_MODE;
    p.fMaxFrameRate = 30;
    p.uiIntraPeriod = 1;
    p.sSpatialLayers[0].iVideoWidth = w;
    p.sSpatialLayers[0].iVideoHeight = h;
    p.sSpatialLayers[0].fFrameRate = 30;
    p.sSpatialLayers[0].iDLayerQp = 26;
    if (set) set(p);
    // Kept instead of checked here, because a fatal assertion cannot be used in a constructor.
    // Tests assert initResult before they encode.
    initResult = pRaw->InitializeExt(&p);
  }
  // The destructor's body runs before the members are destroyed, so core and log still exist while
  // the encoder is taken down.
  ~Object() { VaroDestroySVCEncoder(pRaw); }
  int32_t Encode(const SSourcePicture& pic) { return pRaw->EncodeFrame(&pic, &info); }
  sVaroEncCtx* Ctx() { return core.Context(); }

  h264test::CInspectingCore core;
  LogCapture log;
  ISVCEncoder* pRaw = nullptr;
  int32_t initResult = -1;
  SFrameBSInfo info{};
};

struct Picture {
  enum Kind { kPattern, kNoise, kFlat };
  // One buffer holds the three I420 planes back to back. For 160x96 that is 23040 bytes: 15360 of
  // luma and twice 3840 of chroma.
  Picture(int w, int h, uint32_t seed = 1, Kind kind = kPattern) : buf(w * h * 3 / 2) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < buf.size(); ++i) {
      switch (kind) {
        case kPattern:
          buf[i] = static_cast<uint8_t>((i * 5 + seed * 17) % 233);
          break;
        case kNoise:
          buf[i] = static_cast<uint8_t>(rng());
          break;
        case kFlat:
          buf[i] = 128;
          break;
      }
    }
    pic.iColorFormat = VIDEO_FORMAT_I420;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = w / 2;
    // The planes point into this object's own buffer. A copy of pic, as the refused-input test
    // makes, is valid only as long as the Picture it came from.
    pic.pData[0] = buf.data();
    pic.pData[1] = buf.data() + w * h;
    pic.pData[2] = pic.pData[1] + (w / 2) * (h / 2);
  }
  std::vector<uint8_t> buf;
  SSourcePicture pic{};
};

// The NAL unit types of a record.
std::vector<int> NalTypes(const SLayerBSInfo& kRecord) {
  std::vector<int> types;
  const uint8_t* p = kRecord.pBsBuf;
  for (int i = 0; i < kRecord.iNalCount; ++i) {
    // Each unit starts with the four-byte start code, so byte 4 is the NAL header and its low five
    // bits are the type: 0x65 gives 5. The lengths include the start code, so adding one leads to
    // the next unit.
    types.push_back(p[4] & 31);
    p += kRecord.pNalLengthInByte[i];
  }
  return types;
}

TEST(EncoderLoopTest, TimeStampsThatDoNotAdvance) {
  Object o(nullptr);
  ASSERT_EQ(o.initResult, 0);
  Picture in(160, 96);
  // 0 counts while nothing was produced; afterwards it is not later.
  const int64_t kIn[] = {0, 0, 0, 500, 500, 100};
  // A time stamp that is not later than the last one produced is replaced by that one plus 33, a
  // 30 fps picture in whole milliseconds. Hence the second 500 becomes 533, and 100 becomes 566,
  // counted from 533 and not from the input.
  const int64_t kOut[] = {0, 33, 66, 500, 533, 566};
  for (int n = 0; n < 6; ++n) {
    in.pic.uiTimeStamp = kIn[n];
    ASSERT_EQ(o.Encode(in.pic), 0);
    EXPECT_EQ(o.info.uiTimeStamp, kOut[n]) << n;
  }
}

// The input runs at 30 fps and the layer at 15, so inputs 1, 3 and 5 are skipped. A skipped input
// still returns 0; the frame type and the record count tell it apart.
TEST(EncoderLoopTest, HalfRateLayerSkipsEveryOtherInput) {
  Object o([](SEncParamExt& p) {
    p.iTemporalLayerNum = 2;
    p.uiIntraPeriod = 2;
    p.sSpatialLayers[0].fFrameRate = 15;
  });
  ASSERT_EQ(o.initResult, 0);
  Picture in(160, 96);
  for (int n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    // The stamps always advance, so the encoder has no cause to replace them and the log line can
    // be compared with the input's own value, such as 1033 for input 1.
    in.pic.uiTimeStamp = 1000 + 33 * n;
    // The coded pictures are IDR pictures until P pictures have references;
    // forcing one restarts the temporal pattern at this input.
    if (n % 2 == 0) {
      ASSERT_EQ(o.pRaw->ForceIntraFrame(true), 0);
    }
    // Cleared after the forced IDR and before the picture, so the counts below cover this one
    // input.
    o.log.Clear();
    ASSERT_EQ(o.Encode(in.pic), 0);
    const bool kbCoded = n % 2 == 0;
    EXPECT_EQ(o.info.eFrameType, kbCoded ? VIDEO_FRAME_TYPE_IDR : VIDEO_FRAME_TYPE_SKIP);
    EXPECT_EQ(o.info.iLayerNum, kbCoded ? 2 : 0);
    // The first record's type is set for a skipped input as well, although the record count is
    // then 0.
    EXPECT_EQ(o.info.sLayerInfo[0].eFrameType, kbCoded ? VIDEO_FRAME_TYPE_IDR : VIDEO_FRAME_TYPE_SKIP);
    EXPECT_EQ(o.log.Count("skip one frame due to preprocessing return (temporal layer settings or else)"),
              kbCoded ? 0 : 1);
    if (!kbCoded) {
      EXPECT_TRUE(o.log.Has(VARO_LOG_DEBUG, "[Rc] Frame timestamp = " + std::to_string(1000 + 33 * n) +
                                                ", skip one frame due to preprocessing return (temporal layer "
                                                "settings or else)"));
    }
  }
}

TEST(EncoderLoopTest, LevelCheckWarnsAboutLargePictures) {
  Object o(
      [](SEncParamExt& p) {
        // Level 3.1 allows 345600 bytes at 1280x720. Noise at the low QP 12 hardly compresses and
        // goes beyond that, while the flat picture stays far below it.
        p.sSpatialLayers[0].uiLevelIdc = LEVEL_3_1;
        p.sSpatialLayers[0].iDLayerQp = 12;
      },
      1280, 720);
  ASSERT_EQ(o.initResult, 0);
  const std::string kWarning = "VaroEncoderEncodeExt()MinCr Checking,codec bitstream size is larger than Level limitation";
  Picture noise(1280, 720, 9, Picture::kNoise);
  ASSERT_EQ(o.Encode(noise.pic), 0);
  // Confirms the premise first: were the noise picture within the limit, a missing warning would
  // prove nothing.
  EXPECT_GT(o.info.iFrameSizeInBytes, 345600);
  EXPECT_TRUE(o.log.Has(VARO_LOG_WARNING, kWarning));
  o.log.Clear();
  Picture smooth(1280, 720, 1, Picture::kFlat);
  ASSERT_EQ(o.Encode(smooth.pic), 0);
  EXPECT_LT(o.info.iFrameSizeInBytes, 345600);
  EXPECT_EQ(o.log.Count(kWarning), 0);
}

// A picture the encoder cannot copy is refused; the encoder goes on.
TEST(EncoderLoopTest, RefusedInputsAndTheNextPicture) {
  Object o(nullptr);
  ASSERT_EQ(o.initResult, 0);
  Picture good(160, 96);
  good.pic.uiTimeStamp = 100;
  ASSERT_EQ(o.Encode(good.pic), 0);
  struct Case {
    const char* name;
    std::function<void(SSourcePicture&)> spoil;
  };
  // Smaller than one row of the 4097-wide picture whose planes point at it, so the refusal has to
  // come before any sample is copied.
  std::vector<uint8_t> small(4096);
  // Apart from the oversized picture, each case breaks one property of a good input. The strides
  // fall just short of the plane widths: 158 for 160 luma samples and 79 for 80 chroma samples.
  const Case kCases[] = {
      {"4097x2305", [&](SSourcePicture& p) {
         p.iPicWidth = 4097;
         p.iPicHeight = 2305;
         p.iStride[0] = 4097;
         p.iStride[1] = p.iStride[2] = 2049;
         p.pData[0] = p.pData[1] = p.pData[2] = small.data();  // never read
       }},
      {"wider than its stride", [](SSourcePicture& p) { p.iStride[0] = 158; }},
      {"chroma wider than its stride", [](SSourcePicture& p) { p.iStride[2] = 79; }},
      {"no chroma plane", [](SSourcePicture& p) { p.pData[1] = nullptr; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the damage of one does not carry over into the next.
    SSourcePicture bad = good.pic;
    c.spoil(bad);
    // Far ahead of the good picture on purpose. If a refused input moved the clock, the last
    // picture would come out at 5033 instead of 100 + 33 = 133.
    bad.uiTimeStamp = 5000;
    o.log.Clear();
    EXPECT_EQ(o.Encode(bad), 16);
    EXPECT_NE(o.Ctx(), nullptr);
    EXPECT_EQ(o.info.iLayerNum, 0);
    EXPECT_EQ(o.info.eFrameType, VIDEO_FRAME_TYPE_SKIP);
    EXPECT_EQ(o.log.Count("input picture refused"), 3);  // pre-processor, loop, object
  }
  good.pic.uiTimeStamp = 0;  // not later: the previous coded picture plus 33
  ASSERT_EQ(o.Encode(good.pic), 0);
  EXPECT_EQ(o.info.eFrameType, VIDEO_FRAME_TYPE_IDR);
  EXPECT_EQ(o.info.uiTimeStamp, 133);
}

TEST(EncoderLoopTest, PaddingFollowsTheCodedLayer) {
  Object o([](SEncParamExt& p) { p.iPaddingFlag = 1; });
  ASSERT_EQ(o.initResult, 0);
  Picture in(160, 96);
  // The request is put straight into the field the loop reads, so the test does not depend on rate
  // control asking for padding.
  o.Ctx()->pVaroSvcRc[0].iPaddingSize = 100;
  ASSERT_EQ(o.Encode(in.pic), 0);
  // The parameter sets, the coded picture and then the padding, each a record of its own.
  ASSERT_EQ(o.info.iLayerNum, 3);
  const SLayerBSInfo& kPad = o.info.sLayerInfo[2];
  EXPECT_EQ(kPad.uiLayerType, NON_VIDEO_CODING_LAYER);
  EXPECT_EQ(kPad.iNalCount, 1);
  EXPECT_EQ(kPad.uiSpatialId, 0);
  EXPECT_EQ(kPad.uiTemporalId, 0);
  EXPECT_EQ(kPad.eFrameType, VIDEO_FRAME_TYPE_IDR);
  EXPECT_EQ(o.info.eFrameType, VIDEO_FRAME_TYPE_IDR);
  // Start code 4, NAL header 1, the 100 filler bytes and the trailing byte make 106, so the last
  // byte has index 105.
  ASSERT_EQ(kPad.pNalLengthInByte[0], 4 + 1 + 100 + 1);
  EXPECT_EQ(kPad.pBsBuf[4], 12);  // nal_ref_idc 0, type 12
  for (int i = 0; i < 100; ++i) ASSERT_EQ(kPad.pBsBuf[5 + i], 0xFF) << i;
  EXPECT_EQ(kPad.pBsBuf[105], 0x80);
  int32_t iTotal = 0;
  for (int l = 0; l < 3; ++l) {
    for (int k = 0; k < o.info.sLayerInfo[l].iNalCount; ++k) iTotal += o.info.sLayerInfo[l].pNalLengthInByte[k];
  }
  // The frame size must count every unit of all three records, padding included and start codes
  // too.
  EXPECT_EQ(o.info.iFrameSizeInBytes, iTotal);
  EXPECT_EQ(o.Ctx()->pVaroSvcRc[0].iPaddingSize, 0);  // asked for once
  ASSERT_EQ(o.Encode(in.pic), 0);
  EXPECT_EQ(o.info.iLayerNum, 2);
  // More padding than the output can hold is refused.
  int32_t iSize = -1;
  // One gigabyte of filler. The size starts at -1 to show that a refused call still sets it, to 0.
  EXPECT_EQ(WritePadding(o.Ctx(), 1 << 30, &iSize), 32);
  EXPECT_EQ(iSize, 0);
}

TEST(EncoderLoopTest, ParameterSetsAlone) {
  Object o(nullptr);
  ASSERT_EQ(o.initResult, 0);
  ASSERT_EQ(o.pRaw->EncodeParameterSets(&o.info), 0);
  EXPECT_EQ(o.info.iLayerNum, 1);
  EXPECT_EQ(o.info.eFrameType, VIDEO_FRAME_TYPE_INVALID);
  const SLayerBSInfo& kSets = o.info.sLayerInfo[0];
  EXPECT_EQ(kSets.uiLayerType, NON_VIDEO_CODING_LAYER);
  EXPECT_EQ(kSets.eFrameType, 0);
  EXPECT_EQ(NalTypes(kSets), (std::vector<int>{7, 8}));
  EXPECT_EQ(o.info.iFrameSizeInBytes, kSets.pNalLengthInByte[0] + kSets.pNalLengthInByte[1]);
  // Either argument missing gives the same code, and the null context must be caught before
  // anything is read through it.
  EXPECT_EQ(VaroEncoderEncodeParameterSets(nullptr, &o.info), 4);
  EXPECT_EQ(VaroEncoderEncodeParameterSets(o.Ctx(), nullptr), 4);
}

// ForceCodingIDR resets one layer of a simulcast stream, or every layer.
TEST(EncoderLoopTest, ForcedIdrByLayer) {
  EXPECT_EQ(ForceCodingIDR(nullptr, 0), 1);
  for (bool simulcast : {false, true}) {
    SCOPED_TRACE(simulcast);
    Object o(
        [simulcast](SEncParamExt& p) {
          p.iSpatialLayerNum = 2;
          p.bSimulcastAVC = simulcast;
          p.sSpatialLayers[0].iVideoWidth = 160;
          p.sSpatialLayers[0].iVideoHeight = 96;
          // Object fills in layer 0 only. The copy hands its frame rate and QP to layer 1, which
          // then gets its own size.
          p.sSpatialLayers[1] = p.sSpatialLayers[0];
          p.sSpatialLayers[1].iVideoWidth = 320;
          p.sSpatialLayers[1].iVideoHeight = 192;
        },
        320, 192);
    ASSERT_EQ(o.initResult, 0);
    sVaroEncCtx* pCtx = o.Ctx();
    SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
    for (int d = 0; d < 2; ++d) {
      // Counters away from 0 and a cleared IDR flag, so that a layer that was reset can be told
      // from one left alone.
      SSpatialLayerInternal& l = pParam->sDependencyLayers[d];
      l.iCodingIndex = 5;
      l.iFrameIndex = 5;
      l.iFrameNum = 5;
      l.iPoc = 10;
      l.bEncCurFrmAsIdrFlag = false;
    }
    pCtx->bCheckWindowStatusRefreshFlag = true;
    o.log.Clear();
    EXPECT_EQ(ForceCodingIDR(pCtx, 1), 0);
    // Without simulcast the layer id is not used to pick a layer: asking for layer 1 resets both.
    const bool kbOnlyOne = simulcast;
    for (int d = 0; d < 2; ++d) {
      const SSpatialLayerInternal& l = pParam->sDependencyLayers[d];
      const bool kbReset = d == 1 || !kbOnlyOne;
      EXPECT_EQ(l.iCodingIndex, kbReset ? 0 : 5) << d;
      EXPECT_EQ(l.iFrameIndex, kbReset ? 0 : 5) << d;
      EXPECT_EQ(l.iFrameNum, kbReset ? 0 : 5) << d;
      EXPECT_EQ(l.iPoc, kbReset ? 0 : 10) << d;
      EXPECT_EQ(l.bEncCurFrmAsIdrFlag, kbReset) << d;
    }
    // Simulcast counts the request under the layer it names. Otherwise all requests go to entry 0,
    // one per layer reset, hence 2.
    EXPECT_EQ(pCtx->sEncoderStatistics[0].uIDRReqNum, kbOnlyOne ? 0u : 2u);
    EXPECT_EQ(pCtx->sEncoderStatistics[1].uIDRReqNum, kbOnlyOne ? 1u : 0u);
    EXPECT_EQ(o.log.Count(kbOnlyOne ? "ForceCodingIDR(iDid 1)at InputFrameCount=0" : "ForceCodingIDR(iDid 0-1)at "
                                                                                      "InputFrameCount=0"),
              1);
    EXPECT_FALSE(pCtx->bCheckWindowStatusRefreshFlag);
    // -1 means every layer.
    EXPECT_EQ(ForceCodingIDR(pCtx, kForceIdrAllLayers), 0);
    // Under simulcast this is the first request for the whole range. Without it the earlier call
    // for layer 1 was already logged as 0-1, so there are two.
    EXPECT_EQ(o.log.Count("ForceCodingIDR(iDid 0-1)"), kbOnlyOne ? 1 : 2);
    // Asking for all layers adds 2 to entry 0 in either mode: 0 + 2 with simulcast and 2 + 2
    // without.
    EXPECT_EQ(pCtx->sEncoderStatistics[0].uIDRReqNum, kbOnlyOne ? 2u : 4u);

    // The next picture: simulcast layers each carry their own SPS and PPS.
    Picture in(320, 192);
    ASSERT_EQ(o.Encode(in.pic), 0);
    EXPECT_EQ(o.info.eFrameType, VIDEO_FRAME_TYPE_IDR);
    std::vector<std::vector<int>> records;
    for (int l = 0; l < o.info.iLayerNum; ++l) records.push_back(NalTypes(o.info.sLayerInfo[l]));
    if (simulcast) {
      EXPECT_EQ(records, (std::vector<std::vector<int>>{{7}, {8}, {5}, {7}, {8}, {5}}));
      // Each layer has three records, so index 5 is the coded picture of layer 1.
      EXPECT_EQ(o.info.sLayerInfo[5].uiSpatialId, 1);
      // The id follows coded IDR pictures and not requests: layer 1 was forced twice and layer 0
      // once, yet both stand at 1.
      EXPECT_EQ(pParam->sDependencyLayers[0].uiIdrPicId, 1);
      EXPECT_EQ(pParam->sDependencyLayers[1].uiIdrPicId, 1);
    } else {
      // One record of every set, then the base layer after its prefix unit,
      // then the enhancement layer.
      EXPECT_EQ(records, (std::vector<std::vector<int>>{{7, 15, 8, 8}, {14, 5}, {20}}));
    }
  }
}

TEST(EncoderLoopTest, ListingStrategyWritesItsSetsAsRecords) {
  Object o([](SEncParamExt& p) { p.eSpsPpsIdStrategy = SPS_LISTING; });
  ASSERT_EQ(o.initResult, 0);
  Picture in(160, 96);
  ASSERT_EQ(o.Encode(in.pic), 0);
  // The listing strategy writes SPS and PPS as separate records, so there is one more than the two
  // an IDR picture has by default.
  ASSERT_EQ(o.info.iLayerNum, 3);
  EXPECT_EQ(NalTypes(o.info.sLayerInfo[0]), (std::vector<int>{7}));
  EXPECT_EQ(NalTypes(o.info.sLayerInfo[1]), (std::vector<int>{8}));
  EXPECT_EQ(NalTypes(o.info.sLayerInfo[2]), (std::vector<int>{5}));
  EXPECT_EQ(o.info.sLayerInfo[0].uiLayerType, NON_VIDEO_CODING_LAYER);
  EXPECT_EQ(o.info.sLayerInfo[1].uiLayerType, NON_VIDEO_CODING_LAYER);
  EXPECT_EQ(o.info.eFrameType, VIDEO_FRAME_TYPE_IDR);
}

// Coding pictures allocates nothing further once the first picture made
// the pre-processing interface.
TEST(EncoderLoopTest, MemoryIsSteadyFromPictureToPicture) {
  Object o(nullptr, 640, 360);
  ASSERT_EQ(o.initResult, 0);
  const uint32_t kuiAfterInit = o.Ctx()->pMemAlign->VaroGetMemoryUsage();
  Picture a(640, 360, 1), b(640, 360, 2);
  ASSERT_EQ(o.Encode(a.pic), 0);
  const uint32_t kuiUsage = o.Ctx()->pMemAlign->VaroGetMemoryUsage();
  // The usage alone would miss a block that is freed and allocated again at the same size for each
  // picture; the allocation count shows it.
  const uint64_t kuiAllocations = o.Ctx()->pMemAlign->GetAllocationCountForTesting();
  EXPECT_EQ(kuiUsage, kuiAfterInit);
  // The two pictures alternate, so the input differs from the previous one every time.
  for (int n = 0; n < 30; ++n) ASSERT_EQ(o.Encode(n % 2 ? a.pic : b.pic), 0);
  EXPECT_EQ(o.Ctx()->pMemAlign->VaroGetMemoryUsage(), kuiUsage);
  EXPECT_EQ(o.Ctx()->pMemAlign->GetAllocationCountForTesting(), kuiAllocations);
}

// ---- end to end, decoded by ffmpeg ----

class EncoderLoopIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMEN_REQUIRE_TOOL("ffmpeg");
  }
  static h264test::SFixture Fixture(int frames) {
    h264test::SFixture f = h264test::MakeFixture(h264test::FixtureKind::kTestsrc2, 640, 360, frames);
    // A fatal assertion needs a function returning void, so this one only records the failure.
    // Callers have to test the path and return themselves.
    EXPECT_FALSE(f.path.empty()) << "ffmpeg could not make " << f.name;
    return f;
  }
};

TEST_F(EncoderLoopIntegrationTest, PrefixUnitBeforeEachSlice) {
  const h264test::SFixture f = Fixture(2);
  if (f.path.empty()) return;
  for (uint32_t slices : {1u, 3u}) {
    SCOPED_TRACE(slices);
    h264test::SEncodeSettings s;
    s.sliceMode = slices == 1 ? SM_SINGLE_SLICE : SM_FIXEDSLCNUM_SLICE;
    s.sliceNum = slices;
    s.tweak = [](SEncParamExt& p) { p.bPrefixNalAddingCtrl = true; };
    const h264test::SEncodeResult r =
        h264test::EncodeFile(f.path, f.width, f.height, s, "prefix" + std::to_string(slices));
    ASSERT_EQ(r.encodeResult, 0);
    ASSERT_EQ(r.pictures.size(), 2u);
    for (const h264test::SEncodedPicture& p : r.pictures) {
      ASSERT_EQ(p.records.size(), 2u);
      std::vector<int> want;
      for (uint32_t i = 0; i < slices; ++i) {
        want.push_back(14);
        want.push_back(5);
      }
      EXPECT_EQ(p.records[1].nalTypes, want);
    }
    // Each prefix unit: header 0x6E, its extension, then the payload 0x20.
    size_t iPrefixes = 0;
    // The checks read up to byte i + 8: a four-byte start code, the header, three extension bytes
    // and the first payload byte.
    for (size_t i = 0; i + 9 <= r.stream.size(); ++i) {
      // Emulation prevention keeps three zero bytes in a row out of a NAL unit, so a match is the
      // start of a real unit and not slice data.
      if (r.stream[i] == 0 && r.stream[i + 1] == 0 && r.stream[i + 2] == 0 && r.stream[i + 3] == 1 &&
          (r.stream[i + 4] & 31) == 14) {
        ++iPrefixes;
        // Priority 3 in bits 5 and 6 gives 0x60, and type 14 adds 0x0E.
        EXPECT_EQ(r.stream[i + 4], 0x6E);
        // Two flags of 0, then the stop bit and zeros up to the byte's end.
        EXPECT_EQ(r.stream[i + 8], 0x20);
      }
    }
    // One prefix per slice over two pictures: 2 for single slices, 6 for three.
    EXPECT_EQ(iPrefixes, 2 * slices);
    const h264test::SCompareResult c = h264test::FfmpegDecodeAndCompare(r.streamPath, r.dumpPath, f.width, f.height);
    EXPECT_TRUE(c.ok) << c.message;
    EXPECT_EQ(c.pictures, 2);
  }
}

TEST_F(EncoderLoopIntegrationTest, PsnrEqualsFfmpegsOnTheDump) {
  const h264test::SFixture f = Fixture(4);
  if (f.path.empty()) return;
  for (int qp : {22, 36}) {
    h264test::SEncodeSettings s;
    s.qp = qp;
    s.tweak = [](SEncParamExt& p) { p.bCalcPSNR = true; };
    const h264test::SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, "psnr" + std::to_string(qp));
    ASSERT_EQ(r.encodeResult, 0);
    // ffmpeg measures the encoder's dumped reconstruction against the source file, which makes it
    // an independent check of the figures the encoder reports.
    const auto kFfmpeg = h264test::FfmpegPsnrPerPicture(r.dumpPath, f.path, f.width, f.height);
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(kFfmpeg.size(), r.pictures.size());
    for (size_t n = 0; n < kFfmpeg.size(); ++n) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(r.pictures[n].psnr[c], kFfmpeg[n][c], 0.01) << "picture " << n << " plane " << c;
        // Agreement alone would also hold for a badly damaged picture, so a floor is checked as
        // well.
        EXPECT_GT(r.pictures[n].psnr[c], 20.0f);
      }
    }
  }
}

TEST_F(EncoderLoopIntegrationTest, SixtyIdrPicturesDecodeBitExact) {
  const h264test::SFixture f = Fixture(60);
  if (f.path.empty()) return;
  for (uint32_t slices : {1u, 3u}) {
    SCOPED_TRACE(slices);
    h264test::SEncodeSettings s;
    s.sliceMode = slices == 1 ? SM_SINGLE_SLICE : SM_FIXEDSLCNUM_SLICE;
    s.sliceNum = slices;
    const h264test::SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, "sixty" + std::to_string(slices));
    ASSERT_EQ(r.encodeResult, 0);
    ASSERT_EQ(r.pictures.size(), 60u);
    for (const h264test::SEncodedPicture& p : r.pictures) EXPECT_EQ(p.eFrameType, VIDEO_FRAME_TYPE_IDR);
    const h264test::SCompareResult c = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
    EXPECT_TRUE(c.ok) << c.message;
    // The count is checked apart from the match, so that a comparison that covered fewer pictures
    // cannot pass.
    EXPECT_EQ(c.pictures, 60);
  }
}

}  // namespace
}  // namespace VaroEnc
