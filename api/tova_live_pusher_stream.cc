// External stream input, mixing and sample buffers of the pusher.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "api/diagnostics_services.h"
#include "api/pusher_for_call.h"
#include "api/tova_live_pusher.h"
#include "foundation/picture_ledger.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/utils/url_mask.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"
#include "platform/pixel_buffer/sample_buffer.h"
#include "platform/thread/thread.h"

// Feeds an application's pictures and sound to a native engine, from setup through push start and
// stop to teardown. Inputs fetch the engine through currentEngine() and drop the data when there
// is none; raw bytes are copied before being handed over, while sample-buffer pictures go as
// retained references. The last sample buffer and two clocks, guarded by _sampleLock, let a 50 ms
// timer resend a picture when the source pauses. Engine calls are made with _sampleLock released.
// A pusher must be initialised before it is started, and teardown empties _nativePusher first so
// that later inputs find no engine.
#define PUSHER_LOG(...) LogPrintf(rtc::LS_DEBUG, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)
#define PUSHER_ERROR(...) \
  LogPrintf(rtc::LS_ERROR, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)

namespace {

// Both the timer's period and the amount frameRepeatTick adds to mCurrentPts per tick. The two
// must stay equal, or the repeat clock would run faster or slower than real time.
constexpr int64_t kFrameRepeatIntervalMs = 50;
// Two ticks' worth of silence: a source that delivers a picture at least every 100 ms of its own
// time gives the timer nothing to repeat.
constexpr int64_t kFrameRepeatAfterMs = 100;

// A malloc'ed copy of `size` bytes for the engine; null when there is
// nothing to copy.
void* CopyForEngine(const void* data, size_t size) {
  if (!data || size == 0) return nullptr;
  // A failed allocation also gives null, so callers check the result before handing it on. Nothing
  // in the input methods frees a copy once it has been passed to the engine.
  void* copy = std::malloc(size);
  if (copy) std::memcpy(copy, data, size);
  return copy;
}

// The engine's deleter keeps the deletion off the engine's event thread.
void ReleaseEngine(std::shared_ptr<api::LivePusherEngine>& engine) { engine.reset(); }

// Engine rotation of a screen picture by the configured orientation.
int SampleRotation(int64_t orientation) {
  // The two turned orientations, 1 and 2, are the same ones for which sendVideoSampleBuffer swaps
  // width and height. Change both places together, or pictures will be turned without the output
  // size following.
  if (orientation == 1) return -90;
  if (orientation == 2) return 90;
  return 0;
}

}  // namespace

// Builds the shared owner first, because the report view and the engine callback are given the raw
// pointer and startStreaming later relies on weak_from_this(). DeletePusher replaces plain delete
// as the deleter. The result is null whenever initStreaming refuses.
std::shared_ptr<TovaLivePusher> TovaLivePusher::initWithStreamingConfig(
    std::shared_ptr<TovaLivePushConfig> config) {
  std::shared_ptr<TovaLivePusher> self(new TovaLivePusher(), &api::DeletePusher);
  api::RegisterPusher(self);
  self->_reportView = std::make_shared<ReportView>(self.get());
  self->_mLastVideoRotation = 0;
  return initStreaming(std::move(self), std::move(config));
}

// Takes ownership of the new pusher and gives it back only if every step succeeds. A failed check,
// an engine error or a standard exception returns null, and the reference held here is then
// dropped.
std::shared_ptr<TovaLivePusher> TovaLivePusher::initStreaming(
    std::shared_ptr<TovaLivePusher> self, std::shared_ptr<TovaLivePushConfig> config) {
  try {
    PUSHER_LOG("RPK initWithStreamingConfig start");
    if (!self->_statusMonitor) self->_statusMonitor = std::make_shared<TovaPusherStatusCheck>();
    if (!self->_statusMonitor->checkPusherCanInit()) return nullptr;
    // Only a configuration supplied by the caller is checked. A null one skips the check and is
    // replaced below by a default with the external main stream switched on.
    if (config && !self->_statusMonitor->checkConfigValueLegitimate(*config)) {
      self->addDebugLog("Pusher Init Param Error");
      PUSHER_ERROR("Pusher Init Param Error");
      return nullptr;
    }
    if (!config) {
      config = std::make_shared<TovaLivePushConfig>();
      config->setExternMainStream(true);
    }
    // Applied to the object the caller passed in, not to a private copy, and _config then shares
    // that same object.
    config->setAudioEncoderProfile(2);
    self->_config = config;

    // Deleting the engine joins its threads: never on its own event thread.
    std::shared_ptr<api::LivePusherEngine> engine(
        api::CreateLivePusherEngine().release(), [](api::LivePusherEngine* e) {
          // The deleter runs on whichever thread drops the last reference. Each input method holds
          // one for the length of its call, so that thread can be any caller's, or the engine's
          // own; in the latter case the deletion moves to the global queue.
          if (plat::CurrentThreadName() == "live_pusher_tid") {
            plat::DispatchQueue::Global()->Async([e] { delete e; });
          } else {
            delete e;
          }
        });
    avcore::LivePusherConfig record = self->transTovaLivePushConfigToNativeLivePusherConfig(*config);
    // The external formats are written over the converted record, so they have to follow the
    // conversion and precede InitStream, which receives the record.
    record.videoFormat = static_cast<int32_t>(config->externVideoFormat());
    record.audioFormat = static_cast<int32_t>(config->externAudioFormat());
    const int init = engine->InitStream(record, &api::NativeLivePusherEventCallback,
                                      api::CallContext(self.get()));
    // _nativePusher has not been set at this point, so the local reference is the only one to let
    // go. The callback context is reset before that, because it refers to a pusher that is about
    // to be dropped.
    if (init != 0) {
      PUSHER_ERROR("Pusher Init Engine Error:%d", init);
      engine->ResetEventNotifyContext();
      ReleaseEngine(engine);
      return nullptr;
    }
    {
      // The engine is published only after InitStream has succeeded, so other threads cannot pick
      // up one that is half set up.
      std::lock_guard<std::mutex> lock(self->_engineLock);
      self->_nativePusher = engine;
    }

    self->setPerformanceInfo(std::make_shared<TovaLivePushStatsInfo>());
    self->startReachableNetwork();
    self->checkCurrentNetwork();
    {
      auto display = TovaLiveGLDisplayView::initWithVideoWidth(config->getPushResolution().width);
      std::lock_guard<std::mutex> lock(self->_engineLock);
      self->_displayView = display;
    }
    self->setDefaultValues();
    self->addNotifications();
    self->pusherTypeChangedWithStatus(TovaPusherStatusInitialized);
    PUSHER_LOG("TovaLivePusher Init");
    self->startUpdateDebugInfo();
    self->addDebugLog("Pusher Init, Version:%s", getSDKVersion().c_str());
    {
      // Clears the repeat state for the first push. A handle of -1 means that no mixed microphone
      // stream has been opened; sendAudioSampleBuffer opens it when the first type 3 buffer
      // arrives.
      std::lock_guard<std::mutex> l(self->_sampleLock);
      self->mLastSampleBuffer.reset();
      self->mCurrentPts = 0;
      self->mLastSamplePts = 0;
      self->mMicAudioHandle = -1;
    }
    self->_reportView->attach();
    PUSHER_LOG("RPK initWithStreamingConfig end");
  } catch (const std::exception& e) {
    PUSHER_ERROR("Pusher Init Exception:%s", e.what());
    return nullptr;
  }
  return self;
}

// Push start and stop.

void TovaLivePusher::startStreaming(const std::string& url) {
  // The URL's key grants publishing: the log gets the masked form.
  PUSHER_LOG("RPK intput startStreaming %s", MaskUrlForLog(url).c_str());
  if (_isScreenPush) {
    publishVideoFrameInfo();
    _isCheckSizeForScreen = false;
    if (auto engine = currentEngine()) engine->SetIosScreenPusherFlag();
  }
  _startPushReportResult = false;
  if (const std::shared_ptr<api::LivePusherEngine> engine = currentEngine()) {
    const int result = engine->StartPushStream(url.c_str());
    setCurrentUrl(url);
    // The URL is stored whatever the result was, and before the report is made. Only a result of
    // -5 goes unreported; other failures are reported in the same way as a success.
    if (result != -5) report("startPush");
  }
  std::lock_guard<std::mutex> l(_sampleLock);
  // One repeat timer at a time: starting again without a stop still reaches the engine above but
  // keeps the running timer and its clock.
  if (_streamingTimer) return;
  // A new timer's clock is 0 until it has started.
  mCurrentPts = 0;
  std::shared_ptr<plat::TimerSource> timer =
      plat::TimerSource::Create(plat::DispatchQueue::Global());
  // A weak reference keeps the timer from holding the pusher alive, which would otherwise form a
  // cycle through _streamingTimer. The raw timer pointer is only compared, never dereferenced.
  std::weak_ptr<TovaLivePusher> weak = weak_from_this();
  plat::TimerSource* raw = timer.get();
  timer->SetEventHandler([weak, raw] {
    std::shared_ptr<TovaLivePusher> self = weak.lock();
    if (!self) return;
    {
      // Only the pusher's current timer ticks it.
      std::lock_guard<std::mutex> l(self->_sampleLock);
      // Cancel does not wait, so a tick of a replaced timer can still arrive and must not advance
      // the new timer's clock. The lock ends with this block because frameRepeatTick takes the
      // same non-recursive mutex.
      if (self->_streamingTimer.get() != raw) return;
    }
    self->frameRepeatTick();
  });
  // The period is in nanoseconds: 50 * 1000000 = 50,000,000, which is 50 ms.
  timer->SetTimer(0, kFrameRepeatIntervalMs * 1000000, 0);
  _streamingTimer = timer;
  ++_streamingTimersMade;
  timer->Resume();
}

// Compares a clock advanced by the timer with the stamp of the last picture. With a last stamp of
// 1000, the first tick sets the clock to 1000, the next two move it to 1050 and 1100, and the
// fourth finds a gap of 100 and resends at 1100. That stamp becomes the new last one, so during a
// pause the picture goes out every second tick, at 1200, 1300 and so on.
void TovaLivePusher::frameRepeatTick() {
  std::shared_ptr<plat::SampleBuffer> resend;
  int64_t pts = 0;
  {
    std::lock_guard<std::mutex> l(_sampleLock);
    ++_frameRepeatTicks;
    // Zero means the clock has not started. It takes the last picture's stamp and waits a tick;
    // until a picture with a non-zero stamp has come, it stays at zero and nothing is repeated.
    if (mCurrentPts == 0) {
      mCurrentPts = mLastSamplePts;
      return;
    }
    if (mCurrentPts - mLastSamplePts >= kFrameRepeatAfterMs && mLastSampleBuffer) {
      mLastSamplePts = mCurrentPts;
      resend = mLastSampleBuffer;  // held for the send
      pts = mCurrentPts;
    }
    mCurrentPts += kFrameRepeatIntervalMs;
  }
  // Sent after the lock is released, so a slow engine call does not block the thread delivering
  // new pictures. The local reference keeps the buffer alive even if a stop clears
  // mLastSampleBuffer meanwhile.
  if (resend) {
    // A picture of the pusher's own: the push's accounting adds it.
    avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kRepeated);
    sendVideoSampleBufferWithPts(resend, pts);
  }
}

// Takes the timer and the kept picture out under the lock, then cancels and releases them outside
// it. Calling it with no timer running is harmless, as happens when teardown follows a normal
// stop.
void TovaLivePusher::cancelStreamingTimer() {
  std::shared_ptr<plat::TimerSource> timer;
  std::shared_ptr<plat::SampleBuffer> kept;
  {
    std::lock_guard<std::mutex> l(_sampleLock);
    timer.swap(_streamingTimer);
    kept.swap(mLastSampleBuffer);
  }
  // Cancel never waits, so it is safe from the timer's own handler.
  if (timer) timer->Cancel();
}

void TovaLivePusher::stopStreaming() {
  {
    std::shared_ptr<plat::TimerSource> timer;
    {
      std::lock_guard<std::mutex> l(_sampleLock);
      timer.swap(_streamingTimer);
    }
    // The timer is cancelled before the engine is told to stop, so that repeats cease being
    // scheduled first.
    if (timer) timer->Cancel();
  }
  if (const std::shared_ptr<api::LivePusherEngine> engine = currentEngine()) {
    engine->StopPushStream();
  }
  {
    // Declared before the lock guard so that it is destroyed after it: the buffer's release then
    // runs with the mutex free. Emptying mLastSampleBuffer also makes the next picture count as
    // the first, which sets the engine's resolution again.
    std::shared_ptr<plat::SampleBuffer> kept;
    std::lock_guard<std::mutex> l(_sampleLock);
    kept.swap(mLastSampleBuffer);
    // The next push's repeat clock starts from its own pictures: one left
    // ahead of a clock that starts again would repeat every picture.
    mLastSamplePts = 0;
    mCurrentPts = 0;
  }
  report("stopPush");
}

// Swapping the engine out under the lock makes this repeatable: a second call passes a null engine
// on, and inputs starting afterwards find none. A call already holding a reference keeps the
// engine object alive until it returns.
void TovaLivePusher::destoryStreaming() {
  std::shared_ptr<api::LivePusherEngine> engine;
  {
    std::lock_guard<std::mutex> lock(_engineLock);
    engine.swap(_nativePusher);
  }
  destoryStreamingWithEngine(std::move(engine));
}

void TovaLivePusher::destoryStreamingWithEngine(std::shared_ptr<api::LivePusherEngine> engine) {
  PUSHER_LOG("RPK TovaLivePusher Destory");
  // The timer may be running when the push was never stopped.
  cancelStreamingTimer();
  removeScreenObservations();
  // The engine is passed in because destoryStreaming has already emptied _nativePusher. Background
  // music has to be stopped while the stream still exists, hence before DestroyStream.
  stopBGMWithEngine(engine);
  if (engine) engine->DestroyStream();
  ReleaseEngine(engine);
  plat::NotificationCenter::defaultCenter().RemoveObserver(this);
  std::shared_ptr<TovaLiveGLDisplayView> display;
  {
    std::lock_guard<std::mutex> lock(_engineLock);
    display.swap(_displayView);
  }
  if (plat::DispatchQueue::IsMainThread() && display) display->removeFromSuperview();
  display.reset();
  {
    std::lock_guard<std::mutex> l(_delegateLock);
    _errorDelegate.reset();
    _infoDelegate.reset();
    _networkDelegate.reset();
    _customFilterDelegate.reset();
    _customDetectorDelegate.reset();
  }
  destoryCountDownTimer();
  setPerformanceInfo(nullptr);
  stopReachableNetwork();
  writeDelegate(_bgmDelegate, std::shared_ptr<TovaLivePusherBGMDelegate>());
  stopUpdateDebugInfo();
  pusherTypeChangedWithStatus(TovaPusherStatusNone);
  addDebugLog("Pusher Destory");
}

// Application data.

void TovaLivePusher::sendEncodedVideoDate(const char* data, int width, int height, int size,
                                          uint64_t pts, uint64_t dts, int packageType) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine || !data || size <= 0) return;
  // The bytes are copied before the call returns, so the caller may reuse its own buffer straight
  // away.
  void* copy = CopyForEngine(data, static_cast<size_t>(size));
  if (!copy) return;
  engine->InputEncodedVideoData(copy, size, static_cast<int64_t>(pts), static_cast<int64_t>(dts),
                                packageType, width, height);
}

// Sends raw picture bytes, first adjusting the engine's output size if the picture's rotation or
// size has changed. Pictures dropped because of the interactive mode or a lacking engine are
// counted as kNotPushing, so the accounting still covers them.
void TovaLivePusher::sendVideoData(const char* data, int width, int height, int size,
                                   uint64_t pts, int rotation) {
  if (checkLiveInteractiveMode()) {
    avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kNotPushing);
    return;
  }
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) {
    avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kNotPushing);
    return;
  }
  // The push takes the picture's turn, and with `resolution` 7 also its
  // size, whenever either changes.
  const bool own_size = _config->resolution() == 7;
  // Packs both dimensions into one value so that they can be swapped atomically as a pair: width
  // in the low 32 bits, height in the high ones. Going through uint32_t stops a negative width
  // from spreading its sign bits into the height.
  const uint64_t size_key =
      static_cast<uint64_t>(static_cast<uint32_t>(width)) | static_cast<uint64_t>(static_cast<uint32_t>(height)) << 32;
  // The exchange stores the new size and returns the old one in a single step. It is skipped
  // unless the pictures set the size, so other resolutions leave _mLastVideoSize untouched.
  const bool resized = own_size && _mLastVideoSize.exchange(size_key) != size_key;
  if ((rotation != _mLastVideoRotation.load() || resized) && !_isScreenPush) {
    _mLastVideoRotation = rotation;
    if (own_size) {
      // A quarter turn swaps the sides: a 1280x720 picture with rotation 90 gives an output of
      // 720x1280, while 0 or 180 keeps 1280x720.
      if (rotation == 90 || rotation == -90) {
        engine->ChangeResolution(height, width);
      } else {
        engine->ChangeResolution(width, height);
      }
    } else {
      const plat::Size push = _config->getPushResolution();
      engine->ChangeResolution(static_cast<int32_t>(push.width),
                               static_cast<int32_t>(push.height));
    }
  }
  // The engine refuses, and says why, what holds no picture.
  void* copy = data && size > 0 ? CopyForEngine(data, static_cast<size_t>(size)) : nullptr;
  engine->InputStreamVideoData(copy, size, static_cast<int64_t>(pts), width, height, width,
                               rotation);
}

void TovaLivePusher::sendPCMData(const char* data, int size, int sampleRate, int channel,
                                 uint64_t pts) {
  if (checkLiveInteractiveMode()) return;
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) return;
  // Samples are two bytes each, so an odd size is refused, as is less than one sample per channel.
  // For stereo the minimum is 4 bytes: 2 fails the last test and 3 the parity test.
  if (!data || channel <= 0 || sampleRate <= 0 || size <= 0 || size % 2 != 0 ||
      size < 2 * channel) {
    PUSHER_ERROR("sendPCMData refused: size %d, sampleRate %d, channel %d", size, sampleRate,
                 channel);
    return;
  }
  void* copy = CopyForEngine(data, static_cast<size_t>(size));
  if (!copy) return;
  engine->InputStreamAudioData(copy, size, sampleRate, channel, static_cast<int64_t>(pts));
}

// Mixing.

int TovaLivePusher::addMixVideo(int format, int width, int height, int rotation, float x, float y,
                                float w, float h, bool adjustHeight) {
  // Returns -1 in interactive mode and 0 without an engine; otherwise the engine's result, which
  // the other mix video calls take as mixId. Frame rate and stride are fixed here at 25 and 0, not
  // chosen by the caller.
  if (checkLiveInteractiveMode()) return -1;
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) return 0;
  avcore::MixVideoStreamParam param;
  param.width = width;
  param.height = height;
  param.stride = 0;
  param.fps = 25;
  param.rotation = rotation;
  param.format = format;
  param.reserved = 0;
  param.x = x;
  param.y = y;
  param.w = w;
  param.h = h;
  param.adjust = adjustHeight;
  return engine->AddMixVideoStream(param);
}

void TovaLivePusher::changeMixVideoPosition(int mixId, float x, float y, float w, float h) {
  if (checkLiveInteractiveMode()) return;
  if (auto engine = currentEngine()) engine->MixVideoChangePosition(mixId, x, y, w, h);
}

void TovaLivePusher::setMixVideoMirror(int mixId, bool isMirror) {
  if (checkLiveInteractiveMode()) return;
  if (auto engine = currentEngine()) engine->MixVideoMirror(mixId, isMirror);
}

// `data` is an address carried as an integer. It must stay readable for `size` bytes until the
// call returns; after that the engine works on the copy.
void TovaLivePusher::inputMixVideoData(int mixId, int64_t data, int width, int height, int stride,
                                       int size, int64_t pts, int rotation) {
  if (checkLiveInteractiveMode()) return;
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine || data == 0 || size <= 0) return;
  void* copy = CopyForEngine(reinterpret_cast<const void*>(static_cast<intptr_t>(data)),
                             static_cast<size_t>(size));
  if (!copy) return;
  engine->InputMixVideoStreamData(mixId, static_cast<uint8_t*>(copy), size, pts, width, height,
                                  stride, rotation);
}

void TovaLivePusher::removeMixVideo(int mixId) {
  if (checkLiveInteractiveMode()) return;
  if (auto engine = currentEngine()) engine->RemoveMixVideoStream(mixId);
}

int TovaLivePusher::addMixAudio(int channels, int format, int audioSample) {
  if (checkLiveInteractiveMode()) return -1;
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) return 0;
  // The engine takes format, sample rate, channels, which is not the order of this method's own
  // parameters. All are ints, so the compiler would not notice a mix-up.
  return engine->AddMixAudioStream(format, audioSample, channels);
}

// False means the data was refused before the engine saw it, or that the engine itself returned
// false.
bool TovaLivePusher::inputMixAudioData(int mixId, int64_t data, int size, int64_t pts) {
  if (checkLiveInteractiveMode()) return false;
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine || data == 0 || size <= 0) return false;
  void* copy = CopyForEngine(reinterpret_cast<const void*>(static_cast<intptr_t>(data)),
                             static_cast<size_t>(size));
  if (!copy) return false;
  return engine->InputMixAudioStreamData(mixId, static_cast<uint8_t*>(copy), size, pts);
}

void TovaLivePusher::removeMixAudio(int mixId) {
  if (checkLiveInteractiveMode()) return;
  if (auto engine = currentEngine()) engine->RemoveMixAudioStream(mixId);
}

int TovaLivePusher::setLiveMixTranscodingConfig(const TovaLiveTranscodingConfig&) { return -1; }

// Sample buffers.

void TovaLivePusher::sendVideoSampleBuffer(const std::shared_ptr<plat::SampleBuffer>& buffer) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine || !buffer) {
    avcore::CountPicture(avcore::PictureStage::kCustomInput,
                         engine ? avcore::PictureCause::kFormat : avcore::PictureCause::kNotPushing);
    return;
  }
  plat::PixelBuffer* picture = buffer->ImageBuffer();
  const plat::MediaTime time = buffer->PresentationTime();
  if (!picture || !time.IsValid()) {
    if (picture) PUSHER_ERROR("sendVideoSampleBuffer dropped a buffer with an invalid time");
    avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kFormat);
    return;
  }
  // Converts to whole milliseconds, multiplying first so the fraction is not lost early: 3003 at a
  // timescale of 90000 gives 3003000 / 90000 = 33. Dividing first would give 0.
  const int64_t pts = time.value * 1000 / time.timescale;
  bool first;
  {
    std::lock_guard<std::mutex> l(_sampleLock);
    // No kept picture means this is the first since initialisation or a stop. The lock is released
    // again before the engine is called below.
    first = !mLastSampleBuffer;
  }
  if (first) {
    if (_config->resolution() == 7) {
      const int64_t orientation = _config->orientation();
      if (orientation == 1 || orientation == 2) {
        engine->ChangeResolution(picture->height(), picture->width());
      } else {
        engine->ChangeResolution(picture->width(), picture->height());
      }
    } else {
      const plat::Size push = _config->getPushResolution();
      engine->ChangeResolution(static_cast<int32_t>(push.width),
                               static_cast<int32_t>(push.height));
    }
  }
  sendVideoSampleBufferWithPts(buffer, pts);
  // Receives the old picture and, being declared before the lock guard, releases it only after the
  // mutex is free.
  std::shared_ptr<plat::SampleBuffer> previous;
  std::lock_guard<std::mutex> l(_sampleLock);
  previous = std::move(mLastSampleBuffer);
  mLastSampleBuffer = buffer;
  // The timer measures a pause from this stamp. A picture ahead of the clock gives a negative gap
  // and so holds off repeats: with the clock at 1000 and a stamp of 1400, the clock must first
  // reach 1500. In the opposite case, a clock at 5000 and a stamp of 1200, the clock drops to 1200
  // below.
  mLastSamplePts = pts;
  // The repeat clock ran on while no picture came: a picture stamped behind
  // it (its stamps count pictures and stood still over the pause) takes the
  // clock back to its own time, or the timer would find every later picture
  // a pause old and send each again.
  if (mCurrentPts != 0 && pts < mCurrentPts) mCurrentPts = pts;
}

// Shared by fresh and repeated pictures. The stamp comes from the argument, not from the buffer,
// so a repeat carries a later time than the original. It leaves the repeat state alone and takes
// no _sampleLock.
void TovaLivePusher::sendVideoSampleBufferWithPts(const std::shared_ptr<plat::SampleBuffer>& buffer,
                                                  int64_t pts) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine || !buffer) {
    avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kNotPushing);
    return;
  }
  plat::PixelBuffer* picture = buffer->ImageBuffer();
  if (!picture || !buffer->PresentationTime().IsValid()) {
    if (picture) PUSHER_ERROR("sendVideoSampleBuffer dropped a buffer with an invalid time");
    avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kFormat);
    return;
  }
  const int32_t luma = static_cast<int32_t>(picture->BytesPerRowOfPlane(0));
  const int32_t strides[4] = {luma, luma / 2, 0, 0};
  // The pixels are not copied: an extra reference goes along with the picture and is not released
  // here. Milliseconds become microseconds, so 33 is sent as 33000. The orientation is read for
  // each picture, whereas the output size is set only on the first.
  engine->InputStreamPixelBuffer(plat::PixelBufferRetain(picture), picture->width(),
                                 picture->height(), strides, pts * 1000,
                                 SampleRotation(_config->orientation()));
}

// Flattens the buffer's audio into one malloc'ed block and routes it by `type`: 2 goes to the main
// audio input, 3 to a mixed stream of its own, and other values are discarded. The block must be
// either handed to the engine or freed on every path after its allocation.
void TovaLivePusher::sendAudioSampleBuffer(const std::shared_ptr<plat::SampleBuffer>& buffer,
                                           int64_t type) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine || !buffer || !buffer->HasAudio()) return;
  const plat::AudioFormatDescription& format = buffer->AudioFormat();
  const int sampleRate = static_cast<int>(format.sampleRate);
  const int channels = static_cast<int>(format.channelsPerFrame);
  // Room for one entry: a list of several (non-interleaved) buffers is not
  // fetched and nothing is sent.
  plat::AudioBufferListFetch list;
  if (buffer->GetAudioBufferListWithRetainedBlockBuffer(1, &list) != 0) {
    PUSHER_ERROR("sendAudioSampleBuffer could not fetch the audio buffer list");
    return;
  }
  size_t total = 0;
  for (const plat::AudioBufferEntry& b : list.buffers) total += b.size;
  if (total == 0) return;
  const plat::MediaTime time = buffer->PresentationTime();
  if (!time.IsValid()) {
    PUSHER_ERROR("sendAudioSampleBuffer dropped a buffer with an invalid time");
    return;
  }
  // The same two-byte sample rules as in sendPCMData, with an upper limit added because the total
  // is narrowed to int for the engine.
  if (channels <= 0 || sampleRate <= 0 || total % 2 != 0 ||
      total < 2 * static_cast<size_t>(channels) || total > INT32_MAX) {
    PUSHER_ERROR("sendAudioSampleBuffer refused: size %zu, sampleRate %d, channel %d", total,
                 sampleRate, channels);
    return;
  }
  uint8_t* block = static_cast<uint8_t*>(std::malloc(total));
  if (!block) return;
  size_t at = 0;
  for (const plat::AudioBufferEntry& b : list.buffers) {
    std::memcpy(block + at, b.data, b.size);
    at += b.size;
  }
  const int64_t pts = time.value * 1000 / time.timescale;
  // Swaps the two bytes of each sample, so 12 34 becomes 34 12. The total is known to be even
  // here, which means no trailing byte is left out.
  if ((format.formatFlags & plat::kSampleAudioIsBigEndian) && total >= 2) {
    for (size_t i = 0; i + 1 < total; i += 2) std::swap(block[i], block[i + 1]);
  }
  const int size = static_cast<int>(total);
  if (type == 3) {
    int handle;
    {
      std::lock_guard<std::mutex> l(_sampleLock);
      handle = mMicAudioHandle;
    }
    // The first microphone buffer only opens the stream, using its sample rate and channel count,
    // and is itself dropped. If the engine answers -1, the handle still reads as unopened and the
    // next buffer tries again.
    if (handle == -1) {
      std::free(block);
      const int id = engine->AddMixAudioStream(1, sampleRate, channels);
      std::lock_guard<std::mutex> l(_sampleLock);
      mMicAudioHandle = id;
      return;
    }
    engine->InputMixAudioStreamData(handle, block, size, pts * 1000);
  } else if (type == 2) {
    engine->InputStreamAudioData(block, size, sampleRate, channels, pts * 1000);
  } else {
    std::free(block);
  }
}

// Gives the bytes needed by convertVideoSampleBuffer, or 0 without a picture. Row padding is
// counted: two planes with a stride of 1344 and heights of 720 and 360 give 1344 * 1080 = 1451520.
int TovaLivePusher::getVideoSampleBufferSize(const std::shared_ptr<plat::SampleBuffer>& buffer) {
  if (!buffer || !buffer->ImageBuffer()) return 0;
  plat::PixelBuffer* picture = buffer->ImageBuffer();
  // The base address is locked while the layout is read, and unlocked with the same read-only
  // flag.
  picture->LockBaseAddress(plat::kLockReadOnly);
  size_t total = 0;
  if (picture->PlaneCount() > 1) {
    for (size_t p = 0; p < picture->PlaneCount(); ++p) {
      total += picture->BytesPerRowOfPlane(p) * static_cast<size_t>(picture->HeightOfPlane(p));
    }
  } else {
    total = picture->BytesPerRow() * static_cast<size_t>(picture->height());
  }
  picture->UnlockBaseAddress(plat::kLockReadOnly);
  return static_cast<int>(total);
}

// Copies the picture into the caller's memory, planes one after another with their row padding
// removed; a picture without separate planes is copied whole, padding included. The size of
// nativeBuffer is not checked, so the caller must provide at least what getVideoSampleBufferSize
// returns. Returns -1 if an argument or the picture is lacking, otherwise 0.
int TovaLivePusher::convertVideoSampleBuffer(const std::shared_ptr<plat::SampleBuffer>& buffer,
                                             uint8_t* nativeBuffer) {
  if (!buffer || !buffer->ImageBuffer() || !nativeBuffer) return -1;
  plat::PixelBuffer* picture = buffer->ImageBuffer();
  picture->LockBaseAddress(plat::kLockReadOnly);
  uint8_t* out = nativeBuffer;
  if (picture->PlaneCount() > 1) {
    for (size_t p = 0; p < picture->PlaneCount(); ++p) {
      const uint8_t* row = picture->BaseAddressOfPlane(p);
      const size_t stride = picture->BytesPerRowOfPlane(p);
      // A row's bytes: as many as the picture is wide, within the plane.
      size_t bytes = static_cast<size_t>(picture->width());
      // With two planes the second holds interleaved chroma, half as many samples across but two
      // bytes each, so its rows are as long as the picture is wide. With three planes each chroma
      // plane has its own rows: for a width of 1280, that is 640 bytes instead of 1280.
      if (p > 0 && picture->PlaneCount() > 2) bytes = static_cast<size_t>(picture->WidthOfPlane(p));
      // Capping at the stride keeps the read inside the row and the total written within the size
      // reported by getVideoSampleBufferSize.
      if (bytes > stride) bytes = stride;
      for (int y = 0; y < picture->HeightOfPlane(p); ++y) {
        std::memcpy(out, row, bytes);
        out += bytes;
        // The source moves on by the full stride and the output only by the bytes copied, which is
        // what drops the padding.
        row += stride;
      }
    }
  } else {
    std::memcpy(out, picture->BaseAddress(),
                picture->BytesPerRow() * static_cast<size_t>(picture->height()));
  }
  picture->UnlockBaseAddress(plat::kLockReadOnly);
  return 0;
}
