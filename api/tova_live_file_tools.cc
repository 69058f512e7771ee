/*
 * Builds each directory path on top of its parent's getter, so asking for the EventLog directory
 * creates TovaLivePush first. Nothing is cached; each call works the path out again.
 */
#include "api/tova_live_file_tools.h"

#include "platform/fs/fs.h"

std::string TovaLiveFileTools::getDocumnetPath() { return plat::DocumentsDirectory(); }

std::string TovaLiveFileTools::getRootFilePath() {
  const std::string path = getDocumnetPath() + "/TovaLivePush";
  plat::CreateDirectories(path);
  return path;
}

std::string TovaLiveFileTools::getInfomationReportLogPath() {
  const std::string path = getRootFilePath() + "/EventLog";
  plat::CreateDirectories(path);
  return path;
}
