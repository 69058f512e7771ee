#pragma once
// The engine's push-by-subscription list. Its operations (publish updates,
// the server's notifications, the subscription queries) come with the
// send streams that use them; until then it holds nothing.
namespace webrtc_qos {

class VornSubscriptionList {
 public:
  VornSubscriptionList() = default;
  VornSubscriptionList(const VornSubscriptionList&) = delete;
  VornSubscriptionList& operator=(const VornSubscriptionList&) = delete;
};

}  // namespace webrtc_qos
