#pragma once
#include <cstdint>

// Copy the hardware name / the system version into `buffer`, cut to size - 1
// characters and terminated; return the length copied (0 for no room).
int GetDeviceMachine(char* buffer, uint32_t size);
int GetSystemVersion(char* buffer, uint32_t size);
