#pragma once
// Collects the engine log's events while it lives (debug level on), for tests that check the
// exact lines a path writes.

#include <string>
#include <vector>

#include "log/log.h"

namespace lunvo::testing {

class LogCapture {
public:
  LogCapture() : prev_(log::Level()) {
    log::SetLevel(log::LogLevel::Debug);
    auto s = log::Subscribe();
    if (s) sub_ = *s;
  }
  ~LogCapture() {
    if (sub_) log::UnSubscribe(sub_);
    log::SetLevel(prev_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every event received so far (kept across calls).
  const std::vector<log::Event>& Events() {
    if (sub_) {
      while (sub_->try_receive([this](error_code, log::Event e) { events_.push_back(std::move(e)); })) {
      }
    }
    return events_;
  }
  // Payloads at the given level.
  std::vector<std::string> Lines(log::LogLevel level) {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.LogLevel == level) out.push_back(e.Payload);
    }
    return out;
  }
  int Count(const std::string& payload) {
    int n = 0;
    for (const auto& e : Events()) n += e.Payload == payload;
    return n;
  }

private:
  log::LogLevel prev_;
  log::Subscription sub_;
  std::vector<log::Event> events_;
};

}  // namespace lunvo::testing
