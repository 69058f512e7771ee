#pragma once
// Maps capture timestamps of a frame source onto the monotonic microsecond
// clock: a running average of the offset, clipped so that the result never
// passes the system time and never goes backwards.
#include <cstdint>

namespace rtc {

class TimestampAligner {
 public:
  TimestampAligner();
  ~TimestampAligner();
  TimestampAligner(const TimestampAligner&) = delete;
  TimestampAligner& operator=(const TimestampAligner&) = delete;

  int64_t TranslateTimestamp(int64_t camera_time_us, int64_t system_time_us);

 private:
  int64_t UpdateOffset(int64_t camera_time_us, int64_t system_time_us);
  int64_t ClipTimestamp(int64_t filtered_time_us, int64_t system_time_us);

  int frame_count_;
  int64_t offset_us_;
  int64_t clip_bias_us_;
  int64_t prev_translated_time_us_;
  int64_t prev_time_offset_us_;
};

}  // namespace rtc
