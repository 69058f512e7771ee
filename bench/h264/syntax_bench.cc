// Costs of the syntax writers: NAL packing, the CAVLC macroblock writer and
// the bit writer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/entropy_dispatch.h"
#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/nal_encap.h"

namespace {

using namespace VaroEnc;

constexpr int kPayload = 100 * 1024;

std::vector<uint8_t> Payload(bool zeroRuns) {
  std::mt19937 rng(5);
  std::vector<uint8_t> p(kPayload);
  // In plain random bytes, two zeros followed by a value of at most 3 turn up about once in four
  // million positions, so this payload rarely needs escaping.
  for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
  if (zeroRuns) {
    // Runs of 2 to 9 zero bytes every 32 bytes on average, each followed by a small byte.
    for (size_t i = 0; i + 12 < p.size(); i += 16 + rng() % 32) {
      // A run of at most 9 zeros and its closing byte reach index i + 9, which the loop bound of i
      // + 12 keeps inside the payload. Steps of at least 16 keep runs from overlapping.
      const size_t run = 2 + rng() % 8;
      std::memset(&p[i], 0, run);
      // Values 0 to 3 after two zero bytes are the ones for which H.264 requires an emulation
      // prevention byte, so each run forces escaping.
      p[i + run] = static_cast<uint8_t>(rng() % 4);
    }
  }
  return p;
}

void BM_EncodeNal(benchmark::State& state) {
  std::vector<uint8_t> payload = Payload(state.range(0) != 0);
  // Escaping adds at most one byte per two payload bytes, so twice the payload plus 64 also leaves
  // room for the start code and header.
  std::vector<uint8_t> out(kPayload * 2 + 64);
  SVaroNalRaw nal{};
  nal.pRawData = payload.data();
  nal.iPayloadSize = kPayload;
  nal.eNalUnitType = NAL_UNIT_CODED_SLICE;
  nal.uiNalRefIdc = 2;
  int32_t len = 0;
  for (auto _ : state) {
    VaroEncodeNal(&nal, nullptr, static_cast<int32_t>(out.size()), out.data(), &len);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
  state.counters["out_bytes"] = len;
}
BENCHMARK(BM_EncodeNal)->Arg(0)->Arg(1)->ArgNames({"zero_runs"});

void BM_WriteBitsAndUe(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<uint32_t> values(4096);
  std::vector<int32_t> widths(4096);
  for (size_t i = 0; i < values.size(); ++i) {
    widths[i] = 1 + static_cast<int32_t>(rng() % 16);
    // Masks the value to its width, so no bits lie above those written: a width of 3 keeps values
    // 0 to 7.
    values[i] = rng() & ((1u << widths[i]) - 1);
  }
  std::vector<uint8_t> buf(1 << 20);
  SBitWriter bs;
  int64_t bits = 0;
  for (auto _ : state) {
    // Each pass starts again at the beginning of the buffer. A pair takes at most 16 + 17 bits, so
    // 4096 pairs need no more than 16896 bytes of the 1 MiB.
    InitBits(&bs, buf.data(), static_cast<int32_t>(buf.size()));
    for (size_t i = 0; i < values.size(); ++i) {
      BsWriteBits(&bs, widths[i], values[i]);
      BsWriteUE(&bs, values[i] & 255);
    }
    bits += BsGetBitsPos(&bs);
    benchmark::DoNotOptimize(bs.pBufCur);
  }
  state.counters["bits_per_s"] = benchmark::Counter(static_cast<double>(bits), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteBitsAndUe);

// P16x16 macroblocks with every luma and chroma block coded, range(0)
// levels of -3..3 drawn per 4x4 block; range(1) distinct macroblocks written
// in turn, so branch history cannot learn one macroblock's codes; range(2)
// 1 takes the run and level extraction this processor selects (the
// writer inlines the portable one).
void BM_CavlcResidualHeavyMb(benchmark::State& state) {
  std::mt19937 rng(11);
  SVaroSvcCodingParam param{};
  param.FillDefault();
  SVaroPicParamSet pps{};
  SDqLayer layer{};
  layer.pPps = &pps;
  sVaroEncCtx ctx{};
  ctx.pSvcParam = &param;
  ctx.pCurDqLayer = &layer;
  ctx.eSliceType = P_SLICE;
  SVaroFuncPtrList funcs{};
  InitCoeffFunc(&funcs, state.range(2) ? VaroCPUFeatureDetect(nullptr) : 0, 0);
  ctx.pFuncList = &funcs;
  std::vector<uint8_t> buf(1 << 22);
  SBitWriter bs;
  InitBits(&bs, buf.data(), static_cast<int32_t>(buf.size()));
  int8_t prev[16] = {}, rem[16] = {};
  SSlice slice{};
  slice.pBsWriter = &bs;
  slice.sSliceHeader.eSliceType = P_SLICE;
  slice.sSliceHeader.uiNumRefIdxL0Active = 1;
  slice.sMbCache.pPrevIntra4x4PredModeFlag = prev;
  slice.sMbCache.pRemIntra4x4PredModeFlag = rem;
  slice.uiLastMbQp = 26;
  // Draws count positions out of n, with repeats, so a block may end up with fewer levels than
  // asked for. A drawn 0 becomes 1, so every position hit holds a nonzero level.
  const auto fill = [&](int16_t* p, int n, int count) {
    for (int k = 0; k < count; ++k) {
      const int v = static_cast<int>(rng() % 7) - 3;
      p[rng() % n] = static_cast<int16_t>(v == 0 ? 1 : v);
    }
  };
  struct Mb {
    // Luma takes 16 blocks of 16 from offset 0, chroma AC starts at 272 and 336, and the 8 chroma
    // DC levels sit at 400, which makes 408.
    alignas(16) int16_t dct[408] = {};
    uint8_t nzc[48] = {};
  };
  const int kLevels = static_cast<int>(state.range(0));
  std::vector<Mb> mbs(static_cast<size_t>(state.range(1)));
  for (Mb& m : mbs) {
    int16_t* dct = m.dct;
    for (int n = 0; n < 16; ++n) fill(dct + 16 * n, 16, kLevels);
    fill(dct + 400, 8, kLevels / 2 + 1);
    // Each AC block has 15 levels but a spacing of 16: k = 3 starts at 320 and k = 4 at 336.
    for (int k = 0; k < 8; ++k) fill(dct + (k < 4 ? 272 + 16 * k : 336 + 16 * (k - 4)), 15, kLevels / 2 + 1);
    uint8_t* nzc = m.nzc;
    // Entries that the loops below do not set keep the value 6.
    std::memset(nzc, 6, 48);
    for (int n = 0; n < 16; ++n) {
      int c = 0;
      // Counted from the data and not taken from kLevels, because repeated positions lower the
      // number. CAVLC codes this count ahead of the levels, so the two have to agree.
      for (int i = 0; i < 16; ++i) c += dct[16 * n + i] != 0;
      nzc[g_kuiLumaBlockCachePos[n]] = static_cast<uint8_t>(c);
    }
    for (int k = 0; k < 8; ++k) {
      int c = 0;
      const int16_t* p = dct + (k < 4 ? 272 + 16 * k : 336 + 16 * (k - 4));
      for (int i = 0; i < 15; ++i) c += p[i] != 0;
      nzc[g_kuiChromaAcCachePos[k]] = static_cast<uint8_t>(c);
    }
  }
  SMVUnitXY mv[16] = {};
  mv[0] = {13, -7};
  int8_t ref[4] = {};
  SMB mb{};
  mb.uiMbType = MB_TYPE_16x16;
  mb.sMv = mv;
  mb.pRefIndex = ref;
  // 47 is 15 + 32: all four 8x8 luma blocks coded, plus chroma with both DC and AC.
  mb.uiCbp = 47;
  mb.uiLumaQp = 28;
  slice.sMbCache.pDct = mbs[0].dct;
  std::memcpy(slice.sMbCache.iNonZeroCoeffCount, mbs[0].nzc, 48);
  int64_t bits = 0;
  size_t next = 0;
  for (auto _ : state) {
    // Restarts the writer while at least some room is left. The position is added to the total
    // first, since InitBits begins a new count.
    if (bs.pBufEnd - bs.pBufCur < 4096) {
      bits += BsGetBitsPos(&bs);
      InitBits(&bs, buf.data(), static_cast<int32_t>(buf.size()));
    }
    if (mbs.size() > 1) {
      next = next + 1 == mbs.size() ? 0 : next + 1;
      // Coefficients and counts are switched together, as the counts describe exactly this block
      // data.
      slice.sMbCache.pDct = mbs[next].dct;
      std::memcpy(slice.sMbCache.iNonZeroCoeffCount, mbs[next].nzc, 48);
    }
    // Always picks a QP other than uiLastMbQp, so the QP difference is never zero; the first
    // macroblock goes from 26 to 28.
    mb.uiLumaQp = static_cast<uint8_t>(slice.uiLastMbQp == 28 ? 26 : 28);
    benchmark::DoNotOptimize(VaroWriteMbSyntaxCavlc(&ctx, &slice, &mb));
  }
  // Adds the bits written since the last restart, which the loop has not yet counted.
  bits += BsGetBitsPos(&bs);
  state.counters["bits_per_mb"] = static_cast<double>(bits) / static_cast<double>(state.iterations());
}
// Three level counts, two macroblock counts and two extraction forms make 12 runs.
BENCHMARK(BM_CavlcResidualHeavyMb)
    ->ArgsProduct({{10, 4, 2}, {1, 64}, {0, 1}})
    ->ArgNames({"levels_per_block", "distinct_mbs", "vector"});

}  // namespace

BENCHMARK_MAIN();
