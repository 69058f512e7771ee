// The engine's per-frame functions: the application's texture filter, frame
// detector and snapshot receiver, each with the pusher as context.
#include <memory>
#include <mutex>
#include <utility>

#include "api/pusher_for_call.h"
#include "api/tova_live_pusher.h"
#include "platform/dispatch/dispatch.h"

namespace {

// Held for each read or write of the hook, since a delivery may read it on one thread while a test
// replaces it on another.
std::mutex g_snapshot_hook_lock;
// Hands out a reference, so callers hold g_snapshot_hook_lock for as long as they use it. The
// function object is allocated once and never deleted, so a delivery late in process exit still
// finds it.
std::function<void(plat::Block)>& SnapshotQueueHook() {
  static auto* hook = new std::function<void(plat::Block)>();
  return *hook;
}

void QueueSnapshotDelivery(plat::Block block) {
  std::function<void(plat::Block)> hook;
  {
    // The hook is copied under the lock and run after its release, so a hook that itself sets a
    // new one does not deadlock.
    std::lock_guard<std::mutex> l(g_snapshot_hook_lock);
    hook = SnapshotQueueHook();
  }
  if (hook) {
    hook(std::move(block));
  } else {
    plat::DispatchQueue::Global()->Async(std::move(block));
  }
}

}  // namespace

namespace api {

void CustomFilterCreateCallback(void* context, void* gl_context) {
  PusherForCall self(context);
  if (!self.get()) return;
  if (auto delegate = self.get()->customFilterDelegate()) delegate->onCreate(self.get(), gl_context);
}

int CustomFilterProcessCallback(int texture_id, int width, int height, int64_t extra,
                                void* context) {
  PusherForCall self(context);
  if (!self.get()) return texture_id;
  auto delegate = self.get()->customFilterDelegate();
  if (!delegate) return texture_id;
  const std::optional<int> answer =
      delegate->onProcess(self.get(), texture_id, width, height, extra);
  // The optional keeps an answer of 0 apart from no answer: for texture 7, an answer of 0 goes
  // back as 0, while nullopt gives 7 again.
  return answer ? *answer : texture_id;
}

void CustomFilterDestroyCallback(void* context) {
  PusherForCall self(context);
  if (!self.get()) return;
  if (auto delegate = self.get()->customFilterDelegate()) delegate->onDestory(self.get());
}

void CustomDetectorCreateCallback(void* context) {
  PusherForCall self(context);
  if (!self.get()) return;
  if (auto delegate = self.get()->customDetectorDelegate()) {
    delegate->onCreateDetector(self.get());
  }
}

int64_t CustomDetectorProcessCallback(int64_t data, int width, int height, int rotation,
                                      int format, int64_t extra, void* context) {
  PusherForCall self(context);
  if (!self.get()) return 0;
  auto delegate = self.get()->customDetectorDelegate();
  if (!delegate) return 0;
  const std::optional<int64_t> answer =
      delegate->onDetectorProcess(self.get(), data, width, height, rotation, format, extra);
  // Here 0 is both the fall-back and a possible answer, so the engine cannot tell the two apart.
  return answer ? *answer : 0;
}

void CustomDetectorDestroyCallback(void* context) {
  PusherForCall self(context);
  if (!self.get()) return;
  if (auto delegate = self.get()->customDetectorDelegate()) {
    delegate->onDestoryDetector(self.get());
  }
}

// Gives null for a missing or malformed picture, else wraps its bytes without a copy. At four
// bytes per pixel a row 720 wide needs a stride of at least 2880, and 1280 such rows need 3686400
// bytes.
std::shared_ptr<plat::Image> SnapshotImageFromPicture(
    std::shared_ptr<avcore::SnapshotImage> picture) {
  if (!picture) return nullptr;
  const int64_t width = picture->width;
  const int64_t height = picture->height;
  const int64_t stride = picture->stride;
  // Rows that do not fit the picture's own bytes are refused.
  if (width <= 0 || height <= 0 || stride < width * 4 ||
      static_cast<uint64_t>(stride) * static_cast<uint64_t>(height) > picture->rgba.size()) {
    return nullptr;
  }
  // Read before the move below: arguments are evaluated in no fixed order, and a moved-from
  // pointer is null.
  uint8_t* pixels = picture->rgba.data();
  const size_t length = picture->rgba.size();
  // The image owns the picture: the release function drops it.
  return plat::Image::Wrap(
      pixels, static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride),
      [held = std::move(picture)](uint8_t*) mutable { held.reset(); }, length,
      plat::Image::Alpha::kPremultipliedLast);
}

void SnapshotImageCallback(std::shared_ptr<avcore::SnapshotImage> picture, void* context) {
  PusherForCall self(context);
  if (!self.get() || !self.get()->snapshotDelegate()) return;  // the picture goes here
  // A weak reference lets the pusher go while the block waits in the queue.
  std::weak_ptr<TovaLivePusher> weak = self.shared();
  QueueSnapshotDelivery([weak = std::move(weak), picture = std::move(picture)]() mutable {
    std::shared_ptr<TovaLivePusher> pusher = weak.lock();
    if (!pusher) {
      // Frees the picture while the block runs, not when the block itself is destroyed.
      picture.reset();
      return;
    }
    std::shared_ptr<plat::Image> image = SnapshotImageFromPicture(std::move(picture));
    if (!image) return;
    // Looked up again, as the delegate may have been replaced or cleared since the engine's call.
    if (auto delegate = pusher->snapshotDelegate()) delegate->onSnapshot(pusher.get(), image);
  });
}

void SetSnapshotQueueForTesting(std::function<void(plat::Block)> queue) {
  std::lock_guard<std::mutex> l(g_snapshot_hook_lock);
  // Null brings back the global queue, because an empty function fails the check in
  // QueueSnapshotDelivery.
  SnapshotQueueHook() = std::move(queue);
}

}  // namespace api
