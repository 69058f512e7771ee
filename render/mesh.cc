/*
 * Generates the vertex and index arrays of a flat grid and issues its draw call. Build derives the
 * counts from layers and divisions, refreshes the arrays that exist and picks one of two draw
 * functions. The separate builders depend on those counts, so Build has to run first and again
 * after a change of layers, divisions or indexed. The arrays come from malloc, are owned by the
 * mesh and are freed in Release.
 */
#include "render/mesh.h"

#include <GLES3/gl3.h>

#include <cstddef>
#include <cstdlib>
#include <limits>

namespace avcore {
namespace {

// Ignores the indices, so an index array left over from an indexed build does no harm.
void DrawArrays(int first, int count, const uint16_t*) { glDrawArrays(GL_TRIANGLES, first, count); }

// Ignores first; GL_UNSIGNED_SHORT has to match the uint16_t element type.
void DrawElements(int, int count, const uint16_t* indices) {
  glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_SHORT, indices);
}

// Sizes in 64 bits; an overflow asks for the largest size so that it fails.
template <typename T>
T* Allocate(uint64_t count) {
  uint64_t bytes = count * sizeof(T);
  if (count != 0 && bytes / sizeof(T) != count) bytes = std::numeric_limits<uint64_t>::max();
  // Beyond the largest object the allocator can make: fail like it would.
  if (bytes > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) std::abort();
  void* p = std::malloc(static_cast<size_t>(bytes));
  // Callers get a usable block or the process ends, which is why they don't check the result.
  if (!p) std::abort();
  return static_cast<T*>(p);
}

// Writes a grid of `components`-float vertices (the first two the grid's
// coordinates, starting at `origin` with cells of `step`, then `extra`).
void FillGrid(float* out, int layers, int n, bool indexed, float origin, float step, int components,
              float extra) {
  size_t i = 0;
  auto put = [&](float x, float y) {
    out[i++] = x;
    out[i++] = y;
    for (int k = 2; k < components; ++k) out[i++] = extra;
  };
  // One grid serves all layers: the vertex at row r and column c is number r * (n + 1) + c, the
  // numbering BuildIndices relies on.
  if (indexed) {
    i = 0;
    for (int r = 0; r <= n; ++r) {
      for (int c = 0; c <= n; ++c) put(origin + c * step, origin + r * step);
    }
    return;
  }
  for (int l = 0; l < layers; ++l) {
    float y0 = origin;
    for (int r = 0; r < n; ++r) {
      const float y1 = y0 + step;
      float x0 = origin;
      for (int c = 0; c < n; ++c) {
        // Neighbouring cells reuse the same computed edge, so rounding can't open a gap between
        // them.
        const float x1 = x0 + step;
        put(x0, y0);
        put(x0, y1);
        put(x1, y0);
        put(x0, y1);
        put(x1, y1);
        put(x1, y0);
        x0 = x1;
      }
      y0 = y1;
    }
  }
}

}  // namespace

int Mesh::ArrayVertexCount() const {
  // With 2 divisions and one layer this is 9 shared vertices when indexed, against 24 otherwise.
  return indexed ? (divisions + 1) * (divisions + 1) : vertex_count;
}

void Mesh::Build() {
  first = 0;
  vertex_count = draw_count = layers * divisions * divisions * 6;
  if (positions) BuildPositions();
  if (tex_coords) BuildTexCoords();
  if (colors) BuildColors();
  if (indexed) {
    draw = DrawElements;
    std::free(indices);
    // Cleared because BuildIndices frees the pointer again, and freeing null does nothing.
    indices = nullptr;
    BuildIndices();
  } else {
    draw = DrawArrays;
  }
}

void Mesh::BuildPositions() {
  std::free(positions);
  positions = Allocate<float>(static_cast<uint64_t>(ArrayVertexCount()) * 3);
  // The step is 2 / divisions, so 4 divisions give cells 0.5 wide from -1 to 1.
  FillGrid(positions, layers, divisions, indexed, -1.0f, 2.0f / divisions, 3, depth);
}

void Mesh::BuildTexCoords() {
  std::free(tex_coords);
  tex_coords = Allocate<float>(static_cast<uint64_t>(ArrayVertexCount()) * 2);
  FillGrid(tex_coords, layers, divisions, indexed, 0.0f, 1.0f / divisions, 2, 0.0f);
}

void Mesh::BuildColors() {
  std::free(colors);
  const uint64_t count = static_cast<uint64_t>(ArrayVertexCount()) * 4;
  colors = Allocate<float>(count);
  for (uint64_t i = 0; i < count; ++i) colors[i] = 1.0f;
}

void Mesh::BuildIndices() {
  std::free(indices);
  // One index for each vertex drawn, thus vertex_count rather than the smaller ArrayVertexCount.
  indices = Allocate<uint16_t>(static_cast<uint64_t>(vertex_count));
  const int n = divisions;
  size_t i = 0;
  for (int l = 0; l < layers; ++l) {
    for (int r = 0; r < n; ++r) {
      const int row0 = r * (n + 1);
      const int row1 = row0 + n + 1;
      for (int c = 0; c < n; ++c) {
        // Indices fit 16 bits up to 255 divisions, where the last one is 256 * 256 - 1 = 65535.
        indices[i++] = static_cast<uint16_t>(row0 + c);
        indices[i++] = static_cast<uint16_t>(row1 + c);
        indices[i++] = static_cast<uint16_t>(row0 + c + 1);
        indices[i++] = static_cast<uint16_t>(row1 + c);
        indices[i++] = static_cast<uint16_t>(row1 + c + 1);
        indices[i++] = static_cast<uint16_t>(row0 + c + 1);
      }
    }
  }
}

void Mesh::DrawMesh() const {
  // draw is null until the first Build, and drawing then does nothing.
  if (draw) draw(first, draw_count, indices);
}

void Mesh::Release() {
  std::free(positions);
  std::free(tex_coords);
  std::free(colors);
  std::free(indices);
  // Nulling the pointers makes a second call harmless, such as the one from the destructor.
  positions = tex_coords = colors = nullptr;
  indices = nullptr;
}

}  // namespace avcore
