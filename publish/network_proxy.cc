// Placeholder until the proxy is built: refuses everything.
#include "publish/network_proxy.h"

namespace avcore {

NetworkProxy::NetworkProxy(Callback* callback) : callback_(callback) {}
NetworkProxy::NetworkProxy(Callback* callback, NoSdk) : callback_(callback) {}
NetworkProxy::~NetworkProxy() = default;
int NetworkProxy::Init(const NetworkProxyInitParam&) { return -1; }
int NetworkProxy::Uninit() { return -1; }
void NetworkProxy::Reset() { stream_id_ = -1; }
int NetworkProxy::Publish(const std::string&) { return -1; }
int NetworkProxy::UnPublish() { return -1; }
int NetworkProxy::SendAudio(const std::shared_ptr<AudioPacket>&) { return -1; }
int NetworkProxy::SendVideo(const std::shared_ptr<VideoPacket>&, const uint8_t*, int,
                            const uint8_t*, int) {
  return -1;
}
void NetworkProxy::OnSubscribe(const mirel::StreamSubResult&, int) {}
void NetworkProxy::OnSubscribeUpdate(const mirel::StreamSubUpdateResult&, int) {}
void NetworkProxy::OnUnsubscribe(const mirel::StreamUnsubResult&, int) {}
void NetworkProxy::OnPublish(const mirel::StreamPubResult&, int) {}
void NetworkProxy::OnPublishUpdate(const mirel::StreamPubUpdateResult&, int) {}
void NetworkProxy::OnUnpublish(const mirel::StreamUnpubResult&, int) {}
void NetworkProxy::OnMediaEvents(const mirel::NetEventBase&) {}
void NetworkProxy::OnMobility(const mirel::MobilityResult&) {}
int32_t NetworkProxy::stream_id() const { return stream_id_; }
void LengthPrefixToStartCodes(uint8_t*, int) {}

}  // namespace avcore
