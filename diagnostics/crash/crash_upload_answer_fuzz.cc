// The crash-collection service's answer body is logged only when it is valid
// UTF-8; the check must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "diagnostics/crash/tova_darwin_network_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string text = avbase::crash::UploadAnswerText(body);
  if (!text.empty() && text != body) abort();
  // Any prefix of plain ASCII is kept whole.
  bool ascii = true;
  for (unsigned char c : body) ascii = ascii && c < 0x80;
  if (ascii && text != body) abort();
  return 0;
}
