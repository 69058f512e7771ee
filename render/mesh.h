#pragma once
// A regular grid of triangles over [-1, 1]^2 with positions, texture
// coordinates, colours and optional 16-bit indices, for one draw call.
#include <cstdint>

namespace avcore {

class Mesh {
 public:
  using DrawFunction = void (*)(int first, int count, const uint16_t* indices);

  Mesh() = default;
  ~Mesh() { Release(); }
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // Counts, the draw function, and the arrays that already exist.
  void Build();
  void BuildPositions();
  void BuildTexCoords();
  void BuildColors();
  void BuildIndices();
  void DrawMesh() const;
  void Release();

  // Vertices in the arrays: (n+1)^2 when indexed, vertex_count otherwise.
  int ArrayVertexCount() const;

  float depth = -10.0f;
  int divisions = 1;
  float* positions = nullptr;
  float* tex_coords = nullptr;
  float* colors = nullptr;
  bool indexed = false;
  int first = 0;
  int vertex_count = 0;
  int layers = 1;
  int draw_count = 0;
  uint16_t* indices = nullptr;
  DrawFunction draw = nullptr;
};

}  // namespace avcore
