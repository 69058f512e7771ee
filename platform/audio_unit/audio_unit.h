#pragma once
// Virtual I/O audio unit clocked in real time: component lookup, instances,
// properties, initialise/start/stop and render, with the callback types and
// records these calls use. The microphone is silence, a sine or a WAV file;
// playout goes to a WAV file or is discarded. plat::AudioIo holds the
// process-wide source and sink settings, a manual clock, fault injection and
// the trace of every call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat {

using OSStatus = int32_t;
using OSType = uint32_t;
using UInt32 = uint32_t;
using SInt32 = int32_t;
using UInt64 = uint64_t;
using Float64 = double;
using AudioUnitPropertyID = uint32_t;
using AudioUnitScope = uint32_t;
using AudioUnitElement = uint32_t;
using AudioUnitRenderActionFlags = uint32_t;
using AudioFormatID = uint32_t;
using AudioFormatFlags = uint32_t;

struct OpaqueAudioComponent;
struct OpaqueAudioComponentInstance;
using AudioComponent = OpaqueAudioComponent*;
using AudioComponentInstance = OpaqueAudioComponentInstance*;
using AudioUnit = AudioComponentInstance;

constexpr OSType FourCC(const char (&s)[5]) {
  return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) |
         (OSType(uint8_t(s[2])) << 8) | OSType(uint8_t(s[3]));
}

constexpr OSStatus noErr = 0;
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
// Start refused: the recording or playout device cannot be opened.
constexpr OSStatus kAudioIoErr_CannotStartRecording = 0x21726563;  // '!rec'
constexpr OSStatus kAudioIoErr_CannotStartPlaying = 0x21706c61;    // '!pla'
// Start refused: the microphone file cannot be read or does not match the format.
constexpr OSStatus kAudioIoErr_InputSourceMismatch = 0x21777661;  // '!wva'

constexpr OSType kAudioUnitType_Output = FourCC("auou");
constexpr OSType kAudioUnitSubType_VoiceProcessingIO = FourCC("vpio");
constexpr OSType kAudioUnitSubType_RemoteIO = FourCC("rioc");
constexpr OSType kAudioUnitManufacturer_System = FourCC("appl");
constexpr AudioFormatID kAudioFormatLinearPCM = FourCC("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

constexpr AudioUnitScope kAudioUnitScope_Global = 0;
constexpr AudioUnitScope kAudioUnitScope_Input = 1;
constexpr AudioUnitScope kAudioUnitScope_Output = 2;

constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;
constexpr AudioUnitPropertyID kAudioUnitProperty_ShouldAllocateBuffer = 51;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;
constexpr AudioUnitPropertyID kAUVoiceIOProperty_BypassVoiceProcessing = 2100;
constexpr AudioUnitPropertyID kAUVoiceIOProperty_VoiceProcessingEnableAGC = 2101;

constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_OutputIsSilence = 16;

struct AudioComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
};

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};

struct SMPTETime {
  int16_t mSubframes;
  int16_t mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  int16_t mHours;
  int16_t mMinutes;
  int16_t mSeconds;
  int16_t mFrames;
};

constexpr UInt32 kAudioTimeStampSampleTimeValid = 1;
constexpr UInt32 kAudioTimeStampHostTimeValid = 2;

struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;  // CLOCK_MONOTONIC nanoseconds
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
};

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};

using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber,
                                      UInt32 inNumberFrames, AudioBufferList* ioData);

struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};

AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription* inDesc);
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize);
OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
OSStatus AudioOutputUnitStart(AudioUnit ci);
OSStatus AudioOutputUnitStop(AudioUnit ci);
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                         UInt32 inNumberFrames, AudioBufferList* ioData);

// Process-wide settings, controls and fault injection of the virtual units.
class AudioIo {
 public:
  struct Input {
    enum class Kind { kSilence, kSine, kWav } kind = Kind::kSine;
    double frequency = 1000.0;  // sine
    double dbfs = -20.0;        // sine
    std::string path;           // wav
    bool loop = false;          // wav
    // Parses "silence", "sine:<Hz>:<dBFS>" or "wav:<path>[:loop]".
    static std::optional<Input> Parse(const std::string& text);
  };
  struct Output {
    enum class Kind { kDiscard, kWav } kind = Kind::kDiscard;
    std::string path;
    // Parses "discard" or "wav:<path>".
    static std::optional<Output> Parse(const std::string& text);
  };
  struct Stats {
    int64_t ticks = 0;
    int64_t input_callbacks = 0;
    int64_t render_callbacks = 0;
    int64_t overruns = 0;
    // Microphone time that no input cycle captured: a unit more than 100 ms
    // late restarts its schedule, and the time it was late is lost.
    int64_t input_lost_us = 0;
  };

  // Without a setting, LUMEN_AUDIO_INPUT / LUMEN_AUDIO_OUTPUT decide
  // (defaults "sine:1000:-20" and "discard").
  static void setInput(std::optional<Input> input);
  static void setOutput(std::optional<Output> output);
  static Input input();
  static Output output();

  // Manual clock: units started while it is on run no thread; tick(n) runs n
  // I/O cycles of every started unit on the caller's thread.
  static void setManualClock(bool manual);
  static void tick(int n = 1);

  // Fault injection; each lasts for `count` calls (-1: until reset).
  static void failInitialize(OSStatus status, int count = 1);
  static void failStart(OSStatus status, int count = 1);
  static void failStop(OSStatus status, int count = 1);
  static void failUninitialize(OSStatus status, int count = 1);
  static void failInstanceNew(OSStatus status, int count = 1);
  static void failRender(OSStatus status, int count = 1);
  // The next I/O cycle of a started unit comes `ms` late (a gap or a stall);
  // beyond 100 ms that time is lost (under the manual clock, all of `ms`).
  static void pauseCallbacks(int ms);
  // The playout buffer handed to the render callback is off by `bytes`.
  static void setPlayoutSizeDelta(int bytes);

  // Every unit call in order, e.g. "SetProperty 2003 1 1 1"; callbacks are not traced.
  static std::vector<std::string> trace();
  static void clearTrace();
  static Stats stats();
  static int liveUnits();

  // Settings, manual clock, faults, trace and statistics back to defaults.
  static void reset();
};

}  // namespace plat
