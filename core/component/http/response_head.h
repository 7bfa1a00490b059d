#pragma once
// The engine's one reader of HTTP/1 response heads, for every client that reads an answer over a
// stream: the HTTP proxy's CONNECT answer, the HTTP obfuscations' and the WebSocket upgrades'
// answers, the HTTP client. Bytes are gathered until the empty line that ends the head, within a
// bound, and Beast's parser then judges the whole head; nothing is judged before the head is
// whole, so every caller sees the first line complete in its errors.
//
// The head never takes a byte of what follows it: reading a connection, the bytes that came in
// the same reads stay with the reader (Rest()) for the caller to hand out first; reading a
// buffered reader, only the head's bytes are taken from it. The reader has no deadline of its
// own: the caller bounds it with its context or the connection's deadline, and a read that
// fails or is cancelled part-way keeps what came, so calling Read again goes on.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/base/netconn.h"
#include "common/net/buffered_conn.h"

namespace lunvo::component::http {

// Header fields with their names as sent, in order.
using Header = std::vector<std::pair<std::string, std::string>>;

struct ResponseHead {
  int Version = 11;        // 10: HTTP/1.0, 11: HTTP/1.1
  int StatusCode = 0;
  std::string Reason;      // "Switching Protocols"; may be empty
  std::string StatusLine;  // the first line as it came, without its line end
  Header Headers;
  // The first value of a header, compared without regard to case; "" when absent.
  std::string Get(std::string_view name) const;
  // "101 Switching Protocols" (the code alone when the reason is empty).
  std::string Status() const;
};

// What was wrong with a head that came whole (or did not end within the bound). Errors of the
// reader that are not about the stream carry it: see FaultOf.
enum class HeadFault {
  TooLarge,       // no empty line within the bound
  BadStatusLine,  // not "HTTP/1.x <code> [reason]"
  BadStatusCode,  // the code is not three digits
  BadField,       // a header line Beast rejects (syntax, or a framing field it cannot use)
};
struct HeadFaultInfo {
  HeadFault fault;
  std::string line;         // the line at fault, without its line end ("" for TooLarge)
  std::string status_line;  // the head's first line ("" for TooLarge)
  boost::system::error_code beast;  // Beast's verdict (header_limit for TooLarge)
};
// The fault an error of ResponseHeadReader::Read carries; nullopt for a stream's own error.
std::optional<HeadFaultInfo> FaultOf(const Error& e);

class ResponseHeadReader {
public:
  using Parser = boost::beast::http::response_parser<boost::beast::http::empty_body>;

  // maxBytes bounds the head with its closing empty line. Beast's parser has no body limit
  // here: a caller that reads the body sets its options (body_limit, skip for the answer to a
  // HEAD request) on BodyParser() before the first Read.
  explicit ResponseHeadReader(size_t maxBytes);

  // Reads conn until the head is whole and parses it. Reads ask for no more than the bound
  // leaves, so at most maxBytes bytes are taken from conn; the ones past the head are Rest().
  // A stream that ends first (an end of stream or a read of no bytes) fails with
  // errors::UnexpectedEOF(); another read error comes back as it is.
  Task<Result<void>> Read(NetConn& conn);
  // The same from a buffered reader, taking from it exactly the head's bytes (Rest() stays
  // empty).
  Task<Result<void>> Read(common::net::BufReader& r);
  // The same from a connection that cannot take bytes back: reads are made small enough to stop
  // at the head's end (a few bytes each near it), so Rest() stays empty. For rare paths only.
  Task<Result<void>> ReadExact(NetConn& conn);

  bool Done() const { return done_; }
  const ResponseHead& Head() const { return head_; }
  // Bytes read past the head's end, in order; the caller reads them before the connection.
  std::span<const std::byte> Rest() const {
    return done_ ? std::span(buf_).subspan(headEnd_, have_ - headEnd_) : std::span<const std::byte>();
  }
  // Moves Rest() out; the reader keeps none of it.
  std::vector<std::byte> TakeRest();
  // Beast's parser, its header parsed once Done(), for a caller that goes on with the body (move
  // it into a parser of another body type, then put Rest() and what the connection gives).
  Parser& BodyParser() { return *parser_; }

private:
  // Looks for the head's end in the buffer from about `from` on; true (headEnd_ set) when there.
  bool scan(size_t from);
  // Makes room for n more bytes in the buffer (within the bound).
  void grow(size_t n);
  // Parses the whole head once its end is known.
  Result<void> parse();
  // How many bytes a read may ask for: the bound's room, or (exact) no more than can still
  // belong to the head.
  size_t room(bool exact) const;
  Task<Result<void>> readConn(NetConn& conn, bool exact);

  size_t max_;
  std::unique_ptr<Parser> parser_;
  std::vector<std::byte> buf_;  // the head's bytes so far, and Rest() after headEnd_
  size_t have_ = 0;             // bytes of buf_ filled
  size_t headEnd_ = 0;          // once done: the head's length
  bool done_ = false;
  Error fault_;  // once the head is judged bad, every later Read gives it again
  ResponseHead head_;
};

}  // namespace lunvo::component::http
