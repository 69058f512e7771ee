/*
 * Emulates an output audio unit in software: a started unit runs I/O cycles that offer silence, a
 * sine or a WAV file to the input callback and take playout from the render callback, discarding
 * it or writing it to a WAV file. A unit is created, configured, initialized and then started;
 * starting copies the configuration into the state the cycles use. Cycles come from a paced thread
 * per unit or, with the manual clock, from AudioIo::tick. A generation number ties cycles to one
 * start, so stopping means clearing it. Injected faults, counters and the call trace are shared by
 * the whole process.
 */
#include "platform/audio_unit/audio_unit.h"

#include <pthread.h>
#include <sched.h>
#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/wav_reader.h"
#include "platform/clock/clock.h"
#include "platform/thread/thread.h"

namespace plat {

struct OpaqueAudioComponent {
  OSType subtype;
};

namespace {

OpaqueAudioComponent g_vpio{kAudioUnitSubType_VoiceProcessingIO};
OpaqueAudioComponent g_rioc{kAudioUnitSubType_RemoteIO};

// A failure to inject into one kind of call. With a count of 2, the next two calls get the status
// and later ones 0; a negative count is not decremented and so does not run out.
struct Fault {
  OSStatus status = 0;
  int remaining = 0;  // -1: always
  // The status to fail with, consuming one count; 0 when no fault is set.
  OSStatus Take() {
    if (remaining == 0) return 0;
    if (remaining > 0) --remaining;
    return status;
  }
};

struct Unit;

struct Global {
  // Guards the members here that are not atomic. It may be taken while a unit's own locks are
  // held, so no unit lock may be taken under it.
  std::mutex mu;
  std::optional<AudioIo::Input> input;
  std::optional<AudioIo::Output> output;
  bool manual = false;
  Fault init, start, stop, uninit, instance_new, render;
  // Works once: the first loop or tick to see the pause swaps it for 0 and serves it.
  std::atomic<int> pause_ms{0};
  std::atomic<int> playout_delta{0};
  std::vector<std::string> trace;
  std::atomic<int64_t> ticks{0}, input_callbacks{0}, render_callbacks{0}, overruns{0},
      input_lost_us{0};
  // Units started under the manual clock. The shared pointers keep a unit alive while it is
  // listed, and Halt takes it out.
  std::vector<std::shared_ptr<Unit>> manual_units;
  std::atomic<int> live{0};
};

Global& G() {
  // Allocated once and not deleted, so an audio thread still running at process exit does not meet
  // a destroyed object.
  static Global* g = new Global();
  return *g;
}

void TraceCall(const std::string& s) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().trace.push_back(s);
}

OSStatus TakeFault(Fault Global::*f) {
  // Taken under the lock so that two threads cannot both use up the last count of a fault.
  std::lock_guard<std::mutex> lock(G().mu);
  return (G().*f).Take();
}

std::string SubtypeName(OSType t) {
  // The top byte comes first, so 0x61626364 reads "abcd"; the closing 0 ends the string.
  char s[5] = {char(t >> 24), char(t >> 16), char(t >> 8), char(t), 0};
  return s;
}

bool ValidFormat(const AudioStreamBasicDescription& f) {
  const AudioFormatFlags forbidden =
      kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved;
  // Accepts packed, interleaved, signed 16-bit little-endian PCM with consistent sizes: stereo,
  // for example, needs 4 bytes per frame and per packet. The cycles rely on this when they treat
  // buffers as int16_t samples.
  return f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) &&
         (f.mFormatFlags & kAudioFormatFlagIsPacked) && !(f.mFormatFlags & forbidden) &&
         f.mBitsPerChannel == 16 && f.mChannelsPerFrame >= 1 &&
         f.mBytesPerFrame == 2 * f.mChannelsPerFrame && f.mBytesPerPacket == f.mBytesPerFrame &&
         f.mFramesPerPacket == 1 && f.mSampleRate > 0;
}

// The state behind one instance, split between configuration under mu and the copy that cycles use
// under cycle_mu. It is held by shared pointers, so a cycle can finish even when its own callback
// disposes of the instance.
struct Unit {
  explicit Unit(OSType t) : subtype(t) {}

  const OSType subtype;

  // Configuration, under mu.
  std::mutex mu;
  // Input starts disabled and output enabled; a side that is enabled needs a stream format before
  // Initialize succeeds.
  UInt32 enable_input = 0;
  UInt32 enable_output = 1;
  AURenderCallbackStruct render_cb{nullptr, nullptr};
  AURenderCallbackStruct input_cb{nullptr, nullptr};
  UInt32 should_allocate = 1;
  std::optional<AudioStreamBasicDescription> record_fmt, play_fmt;
  UInt32 agc = 1;
  UInt32 bypass = 0;
  bool initialized = false;
  bool started = false;

  // Running: generation of the current start (0 while stopped).
  std::atomic<uint64_t> gen{0};
  // Starts at 1 and grows with each start, so it does not match the 0 of a stopped unit, and a
  // loop left over from an earlier start sees a foreign number and ends.
  uint64_t next_gen = 1;
  std::thread thread;
  // Recursive because callbacks run while it is held and may stop the unit on the same thread,
  // which locks it again in Halt.
  std::recursive_mutex cycle_mu;  // held for one I/O cycle
  std::mutex wake_mu;
  std::condition_variable wake_cv;

  // Cycle state: written at start under cycle_mu, then only by cycles.
  bool in_on = false, out_on = false;
  double rate = 48000;
  UInt32 in_ch = 1, out_ch = 1;
  AURenderCallbackStruct c_render{nullptr, nullptr}, c_input{nullptr, nullptr};
  double sample_time = 0;
  std::vector<int16_t> capture;
  UInt32 captured_frames = 0;
  // True only while the input callback runs, the one time AudioUnitRender hands out samples.
  bool in_cycle = false;
  std::vector<uint8_t> playout;
  AudioIo::Input source;
  double phase = 0;
  WavReader in_file;
  SNDFILE* out_file = nullptr;

  // Asks the session for the duration at each cycle, so a change applies to a running unit, but
  // uses the unit's own rate: 48000 Hz and 10 ms give 480 frames. The minimum of 1 keeps the
  // loop's deadline moving forward.
  UInt32 FramesPerCycle() const {
    double io = AudioSession::shared().IOBufferDuration();
    long f = std::lround(rate * io);
    return f < 1 ? 1 : static_cast<UInt32>(f);
  }

  void FillCapture(UInt32 frames) {
    size_t n = size_t(frames) * in_ch;
    if (capture.size() < n) capture.resize(n);
    // Cleared first, so silence and a file that is not open need no branch of their own.
    std::fill(capture.begin(), capture.begin() + n, 0);
    if (source.kind == AudioIo::Input::Kind::kSine) {
      // Turns decibels relative to full scale into a peak: 0 gives 32767, and -20 gives about
      // 3277.
      const double amp = 32767.0 * std::pow(10.0, source.dbfs / 20.0);
      const double step = 2.0 * M_PI * source.frequency / rate;
      for (UInt32 i = 0; i < frames; ++i) {
        double v = std::lround(amp * std::sin(phase));
        // A level above 0 dB would overflow 16 bits: +6 gives a peak near 65400, which is cut to
        // the int16_t range before the cast.
        v = std::clamp(v, -32768.0, 32767.0);
        for (UInt32 c = 0; c < in_ch; ++c) capture[i * in_ch + c] = static_cast<int16_t>(v);
        phase += step;
        // The phase carries over from cycle to cycle to keep the tone unbroken; wrapping it keeps
        // the value small, so precision does not fade in long runs.
        if (phase >= 2.0 * M_PI) phase -= 2.0 * M_PI;
      }
    } else if (source.kind == AudioIo::Input::Kind::kWav && in_file.is_open()) {
      in_file.Read(capture.data(), frames, source.loop);
    }
    captured_frames = frames;
  }

  // One I/O cycle of start generation `g`, coming after `lost_ns` of time
  // that no cycle covered; false when the unit was stopped.
  bool Cycle(uint64_t g, int64_t lost_ns = 0) {
    std::lock_guard<std::recursive_mutex> lock(cycle_mu);
    // Checked again under the lock, as the unit may have been stopped between the caller's own
    // check and this point.
    if (gen.load() != g) return false;
    // Counted in microseconds and only for a unit with input: 150 ms lost adds 150000.
    if (in_on && lost_ns > 0) G().input_lost_us += lost_ns / 1000;
    const UInt32 frames = FramesPerCycle();
    // Advanced before it is stamped, so the first cycle of 480 frames carries 480, not 0. Lost
    // time is not added, so sample time can fall behind host time.
    sample_time += frames;
    AudioTimeStamp ts{};
    ts.mSampleTime = sample_time;
    ts.mHostTime = static_cast<UInt64>(MonotonicNanos());
    ts.mRateScalar = 1.0;
    ts.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    G().ticks++;
    if (in_on) {
      FillCapture(frames);
      in_cycle = true;
      if (c_input.inputProc) {
        AudioUnitRenderActionFlags flags = 0;
        G().input_callbacks++;
        // The buffer list is null because the callback fetches the samples itself, by calling
        // AudioUnitRender for bus 1 before it returns.
        c_input.inputProc(c_input.inputProcRefCon, &flags, &ts, 1, frames, nullptr);
      }
      in_cycle = false;
      // The callback may have stopped the unit, so no render callback may follow in this cycle.
      if (gen.load() != g) return false;
    }
    if (out_on && c_render.inputProc) {
      const size_t bytes = size_t(frames) * out_ch * 2;
      const int delta = G().playout_delta.load();
      // Changes the size offered to the callback, to try odd buffer sizes. With 960 bytes, a delta
      // of -10 offers 950, and -1000 offers 0 instead of wrapping round to a huge unsigned value.
      const size_t given = delta < 0 && size_t(-delta) > bytes ? 0 : bytes + delta;
      // Sized for the larger of the two: the callback may fill a buffer bigger than usual, and the
      // file write below reads the full frame count even when less was offered.
      if (playout.size() < std::max(bytes, given)) playout.resize(std::max(bytes, given));
      // Bytes the callback leaves untouched are then silence, not remains of the cycle before.
      std::memset(playout.data(), 0, playout.size());
      AudioBufferList list;
      list.mNumberBuffers = 1;
      list.mBuffers[0] = {out_ch, static_cast<UInt32>(given), playout.data()};
      AudioUnitRenderActionFlags flags = 0;
      G().render_callbacks++;
      c_render.inputProc(c_render.inputProcRefCon, &flags, &ts, 0, frames, &list);
      if (gen.load() != g) return false;
      if (out_file) {
        // With this flag set the callback declares silence, so whatever it left in the buffer is
        // replaced with zeros before writing.
        if (flags & kAudioUnitRenderAction_OutputIsSilence) std::memset(playout.data(), 0, bytes);
        sf_writef_short(out_file, reinterpret_cast<const int16_t*>(playout.data()), frames);
      }
    }
    return true;
  }

  void Wake() {
    // Taking the mutex closes the gap in which Pause has tested the generation but is not yet
    // waiting. Without it the wake-up could be lost and a stop would last as long as the pause.
    std::lock_guard<std::mutex> lock(wake_mu);
    wake_cv.notify_all();
  }

  // Sleeps `ms` unless the start generation changes first.
  void Pause(uint64_t g, int ms) {
    std::unique_lock<std::mutex> lock(wake_mu);
    wake_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return gen.load() != g; });
  }

  // Takes the pointer by value: when a callback disposes of the unit, this thread is detached and
  // its copy keeps the unit alive until the loop ends.
  static void Loop(std::shared_ptr<Unit> u, uint64_t g) {
    SetCurrentThreadName("audio_io");
    sched_param sp{};
    sp.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);  // best effort
    int64_t t0 = MonotonicNanos();
    double frames_total = 0;
    while (u->gen.load() == g) {
      // The pause does not move the schedule. After 50 ms the missed cycles run back to back until
      // they catch up; a long one falls under the lost-time case below.
      int pause = G().pause_ms.exchange(0);
      if (pause > 0) u->Pause(g, pause);
      if (u->gen.load() != g) break;
      const UInt32 frames = u->FramesPerCycle();
      // Computed from the start and the total frame count, not by adding rounded periods, so
      // rounding errors do not pile up. At 48000 Hz and 480 frames the deadlines are 10 ms, 20 ms
      // and so on.
      int64_t deadline =
          t0 + static_cast<int64_t>(std::llround((frames_total + frames) * 1e9 / u->rate));
      timespec ts{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
      // The deadline is absolute, so starting again after a signal does not lengthen the sleep.
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      // Wake does not interrupt the sleep above, so a stop can arrive during it; a thread that
      // stops the unit may have to wait for this deadline.
      if (u->gen.load() != g) break;
      const int64_t now = MonotonicNanos();
      int64_t lost_ns = 0;
      if (now - deadline > 100000000) {
        // Too late to catch up: the time since the deadline is lost.
        G().overruns++;
        lost_ns = now - deadline;
        // The schedule starts again from now; otherwise all the missed cycles would run in one
        // burst.
        t0 = now;
        frames_total = 0;
      } else {
        frames_total += frames;
      }
      if (!u->Cycle(g, lost_ns)) break;
    }
  }

  // Callers hold cycle_mu, so no cycle is using the files. Clearing out_file lets a second call
  // pass without closing it twice.
  void CloseFiles() {
    in_file.Close();
    if (out_file) sf_close(out_file);
    out_file = nullptr;
  }

  // Ends the current start: no cycle runs once this returns (a cycle running
  // on this thread, the caller's own, ends at its next step).
  void Halt() {
    // The generation is cleared before any lock is taken, so a running cycle sees the stop at its
    // next check. A unit that was already stopped and has no thread needs just its files closed.
    if (gen.exchange(0) == 0 && !thread.joinable()) {
      std::lock_guard<std::recursive_mutex> lock(cycle_mu);
      CloseFiles();
      return;
    }
    Wake();
    {
      // Waits for a cycle on another thread to finish; on the cycle's own thread the recursive
      // lock is granted at once.
      std::lock_guard<std::recursive_mutex> lock(cycle_mu);
      CloseFiles();
    }
    if (thread.joinable()) {
      // A thread cannot join itself, so a stop from inside a callback detaches it and the cleared
      // generation ends its loop.
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
    std::lock_guard<std::mutex> lock(G().mu);
    auto& v = G().manual_units;
    // Has an effect only for a unit on the manual clock; units with a thread are not in the list.
    v.erase(std::remove_if(v.begin(), v.end(), [this](const auto& p) { return p.get() == this; }),
            v.end());
  }
};

}  // namespace

// Just a handle: deleting it drops one reference, and a cycle still in progress keeps the unit
// itself.
struct OpaqueAudioComponentInstance {
  std::shared_ptr<Unit> unit;
};

AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription* inDesc) {
  // A description matches one component at most, so a search that continues from an earlier result
  // ends at once with null.
  if (inComponent || !inDesc) return nullptr;
  if (inDesc->componentType != kAudioUnitType_Output ||
      inDesc->componentManufacturer != kAudioUnitManufacturer_System)
    return nullptr;
  if (inDesc->componentSubType == kAudioUnitSubType_VoiceProcessingIO) return &g_vpio;
  if (inDesc->componentSubType == kAudioUnitSubType_RemoteIO) return &g_rioc;
  return nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
  if (!outInstance) return kAudio_ParamError;
  *outInstance = nullptr;
  if (!inComponent) return kAudio_ParamError;
  // Traced before the fault is taken, so attempts made to fail still appear in the trace. Most
  // calls below do the same.
  TraceCall("InstanceNew " + SubtypeName(inComponent->subtype));
  if (OSStatus s = TakeFault(&Global::instance_new)) return s;
  *outInstance = new OpaqueAudioComponentInstance{std::make_shared<Unit>(inComponent->subtype)};
  G().live++;
  return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
  if (!inInstance) return kAudio_ParamError;
  TraceCall("Dispose");
  Unit* u = inInstance->unit.get();
  // Runs without u->mu held: a callback in progress may be waiting for that mutex while Halt waits
  // for the callback.
  u->Halt();
  {
    std::lock_guard<std::mutex> lock(u->mu);
    u->started = false;
    u->initialized = false;
  }
  delete inInstance;
  G().live--;
  return noErr;
}

namespace {

std::string FormatText(const AudioStreamBasicDescription& f) {
  char b[64];
  std::snprintf(b, sizeof b, "%g/%u", f.mSampleRate, f.mChannelsPerFrame);
  return b;
}

}  // namespace

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
  if (!inUnit) return kAudio_ParamError;
  Unit* u = inUnit->unit.get();
  // Stays "?" in the trace when no value was taken, as with a wrong size or a wrong element.
  std::string value = "?";
  OSStatus status = noErr;
  {
    std::lock_guard<std::mutex> lock(u->mu);
    auto u32 = [&](UInt32* field) {
      // The size must match exactly, and on a mismatch the field keeps its old value.
      if (!inData || inDataSize != sizeof(UInt32)) return kAudio_ParamError;
      *field = *static_cast<const UInt32*>(inData);
      value = std::to_string(*field);
      return noErr;
    };
    auto cb = [&](AURenderCallbackStruct* field) {
      if (!inData || inDataSize != sizeof(AURenderCallbackStruct)) return kAudio_ParamError;
      *field = *static_cast<const AURenderCallbackStruct*>(inData);
      value = "callback";
      return noErr;
    };
    switch (inID) {
      case kAudioOutputUnitProperty_EnableIO:
        // Enabling a side is refused once the unit is initialized, because Initialize has by then
        // checked which formats are needed.
        if (u->initialized)
          status = kAudioUnitErr_CannotDoInCurrentContext;
        else if (inScope == kAudioUnitScope_Input && inElement == 1)
          status = u32(&u->enable_input);
        else if (inScope == kAudioUnitScope_Output && inElement == 0)
          status = u32(&u->enable_output);
        else
          status = kAudioUnitErr_InvalidElement;
        break;
      // Accepted at any time, but a running unit keeps the callback copied at its start and uses a
      // new one from the next start on.
      case kAudioUnitProperty_SetRenderCallback:
        status = inElement == 0 ? cb(&u->render_cb) : kAudioUnitErr_InvalidElement;
        break;
      case kAudioOutputUnitProperty_SetInputCallback:
        status = inElement == 1 ? cb(&u->input_cb) : kAudioUnitErr_InvalidElement;
        break;
      case kAudioUnitProperty_ShouldAllocateBuffer:
        status = u32(&u->should_allocate);
        break;
      case kAudioUnitProperty_StreamFormat: {
        if (!inData || inDataSize != sizeof(AudioStreamBasicDescription)) {
          status = kAudio_ParamError;
          break;
        }
        const auto& f = *static_cast<const AudioStreamBasicDescription*>(inData);
        // Set before the checks, so the trace also shows the formats that were refused.
        value = FormatText(f);
        if (u->initialized)
          status = kAudioUnitErr_CannotDoInCurrentContext;
        else if (!ValidFormat(f))
          status = kAudioUnitErr_FormatNotSupported;
        else if (inScope == kAudioUnitScope_Output && inElement == 1)
          u->record_fmt = f;
        else if (inScope == kAudioUnitScope_Input && inElement == 0)
          u->play_fmt = f;
        else
          status = kAudioUnitErr_InvalidScope;
        break;
      }
      case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
        // Belongs to the voice-processing subtype alone, whereas bypass is accepted for both.
        // Either value is stored and read back; the cycles do not use it.
        status = u->subtype == kAudioUnitSubType_VoiceProcessingIO ? u32(&u->agc)
                                                                   : kAudioUnitErr_InvalidProperty;
        break;
      case kAUVoiceIOProperty_BypassVoiceProcessing:
        status = u32(&u->bypass);
        break;
      default:
        status = kAudioUnitErr_InvalidProperty;
    }
  }
  TraceCall("SetProperty " + std::to_string(inID) + " " + std::to_string(inScope) + " " +
            std::to_string(inElement) + " " + value);
  return status;
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
  if (!inUnit || !outData || !ioDataSize) return kAudio_ParamError;
  TraceCall("GetProperty " + std::to_string(inID) + " " + std::to_string(inScope) + " " +
            std::to_string(inElement));
  Unit* u = inUnit->unit.get();
  std::lock_guard<std::mutex> lock(u->mu);
  auto u32 = [&](UInt32 v) {
    // Reading accepts a buffer larger than needed and reports the size written, unlike setting,
    // which wants an exact match.
    if (*ioDataSize < sizeof(UInt32)) return kAudio_ParamError;
    *static_cast<UInt32*>(outData) = v;
    *ioDataSize = sizeof(UInt32);
    return noErr;
  };
  switch (inID) {
    case kAudioOutputUnitProperty_EnableIO:
      if (inScope == kAudioUnitScope_Input && inElement == 1) return u32(u->enable_input);
      if (inScope == kAudioUnitScope_Output && inElement == 0) return u32(u->enable_output);
      return kAudioUnitErr_InvalidElement;
    case kAudioUnitProperty_ShouldAllocateBuffer:
      return u32(u->should_allocate);
    case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
      if (u->subtype != kAudioUnitSubType_VoiceProcessingIO) return kAudioUnitErr_InvalidProperty;
      return u32(u->agc);
    case kAUVoiceIOProperty_BypassVoiceProcessing:
      return u32(u->bypass);
    case kAudioUnitProperty_StreamFormat: {
      // Still null after the two tests means a wrong scope or element; pointing to an empty
      // optional means the format was not set yet.
      const std::optional<AudioStreamBasicDescription>* f = nullptr;
      if (inScope == kAudioUnitScope_Output && inElement == 1) f = &u->record_fmt;
      if (inScope == kAudioUnitScope_Input && inElement == 0) f = &u->play_fmt;
      if (!f) return kAudioUnitErr_InvalidScope;
      if (!f->has_value()) return kAudioUnitErr_FormatNotSupported;
      if (*ioDataSize < sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
      *static_cast<AudioStreamBasicDescription*>(outData) = **f;
      *ioDataSize = sizeof(AudioStreamBasicDescription);
      return noErr;
    }
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
  if (!inUnit) return kAudio_ParamError;
  TraceCall("Initialize");
  if (OSStatus s = TakeFault(&Global::init)) return s;
  Unit* u = inUnit->unit.get();
  std::lock_guard<std::mutex> lock(u->mu);
  if (u->enable_input && !u->record_fmt) return kAudioUnitErr_FormatNotSupported;
  if (u->enable_output && !u->play_fmt) return kAudioUnitErr_FormatNotSupported;
  // One rate drives both directions, so the two must agree. This is checked whenever both formats
  // are set, even if one side is disabled.
  if (u->record_fmt && u->play_fmt && u->record_fmt->mSampleRate != u->play_fmt->mSampleRate)
    return kAudioUnitErr_FormatNotSupported;
  u->initialized = true;
  return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit inUnit) {
  if (!inUnit) return kAudio_ParamError;
  TraceCall("Uninitialize");
  // An injected failure returns before Halt, so the unit stays initialized and, if it was started,
  // keeps running.
  if (OSStatus s = TakeFault(&Global::uninit)) return s;
  Unit* u = inUnit->unit.get();
  u->Halt();
  std::lock_guard<std::mutex> lock(u->mu);
  u->started = false;
  u->initialized = false;
  return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit ci) {
  if (!ci) return kAudio_ParamError;
  TraceCall("Start");
  if (OSStatus s = TakeFault(&Global::start)) return s;
  std::shared_ptr<Unit> sp = ci->unit;
  Unit* u = sp.get();
  // Lock order everywhere: cycle, then configuration.
  std::lock_guard<std::recursive_mutex> cycle(u->cycle_mu);
  std::lock_guard<std::mutex> lock(u->mu);
  if (!u->initialized) return kAudioUnitErr_Uninitialized;
  // A second start succeeds without effect, so a unit does not end up with two threads.
  if (u->started) return noErr;
  u->in_on = u->enable_input != 0;
  u->out_on = u->enable_output != 0;
  u->in_ch = u->record_fmt ? u->record_fmt->mChannelsPerFrame : 1;
  u->out_ch = u->play_fmt ? u->play_fmt->mChannelsPerFrame : 1;
  // The record rate is used when input is enabled, then the playout rate, then 48000.
  u->rate = u->in_on && u->record_fmt ? u->record_fmt->mSampleRate
            : u->play_fmt            ? u->play_fmt->mSampleRate
                                     : 48000.0;
  u->c_input = u->input_cb;
  u->c_render = u->render_cb;
  u->sample_time = 0;
  u->phase = 0;
  u->source = AudioIo::input();
  if (u->in_on && u->source.kind == AudioIo::Input::Kind::kWav) {
    std::string error;
    // The file has to fit the unit's rate and channel count. On failure the function returns
    // before the generation and started are set, so the unit stays stopped and may be started
    // again.
    if (!u->in_file.Open(u->source.path, static_cast<int>(u->rate), static_cast<int>(u->in_ch),
                         &error)) {
      std::fprintf(stderr,
                   "audio_unit: microphone file %s cannot be used (%s; need 16-bit PCM, %g Hz, "
                   "%u channels)\n",
                   u->source.path.c_str(), error.c_str(), u->rate, u->in_ch);
      return kAudioIoErr_InputSourceMismatch;
    }
  }
  const AudioIo::Output out = AudioIo::output();
  if (u->out_on && out.kind == AudioIo::Output::Kind::kWav) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(u->play_fmt ? u->play_fmt->mSampleRate : u->rate);
    info.channels = static_cast<int>(u->out_ch);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    u->out_file = sf_open(out.path.c_str(), SFM_WRITE, &info);
    // Unlike the microphone file, a playout file that cannot be opened only prints a warning: the
    // unit runs and cycles skip the write while out_file is null.
    if (!u->out_file)
      std::fprintf(stderr, "audio_unit: playout file %s cannot be written: %s\n", out.path.c_str(),
                   sf_strerror(nullptr));
  }
  const uint64_t g = u->next_gen++;
  u->gen = g;
  u->started = true;
  bool manual;
  {
    std::lock_guard<std::mutex> glock(G().mu);
    // The clock is chosen at start, so switching it later does not affect a unit that is already
    // running.
    manual = G().manual;
    if (manual) G().manual_units.push_back(sp);
  }
  // Assigning to a std::thread that is still joinable would end the process; Halt has joined or
  // detached the earlier one by now. The first cycle waits until this function releases cycle_mu.
  if (!manual) u->thread = std::thread(&Unit::Loop, sp, g);
  return noErr;
}

OSStatus AudioOutputUnitStop(AudioUnit ci) {
  if (!ci) return kAudio_ParamError;
  TraceCall("Stop");
  // An injected failure leaves the unit running and marked as started.
  if (OSStatus s = TakeFault(&Global::stop)) return s;
  Unit* u = ci->unit.get();
  u->Halt();
  std::lock_guard<std::mutex> lock(u->mu);
  u->started = false;
  return noErr;
}

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                         UInt32 inNumberFrames, AudioBufferList* ioData) {
  (void)ioActionFlags;
  (void)inTimeStamp;
  if (!inUnit) return kAudio_ParamError;
  if (OSStatus s = TakeFault(&Global::render)) return s;
  Unit* u = inUnit->unit.get();
  // Meant to be called from inside the input callback, where this thread already holds cycle_mu,
  // so these fields are read without a lock of their own.
  if (inOutputBusNumber != 1 || !u->in_on) return kAudioUnitErr_InvalidElement;
  if (!u->in_cycle) return kAudioUnitErr_CannotDoInCurrentContext;
  const size_t bytes = size_t(inNumberFrames) * u->in_ch * 2;
  // 480 mono frames need 960 bytes. Asking for more frames than this cycle captured is refused;
  // asking for fewer gives the start of the block.
  if (!ioData || ioData->mNumberBuffers < 1 || !ioData->mBuffers[0].mData ||
      ioData->mBuffers[0].mDataByteSize < bytes || inNumberFrames > u->captured_frames)
    return kAudio_ParamError;
  // No read position is kept, so a second call in the same callback returns the same samples.
  std::memcpy(ioData->mBuffers[0].mData, u->capture.data(), bytes);
  ioData->mBuffers[0].mDataByteSize = static_cast<UInt32>(bytes);
  ioData->mBuffers[0].mNumberChannels = u->in_ch;
  return noErr;
}

// ---- AudioIo ----

std::optional<AudioIo::Input> AudioIo::Input::Parse(const std::string& text) {
  Input in;
  if (text == "silence") {
    in.kind = Kind::kSilence;
    return in;
  }
  if (text.rfind("sine:", 0) == 0) {
    double hz = 0, db = 0;
    char extra;
    // The extra %c catches trailing text: "sine:440:-12" converts two values and passes,
    // "sine:440:-12x" converts three and is refused.
    if (std::sscanf(text.c_str() + 5, "%lf:%lf%c", &hz, &db, &extra) != 2 || hz <= 0) return {};
    in.kind = Kind::kSine;
    in.frequency = hz;
    in.dbfs = db;
    return in;
  }
  if (text.rfind("wav:", 0) == 0) {
    std::string path = text.substr(4);
    in.kind = Kind::kWav;
    // "wav:a.wav:loop" gives the path a.wav with looping on. The size test leaves at least one
    // character of path, so "wav::loop" names a file called ":loop".
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ":loop") == 0) {
      in.loop = true;
      path.resize(path.size() - 5);
    }
    if (path.empty()) return {};
    in.path = path;
    return in;
  }
  return {};
}

std::optional<AudioIo::Output> AudioIo::Output::Parse(const std::string& text) {
  Output out;
  if (text == "discard") return out;
  // The size test refuses "wav:" with no path after it.
  if (text.rfind("wav:", 0) == 0 && text.size() > 4) {
    out.kind = Kind::kWav;
    out.path = text.substr(4);
    return out;
  }
  return {};
}

void AudioIo::setInput(std::optional<Input> input) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().input = std::move(input);
}

void AudioIo::setOutput(std::optional<Output> output) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().output = std::move(output);
}

AudioIo::Input AudioIo::input() {
  {
    // A source set in code wins over the environment variable, and the variable over the default.
    // The lock covers just the first step; the variable is read at each call, so also at each
    // start.
    std::lock_guard<std::mutex> lock(G().mu);
    if (G().input) return *G().input;
  }
  const char* env = std::getenv("LUMEN_AUDIO_INPUT");
  if (env) {
    if (auto in = Input::Parse(env)) return *in;
    std::fprintf(stderr, "audio_unit: LUMEN_AUDIO_INPUT=%s not understood; using sine:1000:-20\n",
                 env);
  }
  return Input{};
}

AudioIo::Output AudioIo::output() {
  {
    std::lock_guard<std::mutex> lock(G().mu);
    if (G().output) return *G().output;
  }
  const char* env = std::getenv("LUMEN_AUDIO_OUTPUT");
  if (env) {
    if (auto out = Output::Parse(env)) return *out;
    std::fprintf(stderr, "audio_unit: LUMEN_AUDIO_OUTPUT=%s not understood; discarding\n", env);
  }
  return Output{};
}

void AudioIo::setManualClock(bool manual) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().manual = manual;
}

void AudioIo::tick(int n) {
  for (int i = 0; i < n; ++i) {
    std::vector<std::shared_ptr<Unit>> units;
    {
      std::lock_guard<std::mutex> lock(G().mu);
      // Works on a copy, since callbacks run by Cycle may stop a unit, and Halt then takes this
      // same mutex and edits the list.
      units = G().manual_units;
    }
    // Beyond 100 ms late the pause is lost; a shorter one the caller
    // catches up with ticks of its own.
    const int64_t pause_ms = G().pause_ms.exchange(0);
    const int64_t lost_ns = pause_ms > 100 ? pause_ms * 1000000 : 0;
    if (lost_ns > 0) G().overruns++;
    for (auto& u : units) {
      uint64_t g = u->gen.load();
      // A zero generation means the unit was stopped after the list was copied, for example by the
      // callback of a unit before it.
      if (g) u->Cycle(g, lost_ns);
    }
  }
}

// Expects parameters named status and count in the function around it. The new fault replaces a
// pending one, and a count of 0 turns it off.
#define SET_FAULT(FIELD)                      \
  std::lock_guard<std::mutex> lock(G().mu);   \
  G().FIELD = Fault{status, count}

void AudioIo::failInitialize(OSStatus status, int count) { SET_FAULT(init); }
void AudioIo::failStart(OSStatus status, int count) { SET_FAULT(start); }
void AudioIo::failStop(OSStatus status, int count) { SET_FAULT(stop); }
void AudioIo::failUninitialize(OSStatus status, int count) { SET_FAULT(uninit); }
void AudioIo::failInstanceNew(OSStatus status, int count) { SET_FAULT(instance_new); }
void AudioIo::failRender(OSStatus status, int count) { SET_FAULT(render); }
// Replaces a pause that is still pending, and 0 cancels it.
void AudioIo::pauseCallbacks(int ms) { G().pause_ms = ms; }
void AudioIo::setPlayoutSizeDelta(int bytes) { G().playout_delta = bytes; }

std::vector<std::string> AudioIo::trace() {
  std::lock_guard<std::mutex> lock(G().mu);
  return G().trace;
}

void AudioIo::clearTrace() {
  std::lock_guard<std::mutex> lock(G().mu);
  G().trace.clear();
}

AudioIo::Stats AudioIo::stats() {
  // The counters are read one after another without a lock, so with a unit running they may come
  // from different cycles.
  Stats s;
  s.ticks = G().ticks;
  s.input_callbacks = G().input_callbacks;
  s.render_callbacks = G().render_callbacks;
  s.overruns = G().overruns;
  s.input_lost_us = G().input_lost_us;
  return s;
}

int AudioIo::liveUnits() { return G().live; }

void AudioIo::reset() {
  // Leaves the live count and the manual unit list alone: units that still exist go on with the
  // source and files they started with, and each must still be stopped and disposed of by its
  // owner.
  std::lock_guard<std::mutex> lock(G().mu);
  Global& g = G();
  g.input.reset();
  g.output.reset();
  g.manual = false;
  g.init = g.start = g.stop = g.uninit = g.instance_new = g.render = Fault{};
  g.pause_ms = 0;
  g.playout_delta = 0;
  g.trace.clear();
  g.ticks = g.input_callbacks = g.render_callbacks = g.overruns = g.input_lost_us = 0;
}

}  // namespace plat
