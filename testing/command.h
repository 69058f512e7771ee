#pragma once
// Shell commands for tests.
#include <string>

namespace avcore {
namespace testing {

// Runs a shell command; returns its standard output, sets *status (its exit
// status, -1 when it could not run or was killed).
std::string RunCommand(const std::string& command, int* status = nullptr);
// `text` as one single-quoted shell word.
std::string ShellQuoted(const std::string& text);

}  // namespace testing
}  // namespace avcore
