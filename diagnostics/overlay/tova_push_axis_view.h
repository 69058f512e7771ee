#pragma once
// One band of a chart axis: a gray strip with a tick, a right-aligned value
// label and, for vertical bands on request, a dashed grid line across the
// plot area. Built once when created.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/canvas2d/canvas2d.h"

class TovaPushAxisView : public plat::canvas2d::View {
 public:
  // Direction 0, title "0", no halving line.
  static std::shared_ptr<TovaPushAxisView> Create(const plat::Rect& frame);
  static std::shared_ptr<TovaPushAxisView> Create(const plat::Rect& frame, int64_t direction,
                                                  std::optional<std::string> title,
                                                  bool showHalvingLine);

  int64_t direction() const { return direction_; }
  void setDirection(int64_t d) { direction_ = d; }
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> t) { title_ = std::move(t); }
  bool showHalvingLine() const { return show_halving_line_; }
  void setShowHalvingLine(bool s) { show_halving_line_ = s; }

  // Hangs a dashed line from rect.origin to (rect.size.width,
  // rect.size.height) on `view`'s layer.
  static void addHalvingLineWithView(plat::canvas2d::View& view, double lineWidth,
                                     const plat::Color& color, const plat::Rect& rect);

  const char* className() const override { return "TovaPushAxisView"; }

 private:
  explicit TovaPushAxisView(const plat::Rect& frame) : View(frame) {}
  void setupSubView();

  int64_t direction_ = 0;
  std::optional<std::string> title_ = "0";
  bool show_halving_line_ = false;
};
