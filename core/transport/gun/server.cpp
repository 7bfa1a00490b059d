#include "transport/gun/server.h"

#include "common/base/stream_conn.h"
#include "common/net/forwarding_conn.h"
#include "common/net/helpers.h"
#include "transport/gun/gun_conn.h"
#include "transport/gun/transport.h"

namespace lunvo::transport::gun {

namespace h2 = component::h2;

namespace {

// The response as the frames' writer.
class ResponseWriter final : public StreamConnBase {
public:
  ResponseWriter(h2::StreamPtr s, asio::any_io_executor ex) : StreamConnBase(std::move(ex)), s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return std::unexpected(errors::EOF_()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return s_->Write(b); }
  Result<void> Close() override {
    s_->CloseWrite();
    return {};
  }

private:
  h2::StreamPtr s_;
};

// The request body; errors other than its end read "h2: <error>".
class RequestBody final : public StreamConnBase {
public:
  RequestBody(h2::StreamPtr s, asio::any_io_executor ex) : StreamConnBase(std::move(ex)), s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await s_->Read(b);
    if (!n && !n.error().Is(errors::EOF_())) co_return std::unexpected(Error::Wrap("h2: " + n.error().message(), n.error()));
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return std::unexpected(errors::ClosedPipe()); }
  // The exchange ends with the response (serveOne), which a reset here would cut short.
  Result<void> Close() override { return {}; }

private:
  h2::StreamPtr s_;
};

Task<Result<NetConnPtr>> requestBody(h2::StreamPtr s, asio::any_io_executor ex, Addr local, Addr remote,
                                     common::httputils::NetAddr* addr) {
  addr->SetLocal(local);
  addr->SetRemote(remote);
  co_return NetConnPtr(std::make_unique<RequestBody>(std::move(s), std::move(ex)));
}

// Shared between the handler's connection and the request task: once the handler returned,
// writes fail without touching the response.
struct WrapperState {
  std::mutex mu;
  bool closed = false;  // guarded by mu
};

// The handler clears the handshake deadline of a tunnel connection once it accepted the client:
// from then on the HTTP/2 session carries an authenticated stream.
class H2ConnWrapper final : public common::net::ForwardingConn {
public:
  H2ConnWrapper(NetConnPtr&& inner, std::shared_ptr<WrapperState> st, h2::StreamPtr s)
      : common::net::ForwardingConn(std::move(inner)), st_(std::move(st)), s_(std::move(s)) {}
  Result<void> SetDeadline(Deadline t) override {
    if (t == kNoDeadline) s_->Authenticated();
    return inner_->SetDeadline(t);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) co_return std::unexpected(errors::NetClosed());
    }
    co_return co_await inner_->Write(b);
  }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override {
    buf::Buffer owned = std::move(b);
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) co_return std::unexpected(errors::NetClosed());
    }
    co_return co_await inner_->WriteBuffer(std::move(owned));
  }

private:
  std::shared_ptr<WrapperState> st_;
  h2::StreamPtr s_;
};

Task<void> notFound(h2::StreamPtr s) {
  (void)s->Respond({{":status", "404"}});
  s->CloseWrite();
  co_return;
}

Task<void> serveOne(std::string path, ConnHandler handler, h2::Session::Handler fallback, h2::StreamPtr s) {
  auto head = co_await s->Head();
  if (!head) co_return;
  const std::string ct = h2::HeaderValue(*head, "content-type");
  if (h2::HeaderValue(*head, ":path") != path || h2::HeaderValue(*head, ":method") != "POST" ||
      !ct.starts_with("application/grpc")) {
    if (fallback) {
      co_await fallback(s);
    } else {
      co_await notFound(s);
    }
    co_return;
  }
  if (!s->Respond({{":status", "200"}, {"content-type", "application/grpc"}})) co_return;
  auto ex = co_await asio::this_coro::executor;
  const Addr local = s->SessionLocalAddr(), remote = s->SessionRemoteAddr();
  Conn::InitFn init = [s, ex, local, remote](common::httputils::NetAddr& addr) {
    return requestBody(s, ex, local, remote, &addr);
  };
  auto conn = std::make_unique<Conn>(std::move(init), std::make_unique<ResponseWriter>(s, ex), ex);
  (void)co_await conn->Init();
  auto st = std::make_shared<WrapperState>();
  co_await handler(std::make_unique<H2ConnWrapper>(common::net::NewDeadlineConn(std::move(conn)), st, s));
  {
    std::lock_guard lk(st->mu);
    st->closed = true;
  }
  s->CloseWrite();  // the response ends; no status trailer follows
}

}  // namespace

h2::Session::Handler NewServerHandler(std::string service_name, ConnHandler handler, h2::Session::Handler fallback) {
  const std::string path = ServicePath(service_name);
  return [path, handler, fallback](h2::StreamPtr s) { return serveOne(path, handler, fallback, std::move(s)); };
}

}  // namespace lunvo::transport::gun
