/*
 * Exercises the view tree and the plain properties without any drawing. The first test carries one
 * tree through adding, reordering, moving and removing, so each check depends on the steps before
 * it. The second checks that setters are visible through the copying getters.
 */
#include "platform/view/view.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(View, TreeOperations) {
  auto root = View::Create(MakeRect(0, 0, 100, 50));
  auto a = View::Create(MakeRect(1, 2, 10, 20));
  auto b = View::Create();
  EXPECT_EQ(root->bounds(), MakeRect(0, 0, 100, 50));
  EXPECT_EQ(a->bounds(), MakeRect(0, 0, 10, 20));

  root->addSubview(a);
  root->addSubview(b);
  EXPECT_EQ(a->superview(), root);
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>>{a, b}));
  // The last entry is the front, so a moves behind b in the vector.
  root->bringSubviewToFront(a);
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>>{b, a}));

  // Adding to another parent moves the view.
  auto other = View::Create();
  other->addSubview(a);
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>>{b}));
  EXPECT_EQ(a->superview(), other);
  a->removeFromSuperview();
  EXPECT_EQ(a->superview(), nullptr);
  EXPECT_TRUE(other->subviews().empty());
  // Neither a view itself nor null may be added; b stays the only child.
  root->addSubview(root);
  root->addSubview(nullptr);
  EXPECT_EQ(root->subviews().size(), 1u);
}

TEST(View, FrameBackgroundAndLayer) {
  auto v = View::Create();
  v->setFrame(MakeRect(5, 6, 7, 8));
  // The size follows the frame while the bounds' origin stays at zero.
  EXPECT_EQ(v->bounds(), MakeRect(0, 0, 7, 8));
  v->setBackgroundColor({0, 0, 0, 1});
  EXPECT_EQ(v->backgroundColor().alpha, 1);
  Layer layer;
  layer.opaque = true;
  layer.drawableProperties[kDrawablePropertyColorFormat] = kDrawableColorFormatRGBA8;
  v->setLayer(layer);
  EXPECT_TRUE(v->layer().opaque);
  EXPECT_EQ(v->layer().drawableProperties.at(kDrawablePropertyColorFormat), "RGBA8");
}

}  // namespace
}  // namespace plat
