/*
 * Plays music by pull: NeedMorePlayData asks for a number of bytes, which are copied from blocks
 * decoded ahead by a reader and handed to the delegate. A start opens the music on the reader's
 * thread; for local media the starting caller waits and finishes the start itself, for network
 * media the reader's callback does. The playing state is guarded by mutex_, which methods ending
 * in Locked expect to be held. Generation numbers let late open results, timer ticks and queued
 * clean-ups notice that they belong to something already replaced. Reports to the delegate are
 * gathered in an Outbox and sent in order by Flush.
 */
#include "audio/audio_music_player.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/rtc_base/logging.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"

namespace avcore {
namespace {

constexpr char kTag[] = "AudioMusicPlayer";

// The arguments are evaluated only when the severity is enabled, so they must not have side
// effects the code relies on. The do-while wrapper makes the macro a single statement.
#define AMP_LOG(sev, ...)                                           \
  do {                                                              \
    if (rtc::LogMessage::Loggable(rtc::sev)) {                      \
      ::LogPrintf(rtc::sev, kTag, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                               \
  } while (0)

// ReportProgressLocked counts each tick as 1000 ms, so changing this interval alone would falsify
// the reported position.
constexpr int64_t kTimerIntervalMs = 1000;

// The timers used when Create is given none. Callbacks run on the main queue, and a repeating
// timer ends when its Timer object is cancelled or destroyed.
class MainQueueTimers : public MusicPlayerTimers {
 public:
  std::unique_ptr<Timer> Repeat(int64_t interval_ms, std::function<void()> tick) override {
    auto source = plat::TimerSource::Create(plat::DispatchQueue::Main());
    source->SetEventHandler(std::move(tick));
    // The interval is converted to nanoseconds: 1000 ms become 1,000,000,000. The handler is set
    // before Resume, so no firing finds the source without one.
    source->SetTimer(0, interval_ms * 1000000, 0);
    source->Resume();
    return std::make_unique<SourceTimer>(std::move(source));
  }
  void After(int64_t delay_ms, std::function<void()> block) override {
    plat::DispatchQueue::Main()->After(delay_ms, std::move(block));
  }

 private:
  class SourceTimer : public Timer {
   public:
    explicit SourceTimer(std::shared_ptr<plat::TimerSource> source) : source_(std::move(source)) {}
    // StopTimerLocked cancels a timer and then drops it, so the source has to accept a second
    // Cancel.
    ~SourceTimer() override { source_->Cancel(); }
    void Cancel() override { source_->Cancel(); }

   private:
    std::shared_ptr<plat::TimerSource> source_;
  };
};

}  // namespace

std::shared_ptr<AudioMusicPlayer> AudioMusicPlayer::Create(
    std::shared_ptr<MusicPlayerTimers> timers) {
  std::shared_ptr<AudioMusicPlayer> player(new AudioMusicPlayer());
  player->timers_ = timers ? std::move(timers) : std::make_shared<MainQueueTimers>();
  // Observe uses weak_from_this, which is empty until a shared_ptr owns the object, so it cannot
  // be moved into the constructor.
  player->Observe();
  return player;
}

void AudioMusicPlayer::Observe() {
  // The handlers hold a weak pointer. A strong one would keep the player alive through the
  // notification center, and the destructor that removes the observers would not run.
  std::weak_ptr<AudioMusicPlayer> weak = weak_from_this();
  auto& center = plat::NotificationCenter::defaultCenter();
  center.AddObserver(this, plat::kAudioSessionInterruptionNotification, nullptr,
                     [weak](const plat::Notification& note) {
                       auto self = weak.lock();
                       if (!self) return;
                       const uint64_t type = note.UInt(plat::kAudioSessionInterruptionTypeKey);
                       if (type == 1) {
                         self->InterruptionBegan();
                       } else if (type == 0) {
                         self->InterruptionEnded();
                       }
                     });
  center.AddObserver(this, plat::kApplicationDidBecomeActiveNotification, nullptr,
                     [weak](const plat::Notification&) {
                       auto self = weak.lock();
                       if (!self || !self->interrupted_.load()) return;
                       // The weak pointer is locked again after the delay, since the player can be
                       // gone by then. If the session's own end notification came first,
                       // InterruptionEnded finds interrupted_ false and does nothing.
                       self->timers_->After(1000, [weak] {
                         if (auto again = weak.lock()) again->InterruptionEnded();
                       });
                     });
}

AudioMusicPlayer::~AudioMusicPlayer() {
  plat::NotificationCenter::defaultCenter().RemoveObserver(this);
  std::unique_ptr<plat::AssetReadAhead> reader;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An open that ends from here on finishes nothing.
    ++generation_;
    starting_ = false;
    // The reader is moved out so that it is destroyed after the lock is released. OnOpened takes
    // mutex_ on the reader's thread, and joining that thread with the lock held could wait
    // forever.
    reader = std::move(reader_);
  }
  // Joins the reader's thread: no call of it reaches this player afterwards.
  reader.reset();
  if (timer_) timer_->Cancel();
}

// Runs the gathered reports in the order they were queued and empties the list, so a second Flush
// repeats nothing.
void AudioMusicPlayer::Flush(Outbox* out) {
  for (auto& call : *out) call();
  out->clear();
}

void AudioMusicPlayer::ReportState(int64_t state, Outbox* out) {
  // The copied pointer keeps the delegate alive until the call runs, and the report goes to the
  // delegate that was set when it was queued. Without a delegate it is dropped.
  if (auto d = delegate_) out->push_back([d, state] { d->onPlayStateChange(state); });
}

// The position comes from counted timer ticks, not from decoded timestamps: 3 ticks give 3000 ms.
// The duration is turned from seconds into whole milliseconds, so 2.5 gives 2500.
void AudioMusicPlayer::ReportProgressLocked(Outbox* out) {
  const int64_t position = static_cast<int64_t>(time_count_) * 1000;
  const auto duration = static_cast<int64_t>(static_cast<float>(total_duration_s_) * 1000.0f);
  if (auto d = delegate_) {
    out->push_back([d, position, duration] { d->onPlayProgress(position, duration); });
  }
}

void AudioMusicPlayer::ReportError(int64_t code, const std::string& text, Outbox* out) {
  if (auto d = delegate_) out->push_back([d, code, text] { d->onPlayError(code, text); });
}

void AudioMusicPlayer::setDelegate(std::shared_ptr<AudioMusicPlayerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

// Takes effect at the next StartPlayLocked, which can also be the restart that NeedMorePlayData
// makes when the format changes.
void AudioMusicPlayer::setUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_url_ = url;
}

// The flag is read when a pull reaches the end of the music, so it can be changed during play.
void AudioMusicPlayer::setLoop(bool loop) { loop_.store(loop); }

void AudioMusicPlayer::uninitPlay() { destroyed_.store(true); }

// For local music this returns when the open has succeeded, failed or been overtaken by a stop or
// newer start. For network music it returns at once and OnOpened finishes the start later.
void AudioMusicPlayer::startPlay(int32_t sample_rate, int32_t channels) {
  std::unique_lock<std::mutex> lock(mutex_);
  Outbox out;
  StartPlayLocked(sample_rate, channels);
  WaitForLocalStartLocked(lock, &out);
  Flush(&out);
}

// Clears what the previous music left behind and begins the open without waiting for it. An empty
// url leaves everything as it was. paused_ is not reset, so a pause made before the start still
// holds when the music is open.
void AudioMusicPlayer::StartPlayLocked(int32_t sample_rate, int32_t channels) {
  if (file_url_.empty()) return;
  // The new number disowns what an earlier start still has pending: its open result, its waiting
  // caller and the clean-up queued at the end of its music.
  const uint64_t generation = ++generation_;
  // Progress comes again once the music is open.
  StopTimerLocked();
  time_count_ = 0;
  sample_rate_ = sample_rate;
  channel_ = channels;
  stopped_.store(false);
  could_loop_.store(false);
  inited_.store(false);
  reading_ = false;
  open_failed_ = false;
  total_duration_s_ = 0;
  // Local media is decoded as fast as it is read: its start and pulls wait
  // for it, and hand out every block as before. Network media is never
  // waited for.
  wait_for_reader_ = !plat::IsNetworkUrl(file_url_);
  if (!reader_) reader_ = std::make_unique<plat::AssetReadAhead>();
  starting_ = true;
  opened_.reset();
  // The reader's thread opens the music off the lock; the reader lives as
  // long as this player (the destructor joins its thread).
  reader_->Open(file_url_, sample_rate_, channel_,
                [this, generation](plat::AssetStatus status, double duration_s) {
                  OnOpened(generation, status, duration_s);
                });
  current_ = plat::AssetBlock();
  has_current_ = false;
  readed_size_ = 0;
  start_changed_.notify_all();  // a start waiting for an earlier open gives up
}

// Does nothing for network music. The wait releases mutex_, without which OnOpened could not
// deliver its result, so other calls may change the state meanwhile and the generation is compared
// again afterwards.
void AudioMusicPlayer::WaitForLocalStartLocked(std::unique_lock<std::mutex>& lock,
                                               Outbox* out) {
  if (!starting_ || !wait_for_reader_) return;
  const uint64_t generation = generation_;
  start_changed_.wait(lock, [&] {
    return !starting_ || generation_ != generation || opened_.has_value();
  });
  // Stopped or replaced meanwhile.
  if (!starting_ || generation_ != generation) return;
  const Opened opened = *opened_;
  opened_.reset();
  // The start is finished on the waiting thread, so its reports join that caller's Outbox.
  FinishStartLocked(opened.status, opened.duration_s, out);
}

// Called on the reader's thread. It finishes the start only for network music; for local music it
// leaves the result in opened_ and wakes the waiting caller.
void AudioMusicPlayer::OnOpened(uint64_t generation, plat::AssetStatus status,
                                double duration_s) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A start stopped or replaced meanwhile is over.
  if (!starting_ || generation_ != generation) return;
  if (wait_for_reader_) {
    // Local media: finished by the start that waits for it.
    opened_ = Opened{status, duration_s};
    start_changed_.notify_all();
    return;
  }
  Outbox out;
  FinishStartLocked(status, duration_s, &out);
  Flush(&out);
}

// Ends the opening phase with one of three results: an error with the player stopped, a silent
// success while paused, or "playing" with a first progress report and a running timer. On errors
// open_failed_ keeps a later resumePlay from reporting "playing".
void AudioMusicPlayer::FinishStartLocked(plat::AssetStatus status, double duration_s,
                                         Outbox* out) {
  starting_ = false;
  start_changed_.notify_all();
  // A read failure is handled separately below: the duration is kept and the error reported is
  // kErrStartReading.
  if (status != plat::AssetStatus::kOk && status != plat::AssetStatus::kReadFailed) {
    ReportOpenFailure(status, out);
    AMP_LOG(LS_ERROR, "Error initPlayer at URL: %s", plat::RedactUrl(file_url_).c_str());
    // Only the error: no "playing" and no progress for music that never plays.
    reader_->Close();
    stopped_.store(true);
    open_failed_ = true;
    return;
  }
  total_duration_s_ = duration_s;
  if (status != plat::AssetStatus::kOk) {
    AMP_LOG(LS_ERROR, "Error reading from file at URL: %s", plat::RedactUrl(file_url_).c_str());
    ReportError(kErrStartReading, "AVAssetReader can not add output", out);
    reader_->Close();
    stopped_.store(true);
    open_failed_ = true;
    return;
  }
  reading_ = true;
  audio_time_stamp_ms_ = 0;
  // With starting_ already false, this flag is what lets NeedMorePlayData past its first check.
  inited_.store(true);
  // Paused while it opened: the resume reports "playing".
  if (paused_.load()) return;
  ReportState(kStatePlaying, out);
  ReportProgressLocked(out);
  StartTimerLocked();
}

void AudioMusicPlayer::ReportOpenFailure(plat::AssetStatus status, Outbox* out) {
  switch (status) {
    case plat::AssetStatus::kNoDecoder:
      AMP_LOG(LS_ERROR, "compositionAudioSoundTrack composition insert failed: %s",
              plat::AssetStatusName(status));
      ReportError(kErrNoDecoder, "compositionAudioSoundTrack composition insert failed", out);
      break;
    case plat::AssetStatus::kDecoderOpenFailed:
      AMP_LOG(LS_ERROR, "AVAssetReaderreader create failed: %s", plat::AssetStatusName(status));
      ReportError(kErrDecoderOpen, "AVAssetReaderreader create failed", out);
      break;
    case plat::AssetStatus::kConverterFailed:
      AMP_LOG(LS_ERROR, "AVAssetReader can not add output");
      ReportError(kErrConverter, "AVAssetReader can not add output", out);
      break;
    // Any status without a case of its own is reported as a missing audio track.
    default:
      AMP_LOG(LS_ERROR, "Music File audioTrack not found");
      ReportError(kErrNoAudioTrack, "music file open failed", out);
      break;
  }
}

// While paused_ is set, pulls return before touching the block or the reader, so play continues at
// the same byte after resumePlay.
void AudioMusicPlayer::pausePlay() {
  std::lock_guard<std::mutex> lock(mutex_);
  Outbox out;
  StopTimerLocked();
  paused_.store(true);
  ReportState(kStatePaused, &out);
  Flush(&out);
}

void AudioMusicPlayer::resumePlay() {
  std::lock_guard<std::mutex> lock(mutex_);
  Outbox out;
  paused_.store(false);
  // A start still opening reports "playing" once the music is open; music
  // whose open failed never plays.
  if (starting_ || open_failed_) return;
  ReportState(kStatePlaying, &out);
  // time_count_ is left alone, so progress goes on from the value it had at the pause.
  StartTimerLocked();
  Flush(&out);
}

// The state is reported even if the music had already stopped, because OnPlayEndLocked returns
// early in that case without telling its caller.
void AudioMusicPlayer::stopPlay() {
  std::lock_guard<std::mutex> lock(mutex_);
  Outbox out;
  OnPlayEndLocked();
  ReportState(kStateStopped, &out);
  Flush(&out);
}

// Releases the current music and can be called repeatedly: once stopped_ is set, a further call
// only stops the timer.
void AudioMusicPlayer::OnPlayEndLocked() {
  StopTimerLocked();
  if (stopped_.load()) return;
  stopped_.store(true);
  paused_.store(false);
  inited_.store(false);
  // The reader's thread drops the music; a read it waits on is interrupted.
  if (reader_) reader_->Close();
  reading_ = false;
  // The generation does not change here, so this flag is what makes OnOpened drop a result that
  // arrives after the stop. The notification below releases a caller still waiting for a local
  // open.
  starting_ = false;
  opened_.reset();
  start_changed_.notify_all();
  current_ = plat::AssetBlock();
  has_current_ = false;
  readed_size_ = 0;
}

// Replaces the current block with the next one, so the caller must have copied what it still
// needs. Returns 1 with a block, 0 at the end and -1 on a conversion or read error. Without a
// block could_loop_ is set, which permits StartLoopLocked to rewind.
int AudioMusicPlayer::RequestAudioDataLocked() {
  has_current_ = false;
  readed_size_ = 0;
  if (!reading_) {
    could_loop_.store(true);
    return 0;
  }
  const plat::AssetStatus status = reader_->Next(&current_, wait_for_reader_);
  if (status == plat::AssetStatus::kConvertFailed) {
    AMP_LOG(LS_ERROR, "CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer error: %d",
            static_cast<int>(status));
    could_loop_.store(true);
    return -1;
  }
  if (status == plat::AssetStatus::kReadFailed) {
    AMP_LOG(LS_ERROR, "music read failed at URL: %s", plat::RedactUrl(file_url_).c_str());
    could_loop_.store(true);
    return -1;
  }
  // Any other status counts as the end of the music, so for network media the caller checks Ready
  // before asking for a block.
  if (status != plat::AssetStatus::kOk) {
    could_loop_.store(true);
    return 0;
  }
  could_loop_.store(false);
  has_current_ = true;
  audio_time_stamp_ms_ = current_.pts_ms;
  return 1;
}

// Serves one pull with at most one onPcmFrame call of exactly the requested size. The request is
// met from the rest of the current block and, if that is too short, from one further block.
void AudioMusicPlayer::NeedMorePlayData(int32_t channels, int32_t sample_rate, int32_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  Outbox out;
  std::vector<uint8_t> block;
  int32_t rate = 0;
  int32_t chans = 0;
  {
    if ((!inited_.load() && !starting_) || stopped_.load() || paused_.load()) return;
    if (bytes <= 0 || bytes > kMaxPullBytes || channels <= 0 || sample_rate <= 0) return;
    const size_t n = static_cast<size_t>(bytes);
    // True if the current block alone can serve the pull. Network music is then played even when
    // the reader has nothing further ready.
    const bool covered = has_current_ && current_.data.size() >= readed_size_ + n;
    if (channels != channel_ || sample_rate != sample_rate_) {
      AMP_LOG(LS_DEBUG,
              "origin channel %d, samplerate %d, current channel %d current samplerate %d , "
              "restart play",
              channel_, sample_rate_, channels, sample_rate);
      // The old music has to be ended first: OnPlayEndLocked sets stopped_, and StartPlayLocked
      // clears it again for the new format. This pull itself delivers no audio.
      OnPlayEndLocked();
      StartPlayLocked(sample_rate, channels);
      WaitForLocalStartLocked(lock, &out);
    } else if (starting_) {
      // Opening: nothing until the start is finished.
    } else if (!wait_for_reader_ && !covered && !reader_->Ready()) {
      // Network music that has not arrived: nothing for this pull.
    } else {
      // Whatever no decoded data fills stays silent.
      block.assign(n, 0);
      size_t filled = 0;
      int got = 0;
      if (has_current_ && current_.data.size() > readed_size_) {
        const size_t rest = current_.data.size() - readed_size_;
        if (rest >= n) {
          std::memcpy(block.data(), current_.data.data() + readed_size_, n);
          readed_size_ += n;
          filled = n;
          got = 1;
        } else {
          std::memcpy(block.data(), current_.data.data() + readed_size_, rest);
          filled = rest;
          got = RequestAudioDataLocked();
          if (got == 1) {
            // With n = 4096, 1000 bytes left and a new block of 2000, bytes 0 to 2999 are filled
            // and the last 1096 stay zero. A larger block is used only in part, and readed_size_
            // marks where the next pull goes on.
            const size_t take = std::min(n - filled, current_.data.size());
            std::memcpy(block.data() + filled, current_.data.data(), take);
            readed_size_ = take;
          }
        }
      } else {
        got = RequestAudioDataLocked();
        if (got == 1) {
          const size_t take = std::min(n, current_.data.size());
          std::memcpy(block.data(), current_.data.data(), take);
          readed_size_ = take;
        }
      }
      if (got == 1) {
        rate = sample_rate_;
        chans = channel_;
      } else {
        // An empty block keeps onPcmFrame from being called below. An error takes the same path as
        // the end, with its own report placed before kStateEnded.
        block.clear();
        if (got < 0) {
          ReportError(kErrExtract, "CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer error",
                      &out);
        }
        AMP_LOG(LS_DEBUG, "Music Play Complete");
        ReportState(kStateEnded, &out);
        if (loop_.load()) {
          StartLoopLocked(&out);
        } else {
          std::weak_ptr<AudioMusicPlayer> weak = weak_from_this();
          const uint64_t generation = generation_;
          // The clean-up runs later on the main queue, when another start may have happened. If
          // the music ended at generation 4 and startPlay has made it 5, the block leaves the new
          // music alone.
          plat::DispatchQueue::Main()->Async([weak, generation] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard<std::mutex> relock(self->mutex_);
            // A newer start owns the reader now.
            if (self->generation_ == generation) self->OnPlayEndLocked();
          });
        }
      }
    }
  }
  if (!block.empty()) {
    if (auto d = delegate_) {
      d->onPcmFrame(block.data(), static_cast<int32_t>(block.size()), rate, chans);
    }
  }
  Flush(&out);
}

// Starts the same music again through the reader already open, without a new open. The listener
// sees kStateEnded from the caller and then kStatePlaying from here.
void AudioMusicPlayer::StartLoopLocked(Outbox* out) {
  // Rewinds in place.
  StartTimerLocked();
  // Ticks take mutex_, which is held here, so none can be counted between starting the timer and
  // this reset.
  time_count_ = 0;
  if (!reading_) {
    AMP_LOG(LS_ERROR, "Music File audioTrack not found");
    ReportError(kErrNoAudioTrack, "music file open failed", out);
    return;
  }
  if (!could_loop_.load()) return;
  const plat::AssetStatus rewound = reader_->Rewind(wait_for_reader_);
  // Pending is accepted because a rewind of network music need not be complete yet; the next pull
  // tests Ready before it reads.
  if (rewound != plat::AssetStatus::kOk && rewound != plat::AssetStatus::kPending) {
    AMP_LOG(LS_ERROR, "Error reading from file at URL: %s", plat::RedactUrl(file_url_).c_str());
    ReportError(kErrStartReading, "AVAssetReader can not add output", out);
    return;
  }
  has_current_ = false;
  readed_size_ = 0;
  ReportState(kStatePlaying, out);
}

void AudioMusicPlayer::StartTimerLocked() {
  StopTimerLocked();
  std::weak_ptr<AudioMusicPlayer> weak = weak_from_this();
  // StopTimerLocked has already raised the number, and it is raised once more here. The tick
  // carries this value, so it matches only while its own timer is the current one.
  const uint64_t generation = ++timer_generation_;
  timer_ = timers_->Repeat(kTimerIntervalMs, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Firings of a timer that was stopped or replaced meanwhile are dropped.
    if (self->timer_generation_ != generation) return;
    self->OnPlayProcessLocked();
  });
}

// The number is raised even without a timer. Cancelling does not recall a tick that is already
// waiting for mutex_; that tick sees the changed number and returns.
void AudioMusicPlayer::StopTimerLocked() {
  ++timer_generation_;
  if (timer_) {
    timer_->Cancel();
    timer_.reset();
  }
}

// Called for each valid tick with mutex_ held. It counts the tick before reporting, so the first
// report of a fresh timer says 1000 ms.
void AudioMusicPlayer::OnPlayProcessLocked() {
  Outbox out;
  ++time_count_;
  if (!stopped_.load()) ReportProgressLocked(&out);
  Flush(&out);
}

// Halts the progress timer but leaves paused_ alone, so pulls that still arrive are answered.
// Stopped music does not set the flag, and so there is nothing to resume later.
void AudioMusicPlayer::InterruptionBegan() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_.load()) return;
  StopTimerLocked();
  interrupted_.store(true);
}

// Can be reached from both the session notification and the delayed call after the application
// becomes active. Clearing interrupted_ makes the later of the two do nothing, so the timer is
// restarted once.
void AudioMusicPlayer::InterruptionEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A start still opening starts the timer once the music is open.
  if (stopped_.load() || paused_.load() || !interrupted_.load() || starting_) return;
  interrupted_.store(false);
  StartTimerLocked();
}

}  // namespace avcore
