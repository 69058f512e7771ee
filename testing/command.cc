/*
 * Runs a shell command, reading its output to the end before collecting the exit status, and
 * quotes text for such commands.
 */
#include "testing/command.h"

#include <sys/wait.h>

#include <cstdio>

namespace avcore {
namespace testing {

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted word cannot contain a quote, so the word is closed, an escaped quote added
      // and the word reopened.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace testing
}  // namespace avcore
