#include "transport/xhttp/http_server.h"

#include <boost/asio/co_spawn.hpp>

#include <cstring>

#include <fmt/format.h>

#include "common/base/percent.h"
#include "common/base/strings.h"
#include "common/net/buffered_conn.h"
#include "component/h2/session.h"
#include "component/http/body_reader.h"
#include "component/http/query.h"
#include "transport/httpobfs/http_head.h"
#include "transport/xhttp/borrowed.h"
#include "common/base/async_lock.h"

namespace lunvo::transport::xhttp {

namespace {

using component::http::BodyReader;

void splitTarget(std::string_view target, ServerExchange& ex) {
  auto t = component::http::ParseRequestTarget(target);
  std::string path = t ? t->path : std::string(target);
  ex.RawQuery = t ? t->rawQuery : std::string();
  ex.Path = PercentDecode(path, {.keepBadEscapes = true}).value_or(path);
}

// Held by shared pointer because the detached watchClient coroutine may still need the cancel
// function after ServeHTTP1 has returned.
struct CtxHolder {
  Context ctx;
  Context::CancelFunc cancel;
};

// mu_ keeps the head and the chunk frames of concurrent writers from mixing on the connection. The
// methods ending in Locked expect the caller to hold it and never take it themselves.
class H1Exchange final : public ServerExchange {
public:
  H1Exchange(std::shared_ptr<common::net::BufferedConn> conn, std::shared_ptr<CtxHolder> ctx)
      : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  Task<Result<size_t>> ReadBody(std::span<std::byte> b) override {
    if (!body_ || bodyClosed_) co_return Fail(errors::EOF_());
    co_return co_await body_->Read(b);
  }
  // Only sets a flag: later reads report end of file, but a read already waiting is not
  // interrupted and the connection stays open for the response.
  void CloseBody() override { bodyClosed_ = true; }
  Task<Result<void>> WriteHeader(int code) override {
    const bool locked = co_await mu_.Lock();
    if (!locked) co_return Fail(errors::Canceled());
    auto r = co_await writeHeaderLocked(code);
    mu_.Unlock();
    co_return r;
  }
  Task<Result<void>> Write(std::span<const std::byte> b) override {
    const bool locked = co_await mu_.Lock();
    if (!locked) co_return Fail(errors::Canceled());
    auto r = co_await writeLocked(b);
    mu_.Unlock();
    co_return r;
  }
  Context Ctx() const override { return ctx_->ctx; }
  // Does not take mu_, so it can close the connection even while a writer holds the lock.
  void Abort() override { (void)conn_->Close(); }
  // After the handler: the response is ended.
  Task<void> Finish() {
    const bool locked = co_await mu_.Lock();
    if (!locked) co_return;
    // The handler sent nothing. Content-Length must be set before the head is written, because its
    // absence would switch the response to chunked.
    if (!sent_) {
      ResponseHeaders["Content-Length"] = {"0"};
      (void)co_await writeHeaderLocked(200);
    } else if (chunked_) {
      // A chunk of size zero and an empty trailer tell the client that a chunked body is complete.
      static constexpr std::string_view end = "0\r\n\r\n";
      (void)co_await conn_->Write(std::as_bytes(std::span(end)));
    }
    mu_.Unlock();
  }
  std::unique_ptr<BodyReader> body_;

private:
  Task<Result<void>> writeHeaderLocked(int code) {
    if (sent_) co_return Result<void>{};
    // Set before the write is awaited, so a head that failed partway is not sent a second time.
    sent_ = true;
    // The body framing is fixed here for the whole response: a Content-Length from the handler
    // means raw bytes, otherwise chunks. Changes to ResponseHeaders after this point have no
    // effect.
    chunked_ = !ResponseHeaders.contains("Content-Length");
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", code, StatusText(code));
    for (const auto& [k, vs] : ResponseHeaders) {
      for (const auto& v : vs) head += k + ": " + v + "\r\n";
    }
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    auto w = co_await conn_->Write(std::as_bytes(std::span(head)));
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  Task<Result<void>> writeLocked(std::span<const std::byte> b) {
    if (!sent_) {
      auto h = co_await writeHeaderLocked(200);
      if (!h) co_return h;
    }
    // An empty write may still have sent the head above, but it must not become a frame: a chunk
    // of size zero would end the body.
    if (b.empty()) co_return Result<void>{};
    // The bytes go out unframed, so keeping to the announced length is up to the handler.
    if (!chunked_) {
      auto w = co_await conn_->Write(b);
      if (!w) co_return Fail(w.error());
      co_return Result<void>{};
    }
    // The size is hexadecimal without a prefix: 300 bytes become "12c", a line break, the data and
    // another line break. One buffer holds the frame so that it goes out in a single write.
    std::string frame = fmt::format("{:x}\r\n", b.size());
    frame.append(reinterpret_cast<const char*>(b.data()), b.size());
    frame += "\r\n";
    auto w = co_await conn_->Write(std::as_bytes(std::span(frame)));
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }

  std::shared_ptr<common::net::BufferedConn> conn_;
  std::shared_ptr<CtxHolder> ctx_;
  AsyncMutex mu_;
  bool sent_ = false, chunked_ = false, bodyClosed_ = false;
};

// A request without a body leaves the connection's read side idle: a read there tells when the
// client has gone.
Task<void> watchClient(std::shared_ptr<common::net::BufferedConn> conn, std::shared_ptr<CtxHolder> ctx) {
  // The result of the read is ignored: end of file, an error and an unexpected byte all cancel the
  // context. Such a byte is lost, which is acceptable because the connection carries one request.
  std::array<std::byte, 1> b{};
  (void)co_await conn->Read(b);
  ctx->cancel();
}

}  // namespace

Task<void> ServeHTTP1(NetConnPtr c, Handler handler) {
  auto conn = std::shared_ptr<common::net::BufferedConn>(common::net::NewBufferedConn(std::move(c)));
  auto head = co_await httpobfs::ReadRequestHead(*conn);
  if (!head) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetDeadline(kNoDeadline);
  auto holder = std::make_shared<CtxHolder>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  holder->ctx = ctx;
  holder->cancel = std::move(cancel);
  H1Exchange ex(conn, holder);
  ex.Method = head->Method;
  ex.Proto = "HTTP/1.1";
  ex.Host = head->Host;
  ex.Headers = head->Headers;
  splitTarget(head->Target, ex);
  ex.Local = conn->LocalAddr();
  ex.Remote = conn->RemoteAddr();
  const auto te = AsciiLower(HeaderGet(ex.Headers, "Transfer-Encoding"));
  const auto cl = HeaderGet(ex.Headers, "Content-Length");
  // Chunked coding takes precedence over Content-Length, so ContentLength is left at its default
  // then. Text that is no number, or one too large for the type, gives -1.
  if (!cl.empty() && te.find("chunked") == std::string::npos) {
    try {
      ex.ContentLength = std::stoll(cl);
    } catch (...) {
      ex.ContentLength = -1;
    }
  }
  if (te.find("chunked") != std::string::npos || (!cl.empty() && cl != "0")) {
    // The reader owns only the wrapper; conn itself stays shared, since the response is written to
    // it while the body is still being read.
    auto body = BodyReader::FromFields(std::make_unique<Borrowed>(conn), te, cl);
    if (!body) {
      (void)conn->Close();
      co_return;
    }
    ex.body_ = std::move(*body);
  } else {
    // Started only without a body, because the watcher would otherwise take bytes that belong to
    // the body reader.
    asio::co_spawn(conn->GetExecutor(), watchClient(conn, holder), logOnError);
  }
  co_await handler(ex);
  // The response has to be ended before the connection is closed below; cancelling then tells
  // whatever still holds the context that the request is over.
  co_await ex.Finish();
  holder->cancel();
  (void)conn->Close();
}

namespace {

// The stream does its own framing, so there is no chunked mode here. WriteHeader does not take mu_
// because Write calls it with the lock held; it has no suspension point between checking and
// setting sent_.
class H2Exchange final : public ServerExchange {
public:
  H2Exchange(component::h2::StreamPtr s, Context ctx) : s_(std::move(s)), ctx_(std::move(ctx)) {}
  Task<Result<size_t>> ReadBody(std::span<std::byte> b) override {
    if (bodyClosed_) co_return Fail(errors::EOF_());
    co_return co_await s_->Read(b);
  }
  void CloseBody() override { bodyClosed_ = true; }
  Task<Result<void>> WriteHeader(int code) override {
    if (sent_) co_return Result<void>{};
    sent_ = true;
    // HTTP/2 wants :status ahead of the ordinary fields and field names in lower case, and it
    // forbids the two connection-level headers skipped below.
    component::h2::Headers h{{":status", std::to_string(code)}};
    for (const auto& [k, vs] : ResponseHeaders) {
      const auto lower = AsciiLower(k);
      if (lower == "connection" || lower == "transfer-encoding") continue;
      for (const auto& v : vs) h.emplace_back(lower, v);
    }
    auto r = s_->Respond(h);
    co_return r;
  }
  Task<Result<void>> Write(std::span<const std::byte> b) override {
    const bool locked = co_await mu_.Lock();
    if (!locked) co_return Fail(errors::Canceled());
    // Starts as success and keeps the first failure, so a single path unlocks mu_ whatever
    // happens.
    Result<void> out;
    if (!sent_) out = co_await WriteHeader(200);
    if (out && !b.empty()) {
      auto w = co_await s_->Write(b);
      if (!w) out = Fail(w.error());
    }
    mu_.Unlock();
    co_return out;
  }
  Context Ctx() const override { return ctx_; }
  void Abort() override { s_->Reset(); }
  void Authenticated() override { s_->Authenticated(); }
  Task<void> Finish() {
    if (!sent_) {
      ResponseHeaders["Content-Length"] = {"0"};
      (void)co_await WriteHeader(200);
    }
    s_->CloseWrite();
  }

private:
  component::h2::StreamPtr s_;
  Context ctx_;
  AsyncMutex mu_;
  bool sent_ = false, bodyClosed_ = false;
};

// Takes its arguments by value, so the coroutine keeps the handler and the stream alive until the
// request ends. If no head arrives, the stream is reset and the handler is not called.
Task<void> serveStream(std::shared_ptr<Handler> handler, Context ctx, component::h2::StreamPtr s) {
  auto head = co_await s->Head();
  if (!head) {
    s->Reset();
    co_return;
  }
  H2Exchange ex(s, ctx);
  ex.Proto = "HTTP/2.0";
  for (const auto& [k, v] : *head) {
    // Ordinary names are brought to canonical form so that lookups work as for HTTP/1.1, and
    // repeated fields add values. Other pseudo-headers are dropped.
    if (k == ":method") ex.Method = v;
    else if (k == ":path") splitTarget(v, ex);
    else if (k == ":authority") ex.Host = v;
    else if (!k.empty() && k[0] != ':') ex.Headers[CanonicalKey(k)].push_back(v);
  }
  // Covers a client that sends Host in place of :authority.
  if (ex.Host.empty()) ex.Host = HeaderGet(ex.Headers, "Host");
  if (auto cl = HeaderGet(ex.Headers, "Content-Length"); !cl.empty()) {
    try {
      ex.ContentLength = std::stoll(cl);
    } catch (...) {
      ex.ContentLength = -1;
    }
  }
  ex.Local = s->SessionLocalAddr();
  ex.Remote = s->SessionRemoteAddr();
  co_await (*handler)(ex);
  co_await ex.Finish();
}

// Waits out the session and then cancels the context its streams share, which is how handlers
// still running learn that the connection is gone.
Task<void> endWith(std::shared_ptr<component::h2::Session> s, std::shared_ptr<CtxHolder> holder) {
  co_await s->Done();
  holder->cancel();
}

}  // namespace

Task<void> ServeHTTP2(NetConnPtr conn, Handler handler, ServeOptions opts) {
  // The session sets the connection's deadline from here on (none without options).
  (void)conn->SetDeadline(kNoDeadline);
  auto h = std::make_shared<Handler>(std::move(handler));
  auto holder = std::make_shared<CtxHolder>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  holder->ctx = ctx;
  holder->cancel = std::move(cancel);
  auto ex = conn->GetExecutor();
  component::h2::Session::ServerOptions so;
  so.HandshakeDeadline = opts.HandshakeDeadline;
  so.IdleTimeout = opts.IdleTimeout;
  // The callback holds its own references to the handler and the context, and passes a copy of
  // both to each stream.
  auto session = component::h2::Session::Server(
      std::move(conn), [h, ctx](component::h2::StreamPtr s) { return serveStream(h, ctx, std::move(s)); }, so);
  co_await endWith(session, holder);
}

Task<void> ServeHTTP2Stream(component::h2::StreamPtr s, Handler handler, Context ctx) {
  co_await serveStream(std::make_shared<Handler>(std::move(handler)), std::move(ctx), std::move(s));
}

Task<void> ServeHTTP(NetConnPtr conn, std::string alpn, Handler handler, ServeOptions opts) {
  if (alpn == "h2") {
    co_await ServeHTTP2(std::move(conn), std::move(handler), opts);
    co_return;
  }
  if (alpn.empty()) {
    auto bc = common::net::NewBufferedConn(std::move(conn));
    // A failed or short peek counts as not HTTP/2 and leaves the connection to the HTTP/1.1 path.
    // Three bytes are enough to tell: PROPFIND, for one, already differs at the third.
    auto [peek, err] = co_await bc->Peek(3);
    const bool h2 = peek.size() == 3 && std::memcmp(peek.data(), "PRI", 3) == 0;
    // The peeked bytes sit in the buffer, so the buffered connection has to replace the raw one
    // from here on.
    conn = std::move(bc);
    if (h2) {
      co_await ServeHTTP2(std::move(conn), std::move(handler), opts);
      co_return;
    }
  }
  co_await ServeHTTP1(std::move(conn), std::move(handler));
}

}  // namespace lunvo::transport::xhttp
