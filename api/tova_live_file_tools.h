#pragma once
// Directories of the library under the application's documents directory.
#include <string>

class TovaLiveFileTools {
 public:
  static std::string getDocumnetPath();
  // <documents>/TovaLivePush, created when missing.
  static std::string getRootFilePath();
  // <root>/EventLog, created when missing.
  static std::string getInfomationReportLogPath();
  // No cache path: "".
  static std::string getWatermarkImageCachePath() { return ""; }
};
