/*
 * Runs a live video chain from camera to encoder and measures what comes out. Frames pass through
 * capture, detect, render and encoder plugins to a recording sink, which copies each video packet
 * and its payload under a lock. RunVideoPipeline starts the preview first, then the encoder, lets
 * it warm up, measures over a window and takes the chain down from the encoder's input side.
 * Packets, input times, queue reports and an optional Annex B file are gathered after the plugins
 * have been uninitialised.
 */
#include "video/encoder/probe/video_pipeline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/micro_core.h"
#include "foundation/pusher_msgs.h"
#include "foundation/services/plugin_id.h"
#include "foundation/media/lynx_video_frame.h"
#include "foundation/media/packet.h"
#include "video/encoder/video_encoder_plugin.h"
#include "platform/view/gl_layer.h"
#include "render/video_render_plugin.h"
#include "video/capture/capture_video_plugin.h"
#include "video/capture/video_detect_plugin.h"

namespace lumen_probe {
namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the publisher: keeps every packet it is handed.
class RecordingSink : public avcore::PluginInterface {
 public:
  explicit RecordingSink(avcore::MicroCoreHandler* owner)
      : PluginInterface(owner, 12, "Recorder", "rec", nullptr) {}
  int OnSourceLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<avcore::PluginData> data,
                  std::shared_ptr<avcore::PluginLinkInfo>) override {
    auto packet = std::dynamic_pointer_cast<avcore::VideoPacket>(data);
    // Other kinds of data are accepted and ignored.
    if (!packet) return 0;
    PipelinePacket p;
    p.pts = packet->pts;
    p.dts = packet->dts;
    p.cts = packet->cts;
    p.pts_ms = packet->pts_ms;
    p.render_begin_ms = packet->render_begin_ms;
    p.render_end_ms = packet->render_end_ms;
    p.encode_input_ms = packet->encode_input_ms;
    p.output_ms = packet->output_ms;
    p.frame_type = packet->frame_type;
    p.codec = packet->codec;
    p.width = packet->width;
    p.height = packet->height;
    p.sps_changed = packet->sps_changed;
    p.size = static_cast<size_t>(packet->size);
    // Marks packets that arrive during the measuring window; those from warm-up and shutdown are
    // kept too, with false.
    p.in_window = in_window.load();
    {
      // One lock covers both vectors, so packets[i] and payloads[i] belong to the same packet. The
      // payload is copied, so the packet itself need not be kept.
      std::lock_guard<std::mutex> lock(mu);
      packets.push_back(p);
      payloads.emplace_back(packet->data, packet->data + packet->size);
    }
    // Sent after the lock is released, so a woken waiter does not block on it at once.
    arrived.notify_all();
    return 0;
  }

  // Waits until `count` packets have arrived in all, at most `limit_s`.
  void WaitForPackets(size_t count, double limit_s) {
    std::unique_lock<std::mutex> lock(mu);
    // The count covers the whole run, not just this wait. A timeout is not reported; the caller
    // goes on with what has arrived.
    arrived.wait_for(lock, std::chrono::duration<double>(limit_s), [&] { return packets.size() >= count; });
  }

  std::atomic<bool> in_window{false};
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<PipelinePacket> packets;
  std::vector<std::vector<uint8_t>> payloads;
};

// The encoder plugin, noting each frame it is handed before encoding it.
class InputNotingEncoder : public avcore::VideoEncoderPlugin {
 public:
  using VideoEncoderPlugin::VideoEncoderPlugin;
  int DataProcess(std::shared_ptr<avcore::PluginData> data, std::shared_ptr<avcore::PluginLinkInfo> link) override {
    if (auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data)) {
      // Released before the base class runs, so encoding does not hold this lock.
      std::lock_guard<std::mutex> lock(mu);
      input_pts_us.push_back(frame->pts_);
    }
    return VideoEncoderPlugin::DataProcess(std::move(data), std::move(link));
  }

  std::mutex mu;
  std::vector<int64_t> input_pts_us;
};

}  // namespace

// Replaces each four-byte big-endian length with a start code: 0 0 0 2 0x65 3 becomes 0 0 0 1 0x65
// 3. Output is appended, so several payloads can share one buffer. False means a length ran past
// the end or one to three bytes were left over; the units converted before that stay in out.
bool LengthPrefixedToAnnexB(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  size_t pos = 0;
  while (pos + 4 <= size) {
    const size_t n = (static_cast<size_t>(data[pos]) << 24) | (static_cast<size_t>(data[pos + 1]) << 16) |
                     (static_cast<size_t>(data[pos + 2]) << 8) | data[pos + 3];
    pos += 4;
    if (n > size - pos) return false;
    static const uint8_t kStartCode[] = {0, 0, 0, 1};
    out->insert(out->end(), kStartCode, kStartCode + 4);
    out->insert(out->end(), data + pos, data + pos + n);
    pos += n;
  }
  return pos == size;
}

PipelineResult RunVideoPipeline(const PipelineOptions& o) {
  PipelineResult result;
  auto core = std::make_unique<avcore::MicroCoreHandler>();
  // Atomic, so the message handler may count from a thread other than the one that reads the
  // totals.
  std::atomic<int> full{0}, empty{0};
  core->RegisterExternMsgHandler([&](std::shared_ptr<const avcore::PluginMsg> msg) {
    if (auto* rsp = dynamic_cast<const avcore::VideoEncoderStateRsp*>(msg.get())) {
      if (rsp->state == avcore::kVencQueueFull) ++full;
      if (rsp->state == avcore::kVencQueueEmpty) ++empty;
    }
    return 0;
  });
  auto capture = std::make_shared<avcore::CaptureVideoPlugin>(core.get(), avcore::kPluginIdCapture);
  auto detect = std::make_shared<avcore::VideoDetectPlugin>(core.get(), avcore::kPluginIdDetect);
  auto render = std::make_shared<avcore::VideoRenderPlugin>(core.get(), avcore::kPluginIdRender);
  auto encoder = std::make_shared<InputNotingEncoder>(core.get(), avcore::kPluginIdVideoEncoder);
  auto sink = std::make_shared<RecordingSink>(core.get());
  for (const std::shared_ptr<avcore::PluginInterface>& p :
       std::vector<std::shared_ptr<avcore::PluginInterface>>{capture, detect, render, encoder, sink}) {
    p->CommonInit();
  }
  core->LinkSourceDest(capture, detect, nullptr);
  core->LinkSourceDest(detect, render, nullptr);

  // The engine's preview start.
  auto layer = plat::GLLayer::Create(o.width, o.height);
  render->CreateGLContext();
  render->RenderOnce();
  if (!render->AttachGLContext(0)) {
    result.error = "no GL context";
    return result;
  }
  render->SetCustomBeauty(nullptr);
  render->SetSnapshotCallback(nullptr);
  auto req = std::make_shared<avcore::RenderInitReq>();
  req->width = o.width;
  req->height = o.height;
  req->render_mode = static_cast<int32_t>(o.input_format);
  req->first = true;
  req->shared_gl_context = true;
  render->Initial(req);
  render->SetFrameRate(o.render_fps);
  render->ScreenSizeDoChange(o.width, o.height);
  int32_t view_id = 0;
  render->AddFrameView(false, true, &view_id);
  render->SetDisplayWindow(reinterpret_cast<uint64_t>(layer.get()), 0);
  render->SetDisplayMode(1);
  auto creq = std::make_shared<avcore::CaptureInitReq>();
  // Picks the camera size when none is given. 960x540 output gets a 960x540 camera, while 540x960
  // is too tall for that limit and gets 1280x720.
  const bool small = o.width <= 960 && o.height <= 540;
  creq->width = o.camera_width > 0 ? o.camera_width : (small ? 960 : 1280);
  creq->height = o.camera_height > 0 ? o.camera_height : (small ? 540 : 720);
  creq->fps = o.camera_fps;
  creq->orientation = o.orientation;
  if (capture->CaptureInit(creq) != 0 || capture->CaptureStart(0, view_id) != 0) {
    result.error = "camera did not start";
    return result;
  }

  // The engine's push start: the encoder first, then its links.
  avcore::VideoEncoderConfig config;
  config.width = static_cast<uint32_t>(o.width);
  config.height = static_cast<uint32_t>(o.height);
  config.bitrate_kbps = o.bitrate_kbps;
  // The same as the target bitrate, so the configuration leaves no room above it.
  config.max_bitrate_kbps = o.bitrate_kbps;
  config.fps = o.encoder_fps;
  config.gop_frames = o.gop_frames;
  config.input_format = o.input_format;
  config.codec = o.codec;
  config.use_software = o.use_software;
  encoder->SetRenderPluginId(static_cast<int32_t>(render->id()));
  // A failure here does not return early: the error text is stored and the shared shutdown below
  // still runs.
  const int32_t init = encoder->InitEnc(config);
  if (init != 0) {
    char text[64];
    std::snprintf(text, sizeof(text), "InitEnc answered 0x%x", static_cast<unsigned>(init));
    result.error = text;
  } else {
    result.started = true;
    // Linked after a successful InitEnc, so no frame reaches an encoder that is not set up.
    core->LinkSourceDest(render, encoder, nullptr);
    core->LinkSourceDest(encoder, sink, nullptr);

    if (o.warmup_packets > 0) {
      sink->WaitForPackets(static_cast<size_t>(o.warmup_packets), o.max_wait_s);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup_s));
    }
    std::atomic<bool> sampling{true};
    std::atomic<uint32_t> max_queued{0};
    // Looks at the queue about every 2 ms, so a shorter peak can be missed. This thread alone
    // writes max_queued, which makes the separate load and store sufficient.
    std::thread sampler([&] {
      while (sampling.load()) {
        const uint32_t q = encoder->queued_frames();
        if (q > max_queued.load()) max_queued = q;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    size_t c0;
    {
      std::lock_guard<std::mutex> lock(sink->mu);
      // The window's packet number comes from the two sizes, not from the in_window marks. A
      // packet that lands between this read and the flag below is counted but not marked.
      c0 = sink->packets.size();
    }
    sink->in_window = true;
    const auto t0 = Clock::now();
    if (o.min_packets > 0) {
      // This total includes the warm-up. With 30 warm-up packets and min_packets at 120, the
      // window closes at the 120th packet overall, after about 90 of its own.
      sink->WaitForPackets(static_cast<size_t>(o.min_packets), o.max_wait_s);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    }
    size_t c1;
    {
      std::lock_guard<std::mutex> lock(sink->mu);
      c1 = sink->packets.size();
    }
    sink->in_window = false;
    result.window_s = std::chrono::duration<double>(Clock::now() - t0).count();
    result.window_packets = static_cast<int64_t>(c1 - c0);
    sampling = false;
    // Joined before the maximum is read and before the encoder is shut down, since the thread uses
    // both the encoder and local variables.
    sampler.join();
    result.max_queued_frames = max_queued.load();
    // Asked while the encoder is still initialised.
    result.encoder_is_software = encoder->GetEncoderRealtimeInfo().is_software != 0;

    // The engine's push stop.
    core->UnLinkSourceDest(render, encoder, nullptr);
    encoder->GetTaskQueue()->Flush(true, true);
    encoder->UnInitEnc(0);
    core->UnLinkSourceDest(encoder, sink, nullptr);
  }
  // From here on the steps also run when InitEnc failed, because the preview was already going.
  capture->CaptureStop();
  render->GetTaskQueue()->ClearDataTasks();
  render->Destroy();
  render->DestroyDisplayWindow();
  render->DetachGLContext();
  capture->CaptureDestory();
  // Flushes the sink's own queue before its records are read below.
  sink->GetTaskQueue()->Flush(true, true);
  for (const std::shared_ptr<avcore::PluginInterface>& p :
       std::vector<std::shared_ptr<avcore::PluginInterface>>{capture, detect, render, encoder, sink}) {
    p->CommonUninit();
  }
  core->UnlinkAll();
  result.queue_full_reports = full.load();
  result.queue_empty_reports = empty.load();
  {
    std::lock_guard<std::mutex> lock(encoder->mu);
    result.encoder_input_pts_us = encoder->input_pts_us;
  }
  // Held until the function returns. It is declared after sink, so it unlocks before the sink can
  // be destroyed.
  std::lock_guard<std::mutex> lock(sink->mu);
  result.packets = sink->packets;
  if (!o.annexb_path.empty() && result.started) {
    std::vector<uint8_t> stream;
    bool ok = true;
    // The conversion stands left of && so that it runs for each payload even after one has failed;
    // ok remembers the failure.
    for (const auto& payload : sink->payloads) ok = LengthPrefixedToAnnexB(payload.data(), payload.size(), &stream) && ok;
    if (FILE* f = std::fopen(o.annexb_path.c_str(), "wb")) {
      ok = std::fwrite(stream.data(), 1, stream.size(), f) == stream.size() && ok;
      // Closing counts as well, because buffered bytes may be written at that point and fail. As
      // above, the call comes first so that an earlier failure cannot skip it.
      ok = std::fclose(f) == 0 && ok;
      result.file_written = ok;
    }
  }
  return result;
}

}  // namespace lumen_probe
