// A second process of the same application: prints the session id and the
// device id that its event reports would carry.
#include <cstdio>

#include "diagnostics/report/zeno_live_event_report_common_params.h"
#include "platform/fs/fs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BUNDLE_ID\n", argv[0]);
    return 2;
  }
  plat::AppInfo app;
  app.bundle_id = argv[1];
  plat::SetAppInfo(app);
  const diagnostics::ReportDict params = ZenoLiveEventReportCommonParams::shared().getCommonParamsDic();
  const diagnostics::ReportValue* sesid = params.Find("sesid");
  const diagnostics::ReportValue* duuid = params.Find("duuid");
  if (!sesid || !duuid) return 1;
  std::printf("sesid=%s\nduuid=%s\n", sesid->Text().c_str(), duuid->Text().c_str());
  return 0;
}
