/*
 * Produces test media as the packets an encoder would deliver. MakeFixtureFile has ffmpeg render a
 * synthetic clip, or reuses an earlier one, and ReadFixture demuxes it into audio and video
 * packets. Parameter sets come from the container's decoder configuration and are put in front of
 * every key frame. Times are then shifted so that the media starts no earlier than 0, and the
 * items are sorted into one sending order with totals for tests to compare. ClonePacket makes
 * independent copies of such packets.
 */
#include "publish/testing/media_fixture.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "publish/testing/rtmp_server_helper.h"

namespace avcore {
namespace testing {
namespace {

struct Nal {
  std::vector<uint8_t> bytes;
};

// Collects SPS then PPS from an avcC record. The SPS count is in the low five bits of byte 5, and
// each set has a 16-bit length. Every length is checked against `n` before use; on false, `sets`
// may already hold some entries.
bool ParseAvcc(const uint8_t* p, int n, std::vector<Nal>* sets) {
  if (n < 7) return false;
  int at = 5;
  int nsps = p[at++] & 0x1f;
  for (int i = 0; i < nsps; ++i) {
    if (at + 2 > n) return false;
    int len = (p[at] << 8) | p[at + 1];
    at += 2;
    if (at + len > n) return false;
    sets->push_back({std::vector<uint8_t>(p + at, p + at + len)});
    at += len;
  }
  if (at >= n) return false;
  int npps = p[at++];
  for (int i = 0; i < npps; ++i) {
    if (at + 2 > n) return false;
    int len = (p[at] << 8) | p[at + 1];
    at += 2;
    if (at + len > n) return false;
    sets->push_back({std::vector<uint8_t>(p + at, p + at + len)});
    at += len;
  }
  return true;
}

// The hvcC arrays may come in any order, so sets are sorted by NAL type first. Only the first VPS,
// SPS and PPS are returned, in that order, and all three must be present.
bool ParseHvcc(const uint8_t* p, int n, std::vector<Nal>* sets) {
  if (n < 23) return false;
  int arrays = p[22];
  int at = 23;
  std::vector<Nal> vps, sps, pps;
  for (int a = 0; a < arrays; ++a) {
    if (at + 3 > n) return false;
    int type = p[at] & 0x3f;
    int count = (p[at + 1] << 8) | p[at + 2];
    at += 3;
    for (int i = 0; i < count; ++i) {
      if (at + 2 > n) return false;
      int len = (p[at] << 8) | p[at + 1];
      at += 2;
      if (at + len > n) return false;
      Nal nal{std::vector<uint8_t>(p + at, p + at + len)};
      if (type == 32) vps.push_back(nal);
      if (type == 33) sps.push_back(nal);
      if (type == 34) pps.push_back(nal);
      at += len;
    }
  }
  if (vps.empty() || sps.empty() || pps.empty()) return false;
  sets->push_back(vps[0]);
  sets->push_back(sps[0]);
  sets->push_back(pps[0]);
  return true;
}

// Four-byte big-endian length prefix: 300 becomes 00 00 01 2C.
void PutLen(std::vector<uint8_t>* v, size_t len) {
  v->push_back(static_cast<uint8_t>(len >> 24));
  v->push_back(static_cast<uint8_t>(len >> 16));
  v->push_back(static_cast<uint8_t>(len >> 8));
  v->push_back(static_cast<uint8_t>(len));
}

}  // namespace

std::string MakeFixtureFile(FixtureKind kind, int seconds, const std::string& dir,
                            std::string* error) {
  std::string name, video;
  switch (kind) {
    case FixtureKind::kH264Baseline:
      name = "fx_h264";
      video = "-c:v libx264 -profile:v baseline -g 60 -bf 0 -pix_fmt yuv420p "
              "-bsf:v filter_units=remove_types=6";
      break;
    case FixtureKind::kH264MainBFrames:
      name = "fx_h264b";
      video = "-c:v libx264 -profile:v main -g 60 -bf 2 -pix_fmt yuv420p "
              "-bsf:v filter_units=remove_types=6";
      break;
    case FixtureKind::kH265:
      name = "fx_h265";
      video = "-c:v libx265 -x265-params keyint=60:min-keyint=60:no-open-gop=1:bframes=0:log-level=error "
              "-pix_fmt yuv420p -tag:v hvc1";
      break;
  }
  std::string path = dir + "/" + name + "_" + std::to_string(seconds) + ".mp4";
  struct stat st;
  // A non-empty file from an earlier run is reused, so changing the ffmpeg options without
  // changing the name has no effect until it is deleted.
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  std::string cmd = "ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi "
                    "-i sine=frequency=440:sample_rate=48000 -t " +
                    std::to_string(seconds) + " -map 0:v -map 1:a " + video +
                    " -c:a aac -b:a 128k -ac 2 '" + path + ".tmp.mp4' 2>&1";
  int status = 0;
  std::string out = RunCommand(cmd, &status);
  if (status != 0) {
    if (error) *error = "ffmpeg failed: " + out;
    return std::string();
  }
  // Written under a temporary name and renamed only after success, so an interrupted run leaves
  // nothing that the check above would accept.
  rename((path + ".tmp.mp4").c_str(), path.c_str());
  return path;
}

// Copies the payload as well as the fields, so changes to the clone do not reach the original. A
// null pointer or another packet type gives nullptr.
std::shared_ptr<Packet> ClonePacket(const std::shared_ptr<Packet>& p) {
  std::shared_ptr<Packet> c;
  if (auto* v = dynamic_cast<VideoPacket*>(p.get())) {
    auto n = std::make_shared<VideoPacket>(p->size);
    *static_cast<VideoPacket*>(n.get()) = *v;
    // The assignment above also copied the source's data and buffer pointers; both are replaced so
    // the clone owns its memory. At least one byte is allocated, which avoids a zero-size malloc.
    n->data = static_cast<uint8_t*>(malloc(p->size > 0 ? p->size : 1));
    n->buffer = std::shared_ptr<uint8_t>(n->data, [](uint8_t* q) { free(q); });
    c = n;
  } else if (auto* a = dynamic_cast<AudioPacket*>(p.get())) {
    auto n = std::make_shared<AudioPacket>(p->size);
    *static_cast<AudioPacket*>(n.get()) = *a;
    n->data = static_cast<uint8_t*>(malloc(p->size > 0 ? p->size : 1));
    n->buffer = std::shared_ptr<uint8_t>(n->data, [](uint8_t* q) { free(q); });
    c = n;
  } else {
    return nullptr;
  }
  if (p->size > 0) memcpy(c->data, p->data, p->size);
  return c;
}

// Packet times include `start_us`, while each item's dts_us counts from the start of the media.
// The counters in `out` are added to, so pass a fresh Fixture.
bool ReadFixture(const std::string& path, int64_t start_us, Fixture* out, std::string* error) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  avformat_find_stream_info(fmt, nullptr);
  int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int ai = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (vi < 0 || ai < 0) {
    avformat_close_input(&fmt);
    if (error) *error = "fixture lacks a stream";
    return false;
  }
  AVCodecParameters* vp = fmt->streams[vi]->codecpar;
  AVCodecParameters* ap = fmt->streams[ai]->codecpar;
  const bool hevc = vp->codec_id == AV_CODEC_ID_HEVC;
  std::vector<Nal> sets;
  bool parsed = hevc ? ParseHvcc(vp->extradata, vp->extradata_size, &sets)
                     : ParseAvcc(vp->extradata, vp->extradata_size, &sets);
  if (!parsed) {
    avformat_close_input(&fmt);
    if (error) *error = "cannot read the decoder configuration";
    return false;
  }
  struct Pending {
    FixtureItem item;
    int order;
  };
  std::vector<Pending> items;
  int order = 0;
  {
    auto cfg = std::make_shared<AudioPacket>(ap->extradata_size);
    memcpy(cfg->data, ap->extradata, ap->extradata_size);
    cfg->frame_type = kPacketAudioConfig;
    cfg->pts = start_us;
    cfg->sample_rate = ap->sample_rate;
    cfg->channels = ap->ch_layout.nb_channels;
    // The -1 is a placeholder that keeps the configuration out of the minimum below.
    items.push_back({{false, cfg, -1}, order++});
  }
  bool first_key = true;
  AVPacket* pkt = av_packet_alloc();
  const AVRational us{1, 1000000};
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == vi) {
      AVRational tb = fmt->streams[vi]->time_base;
      int64_t dts = av_rescale_q(pkt->dts, tb, us);
      int64_t pts = av_rescale_q(pkt->pts, tb, us);
      bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      std::vector<uint8_t> payload;
      if (key) {
        for (auto& s : sets) {
          PutLen(&payload, s.bytes.size());
          payload.insert(payload.end(), s.bytes.begin(), s.bytes.end());
        }
      }
      int at = 0;
      while (at + 4 <= pkt->size) {
        uint32_t len = (pkt->data[at] << 24) | (pkt->data[at + 1] << 16) |
                       (pkt->data[at + 2] << 8) | pkt->data[at + 3];
        // A length of 0 or one that runs past the packet ends the split; NAL units before it are
        // kept.
        if (at + 4 + static_cast<int64_t>(len) > pkt->size || len == 0) break;
        const uint8_t* nal = pkt->data + at + 4;
        int type = hevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
        // Parameter sets inside the stream are dropped because key frames already got them from
        // the configuration, and would otherwise carry them twice. SEI units (6, or 39 and 40 for
        // HEVC) go too.
        bool drop = hevc ? (type >= 32 && type <= 34) || type == 39 || type == 40
                         : type == 7 || type == 8 || type == 6;
        if (!drop) {
          PutLen(&payload, len);
          payload.insert(payload.end(), nal, nal + len);
        }
        at += 4 + len;
      }
      auto v = std::make_shared<VideoPacket>(static_cast<int>(payload.size()));
      memcpy(v->data, payload.data(), payload.size());
      v->frame_type = key ? kPacketVideoKeyFrame : kPacketVideoFrame;
      // Both times carry the decoding time; reordering is expressed only by cts in milliseconds.
      // With dts 0 and pts 66667 us, cts is 66.
      v->pts = start_us + dts;
      v->dts = start_us + dts;
      v->cts = (pts - dts) / 1000;
      v->codec = hevc ? 2 : 1;
      v->width = vp->width;
      v->height = vp->height;
      v->sps_changed = key && first_key;
      // Synthetic encoder timings on the presentation time: input at +5 ms and output at +20 ms,
      // which matches the cost of 15.
      int64_t base_ms = (start_us + pts) / 1000;
      v->pts_ms = base_ms;
      v->encode_input_ms = base_ms + 5;
      v->output_ms = base_ms + 20;
      v->encode_cost_ms = 15;
      if (key) first_key = false;
      items.push_back({{true, v, dts}, order++});
    } else if (pkt->stream_index == ai) {
      AVRational tb = fmt->streams[ai]->time_base;
      int64_t dts = av_rescale_q(pkt->dts, tb, us);
      auto a = std::make_shared<AudioPacket>(pkt->size);
      memcpy(a->data, pkt->data, pkt->size);
      a->frame_type = kPacketAudioFrame;
      a->pts = start_us + dts;
      a->sample_rate = ap->sample_rate;
      a->channels = ap->ch_layout.nb_channels;
      items.push_back({{false, a, dts}, order++});
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  // Encoder priming gives negative first time stamps; start the media at 0.
  int64_t min_dts = 0;
  // Starting from 0 means only negative times cause a shift. If audio begins at -21333 us,
  // everything moves by 21333: audio starts at 0 and a video frame at 0 moves to 21333, so their
  // distance is kept.
  for (auto& p : items)
    if (p.item.dts_us != -1 || p.item.video) min_dts = std::min(min_dts, p.item.dts_us);
  for (auto& p : items) {
    if (!p.item.video && p.item.packet->frame_type == kPacketAudioConfig) {
      // All other items are at 0 or later after the shift, so this value sorts the configuration
      // first.
      p.item.dts_us = -1000000;
      continue;
    }
    p.item.dts_us -= min_dts;
    p.item.packet->pts -= min_dts;
    if (auto* v = dynamic_cast<VideoPacket*>(p.item.packet.get())) {
      v->dts -= min_dts;
      v->pts_ms -= min_dts / 1000;
      v->encode_input_ms -= min_dts / 1000;
      v->output_ms -= min_dts / 1000;
    }
  }
  out->duration_s = fmt->duration > 0 ? fmt->duration / 1e6 : 0;
  avformat_close_input(&fmt);
  // At equal times video goes before audio; the stable sort keeps the reading order for the rest.
  std::stable_sort(items.begin(), items.end(), [](const Pending& a, const Pending& b) {
    if (a.item.dts_us != b.item.dts_us) return a.item.dts_us < b.item.dts_us;
    return a.item.video && !b.item.video;
  });
  out->items.clear();
  for (auto& p : items) {
    out->items.push_back(p.item);
    // The configuration packet stays in the items but is left out of the audio count.
    if (p.item.video) {
      out->video_frames++;
      out->video_sizes.push_back(p.item.packet->size);
      out->video_dts_ms.push_back(p.item.dts_us / 1000);
      out->video_cts_ms.push_back(p.item.packet->cts);
      out->video_bytes += p.item.packet->size;
    } else if (p.item.packet->frame_type == kPacketAudioFrame) {
      out->audio_frames++;
      out->audio_dts_ms.push_back(p.item.dts_us / 1000);
    }
  }
  return true;
}

}  // namespace testing
}  // namespace avcore
