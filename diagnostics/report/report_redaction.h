#pragma once
// Keeps push-URL secrets (the stream key, its parameters' values, its user
// and password, "auth_key") out of event reports.
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/report/report_value.h"

namespace diagnostics {

// One push URL's scrubbing rule.
class ReportScrubber {
 public:
  // Stream names shorter than this are hidden only inside the push URL's forms.
  static constexpr size_t kMinHiddenStreamName = 4;
  // Parameter values, users and passwords shorter than this are hidden only
  // as "name=value" of their parameter or in a URL's "user:password@".
  static constexpr size_t kMinHiddenValue = 4;

  // `push_url` may be empty: then only "auth_key" values are hidden.
  explicit ReportScrubber(std::string push_url);

  // The URL as reports carry it (MaskUrlForLog); empty for an empty URL.
  const std::string& masked_url() const { return masked_url_; }
  // The URL's stream name (its last path segment, before any query or
  // private part); empty when the URL has none or is not a URL.
  const std::string& stream_name() const { return stream_name_; }

  // Every form of the push URL (its scheme, host and path with whatever
  // query, fragment or private part follows) replaced by its masked form;
  // then, longest first, every other occurrence of the stream name by its
  // masked form and of the push URL's parameter values (query and private
  // part), user and password by "***", each as written in the URL, decoded
  // and percent-encoded; shorter ones where they follow their parameter's
  // "name=" (or "name%3D") or stand in a URL's "user:password@"; last the
  // value of every "auth_key=" parameter (any case) by "***".
  std::string Scrub(const std::string& text) const;
  // Every string inside `value`, at any depth.
  void ScrubValue(ReportValue* value) const;

 private:
  // A parameter of the push URL: its name in lower case and the forms of
  // its value.
  struct Param {
    std::string name;
    std::vector<std::string> forms;
  };

  void AddParams(const std::string& pairs);
  void AddParam(const std::string& name, const std::string& value);
  std::string HideParams(const std::string& text) const;
  std::string HideUserInfo(const std::string& text) const;

  std::string url_base_;  // up to the end of the path; the whole text when not a URL
  std::string masked_url_;
  std::string stream_name_;
  std::string masked_stream_name_;
  // Hidden wherever they appear, longest first: text and its replacement.
  std::vector<std::pair<std::string, std::string>> hidden_;
  std::vector<Param> params_;
  std::vector<std::string> user_forms_;
  std::vector<std::string> password_forms_;
};

}  // namespace diagnostics
