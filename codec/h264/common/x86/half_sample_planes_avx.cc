// Whole-row half-sample plane builder, avx form.
#define LUMEN_HSP_NS hsp_avx
#include "codec/h264/common/x86/half_sample_planes_inl.h"
#include "codec/h264/common/x86/plane_kernels.h"

void HalfSamplePlanes_avx(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                           int32_t iWidth, int32_t iHeight, int16_t* pScratch) {
  (void)pScratch;
  // Defining LUMEN_HSP_NS ahead of the include puts the shared builder in hsp_avx; it takes no
  // scratch, so pScratch stays untouched.
  hsp_avx::Build(pHor, pVer, pCentre, pSrc, iStride, iWidth, iHeight);
}
