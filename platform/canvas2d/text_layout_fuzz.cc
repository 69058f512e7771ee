// Caller text through the text view and labels: UTF-8 decoding, wrapping,
// in-place appends and trims, scrolling and drawing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/canvas2d/canvas2d.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c2d = plat::canvas2d;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto tv = c2d::TextView::Create(plat::MakeRect(0, 0, 120, 60));
  tv->setText("head\n");
  tv->scrollRangeToVisible(0, 1);
  tv->appendText("\n" + text);
  tv->scrollRangeToVisible(tv->text().size(), 1);
  tv->appendText(text);
  tv->eraseText(5, text.size() / 2 + 1);
  tv->scrollRangeToVisible(size, size);
  auto label = c2d::Label::Create(plat::MakeRect(0, 0, 60, 20));
  label->setText(text);
  tv->addSubview(label);
  c2d::Bitmap bmp = c2d::RenderView(*tv, 1);
  volatile uint8_t last = bmp.rgba.back();
  (void)last;
  return 0;
}
