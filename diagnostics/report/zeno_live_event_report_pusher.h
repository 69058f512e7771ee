#pragma once
// What the event reporter reads of a pusher. The facade's pusher implements
// it; the reporter holds it weakly.
#include <map>
#include <optional>
#include <string>

// The configuration properties the reports describe.
struct ZenoLiveEventReportPusherConfig {
  // Its "traceId" entry becomes the report's "extra".
  std::map<std::string, std::string> businessInfo;
  bool externMainStream = false;
  bool audioOnly = false;
  bool videoOnly = false;
};

class ZenoLiveEventReportPusher {
 public:
  virtual ~ZenoLiveEventReportPusher() = default;
  // The URL of the latest start of a push; std::nullopt before the first.
  virtual std::optional<std::string> getPushURL() = 0;
  virtual bool isPushing() = 0;
  // The engine's trace id; empty when there is none.
  virtual std::string getTraceId() = 0;
  // std::nullopt when the pusher has no configuration.
  virtual std::optional<ZenoLiveEventReportPusherConfig> getLivePusherConfig() = 0;
};
