#pragma once
// The process-wide crash capture: provider, file descriptor and callback,
// the crash claim, the exception fields, the crash context prepared before
// any crash, and the installation of the four sub-captures.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "diagnostics/crash/tova_crash_sdk_defines.h"
#include "diagnostics/crash/tova_darwin_crash_file_descriptor.h"

namespace avbase::crash {

class CrashCapture {
 public:
  virtual ~CrashCapture() = default;
  // False when not initialised, else DoInstall's result.
  virtual bool Install();
  virtual void Uninstall();
  virtual bool DoInstall() = 0;
  virtual void DoUninstall() = 0;

  // Keeps the first values given.
  void Init(std::shared_ptr<CrashDumpInfoProvider> provider,
            std::shared_ptr<CrashFileDescriptor> descriptor, CrashCallback callback);
  bool IsInitialized() const { return initialized; }
  // Tests only: uninstalls and forgets the values Init kept.
  void ResetForTesting();

 protected:
  friend std::shared_ptr<CrashDumpInfoProvider> GetDumpInfoProvider();
  friend std::shared_ptr<CrashFileDescriptor> GetCrashFileDescriptor();
  friend CrashCallback GetCrashCallback();

  bool initialized = false;
  std::shared_ptr<CrashDumpInfoProvider> provider;
  std::shared_ptr<CrashFileDescriptor> fileDescriptor;
  CrashCallback callback;
};

class DarwinCrashSubCapture {
 public:
  virtual ~DarwinCrashSubCapture() = default;
  virtual CrashType GetCrashType() = 0;
  virtual bool Setup(std::string& error) = 0;

  bool installed = false;
};

class DarwinCrashCapture : public CrashCapture {
 public:
  ~DarwinCrashCapture() override;
  bool DoInstall() override;
  void DoUninstall() override;
  bool IsInstalled() const { return installed.load(); }

  std::atomic<bool> installed{false};
  std::atomic<bool> crashHappened{false};
  std::map<CrashType, std::shared_ptr<DarwinCrashSubCapture>> subCaptures;
  int32_t exceptionType = 10;  // EXC_CRASH
  int64_t exceptionCode = 6;   // SIGABRT
  int64_t exceptionSubcode = 0;
};

std::shared_ptr<DarwinCrashCapture> GetDarwinCrashCapture();
std::shared_ptr<CrashCapture> CreateCrashCapture(std::shared_ptr<CrashDumpInfoProvider> provider,
                                                 std::shared_ptr<CrashFileDescriptor> descriptor,
                                                 CrashCallback callback);

bool TryMarkCrashHappened();
void ClearCrashHappened();
std::shared_ptr<CrashDumpInfoProvider> GetDumpInfoProvider();
std::shared_ptr<CrashFileDescriptor> GetCrashFileDescriptor();
CrashCallback GetCrashCallback();
void SetExceptionType(int32_t type);
int32_t GetExceptionType();
void SetExceptionCode(int64_t code);
int64_t GetExceptionCode();
void SetExceptionSubcode(int64_t subcode);
int64_t GetExceptionSubcode();

// A new or live sub-capture of `type` (0 signal, 1 allocation failure,
// 2 uncaught exception, 3 fault classification and alternate stacks).
std::shared_ptr<DarwinCrashSubCapture> CreateSubCapture(int32_t type, std::string* error);

// Rebuilds the crash context from the provider, the facts and the loaded
// images, and publishes it for the crash handlers. Call outside the
// provider's locks. A crash before the first call is not recorded.
// Concurrent calls run one at a time, so the last call's context stays.
void UpdateCrashContext();

struct CrashContext;
// The context published last; false when none is.
bool PublishedCrashContext(CrashContext* out);

// The record-writing half of the crash path, signal-safe: attributes the
// frames to a filter module, captures the threads and writes the record.
// False, writing nothing, when no filter module occurs in the frames or no
// context was published.
bool RecordCrash(CrashType type, const uint64_t* frames, size_t count, const char* appText);

// Log lines kept for the record; signal-safe.
void AddCrashLogLine(const char* text);

// Final and temporary record paths of this process.
std::string CrashRecordPath(const std::string& crashDir);

namespace testing {
// Runs inside RecordCrash after the claim, before anything is written.
using RecordCrashHook = void (*)();
void SetRecordCrashHook(RecordCrashHook hook);
// Makes Setup of sub-capture `type` fail (-1: none).
void SetFailingSubCaptureType(int32_t type);
}  // namespace testing

}  // namespace avbase::crash
