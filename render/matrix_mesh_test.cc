/*
 * Checks the matrix and the mesh through their numbers alone; nothing is drawn, so no GL context
 * is needed. Matrix tests push points through Apply, which treats storage as columns, or compare
 * two matrices that should agree. Mesh tests call Build to set the counts, create arrays with the
 * separate builders, and read the vertices and indices back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "render/matrix4.h"
#include "render/mesh.h"

namespace avcore {
namespace {

constexpr float kPi = 3.14159265358979323846f;

void ExpectNear(const Matrix4& a, const Matrix4& b) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], 1e-6f) << "element " << i;
}

// Column-major product with a column vector.
void Apply(const Matrix4& m, const float in[4], float out[4]) {
  // No division by w takes place, so perspective results have to be divided by out[3] by the
  // caller. The arrays must be distinct, because out is written while in is still being read.
  for (int r = 0; r < 4; ++r) {
    out[r] = 0;
    for (int c = 0; c < 4; ++c) out[r] += m[c * 4 + r] * in[c];
  }
}

TEST(Matrix4Test, RotationAxisIsNormalisedAndAZeroAxisIsIgnored) {
  Matrix4 a;
  a.Translate(1, 2, 3);
  // A copy with its own storage; were it shared, the two rotations below would add up in one
  // matrix.
  Matrix4 b(a);
  // An axis of length 2 has to give the same turn as the unit axis.
  a.Rotate(kPi / 2, 0, 0, 2);
  b.Rotate(kPi / 2, 0, 0, 1);
  ExpectNear(a, b);
  // A quarter turn about z takes x to y.
  Matrix4 r;
  r.Rotate(kPi / 2, 0, 0, 1);
  const float x[4] = {1, 0, 0, 1};
  float out[4];
  Apply(r, x, out);
  EXPECT_NEAR(out[0], 0, 1e-6f);
  EXPECT_NEAR(out[1], 1, 1e-6f);

  Matrix4 c;
  c.Scale(2, 3, 4);
  Matrix4 d(c);
  c.Rotate(1.0f, 0, 0, 0);
  ExpectNear(c, d);
}

// The origin moves to 1 and is then doubled to 2; with the opposite order it would end at 1.
// Multiplying a scale by a translation must match the in-place calls.
TEST(Matrix4Test, TranslateScaleAndMultiplyPostMultiply) {
  Matrix4 m;
  m.Scale(2, 2, 2);
  m.Translate(1, 0, 0);  // applied first to points
  const float p[4] = {0, 0, 0, 1};
  float out[4];
  Apply(m, p, out);
  EXPECT_FLOAT_EQ(out[0], 2);
  Matrix4 t;
  t.Translate(1, 0, 0);
  Matrix4 s;
  s.Scale(2, 2, 2);
  s.Multiply(t);
  ExpectNear(s, m);
}

// With focal 10, a point at depth -10 is scaled by 10 and divided by w = 10, so x and y come back
// unchanged. Its depth lands at about 0.98, inside the clip range. This depth is also the default
// of Mesh.
TEST(Matrix4Test, PerspectiveMapsTheUnitQuadOntoTheDeviceSquare) {
  Matrix4 m;
  m.SetPerspective(1.0f, 10.0f, 0.1f, 100.0f);
  for (float x : {-1.0f, 1.0f}) {
    for (float y : {-1.0f, 1.0f}) {
      const float p[4] = {x, y, -10.0f, 1.0f};
      float out[4];
      Apply(m, p, out);
      EXPECT_NEAR(out[0] / out[3], x, 1e-5f);
      EXPECT_NEAR(out[1] / out[3], y, 1e-5f);
      EXPECT_GT(out[2] / out[3], -1.0f);
      EXPECT_LT(out[2] / out[3], 1.0f);
    }
  }
}

// The bounds follow the parameter order of SetOrtho, so a case can be read as a call.
struct OrthoCase {
  float l, r, b, t, n, f;
  float point[3];
  float expected[3];
};

TEST(Matrix4Test, OrthoTable) {
  // The first case shows z changing sign, the next two the near and far ends of the depth range,
  // and the last a bottom greater than top, where y = 0 ends up at the top edge.
  const OrthoCase cases[] = {
      {-1, 1, -1, 1, -1, 1, {0.5f, -0.5f, 0.25f}, {0.5f, -0.5f, -0.25f}},
      {0, 640, 0, 360, 0, 1, {0, 0, 0}, {-1, -1, -1}},
      {0, 640, 0, 360, 0, 1, {640, 360, -1}, {1, 1, 1}},
      {0, 640, 360, 0, -1, 1, {320, 0, 0}, {0, 1, 0}},
  };
  for (const auto& c : cases) {
    Matrix4 m;
    m.SetOrtho(c.l, c.r, c.b, c.t, c.n, c.f);
    EXPECT_FLOAT_EQ(m[15], 1.0f);
    EXPECT_FLOAT_EQ(m[3], 0.0f);
    const float p[4] = {c.point[0], c.point[1], c.point[2], 1};
    float out[4];
    Apply(m, p, out);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-5f) << c.l << "," << c.r << " i=" << i;
  }
}

// Scaling leaves the fourth row and column as in the identity, so w is 1 and the division has no
// effect.
TEST(Matrix4Test, TransformPointReadsStorageAsRows) {
  Matrix4 m;
  m.Scale(2, 4, 1);
  const float in[3] = {16.0f / 9, 1, 0};
  float out[3];
  m.TransformPoint(in, out);
  EXPECT_FLOAT_EQ(out[0], 32.0f / 9);
  EXPECT_FLOAT_EQ(out[1], 4);
}

TEST(MeshTest, ArrayGridOfOneDivision) {
  Mesh mesh;
  mesh.Build();
  EXPECT_EQ(mesh.vertex_count, 6);
  EXPECT_EQ(mesh.draw_count, 6);
  EXPECT_EQ(mesh.first, 0);
  // Build has only set the counts so far, since no array existed; these calls create them.
  mesh.BuildPositions();
  mesh.BuildTexCoords();
  mesh.BuildColors();
  // Each cell is two triangles: lower left, upper left, lower right, then upper left, upper right,
  // lower right.
  const float positions[6][2] = {{-1, -1}, {-1, 1}, {1, -1}, {-1, 1}, {1, 1}, {1, -1}};
  const float tex[6][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 1}, {1, 0}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(mesh.positions[3 * i], positions[i][0]);
    EXPECT_FLOAT_EQ(mesh.positions[3 * i + 1], positions[i][1]);
    EXPECT_FLOAT_EQ(mesh.positions[3 * i + 2], -10.0f);
    EXPECT_FLOAT_EQ(mesh.tex_coords[2 * i], tex[i][0]);
    EXPECT_FLOAT_EQ(mesh.tex_coords[2 * i + 1], tex[i][1]);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(mesh.colors[4 * i + k], 1.0f);
  }
  EXPECT_EQ(mesh.indices, nullptr);

  mesh.indexed = true;
  // The arrays now exist, so Build replaces them with the four shared corners.
  mesh.Build();
  EXPECT_EQ(mesh.ArrayVertexCount(), 4);
  const float indexed_positions[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  const float indexed_tex[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(mesh.positions[3 * i], indexed_positions[i][0]);
    EXPECT_FLOAT_EQ(mesh.positions[3 * i + 1], indexed_positions[i][1]);
    EXPECT_FLOAT_EQ(mesh.tex_coords[2 * i], indexed_tex[i][0]);
    EXPECT_FLOAT_EQ(mesh.tex_coords[2 * i + 1], indexed_tex[i][1]);
  }
  ASSERT_NE(mesh.indices, nullptr);
  // Looked up in the corner list above, these indices give the same six vertices as the unindexed
  // grid.
  EXPECT_EQ(std::vector<uint16_t>(mesh.indices, mesh.indices + 6),
            (std::vector<uint16_t>{0, 2, 1, 2, 3, 1}));
  EXPECT_EQ(mesh.draw_count, 6);
}

TEST(MeshTest, LayersAndDivisionsRepeatTheGrid) {
  Mesh mesh;
  mesh.divisions = 2;
  mesh.layers = 2;
  mesh.depth = 0;
  mesh.Build();
  mesh.BuildPositions();
  // Two layers of 2 x 2 cells with 6 vertices each make 48, so the second layer starts at vertex
  // 24.
  EXPECT_EQ(mesh.vertex_count, 2 * 2 * 2 * 6);
  // Second cell of the first row starts at x = 0.
  EXPECT_FLOAT_EQ(mesh.positions[6 * 3], 0.0f);
  EXPECT_FLOAT_EQ(mesh.positions[6 * 3 + 1], -1.0f);
  // The second layer repeats the first.
  for (int i = 0; i < 24 * 3; ++i) EXPECT_FLOAT_EQ(mesh.positions[i], mesh.positions[24 * 3 + i]);
  mesh.indexed = true;
  mesh.Build();
  EXPECT_EQ(mesh.indices[6], 1);  // row 0, column 1
  // The vertex arrays hold one grid when indexed, so the second layer reuses the indices of the
  // first.
  EXPECT_EQ(mesh.indices[24], mesh.indices[0]);
}

// 3 x 3 cells with 6 vertices make 54. Position, texture and colour arrays are built on request
// only, while indices appear as soon as the mesh is indexed.
TEST(MeshTest, BuildWithoutArraysOnlyUpdatesCountsAndDrawFunction) {
  Mesh mesh;
  mesh.divisions = 3;
  mesh.Build();
  EXPECT_EQ(mesh.vertex_count, 54);
  EXPECT_EQ(mesh.positions, nullptr);
  EXPECT_EQ(mesh.tex_coords, nullptr);
  EXPECT_EQ(mesh.colors, nullptr);
  EXPECT_EQ(mesh.indices, nullptr);
  const Mesh::DrawFunction array_draw = mesh.draw;
  ASSERT_NE(array_draw, nullptr);
  mesh.indexed = true;
  mesh.Build();
  EXPECT_NE(mesh.draw, array_draw);
  EXPECT_EQ(mesh.positions, nullptr);
  EXPECT_NE(mesh.indices, nullptr);  // indexed meshes always rebuild their indices
}

}  // namespace
}  // namespace avcore
