// Encodes an I420 file with the software encoder into an Annex B stream and,
// optionally, dumps the encoder's reconstruction.
//
//   h264_encode -i in.yuv -W width -H height -o out.264 [options]
//     -r rec.yuv          reconstruction dump
//     -q qp               fixed QP (default 26)
//     -n frames           pictures to encode (default: the whole file)
//     -f fps              frame rate (default 30)
//     -p period           intra period (default 1: every picture IDR)
//     -m mode             slice mode 0..3 (default 0)
//     -s count            slices for modes 1 and 2 (0 in mode 2: one per row)
//     -z bytes            slice size for mode 3
//     -d idc              deblocking idc 0..2 (default 0)
//     -c complexity       0..2 (default 0)
//     -t threads          0 automatic (default 1)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/h264/api/svc_encoder.h"

namespace {

// The values a run gets for switches left out. A negative frames means until the input ends, and
// bitrate 0 means a fixed QP instead of rate control.
struct SOptions {
  std::string in, out, rec;
  int width = 0, height = 0, qp = 26, frames = -1, period = 1, mode = 0, slices = 1, sliceSize = 1500, deblock = 0;
  int complexity = 0, threads = 1, bitrate = 0, subPel = 1, cabac = 0, transform8x8 = 0, trellis = 0;
  int aq = 1;
  float fps = 30.0f;
};

// The limits keep the value inside int before the cast and also catch the clamped result strtol
// gives on overflow where long is wider. *pValue is untouched on failure.
bool ParseInt(const char* kpText, int* pValue) {
  char* end = nullptr;
  const long v = std::strtol(kpText, &end, 10);
  if (end == kpText || *end != '\0' || v < -1000000000 || v > 1000000000) return false;
  *pValue = static_cast<int>(v);
  return true;
}

// Every switch takes one value, so a trailing switch without one fails, as does an unknown switch.
// The next argument is taken as the value even if it starts with a dash, so "-n -1" works; a
// repeated switch keeps its last value.
bool Parse(int argc, char** argv, SOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    bool ok = true;
    if (a == "-i") {
      o->in = v;
    } else if (a == "-o") {
      o->out = v;
    } else if (a == "-r") {
      o->rec = v;
    } else if (a == "-W") {
      ok = ParseInt(v, &o->width);
    } else if (a == "-H") {
      ok = ParseInt(v, &o->height);
    } else if (a == "-q") {
      ok = ParseInt(v, &o->qp);
    } else if (a == "-n") {
      ok = ParseInt(v, &o->frames);
    } else if (a == "-p") {
      ok = ParseInt(v, &o->period);
    } else if (a == "-m") {
      ok = ParseInt(v, &o->mode);
    } else if (a == "-s") {
      ok = ParseInt(v, &o->slices);
    } else if (a == "-z") {
      ok = ParseInt(v, &o->sliceSize);
    } else if (a == "-d") {
      ok = ParseInt(v, &o->deblock);
    } else if (a == "-c") {
      ok = ParseInt(v, &o->complexity);
    } else if (a == "-b") {
      ok = ParseInt(v, &o->bitrate);
    } else if (a == "-e") {
      ok = ParseInt(v, &o->subPel);
    } else if (a == "-a") {
      ok = ParseInt(v, &o->cabac) && (o->cabac == 0 || o->cabac == 1);
    } else if (a == "-x") {
      ok = ParseInt(v, &o->transform8x8) && (o->transform8x8 == 0 || o->transform8x8 == 1);
    } else if (a == "-A") {
      ok = ParseInt(v, &o->aq) && (o->aq == 0 || o->aq == 1);
    } else if (a == "-T") {
      ok = ParseInt(v, &o->trellis) && (o->trellis == 0 || o->trellis == 1);
    } else if (a == "-t") {
      ok = ParseInt(v, &o->threads);
    } else if (a == "-f") {
      char* end = nullptr;
      o->fps = std::strtof(v, &end);
      // The comparison is false for NaN as well as for zero and negatives, so the timestamp
      // division in main has a positive divisor.
      ok = end != v && *end == '\0' && o->fps > 0;
    } else {
      return false;
    }
    if (!ok) return false;
  }
  // 4:2:0 chroma has half the luma width and height, so both must be even; 16 is the side of one
  // macroblock.
  return !o->in.empty() && !o->out.empty() && o->width >= 16 && o->height >= 16 && o->width % 2 == 0 &&
         o->height % 2 == 0;
}

}  // namespace

int main(int argc, char** argv) {
  SOptions o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s -i in.yuv -W width -H height -o out.264 [-r rec.yuv] [-q qp] [-n frames] [-f fps] "
                 "[-p intra-period] [-m slice-mode] [-s slices] [-z slice-bytes] [-d deblock-idc] [-c complexity] "
                 "[-t threads] [-b bitrate-bps] [-e sub-sample-refine] [-a cabac 0|1] [-x transform8x8 0|1] [-T trellis 0|1] [-A adaptive-quant 0|1]\n",
                 argv[0]);
    return 2;
  }
  FILE* in = std::fopen(o.in.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", o.in.c_str());
    return 1;
  }
  FILE* out = std::fopen(o.out.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", o.out.c_str());
    std::fclose(in);
    return 1;
  }

  ISVCEncoder* pEncoder = nullptr;
  if (VaroCreateSVCEncoder(&pEncoder) != 0) {
    std::fprintf(stderr, "cannot create the encoder\n");
    return 1;
  }
  SEncParamExt param;
  // The defaults must come first: the lines below override only some fields, and a later call
  // would undo them.
  pEncoder->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = o.width;
  param.iPicHeight = o.height;
  // Without -b the rate control is off and the layer's iDLayerQp sets the quantiser; with it the
  // same target goes to the stream and to the single layer.
  param.iRCMode = o.bitrate > 0 ? RC_BITRATE_MODE : RC_OFF_MODE;
  if (o.bitrate > 0) {
    param.iTargetBitrate = o.bitrate;
    param.iMaxBitrate = 0;
    param.bEnableFrameSkip = false;  // every picture is coded, so outputs line up with the source
  }
  param.iSubPelRefine = o.subPel;
  param.fMaxFrameRate = o.fps;
  param.uiIntraPeriod = static_cast<uint32_t>(o.period);
  param.iComplexityMode = o.complexity;
  param.iLoopFilterDisableIdc = o.deblock;
  param.iEntropyCodingModeFlag = o.cabac;
  param.bEnableTransform8x8 = o.transform8x8 != 0;
  param.bTrellis = o.trellis != 0;
  param.bEnableAdaptiveQuant = o.aq != 0;
  param.iMultipleThreadIdc = static_cast<uint16_t>(o.threads);
  // This flag and the SetOption call after InitializeExt both hang on -r, so the dump is enabled
  // exactly when it has a file name.
  param.bDumpRecFrame = !o.rec.empty();
  param.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = o.width;
  layer.iVideoHeight = o.height;
  layer.fFrameRate = o.fps;
  layer.iDLayerQp = o.qp;
  // The 8x8 transform needs High profile and CABAC is not allowed in Baseline, so the transform is
  // tested first: "-x 1 -a 0" gives High, "-a 1" alone Main, and neither Baseline.
  layer.uiProfileIdc = o.transform8x8 ? PROFILE_HIGH : (o.cabac ? PROFILE_MAIN : PROFILE_BASELINE);
  if (o.bitrate > 0) {
    layer.iSpatialBitrate = o.bitrate;
    layer.iMaxSpatialBitrate = 0;
  }
  layer.sSliceArgument.uiSliceMode = static_cast<uint32_t>(o.mode);
  layer.sSliceArgument.uiSliceNum = static_cast<uint32_t>(o.slices);
  layer.sSliceArgument.uiSliceSizeConstraint = static_cast<uint32_t>(o.sliceSize);
  int rc = pEncoder->InitializeExt(&param);
  if (rc != 0) {
    std::fprintf(stderr, "InitializeExt failed: %d\n", rc);
    VaroDestroySVCEncoder(pEncoder);
    return 1;
  }
  if (!o.rec.empty()) {
    // A writable, terminated copy of the path, which lives only to the end of this block.
    std::vector<char> name(o.rec.begin(), o.rec.end());
    name.push_back('\0');
    SDumpLayer dump{0, name.data()};
    pEncoder->SetOption(ENCODER_OPTION_DUMP_FILE, &dump);
  }

  // One luma plane plus two quarter-size chroma planes: 640x360 gives 230400 + 2 * 57600 = 345600
  // bytes. The cast comes first so the product is computed in size_t.
  const size_t kFrameBytes = static_cast<size_t>(o.width) * o.height * 3 / 2;
  std::vector<uint8_t> frame(kFrameBytes);
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = o.width;
  pic.iPicHeight = o.height;
  // The planes are packed without padding and point into frame, so the vector must not be resized
  // while pic is in use. At 640x360 the second plane starts at byte 230400 and the third at
  // 288000.
  pic.iStride[0] = o.width;
  pic.iStride[1] = pic.iStride[2] = o.width / 2;
  pic.pData[0] = frame.data();
  pic.pData[1] = frame.data() + static_cast<size_t>(o.width) * o.height;
  pic.pData[2] = pic.pData[1] + static_cast<size_t>(o.width / 2) * (o.height / 2);
  SFrameBSInfo info{};
  int n = 0;
  rc = 0;
  // The limit is tested before the read, so "-n 0" consumes nothing. A short read, whether a
  // partial last picture or an error, ends the loop without encoding it.
  while ((o.frames < 0 || n < o.frames) && std::fread(frame.data(), 1, kFrameBytes, in) == kFrameBytes) {
    // Milliseconds computed from n instead of summed, so truncation does not build up: 30 fps
    // gives 0, 33, 66, 100.
    pic.uiTimeStamp = static_cast<int64_t>(n * 1000.0 / o.fps);
    rc = pEncoder->EncodeFrame(&pic, &info);
    // Leaving the loop rather than returning still runs the clean-up below, and rc carries the
    // failure to the exit status.
    if (rc != 0) {
      std::fprintf(stderr, "EncodeFrame failed at picture %d: %d\n", n, rc);
      break;
    }
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& kLayer = info.sLayerInfo[l];
      size_t iBytes = 0;
      // The layer's NAL units lie back to back in pBsBuf, so the sum of their lengths is the size
      // to write: 30, 10 and 500 bytes make one write of 540.
      for (int k = 0; k < kLayer.iNalCount; ++k) iBytes += static_cast<size_t>(kLayer.pNalLengthInByte[k]);
      std::fwrite(kLayer.pBsBuf, 1, iBytes, out);
    }
    ++n;
  }
  pEncoder->Uninitialize();
  VaroDestroySVCEncoder(pEncoder);
  std::fclose(in);
  std::fclose(out);
  std::fprintf(stderr, "%d pictures\n", n);
  // An input shorter than one picture leaves rc at 0 and so exits with success, reporting 0
  // pictures.
  return rc == 0 ? 0 : 1;
}
