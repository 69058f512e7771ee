/*
 * Checks how the parameter-set strategies count, choose, reuse and remember SPS and PPS ids. Tests
 * that need real sets pair a strategy from Make with a Context, and where a PPS is wanted
 * ObtainSps runs first, because ObtainPps takes the SPS pointer it returns. Tests of bitstream ids
 * call NoteWrittenId and add the offset it leaves to the array index. PublishSetCounts and
 * SpreadPpsList act on the context's counts and arrays, while SaveState and the two restore calls
 * carry the state into a new strategy. The last two tests write the sets into streams and decode
 * them with ffprobe or ffmpeg.
 */
#include "codec/h264/paraset_strategy.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "codec/h264/encoder_context.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/syntax_test_util.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

using namespace testing_syntax;
using Bytes = std::vector<uint8_t>;

// Takes ownership of the raw pointer the factory returns. A test that goes on using the strategy
// must hold the result, since a bare Make(...) dies at the end of its full expression.
std::unique_ptr<IVaroParametersetStrategy> Make(int32_t strategy, bool simulcast = false, int32_t layers = 1) {
  return std::unique_ptr<IVaroParametersetStrategy>(
      IVaroParametersetStrategy::CreateParametersetStrategy(strategy, simulcast, layers));
}

// A context with full-size parameter-set arrays and one 16x16 layer.
struct Context {
  // The members are already initialized when this body runs, so ctx can take the addresses of
  // param and of the vectors' storage. A copied Context would still point into the original, and
  // resizing a vector would leave ctx with a stale pointer.
  Context() {
    param.FillDefault();
    param.iSpatialLayerNum = 1;
    param.iMaxNumRefFrame = 1;
    param.bEnableFrameCropping = true;
    SetSize(0, 16, 16);
    param.sSpatialLayers[0].uiProfileIdc = 66;
    param.sDependencyLayers[0].fOutputFrameRate = 30.f;
    ctx.pSvcParam = &param;
    ctx.pSpsArray = sps.data();
    ctx.pSubsetArray = subset.data();
    ctx.pPPSArray = pps.data();
  }
  // The coded size is rounded up to whole macroblocks, so a width of 17 gives iVideoWidth 32 and
  // iActualWidth 17. The level goes back to 0 so that one from an earlier size does not carry
  // over.
  void SetSize(int layer, int w, int h) {
    param.sSpatialLayers[layer].iVideoWidth = (w + 15) & ~15;
    param.sSpatialLayers[layer].iVideoHeight = (h + 15) & ~15;
    param.sDependencyLayers[layer].iActualWidth = w;
    param.sDependencyLayers[layer].iActualHeight = h;
    param.sSpatialLayers[layer].uiLevelIdc = 0;
  }
  SVaroSvcCodingParam param{};
  std::vector<SVaroSeqParamSet> sps = std::vector<SVaroSeqParamSet>(MAX_SPS_COUNT);
  std::vector<SVaroSubsetSeqParamSet> subset = std::vector<SVaroSubsetSeqParamSet>(MAX_SPS_COUNT);
  std::vector<SVaroPicParamSet> pps = std::vector<SVaroPicParamSet>(MAX_PPS_COUNT);
  sVaroEncCtx ctx{};
};

// Bitstream id of an SPS index after the strategy noted its write.
uint32_t SpsIdWritten(IVaroParametersetStrategy* s, uint32_t index) {
  // The offset is read only after the note, because noting a write is what moves it. Deltas can be
  // negative, and the unsigned addition then wraps to the intended small id.
  s->NoteWrittenId(index, PARA_SET_TYPE_AVCSPS);
  return index + static_cast<uint32_t>(s->OffsetRecordOfKind(PARA_SET_TYPE_AVCSPS)->iIdDelta[index]);
}

// PPS counterpart of SpsIdWritten, reading the offset through PpsIdOffset instead of the record.
// Each call counts as one more write, so calling it twice for an index may give two different ids.
uint32_t PpsIdWritten(IVaroParametersetStrategy* s, uint32_t index) {
  s->NoteWrittenId(index, PARA_SET_TYPE_PPS);
  return index + s->PpsIdOffset(static_cast<int32_t>(index));
}

TEST(ParasetStrategyTest, FactoryAndNeededCounts) {
  struct Case {
    int32_t strategy;
    bool simulcast;
    int32_t layers;
    uint32_t sps, subset, pps;
  };
  // Without simulcast, the constant and increasing strategies need one SPS, a subset SPS for each
  // further layer and one PPS more than there are layers: three layers give 1, 2 and 4, seven sets
  // in total. With simulcast no subset SPS is needed and each layer has its own SPS.
  const Case cases[] = {
      {CONSTANT_ID, false, 1, 1, 0, 2},   {CONSTANT_ID, false, 3, 1, 2, 4},
      {CONSTANT_ID, true, 3, 3, 0, 12},   {INCREASING_ID, false, 4, 1, 3, 5},
      {SPS_LISTING, false, 1, 32, 32, 1}, {SPS_LISTING, true, 2, 64, 0, 2},
      {SPS_PPS_LISTING, false, 1, 32, 32, 57},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    auto s = Make(c.strategy, c.simulcast, c.layers);
    EXPECT_EQ(s->NeededSpsCount(), c.sps);
    EXPECT_EQ(s->NeededSubsetSpsCount(), c.subset);
    EXPECT_EQ(s->NeededPpsCount(), c.pps);
    EXPECT_EQ(s->NeededParasetCount(), c.sps + c.subset + c.pps);
  }
  // Values that name no strategy fall back to constant ids. The second check matters because it
  // rules out a class derived from the non-constant one.
  for (int32_t other : {-1, 4, 5, 7, 100}) {
    auto s = Make(other);
    EXPECT_NE(dynamic_cast<CVaroParametersetIdConstant*>(s.get()), nullptr);
    EXPECT_EQ(dynamic_cast<CVaroParametersetIdNonConstant*>(s.get()), nullptr) << other;
  }
  // The numbers 1, 2, 3 and 6 select four different classes. The temporary strategy lives until
  // the comparison is done, and the pointer is only compared with null.
  EXPECT_NE(dynamic_cast<CVaroParametersetIdIncreasing*>(Make(1).get()), nullptr);
  EXPECT_NE(dynamic_cast<CVaroParametersetSpsListing*>(Make(2).get()), nullptr);
  EXPECT_NE(dynamic_cast<CVaroParametersetSpsListingPpsIncreasing*>(Make(3).get()), nullptr);
  EXPECT_NE(dynamic_cast<CVaroParametersetSpsPpsListing*>(Make(6).get()), nullptr);
}

TEST(ParasetStrategyTest, IncreasingIdsWrap) {
  auto s = Make(INCREASING_ID);
  // Index 0 is written 33 times: the ids run from 0 to 31 and the last write gets 0 again.
  for (uint32_t i = 0; i < 33; ++i) EXPECT_EQ(SpsIdWritten(s.get(), 0), i % 32) << i;
  auto p = Make(INCREASING_ID);
  // Both indices draw from one counter. The last write has i = 57 and index 1 and expects id 0, so
  // its offset must be -1.
  for (uint32_t i = 0; i < 58; ++i) EXPECT_EQ(PpsIdWritten(p.get(), i & 1), i % 57) << i;

  // The constant strategy keeps every id.
  auto c = Make(CONSTANT_ID);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SpsIdWritten(c.get(), 0), 0u);
    EXPECT_EQ(PpsIdWritten(c.get(), 1), 1u);
  }
}

// Four spatial layers use PPS indices 0..4; each one keeps its own id.
TEST(ParasetStrategyTest, FourLayersUseFivePpsIndices) {
  for (int32_t strategy : {CONSTANT_ID, INCREASING_ID}) {
    auto s = Make(strategy, false, 4);
    ASSERT_EQ(s->NeededPpsCount(), 5u);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 5; ++i) {
      // Index 0 refers to the plain SPS and indices 1 to 4 to subset SPSs. SpsIdOffset below
      // depends on this flag to pick the kind of SPS whose offset it returns.
      s->SetPpsUsesSubsetSps(i, i > 0);
      ids.push_back(PpsIdWritten(s.get(), i));
    }
    // The offsets are read again after all five writes, to show that noting a later index leaves
    // the earlier ones unchanged.
    for (uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(ids[i], i);
      EXPECT_EQ(i + s->PpsIdOffset(static_cast<int32_t>(i)), i) << strategy;
      EXPECT_EQ(s->State().bPpsUsesSubsetSps[i], i > 0);
    }
    // The PPS of index 4 refers to subset SPS ids through kind 1.
    s->NoteWrittenId(3, PARA_SET_TYPE_SUBSETSPS);
    // The first subset SPS written with increasing ids gets id 0. At index 3 that is an offset of
    // -3, which the unsigned return type holds as a wrapped value.
    const uint32_t expect = strategy == INCREASING_ID ? static_cast<uint32_t>(-3) : 0;
    EXPECT_EQ(s->SpsIdOffset(4, 3), expect);
  }
}

TEST(ParasetStrategyTest, SpsListingReusesEqualSetsAndRestartsAfter32) {
  Context c;
  auto s = Make(SPS_LISTING);
  SVaroSeqParamSet* pSps = nullptr;
  EXPECT_EQ(s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false), 0u);
  EXPECT_EQ(pSps, &c.sps[0]);
  EXPECT_EQ(s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false), 0u);
  EXPECT_EQ(s->State().uiInUseSpsCount, 1u);

  // Widths from 32 to 512 add 31 different sets to the first, which fills the list with entries 1
  // to 32 macroblocks wide.
  for (int i = 1; i < 32; ++i) {
    c.SetSize(0, 16 * (i + 1), 16);
    EXPECT_EQ(s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false), static_cast<uint32_t>(i));
  }
  EXPECT_EQ(s->State().uiInUseSpsCount, 32u);
  // 640x32 matches no entry and finds the list full, so listing starts over: the new set takes
  // index 0 with a width of 40 macroblocks, and entry 1, which was 2 wide, reads 0.
  c.SetSize(0, 16 * 40, 32);
  EXPECT_EQ(s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false), 0u);
  EXPECT_EQ(pSps, &c.sps[0]);
  EXPECT_EQ(c.sps[0].uiSpsId, 0u);
  EXPECT_EQ(c.sps[0].iMbWidth, 40);
  EXPECT_EQ(c.sps[1].iMbWidth, 0);  // list cleared
  EXPECT_EQ(s->State().uiInUseSpsCount, 1u);
  // The context's count is checked only after publishing, which brings over the strategy's own
  // count.
  s->PublishSetCounts(&c.ctx);
  EXPECT_EQ(c.ctx.iSpsNum, 1);
}

TEST(ParasetStrategyTest, SpsPpsListingRefusesThe33rdSps) {
  Context c;
  auto s = Make(SPS_PPS_LISTING);
  SVaroSeqParamSet* pSps = nullptr;
  for (int i = 0; i < 32; ++i) {
    c.SetSize(0, 16 * (i + 1), 16);
    ASSERT_EQ(s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false), static_cast<uint32_t>(i));
  }
  // The same overflow as in the SPS-only listing, but here the answer is the all-ones value and
  // the 32 entries stay. A caller must test for that value before using the result as an index.
  c.SetSize(0, 16 * 40, 32);
  EXPECT_EQ(s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false), 0xFFFFFFFFu);
  EXPECT_EQ(s->State().uiInUseSpsCount, 32u);
  // An equal SPS is still found.
  c.SetSize(0, 16, 16);
  EXPECT_EQ(s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false), 0u);
}

// SPSs that differ only in what the VUI writes are different entries.
TEST(ParasetStrategyTest, ListingComparesEveryWrittenField) {
  Context c;
  auto s = Make(SPS_LISTING);
  SVaroSeqParamSet* pSps = nullptr;
  EXPECT_EQ(s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false), 0u);
  // The size stays 16x16, so the signal-type fields alone must make the comparison fail and lead
  // to index 1.
  c.param.sSpatialLayers[0].bSignalTypePresent = true;
  c.param.sSpatialLayers[0].bFullRange = true;
  EXPECT_EQ(s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false), 1u);
}

TEST(ParasetStrategyTest, SpsPpsListingFindsAddsAndSpreads) {
  Context c;
  auto s = Make(SPS_PPS_LISTING);
  SVaroSeqParamSet* pSps = nullptr;
  s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false);
  EXPECT_EQ(s->ObtainPps(&c.ctx, 0, pSps, nullptr, 0, true, false, false, false, 0), 0u);
  EXPECT_EQ(s->ObtainPps(&c.ctx, 0, pSps, nullptr, 0, true, false, false, false, 0), 0u);
  // Only the transform 8x8 flag differs: a PPS of its own.
  EXPECT_EQ(s->ObtainPps(&c.ctx, 0, pSps, nullptr, 0, true, false, false, true, 0), 1u);
  s->PublishSetCounts(&c.ctx);
  EXPECT_EQ(c.ctx.iPpsNum, 2);

  // Spreading repeats the two listed PPSs over all 57 slots. Slot i copies PPS i % 2 but carries
  // its own id i, so odd slots have the 8x8 flag set.
  s->SpreadPpsList(&c.ctx);
  EXPECT_EQ(c.ctx.iPpsNum, 57);
  for (int i = 2; i < 57; ++i) {
    EXPECT_EQ(c.pps[i].iPpsId, static_cast<uint32_t>(i));
    EXPECT_EQ(c.pps[i].bTransform8x8ModeFlag, (i & 1) == 1) << i;
  }
  // With two listed PPSs each loop moves on by two ids, so PPS 1 in loop 1 gets 1 + 1 * 2 = 3.
  EXPECT_EQ(s->PpsIdForIdrLoop(1, 1), 3);
  EXPECT_EQ(s->PpsIdForIdrLoop(0, 0), 0);
  // Every loop's id names a copy of the same PPS index, also once the ids wrap.
  for (int32_t p = 0; p < 2; ++p) {
    // Loop 56 would reach 1 + 56 * 2 = 113 unwrapped, so the range covers more than one wrap.
    for (int32_t k = 0; k < 57; ++k) {
      const int32_t id = s->PpsIdForIdrLoop(p, k);
      ASSERT_LT(id, 57);
      EXPECT_EQ(c.pps[id].bTransform8x8ModeFlag, p == 1) << p << " " << k;
      EXPECT_EQ(static_cast<int32_t>(c.pps[id].iPpsId), id);
    }
  }
  // Here 1 + 28 * 2 is 57. Taking off 57 would give id 0, a copy of the other PPS; taking off 56,
  // a multiple of two, keeps the id odd.
  EXPECT_EQ(s->PpsIdForIdrLoop(1, 28), 1);  // wrapped at 56, not at 57
  EXPECT_EQ(s->State().uiInUsePpsCount, 57u);
  EXPECT_EQ(Make(CONSTANT_ID)->PpsIdForIdrLoop(1, 5), 1);
}

TEST(ParasetStrategyTest, ListingStrategiesRefuseSvcLayers) {
  LogCapture log;
  SVaroSvcCodingParam p{};
  p.FillDefault();
  p.iSpatialLayerNum = 2;
  p.eSpsPpsIdStrategy = SPS_LISTING;
  auto s = Make(SPS_LISTING, false, 2);
  EXPECT_FALSE(s->CheckStrategyCompatible(&p, log.Ctx()));
  EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
  EXPECT_TRUE(log.Has(VARO_LOG_WARNING,
                      "ParamValidationExt(), eSpsPpsIdStrategy setting (2) with multiple svc SpatialLayers (2) not "
                      "supported! eSpsPpsIdStrategy adjusted to CONSTANT_ID"));
  // The refused check has overwritten the strategy in p, so it must be set again before trying
  // simulcast, where two layers are accepted.
  p.bSimulcastAVC = true;
  p.eSpsPpsIdStrategy = SPS_LISTING;
  EXPECT_TRUE(s->CheckStrategyCompatible(&p, log.Ctx()));
  EXPECT_TRUE(Make(INCREASING_ID, false, 2)->CheckStrategyCompatible(&p, log.Ctx()));
}

TEST(ParasetStrategyTest, SaveAndRestoreAcrossRecreation) {
  Context c;
  auto s = Make(SPS_PPS_LISTING);
  SVaroSeqParamSet* pSps = nullptr;
  s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false);
  // The second SPS is the 32x32 one. pSps then points to it, and the PPS below is built on it.
  c.SetSize(0, 32, 32);
  s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false);
  s->ObtainPps(&c.ctx, 1, pSps, nullptr, 0, true, false, false, false, 0);
  s->PublishSetCounts(&c.ctx);
  s->SpreadPpsList(&c.ctx);

  // The saved state lives outside both strategies: id records by kind, a PPS id table and the
  // listed sets. The listed sets are stored after spreading, hence 57 PPSs from a single ObtainPps
  // call.
  SParaSetOffsetVariable kinds[PARA_SET_TYPE_COUNT];
  auto tableHolder = std::make_unique<std::array<TPpsIdTable, 1>>();
  TPpsIdTable* table = &(*tableHolder)[0];
  auto stored = std::make_unique<SStoredParasets>();
  s->SaveState(kinds, table, &c.ctx, stored.get());
  EXPECT_EQ(stored->uiSpsCount, 2u);
  EXPECT_EQ(stored->uiPpsCount, 57u);

  Context fresh;
  auto again = Make(SPS_PPS_LISTING);
  again->RestoreState(kinds, table);
  // The listed sets go into the arrays of the new context, not only into the strategy. Entry 1 is
  // then 32 / 16 = 2 macroblocks wide, and a later lookup can match it.
  again->RestoreListedSets(stored.get(), fresh.sps.data(), fresh.subset.data(), fresh.pps.data());
  EXPECT_EQ(again->State().uiInUseSpsCount, 2u);
  EXPECT_EQ(again->State().uiInUsePpsCount, 57u);
  EXPECT_EQ(fresh.sps[1].iMbWidth, 2);
  EXPECT_EQ(again->PpsIdForIdrLoop(0, 3), s->PpsIdForIdrLoop(0, 3));
  // The 32x32 layer finds its SPS again.
  fresh.SetSize(0, 32, 32);
  EXPECT_EQ(again->ObtainSps(&fresh.ctx, false, 0, 1, 0, &pSps, nullptr, false), 1u);

  // Increasing ids continue after a save, with the used flags cleared.
  auto inc = Make(INCREASING_ID);
  // Five writes use ids 0 to 4. After the save the flag of id 3 is clear, yet the restored
  // strategy goes on with 5 and not 0.
  for (int i = 0; i < 5; ++i) SpsIdWritten(inc.get(), 0);
  inc->SaveState(kinds, nullptr, nullptr, nullptr);
  EXPECT_FALSE(kinds[PARA_SET_TYPE_AVCSPS].bIdUsed[3]);
  auto inc2 = Make(INCREASING_ID);
  inc2->RestoreState(kinds, nullptr);
  EXPECT_EQ(SpsIdWritten(inc2.get(), 0), 5u);
}

// SPS and PPS pairs with increasing ids over 40 IDR pictures decode.
TEST(ParasetStrategyTest, IncreasingIdsAcrossIdrsDecode) {
  LUMEN_REQUIRE_TOOL("ffprobe");
  Context c;
  auto s = Make(INCREASING_ID);
  SVaroSeqParamSet* pSps = nullptr;
  s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false);
  s->ObtainPps(&c.ctx, 0, pSps, nullptr, 0, true, false, false, false, 0);
  Bytes stream;
  std::vector<int64_t> expectSps, expectPps;
  for (int idr = 0; idr < 40; ++idr) {
    // Ids must be noted before writing, since the writers read the offsets. The SPS comes first
    // because the PPS also carries the SPS id. The two ids part at picture 32, where the SPS id
    // wraps to 0 and the PPS id is 32.
    s->NoteWrittenId(0, PARA_SET_TYPE_AVCSPS);
    OwnedWriter sw;
    VaroWriteSpsRbsp(pSps, &sw.bs, s->OffsetRecordOfKind(PARA_SET_TYPE_AVCSPS)->iIdDelta);
    s->NoteWrittenId(0, PARA_SET_TYPE_PPS);
    OwnedWriter pw;
    VaroWritePpsRbsp(&c.pps[0], &pw.bs, s.get());
    Append(&stream, PackNal(NAL_UNIT_SPS, 3, sw.Bytes()));
    Append(&stream, PackNal(NAL_UNIT_PPS, 3, pw.Bytes()));
    Append(&stream, PackNal(NAL_UNIT_CODED_SLICE_IDR, 3,
                            GreyIdrSliceRbsp(1, true, static_cast<uint32_t>(idr % 57), static_cast<uint32_t>(idr))));
    expectSps.push_back(idr % 32);
    expectPps.push_back(idr % 57);
  }
  const auto fields = TraceHeaders(stream);
  EXPECT_EQ(Values(fields, "Sequence Parameter Set", "seq_parameter_set_id"), expectSps);
  EXPECT_EQ(Values(fields, "Picture Parameter Set", "pic_parameter_set_id"), expectPps);
  // The field of this name inside the PPS must follow the SPS ids through the wrap, or a picture
  // would activate the wrong SPS.
  std::vector<int64_t> refs = Values(fields, "Picture Parameter Set", "seq_parameter_set_id");
  EXPECT_EQ(refs, expectSps);

  TempFile file(stream);
  const auto [status, out] = RunCommand("ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
                                        "stream=nb_read_frames,width,height -of default=nw=1 " +
                                        file.Path());
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("nb_read_frames=40"), std::string::npos) << out;
  EXPECT_NE(out.find("width=16"), std::string::npos) << out;
  // Leaving out the first letter matches both "Error" and "error".
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;
}

// Turning the 8x8 transform on with an unchanged SPS yields a PPS of its own
// id, and slices of both PPSs decode.
TEST(ParasetStrategyTest, Transform8x8ToggleGetsItsOwnPps) {
  Context c;
  // The 8x8 transform flag needs High profile (100), while Context starts with Baseline (66).
  c.param.sSpatialLayers[0].uiProfileIdc = 100;
  auto s = Make(SPS_PPS_LISTING);
  SVaroSeqParamSet* pSps = nullptr;
  ASSERT_EQ(s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false), 0u);
  ASSERT_EQ(s->ObtainPps(&c.ctx, 0, pSps, nullptr, 0, true, false, false, false, 0), 0u);
  ASSERT_EQ(s->ObtainSps(&c.ctx, false, 0, 1, 0, &pSps, nullptr, false), 0u);  // equal SPS
  ASSERT_EQ(s->ObtainPps(&c.ctx, 0, pSps, nullptr, 0, true, false, false, true, 0), 1u);
  // Required only here, after the listing checks, which need no external tool.
  LUMEN_REQUIRE_TOOL("ffmpeg");
  Bytes stream;
  OwnedWriter sw;
  VaroWriteSpsRbsp(pSps, &sw.bs, nullptr);
  Append(&stream, PackNal(NAL_UNIT_SPS, 3, sw.Bytes()));
  for (uint32_t i = 0; i < 2; ++i) {
    OwnedWriter pw;
    VaroWritePpsRbsp(&c.pps[i], &pw.bs, s.get());
    Append(&stream, PackNal(NAL_UNIT_PPS, 3, pw.Bytes()));
  }
  for (uint32_t i = 0; i < 2; ++i) Append(&stream, PackNal(NAL_UNIT_CODED_SLICE_IDR, 3, GreyIdrSliceRbsp(1, true, i, i)));
  const auto fields = TraceHeaders(stream);
  EXPECT_EQ(Values(fields, "Picture Parameter Set", "pic_parameter_set_id"), (std::vector<int64_t>{0, 1}));
  // Two PPSs but one value: the first PPS ends before this optional field, and only the second
  // writes it.
  EXPECT_EQ(Values(fields, "Picture Parameter Set", "transform_8x8_mode_flag"), (std::vector<int64_t>{1}));
  TempFile file(stream);
  // With explode the decoder gives up on a detected error instead of concealing it, so both the
  // exit status and the output tell of a bad slice.
  const auto [status, out] = RunCommand("ffmpeg -hide_banner -nostdin -nostats -v error -err_detect +explode -f h264 -i " +
                                        file.Path() + " -f null -");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(out.empty()) << out;
}

}  // namespace
}  // namespace VaroEnc
