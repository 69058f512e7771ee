/*
 * Owns one GL context and draws to layers through pairs of a framebuffer and a renderbuffer.
 * Create has to succeed before the surface methods are used, since they issue GL calls on the
 * current context. BindSurface records the layer and renderbuffer that Present then shows, and
 * DestroySurface and Destroy drop that record.
 */
#include "render/gl_context.h"

#include "foundation/rtc_base/logging.h"

namespace avcore {

// Destroy clears the current context first; the held context goes with the
// object either way.
TovaEAGLContext::~TovaEAGLContext() = default;

int TovaEAGLContext::Create(NativeGLContext* share) {
  context_ = plat::GlContext::Create(share);
  if (!context_) {
    LogPrintf(rtc::LS_ERROR, "GLContext", __FILE__, __LINE__, "create GL context failed");
    return -1;
  }
  context_->MakeCurrent();
  return 0;
}

// Surfaces are not tracked here, so callers destroy theirs while the context is still current.
void TovaEAGLContext::Destroy() {
  plat::GlContext::ClearCurrent();
  context_.reset();
  bound_layer_ = nullptr;
  bound_renderbuffer_ = 0;
}

// The two unnamed sizes are ignored; storage comes from the layer. The caller owns the result and
// gives it back through DestroySurface.
GLSurface* TovaEAGLContext::CreateSurface(plat::GLLayer* layer, int, int) {
  auto* surface = new GLSurface;
  surface->layer = layer;
  glGenFramebuffers(1, &surface->framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, surface->framebuffer);
  glGenRenderbuffers(1, &surface->renderbuffer);
  // RenderbufferStorage receives no renderbuffer name, so the renderbuffer is bound before that
  // call.
  glBindRenderbuffer(GL_RENDERBUFFER, surface->renderbuffer);
  if (layer) layer->RenderbufferStorage();
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                            surface->renderbuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return surface;
}

void TovaEAGLContext::BindSurface(GLSurface* surface) {
  if (surface && surface->layer) {
    glBindFramebuffer(GL_FRAMEBUFFER, surface->framebuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, surface->renderbuffer);
    // Storage of the layer's current size at every bind.
    surface->layer->RenderbufferStorage();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                              surface->renderbuffer);
    bound_layer_ = surface->layer;
    bound_renderbuffer_ = surface->renderbuffer;
    return;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  bound_layer_ = nullptr;
  bound_renderbuffer_ = 0;
}

int TovaEAGLContext::Present() {
  if (bound_layer_) bound_layer_->Present(bound_renderbuffer_);
  return 0;
}

void TovaEAGLContext::DestroySurface(GLSurface** surface) {
  if (!surface || !*surface) return;
  // Forgetting a bound surface keeps Present from handing a deleted renderbuffer name to the
  // layer.
  if (bound_renderbuffer_ == (*surface)->renderbuffer) {
    bound_layer_ = nullptr;
    bound_renderbuffer_ = 0;
  }
  glDeleteRenderbuffers(1, &(*surface)->renderbuffer);
  glDeleteFramebuffers(1, &(*surface)->framebuffer);
  delete *surface;
  *surface = nullptr;
}

}  // namespace avcore
