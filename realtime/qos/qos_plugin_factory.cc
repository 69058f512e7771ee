// The QoS plugin with the real adapter, and its registration with the network
// SDK. Apart from the plugin itself so that the plugin's users can link
// without the adapter.
#include <utility>

#include "realtime/qos/qos_plugin.h"
#include "realtime/qos/ruzuzur_qos/ruzuzur_qos.h"

namespace mirel {

QosPlugin::QosPlugin(const ConfigMap& user_config, int32_t engine_config_value)
    : QosPlugin(user_config, engine_config_value,
                [](const ConfigMap& config, int32_t value) -> std::unique_ptr<QosInterface> {
                  return std::make_unique<RuzuzurQos>(config, value);
                }) {}

NetsdkPluginFactory RegisterQosPluginFactory() {
  // The seam offers only a swap: take the current factory out and put it back
  // with the QoS maker replaced.
  NetsdkPluginFactory previous = SetNetsdkPluginFactory(NetsdkPluginFactory());
  NetsdkPluginFactory next = previous;
  next.make_qos = [](const ConfigMap& config, int32_t value) -> std::unique_ptr<QosPluginBase> {
    return std::make_unique<QosPlugin>(config, value);
  };
  SetNetsdkPluginFactory(std::move(next));
  return previous;
}

}  // namespace mirel
