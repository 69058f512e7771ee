#pragma once
// Named GLSL ES programs: sources registered once, programs compiled on first
// request and kept until ReleasePrograms. GL thread of the owner only.
#include <GLES3/gl3.h>

#include <map>
#include <string>

namespace avcore {

class ShaderProgram {
 public:
  // Compiles, links and validates; failures are logged and leave a program
  // that draws nothing.
  ShaderProgram(const char* vertex_source, const char* fragment_source);

  void Use();
  void Unuse();
  void Delete();

  // Each setter does nothing unless this program is in use, and nothing for a
  // name the program does not use.
  void SetAttrib(const char* name, const void* pointer, int components);
  void SetAttribStride(const char* name, const void* pointer, int components, int stride);
  void SetUniformInt(const char* name, int value);
  void SetUniformMatrix4(const char* name, const float* value, bool transpose, int count);
  void SetUniformFloat(const char* name, float value);

  GLuint program() const { return program_; }

 private:
  bool IsCurrent() const;

  GLuint program_ = 0;
};

class ShaderRegistry {
 public:
  // Registers the sources of every program; the preview beauty program's
  // variant follows the renderer quirks detected before.
  ShaderRegistry();
  ~ShaderRegistry();
  ShaderRegistry(const ShaderRegistry&) = delete;
  ShaderRegistry& operator=(const ShaderRegistry&) = delete;

  // The first registration of a name wins.
  void AddVertexSource(const std::string& name, const char* source);
  void AddFragmentSource(const std::string& name, const char* source);
  // Null when the name lacks a vertex or a fragment source.
  ShaderProgram* GetProgram(const std::string& name);
  ShaderProgram* CreateProgram(const std::string& name, const char* vertex_source,
                               const char* fragment_source);
  void ReleasePrograms();
  // A sampler reading the nearest texel, made at the first call; 0 while
  // exact sampling is turned off. Draws that put each texel centre on a pixel
  // centre give the same picture with it and run cheaper.
  GLuint NearestSampler();
  // Turns the nearest sampler off, so that every draw filters linearly. For tests.
  void SetExactSamplingForTesting(bool on) { exact_sampling_ = on; }
  // Draws made with the nearest sampler so far.
  void NoteExactDraw() { ++exact_draws_; }
  int64_t exact_draws() const { return exact_draws_; }

  // Program names in registration order.
  static const char* const kProgramNames[27];
  const char* VertexSource(const std::string& name) const;
  const char* FragmentSource(const std::string& name) const;
  // Programs built by CreateProgram so far.
  int compiled_count() const { return compiled_count_; }

 private:
  std::map<std::string, ShaderProgram*> programs_;
  std::map<std::string, const char*> vertex_sources_;
  std::map<std::string, const char*> fragment_sources_;
  int compiled_count_ = 0;
  GLuint nearest_sampler_ = 0;
  bool exact_sampling_ = true;
  int64_t exact_draws_ = 0;
};

}  // namespace avcore
