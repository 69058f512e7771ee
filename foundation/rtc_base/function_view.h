#pragma once
// Non-owning reference to a callable. The callable must outlive every call
// made through the view.
#include <memory>
#include <type_traits>
#include <utility>

namespace rtc {

template <typename T>
class FunctionView;

template <typename R, typename... Args>
class FunctionView<R(Args...)> final {
 public:
  FunctionView() = default;
  FunctionView(std::nullptr_t) {}  // NOLINT: implicit like a null function

  template <typename F,
            typename = std::enable_if_t<
                !std::is_same_v<std::decay_t<F>, FunctionView> &&
                std::is_invocable_r_v<R, F&, Args...>>>
  FunctionView(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(
            static_cast<const void*>(std::addressof(f)))),
        call_(&CallObject<std::remove_reference_t<F>>) {}

  R operator()(Args... args) const {
    return call_(object_, std::forward<Args>(args)...);
  }
  explicit operator bool() const { return call_ != nullptr; }

 private:
  template <typename F>
  static R CallObject(void* object, Args... args) {
    return (*static_cast<F*>(object))(std::forward<Args>(args)...);
  }

  void* object_ = nullptr;
  R (*call_)(void*, Args...) = nullptr;
};

}  // namespace rtc
