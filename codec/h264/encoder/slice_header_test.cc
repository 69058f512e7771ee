/*
 * Checks slice headers by writing them and reading them back. HeaderFixture builds a small
 * picture's parameter sets, layer and context, its Write runs prepare and write in that order, and
 * Read parses the bits into a Header whose fields the tests compare. Comparing the reader's
 * position with the written bit count catches fields that are extra or missing. The last two tests
 * wrap headers and minimal macroblock data into whole streams and let ffmpeg trace and decode
 * them.
 */
#include "codec/h264/encoder/slice_header.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/paraset_strategy.h"
#include "codec/h264/ref_strategy.h"
#include "codec/h264/syntax_test_util.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

using namespace testing_syntax;
using Bytes = std::vector<uint8_t>;

// SPS, PPS, layer, slice and context of a 32x32 picture.
struct HeaderFixture {
  explicit HeaderFixture(bool cabac = false, int32_t sliceType = I_SLICE, int refs = 1) {
    param.FillDefault();
    param.sDependencyLayers[0].fOutputFrameRate = 30.f;
    param.sDependencyLayers[0].iActualWidth = 32;
    param.sDependencyLayers[0].iActualHeight = 32;
    SSpatialLayerConfig& l = param.sSpatialLayers[0];
    l.iVideoWidth = 32;
    l.iVideoHeight = 32;
    // CABAC is not part of the Baseline profile (66), so those cases use Main (77).
    l.uiProfileIdc = cabac ? 77 : 66;
    VaroInitSps(&sps, &l, &param.sDependencyLayers[0], static_cast<uint32_t>(refs), 0, true, 1, false);
    VaroInitPps(&pps, &sps, nullptr, 0, true, false, cabac, false, 0);
    // From here on the fixture holds pointers to its own members, so a copy of it would still
    // point into the original.
    layer.pSps = &sps;
    layer.pPps = &pps;
    layer.uiNalRefIdc = 3;
    layer.sLayerInfo.bIdrFlag = sliceType == I_SLICE;
    ctx.pSvcParam = &param;
    ctx.pCurDqLayer = &layer;
    ctx.eSliceType = sliceType;
    ctx.iGlobalQp = 26;
    ctx.sLogCtx = *log.Ctx();
    slice.sSliceHeader.pSps = &sps;
    slice.sSliceHeader.pPps = &pps;
    // Ends the reordering list at once. The zeroed entry would otherwise read as a command with
    // idc 0, and so would the ones after it.
    slice.sSliceHeader.sRefReordering[0].uiReorderingOfPicNumsIdc = 3;
  }
  // Prepares and writes the AVC header; the bits written.
  Bytes Write(IVaroParametersetStrategy* strategy = nullptr) {
    VaroPrepareSliceHeader(&ctx, &layer, &slice);
    VaroWriteAvcSliceHeader(&ctx, &w.bs, &layer, &slice, strategy);
    // Taken before flushing, so that padding bits are not counted as part of the header.
    bits = BsGetBitsPos(&w.bs);
    return w.Flushed();
  }
  LogCapture log;
  SVaroSvcCodingParam param{};
  SVaroSeqParamSet sps{};
  SVaroPicParamSet pps{};
  SDqLayer layer{};
  SSlice slice{};
  sVaroEncCtx ctx{};
  OwnedWriter w;
  int bits = 0;
};

// The defaults mark fields that were not in the stream: -1 cannot come from a flag or an unsigned
// code, and 99 lies far outside the halved offsets, which run from -6 to 6.
struct Header {
  uint32_t firstMb, sliceType, ppsId, frameNum, idrPicId = 0, poc;
  int override = -1;
  uint32_t numRefMinus1 = 0;
  int modFlag = -1;
  std::vector<uint32_t> modIdc;
  int noOutput = -1, longTerm = -1, adaptive = -1;
  std::vector<uint32_t> mmco;
  int cabacInit = -1;
  int qpDelta;
  int deblockIdc = -1;
  int alpha = 99, beta = 99;
};

// Follows the writer field by field. The caller states what a decoder would learn from the NAL
// header and the PPS, and deblocking control is taken to be present. A wrong argument shifts the
// fields that follow.
Header Read(BitReader* r, bool idr, bool pSlice, bool cabac, bool refIdcNonZero = true) {
  Header h;
  h.firstMb = r->Ue();
  h.sliceType = r->Ue();
  h.ppsId = r->Ue();
  // frame_num and the POC lsb carry no length of their own, so the widths 15 and 16 here must
  // equal those in the fixture's SPS.
  h.frameNum = r->U(15);
  if (idr) h.idrPicId = r->Ue();
  h.poc = r->U(16);
  if (pSlice) {
    h.override = static_cast<int>(r->Bit());
    if (h.override) h.numRefMinus1 = r->Ue();
    h.modFlag = static_cast<int>(r->Bit());
    if (h.modFlag) {
      for (uint32_t idc = r->Ue();; idc = r->Ue()) {
        h.modIdc.push_back(idc);
        if (idc == 3) break;
        // The operand is read to stay in step but dropped, so modIdc holds the idc values alone,
        // end mark included.
        r->Ue();
      }
    }
  } else if (!idr) {
    // I slices carry no modification.
  }
  if (refIdcNonZero) {
    if (idr) {
      h.noOutput = static_cast<int>(r->Bit());
      h.longTerm = static_cast<int>(r->Bit());
    } else {
      h.adaptive = static_cast<int>(r->Bit());
      if (h.adaptive) {
        for (uint32_t op = r->Ue();; op = r->Ue()) {
          // Commands and operands go into one flat list: type 3 with operands 4 and 1 adds 3, 4,
          // 1. The final 0 is kept as well.
          h.mmco.push_back(op);
          if (op == 0) break;
          if (op == 1 || op == 3) h.mmco.push_back(r->Ue());
          if (op == 2) h.mmco.push_back(r->Ue());
          if (op == 3 || op == 6) h.mmco.push_back(r->Ue());
          if (op == 4) h.mmco.push_back(r->Ue());
        }
      }
    }
  }
  if (cabac && pSlice) h.cabacInit = static_cast<int>(r->Ue());
  h.qpDelta = r->Se();
  h.deblockIdc = static_cast<int>(r->Ue());
  if (h.deblockIdc != 1) {
    h.alpha = r->Se();
    h.beta = r->Se();
  }
  return h;
}

TEST(SliceHeaderTest, IdrISlice) {
  HeaderFixture f;
  f.param.sDependencyLayers[0].uiIdrPicId = 7;
  // Setting just the second of the two adjacent IDR flags shows that they are written in the right
  // order.
  f.slice.sSliceHeader.sRefMarking.bLongTermRefFlag = 1;
  BitReader r(f.Write());
  const Header h = Read(&r, true, false, false);
  EXPECT_EQ(h.sliceType, 2u);
  EXPECT_EQ(h.idrPicId, 7u);
  EXPECT_EQ(h.noOutput, 0);
  EXPECT_EQ(h.longTerm, 1);
  EXPECT_EQ(h.qpDelta, 0);
  EXPECT_EQ(h.deblockIdc, 0);
  EXPECT_EQ(static_cast<int>(r.Pos()), f.bits);
  // The relabel needs where the header and the marking start.
  EXPECT_EQ(f.slice.iHeaderStartBitPos, 0);
  // The sum lists the field lengths: first_mb 0 takes 1 bit, slice type 2 takes 3, PPS id 0 takes
  // 1, frame_num 15, idr_pic_id 7 takes 7 and the POC lsb 16. The marking therefore starts at bit
  // 43.
  EXPECT_EQ(f.slice.iRefMarkBitPos, 1 + 3 + 1 + 15 + 7 + 16);
}

TEST(SliceHeaderTest, ListModificationAndMarkingOfPSlices) {
  HeaderFixture f(false, P_SLICE);
  f.param.sDependencyLayers[0].iFrameNum = 3;
  f.param.sDependencyLayers[0].iPoc = 6;
  SSliceHeader& sh = f.slice.sSliceHeader;
  // The idc is the last member, so these entries are one command with idc 0 and the end mark 3.
  // They replace the end mark that the fixture puts first.
  sh.sRefReordering[0] = {4, 0, 0};
  sh.sRefReordering[1] = {0, 0, 3};
  SRefPicMarking& m = sh.sRefMarking;
  m.bAdaptiveRefPicMarkingModeFlag = 1;
  m.sMmcoRef[0] = {1, 0, 2, 0, 0, 0};
  m.sMmcoRef[1] = {3, 0, 5, 0, 1, 0};
  m.sMmcoRef[2] = {4, 0, 0, 0, 0, 1};
  m.sMmcoRef[3] = {0, 0, 0, 0, 0, 0};
  BitReader r(f.Write());
  const Header h = Read(&r, false, true, false);
  EXPECT_EQ(h.frameNum, 3u);
  EXPECT_EQ(h.poc, 6u);
  EXPECT_EQ(h.override, 0);
  EXPECT_EQ(h.modFlag, 1);
  EXPECT_EQ(h.modIdc, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(h.adaptive, 1);
  // Differences are coded minus one and the largest index plus one: difference 2 gives 1, 1;
  // difference 5 with index 1 gives 3, 4, 1; largest index 1 gives 4, 2; then comes the closing 0.
  EXPECT_EQ(h.mmco, (std::vector<uint32_t>{1, 1, 3, 4, 1, 4, 2, 0}));
  EXPECT_EQ(static_cast<int>(r.Pos()), f.bits);

  // A list that starts with its end mark: the flag 1, then ue(3).
  HeaderFixture g(false, P_SLICE);
  BitReader rg(g.Write());
  const Header hg = Read(&rg, false, true, false);
  EXPECT_EQ(hg.modFlag, 1);
  EXPECT_EQ(hg.modIdc, (std::vector<uint32_t>{3}));
  EXPECT_EQ(hg.adaptive, 0);
}

TEST(SliceHeaderTest, ReferenceCountOverride) {
  struct Case {
    uint8_t request;
    int override;
    uint32_t minus1;
  };
  // The SPS allows 4 reference frames. A request of 2 is below that and is coded as 1; 0 means no
  // request, while 4 and 5 are not below the limit, so none of these three sets the override.
  for (const Case& c : {Case{0, 0, 0}, Case{4, 0, 0}, Case{2, 1, 1}, Case{5, 0, 0}}) {
    HeaderFixture f(false, P_SLICE, 4);
    f.slice.sSliceHeader.uiRefCountRequest = c.request;
    BitReader r(f.Write());
    const Header h = Read(&r, false, true, false);
    EXPECT_EQ(h.override, c.override) << static_cast<int>(c.request);
    EXPECT_EQ(h.numRefMinus1, c.minus1);
  }
}

TEST(SliceHeaderTest, DeblockingModesAndOffsets) {
  struct Case {
    uint8_t mode;
    int avcIdc;
    bool offsets;
  };
  const Case cases[] = {{0, 0, true}, {1, 1, false}, {2, 2, true}, {3, 0, true},
                        {4, 0, true}, {5, 2, true},  {6, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(VaroAvcDeblockingIdc(c.mode), static_cast<uint32_t>(c.avcIdc));
    HeaderFixture f;
    f.layer.iLoopFilterDisableIdc = c.mode;
    // The offsets differ in sign and size, so swapping them would show. Halved, they read back as
    // -2 and 3.
    f.layer.iLoopFilterAlphaC0Offset = -4;
    f.layer.iLoopFilterBetaOffset = 6;
    BitReader r(f.Write());
    const Header h = Read(&r, true, false, false);
    EXPECT_EQ(h.deblockIdc, c.avcIdc);
    if (c.offsets) {
      EXPECT_EQ(h.alpha, -2);
      EXPECT_EQ(h.beta, 3);
    }
    // For mode 1 this is the check that no offsets were written: Read skips them, so two extra
    // codes would leave its position short of the bit count.
    EXPECT_EQ(static_cast<int>(r.Pos()), f.bits);
  }
}

TEST(SliceHeaderTest, CabacInitOnlyForCabacPSlices) {
  for (bool cabac : {false, true}) {
    for (int32_t type : {I_SLICE, P_SLICE}) {
      HeaderFixture f(cabac, type);
      // Set in all four combinations, so a writer that ignored the slice type or the entropy mode
      // would put the 2 where it does not belong.
      f.slice.iCabacInitIdc = 2;
      BitReader r(f.Write());
      const Header h = Read(&r, type == I_SLICE, type == P_SLICE, cabac);
      EXPECT_EQ(h.cabacInit, cabac && type == P_SLICE ? 2 : -1);
      EXPECT_EQ(static_cast<int>(r.Pos()), f.bits);
      if (cabac) {
        // The header starts at bit 0 of a new writer, so its relative end equals the total bit
        // count.
        EXPECT_EQ(f.slice.iHeaderEndBitPos, f.bits);
      }
    }
  }
}

// A QP pushed beyond 51 is logged and clamped; the written delta stays legal.
TEST(SliceHeaderTest, SliceQpIsClamped) {
  struct Case {
    int qp, delta;
    bool logged;
  };
  // With an initial QP of 26, QP 55 has a raw delta of 29 and QP -3 one of -29; both are logged
  // and end at the nearest legal value. QP 51 and 0 sit on the limits and must pass without a log
  // entry.
  for (const Case& c : {Case{55, 25, true}, Case{51, 25, false}, Case{-3, -26, true}, Case{0, -26, false}}) {
    HeaderFixture f;
    f.ctx.iGlobalQp = c.qp;
    BitReader r(f.Write());
    EXPECT_EQ(Read(&r, true, false, false).qpDelta, c.delta) << c.qp;
    EXPECT_EQ(f.log.Count("slice_qp_delta must be in range [-26, 25]") > 0, c.logged) << c.qp;
  }
}

TEST(SliceHeaderTest, ScalableExtensionHeader) {
  for (bool restricted : {true, false}) {
    SCOPED_TRACE(restricted);
    HeaderFixture f(false, P_SLICE);
    SVaroSubsetSeqParamSet subset{};
    // The scalable writer takes its field widths from this SPS, so it is copied from the fixture
    // to keep the 15 and 16 bits read below.
    subset.sSps = f.sps;
    subset.bSliceHeaderRestrictionFlag = restricted;
    f.layer.pSubsetSps = &subset;
    f.layer.eNalType = NAL_UNIT_CODED_SLICE_EXT;
    // Mode 4 tells the two writers apart: the AVC header would fold it to 0, while the scalable
    // one writes 4.
    f.layer.iLoopFilterDisableIdc = 4;
    f.slice.bSliceHeaderExt = 1;
    VaroPrepareSliceHeader(&f.ctx, &f.layer, &f.slice);
    g_kpfWriteSliceHeader[f.slice.bSliceHeaderExt](&f.ctx, &f.w.bs, &f.layer, &f.slice, nullptr);
    BitReader r(f.w.Flushed());
    // Skips first_mb, slice type and PPS id, then frame_num and the POC lsb. No idr_pic_id comes
    // between them, as the fixture makes P slices non-IDR.
    r.Ue();
    r.Ue();
    r.Ue();
    r.U(15);
    r.U(16);
    EXPECT_EQ(r.Bit(), 0u);  // no override
    EXPECT_EQ(r.Bit(), 1u);  // ref_pic_list_modification_flag_l0
    EXPECT_EQ(r.Ue(), 3u);
    EXPECT_EQ(r.Bit(), 0u);  // adaptive_ref_pic_marking_mode_flag
    if (!restricted) {
      EXPECT_EQ(r.Bit(), 0u);  // store_ref_base_pic_flag
    }
    EXPECT_EQ(r.Se(), 0);  // slice_qp_delta
    EXPECT_EQ(r.Ue(), 4u);  // the mode itself
    EXPECT_EQ(r.Se(), 0);
    EXPECT_EQ(r.Se(), 0);
    if (!restricted) {
      EXPECT_EQ(r.U(4), 0u);
      EXPECT_EQ(r.U(4), 15u);
    }
    // Fewer than 8 bits may remain, which is padding to a whole byte. A scan range written in the
    // restricted case would leave at least 8 and fail here.
    EXPECT_LT(r.BitsLeft(), 8u);
  }
}

TEST(SliceHeaderTest, PpsIdCarriesTheStrategyOffset) {
  std::unique_ptr<IVaroParametersetStrategy> s(IVaroParametersetStrategy::CreateParametersetStrategy(1, false, 1));
  for (int i = 0; i < 5; ++i) s->NoteWrittenId(0, PARA_SET_TYPE_PPS);
  HeaderFixture f;
  BitReader r(f.Write(s.get()));
  // The fixture's own PPS id is 0, so the 4 read back is entirely the strategy's offset after five
  // noted writes.
  EXPECT_EQ(Read(&r, true, false, false).ppsId, 4u);
}

// IDR and P slices after an SPS/PPS pair, traced and decoded by ffmpeg.
TEST(SliceHeaderTest, HeadersReadBackInFfmpeg) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  HeaderFixture idr;
  idr.layer.iLoopFilterAlphaC0Offset = -4;
  idr.layer.iLoopFilterBetaOffset = 6;
  idr.param.sDependencyLayers[0].uiIdrPicId = 3;
  idr.ctx.iGlobalQp = 30;
  Bytes stream = ParameterSetNals(idr.sps, idr.pps);
  VaroPrepareSliceHeader(&idr.ctx, &idr.layer, &idr.slice);
  VaroWriteAvcSliceHeader(&idr.ctx, &idr.w.bs, &idr.layer, &idr.slice, nullptr);
  for (int i = 0; i < 4; ++i) {  // grey Intra16x16 macroblocks
    BsWriteUE(&idr.w.bs, 3);
    BsWriteUE(&idr.w.bs, 0);
    BsWriteSE(&idr.w.bs, 0);
    BsWriteOneBit(&idr.w.bs, 1);
  }
  BsRbspTrailingBits(&idr.w.bs);
  // The reference idc must be nonzero, as in the layer: with 0 here a decoder would not expect the
  // marking bits that the header contains.
  Append(&stream, PackNal(NAL_UNIT_CODED_SLICE_IDR, 3, idr.w.Bytes()));

  HeaderFixture p(false, P_SLICE);
  p.layer.iLoopFilterDisableIdc = 1;
  p.param.sDependencyLayers[0].iFrameNum = 1;
  p.param.sDependencyLayers[0].iPoc = 2;
  p.ctx.iGlobalQp = 24;
  VaroPrepareSliceHeader(&p.ctx, &p.layer, &p.slice);
  VaroWriteAvcSliceHeader(&p.ctx, &p.w.bs, &p.layer, &p.slice, nullptr);
  // One skip run of 4 stands for the whole picture, so no macroblock layer follows.
  BsWriteUE(&p.w.bs, 4);  // every macroblock skipped
  BsRbspTrailingBits(&p.w.bs);
  Append(&stream, PackNal(NAL_UNIT_CODED_SLICE, 2, p.w.Bytes()));

  const auto fields = TraceHeaders(stream);
  const auto section = [&](int n) {
    std::map<std::string, int64_t> m;
    for (const auto& [k, v] : Section(fields, "Slice", n)) m.emplace(k, v);
    return m;
  };
  auto a = section(0);
  EXPECT_EQ(a["nal_unit_type"], 5);
  EXPECT_EQ(a["slice_type"], 2);
  EXPECT_EQ(a["idr_pic_id"], 3);
  // QP 30 less the initial 26 gives 4; the P slice below uses 24 and gives -2.
  EXPECT_EQ(a["slice_qp_delta"], 4);
  EXPECT_EQ(a["disable_deblocking_filter_idc"], 0);
  EXPECT_EQ(a["slice_alpha_c0_offset_div2"], -2);
  EXPECT_EQ(a["slice_beta_offset_div2"], 3);
  EXPECT_EQ(a["long_term_reference_flag"], 0);
  auto b = section(1);
  EXPECT_EQ(b["nal_unit_type"], 1);
  EXPECT_EQ(b["slice_type"], 0);
  EXPECT_EQ(b["frame_num"], 1);
  EXPECT_EQ(b["pic_order_cnt_lsb"], 2);
  EXPECT_EQ(b["num_ref_idx_active_override_flag"], 0);
  EXPECT_EQ(b["ref_pic_list_modification_flag_l0"], 1);
  EXPECT_EQ(b["adaptive_ref_pic_marking_mode_flag"], 0);
  EXPECT_EQ(b["slice_qp_delta"], -2);
  EXPECT_EQ(b["disable_deblocking_filter_idc"], 1);
  // Asking for the count tells a missing field from one that is 0; operator[] would insert a 0 and
  // hide the difference.
  EXPECT_EQ(b.count("slice_alpha_c0_offset_div2"), 0u);

  TempFile file(stream);
  // With explode, ffmpeg gives up on damaged data instead of concealing it, and at this log level
  // it prints errors alone. A good stream thus yields status 0 and no output.
  const auto [status, out] = RunCommand("ffmpeg -hide_banner -nostdin -nostats -v error -err_detect +explode -f h264 -i " +
                                        file.Path() + " -f null -");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(out.empty()) << out;
}

// With 2^4 frame numbers, P pictures 1..15, 0 and 1 after an IDR picture,
// each naming the picture before it except the last, which names frame 14:
// the list modification reads back as 2 across the wrap, and the stream
// decodes.
TEST(SliceHeaderTest, FrameNumberWrapReadsBackThroughTraceHeaders) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  constexpr uint32_t kLog2MaxFrameNum = 4;
  constexpr int kRefs = 4;
  HeaderFixture idr(false, I_SLICE, kRefs);
  // Must be set before the parameter sets are written, so that the SPS in the stream and the width
  // used for the headers agree. The P fixtures below repeat it, since their own SPS never enters
  // the stream.
  idr.sps.uiLog2MaxFrameNum = kLog2MaxFrameNum;
  Bytes stream = ParameterSetNals(idr.sps, idr.pps);
  {
    HeaderFixture& f = idr;
    VaroPrepareSliceHeader(&f.ctx, &f.layer, &f.slice);
    OwnedWriter w;
    VaroWriteAvcSliceHeader(&f.ctx, &w.bs, &f.layer, &f.slice, nullptr);
    for (int i = 0; i < 4; ++i) {  // grey Intra16x16 macroblocks
      BsWriteUE(&w.bs, 3);
      BsWriteUE(&w.bs, 0);
      BsWriteSE(&w.bs, 0);
      BsWriteOneBit(&w.bs, 1);
    }
    BsRbspTrailingBits(&w.bs);
    Append(&stream, PackNal(NAL_UNIT_CODED_SLICE_IDR, 3, w.Bytes()));
  }
  std::vector<uint32_t> want;
  SPicture ref{};
  for (int n = 1; n <= 17; ++n) {
    const int kFrameNum = n % 16;
    // Picture 17 has frame number 1 and refers to 14: (1 - 14) modulo 16 is 3, coded as 2. Picture
    // 16 has number 0 and refers to 15, a distance of 1, coded as 0. Four reference frames keep
    // picture 14 available when 17 is decoded.
    const int kRefFrameNum = n == 17 ? 14 : n - 1;
    HeaderFixture p(false, P_SLICE, kRefs);
    p.sps.uiLog2MaxFrameNum = kLog2MaxFrameNum;
    p.ctx.pSps = &p.sps;
    SSlice* slices[1] = {&p.slice};
    p.layer.ppSliceInLayer = slices;
    p.layer.iMaxSliceNum = 1;
    p.param.sDependencyLayers[0].iFrameNum = kFrameNum;
    p.param.sDependencyLayers[0].iPoc = 2 * n;
    ref.iFrameNum = kRefFrameNum % 16;
    p.ctx.pRefList0[0] = &ref;
    p.ctx.iNumRef0 = 1;
    // Has to come before the header is written, because it fills the reordering entries in place
    // of the fixture's bare end mark.
    VaroUpdateRefSyntax(&p.ctx, 2 * n, VIDEO_FRAME_TYPE_P);
    want.push_back(p.slice.sSliceHeader.sRefReordering[0].uiAbsDiffPicNumMinus1);
    VaroPrepareSliceHeader(&p.ctx, &p.layer, &p.slice);
    VaroWriteAvcSliceHeader(&p.ctx, &p.w.bs, &p.layer, &p.slice, nullptr);
    BsWriteUE(&p.w.bs, 4);  // every macroblock skipped
    BsRbspTrailingBits(&p.w.bs);
    Append(&stream, PackNal(NAL_UNIT_CODED_SLICE, 2, p.w.Bytes()));
  }
  EXPECT_EQ(want.back(), 2u);

  std::string log;
  const auto fields = TraceHeaders(stream, &log);
  // The SPS codes the width minus 4, so 4 bits appear as 0.
  EXPECT_EQ(Values(fields, "Sequence Parameter Set", "log2_max_frame_num_minus4"), std::vector<int64_t>{0}) << log;
  std::vector<int64_t> frameNums, diffs;
  // Section 0 is the IDR slice. The loop asks for one section more than the 17 P slices, so a
  // surplus slice would lengthen the list and fail the comparison.
  for (int n = 1; n <= 18; ++n) {
    std::map<std::string, int64_t> m;
    for (const auto& [k, v] : Section(fields, "Slice", n)) m.emplace(k, v);
    if (m.empty()) break;
    frameNums.push_back(m["frame_num"]);
    for (const auto& [k, v] : m)
      if (k.rfind("abs_diff_pic_num_minus1", 0) == 0) diffs.push_back(v);
  }
  const std::vector<int64_t> kWantFrameNums = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1};
  EXPECT_EQ(frameNums, kWantFrameNums) << log;
  // Pictures 1 to 16 each refer to the one before, a distance of 1 coded as 0; the last adds the
  // 2.
  std::vector<int64_t> kWantDiffs(16, 0);
  kWantDiffs.push_back(2);
  EXPECT_EQ(diffs, kWantDiffs) << log;

  TempFile file(stream);
  const auto [status, out] = RunCommand("ffmpeg -hide_banner -nostdin -nostats -v error -err_detect +explode -f h264 -i " +
                                        file.Path() + " -f null -");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(out.empty()) << out;
}

}  // namespace
}  // namespace VaroEnc
