#include "realtime/sdk/common/net_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/utils/url_mask.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TestParam : public QosMsgParamBase {
 public:
  TestParam() : QosMsgParamBase(kDownStream) {}
};

void FillBase(NetEventBase* e) {
  e->stream_id = 2;
  e->ssrc = 777;
  e->track = "lynx video";
  e->url = "bolt://h:1106/live/stream01";
  e->trace = "tr1";
  e->server = "10.0.0.1";
  e->server_port = 1106;
}

TEST(NetEventTest, TextOfEveryRecord) {
  std::vector<std::pair<std::unique_ptr<NetEventBase>, std::string>> rows;
  auto add = [&](NetEventBase* e, std::string text) { rows.emplace_back(e, std::move(text)); };

  auto* base = new NetEventBase(kNetEventConnected);
  FillBase(base);
  add(base, "evt=22&trace=tr1&server=10.0.0.1,1106&url=bolt://h:1106/live/str***");

  auto* broken = new NetEventBase(kNetEventConnectBroken);
  FillBase(broken);
  broken->reason = -10;
  add(broken, "evt=24&trace=tr1&server=10.0.0.1,1106&reason=-10&url=bolt://h:1106/live/str***");

  auto* dns = new NetEventBase(kNetEventDnsFailed);
  dns->reason = -10;  // printed only for event 24
  add(dns, "evt=39&trace=&server=,0&url=<invalid url>");

  auto* audio = new AudioEncodingStrategy;
  FillBase(audio);
  audio->bitrate = 32000;
  add(audio, "evt=4&trace=tr1&server=10.0.0.1,1106&url=bolt://h:1106/live/str***");

  auto* status = new VideoEncodingStatusStrategy;
  FillBase(status);
  status->bitrate = 800000;
  status->width = 544;
  status->height = 960;
  add(status, "ssrc=777&track=lynx video&vw=544&vh=960");

  auto* event = new VideoEncodingEventStrategy;
  FillBase(event);
  event->key_frame = 1;
  add(event, "evt=6&trace=tr1&server=10.0.0.1,1106&url=bolt://h:1106/live/str***");

  for (int32_t evt = 7; evt <= 15; ++evt) {
    auto* first = new AVFirstEvent(evt);
    first->codec = 3;
    first->ct = 12;
    first->pt = 1700000000123;
    first->kpt = -1;
    first->vw = 544;
    first->vh = 960;
    std::string text = "evt=" + std::to_string(evt) + "&codec=3&ct=12&pt=1700000000123&kpt=-1";
    if (evt == 8 || evt == 9) text += "&vw=544&vh=960";
    add(first, text);
  }

  auto* notify = new VornNotifyInfo(new avbase::ReferCountedObject<TestParam>());
  FillBase(notify);
  add(notify, "evt=16&trace=tr1&server=10.0.0.1,1106&url=bolt://h:1106/live/str***");

  auto* stop = new ServerNotifyStopEvent;
  FillBase(stop);
  stop->publish = 1;
  stop->code = 410;
  stop->st = 6;
  stop->sst = 100;
  stop->set = 160;
  stop->nt = 99;
  stop->first_packet_tracks = {"v1", "a1"};
  add(stop, "code=410&puburl=bolt://h:1106/live/str***&st=6&sst=100&set=160&nt=99&1stpkt=a1,v1");

  auto* stop_sub = new ServerNotifyStopEvent;
  stop_sub->url = "bolt://h/live/ab";
  add(stop_sub, "code=0&suburl=bolt://h/live/***&st=0&sst=0&set=0&nt=0");

  auto* stats = new NetStats;
  FillBase(stats);
  stats->psb = 1, stats->psp = 2, stats->psf = 3, stats->prb = 4, stats->prp = 5;
  stats->tsb = 6, stats->tsp = 7, stats->tsf = 8, stats->trb = 9, stats->trp = 10;
  VideoStreamStats v;
  v.ssrc = 11, v.tbs = 12, v.pbs = 13, v.fbs = 14, v.rbs = 15, v.nak = 16;
  stats->video_streams = {v, v};
  stats->video_streams[1].ssrc = 21;
  AudioStreamStats a;
  a.ssrc = 31, a.tbs = 32, a.pbs = 33, a.rbs = 34, a.nak = 35;
  stats->audio_streams = {a};
  add(stats,
      "psb=1&psp=2&psf=3&prb=4&prp=5&tsb=6&tsp=7&tsf=8&trb=9&trp=10"
      "&vs=11,tbs=12,pbs=13,fbs=14,rbs=15,nak=16&vs=21,tbs=12,pbs=13,fbs=14,rbs=15,nak=16"
      "&as=31,tbs=32,pbs=33,rbs=34,nak=35");
  add(new NetStats, "psb=0&psp=0&psf=0&prb=0&prp=0&tsb=0&tsp=0&tsf=0&trb=0&trp=0");

  for (int32_t evt : {29, 30, 32}) {
    auto* t = new TransportEvent(evt);
    t->transport_type = evt == 32 ? 1 : 0;
    t->server_ip = "127.0.0.1";
    t->server_port = 40000;
    t->local_port = 50000;
    t->error_number = 111;
    t->tag = "tag1";
    t->socket_fd = 9;
    add(t, "evt=" + std::to_string(evt) + "&trans=" + (evt == 32 ? "ws" : "udp") +
               "&server=127.0.0.1,40000&port=50000&errno=111&inkid=tag1");
  }
  auto* ready = new TransportEvent(kNetEventTransportReady);
  ready->server_ip = "127.0.0.1";
  ready->server_port = 40000;
  ready->local_port = 50000;
  ready->tag = "tag1";
  ready->recv_buffer_configured = 2097152;
  ready->recv_buffer_actual = 4194304;
  ready->recv_buffer_default = 212992;
  ready->send_buffer_configured = 262144;
  ready->send_buffer_actual = 524288;
  ready->send_buffer_default = 212992;
  ready->socket_fd = 9;
  add(ready,
      "evt=31&trans=udp&server=127.0.0.1,40000&port=50000&errno=0&inkid=tag1&rbd=212992"
      "&rbc=2097152&rbs=4194304&sbd=212992&sbc=262144&sbs=524288&ls=9");

  auto* no_data = new TransportNotRecvDataEvent;
  no_data->nrpd = 15000;
  add(no_data, "nrpd=15000");

  auto* work = new ThreadWorkEvent;
  work->threads["E0x1trans_qos"] = {{"QosPlugin0x2", 5}, {"TransportPlugin0x3", 1}};
  work->threads["E0x1engine_sig"] = {{"NetsdkEngine0x1", 2}};
  add(work, "t=E0x1engine_sig,p=NetsdkEngine0x1,dmsg=2&t=E0x1trans_qos,p=QosPlugin0x2,dmsg=5,"
            "p=TransportPlugin0x3,dmsg=1");
  add(new ThreadWorkEvent, "");

  auto* detect = new NetDetectEvent;
  detect->mode = 2;
  detect->host = "10.0.0.2";
  add(detect, "trans=0&tdt=0&ss=2");

  for (const auto& [record, text] : rows) {
    EXPECT_EQ(record->ToString(), text) << "event " << record->evt;
  }
}

TEST(NetEventTest, EventNumbersOfTheRecords) {
  EXPECT_EQ(AudioEncodingStrategy().evt, 4);
  EXPECT_EQ(VideoEncodingStatusStrategy().evt, 5);
  EXPECT_EQ(VideoEncodingEventStrategy().evt, 6);
  EXPECT_EQ(VornNotifyInfo().evt, 16);
  EXPECT_EQ(ServerNotifyStopEvent().evt, 18);
  EXPECT_EQ(NetStats().evt, 27);
  EXPECT_EQ(TransportNotRecvDataEvent().evt, 30);
  EXPECT_EQ(ThreadWorkEvent().evt, 33);
  EXPECT_EQ(NetDetectEvent().evt, 38);
  NetEventBase base;
  EXPECT_EQ(base.stream_id, -1);
  EXPECT_EQ(base.reason, -1);
}

TEST(NetEventTest, NotificationRecordIsHeldWhileTheEventLives) {
  auto* param = new avbase::ReferCountedObject<TestParam>();
  param->AddRef();
  {
    VornNotifyInfo info(param);
    EXPECT_EQ(param->RefCount(), 2u);
    VornNotifyInfo copy(info);
    EXPECT_EQ(param->RefCount(), 3u);
    EXPECT_EQ(copy.param->param_type, QosMsgParamBase::kDownStream);
  }
  EXPECT_EQ(param->RefCount(), 1u);
  param->Release();
}

TEST(NetEventTest, TagNames) {
  testing::NetsdkLogCapture log;
  const std::pair<uint32_t, const char*> tags[] = {
      {0, "kNetEventEngineOpen"},
      {1, "kNetEventEngineClose"},
      {2, "kNetEventPublish"},
      {3, "kNetEventUnPublish"},
      {4, ""},
      {5, "KNetEventVideoEncStatusStrategy"},
      {6, ""},
      {7, "KNetEventFirstAudioRtpPub"},
      {8, "KNetEventFirstVideoRtpPub"},
      {9, "KNetEventFirstVideoFramePub"},
      {10, "KNetEventFirstAudioFramePub"},
      {11, ""},
      {21, "KNetEventIpSwitch"},
      {22, "KNetEventConnected"},
      {23, ""},
      {24, "KNetEventConnectBroken"},
      {27, "kNetEventStats"},
      {38, ""},
      {39, "kNetEventDnsFailed"},
      {40, ""},
      {0xFFFFFFFFu, ""},
  };
  for (const auto& [evt, name] : tags) EXPECT_EQ(GetNetEventTag(evt), name) << evt;
  // Built once, on the first call below 40.
  EXPECT_EQ(log.Count("net_event_tag build size=40"), 1u);
}

TEST(NetEventTest, UrlsInEventTextsAreRedacted) {
  const char* urls[] = {"bolt://h:1106/live/s?auth_key=1-0-0-SECRET@slb_ip=1.2.3.4",
                        "bolt://h:1106/live/stream01@sfu_ip=1.2.3.4&token=SECRET2"};
  const char* redacted[] = {"bolt://h:1106/live/***", "bolt://h:1106/live/str***"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(RedactUrl(urls[i]), redacted[i]);
    NetEventBase base(kNetEventConnectBroken);
    base.url = urls[i];
    ServerNotifyStopEvent stop;
    stop.url = urls[i];
    for (const std::string& text : {base.ToString(), stop.ToString()}) {
      EXPECT_THAT(text, Not(HasSubstr("SECRET"))) << text;
      EXPECT_THAT(text, HasSubstr(std::string("url=") + redacted[i]));
    }
  }
}

TEST(RedactUrlTest, WithoutPrivatePartItIsTheLogMask) {
  for (const char* url :
       {"bolt://h:1106/live/stream01?auth_key=1-0-0-x", "bolt://host/app/s", "rtmp://h/live/abc",
        "bolt://user:pw@host/app/stream", "not a url", "", "bolt://[::1]:1106/live/streamname#f"}) {
    const std::string s(url);
    if (s.find('@') == std::string::npos) {
      EXPECT_EQ(RedactUrl(s), MaskUrlForLog(s)) << s;
    }
  }
}

// Nothing after an '@' and no user or password before one is shown.
TEST(RedactUrlTest, NothingAfterAnAtSignAndNoUserOrPassword) {
  struct Case {
    const char* url;
    const char* redacted;
    std::vector<std::string> hidden;
  };
  const Case cases[] = {
      // The private part starts at the first '@', wherever it stands.
      {"bolt://h/live/stream01@sfu_ip=1.2.3.4@x", "bolt://h/live/str***", {"1.2.3.4", "@"}},
      {"bolt://h@token=SECRET", "bolt://h", {"SECRET", "token"}},
      {"bolt://h:1106@sfu_ip=1.2.3.4&token=SECRET", "bolt://h:1106", {"SECRET", "1.2.3.4"}},
      {"@token=SECRET", "<invalid url>", {"SECRET"}},
      // Before an '@' that a host follows: a user and password.
      {"bolt://user:1234@h/live/s", "bolt://***", {"user", "1234", "live"}},
      {"bolt://user:pw@h/live/stream01", "bolt://***", {"user", "pw", "live", "str"}},
      {"bolt://user:1234@h", "bolt://***", {"user", "1234"}},
      {"bolt://user@h:1106/live/s", "bolt://***", {"user", "1106"}},
      {"bolt://user:pw@h?auth_key=1-0-0-SECRET", "bolt://***", {"user", "pw", "SECRET"}},
      {"bolt://user:pw@h@sfu_ip=1.2.3.4", "bolt://***", {"user", "pw", "1.2.3.4"}},
      {"rtmp://user:pw@h:1935/app/stream01", "rtmp://***", {"user", "pw", "1935", "app"}},
      {"bo lt://user:pw@h/x", "<invalid url>", {"user", "pw"}},
      // In the path or the query.
      {"bolt://h/live/str@SECRET/x", "bolt://h/live/***", {"SECRET", "@"}},
      {"bolt://h:1106/live/stream01?k=v@SECRET", "bolt://h:1106/live/str***", {"SECRET", "k=v"}},
      {"bolt://h:1106/live/stream01?token=a@b", "bolt://h:1106/live/str***", {"token", "@b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string redacted = RedactUrl(c.url);
    EXPECT_EQ(redacted, c.redacted);
    for (const std::string& part : c.hidden) EXPECT_THAT(redacted, Not(HasSubstr(part)));
  }
}

}  // namespace
}  // namespace mirel
