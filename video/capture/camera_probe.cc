/*
 * Measures the camera path by running it for a given time and comparing counts taken at its two
 * ends. Frames go from the camera through the capture plugin and the detect plugin to a sink,
 * which reads the counter drawn into each picture. The capture plugin's monitor supplies the
 * number sent, the sink the number received, and their difference is the loss. The counts agree
 * only after the camera and both downstream queues have been drained, in that order.
 */
#include "video/capture/camera_probe.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/micro_core.h"
#include "foundation/services/plugin_id.h"
#include "platform/camera/camera.h"
#include "video/capture/capture_video_plugin.h"
#include "video/capture/video_capture.h"
#include "video/capture/video_capture_objc.h"
#include "video/capture/video_detect_plugin.h"

namespace {

// Counts calls without looking at the picture. The counter is atomic because the probe reads it
// from its own thread.
class CountingDetector : public avcore::ICustomDetector {
 public:
  int32_t Process(const uint8_t*, int32_t, int32_t, int32_t, int32_t, int64_t) override {
    ++calls;
    return 0;
  }
  std::atomic<int64_t> calls{0};
};

// Reads the picture counter of every frame it receives.
class CountingSink : public avcore::PluginInterface {
 public:
  explicit CountingSink(avcore::MicroCoreHandler* owner)
      : PluginInterface(owner, avcore::kPluginIdRender, "ProbeSink", "ps", nullptr) {}
  int OnSourceLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<avcore::PluginData> data,
                  std::shared_ptr<avcore::PluginLinkInfo>) override {
    auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
    // Data that is not a frame with pixels is left out of the count, so it would show up as lost.
    if (!frame || !frame->data_) return 0;
    const auto counter =
        plat::ReadFrameCounter(frame->data_, frame->strides_[0], frame->width_, frame->height_);
    std::lock_guard<std::mutex> lock(mu);
    ++result.frames;
    if (!counter) {
      ++result.unreadable;
      return 0;
    }
    // True for the first readable frame even if unreadable ones came before it: with one
    // unreadable frame ahead, 2 - 1 is 1.
    if (result.frames - result.unreadable == 1) {
      result.first_counter = *counter;
    } else {
      // Going from 4 to 7 adds 2 skipped counters. An equal or lower counter clears the flag
      // instead, which keeps the unsigned subtraction from wrapping. An unreadable frame leaves
      // last_counter alone, so its number is counted as skipped when the next readable frame
      // arrives.
      if (*counter <= result.last_counter) result.counters_increasing = false;
      else result.counter_gaps += *counter - result.last_counter - 1;
    }
    result.last_counter = *counter;
    return 0;
  }
  // Guards result between the sink's callbacks and the copy made at the end of the probe.
  std::mutex mu;
  CameraProbeResult result;
};

}  // namespace

// Gaps are measured at the sink, so read them together with the loss: when nothing was lost, the
// skipped counters are missing from what the capture plugin sent.
std::string CameraProbeResult::ToString() const {
  std::ostringstream out;
  out << "frames received: " << frames << "\n"
      << "frames sent by the capture plugin: " << sent << "\n"
      << "counter range: " << first_counter << ".." << last_counter << "\n"
      << "counters increasing: " << (counters_increasing ? "yes" : "no") << "\n"
      << "counters skipped before the capture plugin: " << counter_gaps << "\n"
      << "lost counters (capture plugin to sink): " << lost() << "\n"
      << "unreadable counters: " << unreadable << "\n"
      << "detector calls: " << detector_calls << "\n"
      << "largest backlog: " << max_backlog << "\n"
      << "elapsed: " << elapsed_s << " s\n"
      << "frame rate: " << fps << " fps\n";
  return out.str();
}

// Blocks the calling thread for the whole run. The core is created first and so destroyed last,
// after the plugins that hold a raw pointer to it.
CameraProbeResult RunCameraProbe(double seconds, int width, int height, int fps) {
  auto core = std::make_unique<avcore::MicroCoreHandler>();
  auto capture = std::make_shared<avcore::CaptureVideoPlugin>(core.get(), avcore::kPluginIdCapture);
  auto detect = std::make_shared<avcore::VideoDetectPlugin>(core.get(), avcore::kPluginIdDetect);
  auto sink = std::make_shared<CountingSink>(core.get());
  capture->CommonInit();
  detect->CommonInit();
  sink->CommonInit();
  core->LinkSourceDest(capture, detect, nullptr);
  core->LinkSourceDest(detect, sink, nullptr);
  auto detector = std::make_shared<CountingDetector>();
  detect->SetDetector(detector, width, height);

  auto req = std::make_shared<avcore::CaptureInitReq>();
  req->width = width;
  req->height = height;
  req->fps = fps;
  capture->CaptureInit(req);
  auto monitor = capture->GetTaskQueue()->monitor();
  // The value is thrown away; reading it here makes the later delta start from this point.
  monitor->GetInputDelta(avcore::kMonitorVideo);
  const auto start = std::chrono::steady_clock::now();
  capture->CaptureStart(0, 0);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  capture->CaptureStop();
  // Lets frames still waiting in the camera come through before the end time is taken and the
  // queues are flushed.
  avbase::VideoCapture::GetInstance()->camera()->DrainForTesting();
  const auto end = std::chrono::steady_clock::now();
  // Detect goes first because emptying its queue can still hand frames to the sink.
  detect->GetTaskQueue()->Flush(true, true);
  sink->GetTaskQueue()->Flush(true, true);

  CameraProbeResult result;
  {
    std::lock_guard<std::mutex> lock(sink->mu);
    result = sink->result;
  }
  result.sent = monitor->GetInputDelta(avcore::kMonitorVideo);
  result.detector_calls = detector->calls.load();
  result.max_backlog = avbase::VideoCapture::GetInstance()->camera()->MaxBacklogSeen();
  result.elapsed_s = std::chrono::duration<double>(end - start).count();
  result.fps = result.elapsed_s > 0 ? static_cast<double>(result.frames) / result.elapsed_s : 0;

  // The camera's callback is removed before the plugins are shut down and unlinked.
  capture->CaptureDestory();
  detect->ReleaseDetector();
  capture->CommonUninit();
  detect->CommonUninit();
  sink->CommonUninit();
  core->UnlinkAll();
  return result;
}
