#pragma once
// A view in a tree: frame, bounds, superview and subviews, background colour
// and a layer record. Drawing comes from the render engine, which gives the
// layer its drawable.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/image/geometry.h"

namespace plat {

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;
  bool operator==(const Color&) const = default;
};

// Keys and values of the layer's drawable properties.
inline constexpr char kDrawablePropertyRetainedBacking[] = "RetainedBacking";
inline constexpr char kDrawablePropertyColorFormat[] = "ColorFormat";
inline constexpr char kDrawableColorFormatRGBA8[] = "RGBA8";

class GLLayer;

struct Layer {
  bool opaque = false;
  std::map<std::string, std::string> drawableProperties;
  // The off-screen GL drawable of a preview view (gl_layer.h); null for views
  // the render engine does not draw into.
  std::shared_ptr<GLLayer> glLayer;
};

class View : public std::enable_shared_from_this<View> {
 public:
  static std::shared_ptr<View> Create(const Rect& frame = Rect());
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const;
  // Also resizes the bounds; their origin stays.
  void setFrame(const Rect& frame);
  Rect bounds() const;
  void setBounds(const Rect& bounds);

  std::shared_ptr<View> superview() const;
  // Back to front.
  std::vector<std::shared_ptr<View>> subviews() const;
  // Moves `view` to the front of this view's subviews, taking it from its
  // former superview; nothing for null or for this view itself.
  void addSubview(const std::shared_ptr<View>& view);
  void removeFromSuperview();
  void bringSubviewToFront(const std::shared_ptr<View>& view);

  Color backgroundColor() const;
  void setBackgroundColor(const Color& color);

  Layer layer() const;
  void setLayer(const Layer& layer);

 protected:
  explicit View(const Rect& frame);

 private:
  void RemoveSubview(const View* view);

  mutable std::recursive_mutex lock_;
  Rect frame_;
  Rect bounds_;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  Color background_;
  Layer layer_;
};

}  // namespace plat
