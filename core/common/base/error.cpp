/*
 * Builds errors as immutable nodes held through shared handles, and answers questions about them
 * by walking the chain. Each factory fills a fresh node and then hands it out as const, so copies
 * in several threads can share it. A search checks a node, then its joined errors depth first,
 * then the error it wraps. Identity is the node's address, which is why the fixed errors at the
 * end each come from a single static node. Formatting puts the wrapped text into the message once,
 * when the node is made.
 */
#include "common/base/error.h"

#include <cctype>
#include <cstring>

namespace lunvo {

// No factory fills both wrapped and joined: Join sets only the list, the others at most the single
// link. A null wrapped ends the chain.
struct Error::Node {
  std::string text;
  std::shared_ptr<const Node> wrapped;
  std::vector<Error> joined;
  bool timeout = false;
  const void* tag = nullptr;
  std::shared_ptr<const void> detail;
  boost::system::error_code code;  // set only for errors made from a code
};

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string text, Error wrapped) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->wrapped = std::move(wrapped.node_);
  return Error(std::move(n));
}

// Absent entries are dropped first, so they add no blank line to the text. A single remaining
// error still gets a new node around it, so SameAs on the result and that error is false.
Error Error::Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  auto n = std::make_shared<Node>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) n->text += '\n';
    n->text += kept[i].message();
  }
  n->joined = std::move(kept);
  return Error(std::move(n));
}

Error Error::NewTimeout(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->timeout = true;
  return Error(std::move(n));
}

Error Error::Tagged(std::string text, const void* tag, Error wrapped) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->tag = tag;
  n->wrapped = std::move(wrapped.node_);
  return Error(std::move(n));
}

Error Error::Tagged(std::string text, const void* tag, Error wrapped, std::shared_ptr<const void> detail) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->tag = tag;
  n->wrapped = std::move(wrapped.node_);
  n->detail = std::move(detail);
  return Error(std::move(n));
}

// Returns a reference, valid while some handle keeps the node alive; the static stands in for an
// absent error.
const std::shared_ptr<const void>& Error::Detail() const {
  static const std::shared_ptr<const void> none;
  return node_ ? node_->detail : none;
}

Error Error::FromCode(std::string text, const boost::system::error_code& code, Error wrapped) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->code = code;
  n->wrapped = std::move(wrapped.node_);
  return Error(std::move(n));
}

// The outermost code wins: a reset code wrapped around a refused one gives reset. Among joined
// errors the first in list order that has a code is taken.
boost::system::error_code Error::Code() const {
  for (const Node* n = node_.get(); n; n = n->wrapped.get()) {
    if (n->code) return n->code;
    for (const auto& j : n->joined) {
      if (auto c = j.Code()) return c;
    }
  }
  return {};
}

namespace {
// Unlike Code(), this goes on past codes that don't match, so reset wrapped around refused is
// found as either. It walks through Unwrap and Joined because Node is private to Error; match is
// only called with a present error, so it may dereference node_.
template <typename Match>
bool anyCode(const Error& e, const Match& match) {
  for (Error n = e; n; n = n.Unwrap()) {
    if (match(n)) return true;
    for (const auto& j : n.Joined()) {
      if (anyCode(j, match)) return true;
    }
  }
  return false;
}
}  // namespace

bool Error::HasCode(const boost::system::error_code& code) const {
  // An empty code means success and is also what nodes without a code hold, so it must not count
  // as a match.
  if (!code) return false;
  return anyCode(*this, [&](const Error& n) { return n.node_->code && n.node_->code == code; });
}

bool Error::HasCode(const boost::system::error_condition& condition) const {
  if (!condition) return false;
  return anyCode(*this, [&](const Error& n) { return n.node_->code && n.node_->code == condition; });
}

bool Error::HasCode(std::errc condition) const {
  return HasCode(boost::system::error_condition(static_cast<int>(condition), boost::system::generic_category()));
}

const std::string& Error::message() const {
  static const std::string nil = "<nil>";
  return node_ ? node_->text : nil;
}

// Absent stays absent, so adding context to a success doesn't turn it into a failure.
Error Error::wrap(std::string_view context) const {
  if (!node_) return {};
  return Wrap(std::string(context) + ": " + node_->text, *this);
}

Error Error::Unwrap() const { return node_ ? Error(node_->wrapped) : Error(); }

const std::vector<Error>& Error::Joined() const {
  static const std::vector<Error> none;
  return node_ ? node_->joined : none;
}

const void* Error::tag() const { return node_ ? node_->tag : nullptr; }

bool Error::Is(const Error& target) const {
  // An absent target matches only an absent error; it is not found at the end of a present chain.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->wrapped.get()) {
    if (n == target.node_.get()) return true;
    for (const auto& j : n->joined) {
      if (j.Is(target)) return true;
    }
  }
  return false;
}

bool Error::Timeout() const {
  for (const Node* n = node_.get(); n; n = n->wrapped.get()) {
    if (n->timeout) return true;
    for (const auto& j : n->joined) {
      if (j.Timeout()) return true;
    }
  }
  return false;
}

Error Error::FindTag(const void* tag) const {
  // Walks with shared pointers, not raw ones, because the node found is returned as a handle that
  // must share its ownership.
  for (auto n = node_; n; n = n->wrapped) {
    if (n->tag == tag) return Error(n);
    for (const auto& j : n->joined) {
      if (auto f = j.FindTag(tag)) return f;
    }
  }
  return {};
}

namespace {
// Where "%w" stands in an fmt format, outside its replacement fields; npos when nowhere.
size_t findWrapVerb(std::string_view f) {
  size_t i = 0;
  while (i < f.size()) {
    if (f[i] == '{') {
      if (i + 1 < f.size() && f[i + 1] == '{') {  // an escaped brace
        // Both braces are passed at once so the second isn't taken for the start of a field. In
        // "{{{}}} %w" the scan skips the pair, then the field, then the closing braces one by one,
        // and returns 7.
        i += 2;
        continue;
      }
      int depth = 0;  // skip the field, nested fields (dynamic width, precision) included
      do {
        if (f[i] == '{') ++depth;
        if (f[i] == '}') --depth;
        ++i;
      } while (i < f.size() && depth > 0);
      continue;
    }
    if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == 'w') return i;
    ++i;
  }
  return std::string_view::npos;
}
}  // namespace

// For "dial {} {}: %w" with tcp and a%wb:80, the part before the verb formats to 18 characters, so
// the two at offset 18 are replaced and the "%w" inside the address is left alone. An absent
// wrapped error prints as "<nil>".
Error VErrorf(std::string_view format, fmt::format_args args, const Error& wrapped) {
  std::string text = fmt::vformat(fmt::string_view(format.data(), format.size()), args);
  if (const size_t at = findWrapVerb(format); at != std::string_view::npos) {
    // The text before the verb is the format before it, formatted alone: the same arguments
    // in the same order, so its length says where the verb landed in the whole text.
    const size_t head = fmt::vformat(fmt::string_view(format.data(), at), args).size();
    text.replace(head, 2, wrapped.message());
  }
  return Error::Wrap(std::move(text), wrapped);
}

Error SysError(std::string_view op, int err) {
  std::string text = std::strerror(err);
  // tolower needs a value in the unsigned char range, hence the cast before the call.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::FromCode(fmt::format("{}: {}", op, text), ErrnoCode(err));
}

// Sentinel errors, here and in every package, are never destroyed: io threads keep running
// while statics are destroyed at exit, and may still return or copy them then.
namespace errors {
const Error& DeadlineExceeded() {
  static const Error& e = *new Error(Error::NewTimeout("i/o timeout"));
  return e;
}
const Error& EOF_() {
  static const Error& e = *new Error(Error::New("EOF"));
  return e;
}
const Error& UnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}
const Error& NetClosed() {
  static const Error& e = *new Error(Error::New("use of closed network connection"));
  return e;
}
const Error& ClosedPipe() {
  static const Error& e = *new Error(Error::New("io: read/write on closed pipe"));
  return e;
}
const Error& Canceled() {
  static const Error& e = *new Error(Error::New("context canceled"));
  return e;
}
// A different node from DeadlineExceeded: Timeout() is true for both, but Is tells them apart.
const Error& ContextDeadline() {
  static const Error& e = *new Error(Error::NewTimeout("context deadline exceeded"));
  return e;
}

namespace {
// Only the address is used, as the tag; the value means nothing.
const char kMovedTag = 0;
}  // namespace

Error WithMoved(Error cause, size_t moved) {
  if (moved == 0 || !cause) return cause;
  // The text is copied out first because cause is moved from in the call below.
  std::string text = cause.message();
  return Error::Tagged(std::move(text), &kMovedTag, std::move(cause), std::make_shared<const size_t>(moved));
}

size_t MovedBefore(const Error& e) {
  // Only the outermost node counts: a layer that wraps the error in a message of its own changed
  // the bytes on their way, and a count of the layer below would be in another unit.
  if (!e || e.tag() != &kMovedTag) return 0;
  const auto& detail = e.Detail();
  // The cast relies on WithMoved being the only user of this tag, and it stores a size_t.
  return detail ? *static_cast<const size_t*>(detail.get()) : 0;
}
}  // namespace errors

}  // namespace lunvo
