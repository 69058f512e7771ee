#pragma once
// Helpers of the render tests: a current GL context per test, a log capture,
// and a full-target quad draw through a named program.
#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"
#include "platform/gl/gl.h"
#include "render/matrix4.h"
#include "render/mesh.h"
#include "render/shader_registry.h"

namespace avcore {
namespace testing_util {

class LogCapture : public rtc::LogSink {
 public:
  LogCapture() : rtc::LogSink(rtc::kLogTypePrintf) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class GlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = plat::GlContext::Create();
    ASSERT_NE(context_, nullptr) << "no EGL context (EGL_PLATFORM=surfaceless on Mesa)";
    ASSERT_TRUE(context_->MakeCurrent());
  }
  void TearDown() override { context_.reset(); }

  std::unique_ptr<plat::GlContext> context_;
};

// A quad over the whole viewport, texture coordinates 0..1 (v = 0 at the bottom).
class Quad {
 public:
  Quad() {
    mesh.depth = 0.0f;
    mesh.Build();
    mesh.BuildPositions();
    mesh.BuildTexCoords();
  }
  // Uses `program`, sets identity matrices (or `texture_matrix`) and draws.
  void Draw(ShaderProgram* program, const Matrix4* texture_matrix = nullptr) {
    program->Use();
    Matrix4 identity;
    program->SetUniformMatrix4("uProjMat", identity.data(), false, 1);
    program->SetUniformMatrix4("uTxtMat", texture_matrix ? texture_matrix->data() : identity.data(),
                               false, 1);
    program->SetAttrib("aVtx", mesh.positions, 3);
    program->SetAttrib("aPos", mesh.tex_coords, 2);
    mesh.DrawMesh();
    program->SetAttrib("aVtx", nullptr, 3);
    program->SetAttrib("aPos", nullptr, 2);
    program->Unuse();
  }
  Mesh mesh;
};

// RGBA of the bound read framebuffer, GL row order (bottom row first).
inline std::vector<uint8_t> ReadRgba(int width, int height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  GLint alignment = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  glPixelStorei(GL_PACK_ALIGNMENT, alignment);
  return out;
}

// Runs a command; its exit status.
int RunCommand(const std::string& command);
// A fresh directory for the running test's files, under the working directory.
std::string OutputDir(const std::string& name);

}  // namespace testing_util
}  // namespace avcore
