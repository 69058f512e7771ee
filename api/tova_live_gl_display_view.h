#pragma once
// The view the preview is drawn into; the render engine draws into its layer.
#include <memory>

#include "platform/view/view.h"

class TovaLiveGLDisplayView : public plat::View {
 public:
  static std::shared_ptr<TovaLiveGLDisplayView> initWithFrame(const plat::Rect& frame,
                                                              double videoWidth);
  static std::shared_ptr<TovaLiveGLDisplayView> initWithVideoWidth(double videoWidth);

  // Opaque layer; drawable without retained backing, RGBA8 colour format.
  // The width is not used.
  void initOpenGLWithVideoWidth(double videoWidth);

 private:
  explicit TovaLiveGLDisplayView(const plat::Rect& frame) : plat::View(frame) {}
};
