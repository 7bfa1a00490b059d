/*
 * Runs a single HTTP/1.1 request over a connection dialled for it and returns the answer with its
 * body still unread. Do builds the complete request text and hands it to exchange under the
 * caller's context. exchange opens the stream with DialTarget, writes the request, parses the head
 * and wraps the same connection in a body reader that the answer then owns.
 */
#include "transport/sudoku/httpmask/round_tripper.h"

#include "component/http/response_head.h"
#include "transport/tls/tls.h"

namespace lunvo::transport::sudoku::httpmask {

namespace {
constexpr size_t kMaxAnswerHead = 16384;
// Its value is never used; the unique address is what marks an error as coming from the dial.
int dialTagAnchor;
}  // namespace

const void* dialTag() { return &dialTagAnchor; }

bool IsDialError(const Error& e) { return static_cast<bool>(e.FindTag(&dialTagAnchor)); }

Task<Result<NetConnPtr>> DialTarget(Context ctx, const component::http::DialFunc& dial, const HTTPClientTarget& t) {
  if (!dial) co_return Fail("httpmask: DialContext is nil");
  auto c = co_await dial(ctx, "tcp", t.dialAddr);
  // TLS failures further down are returned without this tag, so IsDialError can tell the two
  // stages apart.
  if (!c) co_return Fail(Error::Tagged("dial " + t.dialAddr + ": " + c.error().message(), &dialTagAnchor, c.error()));
  NetConnPtr conn = std::move(*c);
  if (t.scheme == "https" || t.scheme == "wss") {
    transport::tls::TLSConfig cfg;
    cfg.Host = t.serverName;
    cfg.NextProtos = {"http/1.1"};
    auto s = co_await transport::tls::StreamTLSConn(ctx, std::move(conn), cfg);
    if (!s) {
      if (conn) (void)conn->Close();
      co_return Fail(s.error());
    }
    conn = std::move(*s);
  }
  co_return std::move(conn);
}

Task<Result<HTTPAnswer>> HTTPRoundTripper::Do(Context ctx, std::string method, std::string target, Fields headers,
                                              std::string body) {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + target_.headerHost + "\r\n";
  for (const auto& [k, v] : headers) {
    // Both fields are written by this function from the target and the real body size, so a
    // caller's copy would duplicate them.
    if (ToLower(k) == "host" || ToLower(k) == "content-length") continue;
    head += k + ": " + v + "\r\n";
  }
  // A POST with no body still announces a length of 0, while a GET without one sends no length.
  if (!body.empty() || method == "POST") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  head += body;
  co_return co_await WithContext(ctx, exchange(ctx, std::move(head)));
}

Task<Result<HTTPAnswer>> HTTPRoundTripper::exchange(Context ctx, std::string head) {
  auto c = co_await DialTarget(ctx, dial_, target_);
  if (!c) co_return Fail(c.error());
  NetConnPtr conn = std::move(*c);
  if (auto w = co_await conn->Write(std::as_bytes(std::span(head))); !w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  component::http::ResponseHeadReader reader(kMaxAnswerHead);
  if (auto r = co_await reader.Read(*conn); !r) {
    (void)conn->Close();
    co_return Fail(r.error());
  }
  const auto& h = reader.Head();
  HTTPAnswer out;
  out.code = h.StatusCode;
  out.status = h.Status();
  auto rest = reader.TakeRest();
  // The head reader may have read past the blank line, so those bytes are replayed ahead of the
  // connection's own.
  auto src = std::make_unique<PreBufferedConn>(std::move(conn), std::move(rest), false);
  auto body = BodyReader::FromFields(std::move(src), h.Get("Transfer-Encoding"), h.Get("Content-Length"));
  if (!body) co_return Fail(body.error());
  out.body = std::move(*body);
  co_return std::move(out);
}

}  // namespace lunvo::transport::sudoku::httpmask
