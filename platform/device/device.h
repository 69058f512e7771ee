#pragma once
// Device identity and capacity.
#include <string>

namespace plat {

// The hardware name of the system identification (uname machine), e.g. "x86_64".
std::string DeviceMachine();

// The kernel release (uname release), standing for the system version.
std::string SystemVersion();

// Processors online (sysconf(_SC_NPROCESSORS_ONLN)); -1 when it cannot be read.
int OnlineProcessorCount();

}  // namespace plat
