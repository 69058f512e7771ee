lumen_library(foundation_base SOURCES
  json/json.cc
  rtc_base/async_socket.cc
  rtc_base/ip_address.cc
  rtc_base/property_database.cc
)

lumen_test_binary(foundation_base_tests
  SOURCES
    json/json_test.cc
    rtc_base/ip_address_test.cc
    rtc_base/property_database_test.cc
    rtc_base/sigslot_test.cc
  DEPS lumen_foundation_base)

lumen_benchmark(foundation_base_bench
  SOURCES ${PROJECT_SOURCE_DIR}/bench/json_bench.cc
  DEPS lumen_foundation_base)
