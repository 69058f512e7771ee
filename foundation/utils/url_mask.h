#pragma once
// A push URL carries secrets (the stream key, "auth_key"). Use this form of it
// in every log line and report.
#include <string>

// Scheme, host, port and path; the query, the fragment and any "user:pass@"
// dropped; the last path segment (the stream name) masked: one longer than six
// characters keeps its first three followed by "***", a shorter one becomes
// "***". "<invalid url>" for text that is not a URL.
std::string MaskUrlForLog(const std::string& url);

// A stream name as MaskUrlForLog masks it: longer than six characters, its
// first three followed by "***"; otherwise "***".
std::string MaskStreamNameForLog(const std::string& name);
