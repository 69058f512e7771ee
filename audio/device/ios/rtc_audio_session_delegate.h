#pragma once
// Receivers of the audio session's events. Every operation is optional: the
// defaults do nothing.
#include <cstdint>

#include "platform/audio_session/audio_session.h"

class RTCAudioSession;

class RTCAudioSessionDelegate {
 public:
  virtual ~RTCAudioSessionDelegate() = default;
  virtual void audioSessionDidBeginInterruption(RTCAudioSession* /*session*/) {}
  virtual void audioSessionDidEndInterruption(RTCAudioSession* /*session*/,
                                              bool /*shouldResumeSession*/) {}
  virtual void audioSessionDidChangeRoute(RTCAudioSession* /*session*/, uint64_t /*reason*/,
                                          const plat::AudioSessionRouteDescription& /*route*/) {}
  virtual void audioSessionMediaServerTerminated(RTCAudioSession* /*session*/) {}
  virtual void audioSessionMediaServerReset(RTCAudioSession* /*session*/) {}
  virtual void audioSessionDidChangeCanPlayOrRecord(RTCAudioSession* /*session*/,
                                                    bool /*canPlayOrRecord*/) {}
  virtual void audioSessionDidStartPlayOrRecord(RTCAudioSession* /*session*/) {}
  virtual void audioSessionDidStopPlayOrRecord(RTCAudioSession* /*session*/) {}
  virtual void audioSessionDidChangeOutputVolume(RTCAudioSession* /*session*/,
                                                 float /*outputVolume*/) {}
  virtual void audioSessionDidDetectPlayoutGlitch(RTCAudioSession* /*session*/,
                                                  int64_t /*totalNumberOfGlitches*/) {}
};
