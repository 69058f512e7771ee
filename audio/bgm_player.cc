/*
 * Drives background music through one of two adapters and carries the player's callbacks back to
 * the live plugin. Control goes down from the IBGMPlayer methods to the wrapped player; events and
 * PCM come up through a callback object, which fetches the listener from its PlayerCallbackLink,
 * to BGMPlayerListener, which posts an event or hands over the samples. The listener's mutex is
 * held for the whole call into the plugin, and teardown relies on this when an adapter's
 * destructor cuts the link and detaches the listener.
 */
#include "audio/bgm_player.h"

#include <utility>

#include "audio/live_player_plugin.h"
#include "foundation/pusher_event_code.h"
#include "foundation/rtc_base/logging.h"
#include "platform/asset_reader/asset_reader.h"

namespace avcore {
namespace {

// The level is tested first, so arguments such as the redacted URL are not computed when the
// severity is off.
#define BGM_LOG(sev, tag, ...)                                     \
  do {                                                             \
    if (rtc::LogMessage::Loggable(rtc::sev)) {                     \
      ::LogPrintf(rtc::sev, tag, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                              \
  } while (0)

constexpr char kListenerTag[] = "BGMPlayerListener";
constexpr char kInternalTag[] = "ZenoLiveiOSInternalPlayerBGMPlayer";
constexpr char kExternalTag[] = "ZenoLiveiOSCorvanPlayerBGMPlayer";

}  // namespace

// Listener.

void BGMPlayerListener::Post(uint64_t event, uint32_t param0, uint32_t param1) {
  // Expects mutex_ to be held and player_service_ to be non-null; it takes no lock itself because
  // the callers already hold this non-recursive mutex.
  player_service_->PostEvent(event, param0, param1);
}

void BGMPlayerListener::OnProgress(int64_t position, int64_t duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (player_service_ == nullptr) {
    BGM_LOG(LS_ERROR, kListenerTag, "onError player_service_ is null");
    return;
  }
  // Event parameters are 32 bits wide, so only the low half of each value gets through; 4294967295
  // is the largest that arrives unchanged.
  Post(kBgmProgress, static_cast<uint32_t>(position), static_cast<uint32_t>(duration));
}

void BGMPlayerListener::OnStatusChanged(int64_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (player_service_ == nullptr) {
    BGM_LOG(LS_ERROR, kListenerTag, "onError player_service_ is null");
    return;
  }
  switch (state) {
    case 3: Post(kBgmStarted, 0, 0); break;
    case 4: Post(kBgmPaused, 0, 0); break;
    case 5: Post(kBgmStopped, 0, 0); break;
    case 6: Post(kBgmCompleted, 0, 0); break;
    default:
      // Nothing the application could use: logged only.
      BGM_LOG(LS_DEBUG, kListenerTag, "onError onStatusChanged unhandled state:%d",
              static_cast<int>(state));
      break;
  }
}

// The application gets the same kBgmFileOpenFailed event for any error. The code is dropped, and
// message and extra go to the log alone.
void BGMPlayerListener::OnError(int64_t code, const std::string& message,
                                const std::string& extra) {
  (void)code;
  std::lock_guard<std::mutex> lock(mutex_);
  if (player_service_ == nullptr) {
    BGM_LOG(LS_ERROR, kListenerTag, "onError player_service_ is null");
    return;
  }
  BGM_LOG(LS_ERROR, kListenerTag, "onError msg=%s, extra=%s", message.c_str(), extra.c_str());
  Post(kBgmFileOpenFailed, 0, 0);
}

int BGMPlayerListener::OnPcmFrame(const uint8_t* data, int32_t format,
                                  int32_t samples_per_channel, int32_t channels,
                                  int32_t sample_rate, int32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After Detach the block is refused with 0, which onRenderingFrame turns into false.
  if (player_service_ == nullptr) return 0;
  return BGMPlayerAudioData(data, format, samples_per_channel, channels, sample_rate, bytes,
                            player_service_);
}

void BGMPlayerListener::Detach() {
  // Must not be reached from within a plugin call made by this listener on the same thread: mutex_
  // is held there and is not recursive, so it would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  player_service_ = nullptr;
}

std::shared_ptr<IBGMPlayer> CreateBGMPlayer(LivePlayerPlugin* plugin, bool external,
                                            int32_t sample_rate, int32_t channels) {
  auto listener = std::make_shared<BGMPlayerListener>(plugin);
  if (external) {
    // make_shared on the concrete class stores how to destroy it, so releasing the last IBGMPlayer
    // pointer runs the adapter's own destructor although ~IBGMPlayer is not virtual.
    return std::make_shared<ZenoLiveiOSCorvanPlayerBGMPlayer>(std::move(listener), sample_rate,
                                                              channels);
  }
  return std::make_shared<ZenoLiveiOSInternalPlayerBGMPlayer>(std::move(listener), sample_rate,
                                                              channels);
}

// Callback link.

void PlayerCallbackLink::setSource(std::shared_ptr<BGMPlayerListener> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

std::shared_ptr<BGMPlayerListener> PlayerCallbackLink::listener() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the listener stays alive through the caller's use of it even if
  // setSource(nullptr) runs meanwhile. The link's mutex is already free when the listener takes
  // its own.
  return listener_;
}

// Lowers the flag only; listener() still hands out the source. Of the callbacks, onRenderingFrame
// and onPlayerStatusChanged test the flag, while the others stop when the source is cleared.
void PlayerCallbackLink::stop() { enabled_.store(false); }

// Built-in player callback.

InternalPlayerCallback::InternalPlayerCallback() {
  BGM_LOG(LS_DEBUG, kInternalTag, "PlayerCallback init");
}

InternalPlayerCallback::~InternalPlayerCallback() {
  BGM_LOG(LS_DEBUG, kInternalTag, "PlayerCallback dealloc");
}

void InternalPlayerCallback::onPcmFrame(const uint8_t* data, int32_t size, int32_t sample_rate,
                                        int32_t channels) {
  // Guards the division below, which turns bytes into samples per channel at two bytes a sample:
  // 1764 bytes of stereo give 1764 / 4 = 441.
  if (channels <= 0) return;
  if (auto l = listener()) l->OnPcmFrame(data, 1, size / (2 * channels), channels, sample_rate, size);
}

void InternalPlayerCallback::onPlayStateChange(int64_t state) {
  if (auto l = listener()) l->OnStatusChanged(state);
}

void InternalPlayerCallback::onPlayProgress(int64_t position_ms, int64_t duration_ms) {
  if (auto l = listener()) l->OnProgress(position_ms, duration_ms);
}

void InternalPlayerCallback::onPlayError(int64_t code, const std::string& message) {
  if (auto l = listener()) l->OnError(code, message, std::string());
}

// External player callback.

CorvanPlayerCallback::CorvanPlayerCallback() {
  BGM_LOG(LS_DEBUG, kExternalTag, "PlayerCallback init");
}

CorvanPlayerCallback::~CorvanPlayerCallback() {
  BGM_LOG(LS_DEBUG, kExternalTag, "PlayerCallback dealloc");
}

bool CorvanPlayerCallback::onRenderingFrame(const ExternalRenderedFrame& frame) {
  // Takes only frames of type 2 whose samples lie in one line, since just plane 0 is passed on.
  // The result is true only if the plugin's audio call returned nonzero.
  if (frame.frameType != 2) return false;
  auto l = listener();
  if (!l) return false;
  if (frame.audio_data_lineNum != 1) return false;
  if (frame.audio_data == nullptr || !enabled()) return false;
  const uint8_t* plane = frame.audio_data[0];
  if (plane == nullptr) return false;
  return l->OnPcmFrame(plane, frame.audio_format, frame.audio_nb_samples, frame.audio_channels,
                       frame.audio_sample_rate, frame.audio_data_lineSize) != 0;
}

void CorvanPlayerCallback::onPlayerStatusChanged(ExternalPlayer*, int32_t, int32_t new_status) {
  // Only 3 to 6 have an event in OnStatusChanged; other framework states are dropped here and do
  // not reach its log line. onPlayStateChange below passes states unfiltered.
  if (new_status < 3 || new_status > 6 || !enabled()) return;
  if (auto l = listener()) l->OnStatusChanged(new_status);
}

void CorvanPlayerCallback::onCurrentPositionUpdate(ExternalPlayer* player, int64_t position) {
  auto l = listener();
  if (!l) return;
  l->OnProgress(position, player != nullptr ? player->duration() : 0);
}

void CorvanPlayerCallback::onError(ExternalPlayer*, const ExternalPlayerError* error) {
  auto l = listener();
  if (!l) return;
  if (error == nullptr) {
    l->OnError(0, std::string(), std::string());
    return;
  }
  l->OnError(error->code, error->message, error->requestId);
}

void CorvanPlayerCallback::onPlayStateChange(int64_t state) {
  if (auto l = listener()) l->OnStatusChanged(state);
}

void CorvanPlayerCallback::onPlayProgress(int64_t position_ms, int64_t duration_ms) {
  if (auto l = listener()) l->OnProgress(position_ms, duration_ms);
}

void CorvanPlayerCallback::onPlayError(int64_t code, const std::string& message) {
  if (auto l = listener()) l->OnError(code, message, std::string());
}

// Built-in adapter.

ZenoLiveiOSInternalPlayerBGMPlayer::ZenoLiveiOSInternalPlayerBGMPlayer(
    std::shared_ptr<BGMPlayerListener> listener, int32_t sample_rate, int32_t channels)
    : listener_(std::move(listener)),
      sample_rate_(static_cast<uint32_t>(sample_rate)),
      channels_(static_cast<uint32_t>(channels)),
      player_(AudioMusicPlayer::Create()),
      callback_(std::make_shared<InternalPlayerCallback>()) {
  // The source is set before the delegate, so that a callback arriving as soon as the player knows
  // the delegate finds a listener.
  callback_->setSource(listener_);
  player_->setDelegate(callback_);
}

ZenoLiveiOSInternalPlayerBGMPlayer::~ZenoLiveiOSInternalPlayerBGMPlayer() {
  callback_->stop();
  // The player is shut down while the link still has its source, so a callback made during
  // uninitPlay can still reach the plugin. The plugin must therefore outlive this destructor.
  player_->uninitPlay();
  callback_->setSource(nullptr);
  // Waits for a callback in flight, then none reaches the plugin.
  listener_->Detach();
}

void ZenoLiveiOSInternalPlayerBGMPlayer::SetUrlSource(const std::string& url) {
  BGM_LOG(LS_DEBUG, kInternalTag, "setUrlSource %s", plat::RedactUrl(url).c_str());
  player_->setUrl(url);
}

void ZenoLiveiOSInternalPlayerBGMPlayer::Prepare() {
  player_->startPlay(static_cast<int32_t>(sample_rate_), static_cast<int32_t>(channels_));
}

void ZenoLiveiOSInternalPlayerBGMPlayer::Start() {
  player_->startPlay(static_cast<int32_t>(sample_rate_), static_cast<int32_t>(channels_));
}

void ZenoLiveiOSInternalPlayerBGMPlayer::Pause() { player_->pausePlay(); }
void ZenoLiveiOSInternalPlayerBGMPlayer::Resume() { player_->resumePlay(); }
void ZenoLiveiOSInternalPlayerBGMPlayer::Stop() { player_->stopPlay(); }
void ZenoLiveiOSInternalPlayerBGMPlayer::SetLoop(bool loop) { player_->setLoop(loop); }

void ZenoLiveiOSInternalPlayerBGMPlayer::NeedMorePlayData(int32_t channels, int32_t sample_rate,
                                                          int32_t bytes) {
  player_->NeedMorePlayData(channels, sample_rate, bytes);
}

// External adapter.

ZenoLiveiOSCorvanPlayerBGMPlayer::ZenoLiveiOSCorvanPlayerBGMPlayer(
    std::shared_ptr<BGMPlayerListener> listener, int32_t sample_rate, int32_t channels)
    : listener_(std::move(listener)),
      sample_rate_(static_cast<uint32_t>(sample_rate)),
      channels_(static_cast<uint32_t>(channels)),
      callback_(std::make_shared<CorvanPlayerCallback>()) {
  callback_->setSource(listener_);
  auto& registry = ExternalPlayerRegistry::Instance();
  auto make_player = registry.FindPlayer(kPlayerClass);
  if (make_player) {
    // Global settings are touched only once a player class has been found. Frames are asked for as
    // 16-bit stereo at 44100 Hz; the constructor's rate and channel count serve the fallback
    // player alone.
    if (auto settings = registry.FindGlobalSettings(kGlobalSettingsClass)) {
      settings->setAudioSessionDelegate(callback_);
      settings->forceAudioRenderingFormat(true, "s16", 2, 44100);
    }
    player_ = make_player();
  }
  // Exactly one of player_ and fallback_ is set from here on, also when make_player() yields null.
  // SetLoop relies on this and uses fallback_ without a test.
  if (player_) {
    player_->setDelegate(callback_);
    player_->setRenderingDelegate(callback_);
  } else {
    fallback_ = AudioMusicPlayer::Create();
    fallback_->setDelegate(callback_);
  }
}

ZenoLiveiOSCorvanPlayerBGMPlayer::~ZenoLiveiOSCorvanPlayerBGMPlayer() {
  // Here the listener is detached before the fallback player is shut down, the reverse of the
  // built-in adapter, so whatever uninitPlay reports no longer reaches the plugin.
  callback_->stop();
  callback_->setSource(nullptr);
  listener_->Detach();
  if (fallback_) fallback_->uninitPlay();
}

void ZenoLiveiOSCorvanPlayerBGMPlayer::SetAutoPlay(bool autoplay) {
  if (player_) player_->setAutoPlay(autoplay);
}

void ZenoLiveiOSCorvanPlayerBGMPlayer::SetLoop(bool loop) {
  if (player_) {
    player_->setLoop(loop);
  } else {
    fallback_->setLoop(loop);
  }
}

void ZenoLiveiOSCorvanPlayerBGMPlayer::SetUrlSource(const std::string& url) {
  BGM_LOG(LS_DEBUG, kExternalTag, "setUrlSource %s", plat::RedactUrl(url).c_str());
  auto make_source = ExternalPlayerRegistry::Instance().FindUrlSource(kUrlSourceClass);
  if (make_source && player_) {
    std::shared_ptr<ExternalUrlSource> source;
    if (auto maker = make_source()) source = maker->urlWithString(url);
    player_->setUrlSource(source);
  } else if (fallback_) {
    fallback_->setUrl(url);
  }
}

void ZenoLiveiOSCorvanPlayerBGMPlayer::Prepare() {
  if (player_ && player_->prepare()) {
    player_->setMuted(true);
  } else if (fallback_) {
    fallback_->startPlay(static_cast<int32_t>(sample_rate_), static_cast<int32_t>(channels_));
  }
}

void ZenoLiveiOSCorvanPlayerBGMPlayer::Start() {
  // A false return from the framework player is final: fallback_ is null whenever player_ is set,
  // so the call ends without effect. Pause, Resume and Stop follow the same pattern.
  if (player_ && player_->start()) return;
  if (fallback_) {
    fallback_->startPlay(static_cast<int32_t>(sample_rate_), static_cast<int32_t>(channels_));
  }
}

void ZenoLiveiOSCorvanPlayerBGMPlayer::Pause() {
  if (player_ && player_->pause()) return;
  if (fallback_) fallback_->pausePlay();
}

void ZenoLiveiOSCorvanPlayerBGMPlayer::Resume() {
  // The framework player resumes through start(), the same call that begins playback.
  if (player_ && player_->start()) return;
  if (fallback_) fallback_->resumePlay();
}

void ZenoLiveiOSCorvanPlayerBGMPlayer::Stop() {
  if (player_ && player_->stop()) return;
  if (fallback_) fallback_->stopPlay();
}

}  // namespace avcore
