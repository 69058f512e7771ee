/*
 * Drives a background music player through its states and forwards its PCM to the linked plugin.
 * Control requests run as synchronous tasks on the plugin queue, and that is where the state
 * changes. Audio flows the other way: BGMPlayerAudioData hands a block to AudioData on the
 * player's thread, which copies it into a frame and sends it over the current link without posting
 * to the queue. The two sides share atomics and a link slot guarded by link_mutex_. Start makes a
 * missing player itself, so InitPlay is optional; Pause needs a started player and Resume a paused
 * one.
 */
#include "audio/live_player_plugin.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "audio/bgm_player.h"
#include "foundation/consume_guard.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/micro_core.h"
#include "foundation/pusher_event_code.h"
#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/logging.h"
#include "platform/asset_reader/asset_reader.h"

namespace avcore {
namespace {

constexpr char kTag[] = "LivePlayerPlugin";

// The severity test comes first, so arguments such as the RedactUrl call in Start are evaluated
// only when the message is loggable. The do/while keeps the macro a single statement inside an
// unbraced if.
#define LPP_LOG(sev, ...)                                           \
  do {                                                              \
    if (rtc::LogMessage::Loggable(rtc::sev)) {                      \
      ::LogPrintf(rtc::sev, kTag, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                               \
  } while (0)

constexpr int32_t kWrongState = static_cast<int32_t>(kPushWrongState);

// Of the stored states only kStarted (3) and kPaused (5) pass. kCreated (1) and kStopped (7) fall
// outside, so Stop refuses them and LoopReq leaves the player alone.
bool InStartedRange(uint32_t state) { return state >= 2 && state <= 6; }

}  // namespace

LivePlayerPlugin::LivePlayerPlugin(MicroCoreHandler* owner, uint32_t id)
    : LivePlayerPluginInterface(owner, id, kLivePlayerPluginName.name, kLivePlayerPluginName.tag,
                                nullptr, SerialTaskQueue::kOwnThread) {
  ExchangeBgmSourceId(kNoMusicSource);
}

LivePlayerPlugin::~LivePlayerPlugin() {
  std::shared_ptr<IBGMPlayer> player;
  {
    std::lock_guard<std::mutex> lock(player_mutex_);
    player = std::move(player_);
  }
  // Dropping the adapter detaches its listener: no callback reaches this
  // object afterwards.
  player.reset();
}

template <class F>
int32_t LivePlayerPlugin::OnQueue(const char* function, const char* place, F&& body) {
  int32_t result = kWrongState;  // when the queue no longer runs
  // The lambda writes to a local by reference, so this call has to wait for the task; a plain post
  // would write into a stack frame that is already gone.
  GetTaskQueue()->InvokeInternal(rtc::Location(function, place), [&] { result = body(); });
  return result;
}

std::shared_ptr<IBGMPlayer> LivePlayerPlugin::player() const {
  std::lock_guard<std::mutex> lock(player_mutex_);
  return player_;
}

void LivePlayerPlugin::MakePlayer(bool external, int32_t sample_rate, int32_t channels) {
  auto player = CreateBGMPlayer(this, external, sample_rate, channels);
  std::shared_ptr<IBGMPlayer> old;
  {
    std::lock_guard<std::mutex> lock(player_mutex_);
    // The replaced player moves into a variable that outlives the lock, so its teardown never runs
    // with player_mutex_ held.
    old = std::exchange(player_, std::move(player));
  }
  state_.store(kCreated);
}

void LivePlayerPlugin::PostEvent(uint64_t event, uint32_t param0, uint32_t param1) {
  if (owner() == nullptr) return;
  owner()->SendExternMsg(
      std::make_shared<ExEventMsg>(event, param0, param1, 0, 0, 0, 0, std::string(), std::string()));
}

void LivePlayerPlugin::NeedMorePlayData(int32_t channels, int32_t sample_rate, int32_t bytes) {
  OnQueue("NeedMorePlayData", "live_player_plugin.cc:88", [&] {
    // Tasks read player_ without the mutex because InitPlay, Start and UnInitPlay replace it on
    // this same queue; the lock serves player(), which may run on other threads.
    if (player_) player_->NeedMorePlayData(channels, sample_rate, bytes);
    return 0;
  });
}

int32_t LivePlayerPlugin::InitPlay(bool external_player, int32_t sample_rate, int32_t channels) {
  return OnQueue("InitPlay", "live_player_plugin.cc:96", [&] {
    LPP_LOG(LS_INFO, "InitPlay");
    // A repeated call succeeds but keeps the existing player, so a new sample rate or channel
    // count has no effect until UnInitPlay.
    if (state_.load() != kNoPlayer && player_) return 0;
    MakePlayer(external_player, sample_rate, channels);
    return 0;
  });
}

int32_t LivePlayerPlugin::Start(const std::string& path, bool external_player,
                                int32_t sample_rate, int32_t channels) {
  return OnQueue("Start", "live_player_plugin.cc:106", [&]() -> int32_t {
    LPP_LOG(LS_INFO, "PlayerStart");
    const uint32_t state = state_.load();
    if (state == kStarted) return kWrongState;
    // A paused player continues its old source, and the path passed here is ignored. ResumeOnQueue
    // is called directly because this task already runs on the queue.
    if (state == kPaused && player_) return ResumeOnQueue();
    if (state == kNoPlayer || !player_) MakePlayer(external_player, sample_rate, channels);
    // The check follows MakePlayer, so a first Start with a three-character path returns -1 yet
    // leaves a player in kCreated.
    if (path.size() < 4) {
      LPP_LOG(LS_ERROR, "PlayerStart url illegal %s", plat::RedactUrl(path).c_str());
      return -1;
    }
    // Applies the flag LoopReq may have stored while there was no player to receive it.
    player_->SetLoop(loop_.load());
    player_->SetAutoPlay(true);
    player_->SetUrlSource(path);
    player_->Prepare();
    // Each fresh start turns output back on, even if a message disabled it earlier; resuming from
    // pause leaves the flag as it was.
    output_enabled_.store(true);
    state_.store(kStarted);
    return 0;
  });
}

int32_t LivePlayerPlugin::Stop() {
  return OnQueue("Stop", "live_player_plugin.cc:127", [&]() -> int32_t {
    LPP_LOG(LS_INFO, "PlayerStop");
    if (!InStartedRange(state_.load()) || !player_) return kWrongState;
    player_->Stop();
    // The player is kept, so a later Start reuses it with a new source.
    state_.store(kStopped);
    return 0;
  });
}

int32_t LivePlayerPlugin::UnInitPlay() {
  return OnQueue("UnInitPlay", "live_player_plugin.cc:137", [&]() -> int32_t {
    LPP_LOG(LS_INFO, "PlayerUninit");
    if (state_.load() == kNoPlayer) return kWrongState;
    if (player_) {
      player_->Release();
      if (state_.load() != kStopped) player_->Stop();
      std::shared_ptr<IBGMPlayer> old;
      // Declared after old, the lock is destroyed first, so the mutex is free when old gives up
      // its reference.
      std::lock_guard<std::mutex> lock(player_mutex_);
      old = std::move(player_);
      player_.reset();
    }
    state_.store(kNoPlayer);
    return 0;
  });
}

int32_t LivePlayerPlugin::Pause() {
  return OnQueue("Pause", "live_player_plugin.cc:153", [&]() -> int32_t {
    LPP_LOG(LS_INFO, "PlayerPause");
    // Only playing music pauses: a later Start must find a prepared source.
    if (state_.load() != kStarted || !player_) return kWrongState;
    player_->Pause();
    PostEvent(kBgmPaused, 0, 0);
    state_.store(kPaused);
    return 0;
  });
}

int32_t LivePlayerPlugin::Resume() {
  return OnQueue("Resume", "live_player_plugin.cc:165", [&] { return ResumeOnQueue(); });
}

int32_t LivePlayerPlugin::ResumeOnQueue() {
  LPP_LOG(LS_INFO, "PlayerResume");
  // Only paused music resumes: from any other state "started" would claim
  // music that is not playing and refuse the next Start.
  if (state_.load() != kPaused || !player_) return kWrongState;
  player_->Resume();
  PostEvent(kBgmResumed, 0, 0);
  state_.store(kStarted);
  return 0;
}

int32_t LivePlayerPlugin::LoopReq(bool loop) {
  return OnQueue("LoopReq", "live_player_plugin.cc:181", [&] {
    loop_.store(loop);
    LPP_LOG(LS_INFO, "PlayerLoop");
    if (InStartedRange(state_.load()) && player_) player_->SetLoop(loop);
    return 0;
  });
}

int LivePlayerPlugin::AudioData(const uint8_t* data, int32_t format, int32_t samples_per_channel,
                                int32_t channels, int32_t sample_rate, int32_t bytes) {
  (void)format;
  std::shared_ptr<TaskQueueMonitor> monitor = GetTaskQueue()->monitor();
  if (monitor) monitor->IncPosted(kMonitorAudio);
  ConsumeGuard guard(
      [monitor](ConsumeState state) {
        if (monitor) monitor->IncIndexed(kMonitorAudio, state);
      },
      kConsumeStateRejected);
  // Zero means output is off. Later exits return 1 even when the block is dropped, because the
  // result reports the flag and not delivery.
  if (!output_enabled_.load()) return 0;
  guard.set_state(kConsumeStateNormal);
  if (data == nullptr || bytes <= 0 || channels <= 0 || samples_per_channel <= 0) return 1;
  std::shared_ptr<PluginLinkInfo> link;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    // Flag and link change under one mutex, so a block never sees the flag without its link. After
    // an unlink the next block caches null and is dropped.
    if (link_changed_.exchange(false)) cached_link_ = link_;
    link = cached_link_;
  }
  // The frame gets its own buffer, so it does not depend on data once this call returns.
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
  if (copy == nullptr) return 1;
  std::memcpy(copy, data, static_cast<size_t>(bytes));
  auto frame = std::make_shared<avbase::AudioFrame>(
      copy, static_cast<uint32_t>(bytes), 1, static_cast<uint32_t>(channels),
      static_cast<uint32_t>(sample_rate), static_cast<uint32_t>(samples_per_channel),
      bgm_source_id(), 0, 0, 0);
  auto item = std::make_shared<lynx::LYNXAudioFrame>(std::move(frame));
  item->source_ = id();
  // Without a link the frame is dropped.
  if (link) link->SendData(std::move(item));
  guard.Fire();
  return 1;
}

int BGMPlayerAudioData(const uint8_t* data, int32_t format, int32_t samples_per_channel,
                       int32_t channels, int32_t sample_rate, int32_t bytes,
                       LivePlayerPlugin* plugin) {
  LPP_LOG(LS_VERBOSE,
          "BGMPlayerAudioData: data 0x%x, format %d, sampleCount %d, channels %d, sampleRate %d "
          "dataSize %d",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), format, samples_per_channel,
          channels, sample_rate, bytes);
  if (plugin == nullptr) return 0;
  return plugin->AudioData(data, format, samples_per_channel, channels, sample_rate, bytes);
}

// Music enters through AudioData, not through the plugin chain, so there is nothing to process
// here.
int LivePlayerPlugin::DataProcess(std::shared_ptr<PluginData>, std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int LivePlayerPlugin::PluginMsgProcess(std::shared_ptr<PluginMsg> msg) {
  LPP_LOG(LS_DEBUG, "plugin a msg process");
  if (!msg || msg->type != kMsgOutputDisable) return 0;
  // The cast guards against another message class using type 17; such a message leaves the flag
  // unchanged. A disable value of 1 stores false, and AudioData then returns 0.
  if (auto output = std::dynamic_pointer_cast<LivePlayerOutputMsg>(msg)) {
    output_enabled_.store(output->disable == 0);
  }
  return 0;
}

int LivePlayerPlugin::OnSourceLink(std::shared_ptr<PluginLinkInfo> link) {
  LPP_LOG(LS_DEBUG, "plugin a link process");
  if (link) {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link_ = std::move(link);
    // Set while the lock is still held, so the player thread swaps its cached link on the next
    // block it sends.
    link_changed_.store(true);
  }
  return 0;
}

int LivePlayerPlugin::OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) {
  LPP_LOG(LS_DEBUG, "plugin a unlink process");
  if (link) {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link_.reset();
    link_changed_.store(true);
  }
  return 0;
}

}  // namespace avcore
