/*
 * Collects a response head in buf_ until the first CRLF CRLF, hands it to Beast in one piece and
 * copies the result into head_. readConn and the buffered Read run the same loop: give back a
 * stored fault, check the bound, grow, append, scan, and parse once scan has set headEnd_. parse
 * sets done_ only on success; a malformed or over-long head is stored in fault_ instead. Stream
 * errors are not stored, so buf_ and have_ carry over and the next call goes on from there.
 */
#include "component/http/response_head.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace lunvo::component::http {

namespace beasthttp = boost::beast::http;

namespace {

constexpr std::string_view kEnd = "\r\n\r\n";
constexpr size_t kFirstBuffer = 4096;
// Only the address counts: fault() marks its errors with it and FaultOf looks them up by it.
const char kFaultTag = 0;

Error fault(HeadFault f, boost::system::error_code ec, std::string line, std::string statusLine = {}) {
  std::string text;
  switch (f) {
    case HeadFault::TooLarge: text = "http: response head too large"; break;
    case HeadFault::BadStatusLine: text = fmt::format("http: malformed status line {:?}", line); break;
    case HeadFault::BadStatusCode: text = fmt::format("http: malformed status code {:?}", line); break;
    case HeadFault::BadField: text = fmt::format("http: malformed header line {:?}", line); break;
  }
  // The text above must be built first, because line is moved from here. FaultOf casts the detail
  // back by the tag alone, so an error tagged with kFaultTag has to carry a HeadFaultInfo.
  auto info = std::make_shared<const HeadFaultInfo>(HeadFaultInfo{f, std::move(line), std::move(statusLine), ec});
  return Error::Tagged(std::move(text), &kFaultTag, {}, std::move(info));
}

std::string_view lineAt(std::string_view s, size_t at) {
  s = s.substr(std::min(at, s.size()));
  return s.substr(0, s.find("\r\n"));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.1 200" with nothing after the code: the space before an empty reason is left out by
// some servers, and Beast insists on it.
bool lacksReasonSpace(std::string_view line) {
  return line.size() == 12 && line.starts_with("HTTP/") && isDigit(line[5]) && line[6] == '.' && isDigit(line[7]) &&
         line[8] == ' ' && isDigit(line[9]) && isDigit(line[10]) && isDigit(line[11]);
}

}  // namespace

std::optional<HeadFaultInfo> FaultOf(const Error& e) {
  const Error tagged = e.FindTag(&kFaultTag);
  if (!tagged || !tagged.Detail()) return std::nullopt;
  return *static_cast<const HeadFaultInfo*>(tagged.Detail().get());
}

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

std::string ResponseHead::Status() const {
  return Reason.empty() ? std::to_string(StatusCode) : fmt::format("{} {}", StatusCode, Reason);
}

ResponseHeadReader::ResponseHeadReader(size_t maxBytes) : max_(maxBytes), parser_(std::make_unique<Parser>()) {
  // The bound is ours (Beast's limit counts from where its last call stopped, not from the
  // head's start); the head reaches Beast whole, so Beast's own limit never decides.
  parser_->header_limit(std::numeric_limits<std::uint32_t>::max());
  parser_->body_limit(boost::none);
  parser_->eager(false);
}

std::vector<std::byte> ResponseHeadReader::TakeRest() {
  auto r = Rest();
  std::vector<std::byte> out(r.begin(), r.end());
  // Lowering have_ is what empties Rest(), after the copy is made. Before the head is done, have_
  // counts head bytes still being gathered and must stay.
  if (done_) have_ = headEnd_;
  return out;
}

void ResponseHeadReader::grow(size_t n) {
  const size_t want = std::min(max_, have_ + n);
  if (buf_.size() >= want) return;
  // The first call jumps to 4096 bytes, or to the bound if that is lower; later ones double up to
  // max_. With a bound of 6000 the sizes are 4096, then 6000.
  buf_.resize(std::min(max_, std::max({want, buf_.size() * 2, std::min(max_, kFirstBuffer)})));
}

bool ResponseHeadReader::scan(size_t from) {
  std::string_view sv(reinterpret_cast<const char*>(buf_.data()), have_);
  // The end may straddle two reads, with at most three of its bytes in the earlier one, so the
  // search steps back three.
  const auto at = sv.find(kEnd, from >= 3 ? from - 3 : 0);
  if (at == std::string_view::npos) return false;
  headEnd_ = at + kEnd.size();
  return true;
}

Result<void> ResponseHeadReader::parse() {
  const std::string_view head(reinterpret_cast<const char*>(buf_.data()), headEnd_);
  const std::string_view first = lineAt(head, 0);
  std::string patched;
  std::string_view input = head;
  size_t added = 0;
  if (lacksReasonSpace(first)) {
    patched.reserve(head.size() + 1);
    patched.append(first).append(" ").append(head.substr(first.size()));
    input = patched;
    added = 1;
  }
  boost::system::error_code ec;
  const size_t used = parser_->put(asio::buffer(input.data(), input.size()), ec);
  if (ec || !parser_->is_header_done()) {
    if (used == 0) {
      fault_ = fault(ec == beasthttp::error::bad_status ? HeadFault::BadStatusCode : HeadFault::BadStatusLine, ec,
                     std::string(first), std::string(first));
    } else {
      const boost::system::error_code why = ec ? ec : beasthttp::error::need_more;
      // used is where the rejected field begins in what Beast was given, so an inserted space is
      // taken off again: after "HTTP/1.1 200" and its line end Beast stops at 15, which is offset
      // 14 in the received head.
      fault_ = fault(HeadFault::BadField, why, std::string(lineAt(head, used - added)), std::string(first));
    }
    return Fail(fault_);
  }
  const auto& msg = parser_->get();
  head_.Version = int(msg.version());
  head_.StatusCode = int(msg.result_int());
  // As it came: Beast's reason() puts the standard text in place of an empty one.
  head_.Reason = std::string(first.substr(std::min<size_t>(first.size(), 13)));
  head_.StatusLine = std::string(first);
  // Copied out, so that Head() stays valid after a caller moves the parser away through
  // BodyParser().
  for (const auto& f : msg) head_.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  done_ = true;
  return {};
}

size_t ResponseHeadReader::room(bool exact) const {
  size_t n = buf_.size() - have_;
  if (!exact) return n;
  // The longest tail of what came that begins the closing CRLF CRLF: the head cannot end
  // sooner than the rest of it.
  size_t k = 0;
  for (size_t len = std::min<size_t>(3, have_); len > 0; --len) {
    if (std::memcmp(buf_.data() + have_ - len, kEnd.data(), len) == 0) {
      k = len;
      break;
    }
  }
  // When the bytes so far end in one CR LF, k is 2 and at most 2 bytes are asked for; when they
  // hold no start of the end, 4.
  return std::min(n, kEnd.size() - k);
}

Task<Result<void>> ResponseHeadReader::readConn(NetConn& conn, bool exact) {
  while (!done_) {
    if (fault_) co_return Fail(fault_);
    // Tested before reading and after the last scan, so a head of exactly max_ bytes still passes.
    if (have_ == max_) {
      fault_ = fault(HeadFault::TooLarge, beasthttp::error::header_limit, "");
      co_return Fail(fault_);
    }
    grow(1);
    auto n = co_await conn.Read(std::span(buf_).subspan(have_, room(exact)));
    if (!n) co_return Fail(n.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : n.error());
    // A read of nothing counts as the end, since going round again might never make progress.
    if (*n == 0) co_return Fail(errors::UnexpectedEOF());
    const size_t from = have_;
    have_ += *n;
    if (scan(from)) {
      if (auto p = parse(); !p) co_return p;
    }
  }
  co_return Result<void>{};
}

Task<Result<void>> ResponseHeadReader::Read(NetConn& conn) { return readConn(conn, false); }

Task<Result<void>> ResponseHeadReader::ReadExact(NetConn& conn) { return readConn(conn, true); }

Task<Result<void>> ResponseHeadReader::Read(common::net::BufReader& r) {
  while (!done_) {
    if (fault_) co_return Fail(fault_);
    if (have_ == max_) {
      fault_ = fault(HeadFault::TooLarge, beasthttp::error::header_limit, "");
      co_return Fail(fault_);
    }
    if (r.Buffered() == 0) {
      auto [got, err] = co_await r.Peek(1);
      if (got.empty()) {
        if (!err || err.Is(errors::EOF_())) co_return Fail(errors::UnexpectedEOF());
        co_return Fail(err);
      }
    }
    const auto unread = r.Unread();
    const size_t take = std::min(unread.size(), max_ - have_);
    grow(take);
    std::memcpy(buf_.data() + have_, unread.data(), take);
    const size_t from = have_;
    have_ += take;
    if (scan(from)) {
      // All that was copied is scanned, but only the head's part is taken from r. With from at
      // 100, take at 50 and headEnd_ at 120, 20 bytes are consumed and have_ drops from 150 to
      // 120, which keeps Rest() empty.
      r.Consume(headEnd_ - from);  // what follows the head stays in r
      have_ = headEnd_;
      if (auto p = parse(); !p) co_return p;
    } else {
      r.Consume(take);
    }
  }
  co_return Result<void>{};
}

}  // namespace lunvo::component::http
