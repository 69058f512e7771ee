#pragma once
// Kept by the encoder plugin for picture widths the encoder cannot take as
// they are: the alignment the encoder asked for and the frames' format.
#include <cstdint>
#include <memory>

#include "render/image_matrix.h"

namespace avcore {

class ImageFilter {
 public:
  ImageFilter() = default;
  virtual ~ImageFilter();
  ImageFilter(const ImageFilter&) = delete;
  ImageFilter& operator=(const ImageFilter&) = delete;

  // Stores both values; 0.
  int Init(uint32_t alignment, uint32_t format);
  // Frees the converter and the output frame when set.
  void Release();

  std::unique_ptr<ImageMatrix> matrix_;
  uint32_t alignment_ = 1;
  uint32_t format_ = 5;
  std::shared_ptr<void> output_;
};

}  // namespace avcore
