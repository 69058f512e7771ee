/*
 * Builds the report of a failed check in a stream and ends the process. The constructors write the
 * header, the caller streams further text, and the destructor prints it all and aborts. It runs
 * when the temporary dies at the end of the check's statement.
 */
#include "foundation/rtc_base/checks.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace rtc {

// These instantiations match the extern templates in the header, which stop other files from
// generating them.
template std::string* MakeCheckOpString<int, int>(const int&, const int&,
                                                  const char*);
template std::string* MakeCheckOpString<unsigned long, unsigned long>(
    const unsigned long&, const unsigned long&, const char*);
template std::string* MakeCheckOpString<unsigned long, unsigned int>(
    const unsigned long&, const unsigned int&, const char*);

FatalMessage::FatalMessage(const char* file, int line) { Init(file, line); }

FatalMessage::FatalMessage(const char* file, int line, std::string* result) {
  Init(file, line);
  stream_ << "Check failed: " << *result << std::endl << "# ";
  delete result;
}

void FatalMessage::Init(const char* file, int line) {
  // Read before any streaming, which could change errno.
  const int last_error = errno;
  stream_ << std::endl
          << std::endl
          << "#" << std::endl
          << "# Fatal error in " << file << ", line " << line << std::endl
          << "# last system error: " << last_error << std::endl
          << "# ";
}

FatalMessage::~FatalMessage() {
  // Pushes out pending output first, since abort() need not flush it.
  fflush(stdout);
  fflush(stderr);
  stream_ << std::endl << "#" << std::endl;
  const std::string text = stream_.str();
  // Written verbatim: the text may hold '%'.
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
  abort();
}

}  // namespace rtc
