#pragma once
// Keeps push-URL secrets (the stream key, "auth_key") out of event reports.
#include <string>

#include "diagnostics/report/report_value.h"

namespace diagnostics {

// One push URL's scrubbing rule.
class ReportScrubber {
 public:
  // Stream names shorter than this are hidden only inside the push URL's forms.
  static constexpr size_t kMinHiddenStreamName = 4;

  // `push_url` may be empty: then only "auth_key" values are hidden.
  explicit ReportScrubber(std::string push_url);

  // The URL as reports carry it (MaskUrlForLog); empty for an empty URL.
  const std::string& masked_url() const { return masked_url_; }
  // The URL's stream name (its last path segment, before any query or
  // private part); empty when the URL has none or is not a URL.
  const std::string& stream_name() const { return stream_name_; }

  // Every form of the push URL (its scheme, host and path with whatever
  // query, fragment or private part follows) replaced by its masked form,
  // then every other occurrence of the stream name by its masked form, then
  // the value of every "auth_key=" parameter (any case) by "***".
  std::string Scrub(const std::string& text) const;
  // Every string inside `value`, at any depth.
  void ScrubValue(ReportValue* value) const;

 private:
  std::string url_base_;  // up to the end of the path; the whole text when not a URL
  std::string masked_url_;
  std::string stream_name_;
  std::string masked_stream_name_;
};

}  // namespace diagnostics
