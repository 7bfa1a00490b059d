#pragma once
// Errors are values. An Error is a cheap shared handle to an immutable node that keeps its text,
// the error it wraps (so "dial failed: %w" prints the whole chain and callers can still ask
// whether the chain holds a given error) and, for joined errors, the list of joined errors.
// Exceptions never carry errors across module boundaries.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace lunvo {

class Error {
public:
  // An error whose identity is this node; copies compare equal to it with Is().
  static Error New(std::string text);
  // text is the full message; wrapped is kept so Is()/As() see through it.
  static Error Wrap(std::string text, Error wrapped);
  // Joins several errors: the text is the texts one per line; Is() searches every one.
  // Absent (default-constructed) errors are skipped; joining nothing gives an absent error.
  static Error Join(std::vector<Error> errors);
  // A time-out error: Timeout() is true for it and every error that wraps it.
  static Error NewTimeout(std::string text);

  Error() = default;  // the absent error ("nil"): only for optional-error slots

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& message() const;
  // Adds context the usual way: "<context>: <this message>", keeping this error attached.
  Error wrap(std::string_view context) const;
  // The directly wrapped error (absent when none). For joined errors: absent.
  Error Unwrap() const;
  const std::vector<Error>& Joined() const;

  // True when this error or any error it wraps or joins is target (by identity).
  bool Is(const Error& target) const;
  // True when this error or any error it wraps reports itself as a time-out.
  bool Timeout() const;
  // Identity comparison of the node itself (not of the chain).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Kind tags let callers recognise families of errors (e.g. a custom error type) without RTTI:
  // a tag is any static object's address.
  static Error Tagged(std::string text, const void* tag, Error wrapped = {});
  // The first error in the chain carrying tag, or an absent error.
  Error FindTag(const void* tag) const;
  const void* tag() const;
  // As Tagged, with a value the error carries beside its text (read back with Detail()): a
  // number a caller needs goes here, never inside the text to be parsed again.
  static Error Tagged(std::string text, const void* tag, Error wrapped, std::shared_ptr<const void> detail);
  // The value given to Tagged for this node (not searched along the chain); null when none.
  const std::shared_ptr<const void>& Detail() const;

  // An error made from an OS or library error code (an errno value in the system category, an
  // Asio or OpenSSL code...). text is the full message; the code stays attached so callers ask
  // for the kind with HasCode, never by matching the text.
  static Error FromCode(std::string text, const boost::system::error_code& code, Error wrapped = {});
  // The code of the first error in the chain made from one (wrapped and joined errors are
  // searched as Is does); an empty code when none.
  boost::system::error_code Code() const;
  // True when this error or any error it wraps or joins was made from code (same category and
  // value), or from a code equivalent to the condition (for example std::errc::connection_refused
  // or boost::system::errc::connection_refused for ECONNREFUSED in the system category).
  bool HasCode(const boost::system::error_code& code) const;
  bool HasCode(const boost::system::error_condition& condition) const;
  bool HasCode(std::errc condition) const;

private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline std::string format_as(const Error& e) { return e ? e.message() : std::string("<nil>"); }

// Go-style Errorf with fmt syntax: each "{}" takes the next argument after the wrapped error
// (checked when compiled), and the first "%w" outside a replacement field stands for the wrapped
// error's text. The wrapped error stays attached, also when the format has no "%w". Arguments'
// texts are never searched for "%w". Examples:
//   Errorf("dns resolve failed: %w", err)
//   Errorf("dial {} {}: %w", err, network, address)
Error VErrorf(std::string_view format, fmt::format_args args, const Error& wrapped);
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, const Error& wrapped, Args&&... args) {
  const fmt::string_view f = format;
  return VErrorf(std::string_view(f.data(), f.size()), fmt::make_format_args(args...), wrapped);
}

template <typename T = void>
using Result = std::expected<T, Error>;

// The code of errno value err (system category), for Error::FromCode.
inline boost::system::error_code ErrnoCode(int err) { return {err, boost::system::system_category()}; }

// An error made from errno value err for operation op, with the system's text: "connect:
// connection refused" (the first letter lower-cased, as errno texts are shown). It carries the
// code (HasCode(std::errc::connection_refused)).
Error SysError(std::string_view op, int err);

// Shorthand for returning an error from a Result function.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error::New(std::move(text))); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::New(fmt::format(f, std::forward<Args>(args)...)));
}

// Fixed errors shared by the whole engine.
namespace errors {
// The deadline error of every connection: text "i/o timeout", reports itself as a time-out.
const Error& DeadlineExceeded();
// A read on a stream whose peer ended it cleanly (Go's io.EOF).
const Error& EOF_();
// io.ErrUnexpectedEOF: "unexpected EOF".
const Error& UnexpectedEOF();
// net.ErrClosed: "use of closed network connection".
const Error& NetClosed();
// io.ErrClosedPipe: "io: read/write on closed pipe".
const Error& ClosedPipe();
// context.Canceled: "context canceled".
const Error& Canceled();
// context.DeadlineExceeded: "context deadline exceeded" (a time-out).
const Error& ContextDeadline();

// A read or write that moved bytes before it failed (a write cut short by a reset after part of
// its buffer went out) fails with its cause marked with that count, so that traffic counters add
// what really passed. The mark keeps the cause's text and kind (Is, HasCode, Timeout see
// through it); moved == 0 gives the cause unchanged.
Error WithMoved(Error cause, size_t moved);
// The bytes a failed read or write moved before failing: 0 when its error carries no mark (a
// layer that wraps the marked error in a text of its own drops the mark).
size_t MovedBefore(const Error& e);
}  // namespace errors

}  // namespace lunvo
