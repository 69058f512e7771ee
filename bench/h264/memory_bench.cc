// Memory of an encoder context and the cost of creating and releasing one.
#include <benchmark/benchmark.h>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_init.h"

namespace {

using namespace VaroEnc;

// 1280x720, one layer, three references, sub-sample refinement 4.
SVaroSvcCodingParam Param720p(uint32_t uiSliceMode) {
  // The defaults go in first and the settings below override them; ParamTranscode comes last
  // because it carries the finished ext into p.
  SEncParamExt ext;
  FillDefaultParams(&ext);
  ext.iPicWidth = 1280;
  ext.iPicHeight = 720;
  ext.iTargetBitrate = 2500000;
  ext.iRCMode = RC_OFF_MODE;
  ext.fMaxFrameRate = 30.0f;
  ext.iNumRefFrame = 3;
  ext.iComplexityMode = MEDIUM_COMPLEXITY;
  ext.iSubPelRefine = 4;
  ext.sSpatialLayers[0].sSliceArgument.uiSliceMode = uiSliceMode;
  ext.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1500;
  SVaroSvcCodingParam p;
  p.FillDefault();
  ParamTranscode(&p, &ext);
  return p;
}

void BM_ContextCreateRelease720p(benchmark::State& state) {
  const SVaroSvcCodingParam kParam = Param720p(static_cast<uint32_t>(state.range(0)));
  double usage = 0, refs = 0;
  for (auto _ : state) {
    // Initialisation takes a mutable pointer, so each pass hands it a fresh copy and starts from
    // the same parameters.
    SVaroSvcCodingParam p = kParam;
    sVaroEncCtx* pCtx = nullptr;
    if (VaroInitEncoderExt(&pCtx, &p, nullptr, nullptr) != 0) {
      state.SkipWithError("creation failed");
      break;
    }
    // Read before the release, while the context and its allocator still exist. The context
    // structure's own size is added to the allocator's figure.
    usage = static_cast<double>(pCtx->pMemAlign->VaroGetMemoryUsage() + sizeof(sVaroEncCtx));
    refs = pCtx->pSvcParam->iMaxNumRefFrame;
    VaroUninitEncoderExt(&pCtx);
  }
  // Shows the last successful pass, since the values are overwritten each time, and stays 0 if the
  // first creation fails.
  state.counters["usage_MB"] = usage / (1024.0 * 1024.0);
  state.counters["pool_refs"] = refs;
}
BENCHMARK(BM_ContextCreateRelease720p)->Arg(SM_SINGLE_SLICE)->Arg(SM_SIZELIMITED_SLICE)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
