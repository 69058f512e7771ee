#pragma once
#include <string>

namespace webrtc {
namespace field_trial {

// The group of trial `name`; empty, since no trial text is ever installed.
std::string FindFullName(const std::string& name);

}  // namespace field_trial
}  // namespace webrtc
