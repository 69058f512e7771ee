/*
 * Lets encoder tests run against a scripted codec and then check what was asked of it. A test sets
 * the result and refusal fields first; the overridden library calls consult them and append what
 * they receive to public containers. Audio goes through Encode, which turns gathered sample frames
 * into numbered queue entries, and Emit writes the oldest entry out as two bytes. Open must have
 * stored a nonzero channel count before audio is fed, because Encode divides by it. The handler
 * keeps the delivered units, and the log sink collects lines under a lock because logging may come
 * from several threads.
 */
#pragma once
// A recording stand-in for the AAC library: it counts samples, emits one
// small unit per 1024 gathered (after `lookahead` units), and records calls.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/fdkaac_audio_encoder.h"
#include "foundation/rtc_base/logging.h"

namespace audio_test {

class FakeAacLibrary : public avbase::AacEncLibrary {
 public:
  using AE = aacshim::AACENC_ERROR;

  AE Open(aacshim::HANDLE_AACENCODER* h, uint32_t, uint32_t max_channels) override {
    // A refused open leaves both the caller's handle and `opens` untouched, so `opens` counts
    // successes only.
    if (open_result != aacshim::AACENC_OK) return open_result;
    ++opens;
    channels = max_channels;
    *h = reinterpret_cast<aacshim::HANDLE_AACENCODER>(&token_);
    return aacshim::AACENC_OK;
  }
  AE SetParam(aacshim::HANDLE_AACENCODER, aacshim::AACENC_PARAM param, uint32_t value) override {
    // Recorded before the refusal checks, so Param also reports a value that was turned down.
    params.emplace_back(param, value);
    auto it = refuse.find(param);
    if (it != refuse.end() && (it->second == kAnyValue || it->second == value))
      return aacshim::AACENC_INVALID_CONFIG;
    if (param == aacshim::AACENC_CHANNELMODE && (value < 1 || value > 6))
      return aacshim::AACENC_INVALID_CONFIG;
    if (param == aacshim::AACENC_TRANSMUX && value != aacshim::TT_MP4_RAW &&
        value != aacshim::TT_MP4_ADTS && value != aacshim::TT_MP4_LATM_MCP1)
      return aacshim::AACENC_INVALID_CONFIG;
    return aacshim::AACENC_OK;
  }
  AE Encode(aacshim::HANDLE_AACENCODER, const aacshim::AACENC_BufDesc* in,
            const aacshim::AACENC_BufDesc* out, const aacshim::AACENC_InArgs* in_args,
            aacshim::AACENC_OutArgs* out_args) override {
    // Four null pointers are the initialization call, which leaves `fed` and the queue alone.
    if (!in && !out && !in_args && !out_args) return init_result;
    *out_args = aacshim::AACENC_OutArgs{};
    // A scripted failure returns before `fed` is written, so failed calls are not recorded there.
    if (encode_result != aacshim::AACENC_OK) return encode_result;
    fed.push_back(in_args->numInSamples);
    if (in_args->numInSamples == -1) {
      // On a flush (-1) the remainder becomes one last short unit. Clearing `gathered` keeps the
      // next flush from making another, so repeated flushes drain one unit each and then report
      // the end.
      if (gathered > 0) ready.push_back(units_made++), gathered = 0;
      if (ready.empty()) return aacshim::AACENC_ENCODE_EOF;
      Emit(out, out_args);
      return aacshim::AACENC_OK;
    }
    const auto* pcm = static_cast<const int16_t*>(in->bufs[0]);
    samples.insert(samples.end(), pcm, pcm + in_args->numInSamples);
    // numInSamples counts all channels: 2048 values in stereo are 1024 sample frames, which is one
    // unit.
    gathered += in_args->numInSamples / static_cast<int>(channels);
    out_args->numInSamples = in_args->numInSamples;
    while (gathered >= 1024) gathered -= 1024, ready.push_back(units_made++);
    // At most one unit leaves per call. With `lookahead` 2, the third queued unit releases the
    // first.
    if (static_cast<int>(ready.size()) > lookahead) Emit(out, out_args);
    return aacshim::AACENC_OK;
  }
  AE Info(aacshim::HANDLE_AACENCODER, aacshim::AACENC_InfoStruct* info) override {
    if (info_result != aacshim::AACENC_OK) return info_result;
    *info = aacshim::AACENC_InfoStruct{};
    info->inputChannels = channels;
    info->frameLength = 1024;
    info->nDelay = 1024;
    // The configuration bytes are fixed, whatever parameters were set.
    info->confBuf[0] = 0x12;
    info->confBuf[1] = 0x10;
    info->confSize = 2;
    return aacshim::AACENC_OK;
  }
  AE Close(aacshim::HANDLE_AACENCODER* h) override {
    ++closes;
    *h = nullptr;
    return aacshim::AACENC_OK;
  }

  // Value of the last SetParam of `param`, or -2.
  int64_t Param(aacshim::AACENC_PARAM param) const {
    // The 64-bit result keeps -2 distinct from every uint32_t value.
    int64_t v = -2;
    for (const auto& [p, value] : params)
      if (p == param) v = value;
    return v;
  }

  static constexpr uint32_t kAnyValue = 0xFFFFFFFEu;
  AE open_result = aacshim::AACENC_OK;
  AE init_result = aacshim::AACENC_OK;
  AE info_result = aacshim::AACENC_OK;
  AE encode_result = aacshim::AACENC_OK;
  std::map<uint32_t, uint32_t> refuse;  // param -> refused value (or kAnyValue)
  int lookahead = 0;
  int opens = 0, closes = 0;
  uint32_t channels = 0;
  std::vector<std::pair<uint32_t, uint32_t>> params;
  std::vector<int> fed;  // numInSamples of every encoding call
  std::vector<int16_t> samples;
  int gathered = 0;
  std::deque<int> ready;
  int units_made = 0;

 private:
  // `ready` must not be empty, and the output buffer needs room for two bytes. The unit number
  // wraps after 255.
  void Emit(const aacshim::AACENC_BufDesc* out, aacshim::AACENC_OutArgs* out_args) {
    auto* bytes = static_cast<uint8_t*>(out->bufs[0]);
    bytes[0] = 0xA0;
    bytes[1] = static_cast<uint8_t>(ready.front());
    out_args->numOutBytes = 2;
    ready.pop_front();
  }
  // Only its address matters: it gives Open a non-null handle.
  int token_ = 0;
};

// Records encoded units; refuses the configuration unit while `refuse_config`.
class RecordingHandler : public avbase::AudioEncoderHandler {
 public:
  int32_t OnEncodedFrame(std::shared_ptr<avbase::EncodedAudioFrame> frame) override {
    // A refused unit is not stored; clearing `refuse_config` lets a later attempt through.
    if (frame->frame_count_ == avbase::kEncodedAudioConfig && refuse_config) {
      ++refused;
      return -1;
    }
    units.push_back(std::move(frame));
    return 0;
  }
  bool refuse_config = false;
  int refused = 0;
  std::vector<std::shared_ptr<avbase::EncodedAudioFrame>> units;
};

// Records the printf-form log lines at `min` and above while it lives.
class PrintfLogCapture : public rtc::LogSink {
 public:
  explicit PrintfLogCapture(rtc::LoggingSeverity min = rtc::LS_INFO) : rtc::LogSink(rtc::kLogTypePrintf) {
    rtc::LogMessage::AddLogToStream(this, min);
  }
  ~PrintfLogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.push_back(line);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(lock_);
    int n = 0;
    // Counts matching lines, not occurrences, so a line holding `text` twice adds one.
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// A 16-bit interleaved frame holding `pcm`, stamped `time_us`.
inline std::shared_ptr<avbase::AudioFrame> MakeFrame(const int16_t* pcm, int samples, int channels,
                                                     int rate, int64_t time_us) {
  // For example, 480 stereo samples take 480 * 2 * 2 = 1920 bytes, and `pcm` must hold that many.
  const uint32_t bytes = static_cast<uint32_t>(samples * channels * 2);
  auto frame = std::make_shared<avbase::AudioFrame>(bytes, 1u, static_cast<uint32_t>(channels),
                                                    static_cast<uint32_t>(rate),
                                                    static_cast<uint32_t>(samples), -1, time_us,
                                                    -1, -1);
  std::copy_n(reinterpret_cast<const uint8_t*>(pcm), bytes, frame->data());
  return frame;
}

}  // namespace audio_test
