/*
 * Hands out streams on sessions and reuses a session once its stream has closed. CreateStream
 * takes a session out of idle_ or dials a new one; the stream's close hook puts it back, and the
 * session's die hook drops it from both maps. sessions_ lets Close reach sessions that are in use,
 * while idle_ holds those free for the next stream. The two mutexes are not held together, nor
 * across a co_await.
 */
#include "transport/anytls/session/pool.h"

#include <boost/asio/co_spawn.hpp>

namespace lunvo::transport::anytls::session {

namespace {
std::chrono::steady_clock::duration floorOf(std::chrono::steady_clock::duration d) {
  return d <= std::chrono::seconds(5) ? std::chrono::seconds(30) : d;
}
}  // namespace

Pool::Pool(PrivateTag, PoolOptions o)
    : dial_(std::move(o.dial)),
      padding_(std::move(o.padding)),
      checkInterval_(floorOf(o.checkInterval)),
      idleTimeout_(floorOf(o.idleTimeout)),
      minIdle_(o.minIdleSession),
      clientName_(std::move(o.clientName)) {}

std::shared_ptr<Pool> Pool::New(PoolOptions o) {
  auto p = std::make_shared<Pool>(PrivateTag{}, std::move(o));
  asio::co_spawn(DefaultRuntime().executor(), cleanupLoop(p, p->checkInterval_), logOnError);
  return p;
}

// Holds the pool weakly: a pool nobody holds, or a closed one, ends the task after its sleep.
Task<void> Pool::cleanupLoop(std::weak_ptr<Pool> weak, std::chrono::steady_clock::duration every) {
  for (;;) {
    (void)co_await Sleep(every);
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    self->IdleCleanup();
  }
}

Task<Result<StreamPtr>> Pool::CreateStream(Context ctx) {
  if (closed_) co_return Fail(errors::ClosedPipe());
  SessionPtr sess;
  {
    std::lock_guard lk(idleMu_);
    if (!idle_.empty()) {
      // Taking the session out under the lock makes it this call's alone; two callers could
      // otherwise get the same one. idleKey turns sequence 1 into UINT64_MAX - 1 and 2 into
      // UINT64_MAX - 2, so begin() is session 2.
      sess = std::move(idle_.begin()->second);
      idle_.erase(idle_.begin());
    }
  }
  if (!sess) {
    auto made = co_await createSession(ctx);
    if (!made) co_return Fail(Errorf("failed to create session: %w", made.error()));
    sess = std::move(*made);
  }
  auto st = co_await sess->OpenStream();
  if (!st) {
    (void)sess->Close();
    co_return Fail(Errorf("failed to create stream: %w", st.error()));
  }
  // Weak references, so that the hook of an open stream keeps neither the pool nor the session
  // alive.
  std::weak_ptr<Pool> weakPool = weak_from_this();
  std::weak_ptr<Session> weakSess = sess;
  (*st)->SetCloseHook([weakPool, weakSess] {
    auto s = weakSess.lock();
    if (!s || s->IsClosed()) return;
    auto p = weakPool.lock();
    if (!p || p->closed_) {
      (void)s->Close();
      return;
    }
    std::lock_guard lk(p->idleMu_);
    s->idleSince = ProcessClock().Mono();
    p->idle_[idleKey(s->seq)] = s;
  });
  co_return std::move(*st);
}

Task<Result<SessionPtr>> Pool::createSession(Context ctx) {
  auto conn = co_await dial_(ctx);
  if (!conn) co_return Fail(conn.error());
  auto sess = Session::NewClient(std::move(*conn), padding_, clientName_);
  sess->seq = ++sessionCounter_;
  std::weak_ptr<Pool> weakPool = weak_from_this();
  // The hook captures the number, not the session, which would otherwise own a hook that owns the
  // session.
  const uint64_t seq = sess->seq;
  sess->SetDieHook([weakPool, seq] {
    auto p = weakPool.lock();
    if (!p) return;
    SessionPtr a, b;  // released after the locks: the last reference may close the session
    {
      std::lock_guard lk(p->idleMu_);
      if (auto it = p->idle_.find(idleKey(seq)); it != p->idle_.end()) {
        a = std::move(it->second);
        p->idle_.erase(it);
      }
    }
    {
      std::lock_guard lk(p->sessionsMu_);
      if (auto it = p->sessions_.find(seq); it != p->sessions_.end()) {
        b = std::move(it->second);
        p->sessions_.erase(it);
      }
    }
  });
  {
    std::lock_guard lk(sessionsMu_);
    sessions_[seq] = sess;
  }
  // Close sets closed_ before it empties sessions_, and this session was added before closed_ is
  // read here. So a Close running at the same time either finds the session in the map or is
  // noticed here.
  if (closed_) {
    (void)sess->Close();
    co_return Fail(errors::ClosedPipe());
  }
  sess->Start();
  co_return sess;
}

void Pool::IdleCleanup() {
  const MonoTime now = ProcessClock().Mono();
  const MonoTime expiry = now - idleTimeout_;
  std::vector<SessionPtr> closing;
  {
    std::lock_guard lk(idleMu_);
    int64_t kept = 0;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->second->idleSince >= expiry) {
        ++kept;
        ++it;
      } else if (kept < minIdle_) {
        // With minIdle_ 2 and idle sessions 4 to 1, only 4 still fresh: 4 counts as kept, 3 is
        // kept and its idle time restarts, 2 and 1 are closed.
        it->second->idleSince = now;
        ++kept;
        ++it;
      } else {
        closing.push_back(std::move(it->second));
        it = idle_.erase(it);
      }
    }
  }
  // Runs after idleMu_ is released, because the die hook locks it too and std::mutex is not
  // recursive.
  for (auto& s : closing) (void)s->Close();
}

Result<void> Pool::Close() {
  closed_ = true;
  std::map<uint64_t, SessionPtr> all;
  {
    std::lock_guard lk(sessionsMu_);
    // Swapping the map out lets the sessions close without the lock; a die hook then finds nothing
    // in sessions_ but still removes its idle_ entry.
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) (void)s->Close();
  return {};
}

size_t Pool::IdleCount() const {
  std::lock_guard lk(idleMu_);
  return idle_.size();
}

size_t Pool::SessionCount() const {
  std::lock_guard lk(sessionsMu_);
  return sessions_.size();
}

std::vector<uint64_t> Pool::IdleSeqs() const {
  std::lock_guard lk(idleMu_);
  std::vector<uint64_t> out;
  for (const auto& [k, s] : idle_) out.push_back(s->seq);
  return out;
}

}  // namespace lunvo::transport::anytls::session
