// Watermarks, animated stickers, push images and SEI.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "engine/native_live_pusher.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/services/bolt_pusher_plugin_interface.h"
#include "foundation/services/rtmp_pusher_plugin_interface.h"
#include "foundation/utils/cleanup_list.h"

// Turns the application's overlay calls into requests for the render plugin, and SEI data into
// requests for the publishers. Watermark and sticker calls check the state and reach the render
// directly, while push images do both inside a task. Pixel blocks belong to the engine from the
// call on, so a path that gives up has to free them until a request has taken them over. SEI bytes
// are copied instead, and the copy ends with the first publisher that accepts it or is freed. With
// an audio-only configuration the render calls do nothing and log no refusal.
#define ENGINE_HERE(op) ::rtc::Location(op, __FILE_NAME__ ":" RTC_LOCATION_STRINGIFY(__LINE__))

namespace engine {
namespace {

// The two push-image blocks of one call; whatever is still held when the
// owner goes is freed.
struct PushImageBlocks {
  // A slot is null when no block was given or when it has moved on to a request. Freeing null does
  // nothing, so the destructor need not ask.
  uint8_t* pixels[2] = {nullptr, nullptr};
  ~PushImageBlocks() {
    std::free(pixels[0]);
    std::free(pixels[1]);
  }
};

}  // namespace

// Gives the render while the engine is initialised, previewing and has one; otherwise logs the
// caller's text and gives null. Callers test the result before they read config_, so the
// configuration is not touched when the state was refused. The shared pointer keeps the plugin
// alive for the caller even if the slot is emptied meanwhile.
std::shared_ptr<avcore::VideoRenderPluginInterface> NativeLivePusher::OverlayRender(
    const char* refusal) {
  // The slot is read once, so the pointer that is tested is also the one returned.
  auto render = render_.Get();
  if (!initialised_.load() || state_.load() != kStatePreviewing || !render) {
    RTC_LOG(LS_ERROR) << refusal;
    return nullptr;
  }
  return render;
}

void NativeLivePusher::SetWaterMarkVisible(bool visible) {
  if (!Ready()) {
    RTC_LOG(LS_ERROR) << "SetWaterMarkVisible invalid state";
    return;
  }
  if (config_->audioOnly) return;
  // A missing render is no error here, unlike in the calls that go through OverlayRender: nothing
  // is shown or hidden and the line below is still logged.
  if (auto render = render_.Get()) render->SetWaterMarkVisible(visible);
  RTC_LOG(LS_INFO) << "SetWaterMarkVisible visible " << visible;
}

// The size comes before the position in the parameters, while the request names them apart. A call
// with 0.2, 0.1, 0.5, 0.6 makes w=0.2, h=0.1, x=0.5, y=0.6.
void NativeLivePusher::AddWaterMark(const char* path, float width, float height, float x,
                                    float y) {
  auto render = OverlayRender("AddWaterMark invalid state");
  if (!render || config_->audioOnly) return;
  // Has to come before the path is stored in the request and written to the log, since neither can
  // take null.
  if (!path) {
    RTC_LOG(LS_ERROR) << "AddWaterMark watermark path is null";
    return;
  }
  auto request = std::make_shared<avcore::RenderAddWatermarkReq>();
  request->path = path;
  request->x = x;
  request->y = y;
  request->w = width;
  request->h = height;
  RTC_LOG(LS_INFO) << "AddWaterMark addr=" << path << ", width=" << width
                   << ", height=" << height << ", x=" << x << ", y=" << y;
  render->AddWatermark(std::move(request));
}

void NativeLivePusher::AddWaterMarkBuffer(const uint8_t* buffer, int32_t width, int32_t height,
                                          int32_t stride, float x, float y, float w, float h) {
  // The block (C heap) is the engine's from the call on: it goes to the
  // render with the request or is freed here.
  uint8_t* block = const_cast<uint8_t*>(buffer);
  avbase::CleanupList cleanup;
  // Set before the first check, so that the refusals below free the block by returning. A null
  // block passes through free without effect.
  cleanup.Add([block] { std::free(block); });
  auto render = OverlayRender("AddWaterMarkBuffer() invalid state");
  if (!render || config_->audioOnly) return;
  if (!block) {
    RTC_LOG(LS_ERROR) << "AddWaterMarkBuffer() watermark buffer is null";
    return;
  }
  auto request = std::make_shared<avcore::RenderAddWatermarkByBufferReq>();
  request->pixels = block;
  // The request carries the block now. Left in place, the cleanup would free pixels that the
  // render still needs.
  cleanup.Clear();
  request->width = width;
  request->height = height;
  request->stride = stride;
  request->x = x;
  request->y = y;
  request->w = w;
  request->h = h;
  // The pointer is logged as void because a byte pointer would be printed as text, reading pixels
  // up to the first zero byte.
  RTC_LOG(LS_INFO) << "AddWaterMarkBuffer() buff=" << static_cast<const void*>(buffer)
                   << ", width=" << width << ", height=" << height << ", stride=" << stride
                   << ", x=" << x << ", y=" << y << ", w=" << w << ", h=" << h;
  render->AddWatermarkByBuffer(std::move(request));
}

// Returns the id the render gave the sticker, which RemoveAnimatedImages takes later, or -1 for a
// refusal, a null folder or a failed request.
int NativeLivePusher::AddAnimatedImages(const char* folder, int64_t start_time, int64_t duration,
                                        float x, float y, float w, float h, int32_t rotation,
                                        bool flip) {
  // Logged ahead of the checks, so refused calls show their arguments too; the null folder has to
  // be replaced before it is streamed.
  RTC_LOG(LS_INFO) << "AddAnimatedImages() addr=" << (folder ? folder : "")
                   << ", startTime=" << start_time << ", duration=" << duration << ", x=" << x
                   << ", y=" << y << ", w=" << w << ", h=" << h << ", rotation=" << rotation
                   << ", flip=" << flip;
  auto render = OverlayRender("AddAnimatedImages invalid state");
  if (!render || config_->audioOnly) return -1;
  if (!folder) {
    RTC_LOG(LS_ERROR) << "AddAnimatedImages watermark buffer is null";
    return -1;
  }
  auto request = std::make_shared<avcore::RenderAddDynamicAdonsReq>();
  request->path = folder;
  request->start_time = start_time;
  request->duration = duration;
  request->x = x;
  request->y = y;
  request->w = w;
  request->h = h;
  request->rotation = rotation;
  request->flip = flip;
  int32_t id = -1;
  const int32_t result = render->AddDynamicAdons(std::move(request), &id);
  RTC_LOG(LS_VERBOSE) << "AddAnimatedImages result " << result;
  // The id counts only together with a result of 0. A render that fails with -1 gives -1 here,
  // whatever it wrote to id.
  return result == 0 ? id : -1;
}

void NativeLivePusher::RemoveAnimatedImages(int32_t id) {
  RTC_LOG(LS_INFO) << "RemoveAnimatedImages() vid=" << id;
  auto render = OverlayRender("RemoveAnimatedImages invalid state");
  if (!render || config_->audioOnly) return;
  // The id is passed on as given; whether such a sticker exists is left to the render.
  render->RemoveDynamicAdons(id);
  RTC_LOG(LS_VERBOSE) << "RemoveAnimatedImages end";
}

void NativeLivePusher::AddPushImage(const uint8_t* buffer, int32_t width, int32_t height,
                                    int32_t stride, const uint8_t* buffer1, int32_t width1,
                                    int32_t height1, int32_t stride1) {
  RTC_LOG(LS_VERBOSE) << "AddPushImage buffer=" << static_cast<const void*>(buffer)
                      << ", width=" << width << ", height=" << height << ", stride=" << stride
                      << ", buffer1=" << static_cast<const void*>(buffer1)
                      << ", width1=" << width1 << ", height1=" << height1
                      << ", stride1=" << stride1;
  // One block is enough: the slot of the missing one stays null and reaches the request as null.
  if (!buffer && !buffer1) {
    RTC_LOG(LS_ERROR) << "AddPushImage image buffer is null";
    return;
  }
  // Both blocks are the engine's from here on; a task that never runs frees
  // them with its owner.
  auto blocks = std::make_shared<PushImageBlocks>();
  blocks->pixels[0] = const_cast<uint8_t*>(buffer);
  blocks->pixels[1] = const_cast<uint8_t*>(buffer1);
  // The task may be copied on its way, and the copies share one owner, so a block is not freed
  // once per copy. The state is judged when the task runs, not at the time of the call.
  RunTask(ENGINE_HERE("AddPushImage"), false,
          [this, blocks, width, height, stride, width1, height1, stride1] {
            avbase::CleanupList cleanup;
            // Frees the blocks as soon as the task gives up instead of when its last copy goes.
            // The exchange leaves null behind, so the owner's destructor does not free them again.
            cleanup.Add([blocks] {
              std::free(std::exchange(blocks->pixels[0], nullptr));
              std::free(std::exchange(blocks->pixels[1], nullptr));
            });
            auto render = OverlayRender("AddPushImage invalid state");
            // The 0 does not mean that the image was set; AddPushImage returns nothing and the
            // refusal shows only in the log.
            if (!render || config_->audioOnly) return 0;
            auto request = std::make_shared<avcore::RenderSetImageReq>();
            // The request frees the blocks from now on.
            request->pixels = std::exchange(blocks->pixels[0], nullptr);
            request->poor_pixels = std::exchange(blocks->pixels[1], nullptr);
            cleanup.Clear();
            request->width = width;
            request->height = height;
            request->stride = stride;
            request->poor_width = width1;
            request->poor_height = height1;
            request->poor_stride = stride1;
            // The caller cannot choose the placement: x and y are 0.5 and the size is 1 by 1 for
            // both images.
            request->x = 0.5f;
            request->y = 0.5f;
            request->w = 1.0f;
            request->h = 1.0f;
            const int32_t result = render->SetImage(std::move(request));
            RTC_LOG(LS_VERBOSE) << "AddPushImage result " << result;
            return 0;
          });
}

void NativeLivePusher::AddSeiInfo(const uint8_t* info, int32_t size, int32_t repeat,
                                  int32_t delay, bool key_frame_only, bool g_delay) {
  {
    // The bytes carry no terminator, so they are written by length; the test on the next lines
    // keeps null and negative sizes away from write().
    std::ostringstream line;
    line << "AddSeiInfo info=";
    if (info && size > 0) line.write(reinterpret_cast<const char*>(info), size);
    line << ", size=" << size << ", repeat=" << repeat << ", delay=" << delay
         << ", keyFrameOnly=" << key_frame_only << ", GDelay=" << g_delay;
    RTC_LOG(LS_VERBOSE) << line.str();
  }
  if (!Ready() || config_->audioOnly) {
    RTC_LOG(LS_ERROR) << "AddSeiInfo invalid state";
    return;
  }
  if (!info || size == 0) {
    RTC_LOG(LS_ERROR) << "AddSeiInfo SEI info is null";
    return;
  }
  // A negative size must stop here: cast to size_t, -3 would become a huge number for malloc and
  // memcpy.
  if (size < 0) {
    RTC_LOG(LS_ERROR) << "AddSeiInfo malloc fail";
    return;
  }
  // The caller keeps its own buffer, so the publisher, which may send later and repeatedly, needs
  // bytes of its own.
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (!copy) {
    RTC_LOG(LS_ERROR) << "AddSeiInfo malloc fail";
    return;
  }
  std::memcpy(copy, info, static_cast<size_t>(size));
  // A publisher that answers 0 took the copy; the next one is offered it
  // only while nobody has.
  bool taken = false;
  if (auto rtmp = rtmp_pusher_.Get()) {
    taken = rtmp->PusherAddSeiInfoReq(copy, size, repeat, delay, key_frame_only, g_delay) == 0;
  }
  // A request with g_delay goes to the RTMP publisher alone; the other one's call has no parameter
  // for it.
  if (!taken && !g_delay) {
    if (auto bolt = bolt_pusher_.Get()) {
      taken = bolt->PusherAddSeiInfoReq(copy, size, repeat, delay, key_frame_only) == 0;
    }
  }
  // Reached with the copy still ours when there is no publisher or those asked refused. After a 0
  // the copy must not be touched.
  if (!taken) std::free(copy);
}

}  // namespace engine
