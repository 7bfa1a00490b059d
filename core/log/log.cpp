#include "log/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "log/text_format.h"

namespace lunvo::log {

namespace {

struct Printer {
  std::mutex mu;  // one line at a time, so lines from different tasks never interleave
  std::ostream* stream = nullptr;             // guarded by mu; null: standard output
  std::optional<std::chrono::seconds> offset;  // guarded by mu; unset: the local zone
  bool color = ColorFromEnvironment(std::getenv("CLICOLOR_FORCE"));  // guarded by mu
  // The local zone's offset for the second of the last line (guarded by mu): a zone changes its
  // offset only at a whole second, and asking the C library for it takes a process-wide lock
  // of its own on every call, while a line per connection comes from every io thread.
  std::time_t offsetSecond = -1;
  std::chrono::seconds localOffset{0};
};

struct State {
  // The hand-over is the observable's fan-out run in the logging task itself, under its short
  // lock and with non-blocking sends: a log call never waits for a subscriber.
  common::observable::Observable<Event> source;
  std::atomic<LogLevel> level{LogLevel::Info};
  Printer printer;
};

// Lives for the whole process (never destroyed), so logging from late destructors is safe.
State& state() {
  static State* s = new State;
  return *s;
}

void writeStdout(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "Failed to write to log, %s\n", n < 0 ? std::strerror(errno) : "short write");
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void printLine(LogLevel level, std::string_view msg) {
  Printer& pr = state().printer;
  const WallTime now = ProcessClock().Wall();
  std::lock_guard lk(pr.mu);
  std::chrono::seconds offset;
  if (pr.offset) {
    offset = *pr.offset;
  } else {
    const std::time_t second = std::chrono::system_clock::to_time_t(now);
    if (second != pr.offsetSecond) {
      pr.localOffset = LocalUtcOffset(now);
      pr.offsetSecond = second;
    }
    offset = pr.localOffset;
  }
  const std::string line = FormatLine(now, offset, level, msg, pr.color);
  if (pr.stream == nullptr) {
    writeStdout(line);
    return;
  }
  pr.stream->write(line.data(), static_cast<std::streamsize>(line.size()));
  pr.stream->flush();
  if (!*pr.stream) {
    std::fprintf(stderr, "Failed to write to log, %s\n", "output stream failed");
    pr.stream->clear();
  }
}

}  // namespace

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json{{"LogLevel", String(e.LogLevel)}, {"Payload", e.Payload}};
}

std::string MarshalJSON(const Event& e) {
  nlohmann::json j = e;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Subscription> Subscribe() { return state().source.Subscribe(); }

void UnSubscribe(const Subscription& sub) { state().source.UnSubscribe(sub); }

void SetLevel(LogLevel level) { state().level.store(level); }

LogLevel Level() { return state().level.load(); }

void Print(LogLevel level, std::string msg) {
  Event event{level, std::move(msg)};
  state().source.Publish(event);
  if (level < Level() || level >= LogLevel::Silent || level < LogLevel::Debug) return;
  printLine(level, event.Payload);
}

ScopedOutput::ScopedOutput(std::ostream& out, std::chrono::seconds utc_offset, bool color) {
  Printer& pr = state().printer;
  std::lock_guard lk(pr.mu);
  prev_stream_ = std::exchange(pr.stream, &out);
  prev_offset_ = std::exchange(pr.offset, utc_offset);
  prev_color_ = std::exchange(pr.color, color);
}

ScopedOutput::~ScopedOutput() {
  Printer& pr = state().printer;
  std::lock_guard lk(pr.mu);
  pr.stream = prev_stream_;
  pr.offset = prev_offset_;
  pr.color = prev_color_;
}

}  // namespace lunvo::log
