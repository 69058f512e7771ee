// Static and animated watermarks, and snapshot requests.
#include <sys/time.h>

#include <mutex>

#include "api/pusher_for_call.h"
#include "api/tova_live_assist_tools.h"
#include "api/tova_live_pusher.h"
#include "foundation/rtc_base/logging.h"

#define PUSHER_LOG(...) LogPrintf(rtc::LS_DEBUG, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)
#define PUSHER_ERROR(...) \
  LogPrintf(rtc::LS_ERROR, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)

namespace {

// The image at `path`, or null (logged) when it cannot be read or is empty.
std::shared_ptr<plat::Image> LoadWatermarkImage(const std::string& path) {
  std::shared_ptr<plat::Image> image = plat::Image::LoadPng(path);
  // The size check also protects callers that divide by the image width when they derive a height.
  if (!image || image->width() <= 0 || image->height() <= 0) {
    PUSHER_ERROR("watermark image cannot be read: %s", path.c_str());
    return nullptr;
  }
  return image;
}

// Microseconds since the epoch. The seconds are widened to 64 bits before the multiplication, so
// the product cannot overflow a narrower type: 2 s and 5 us give 2000005.
int64_t WallClockMicros() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

}  // namespace

// Hands the configured watermarks to the engine. The count is replaced and not increased, so
// running this again does not add up. The height is passed as 0, which makes each mark keep its
// image's aspect.
void TovaLivePusher::getAllWatermarks() {
  if (!_config) return;
  const std::vector<TovaLiveWatermark> marks = _config->getAllWatermarks();
  {
    std::lock_guard<std::mutex> l(_watermarkLock);
    _watermarkCount = static_cast<int32_t>(marks.size());
  }
  for (const TovaLiveWatermark& mark : marks) {
    // The configuration's values pass through floats, as its entries did.
    addWaterMarkImageDataWithPath(mark.watermarkPath,
                                  static_cast<double>(static_cast<float>(mark.watermarkCoordX)),
                                  static_cast<double>(static_cast<float>(mark.watermarkCoordY)),
                                  static_cast<double>(static_cast<float>(mark.watermarkWidth)),
                                  0);
  }
}

// Coordinates are fractions of the pushed picture. Returns -1 at the limit of three or for an
// unreadable image, and otherwise 0, also when audio-only mode draws nothing.
int TovaLivePusher::addWatermarkWithPath(const std::string& path, double x, double y, double w) {
  PUSHER_LOG("addWatermarkWithPath path:%s x:%f y:%f w:%f", path.c_str(), x, y, w);
  {
    std::lock_guard<std::mutex> l(_watermarkLock);
    if (_watermarkCount >= 3) return -1;
  }
  if (!LoadWatermarkImage(path)) return -1;
  {
    std::lock_guard<std::mutex> l(_watermarkLock);
    // Checked again because the lock was free while the image loaded. With a count of 2, two
    // threads can both pass the first check; the first raises it to 3 and the second must be
    // refused here.
    if (_watermarkCount >= 3) return -1;
    ++_watermarkCount;
  }
  addWaterMarkImageDataWithPath(path, x, y, w, 0);
  return 0;
}

// Takes the top left corner and size as fractions and gives the engine the centre. It does not
// touch the count; the callers that count do so themselves.
void TovaLivePusher::addWaterMarkImageDataWithPath(const std::string& path, double x, double y,
                                                   double w, double h) {
  PUSHER_LOG("addWaterMarkImageDataWithPath path:%s x:%f y:%f w:%f h:%f", path.c_str(), x, y, w,
             h);
  if (isAudioOnly()) {
    PUSHER_LOG("addWaterMarkImageDataWithPath audio only");
    return;
  }
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) return;
  const std::shared_ptr<plat::Image> image = LoadWatermarkImage(path);
  if (!image) return;
  const int iw = static_cast<int>(image->size().width);
  const int ih = static_cast<int>(image->size().height);
  // The height keeps the image's aspect in pixels, then becomes a fraction of the push height. A
  // 200x100 image with w 0.25 in 720x1280 is 180x90 pixels, so h = 90 / 1280 = 0.0703125.
  if (h <= 0) {
    const plat::Size push = _config->getPushResolution();
    const double pw = static_cast<float>(push.width);
    const double ph = static_cast<float>(push.height);
    h = pw * (ih * w / iw) / ph;
  }
  // The engine owns the copy from here on.
  uint8_t* pixels = TovaLiveAssistTools::dataFromImage(image);
  if (!pixels) return;
  // The fourth argument is the row length in pixels, not bytes. The position is moved by half the
  // size: x 0.1 with w 0.25 gives a centre of 0.225.
  engine->AddWaterMarkBuffer(pixels, iw, ih, iw, static_cast<float>(x + w / 2),
                             static_cast<float>(y + h / 2), static_cast<float>(w),
                             static_cast<float>(h));
}

// Here the values are in units of the display view, and the engine gets the path instead of
// pixels. In a view of 375x667, x 10 and w 100 give a width of 0.26667 and a centre of 0.16. These
// marks are not counted.
void TovaLivePusher::addWaterMarkWithPath(const std::string& path, double x, double y, double w,
                                          double h) {
  PUSHER_LOG("addWaterMarkWithPath path:%s x:%f y:%f w:%f h:%f", path.c_str(), x, y, w, h);
  if (isAudioOnly()) {
    PUSHER_LOG("addWaterMarkWithPath audio only");
    return;
  }
  const std::shared_ptr<plat::Image> image = LoadWatermarkImage(path);
  if (!image) return;
  if (h <= 0) h = image->size().height * (w / image->size().width);
  std::shared_ptr<api::LivePusherEngine> engine;
  std::shared_ptr<TovaLiveGLDisplayView> view;
  {
    // Engine and view are copied under one lock so that they match, and the copies keep both alive
    // if another thread tears the pusher down meanwhile.
    std::lock_guard<std::mutex> l(_engineLock);
    engine = _nativePusher;
    view = _displayView;
  }
  if (!engine) return;
  const plat::Rect bounds = view ? view->bounds() : plat::Rect();
  const float vw = static_cast<float>(bounds.size.width);
  const float vh = static_cast<float>(bounds.size.height);
  const float fw = static_cast<float>(w / vw);
  const float fh = static_cast<float>(h / vh);
  const float cx = static_cast<float>(fw * 0.5 + x / vw);
  const float cy = static_cast<float>(fh * 0.5 + y / vh);
  engine->AddWaterMark(path.c_str(), fw, fh, cx, cy);
}

// For a 200x100 image, width 100 gives 50. An unreadable image gives 0.
double TovaLivePusher::getWatermarkHeightWithPath(const std::string& path, double width) {
  const std::shared_ptr<plat::Image> image = LoadWatermarkImage(path);
  if (!image) return 0;
  const plat::Size size = image->size();
  return size.height * (width / size.width);
}

void TovaLivePusher::setWatermarkVisible(bool visible) {
  PUSHER_LOG("setWatermarkVisible visible:%d", visible ? 1 : 0);
  {
    std::lock_guard<std::mutex> l(_watermarkLock);
    // Only counted watermarks matter here; animated ones and those in view coordinates do not
    // raise this count.
    if (_watermarkCount < 1) return;
  }
  if (const std::shared_ptr<api::LivePusherEngine> engine = currentEngine()) {
    engine->SetWaterMarkVisible(visible);
  }
}

// Returns the id given by the engine, or a negative value when the add is refused. A place is
// reserved first, so the engine can be called without holding the lock.
int TovaLivePusher::addDynamicWaterMarkImageDataWithPath(const std::string& path, float x,
                                                         float y, float w, float h) {
  PUSHER_LOG("addDynamicWaterMarkImageDataWithPath path:%s x:%f y:%f w:%f h:%f", path.c_str(),
             x, y, w, h);
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  {
    std::lock_guard<std::mutex> l(_watermarkLock);
    // Adds still under way count as well: two stored ids and one pending add already fill the
    // three places.
    if (_dynamicWaterMarkIds.size() + _pendingDynamicWaterMarks >= 3) return -1;
    if (!engine) return -1;
    ++_pendingDynamicWaterMarks;
  }
  const int id =
      engine->AddAnimatedImages(path.c_str(), WallClockMicros(), 0, x, y, w, h, 0, false);
  // The reservation is given back and the id stored under one lock, so no other thread sees the
  // place as free in between. A negative id is not stored, which releases the place.
  std::lock_guard<std::mutex> l(_watermarkLock);
  --_pendingDynamicWaterMarks;
  if (id >= 0) _dynamicWaterMarkIds.insert(id);
  _dynamicWaterMarkCount = static_cast<int64_t>(_dynamicWaterMarkIds.size());
  return id;
}

void TovaLivePusher::removeDynamicWaterMark(int id) {
  PUSHER_LOG("removeDynamicWaterMark id:%d", id);
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) return;
  {
    std::lock_guard<std::mutex> l(_watermarkLock);
    // The id is erased before the engine is called, so of two threads removing the same id only
    // one gets through. Unknown ids stop here.
    if (_dynamicWaterMarkIds.erase(id) == 0) return;
    _dynamicWaterMarkCount = static_cast<int64_t>(_dynamicWaterMarkIds.size());
  }
  engine->RemoveAnimatedImages(id);
}

// Forgets the ids without calling the engine. The pending number stays as it is, because each
// running add lowers it itself.
void TovaLivePusher::resetDynamicWaterMarks() {
  std::lock_guard<std::mutex> l(_watermarkLock);
  _dynamicWaterMarkIds.clear();
  _dynamicWaterMarkCount = 0;
}

void TovaLivePusher::snapshot(int count, int interval) {
  PUSHER_LOG("snapshot count:%d interval:%d", count, interval);
  if (count < 1) return;
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) return;
  // The callback is registered before the request, so that the first image already has a receiver.
  engine->SetSnapshotCallback(&api::SnapshotImageCallback, api::CallContext(this));
  engine->Snapshot(count, interval);
}
