#pragma once
// The reference lists of a spatial layer and the interface of the strategies
// that manage them.
#include <cstdint>

#include "codec/h264/picture.h"

namespace VaroEnc {

struct sVaroEncCtx;

#define MAX_SHORT_REF_COUNT 4
#define MAX_LONG_REF_COUNT 16
#define MAX_REF_PIC_POOL 17

struct SRefList {
  SPicture* pShortRefList[MAX_SHORT_REF_COUNT + 1];  // most recent first
  SPicture* pLongRefList[MAX_LONG_REF_COUNT + 1];
  SPicture* pNextBuffer;  // pool picture for the next reconstruction
  SPicture* pRef[MAX_REF_PIC_POOL];  // the pool
  uint8_t uiShortRefCount;
  uint8_t uiLongRefCount;
};

class IVaroReferenceStrategy {
 public:
  virtual ~IVaroReferenceStrategy() = default;
  // True when the picture has a reference or is an I picture.
  virtual bool BuildRefList(const int32_t kiPoc) = 0;
  virtual void MarkPic() = 0;
  // False when the list record, the current layer or the pool is missing.
  virtual bool UpdateRefList() = 0;
  virtual void FinishUpdateRefList() = 0;
  virtual void AfterBuildRefList() = 0;
  virtual void Init(sVaroEncCtx* pCtx) { m_pEncoderCtx = pCtx; }

 protected:
  sVaroEncCtx* m_pEncoderCtx = nullptr;
};

}  // namespace VaroEnc
