/*
 * Checks that registering the QoS plugin swaps just the QoS maker in the network SDK's factory. A
 * factory with counting makers is installed first, the registration runs on top of it, and the
 * makers it returns and leaves installed are then called to see which ones they are.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "realtime/qos/qos_plugin.h"
#include "realtime/qos/ruzuzur_qos/ruzuzur_qos.h"
#include "realtime/sdk/common/netsdk_msgs.h"

namespace mirel {
namespace {

class QosFactoryTestTransport : public TransportPluginBase {
 public:
  void SetMediaDataProcessor(const PluginAddr&) override {}
  void SetSignalingProcessor(const PluginAddr&) override {}
};

TEST(QosPluginFactoryTest, RegistrationInstallsTheQosPluginAndKeepsTheTransport) {
  int transports_made = 0;
  int stand_ins_made = 0;
  NetsdkPluginFactory mine;
  mine.make_qos = [&](const ConfigMap&, int32_t) -> std::unique_ptr<QosPluginBase> {
    ++stand_ins_made;
    return nullptr;
  };
  mine.make_transport = [&]() -> std::unique_ptr<TransportPluginBase> {
    ++transports_made;
    return std::make_unique<QosFactoryTestTransport>();
  };
  // Kept so that the last step can put back whatever was installed before the test.
  NetsdkPluginFactory original = SetNetsdkPluginFactory(mine);

  NetsdkPluginFactory replaced = RegisterQosPluginFactory();
  ASSERT_TRUE(replaced.make_qos);
  replaced.make_qos({}, 0);
  EXPECT_EQ(stand_ins_made, 1) << "the replaced factory is returned";

  // Look at the installed factory (the seam only swaps), then put it back.
  NetsdkPluginFactory installed = SetNetsdkPluginFactory(NetsdkPluginFactory());
  SetNetsdkPluginFactory(installed);
  ASSERT_TRUE(installed.make_transport);
  EXPECT_NE(installed.make_transport(), nullptr);
  EXPECT_EQ(transports_made, 1);

  ASSERT_TRUE(installed.make_qos);
  const ConfigMap config{{"enable_new_gcc", "false"}};
  std::unique_ptr<QosPluginBase> made = installed.make_qos(config, 5);
  auto* plugin = dynamic_cast<QosPlugin*>(made.get());
  ASSERT_NE(plugin, nullptr);
  // Still 1 from the call on the returned factory, so this plugin did not come from the counting
  // maker.
  EXPECT_EQ(stand_ins_made, 1);
  EXPECT_EQ(plugin->adapter(), nullptr);

  // Its start message makes the real adapter.
  QosHandlerLifeMsg start;
  start.start = 1;
  plugin->OnProcessMsg(&start);
  auto* adapter = dynamic_cast<RuzuzurQos*>(plugin->adapter());
  ASSERT_NE(adapter, nullptr);
  EXPECT_NE(adapter->engine(), nullptr);
  EXPECT_EQ(adapter->callback(), static_cast<QosCallback*>(plugin));
  // Left at its default start value, which the plugin takes as a stop and answers by dropping the
  // adapter.
  QosHandlerLifeMsg stop;
  plugin->OnProcessMsg(&stop);
  EXPECT_EQ(plugin->adapter(), nullptr);

  SetNetsdkPluginFactory(original);
}

}  // namespace
}  // namespace mirel
