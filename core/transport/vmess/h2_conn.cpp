/*
 * Carries a byte stream in the body of one HTTP/2 PUT request. The request is opened lazily by
 * whichever of Read and Write comes first; it waits for the response head while other callers wait
 * on made_, and then both directions share stream_. mu_ guards the outcome (stream_ or err_),
 * started_ and the deadline timer.
 */
#include "transport/vmess/h2_conn.h"

#include <openssl/rand.h>

#include <boost/asio/steady_timer.hpp>

namespace lunvo::transport::vmess {

H2Conn::H2Conn(std::shared_ptr<component::h2::Session> session, H2Config cfg, asio::any_io_executor ex)
    : session_(std::move(session)), cfg_(std::move(cfg)), ex_(ex), made_(ex) {}

H2Conn::~H2Conn() { (void)Close(); }

Task<Result<component::h2::StreamPtr>> H2Conn::request() {
  bool run = false;
  {
    std::lock_guard lk(mu_);
    // started_ is never cleared, so a failed request is not tried again: later calls get the same
    // err_.
    if (!started_) started_ = run = true;
  }
  if (run) {
    std::string host = "www.example.com";
    if (!cfg_.Hosts.empty()) {
      uint32_t r = 0;
      RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
      host = cfg_.Hosts[r % cfg_.Hosts.size()];
    }
    const std::string path = cfg_.Path.empty() ? "/" : cfg_.Path;
    Error err;
    component::h2::StreamPtr stream;
    auto s = session_->Open({{":method", "PUT"}, {":scheme", "https"}, {":authority", host}, {":path", path},
                             {"accept-encoding", "identity"}},
                            true);
    if (!s) {
      err = s.error();
    } else {
      auto head = co_await (*s)->Head();
      if (!head) err = head.error();
      else stream = *s;
    }
    {
      std::lock_guard lk(mu_);
      // Close may have stored its error while Head was awaited. That error then stays and the
      // stream is not handed out.
      if (!err_ && !stream_) {
        err_ = err;
        stream_ = stream;
      }
    }
    // Set only after the outcome is stored, since waiters read it as soon as they wake.
    made_.Set();
  } else {
    co_await made_.Wait();
  }
  std::lock_guard lk(mu_);
  if (err_) co_return std::unexpected(err_);
  if (!stream_) co_return std::unexpected(errors::NetClosed());
  co_return stream_;
}

Task<Result<size_t>> H2Conn::Write(std::span<const std::byte> b) {
  auto s = co_await request();
  if (!s) co_return std::unexpected(s.error());
  co_return co_await (*s)->Write(b);
}

Task<Result<size_t>> H2Conn::Read(std::span<std::byte> b) {
  auto s = co_await request();
  if (!s) co_return std::unexpected(s.error());
  co_return co_await (*s)->Read(b);
}

Result<void> H2Conn::Close() {
  component::h2::StreamPtr s;
  {
    std::lock_guard lk(mu_);
    if (timer_) timer_->cancel();
    s = stream_;
    // Fails callers still waiting for the response head, and any later Read or Write.
    if (!stream_ && !err_) err_ = errors::NetClosed();
  }
  if (s) s->CloseWrite();  // the request body ends
  session_->Close();
  made_.Set();
  return {};
}

Result<void> H2Conn::SetDeadline(Deadline t) {
  std::lock_guard lk(mu_);
  if (timer_) timer_->cancel();
  timer_.reset();
  if (t == kNoDeadline) return {};
  timer_ = std::make_shared<asio::steady_timer>(ex_, t);
  // Captures the session rather than this, so the handler may outlive the connection. A cancelled
  // wait arrives with ec set and closes nothing; expiry closes the whole session, not just the
  // pending call.
  timer_->async_wait([timer = timer_, session = session_](const error_code& ec) {
    if (!ec) session->Close();
  });
  return {};
}

Task<Result<NetConnPtr>> StreamH2Conn(Context ctx, NetConnPtr conn, H2Config cfg) {
  if (auto e = ctx.Err()) co_return std::unexpected(e);
  auto ex = conn->GetExecutor();
  auto session = component::h2::Session::Client(std::move(conn));
  co_return NetConnPtr(std::make_unique<H2Conn>(std::move(session), std::move(cfg), ex));
}

}  // namespace lunvo::transport::vmess
