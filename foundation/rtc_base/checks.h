#pragma once
// Checks of internal invariants. A failed check writes a fatal report to
// standard error and aborts the process.
#include <sstream>
#include <string>

namespace rtc {

// Builds "<names> (<v1> vs. <v2>)" on the heap for a failed comparison.
template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* names) {
  std::ostringstream ss;
  ss << names << " (" << v1 << " vs. " << v2 << ")";
  return new std::string(ss.str());
}

extern template std::string* MakeCheckOpString<int, int>(const int&, const int&,
                                                         const char*);
extern template std::string* MakeCheckOpString<unsigned long, unsigned long>(
    const unsigned long&, const unsigned long&, const char*);
extern template std::string* MakeCheckOpString<unsigned long, unsigned int>(
    const unsigned long&, const unsigned int&, const char*);

#define RTC_DEFINE_CHECK_OP_IMPL(name, op)                                    \
  template <typename T1, typename T2>                                         \
  inline std::string* Check##name##Impl(const T1& v1, const T2& v2,           \
                                        const char* names) {                  \
    if (v1 op v2) return nullptr;                                             \
    return MakeCheckOpString(v1, v2, names);                                  \
  }
RTC_DEFINE_CHECK_OP_IMPL(EQ, ==)
RTC_DEFINE_CHECK_OP_IMPL(NE, !=)
RTC_DEFINE_CHECK_OP_IMPL(LE, <=)
RTC_DEFINE_CHECK_OP_IMPL(LT, <)
RTC_DEFINE_CHECK_OP_IMPL(GE, >=)
RTC_DEFINE_CHECK_OP_IMPL(GT, >)
#undef RTC_DEFINE_CHECK_OP_IMPL

// Collects the report of a failed check; its destructor never returns.
class FatalMessage {
 public:
  FatalMessage(const char* file, int line);
  // Takes ownership of `result`, the text of a failed comparison.
  FatalMessage(const char* file, int line, std::string* result);
  [[noreturn]] ~FatalMessage();
  FatalMessage(const FatalMessage&) = delete;
  FatalMessage& operator=(const FatalMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  void Init(const char* file, int line);

  std::ostringstream stream_;
};

// Lets the check macros be used as statements of type void.
class FatalMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace rtc

#define RTC_CHECK(condition)                                    \
  (condition) ? static_cast<void>(0)                            \
              : rtc::FatalMessageVoidify() &                    \
                    rtc::FatalMessage(__FILE__, __LINE__).stream() \
                        << "Check failed: " #condition << std::endl << "# "

#define RTC_CHECK_OP(name, op, val1, val2)                                  \
  while (std::string* _result =                                             \
             rtc::Check##name##Impl((val1), (val2), #val1 " " #op " " #val2)) \
  rtc::FatalMessage(__FILE__, __LINE__, _result).stream()

#define RTC_CHECK_EQ(val1, val2) RTC_CHECK_OP(EQ, ==, val1, val2)
#define RTC_CHECK_NE(val1, val2) RTC_CHECK_OP(NE, !=, val1, val2)
#define RTC_CHECK_LE(val1, val2) RTC_CHECK_OP(LE, <=, val1, val2)
#define RTC_CHECK_LT(val1, val2) RTC_CHECK_OP(LT, <, val1, val2)
#define RTC_CHECK_GE(val1, val2) RTC_CHECK_OP(GE, >=, val1, val2)
#define RTC_CHECK_GT(val1, val2) RTC_CHECK_OP(GT, >, val1, val2)

#define RTC_FATAL() rtc::FatalMessage(__FILE__, __LINE__).stream()
