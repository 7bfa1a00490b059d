/*
 * Carries a byte stream in the body of one HTTP/2 request and its response. The first Read or
 * Write starts a detached task that opens the stream and waits for the response head; each caller
 * then waits on the shared outcome and works on the stream found there. The first to set done, the
 * task or Close, decides that outcome. The two mutexes are never held together, and neither is
 * held across a co_await.
 */
#include "transport/h2/h2_conn.h"

#include <openssl/rand.h>

#include <boost/asio/steady_timer.hpp>

namespace lunvo::transport::h2 {

// Held by shared_ptr from both the connection and the request task, so the task can still store
// its result after the connection is destroyed.
struct H2Outcome {
  explicit H2Outcome(const asio::any_io_executor& ex) : made(ex) {}
  std::mutex mu;
  bool done = false;                 // guarded by mu
  component::h2::StreamPtr stream;   // guarded by mu
  Error err;                         // guarded by mu
  common::net::deadline::Event made;  // fires once done
};

namespace {

Task<void> makeRequest(std::shared_ptr<component::h2::Session> session, std::string host, std::string path,
                       std::shared_ptr<H2Outcome> out) {
  co_await QuietCancellation();
  Error err;
  component::h2::StreamPtr stream;
  auto s = session->Open({{":method", "PUT"}, {":scheme", "https"}, {":authority", host}, {":path", path},
                          {"accept-encoding", "identity"}},
                         true);
  if (!s) {
    err = s.error();
  } else {
    // The stream is published only once the response head is in, so a writer sends no body byte
    // before the server has answered.
    auto head = co_await (*s)->Head();
    if (!head) err = head.error();
    else stream = *s;
  }
  bool late = false;
  {
    std::lock_guard lk(out->mu);
    if (out->done) {
      late = true;  // closed meanwhile
    } else {
      out->err = err;
      out->stream = stream;
      out->done = true;
    }
  }
  // Close ran before the stream was published and could not end it, so the task must do it here.
  if (late && stream) stream->Reset();
  // Set comes after done is stored and the lock released, so a woken waiter finds a complete
  // outcome.
  out->made.Set();
}

}  // namespace

H2Conn::H2Conn(std::shared_ptr<component::h2::Session> session, H2Config cfg, asio::any_io_executor ex)
    : session_(std::move(session)), cfg_(std::move(cfg)), ex_(ex), out_(std::make_shared<H2Outcome>(ex)) {}

H2Conn::~H2Conn() { (void)Close(); }

Task<Result<component::h2::StreamPtr>> H2Conn::request() {
  bool run = false;
  {
    std::lock_guard lk(mu_);
    if (!started_) started_ = run = true;
  }
  if (run) {
    std::string host = "www.example.com";
    if (!cfg_.Hosts.empty()) {
      uint32_t r = 0;
      RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
      // With three hosts, r = 7 picks index 1. The check for an empty list above also keeps the
      // modulo from dividing by zero.
      host = cfg_.Hosts[r % cfg_.Hosts.size()];
    }
    std::string path = cfg_.Path.empty() ? "/" : cfg_.Path;
    asio::co_spawn(ex_, makeRequest(session_, std::move(host), std::move(path), out_), logOnError);
  }
  co_await out_->made.Wait();
  std::lock_guard lk(out_->mu);
  // err is stored together with done, so it can be tested first. A cancelled wait that finds the
  // outcome already there still returns it.
  if (out_->err) co_return std::unexpected(out_->err);
  if (!out_->done) co_return std::unexpected(errors::Canceled());  // this wait was cancelled
  // Read and Write dereference the result unchecked, so a null stream has to become an error here.
  if (!out_->stream) co_return std::unexpected(errors::NetClosed());
  co_return out_->stream;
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
  {
    std::lock_guard lk(mu_);
    if (timer_) timer_->cancel();
  }
  component::h2::StreamPtr s;
  {
    std::lock_guard lk(out_->mu);
    s = out_->stream;
    // A finished outcome is left as it is; only a pending request is turned into NetClosed. The
    // destructor calls Close again, and that second pass finds done set.
    if (!out_->done) {
      out_->err = errors::NetClosed();
      out_->done = true;
    }
  }
  if (s) s->CloseWrite();  // the request body ends
  session_->Close();
  // Wakes callers still waiting for a request that Close has just decided.
  out_->made.Set();
  return {};
}

Result<void> H2Conn::SetDeadline(Deadline t) {
  std::lock_guard lk(mu_);
  if (timer_) timer_->cancel();
  timer_.reset();
  if (t == kNoDeadline) return {};
  timer_ = std::make_shared<asio::steady_timer>(ex_, t);
  // The handler owns the timer and the session and does not touch the connection, which may be
  // gone when it runs. Cancelling passes an error code, so a replaced deadline closes nothing.
  timer_->async_wait([timer = timer_, session = session_](const error_code& ec) {
    if (!ec) session->Close();
  });
  return {};
}

Task<Result<NetConnPtr>> StreamH2Conn(Context ctx, NetConnPtr conn, H2Config cfg) {
  if (auto e = ctx.Err()) co_return std::unexpected(e);
  // Taken before conn is moved into the session.
  auto ex = conn->GetExecutor();
  auto session = component::h2::Session::Client(std::move(conn));
  co_return NetConnPtr(std::make_unique<H2Conn>(std::move(session), std::move(cfg), ex));
}

}  // namespace lunvo::transport::h2
