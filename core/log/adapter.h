#pragma once
// Loggers for the network libraries that log through us. Their messages are the operands printed
// one after another, with a space between two adjacent operands when neither is a text; the
// result is published and printed as it is, never used as a format ("100%" stays "100%").

#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/base/async.h"
#include "log/log.h"

namespace lunvo::log {

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool first = true;
  bool prev_text = false;
  auto one = [&](const auto& arg) {
    constexpr bool text = kIsText<std::remove_cvref_t<decltype(arg)>>;
    if (!first && !text && !prev_text) out.push_back(' ');
    if constexpr (text) {
      out.append(std::string_view(arg));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", arg);
    }
    first = false;
    prev_text = text;
  };
  (one(args), ...);
  return out;
}

// The logger method set those libraries expect. The context argument is ignored. Nothing of
// ours reaches Fatal or Panic; they log at error level and return.
class ContextLogger {
public:
  struct Levels {
    LogLevel trace, debug, info, warn, error;
  };
  explicit constexpr ContextLogger(Levels levels) : levels_(levels) {}

  template <typename... A> void Trace(const A&... a) const { Print(levels_.trace, Sprint(a...)); }
  template <typename... A> void Debug(const A&... a) const { Print(levels_.debug, Sprint(a...)); }
  template <typename... A> void Info(const A&... a) const { Print(levels_.info, Sprint(a...)); }
  template <typename... A> void Warn(const A&... a) const { Print(levels_.warn, Sprint(a...)); }
  template <typename... A> void Error(const A&... a) const { Print(levels_.error, Sprint(a...)); }
  template <typename... A> void Fatal(const A&... a) const { Print(levels_.error, Sprint(a...)); }
  template <typename... A> void Panic(const A&... a) const { Print(levels_.error, Sprint(a...)); }

  template <typename... A> void TraceContext(const Context&, const A&... a) const { Trace(a...); }
  template <typename... A> void DebugContext(const Context&, const A&... a) const { Debug(a...); }
  template <typename... A> void InfoContext(const Context&, const A&... a) const { Info(a...); }
  template <typename... A> void WarnContext(const Context&, const A&... a) const { Warn(a...); }
  template <typename... A> void ErrorContext(const Context&, const A&... a) const { Error(a...); }
  template <typename... A> void FatalContext(const Context&, const A&... a) const { Fatal(a...); }
  template <typename... A> void PanicContext(const Context&, const A&... a) const { Panic(a...); }

private:
  Levels levels_;
};

// Trace and Debug at debug, Info at info, Warn at warning, Error at error.
const ContextLogger& StandardLogger();
// The same, but Info at debug: given to the listener handlers of the protocol servers.
const ContextLogger& InfoToDebugLogger();

}  // namespace lunvo::log
