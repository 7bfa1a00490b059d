#include "transport/trusttunnel/carrier.h"

#include <atomic>
#include <mutex>

#include "common/base/async_lock.h"
#include "component/h2/session.h"

namespace lunvo::transport::trusttunnel {

namespace {

namespace h2 = component::h2;

class H2Stream final : public ConnectStream {
public:
  H2Stream(h2::StreamPtr s, Addr local, Addr remote) : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  Task<Result<int>> Status() override {
    auto head = co_await s_->Head();
    if (!head) co_return std::unexpected(head.error());
    const std::string status = h2::HeaderValue(*head, ":status");
    int code = 0;
    for (char c : status) {
      if (c < '0' || c > '9') co_return std::unexpected(Error::New("h2: malformed :status " + status));
      code = code * 10 + (c - '0');
    }
    co_return code;
  }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await s_->Read(b);
    if (!n && n.error().Is(errors::EOF_())) ended_ = true;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return s_->Write(b); }
  void CloseWrite() override { s_->CloseWrite(); }
  void Reset() override { s_->Reset(); }
  bool PeerEnded() const override { return ended_; }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

private:
  h2::StreamPtr s_;
  Addr local_, remote_;
  std::atomic<bool> ended_{false};
};

class H2Carrier final : public Carrier, public std::enable_shared_from_this<H2Carrier> {
public:
  H2Carrier(SecureDialFunc dial, std::chrono::steady_clock::duration idle) : dial_(std::move(dial)), idle_(idle) {}

  Task<Result<ConnectStreamPtr>> Open(Context ctx, ConnectRequest req) override {
    auto session = co_await current(ctx);
    if (!session) co_return std::unexpected(session.error());
    // Plain CONNECT: the target is the authority, and there is neither scheme nor path.
    const h2::Headers headers{{":method", "CONNECT"},
                              {":authority", req.Authority},
                              {"user-agent", req.UserAgent},
                              {"proxy-authorization", req.ProxyAuthorization}};
    lastOpen_ = std::chrono::steady_clock::now().time_since_epoch().count();
    auto s = (*session)->Open(headers, req.HasBody);
    if (!s) co_return std::unexpected(s.error());
    co_return ConnectStreamPtr(std::make_shared<H2Stream>(std::move(*s), (*session)->LocalAddr(), (*session)->RemoteAddr()));
  }

  void Close() override {
    std::shared_ptr<h2::Session> s;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      s = session_;
    }
    if (s && s->OpenStreams() == 0) s->Close();
  }

private:
  std::shared_ptr<h2::Session> usable() {
    std::lock_guard lk(mu_);
    if (session_ && session_->Accepting()) return session_;
    return nullptr;
  }

  // The connection requests go on, dialled when there is none that takes requests; one dial at a
  // time, so a burst of requests shares the connection the first of them makes.
  Task<Result<std::shared_ptr<h2::Session>>> current(Context ctx) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return std::unexpected(errors::NetClosed());
    }
    if (auto s = usable()) co_return s;
    auto guard = co_await dialing_.Scoped();
    if (!guard) co_return std::unexpected(errors::Canceled());
    if (auto s = usable()) co_return s;
    auto dialing = dial_(ctx);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return std::unexpected(conn.error());
    auto ex = (*conn)->GetExecutor();
    auto session = h2::Session::Client(std::move(*conn));
    bool closed;
    {
      std::lock_guard lk(mu_);
      closed = closed_;
      if (!closed) session_ = session;
    }
    if (closed) {
      session->Close();
      co_return std::unexpected(errors::NetClosed());
    }
    if (idle_.count() > 0) asio::co_spawn(ex, watchIdle(weak_from_this(), session, idle_), logOnError);
    co_return session;
  }

  // Closes session once it has carried no stream for idle (or at once after Close).
  static Task<void> watchIdle(std::weak_ptr<H2Carrier> weak, std::shared_ptr<h2::Session> session,
                              std::chrono::steady_clock::duration idle) {
    for (;;) {
      if (!session->Alive()) co_return;
      auto self = weak.lock();
      const auto now = std::chrono::steady_clock::now();
      auto last = std::max(session->LastReceived(), self ? std::chrono::steady_clock::time_point(
                                                               std::chrono::steady_clock::duration(self->lastOpen_.load()))
                                                         : now - idle);
      const bool gone = !self;
      self.reset();
      if (session->OpenStreams() == 0 && (gone || now - last >= idle)) {
        session->Close();
        co_return;
      }
      const auto wait = session->OpenStreams() == 0 ? idle - (now - last) : idle;
      const bool slept = co_await Sleep(wait);
      if (!slept) co_return;
    }
  }

  SecureDialFunc dial_;
  std::chrono::steady_clock::duration idle_;
  AsyncMutex dialing_;
  std::mutex mu_;
  std::shared_ptr<h2::Session> session_;  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  std::atomic<std::chrono::steady_clock::rep> lastOpen_{0};
};

}  // namespace

CarrierPtr NewH2Carrier(SecureDialFunc dial, std::chrono::steady_clock::duration idleTimeout) {
  return std::make_shared<H2Carrier>(std::move(dial), idleTimeout);
}

}  // namespace lunvo::transport::trusttunnel
