// One run of an application with crash capture switched on:
//   engine_crash_run_child <cache dir> <upload url> <ca file> <out file> crash|exit
// Initialises a crash manager, waits (at most 10 s) until the reports left by
// earlier runs have had their answers, writes its log lines ("L ..."), its
// business events ("E name<TAB>json") and the wait's outcome ("W 0|1") to
// the out file, and then either stores through a null pointer inside the
// fixture library or exits.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/crash/testing/crash_fixture.h"
#include "diagnostics/crash/tova_crash_pending_upload.h"
#include "diagnostics/crash/tova_crash_sdk_impl.h"
#include "engine/cloud_config_manager_impl.h"
#include "engine/common_params.h"
#include "engine/crash_manager.h"
#include "engine/testing/log_capture.h"
#include "foundation/micro_core.h"
#include "foundation/plugin_interface.h"
#include "foundation/utils/biz_event.h"
#include "platform/http/http.h"

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
         "allocator_may_return_null=1:detect_leaks=0";
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
         "allocator_may_return_null=1";
}

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string cache_dir = argv[1];
  const std::string url = argv[2];
  const std::string ca_file = argv[3];
  const std::string out_path = argv[4];
  const std::string action = argv[5];

  std::mutex lock;
  std::vector<std::string> events;
  auto handler = std::make_unique<avcore::MicroCoreHandler>();
  handler->RegisterExternMsgHandler([&](std::shared_ptr<const avcore::PluginMsg> msg) {
    if (msg && msg->type == avcore::kPluginMsgExEvent) {
      auto e = std::static_pointer_cast<const avcore::ExEventMsg>(msg);
      std::lock_guard<std::mutex> l(lock);
      events.push_back(e->text1 + "\t" + e->text2);
    }
    return 0;
  });
  SetBizEventSink(handler.get());

  engine_testing::LogCapture log;
  plat::SetHttpCaFile(ca_file);
  avbase::crash::SetCrashUploadUrl(url);
  avcore::CommonParams::GetInstance()->SetParams(
      {{"app_id", "com.example.app"}, {"app_v", "3.0"}, {"device_id", "device-7"}});
  avcore::CommonParams::GetInstance()->SetCacheLogPath(cache_dir);
  if (!avcore::CloudConfigManagerImpl::GetInstance().ParseConfig(
          "{\"code\":0,\"msg\":\"\",\"config\":{\"sdk_config\":{\"crash_sdk_enabled\":true}}}",
          false)) {
    return 3;
  }

  auto manager = std::make_unique<avcore::CrashManager>();
  manager->Init();
  const bool answered =
      avbase::crash::CrashSDK::GetInstance()->WaitForPendingUploads(std::chrono::seconds(10));

  FILE* out = fopen(out_path.c_str(), "w");
  if (!out) return 4;
  for (std::string line : log.Lines()) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    fprintf(out, "L %s\n", line.c_str());
  }
  {
    std::lock_guard<std::mutex> l(lock);
    for (const std::string& e : events) fprintf(out, "E %s\n", e.c_str());
  }
  fprintf(out, "W %d\n", answered ? 1 : 0);
  fclose(out);

  if (action == "crash") {
    fixture_a(kFixtureNullStore, nullptr, nullptr);
    return 5;  // not reached
  }
  manager.reset();
  ClearBizEventSink(handler.get());
  return 0;
}
