/*
 * Gives tests a way into the private members of a live pusher engine, so that they can set up a
 * state and look at the result. The accessors and setters act directly on the engine from the
 * calling thread, while the periodic check, bitrate control and resolution step go through RunTask
 * as synchronous tasks. A test can fill the slots, set flags, stop the periodic check and then
 * drive single checks, reading the figures afterwards.
 */
#pragma once
// Test access to the engine's private state.
#include <functional>
#include <memory>

#include "engine/native_live_pusher.h"

namespace engine {

class NativeLivePusherTestPeer {
 public:
  explicit NativeLivePusherTestPeer(NativeLivePusher* engine) : e_(engine) {}

  // The engine's task helper.
  int RunTask(const rtc::Location& location, bool sync, std::function<int()> body) {
    return e_->RunTask(location, sync, std::move(body));
  }
  void SetTaskObserver(std::function<void(const avcore::CoreTask&)> observer) {
    e_->task_observer_ = std::move(observer);
  }
  void UninitAllPlugins() { e_->UninitAllPlugins(); }

  // These return references to the slots themselves, not copies, so an assignment through one
  // changes the engine.
  auto& audio_device() { return e_->audio_device_; }
  auto& audio_process() { return e_->audio_process_; }
  auto& live_player() { return e_->live_player_; }
  auto& audio_encoder() { return e_->audio_encoder_; }
  auto& capture() { return e_->capture_; }
  auto& video_encoder() { return e_->video_encoder_; }
  auto& render() { return e_->render_; }
  auto& canvas() { return e_->canvas_; }
  auto& bolt_pusher() { return e_->bolt_pusher_; }
  auto& custom_video() { return e_->custom_video_; }
  auto& rtmp_pusher() { return e_->rtmp_pusher_; }
  auto& detect() { return e_->detect_; }
  auto& sharpen() { return e_->sharpen_; }

  // Makes every slot with the engine's factory and gives each its
  // CommonInit, as an initialisation would.
  void FillAllSlots() {
    auto& f = e_->factory_;
    auto* h = &e_->micro_core_;
    // Generic because the slots differ in type. CommonInit runs before the plugin is moved into
    // its slot, so this helper puts none there without it. When a factory function returns null,
    // the slot stays as it was.
    auto fill = [this](auto& slot, auto plugin) {
      if (!plugin) return;
      plugin->CommonInit();
      e_->FillSlot(slot, std::move(plugin));
    };
    // Each factory entry is tested before it is called, so a factory that sets only some of them
    // fills just those slots.
    if (f.audio_device) fill(e_->audio_device_, f.audio_device(h, 0));
    if (f.audio_process) fill(e_->audio_process_, f.audio_process(h, 1));
    if (f.live_player) fill(e_->live_player_, f.live_player(h, 2));
    if (f.audio_encoder) fill(e_->audio_encoder_, f.audio_encoder(h, 3));
    if (f.capture) fill(e_->capture_, f.capture(h, 4));
    if (f.video_encoder) fill(e_->video_encoder_, f.video_encoder(h, 5));
    if (f.render) fill(e_->render_, f.render(h, 6));
    if (f.canvas) fill(e_->canvas_, f.canvas(h, 7));
    // The numbers do not follow the order of the lines: this call passes 11 and the next one 9,
    // while 8 and 10 do not occur.
    if (f.bolt_pusher) fill(e_->bolt_pusher_, f.bolt_pusher(h, 11, "peer"));
    if (f.custom_video) fill(e_->custom_video_, f.custom_video(h, 9));
    if (f.rtmp_pusher) fill(e_->rtmp_pusher_, f.rtmp_pusher(h, 12, "peer"));
    if (f.detect) fill(e_->detect_, f.detect(h, 13));
    if (f.sharpen) fill(e_->sharpen_, f.sharpen(h, 14));
  }

  // Sets the flag alone and creates no plugins; a test that also needs filled slots calls
  // FillAllSlots, which in turn leaves this flag as it is.
  void SetInitialised(bool on) { e_->initialised_.store(on); }
  void SetState(int32_t state) { e_->state_.store(state); }
  void SetRestarting(bool on) { e_->restarting_.store(on); }
  bool restarting() const { return e_->restarting_.load(); }
  void SetPaused(bool on) { e_->paused_.store(on); }
  void SetBgmPlaying(bool on) { e_->bgm_playing_.store(on); }
  bool bgm_playing() const { return e_->bgm_playing_.load(); }
  int32_t bgm_channels() const { return e_->bgm_channels_.load(); }
  int32_t bgm_sample_rate() const { return e_->bgm_sample_rate_.load(); }
  bool plugins_released() const { return e_->plugins_released_.load(); }
  const std::shared_ptr<avcore::LivePusherConfig>& config() const { return e_->config_; }
  const std::shared_ptr<BitrateMonitor>& bitrate_monitor() const { return e_->bitrate_monitor_; }
  const std::shared_ptr<avcore::CustomFilter>& custom_filter() const { return e_->custom_filter_; }
  const std::shared_ptr<avcore::CustomDetector>& custom_detector() const {
    return e_->custom_detector_;
  }
  const std::shared_ptr<SnapshotCallback>& snapshot_callback() const {
    return e_->snapshot_callback_;
  }
  const std::shared_ptr<avcore::CrashManager>& crash_manager() const { return e_->crash_manager_; }
  // Writes into the shared config object, so other holders of it see the change. The engine must
  // already have a config.
  void SetAudioFromExternal(bool on) { e_->config_->audioFromExternal = on; }
  // The encoding size, as a resolution change sets it.
  void SetEncodingSize(int32_t width, int32_t height) { e_->SetEncodingSize(width, height); }
  int32_t extern_audio_source_id() const { return e_->extern_audio_source_id_; }
  const std::map<int32_t, int32_t>& frame_view_map() const { return e_->frame_view_map_; }
  void SetFrameView(int32_t plugin_id, int32_t view_id) { e_->frame_view_map_[plugin_id] = view_id; }
  int32_t render_initialised() const { return e_->render_initialised_; }
  int32_t frame_rate_override() const { return e_->frame_rate_override_; }
  void SetPushing(bool on) { e_->pushing_ = on; }
  bool pushing() const { return e_->pushing_; }
  bool paused() const { return e_->paused_.load(); }
  const std::string& push_url() const { return e_->push_url_; }
  void SetPushUrl(const std::string& url) { e_->push_url_ = url; }
  void SetViewSize(int32_t width, int32_t height) {
    e_->view_width_ = width;
    e_->view_height_ = height;
  }
  const std::shared_ptr<avcore::DispatcherLooperId>& periodic_task() const {
    return e_->periodic_task_;
  }
  // Ends the once-a-second check, so that a test drives each check itself;
  // no run of it follows the return.
  void StopPeriodicCheck() {
    // As a synchronous task, the stop takes its turn on the engine queue instead of running beside
    // a check. The stop needs the id, so the reset comes after it; once the id is null, a second
    // call does nothing.
    RunTask(RTC_FROM_HERE_WITH_FUNCTION("StopPeriodicCheck"), true, [this] {
      if (e_->periodic_task_) e_->task_queue_->StopLooperTask(e_->periodic_task_);
      e_->periodic_task_.reset();
      return 0;
    });
  }
  // One periodic check, or one bitrate control, on the engine queue.
  void CheckPerformance() {
    RunTask(RTC_FROM_HERE_WITH_FUNCTION("CheckPerformance"), true, [this] {
      e_->CheckPerformance();
      return 0;
    });
  }
  void BitrateControl() {
    RunTask(RTC_FROM_HERE_WITH_FUNCTION("BitrateControl"), true, [this] {
      e_->BitrateControl();
      return 0;
    });
  }
  void AutoChangeResolution(int32_t step) {
    RunTask(RTC_FROM_HERE_WITH_FUNCTION("AutoChangeResolution"), true, [this, step] {
      e_->AutoChangeResolution(step);
      return 0;
    });
  }
  // The index is used without a check, so it must lie within the array; plugin_stat expects the
  // same of both its indices.
  int32_t performance_figure(int figure) const { return e_->performance_figures_[figure].load(); }
  int64_t plugin_stat(int id, int stat) const { return e_->plugin_stats_[id][stat].load(); }
  bool frame_rate_lowered() const { return e_->frame_rate_lowered_; }
  void SetExternVideoInfo(std::shared_ptr<avcore::ExternVideoPacketInfo> info) {
    // The callback sets statistics alone and leaves the other fields of the record untouched.
    e_->screen_push_.Update([&info](NativeLivePusher::ScreenPush& r) { r.statistics = info; });
  }
  // Makes the RTMP (false) or real-time (true) plugin the running push's.
  void SetActivePublisher(bool real_time) { e_->SetActivePublisher(real_time); }
  // Returns an owning pointer, so the plugin stays alive for the caller even if the active one
  // changes meanwhile.
  std::shared_ptr<avcore::RtmpPusherPluginInterface> active_rtmp() const {
    return e_->active_rtmp_.Get();
  }
  std::shared_ptr<avcore::BoltPusherPluginInterface> active_bolt() const {
    return e_->active_bolt_.Get();
  }

 private:
  // Borrowed, not owned: the engine must outlive this peer and the references obtained through it.
  NativeLivePusher* e_;
};

}  // namespace engine
