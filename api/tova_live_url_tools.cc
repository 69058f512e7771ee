/*
 * Reads the expiry stamp out of a push URL and compares it with the current time.
 * getPushURLValidTime rests on getPushURLTimestamp, which checks its field with isPureInteger, and
 * on getCurrentTimeStamp, which asks the injected source or NtpNetWorkTime before it falls back to
 * the local clock. The date page and the time source are process-wide and guarded by g_lock;
 * readers copy them under the lock and make their slow calls after releasing it.
 */
#include "api/tova_live_url_tools.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "api/ntp_network_time.h"
#include "foundation/rtc_base/logging.h"
#include "platform/http/http.h"

namespace {

std::mutex g_lock;
std::string g_date_page;
std::function<int64_t()> g_time_source;

// Leading white space is skipped; the rest must be consumed whole.
template <typename Parse>
bool ParsesWhole(const std::string& text, Parse parse) {
  const char* begin = text.c_str();
  if (text.size() != std::char_traits<char>::length(begin)) return false;  // embedded NUL
  while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  if (*begin == '\0') return false;
  char* end = nullptr;
  parse(begin, &end);
  // No progress means there was no number, as in "-"; a stop before the terminator means trailing
  // text, as in "12a".
  return end != begin && *end == '\0';
}

}  // namespace

bool TovaLiveURLTools::isPureInteger(const std::string& text) {
  return ParsesWhole(text, [](const char* s, char** end) { std::strtoll(s, end, 10); });
}

bool TovaLiveURLTools::isPureFloat(const std::string& text) {
  return ParsesWhole(text, [](const char* s, char** end) { std::strtod(s, end); });
}

int64_t TovaLiveURLTools::getPushURLTimestamp(const std::string& url) {
  if (url.find("auth_key") == std::string::npos) return -1;
  static const std::string kKey = "auth_key=";
  const size_t at = url.rfind(kKey);
  // With "auth_key" but no "=", the whole URL goes on to the integer check and fails there, which
  // gives -1.
  const std::string last = at == std::string::npos ? url : url.substr(at + kKey.size());
  // Without a "-", find returns npos and substr keeps the whole value. "-5-0" leaves an empty
  // field, hence -1.
  const std::string first = last.substr(0, last.find('-'));
  if (!isPureInteger(first)) return -1;
  return std::strtoll(first.c_str(), nullptr, 10);
}

int64_t TovaLiveURLTools::getPushURLValidTime(const std::string& url) {
  const int64_t stamp = getPushURLTimestamp(url);
  if (stamp < 1) return stamp;
  return stamp - getCurrentTimeStamp();
}

int64_t TovaLiveURLTools::getCurrentTimeStamp() {
  std::function<int64_t()> source;
  {
    std::lock_guard<std::mutex> l(g_lock);
    source = g_time_source;
  }
  for (int i = 0; i < 3; ++i) {
    const int64_t ms = source ? source() : NtpNetWorkTime::getInstance()->getNetWorkTime();
    // Integer division drops the milliseconds: 1700000123456 gives 1700000123.
    if (ms > 0) return ms / 1000;
  }
  return NtpNetWorkTime::localNowMs() / 1000;
}

std::chrono::system_clock::time_point TovaLiveURLTools::getInternetDate() {
  std::string page;
  {
    std::lock_guard<std::mutex> l(g_lock);
    page = g_date_page;
  }
  if (!page.empty()) {
    plat::HttpRequest request;
    request.url = page;
    request.timeout_ms = 2000;
    request.headers = {{"Cache-Control", "no-cache"}};
    plat::HttpPerform(request);  // the answer is not used
    RTC_LOG(LS_INFO) << "TovaLiveURLTools getInternetDate done";
  }
  return std::chrono::system_clock::time_point(
      std::chrono::milliseconds(NtpNetWorkTime::localNowMs()));
}

void TovaLiveURLTools::setInternetDatePage(const std::string& url) {
  std::lock_guard<std::mutex> l(g_lock);
  g_date_page = url;
}

void TovaLiveURLTools::destory() {
  // Without an instance there is nothing to reset.
  if (NtpNetWorkTime* instance = NtpNetWorkTime::existingInstance()) instance->reset();
}

void TovaLiveURLTools::setTimeSourceForTesting(std::function<int64_t()> network_ms) {
  std::lock_guard<std::mutex> l(g_lock);
  g_time_source = std::move(network_ms);
}
