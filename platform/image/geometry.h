#pragma once
// Plain geometry values in points (one point is one pixel here).

namespace plat {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  Point origin;
  Size size;
  bool operator==(const Rect&) const = default;
};

inline Rect MakeRect(double x, double y, double width, double height) {
  return Rect{Point{x, y}, Size{width, height}};
}

}  // namespace plat
