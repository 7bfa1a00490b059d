#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace lunvo::helper {

// Incremental UTF-8 check (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
class Utf8Check {
public:
  // False once the bytes seen so far cannot start valid UTF-8; stays false.
  bool Feed(unsigned char byte);
  // True when no multi-byte character is left open.
  bool AtBoundary() const { return need_ == 0; }
  void Reset() { need_ = 0; lo_ = 0x80; hi_ = 0xBF; }

private:
  int need_ = 0;             // continuation bytes still expected
  unsigned char lo_ = 0x80;  // allowed range of the next continuation byte
  unsigned char hi_ = 0xBF;
};

// Splits a core's standard-error stream into log lines: lines end at LF, one CR before the LF
// is removed, a last line without LF is taken as it is (CR included) at the end of the stream. The stream
// ends at the first line that is not valid UTF-8: that line and everything after it are dropped.
// A line longer than the cap is cut there (at a character boundary); the rest of it, up to its
// LF, is still checked but not kept.
class StderrLines {
public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::size_t kDefaultMaxLine = 64 * 1024;

  explicit StderrLines(Sink sink, std::size_t max_line = kDefaultMaxLine)
      : sink_(std::move(sink)), max_line_(max_line) {}

  // Passes each complete valid line to the sink. Returns false once the stream has ended on an
  // invalid line; later calls do nothing and return false.
  bool Feed(std::string_view bytes);
  // End of the stream: passes a pending last line (if valid).
  void Finish();

private:
  bool endLine(bool had_lf);

  Sink sink_;
  std::size_t max_line_;
  std::string line_;
  bool cut_ = false;
  bool valid_ = true;  // the current line so far
  bool stopped_ = false;
  Utf8Check utf8_;
};

}  // namespace lunvo::helper
