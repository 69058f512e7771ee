/*
 * Publishes encoded H.264, H.265 and AAC over one RTMP client, wrapping each frame in its FLV tag
 * header. Connect builds the client, connects and waits for the publish to be accepted; the Send
 * methods then build a body and pass it to SendMessage, which sends it as a single RTMP packet.
 * Flags cleared by a successful Connect record whether the video and audio sequence headers have
 * gone out on this connection. Connect and SendMessage mark themselves as in progress, and
 * CheckInterrupt uses that mark to enforce stop requests and time limits. SEI data takes a
 * separate path: AddSei stores one record under a mutex and the video senders draw on it frame by
 * frame.
 */
#include "publish/rtmp_pusher.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <librtmp/amf.h>
#include <librtmp/log.h>

#include "foundation/rtc_base/logging.h"
#include "foundation/utils/url_mask.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RTMPPusher";

// Runs for the library's log lines once InstallLogBridge has registered it. Levels other than the
// five listed return before any formatting is done, and longer text is cut to 2047 characters.
void OnRtmpLog(int level, const char* format, va_list args) {
  int severity;
  switch (level) {
    case RTMP_LOGCRIT:
    case RTMP_LOGERROR: severity = rtc::LS_ERROR; break;
    case RTMP_LOGWARNING: severity = rtc::LS_WARNING; break;
    case RTMP_LOGINFO: severity = rtc::LS_INFO; break;
    case RTMP_LOGDEBUG: severity = rtc::LS_DEBUG; break;
    default: return;
  }
  char line[2048];
  vsnprintf(line, sizeof line, format, args);
  // The URL parser prints the host, application and path it found; those
  // carry stream keys.
  if (strncmp(line, "Parsed ", 7) == 0 || strncmp(line, "Parsing", 7) == 0) return;
  LogPrintf(severity, kTag, __FILE__, __LINE__, "%s", line);
}

// Writes the low 16 bits only, high byte first, so 0x0123 becomes 01 23. Anything above 65535
// loses its upper part.
void PutBe16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

void PutBe24(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 16));
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

void PutBe32(std::vector<uint8_t>& v, uint32_t x) {
  PutBe16(v, x >> 16);
  PutBe16(v, x & 0xffff);
}

// The caller must have made sure that four bytes are readable. The first byte is cast before the
// shift because a value of 0x80 or more would otherwise move into the sign bit of an int.
uint32_t GetBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

const uint8_t kSeiUuid[16] = {0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                              0x96, 0x75, 0x19, 0xD4, 0x19, 0x81, 0x03, 0x07};
const uint8_t kDelayUuid[16] = {0x3E, 0xF6, 0x70, 0xE9, 0x67, 0xF6, 0x44, 0x47,
                                0xAA, 0x78, 0xB5, 0xB8, 0xF8, 0xB9, 0x3F, 0xC7};
const uint8_t kHevcFixed[24] = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x5A, 0xF0, 0x00, 0xFC,
                                0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03, 0x20};

}  // namespace

// The level and the callback belong to the library, not to one pusher, so this acts on the whole
// process. The level is set to let everything through because OnRtmpLog does the filtering.
void RtmpPusher::InstallLogBridge() {
  RTMP_LogSetLevel(RTMP_LOGALL);
  RTMP_LogSetCallback(OnRtmpLog);
}

// A null clock selects the real one. The interrupt record keeps a raw pointer to this object, so
// the object must stay at its address for as long as a client holds the record.
RtmpPusher::RtmpPusher(std::shared_ptr<PublishClock> clock)
    : clock_(clock ? std::move(clock) : RealPublishClock()) {
  InstallLogBridge();
  interrupt_.check = &RtmpPusher::CheckInterrupt;
  interrupt_.context = this;
}

RtmpPusher::~RtmpPusher() { Disconnect(); }

// Returning 1 tells the client to give up its current wait. The stop and abort flags are tested
// first, so they work even when no timed operation is running.
int RtmpPusher::CheckInterrupt(void* context) {
  auto* self = static_cast<RtmpPusher*>(context);
  if (self->stop_.load() || (self->abort_flag_ && self->abort_flag_->load())) {
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "RtmpPusher rtmp stop");
    return 1;
  }
  if (self->in_progress_.load()) {
    const int limit = self->active_limit_ms_.load();
    // The limit itself is still allowed: with 5000 ms, an elapsed time of 5000 goes on and 5001
    // times out.
    if (self->clock_->SteadyMs() - self->op_start_ms_.load() > limit) {
      // Set before the callback runs, so a callback that asks IsTimeout already gets true. Nothing
      // here ends the operation, so a further poll past the limit calls the callback again.
      self->timed_out_.store(1);
      if (self->timeout_cb_) self->timeout_cb_(limit, self->timeout_ctx_);
      LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__, "RtmpPusher rtmp timeout");
      return 1;
    }
  }
  return 0;
}

// The start time is stored before in_progress_ is raised; in the other order a check from another
// thread could measure against the previous operation's start and report a false timeout.
void RtmpPusher::BeginOperation() {
  op_start_ms_.store(clock_->SteadyMs());
  timed_out_.store(0);
  in_progress_.store(1);
}

// Blocks until the server accepts the publish or a step fails. Returns 0 on success, -1 for an
// unusable URL or failed allocation, -2 if the URL can't be set up, -3 if the connection fails and
// -4 if publishing is not accepted. The callback, URL and flash version are kept for Reconnect.
int RtmpPusher::Connect(const char* url, TimeoutCallback callback, void* context,
                        const char* flash_ver) {
  connected_.store(0);
  // Disconnect and Stop leave this flag set, and CheckInterrupt would end the new attempt at once
  // if it stayed. A Stop made before this point is therefore forgotten, while abort_flag_ is left
  // as it is.
  stop_.store(0);
  timeout_cb_ = callback;
  timeout_ctx_ = context;
  if (!url || strlen(url) < 8 || strlen(url) > kUrlMax) {
    LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "RtmpPusher Connect: bad url");
    return -1;
  }
  url_ = url;
  flash_ver_ = flash_ver ? std::string(flash_ver).substr(0, kFlashVerMax) : std::string();
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "RtmpPusher Connect %s",
            MaskUrlForLog(url_).c_str());
  if (client_) {
    rtmp::RTMP_Close(client_.get());
    client_.reset();
    has_client_.store(false);
  }
  client_.reset(new (std::nothrow) rtmp::RTMP());
  if (!client_) return -1;
  rtmp::RTMP_Init(client_.get());
  has_client_.store(true);
  // Connecting has its own time limit; the link limit replaces it only after the publish has been
  // accepted.
  active_limit_ms_.store(connect_timeout_ms_.load());
  BeginOperation();
  rtmp::SetSendTimeoutMs(link_timeout_ms_);
  rtmp::RTMP_SetInterrupt(client_.get(), &interrupt_);
  // Leaves no client behind, so later sends return 0, and ends the timed operation. timed_out_ is
  // not touched, which lets IsTimeout tell a timeout from a refusal after the failure.
  auto fail = [this](int code) {
    if (client_) rtmp::RTMP_Close(client_.get());
    client_.reset();
    has_client_.store(false);
    in_progress_.store(0);
    return code;
  };
  if (!rtmp::RTMP_SetupURL(client_.get(), url_)) {
    LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "RtmpPusher SetupURL failed");
    return fail(-2);
  }
  // Must come before RTMP_Connect, because it is what makes the session publish instead of play.
  rtmp::RTMP_EnableWrite(client_.get());
  client_->Link.timeout = 2;
  client_->Link.flashVer = flash_ver_;
  if (!rtmp::RTMP_Connect(client_.get())) {
    LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "RtmpPusher connect failed");
    return fail(-3);
  }
  if (!rtmp::RTMP_WaitPublished(client_.get(), 0)) {
    LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "RtmpPusher publish failed");
    return fail(-4);
  }
  connected_.store(1);
  // The server has seen no sequence header on this connection. Video gets a new one from the next
  // key frame; audio can be served from the copy in asc_.
  video_header_sent_ = false;
  audio_header_sent_ = false;
  active_limit_ms_.store(link_timeout_ms_);
  in_progress_.store(0);
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "RtmpPusher connected %s",
            MaskUrlForLog(url_).c_str());
  return 0;
}

bool RtmpPusher::IsConnected() { return client_ && rtmp::RTMP_IsConnected(client_.get()); }

int RtmpPusher::Reconnect() {
  if (IsConnected()) return 0;
  return Connect(url_.c_str(), timeout_cb_, timeout_ctx_, flash_ver_.c_str());
}

int RtmpPusher::Disconnect() {
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "RtmpPusher Disconnect");
  if (client_) {
    // Raised before the close so that CheckInterrupt answers 1 if closing has to wait on the
    // network. It stays set until the next Connect.
    stop_.store(1);
    rtmp::RTMP_Close(client_.get());
    client_.reset();
    has_client_.store(false);
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "RtmpPusher Disconnect closed");
  }
  op_start_ms_.store(clock_->SteadyMs());
  timed_out_.store(0);
  connected_.store(0);
  in_progress_.store(0);
  return 0;
}

// Takes effect at the next Connect, where the value is copied into the send timeout and the active
// limit; a running connection keeps its old one.
void RtmpPusher::SetTimeout(int ms) { link_timeout_ms_ = ms; }

// Only raises the flag: a blocked operation ends when it next polls CheckInterrupt, and the client
// stays allocated until Disconnect or Connect.
void RtmpPusher::Stop() { stop_.store(1); }

bool RtmpPusher::IsTimeout() { return timed_out_.load() != 0; }

// Returns 0 without a live connection, kSendTooLong for a body over the limit, and otherwise the
// result of RTMP_SendPacket. An oversized body is refused before anything is written, so the
// connection remains usable.
int RtmpPusher::SendMessage(uint8_t type, const std::vector<uint8_t>& body, int64_t ts) {
  if (!client_ || !rtmp::RTMP_IsConnected(client_.get())) return 0;
  if (body.size() > rtmp::kMaxMessageBytes) {
    too_long_dropped_++;
    LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__,
              "RtmpPusher message of %zu bytes is longer than RTMP allows, dropped", body.size());
    return kSendTooLong;
  }
  BeginOperation();
  rtmp::RTMPPacket packet;
  packet.m_nChannel = 4;
  packet.m_headerType = rtmp::RTMP_PACKET_SIZE_LARGE;
  packet.m_packetType = type;
  packet.m_hasAbsTimestamp = 0;
  packet.m_nInfoField2 = client_->m_stream_id;
  // Keeps the low 31 bits, so time wraps to 0 at 2^31 ms: 2147483653 is sent as 5.
  packet.m_nTimeStamp = static_cast<uint32_t>(ts) & 0x7FFFFFFFu;
  packet.m_nBodySize = static_cast<uint32_t>(body.size());
  packet.m_body.assign(body.begin(), body.end());
  int ok = rtmp::RTMP_SendPacket(client_.get(), &packet, 0);
  in_progress_.store(0);
  return ok;
}

// Returns the stored SEI record if this frame should carry it, or an empty vector. Each hand-out
// uses up one repeat, whether or not the frame is later sent successfully.
std::vector<uint8_t> RtmpPusher::TakeSeiForFrame(bool key_frame) {
  std::vector<uint8_t> out;
  SeiSentCallback cb = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard<std::mutex> lock(sei_mutex_);
    if (sei_record_.empty() || sei_repeat_ <= 0) return out;
    // With a delay of 500 ms, a frame taken 499 ms after AddSei gets nothing and one at 500 ms
    // gets the record.
    if (clock_->NowMs() - sei_set_ms_ < sei_delay_ms_) return out;
    if (!key_frame && sei_key_only_) return out;
    sei_repeat_--;
    out = sei_record_;
    // The callback belongs to the first hand-out of a record only. It is copied here and called
    // after the lock is released, so it can call AddSei without deadlocking; it runs before the
    // frame is sent.
    if (sei_handed_ == 0) {
      cb = sei_cb_;
      ctx = sei_ctx_;
    }
    sei_handed_++;
  }
  if (cb) cb(ctx);
  return out;
}

// Sends the AVC decoder configuration. It reads sps[1] to sps[3] for profile, compatibility and
// level, so the SPS must have at least 4 bytes, which SendH264 checks. The 0xFF byte announces
// four-byte NAL lengths, matching the prefixes that the frames and SEI records carry.
int RtmpPusher::SendAvcHeader(const uint8_t* sps, int sps_len, const uint8_t* pps, int pps_len,
                              int64_t ts) {
  std::vector<uint8_t> b;
  b.reserve(16 + sps_len + pps_len);
  const uint8_t head[] = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  b.insert(b.end(), head, head + sizeof head);
  PutBe16(b, sps_len);
  b.insert(b.end(), sps, sps + sps_len);
  b.push_back(0x01);
  PutBe16(b, pps_len);
  b.insert(b.end(), pps, pps + pps_len);
  return SendMessage(rtmp::RTMP_PACKET_TYPE_VIDEO, b, ts);
}

int RtmpPusher::SendHevcHeader(const uint8_t* vps, int vps_len, const uint8_t* sps, int sps_len,
                               const uint8_t* pps, int pps_len, int64_t ts) {
  std::vector<uint8_t> b;
  // 43 is the fixed part: 5 tag bytes, the 24-byte block, 4 bytes of count and length for the VPS,
  // and 5 bytes each for the SPS and PPS, which also have a type byte.
  b.reserve(43 + vps_len + sps_len + pps_len);
  const uint8_t head[] = {0x1C, 0x00, 0x00, 0x00, 0x00};
  b.insert(b.end(), head, head + sizeof head);
  b.insert(b.end(), kHevcFixed, kHevcFixed + sizeof kHevcFixed);
  // No type byte is pushed here, unlike before the SPS and PPS, because the fixed block already
  // ends with the one for the VPS.
  PutBe16(b, 1);
  PutBe16(b, vps_len);
  b.insert(b.end(), vps, vps + vps_len);
  b.push_back(0x21);
  PutBe16(b, 1);
  PutBe16(b, sps_len);
  b.insert(b.end(), sps, sps + sps_len);
  b.push_back(0x22);
  PutBe16(b, 1);
  PutBe16(b, pps_len);
  b.insert(b.end(), pps, pps + pps_len);
  return SendMessage(rtmp::RTMP_PACKET_TYPE_VIDEO, b, ts);
}

// The SEI record goes in front of the frame data and brings its own length prefix, so the two read
// as consecutive NAL units.
std::vector<uint8_t> RtmpPusher::BuildVideoBody(uint8_t first, const std::vector<uint8_t>& sei,
                                                const uint8_t* data, int size, int64_t cts) {
  std::vector<uint8_t> b;
  b.reserve(5 + sei.size() + size);
  b.push_back(first);
  b.push_back(0x01);
  // The composition time is a signed 24-bit field. Masking keeps the two's complement form, so -40
  // becomes FF FF D8.
  PutBe24(b, static_cast<uint32_t>(cts) & 0xFFFFFF);
  b.insert(b.end(), sei.begin(), sei.end());
  b.insert(b.end(), data, data + size);
  return b;
}

int RtmpPusher::SendVideoBody(uint8_t first, const std::vector<uint8_t>& sei,
                              const uint8_t* data, int size, int64_t ts, int64_t cts) {
  return SendMessage(rtmp::RTMP_PACKET_TYPE_VIDEO, BuildVideoBody(first, sei, data, size, cts), ts);
}

// Takes NAL units with four-byte big-endian length prefixes; type 1 is an inter frame and type 5 a
// key frame. When a header is due, the key frame must start with the SPS followed by the PPS.
// Input that is dropped returns 1, so a caller doesn't mistake it for a lost connection.
int RtmpPusher::SendH264(const uint8_t* data, int size, uint32_t type, int64_t ts, int64_t cts,
                         bool sps_changed) {
  if (!data || size < 11) {
    LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__,
              "send h264 error, data is null or data len is less than 11");
    return 1;
  }
  if (type == 1) {
    // A decoder can't use frames before it has the sequence header, so inter frames are dropped
    // until a key frame has delivered it. This check comes before TakeSeiForFrame, so dropped
    // frames use up no SEI repeats.
    if (!video_header_sent_) {
      LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
                "without send m_ppsSpsSend, ignore current video packet");
      return 1;
    }
    return SendVideoBody(0x27, TakeSeiForFrame(false), data, size, ts, cts);
  }
  if (type != 5) return 1;
  if (sps_changed || !video_header_sent_) {
    // Lengths are checked against what remains of the packet at each step.
    uint32_t sps_len = GetBe32(data);
    // The sum is made in 64 bits so that a huge length can't wrap round and pass. The lower bound
    // of 4 protects the reads in SendAvcHeader.
    if (sps_len > 1024 || sps_len < 4 || 4 + static_cast<uint64_t>(sps_len) > static_cast<uint64_t>(size)) {
      LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "sps len error, len=%d",
                static_cast<int>(sps_len));
      return 1;
    }
    const uint8_t* sps = data + 4;
    // What is left after the SPS and its prefix: with 40 bytes and an SPS of 20 this is 16, so the
    // PPS can be at most 12 bytes long.
    const int rest = size - 4 - static_cast<int>(sps_len);
    if (rest < 4) {
      LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "pps len error, len=%d", -1);
      return 1;
    }
    uint32_t pps_len = GetBe32(sps + sps_len);
    if (pps_len > 1024 || 4 + static_cast<uint64_t>(pps_len) > static_cast<uint64_t>(rest)) {
      LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "pps len error, len=%d",
                static_cast<int>(pps_len));
      return 1;
    }
    // If the first header fails to go out, the flag stays false and the next key frame tries
    // again. The frame itself is sent in either case, still containing its own SPS and PPS.
    if (SendAvcHeader(sps, static_cast<int>(sps_len), sps + sps_len + 4,
                      static_cast<int>(pps_len), HeaderTime(ts)) > 0)
      video_header_sent_ = true;
  }
  return SendVideoBody(0x17, TakeSeiForFrame(true), data, size, ts, cts);
}

// Bad input returns 0 here, where SendH264 returns 1 for it.
int RtmpPusher::SendH265(const uint8_t* data, int size, uint32_t type, int64_t ts, int64_t cts,
                         bool sps_changed) {
  if (!data || size < 11) return 0;
  TakeSeiForFrame(true);  // H.265 frames carry no SEI but use up its repeats
  if (type == 5) {
    if (sps_changed || !video_header_sent_) {
      const uint8_t* p[3];
      int len[3];
      static const char* const kNames[3] = {"vps", "sps", "pps"};
      int off = 0;
      // Walks the three parameter sets in order, checking each length before stepping over it.
      // With a VPS of 24 bytes and an SPS of 40, off goes 0, 28, 72 and the PPS data starts at 76.
      for (int i = 0; i < 3; ++i) {
        if (size - off < 4) {
          LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "%s len error, len=%d", kNames[i], -1);
          return 0;
        }
        uint32_t l = GetBe32(data + off);
        if (l > 1024 || 4 + static_cast<uint64_t>(l) > static_cast<uint64_t>(size - off)) {
          LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "%s len error, len=%d", kNames[i],
                    static_cast<int>(l));
          return 0;
        }
        p[i] = data + off + 4;
        len[i] = static_cast<int>(l);
        off += 4 + static_cast<int>(l);
      }
      if (SendHevcHeader(p[0], len[0], p[1], len[1], p[2], len[2], HeaderTime(ts)) > 0) video_header_sent_ = true;
    }
    return SendVideoBody(0x1C, {}, data, size, ts, cts);
  }
  return SendVideoBody(0x2C, {}, data, size, ts, cts);
}

// The second byte separates the two kinds of AAC message: 0x00 marks the decoder configuration,
// and 0x01, used in SendAAC, marks a raw frame.
int RtmpPusher::SendAacSpec(const uint8_t* data, int size, int64_t ts) {
  std::vector<uint8_t> b;
  b.reserve(2 + size);
  b.push_back(0xAF);
  b.push_back(0x00);
  b.insert(b.end(), data, data + size);
  return SendMessage(rtmp::RTMP_PACKET_TYPE_AUDIO, b, ts);
}

// Type 10 is the AAC configuration and other types are sent as frames. Bad input returns 1 and a
// missing connection returns 0, so 0 points to the link and not to the data.
int RtmpPusher::SendAAC(const uint8_t* data, int size, uint32_t type, int64_t ts) {
  if (!data || size < 1) {
    LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "audio data send data len error");
    return 1;
  }
  if (!IsConnected()) return 0;
  if (type == 10) {
    // Configuration packets carry the raw wall-clock time; like the video
    // sequence headers the AAC one goes out at time 0 so that it does not
    // start the receiver's timeline 2^31 ms away from the frames.
    int ok = SendAacSpec(data, size, 0);
    // Stored even when the send above failed, so that the frame path can try again. Once asc_ is
    // filled, later configurations are sent but don't replace it.
    if (!audio_header_sent_ && asc_.empty() && static_cast<size_t>(size) <= kAscMax)
      asc_.assign(data, data + size);
    if (ok <= 0) return ok;
    audio_header_sent_ = true;
    return 1;
  }
  // Covers a reconnect, which clears the flag, and a configuration that failed to go out: the
  // stored copy is sent ahead of the frame. The frame follows even if this fails, and the next one
  // tries again.
  if (!audio_header_sent_ && !asc_.empty()) {
    if (SendAacSpec(asc_.data(), static_cast<int>(asc_.size()), ts) > 0) audio_header_sent_ = true;
  }
  std::vector<uint8_t> b;
  b.reserve(2 + size);
  b.push_back(0xAF);
  b.push_back(0x01);
  b.insert(b.end(), data, data + size);
  return SendMessage(rtmp::RTMP_PACKET_TYPE_AUDIO, b, ts);
}

std::vector<uint8_t> RtmpPusher::BuildMetaData(int fps, int width, int height, int video_rate,
                                               int audio_rate) {
  // The current content takes 151 bytes: 29 for the two strings, 1 for the object marker, 118 for
  // the six properties and 3 for the end. The single-byte writes through p are not checked against
  // end, so keep the total well below this size when adding properties.
  char buf[512];
  char* p = buf;
  char* end = buf + sizeof buf;
  // AVal strings carry an explicit length instead of relying on a terminator, so 13 here and 10
  // below must be changed together with the text.
  AVal set = {const_cast<char*>("@setDataFrame"), 13};
  AVal meta = {const_cast<char*>("onMetaData"), 10};
  p = AMF_EncodeString(p, end, &set);
  p = AMF_EncodeString(p, end, &meta);
  *p++ = AMF_OBJECT;
  struct {
    const char* name;
    double value;
  } props[] = {{"fps", static_cast<double>(fps)},
               {"width", static_cast<double>(width)},
               {"height", static_cast<double>(height)},
               {"videodatarate", static_cast<double>(video_rate)},
               {"audiodatarate", static_cast<double>(audio_rate)},
               {"videocodecid", 7.0}};
  for (auto& prop : props) {
    AVal name = {const_cast<char*>(prop.name), static_cast<int>(strlen(prop.name))};
    p = AMF_EncodeNamedNumber(p, end, &name, prop.value);
  }
  *p++ = 0;
  *p++ = 0;
  *p++ = AMF_OBJECT_END;
  return std::vector<uint8_t>(buf, p);
}

int RtmpPusher::SendMetaData(int fps, int width, int height, int video_rate, int audio_rate) {
  if (!client_) return 0;
  return SendMessage(rtmp::RTMP_PACKET_TYPE_INFO,
                     BuildMetaData(fps, width, height, video_rate, audio_rate), 0);
}

// Builds a complete H.264 SEI unit of user data: payload type 5, size, 16-byte UUID, the caller's
// data and the closing stop bit, then escapes it and adds a four-byte length. The result can be
// placed directly before a frame's own NAL units.
std::vector<uint8_t> RtmpPusher::BuildSeiRecord(const uint8_t* data, int n, bool delay_info) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(n + 40);
  rbsp.push_back(0x05);
  int payload = n + 16;
  // The size, which includes the UUID, is written as a run of FF bytes plus a remainder below 255.
  // For n = 300 it is 316, written FF 3D; for n = 239 it is exactly 255 and still needs the final
  // byte, FF 00.
  while (payload >= 255) {
    rbsp.push_back(0xFF);
    payload -= 255;
  }
  rbsp.push_back(static_cast<uint8_t>(payload));
  const uint8_t* uuid = delay_info ? kDelayUuid : kSeiUuid;
  rbsp.insert(rbsp.end(), uuid, uuid + 16);
  rbsp.insert(rbsp.end(), data, data + n);
  rbsp.push_back(0x80);
  // Emulation prevention: 00 00 followed by a byte <= 3 gets an 03 between.
  std::vector<uint8_t> nal;
  // Escaping adds at most one byte for every two, so one and a half times the size avoids a
  // reallocation.
  nal.reserve(rbsp.size() * 3 / 2 + 2);
  nal.push_back(0x06);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      nal.push_back(0x03);
      // The inserted byte breaks the run, so counting starts afresh with b itself: 00 00 00 00
      // becomes 00 00 03 00 00, and a following 01 would get another 03.
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  std::vector<uint8_t> record;
  record.reserve(nal.size() + 4);
  // The length is taken after escaping and doesn't count its own four bytes.
  PutBe32(record, static_cast<uint32_t>(nal.size()));
  record.insert(record.end(), nal.begin(), nal.end());
  return record;
}

// There is room for one record: a new call replaces the old one along with its unused repeats and
// callback. Null data returns 0 and changes nothing, a size outside 1 to 4000 returns -1, and a
// repeat of 0 or less stores a record that is never handed out.
int RtmpPusher::AddSei(const uint8_t* data, int size, int repeat, int delay_ms, bool key_only,
                       bool delay_info, SeiSentCallback callback, void* context) {
  if (!data) return 0;
  if (size <= 0 || size > 4000) {
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
              "WARN: SEI_TYPE_USER_DATA_UNREGISTERED - can not support the sei len[%d] > 4000, "
              "so we drop this sei now.",
              size);
    return -1;
  }
  // Built before the lock is taken, so a frame being sent doesn't wait for the copying and
  // escaping.
  std::vector<uint8_t> record = BuildSeiRecord(data, size, delay_info);
  std::lock_guard<std::mutex> lock(sei_mutex_);
  sei_record_ = std::move(record);
  sei_set_ms_ = clock_->NowMs();
  sei_repeat_ = repeat;
  sei_delay_ms_ = delay_ms;
  sei_key_only_ = key_only;
  sei_cb_ = callback;
  sei_ctx_ = context;
  sei_handed_ = 0;
  return 0;
}

// This and the two getters below test the atomic has_client_ instead of client_, which Connect or
// Disconnect may be replacing on another thread. The figures come from functions that take no
// client, so they are not tied to this pusher.
int RtmpPusher::GetAvgSendBufferBytes() {
  return has_client_.load() ? rtmp::GetAvgSendBufferBytes() : 0;
}

int RtmpPusher::GetAvgSendDurationUs() {
  return has_client_.load() ? rtmp::GetAvgSendDurationUs() : 0;
}

int RtmpPusher::GetSendBufferSize() {
  return has_client_.load() ? rtmp::GetSendBufferSize() : 0;
}

}  // namespace avcore
