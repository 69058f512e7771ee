/*
 * Keeps named pairs of GLSL sources and turns a pair into a linked GL program the first time its
 * name is asked for. The registry constructor fills two maps keyed by name. GetProgram looks in
 * the program cache first, then joins the two sources and hands them to CreateProgram, which
 * compiles and caches. A caller makes a program current with Use before any setter, because
 * glUniform calls act on the current program. The destructor makes no GL calls, so the owner calls
 * ReleasePrograms while the context is still current.
 */
#include "render/shader_registry.h"

#include <cstring>

#include "foundation/rtc_base/logging.h"
#include "render/gl_util.h"
#include "render/shader_sources.h"

// Token pasting is not needed: sev lands behind rtc::, so LS_ERROR becomes rtc::LS_ERROR. __LINE__
// expands at the place of use, so each message carries its own line.
#define SP_LOG(sev, ...) LogPrintf(rtc::sev, "ShaderProgram", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {

namespace ss = shader_sources;

// Must hold the same names in the same order as the table in the constructor. With fewer than 27
// initialisers the tail would be null pointers, which cannot be turned into the std::string that
// GetProgram takes.
const char* const ShaderRegistry::kProgramNames[27] = {
    "pCommon",   "pParticle", "pSakura",        "pSpirit",    "pPreview", "pPreviewBty",
    "pBasic",    "pColorExchange", "pBlurRelay", "pI420",     "pI420sp",  "pJ420",
    "pJ420sp",   "pNV21Full", "pRGBA",          "pRGBAnormal", "pBGRA",   "pJ444",
    "pMerScreen", "pMerMinus", "pMerDark",      "pMerAdd",    "pMerSimple", "pRGBToY",
    "pRGBToU",   "pRGBToV",   "pRGBToUV",
};

// A failed step does not end construction. The remaining steps still run, so one broken stage is
// usually logged twice: once when compiling and once when linking.
ShaderProgram::ShaderProgram(const char* vertex_source, const char* fragment_source) {
  program_ = glCreateProgram();
  if (program_ == 0) SP_LOG(LS_ERROR, "Error creating shader program!");
  const struct {
    GLenum type;
    const char* source;
  } stages[] = {{GL_VERTEX_SHADER, vertex_source}, {GL_FRAGMENT_SHADER, fragment_source}};
  for (const auto& stage : stages) {
    GLuint shader = glCreateShader(stage.type);
    if (shader == 0) {
      SP_LOG(LS_ERROR, "Error creating shader type %d\n", static_cast<int>(stage.type));
      // The other stage is still compiled and attached; the link step then reports the incomplete
      // program.
      continue;
    }
    const GLint length = static_cast<GLint>(std::strlen(stage.source));
    glShaderSource(shader, 1, &stage.source, &length);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) {
      glAttachShader(program_, shader);
      // Deleting an attached shader just marks it. GL frees it together with the program, so no
      // shader id has to be kept.
      glDeleteShader(shader);
    } else {
      // GL cuts a longer log to the buffer size and terminates it.
      char log[1024] = {0};
      glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
      SP_LOG(LS_ERROR, "Error compiling shader type %d: '%s'\n", static_cast<int>(stage.type), log);
      glDeleteShader(shader);
    }
  }
  glLinkProgram(program_);
  GLint ok = 0;
  glGetProgramiv(program_, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {0};
    glGetProgramInfoLog(program_, sizeof(log), nullptr, log);
    SP_LOG(LS_ERROR, "Error linking shader program: '%s'\n", log);
  }
  // Validation judges the program against the GL state of this moment, so a pass here says nothing
  // about a later draw with other state.
  glValidateProgram(program_);
  ok = 0;
  glGetProgramiv(program_, GL_VALIDATE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {0};
    glGetProgramInfoLog(program_, sizeof(log), nullptr, log);
    SP_LOG(LS_ERROR, "Invalid shader program: '%s'\n", log);
  }
}

void ShaderProgram::Use() { glUseProgram(program_); }

// Binds program 0 whichever program is current, not just this one.
void ShaderProgram::Unuse() { glUseProgram(0); }

// program_ keeps its old number afterwards, so the object must not be used again. GL puts off the
// deletion while the program is still current.
void ShaderProgram::Delete() { glDeleteProgram(program_); }

// Asks GL rather than a cached flag, so the answer stays right when other code calls glUseProgram.
// The price is a state query in each setter.
bool ShaderProgram::IsCurrent() const {
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  return static_cast<GLuint>(current) == program_;
}

// A null pointer switches the array off, and the attribute then reads its constant value. Offset 0
// into a bound vertex buffer is also null, so such a layout goes through SetAttribStride. Stride 0
// means tightly packed floats.
void ShaderProgram::SetAttrib(const char* name, const void* pointer, int components) {
  if (!IsCurrent()) {
    SP_LOG(LS_ERROR, "please use this shader before set attrib !");
    return;
  }
  const GLint location = glGetAttribLocation(program_, name);
  // GL gives -1 for a name that is unknown or that the linker dropped as unused.
  if (location < 0) return;
  if (pointer) {
    glEnableVertexAttribArray(static_cast<GLuint>(location));
    glVertexAttribPointer(static_cast<GLuint>(location), components, GL_FLOAT, GL_FALSE, 0, pointer);
  } else {
    glDisableVertexAttribArray(static_cast<GLuint>(location));
  }
}

// Passes the pointer on unchecked, so null works as offset 0 of a bound buffer. The stride is in
// bytes, from the start of one vertex to the next.
void ShaderProgram::SetAttribStride(const char* name, const void* pointer, int components,
                                    int stride) {
  if (!IsCurrent()) {
    SP_LOG(LS_ERROR, "please use this shader before set attrib !");
    return;
  }
  const GLint location = glGetAttribLocation(program_, name);
  if (location < 0) return;
  glEnableVertexAttribArray(static_cast<GLuint>(location));
  glVertexAttribPointer(static_cast<GLuint>(location), components, GL_FLOAT, GL_FALSE, stride,
                        pointer);
}

// Also used for samplers, where the value is the texture unit index: 3 stands for GL_TEXTURE3, not
// for a texture id.
void ShaderProgram::SetUniformInt(const char* name, int value) {
  if (!IsCurrent()) {
    SP_LOG(LS_ERROR, "please use this shader before set uniform !");
    return;
  }
  const GLint location = glGetUniformLocation(program_, name);
  if (location < 0) return;
  glUniform1i(location, value);
}

// Does its own check instead of calling IsCurrent because the message prints both program ids. The
// value array must hold count times 16 floats, column by column unless transpose is set.
void ShaderProgram::SetUniformMatrix4(const char* name, const float* value, bool transpose,
                                      int count) {
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  if (static_cast<GLuint>(current) != program_) {
    SP_LOG(LS_ERROR, "please use this shader before set uniform current shader %d prog %d",
           current, static_cast<int>(program_));
    return;
  }
  const GLint location = glGetUniformLocation(program_, name);
  if (location < 0) return;
  glUniformMatrix4fv(location, count, transpose ? GL_TRUE : GL_FALSE, value);
}

void ShaderProgram::SetUniformFloat(const char* name, float value) {
  if (!IsCurrent()) {
    SP_LOG(LS_ERROR, "please use this shader before set uniform !");
    return;
  }
  const GLint location = glGetUniformLocation(program_, name);
  if (location < 0) return;
  glUniform1f(location, value);
}

// Compiles nothing. The quirks are read once here, so changing them later leaves this registry's
// sources as they are.
ShaderRegistry::ShaderRegistry() {
  const bool adreno200 = GlUtil::RendererQuirks() & GlUtil::kQuirkAdreno200;
  // Names with equal sources, such as pCommon and pBasic, still become separate GL programs, each
  // with its own uniform values.
  const struct {
    const char* name;
    const char* vertex;
    const char* fragment;
  } programs[] = {
      {"pCommon", ss::kFullScreenVertex, ss::kTexelHighp},
      {"pParticle", ss::kParticleVertex, ss::kParticleFragment},
      {"pSakura", ss::kSakuraVertex, ss::kSakuraFragment},
      {"pSpirit", ss::kTransformedVertex, ss::kSpiritFragment},
      {"pPreview", ss::kTransformedVertex, ss::kTexelHighp},
      {"pPreviewBty", ss::kTransformedVertex,
       adreno200 ? ss::kPreviewBeauty10Fragment : ss::kPreviewBeauty18Fragment},
      {"pBasic", ss::kFullScreenVertex, ss::kTexelHighp},
      {"pColorExchange", ss::kFullScreenVertex, ss::kColorExchangeFragment},
      {"pBlurRelay", ss::kBlurRelayVertex, ss::kBlurRelayFragment},
      {"pI420", ss::kTransformedVertex, ss::kI420Fragment},
      {"pI420sp", ss::kTransformedVertex, ss::kI420spFragment},
      {"pJ420", ss::kTransformedVertex, ss::kJ420Fragment},
      {"pJ420sp", ss::kTransformedVertex, ss::kJ420spFragment},
      {"pNV21Full", ss::kTransformedVertex, ss::kNV21FullFragment},
      {"pRGBA", ss::kTransformedVertex, ss::kRGBAFragment},
      {"pRGBAnormal", ss::kTransformedVertex, ss::kRGBAFragment},
      {"pBGRA", ss::kTransformedVertex, ss::kBGRAFragment},
      {"pJ444", ss::kTransformedVertex, ss::kJ444Fragment},
      {"pMerScreen", ss::kMergeVertex, ss::kMerScreenFragment},
      {"pMerMinus", ss::kMergeVertex, ss::kMerMinusFragment},
      {"pMerDark", ss::kMergeVertex, ss::kMerDarkFragment},
      {"pMerAdd", ss::kMergeVertex, ss::kMerAddFragment},
      {"pMerSimple", ss::kMergeVertex, ss::kMerSimpleFragment},
      {"pRGBToY", ss::kLumaVertex, ss::kRGBToYFragment},
      {"pRGBToU", ss::kChromaVertex, ss::kRGBToUFragment},
      {"pRGBToV", ss::kChromaVertex, ss::kRGBToVFragment},
      {"pRGBToUV", ss::kPairVertex, ss::kRGBToUVFragment},
  };
  for (const auto& p : programs) {
    AddVertexSource(p.name, p.vertex);
    AddFragmentSource(p.name, p.fragment);
  }
}

ShaderRegistry::~ShaderRegistry() = default;

// Stores the pointer and not the text, so the source must outlive the registry. emplace leaves an
// existing entry untouched.
void ShaderRegistry::AddVertexSource(const std::string& name, const char* source) {
  vertex_sources_.emplace(name, source);
}

void ShaderRegistry::AddFragmentSource(const std::string& name, const char* source) {
  fragment_sources_.emplace(name, source);
}

// The cache comes first, so a program made directly through CreateProgram is found even if its
// sources were never registered.
ShaderProgram* ShaderRegistry::GetProgram(const std::string& name) {
  auto it = programs_.find(name);
  if (it != programs_.end()) return it->second;
  auto vertex = vertex_sources_.find(name);
  auto fragment = fragment_sources_.find(name);
  if (vertex == vertex_sources_.end() || fragment == fragment_sources_.end()) return nullptr;
  return CreateProgram(name, vertex->second, fragment->second);
}

// The registry owns the result, and the pointer is valid until ReleasePrograms. For a cached name
// the given sources are ignored. They are not stored in the source maps either, so after a release
// GetProgram can rebuild registered names but not one made from sources passed here.
ShaderProgram* ShaderRegistry::CreateProgram(const std::string& name, const char* vertex_source,
                                             const char* fragment_source) {
  auto it = programs_.find(name);
  if (it != programs_.end()) return it->second;
  auto* program = new ShaderProgram(vertex_source, fragment_source);
  // Counts failed builds too, and ReleasePrograms does not reset it.
  ++compiled_count_;
  programs_[name] = program;
  return program;
}

void ShaderRegistry::ReleasePrograms() {
  for (auto& entry : programs_) {
    entry.second->Delete();
    delete entry.second;
  }
  programs_.clear();
  // Zeroing the id lets NearestSampler make a new object after a release.
  if (nearest_sampler_ != 0) glDeleteSamplers(1, &nearest_sampler_);
  nearest_sampler_ = 0;
}

// While a sampler is bound to a unit, its settings override those of the texture there; sampler 0
// hands control back to the texture. Turning exact sampling off keeps an existing object for later
// use.
GLuint ShaderRegistry::NearestSampler() {
  if (!exact_sampling_) return 0;
  if (nearest_sampler_ == 0) {
    glGenSamplers(1, &nearest_sampler_);
    glSamplerParameteri(nearest_sampler_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glSamplerParameteri(nearest_sampler_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glSamplerParameteri(nearest_sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(nearest_sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  return nearest_sampler_;
}

const char* ShaderRegistry::VertexSource(const std::string& name) const {
  auto it = vertex_sources_.find(name);
  return it == vertex_sources_.end() ? nullptr : it->second;
}

const char* ShaderRegistry::FragmentSource(const std::string& name) const {
  auto it = fragment_sources_.find(name);
  return it == fragment_sources_.end() ? nullptr : it->second;
}

}  // namespace avcore
