#pragma once
// Messages that plugins raise to the engine besides avcore::ExEventMsg.
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

// Type 11: an event of a publisher or of the capture.
class EventNotifyReq : public PluginMsg {
 public:
  explicit EventNotifyReq(uint64_t event_id, uint32_t detail = 0,
                          uint32_t param1 = 0, uint32_t param2 = 0,
                          uint32_t param3 = 0)
      : PluginMsg(kPluginMsgEventNotifyReq),
        event_id(event_id),
        detail(detail),
        param1(param1),
        param2(param2),
        param3(param3) {}

  uint64_t event_id;
  uint32_t detail;
  uint32_t param1;
  uint32_t param2;
  uint32_t param3;
};

// Type 12: an event of the audio device.
class CaptureEventNotifyReq : public PluginMsg {
 public:
  explicit CaptureEventNotifyReq(uint64_t event_id, uint64_t value = 0)
      : PluginMsg(kPluginMsgCaptureEventNotifyReq),
        event_id(event_id),
        value(value) {}

  uint64_t event_id;
  uint64_t value;
};

// Type 13: a state report of the audio encoder.
class AudioEncoderStateRsp : public PluginMsg {
 public:
  explicit AudioEncoderStateRsp(int64_t code)
      : PluginMsg(kPluginMsgAudioEncoderStateRsp), code(code) {}

  int64_t code;
};

// Type 14: a state report of the video encoder.
class VideoEncoderStateRsp : public PluginMsg {
 public:
  VideoEncoderStateRsp(uint32_t state, uint32_t target_fps, uint32_t result)
      : PluginMsg(kPluginMsgVideoEncoderStateRsp),
        state(state),
        target_fps(target_fps),
        result(result) {}

  uint32_t state;
  uint32_t target_fps;
  uint32_t result;
};

// Type 15: the real-time publisher's bitrate changed.
class BoltQosBitrateUpdateMsg : public PluginMsg {
 public:
  BoltQosBitrateUpdateMsg() : PluginMsg(kPluginMsgBoltQosBitrateUpdate) {}
};

// Type 18: the audio device wants the next background-music playout block.
class AudioPlayBGMReq : public PluginMsg {
 public:
  AudioPlayBGMReq(uint32_t channels, uint32_t sample_rate, uint32_t bytes)
      : PluginMsg(kPluginMsgAudioPlayBgmReq),
        channels(channels),
        sample_rate(sample_rate),
        bytes(bytes) {}

  uint32_t channels;
  uint32_t sample_rate;
  uint32_t bytes;
};

}  // namespace avcore
