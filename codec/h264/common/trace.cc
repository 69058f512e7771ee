/*
 * Turns printf-style log calls into prefixed lines for a callback, next to bounded string helpers,
 * thin stdio wrappers and a PSNR measure. VaroLog joins a level prefix and the caller's format
 * into one format string and passes it to the context's log function. In a context set up by
 * varoCodecTrace that function is CodecTrace, which drops lines above the set level, expands the
 * rest and sends them through TraceString to the current callback.
 */
#include "codec/h264/common/trace.h"

#include <cmath>
#include <cstring>

namespace {

// Indexed by level minus 1: levels 1, 2, 4 and 8 have words of their own, and the levels between
// them read Detail.
const char* const kLogPrefixes[8] = {
    "[RuzuR264] this = 0x%p, Error:",  "[RuzuR264] this = 0x%p, Warning:", "[RuzuR264] this = 0x%p, Detail:",
    "[RuzuR264] this = 0x%p, Info:",   "[RuzuR264] this = 0x%p, Detail:",  "[RuzuR264] this = 0x%p, Detail:",
    "[RuzuR264] this = 0x%p, Detail:", "[RuzuR264] this = 0x%p, Debug:",
};

const char* PrefixFor(int32_t iLevel) {
  if (iLevel >= 1 && iLevel <= 8) return kLogPrefixes[iLevel - 1];
  return "[RuzuR264] this = 0x%p, Detail:";
}

}  // namespace

// The caller's format string is appended unformatted to the prefix and then
// formatted with the caller's values by the log function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void VaroLog(SVaroLogContext* pCtx, int32_t iLevel, const char* kpFmt, ...) {
  if (pCtx == nullptr || pCtx->pfLog == nullptr) return;
  // Formatting terminates the text, so the rest need not be cleared.
  char buffer[kVaroMaxLogSize];
  buffer[0] = '\0';
  VaroSnprintf(buffer, kVaroMaxLogSize, PrefixFor(iLevel), pCtx->pCodecInstance);
  // The expanded prefix holds no conversions, so the caller's values still line up with those in
  // kpFmt.
  VaroStrcat(buffer, kVaroMaxLogSize, kpFmt);
  va_list argv;
  va_start(argv, kpFmt);
  pCtx->pfLog(pCtx->pLogCtx, iLevel, buffer, argv);
  va_end(argv);
}

void varoCodecTrace::CodecTrace(void* pCtx, const int32_t kiLevel, const char* kpFmt, va_list argv) {
  varoCodecTrace* self = static_cast<varoCodecTrace*>(pCtx);
  // The level is a ceiling: at the default of 2, levels 1 and 2 pass, and 4 is dropped before its
  // values are formatted.
  if (self == nullptr || self->m_iTraceLevel < kiLevel) return;
  char buffer[kVaroMaxLogSize] = {0};
  VaroVsnprintf(buffer, kVaroMaxLogSize, kpFmt, argv);
  self->TraceString(kiLevel, buffer);
}
#pragma GCC diagnostic pop

void VaroStderrTrace(void* /*pCtx*/, int32_t /*iLevel*/, const char* kpString) { std::fprintf(stderr, "%s\n", kpString); }

varoCodecTrace::varoCodecTrace()
    : m_iTraceLevel(VARO_LOG_WARNING), m_fpTrace(VaroStderrTrace), m_pTraceCtx(nullptr), m_sLogCtx() {
  m_sLogCtx.pfLog = CodecTrace;
  // The context points back at this object, so the object must stay at its address while the
  // context is in use.
  m_sLogCtx.pLogCtx = this;
  m_sLogCtx.pCodecInstance = nullptr;
}

varoCodecTrace::~varoCodecTrace() { m_fpTrace = nullptr; }

void varoCodecTrace::TraceString(int32_t iLevel, const char* kpString) {
  if (m_fpTrace) m_fpTrace(m_pTraceCtx, iLevel, kpString);
}

void varoCodecTrace::SetCodecInstance(void* pCodecInstance) { m_sLogCtx.pCodecInstance = pCodecInstance; }

void varoCodecTrace::SetTraceLevel(const int32_t kiLevel) {
  // A negative level leaves the old one in place; 0 drops levels 1 and up.
  if (kiLevel >= 0) m_iTraceLevel = kiLevel;
}

void varoCodecTrace::SetTraceCallback(VaroTraceCallback func) { m_fpTrace = func; }

void varoCodecTrace::SetTraceCallbackContext(void* pCtx) { m_pTraceCtx = pCtx; }

int32_t VaroSnprintf(char* pBuffer, int32_t iSizeOfBuffer, const char* kpFormat, ...) {
  va_list args;
  va_start(args, kpFormat);
  const int32_t result = VaroVsnprintf(pBuffer, iSizeOfBuffer, kpFormat, args);
  va_end(args);
  return result;
}

int32_t VaroVsnprintf(char* pBuffer, int32_t iSizeOfBuffer, const char* kpFormat, va_list pArgPtr) {
  // The size is tested while still signed, as a negative one would become huge as size_t.
  if (pBuffer == nullptr || iSizeOfBuffer <= 0) return -1;
  return std::vsnprintf(pBuffer, static_cast<size_t>(iSizeOfBuffer), kpFormat, pArgPtr);
}

char* VaroStrncpy(char* pDest, int32_t iSizeInBytes, const char* kpSrc) {
  if (pDest == nullptr || iSizeInBytes <= 0) return pDest;
  std::strncpy(pDest, kpSrc, static_cast<size_t>(iSizeInBytes));
  // strncpy writes no terminator when the source fills the buffer, so the last byte is forced to
  // zero.
  pDest[iSizeInBytes - 1] = '\0';
  return pDest;
}

char* VaroStrcat(char* pDest, int32_t iSizeInBytes, const char* kpSrc) {
  if (pDest == nullptr || iSizeInBytes <= 0) return pDest;
  const size_t used = strnlen(pDest, static_cast<size_t>(iSizeInBytes));
  if (used >= static_cast<size_t>(iSizeInBytes)) return pDest;
  // The size is that of the whole buffer: with "abc" in 10 bytes 7 are left, and as the terminator
  // takes one, 6 more characters fit.
  const size_t room = static_cast<size_t>(iSizeInBytes) - used;
  std::strncpy(pDest + used, kpSrc, room);
  pDest[iSizeInBytes - 1] = '\0';
  return pDest;
}

VaroFile* VaroFopen(const char* kpFileName, const char* kpMode) { return std::fopen(kpFileName, kpMode); }

int32_t VaroFclose(VaroFile* pFp) {
  if (pFp == nullptr) return 0;
  std::fflush(pFp);
  return std::fclose(pFp);
}

int32_t VaroFwrite(const void* kpBuffer, int32_t iSize, int32_t iCount, VaroFile* pFp) {
  if (iSize <= 0 || iCount <= 0) return 0;
  return static_cast<int32_t>(std::fwrite(kpBuffer, static_cast<size_t>(iSize), static_cast<size_t>(iCount), pFp));
}

int32_t VaroFseek(VaroFile* fp, int32_t iOffset, int32_t iOrigin) { return std::fseek(fp, iOffset, iOrigin); }

float VaroCalcPsnr(const void* kpTarPic, const int32_t kiTarStride, const void* kpRefPic, const int32_t kiRefStride,
                   const int32_t kiWidth, const int32_t kiHeight) {
  if (kpTarPic == nullptr || kpRefPic == nullptr) return -1.0f;
  if (kiWidth <= 0 || kiHeight <= 0) return 99.99f;
  const uint8_t* a = static_cast<const uint8_t*>(kpTarPic);
  const uint8_t* b = static_cast<const uint8_t*>(kpRefPic);
  int64_t sum = 0;
  for (int32_t y = 0; y < kiHeight; ++y) {
    for (int32_t x = 0; x < kiWidth; ++x) {
      const int32_t d = static_cast<int32_t>(a[x]) - static_cast<int32_t>(b[x]);
      sum += d * d;
    }
    a += kiTarStride;
    b += kiRefStride;
  }
  // Identical planes get a fixed value, since a zero sum would end up as a divisor.
  if (sum == 0) return 99.99f;
  // 65025 is 255 squared, the peak, and the factor below is 10 / ln 10, which turns the natural
  // log into decibels. A 16x16 plane off by 1 everywhere has sum 256, ratio 65025 and about 48.13
  // dB.
  const double ratio = 65025.0 * kiWidth * kiHeight / static_cast<double>(sum);
  return static_cast<float>(std::log(ratio) * 4.3429448190325175);
}
