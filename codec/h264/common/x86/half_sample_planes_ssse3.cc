// Whole-row half-sample plane builder, ssse3 form.
#define LUMEN_HSP_NS hsp_ssse3
#include "codec/h264/common/x86/half_sample_planes_inl.h"
#include "codec/h264/common/x86/plane_kernels.h"

// The window lives in registers, so pScratch goes unused; Build's alignment rules and its minimum
// of one row apply here too.
void HalfSamplePlanes_ssse3(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                           int32_t iWidth, int32_t iHeight, int16_t* pScratch) {
  (void)pScratch;
  hsp_ssse3::Build(pHor, pVer, pCentre, pSrc, iStride, iWidth, iHeight);
}
