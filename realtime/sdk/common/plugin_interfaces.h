#pragma once
// What the network SDK engine needs of its QoS plugin and its transport, so
// that either can be supplied by a factory.
#include "realtime/sdk/common/plugin.h"

namespace mirel {

class QosPluginBase : public Plugin {
 public:
  virtual void SetMediaDataProcessor(const PluginAddr& addr) = 0;
  virtual void SetBufferDataProcessor(const PluginAddr& addr) = 0;
  virtual void SetSignalingProcessor(const PluginAddr& addr) = 0;
};

class TransportPluginBase : public Plugin {
 public:
  virtual void SetMediaDataProcessor(const PluginAddr& addr) = 0;
  virtual void SetSignalingProcessor(const PluginAddr& addr) = 0;
};

}  // namespace mirel
