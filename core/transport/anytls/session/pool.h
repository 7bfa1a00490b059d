#pragma once
// The client's session pool: every new proxied connection becomes a stream on the newest idle
// session, or on a new session when none is idle; when the stream closes its session goes back
// to the idle list. A periodic pass closes sessions idle for longer than the idle timeout,
// keeping the newest minIdle of them (whose idle time then starts again). Idle times come
// from the process clock (common/base/clock.h), so tests move time by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "transport/anytls/session/session.h"

namespace lunvo::transport::anytls::session {

// A new connection to the server with the preamble written.
using DialOutFunc = std::function<Task<Result<NetConnPtr>>(Context ctx)>;

struct PoolOptions {
  DialOutFunc dial;
  padding::HolderPtr padding;
  // 5 seconds or less (0 included) become 30 seconds.
  std::chrono::steady_clock::duration checkInterval{};
  std::chrono::steady_clock::duration idleTimeout{};
  int64_t minIdleSession = 0;
  std::string clientName;  // the settings' "client" entry
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
  struct PrivateTag {};
  Pool(PrivateTag, PoolOptions o);
  // Starts the periodic cleanup.
  static std::shared_ptr<Pool> New(PoolOptions o);

  // A stream on an idle or a new session. "failed to create session: %w" when the dial fails,
  // "failed to create stream: %w" when the session cannot open one (it is closed then); the
  // closed-pipe error once the pool is closed.
  Task<Result<StreamPtr>> CreateStream(Context ctx);
  // Closes every session; later CreateStream calls fail.
  Result<void> Close();

  // One cleanup pass (the periodic task runs it every check interval).
  void IdleCleanup();

  std::chrono::steady_clock::duration CheckInterval() const { return checkInterval_; }
  std::chrono::steady_clock::duration IdleTimeout() const { return idleTimeout_; }
  size_t IdleCount() const;
  size_t SessionCount() const;
  // Sequence numbers of the idle sessions, newest first.
  std::vector<uint64_t> IdleSeqs() const;

private:
  static Task<void> cleanupLoop(std::weak_ptr<Pool> weak, std::chrono::steady_clock::duration every);
  Task<Result<SessionPtr>> createSession(Context ctx);
  static uint64_t idleKey(uint64_t seq) { return UINT64_MAX - seq; }

  DialOutFunc dial_;
  padding::HolderPtr padding_;
  std::chrono::steady_clock::duration checkInterval_, idleTimeout_;
  int64_t minIdle_;
  std::string clientName_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> sessionCounter_{0};

  mutable std::mutex idleMu_;
  // Ascending keys are descending sequence numbers: the first entry is the newest session.
  std::map<uint64_t, SessionPtr> idle_;  // guarded by idleMu_ (and every session's idleSince)
  mutable std::mutex sessionsMu_;
  std::map<uint64_t, SessionPtr> sessions_;  // guarded by sessionsMu_
};
using PoolPtr = std::shared_ptr<Pool>;

}  // namespace lunvo::transport::anytls::session
