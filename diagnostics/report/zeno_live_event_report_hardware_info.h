#pragma once
// Process and battery measurements of the periodic hardware report.

class ZenoLiveEventReportHardwareInfo {
 public:
  // CPU use of this process in percent of one processor, since the previous
  // call of this function (a window of its own; the first call covers the
  // process's life); 0 when it cannot be read.
  static float getCurrentCPU();
  // Resident memory in MiB; 0 when it cannot be read.
  static float getCurrentMemoryUsed();
  // The battery level from 0.0 to 1.0 while the host has battery monitoring
  // on and the level is known; -1.0 otherwise.
  static float getCurrentElectric();
};
