# Buffers, media frames, bit tools, rate statistics and system wrappers of lumen_foundation,
# relative to foundation/.
set(LUMEN_FOUNDATION_BUFFERS_SOURCES
  rtc_base/bit_buffer.cc
  rtc_base/copy_on_write_buffer.cc
  rtc_base/numerics/exp_filter.cc
  rtc_base/rate_statistics.cc
  rtc_base/rate_limiter.cc
  rtc_base/random.cc
  system_wrappers/cpu_info.cc
  system_wrappers/event_wrapper.cc
  system_wrappers/rw_lock_wrapper.cc
  system_wrappers/field_trial.cc
  system_wrappers/metrics.cc
  media/buffer.cc
  media/audio_frame.cc
  media/video_frame.cc
)
set(LUMEN_FOUNDATION_BUFFERS_TESTS
  rtc_base/buffer_test.cc
  rtc_base/bit_buffer_test.cc
  rtc_base/numerics/exp_filter_test.cc
  rtc_base/rate_statistics_test.cc
  system_wrappers/system_wrappers_test.cc
  media/frames_test.cc
)
