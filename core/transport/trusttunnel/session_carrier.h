#pragma once
// The carrier both HTTP versions share: one session to the server at a time, made on demand by
// the first request that finds none that takes requests (one making at a time, so a burst of
// requests shares it), and closed once it has carried no request for the idle time. A version
// gives its session type and how to make one and open a request on it (Traits).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/base/async_lock.h"
#include "transport/trusttunnel/carrier.h"

namespace lunvo::transport::trusttunnel {

// Traits: `using Session`; `Task<Result<std::shared_ptr<Session>>> Connect(Context)`;
// `static Task<Result<ConnectStreamPtr>> Open(std::shared_ptr<Session>, const ConnectRequest&)`;
// sessions offer Accepting(), Alive(), OpenStreams() and Close().
template <typename Traits>
class SessionCarrier final : public Carrier, public std::enable_shared_from_this<SessionCarrier<Traits>> {
public:
  using Session = typename Traits::Session;
  SessionCarrier(Traits traits, std::chrono::steady_clock::duration idle) : traits_(std::move(traits)), idle_(idle) {}

  Task<Result<ConnectStreamPtr>> Open(Context ctx, ConnectRequest req) override {
    auto session = co_await current(ctx);
    if (!session) co_return std::unexpected(session.error());
    lastOpen_ = std::chrono::steady_clock::now().time_since_epoch().count();
    co_return co_await Traits::Open(*session, req);
  }

  void Close() override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      s = session_;
    }
    if (s && s->OpenStreams() == 0) s->Close();
  }

private:
  std::shared_ptr<Session> usable() {
    std::lock_guard lk(mu_);
    if (session_ && session_->Accepting()) return session_;
    return nullptr;
  }

  Task<Result<std::shared_ptr<Session>>> current(Context ctx) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return std::unexpected(errors::NetClosed());
    }
    if (auto s = usable()) co_return s;
    auto guard = co_await making_.Scoped();
    if (!guard) co_return std::unexpected(errors::Canceled());
    if (auto s = usable()) co_return s;
    auto connecting = traits_.Connect(ctx);
    auto made = co_await std::move(connecting);
    if (!made) co_return std::unexpected(made.error());
    std::shared_ptr<Session> session = std::move(*made);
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
    if (idle_.count() > 0) {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, watchIdle(this->weak_from_this(), session, idle_), logOnError);
    }
    co_return session;
  }

  // Closes session once it has carried no request for idle, or at once when the carrier is gone
  // and it carries none.
  static Task<void> watchIdle(std::weak_ptr<SessionCarrier> weak, std::shared_ptr<Session> session,
                              std::chrono::steady_clock::duration idle) {
    for (;;) {
      if (!session->Alive()) co_return;
      const auto now = std::chrono::steady_clock::now();
      auto last = now;
      bool gone = true;
      if (auto self = weak.lock()) {
        gone = false;
        last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(self->lastOpen_.load()));
      }
      const bool idleNow = session->OpenStreams() == 0;
      if (idleNow && (gone || now - last >= idle)) {
        session->Close();
        co_return;
      }
      const auto wait = idleNow ? idle - (now - last) : idle;
      const bool slept = co_await Sleep(wait);
      if (!slept) co_return;
    }
  }

  Traits traits_;
  std::chrono::steady_clock::duration idle_;
  AsyncMutex making_;
  std::mutex mu_;
  std::shared_ptr<Session> session_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  // When the last request was opened; at first, the carrier's making.
  std::atomic<std::chrono::steady_clock::rep> lastOpen_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

}  // namespace lunvo::transport::trusttunnel
