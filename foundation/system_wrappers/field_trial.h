#pragma once
#include <string>

namespace webrtc {
namespace field_trial {

// The group of trial `name` in the process-wide trial string ("Name/Group/"
// pairs); empty when the string is unset or has no such trial.
std::string FindFullName(const std::string& name);

// Sets the trial string; null or empty unsets it. Nothing in the library
// calls it: only tests switch trials on.
void InitFieldTrialsFromString(const char* trials);

}  // namespace field_trial
}  // namespace webrtc
