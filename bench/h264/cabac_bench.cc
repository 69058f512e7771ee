// Costs of the CABAC coder: decision bins on the MPS and the LPS path,
// bypass bins, and the byte copy that size-limited slices take before every
// macroblock.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/entropy_dispatch.h"
#include "codec/h264/encoder/slice.h"

namespace {

using namespace VaroEnc;

constexpr int kBins = 1 << 16;

struct SEngine {
  SEngine() : buf(kBins + 4096) { Reset(); }
  void Reset() {
    std::memset(&ctx, 0, sizeof(ctx));
    for (uint8_t& s : ctx.sStateCtx) s = 62 << 1;
    VaroCabacEncodeInit(&ctx, buf.data(), buf.data() + buf.size());
  }
  std::vector<uint8_t> buf;
  SCabacCtx ctx;
};

// Every bin the most probable symbol of its context.
void BM_CabacMpsBins(benchmark::State& state) {
  SEngine e;
  for (auto _ : state) {
    e.Reset();
    for (int i = 0; i < kBins; ++i) {
      const int c = i & 63;
      VaroCabacEncodeDecision(&e.ctx, c, e.ctx.sStateCtx[c] & 1);
    }
    VaroCabacEncodeFlush(&e.ctx);
    benchmark::DoNotOptimize(e.ctx.pBufCur);
  }
  state.SetItemsProcessed(state.iterations() * kBins);
}
BENCHMARK(BM_CabacMpsBins);

// Every bin the least probable symbol of its context.
void BM_CabacLpsBins(benchmark::State& state) {
  SEngine e;
  for (auto _ : state) {
    e.Reset();
    for (int i = 0; i < kBins; ++i) {
      const int c = i & 63;
      VaroCabacEncodeDecision(&e.ctx, c, (e.ctx.sStateCtx[c] & 1) ^ 1);
    }
    VaroCabacEncodeFlush(&e.ctx);
    benchmark::DoNotOptimize(e.ctx.pBufCur);
  }
  state.SetItemsProcessed(state.iterations() * kBins);
}
BENCHMARK(BM_CabacLpsBins);

void BM_CabacBypassBins(benchmark::State& state) {
  SEngine e;
  std::vector<uint8_t> bits(kBins);
  std::mt19937 rng(3);
  for (uint8_t& b : bits) b = rng() & 1;
  for (auto _ : state) {
    e.Reset();
    for (int i = 0; i < kBins; ++i) VaroCabacEncodeBypass(&e.ctx, bits[i]);
    VaroCabacEncodeFlush(&e.ctx);
    benchmark::DoNotOptimize(e.ctx.pBufCur);
  }
  state.SetItemsProcessed(state.iterations() * kBins);
}
BENCHMARK(BM_CabacBypassBins);

// The save before one macroblock of a size-limited slice with `range(0)`
// bytes coded so far: the engine state and the byte copy of the slice.
// Over a slice the copy grows from 0 to the slice size.
void BM_CabacSaveWithByteCopy(benchmark::State& state) {
  const int32_t kSoFar = static_cast<int32_t>(state.range(0));
  auto slice = std::make_unique<SSlice>();
  std::vector<uint8_t> buf(kSoFar + 4096, 0x5A);
  std::vector<uint8_t> copy(kSoFar + 4096);
  VaroCabacEncodeInit(&slice->sCabacCtx, buf.data(), buf.data() + buf.size());
  slice->sCabacCtx.pBufCur += kSoFar;
  SMbStash stash{};
  stash.pSavedCabacBytes = copy.data();
  stash.iSavedCabacBytesSize = static_cast<int32_t>(copy.size());
  for (auto _ : state) {
    VaroCabacSaveMbState(&stash, slice.get(), 0);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}
// Mean copy over a slice of 1200 and of 16000 bytes, and the full slice.
BENCHMARK(BM_CabacSaveWithByteCopy)->Arg(600)->Arg(1200)->Arg(8000)->Arg(16000);

// A size-limited slice's saves from the first macroblock to the last, per
// macroblock, with `range(1)` bytes per macroblock.
void BM_CabacSliceOfSaves(benchmark::State& state) {
  const int32_t kSlice = static_cast<int32_t>(state.range(0));
  const int32_t kPerMb = static_cast<int32_t>(state.range(1));
  auto slice = std::make_unique<SSlice>();
  std::vector<uint8_t> buf(kSlice + 4096, 0x5A);
  std::vector<uint8_t> copy(kSlice + 4096);
  SMbStash stash{};
  stash.pSavedCabacBytes = copy.data();
  stash.iSavedCabacBytesSize = static_cast<int32_t>(copy.size());
  int64_t iMbs = 0;
  for (auto _ : state) {
    VaroCabacEncodeInit(&slice->sCabacCtx, buf.data(), buf.data() + buf.size());
    for (int32_t n = 0; n + kPerMb <= kSlice; n += kPerMb) {
      VaroCabacSaveMbState(&stash, slice.get(), 0);
      slice->sCabacCtx.pBufCur += kPerMb;
      ++iMbs;
    }
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(iMbs);
}
BENCHMARK(BM_CabacSliceOfSaves)->Args({1200, 40})->Args({16000, 40});

}  // namespace
