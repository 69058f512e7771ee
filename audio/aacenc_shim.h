#pragma once
// An AAC encoder library with the open / set parameter / encode / info / close
// calls of the usual C AAC encoder API, built over libavcodec's native "aac"
// encoder. It encodes AAC-LC only, raw or in ADTS frames. Everything lives in
// a namespace of its own so no symbol can clash with a system library.
#include <cstdint>

namespace aacshim {

using UINT = uint32_t;
using INT = int32_t;

enum AACENC_ERROR : INT {
  AACENC_OK = 0x0000,
  AACENC_INVALID_HANDLE = 0x0020,
  AACENC_MEMORY_ERROR = 0x0021,
  AACENC_UNSUPPORTED_PARAMETER = 0x0022,
  AACENC_INVALID_CONFIG = 0x0023,
  AACENC_INIT_ERROR = 0x0040,
  AACENC_INIT_AAC_ERROR = 0x0041,
  AACENC_ENCODE_ERROR = 0x0060,
  AACENC_ENCODE_EOF = 0x0080,
};

enum AACENC_PARAM : UINT {
  AACENC_AOT = 0x0100,
  AACENC_BITRATE = 0x0101,
  AACENC_SAMPLERATE = 0x0103,
  AACENC_SBR_MODE = 0x0104,
  AACENC_CHANNELMODE = 0x0106,
  AACENC_CHANNELORDER = 0x0107,
  AACENC_AFTERBURNER = 0x0200,
  AACENC_TRANSMUX = 0x0300,
  AACENC_SIGNALING_MODE = 0x0302,
};

// Transport values of AACENC_TRANSMUX.
enum : UINT { TT_MP4_RAW = 0, TT_MP4_ADTS = 2, TT_MP4_LATM_MCP1 = 6 };

// Buffer identifiers of AACENC_BufDesc.
enum : INT {
  IN_AUDIO_DATA = 0,
  IN_ANCILLRY_DATA = 1,
  OUT_BITSTREAM_DATA = 3,
};

struct AACENC_BufDesc {
  INT numBufs;
  void** bufs;
  INT* bufferIdentifiers;
  INT* bufSizes;    // bytes
  INT* bufElSizes;  // bytes per element
};

struct AACENC_InArgs {
  INT numInSamples;  // all channels; -1 ends the stream
  INT numAncBytes;
};

struct AACENC_OutArgs {
  INT numOutBytes;
  INT numInSamples;  // taken from the input
  INT numAncBytes;
  INT bitResState;
};

struct AACENC_InfoStruct {
  UINT maxOutBufBytes;
  UINT maxAncBytes;
  UINT inBufFillLevel;  // samples per channel waiting for the next frame
  UINT inputChannels;
  UINT frameLength;     // samples per channel of one access unit
  UINT nDelay;          // encoder delay, samples per channel
  uint8_t confBuf[64];  // AudioSpecificConfig
  UINT confSize;
};

struct AacEncoderInstance;
using HANDLE_AACENCODER = AacEncoderInstance*;

// Up to 8 channels; `encModules` is accepted and ignored.
AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* handle, UINT encModules, UINT maxChannels);
// Frees the instance and sets *handle to null.
AACENC_ERROR aacEncClose(HANDLE_AACENCODER* handle);
// Stored; takes effect at the next initialisation.
AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER handle, AACENC_PARAM param, UINT value);
// All four pointers null: (re)initialise. Otherwise takes the 16-bit
// interleaved input (2-byte elements) and writes at most one access unit.
// numInSamples -1 flushes: the held samples are coded and the remaining units
// come out one a call until AACENC_ENCODE_EOF.
AACENC_ERROR aacEncEncode(HANDLE_AACENCODER handle, const AACENC_BufDesc* inBufDesc,
                          const AACENC_BufDesc* outBufDesc, const AACENC_InArgs* inargs,
                          AACENC_OutArgs* outargs);
AACENC_ERROR aacEncInfo(HANDLE_AACENCODER handle, AACENC_InfoStruct* info);

}  // namespace aacshim
