/*
 * Defines the route of a log line: VaroLog takes an SVaroLogContext, whose function receives the
 * format with its va_list, and varoCodecTrace embeds such a context wired to itself. A user of the
 * class sets level, callback and callback context, then passes the address of m_sLogCtx to
 * VaroLog. The callback gets finished text without a newline of its own.
 */
#pragma once
// The encoder's trace: level prefixes, level filter and callback, bounded
// string and file helpers, and the PSNR of a plane.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

enum {
  VARO_LOG_QUIET = 0,
  VARO_LOG_ERROR = 1,
  VARO_LOG_WARNING = 2,
  VARO_LOG_INFO = 4,
  VARO_LOG_DEBUG = 8,
  VARO_LOG_DETAIL = 16,
};

// Counts the terminator, so a line holds at most 1023 characters.
constexpr int32_t kVaroMaxLogSize = 1024;

typedef void (*PVaroLogFunc)(void* pCtx, const int32_t kiLevel, const char* kpFmt, va_list argv);
// The text lies in a stack buffer of CodecTrace, so a callback that wants to keep it must copy it.
typedef void (*VaroTraceCallback)(void* pCtx, int32_t iLevel, const char* kpString);

struct SVaroLogContext {
  PVaroLogFunc pfLog;
  void* pLogCtx;
  // Only printed as an address in the prefix; VaroLog does not dereference it.
  void* pCodecInstance;
};

void VaroLog(SVaroLogContext* pCtx, int32_t iLevel, const char* kpFmt, ...) __attribute__((format(printf, 3, 4)));

// Default trace callback: the line and a newline on standard error.
void VaroStderrTrace(void* pCtx, int32_t iLevel, const char* kpString);

class varoCodecTrace {
 public:
  varoCodecTrace();
  ~varoCodecTrace();

  static void CodecTrace(void* pCtx, const int32_t kiLevel, const char* kpFmt, va_list argv);

  void SetCodecInstance(void* pCodecInstance);
  void SetTraceLevel(const int32_t kiLevel);
  void SetTraceCallback(VaroTraceCallback func);
  void SetTraceCallbackContext(void* pCtx);

  int32_t m_iTraceLevel;
  VaroTraceCallback m_fpTrace;
  void* m_pTraceCtx;
  SVaroLogContext m_sLogCtx;

 private:
  void TraceString(int32_t iLevel, const char* kpString);
};

int32_t VaroSnprintf(char* pBuffer, int32_t iSizeOfBuffer, const char* kpFormat, ...)
    __attribute__((format(printf, 3, 4)));
// The 0 makes the compiler check the format alone, as the values in a va_list cannot be checked.
int32_t VaroVsnprintf(char* pBuffer, int32_t iSizeOfBuffer, const char* kpFormat, va_list pArgPtr)
    __attribute__((format(printf, 3, 0)));
char* VaroStrncpy(char* pDest, int32_t iSizeInBytes, const char* kpSrc);
char* VaroStrcat(char* pDest, int32_t iSizeInBytes, const char* kpSrc);

typedef FILE VaroFile;
VaroFile* VaroFopen(const char* kpFileName, const char* kpMode);
int32_t VaroFclose(VaroFile* pFp);
int32_t VaroFwrite(const void* kpBuffer, int32_t iSize, int32_t iCount, VaroFile* pFp);
int32_t VaroFseek(VaroFile* fp, int32_t iOffset, int32_t iOrigin);

float VaroCalcPsnr(const void* kpTarPic, const int32_t kiTarStride, const void* kpRefPic, const int32_t kiRefStride,
                   const int32_t kiWidth, const int32_t kiHeight);
