#pragma once
// Names crash report files and reads the crash time back from such names:
// appId_uploadVersion_buildTime_uid_YYYYMMDDhhmmss_0_subVersion.crash
#include <ctime>
#include <memory>
#include <string>

#include "diagnostics/crash/tova_crash_sdk_defines.h"

namespace avbase::crash {

class CrashFileDescriptor {
 public:
  explicit CrashFileDescriptor(const std::string& crashDir);
  virtual ~CrashFileDescriptor() = default;

  // Stores the name; true when its fifth "_"-terminated field is a crash time.
  virtual bool parseFileName(const std::string& fileName);
  // Names the file for `crashTime` (local time) and the provider's identity.
  // `tag` is accepted and not used.
  virtual void generateFileName(time_t crashTime, std::shared_ptr<CrashDumpInfoProvider> provider,
                                std::string tag);
  virtual std::string getPathSeparator();

  const std::string& getCrashDir() const { return crashDir; }
  const std::string& getFileName() const { return fileName; }
  // crashDir + separator + fileName, built on the first call with a name and
  // kept; empty before.
  const std::string& getFilePath();
  time_t getCrashTime() const { return crashTime; }

  // Reads field `index` (from 0) of `input`, split at any character of
  // `separators`, as 14 digits YYYYMMDDhhmmss into crashTime.
  bool parseCrashTime(const std::string& input, const std::string& separators, int index);

 private:
  std::string validateParam(std::string value, const char* name);

  std::string crashDir;
  std::string fileName;
  std::string filePath;
  time_t crashTime = 0;
};

}  // namespace avbase::crash
