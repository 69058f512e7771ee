/*
 * Builds the preview view in two steps: the private constructor takes the frame, then the layer is
 * configured before the view is handed out.
 */
#include "api/tova_live_gl_display_view.h"

std::shared_ptr<TovaLiveGLDisplayView> TovaLiveGLDisplayView::initWithFrame(
    const plat::Rect& frame, double videoWidth) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<TovaLiveGLDisplayView> view(new TovaLiveGLDisplayView(frame));
  view->initOpenGLWithVideoWidth(videoWidth);
  return view;
}

std::shared_ptr<TovaLiveGLDisplayView> TovaLiveGLDisplayView::initWithVideoWidth(
    double videoWidth) {
  return initWithFrame(plat::Rect(), videoWidth);
}

void TovaLiveGLDisplayView::initOpenGLWithVideoWidth(double /*videoWidth*/) {
  // Changes go into a local Layer that setLayer hands back at the end, so further properties
  // belong before that call.
  plat::Layer layer = this->layer();
  layer.opaque = true;
  layer.drawableProperties[plat::kDrawablePropertyRetainedBacking] = "NO";
  layer.drawableProperties[plat::kDrawablePropertyColorFormat] = plat::kDrawableColorFormatRGBA8;
  setLayer(layer);
}
