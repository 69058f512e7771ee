#pragma once
// Keeps push-URL secrets (the stream key, "auth_key") out of event reports.
#include <string>

#include "diagnostics/report/report_value.h"

namespace diagnostics {

// One push URL's scrubbing rule.
class ReportScrubber {
 public:
  // `push_url` may be empty: then only "auth_key" values are hidden.
  explicit ReportScrubber(std::string push_url);

  // The URL as reports carry it (MaskUrlForLog); empty for an empty URL.
  const std::string& masked_url() const { return masked_url_; }

  // Each occurrence of the push URL replaced by its masked form, and the value
  // of every "auth_key=" parameter (any case) by "***".
  std::string Scrub(const std::string& text) const;
  // Every string inside `value`, at any depth.
  void ScrubValue(ReportValue* value) const;

 private:
  std::string push_url_;
  std::string masked_url_;
};

}  // namespace diagnostics
