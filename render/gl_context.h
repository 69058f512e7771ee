#pragma once
// The render engine's GL context and its on-screen surfaces. The platform
// context (plat::GlContext) stands for the native context object; a preview's
// plat::GLLayer stands for its GL layer.
#include <GLES3/gl3.h>

#include <memory>

#include "platform/gl/gl.h"
#include "platform/view/gl_layer.h"

namespace avcore {

using NativeGLContext = plat::GlContext;

struct GLSurface {
  plat::GLLayer* layer = nullptr;  // not owned
  GLuint framebuffer = 0;
  GLuint renderbuffer = 0;
};

class GLContext {
 public:
  virtual ~GLContext() = default;
  virtual int Create(NativeGLContext* share) = 0;
  virtual void Destroy() = 0;
  virtual void BindSurface(GLSurface* surface) = 0;
  virtual int Present() = 0;
  virtual void Reserved0() {}
  virtual GLSurface* CreateSurface(plat::GLLayer* layer, int width, int height) = 0;
  virtual void DestroySurface(GLSurface** surface) = 0;
  virtual int Reserved1() { return 0; }
  virtual NativeGLContext* GetNativeContext() = 0;
};

class TovaEAGLContext : public GLContext {
 public:
  TovaEAGLContext() = default;
  ~TovaEAGLContext() override;

  // An ES 3 context, shared with `share` when given, made current. 0 on
  // success, -1 when the platform refuses a context.
  int Create(NativeGLContext* share) override;
  void Destroy() override;
  void BindSurface(GLSurface* surface) override;
  int Present() override;
  GLSurface* CreateSurface(plat::GLLayer* layer, int width, int height) override;
  void DestroySurface(GLSurface** surface) override;
  NativeGLContext* GetNativeContext() override { return context_.get(); }

 private:
  std::unique_ptr<plat::GlContext> context_;
  // The surface bound last, presented by Present.
  plat::GLLayer* bound_layer_ = nullptr;
  GLuint bound_renderbuffer_ = 0;
};

}  // namespace avcore
