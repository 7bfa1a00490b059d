#pragma once
// The engine's single log. Every message is published to the current subscribers (as an Event)
// and, when its level is at or above the configured level, printed as one line on standard
// output. Logging never waits on a subscriber: a subscriber that falls 200 events behind
// misses events until it reads again.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "common/base/error.h"
#include "common/observable/observable.h"
#include "log/level.h"

namespace lunvo::log {

// One published message.
struct Event {
  ::lunvo::log::LogLevel LogLevel = ::lunvo::log::LogLevel::Info;
  std::string Payload;  // the formatted message, no newline added

  std::string_view Type() const { return String(LogLevel); }
  friend bool operator==(const Event&, const Event&) = default;
};

// {"LogLevel":"info","Payload":"..."}
void to_json(nlohmann::json& j, const Event& e);
// The compact JSON text of e; invalid UTF-8 in the payload becomes U+FFFD.
std::string MarshalJSON(const Event& e);

using Subscription = common::observable::Subscription<Event>;

// A queue of 200 events that receives every event published from now on.
[[nodiscard]] Result<Subscription> Subscribe();
// Removes the subscription and closes its queue; unknown or already removed queues are ignored.
void UnSubscribe(const Subscription& sub);

void SetLevel(LogLevel level);
LogLevel Level();

// Publishes msg as it is (no formatting) and prints it when level passes the configured level.
void Print(LogLevel level, std::string msg);

template <typename... Args>
void Debugln(fmt::format_string<Args...> format, Args&&... args) {
  Print(LogLevel::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infoln(fmt::format_string<Args...> format, Args&&... args) {
  Print(LogLevel::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnln(fmt::format_string<Args...> format, Args&&... args) {
  Print(LogLevel::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorln(fmt::format_string<Args...> format, Args&&... args) {
  Print(LogLevel::Error, fmt::format(format, std::forward<Args>(args)...));
}

// Test hook: while it lives, printed lines go to out instead of standard output, stamped in a
// fixed zone utc_offset east of UTC, in the coloured form when color is set. Guards nest; do not
// install two from different threads at once.
class ScopedOutput {
public:
  ScopedOutput(std::ostream& out, std::chrono::seconds utc_offset, bool color = false);
  ~ScopedOutput();
  ScopedOutput(const ScopedOutput&) = delete;
  ScopedOutput& operator=(const ScopedOutput&) = delete;

private:
  std::ostream* prev_stream_;
  std::optional<std::chrono::seconds> prev_offset_;
  bool prev_color_;
};

}  // namespace lunvo::log
