/*
 * Forwards each measurement to the platform layer; the CPU sampler alone is kept between calls,
 * since its reading covers the time since the last.
 */
#include "diagnostics/report/zeno_live_event_report_hardware_info.h"

#include "platform/device/device.h"

float ZenoLiveEventReportHardwareInfo::getCurrentCPU() {
  static plat::CpuUsageSampler* sampler = new plat::CpuUsageSampler();
  return sampler->Sample();
}

float ZenoLiveEventReportHardwareInfo::getCurrentMemoryUsed() { return plat::ResidentMegabytes(); }

float ZenoLiveEventReportHardwareInfo::getCurrentElectric() { return plat::BatteryLevel(); }
