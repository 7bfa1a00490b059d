#pragma once
// The multiplexing client: streams and UDP sessions to any destination over a few carriers to
// the multiplex service, each carrier one session of the chosen protocol.
//
// Pooling: a new stream goes to the live session with the fewest streams that can still take
// one. That session is used when it has no stream yet; with max-connections set, when that
// many sessions exist or it has fewer than min-streams; else with max-streams set, when it has
// fewer than max-streams; else when it has fewer than min-streams (8 unless max-streams or
// max-connections is given). Otherwise a new carrier is dialled.
//
// A stream's request goes with its first write (or before its first read); its status is read
// before the first bytes it gives. Getting a stream (a carrier dial, the session set-up and the
// Brutal exchange included) is bounded by the stream time-out.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/addr.h"
#include "common/base/netconn.h"
#include "transport/mux/protocol.h"
#include "transport/mux/session.h"

namespace lunvo::transport::mux {

struct BrutalOptions {
  bool Enabled = false;
  uint64_t SendBPS = 0;     // bytes per second
  uint64_t ReceiveBPS = 0;  // bytes per second
};

// Dials one carrier to the multiplex service (kDestination:kDestinationPort through a proxy).
using CarrierDialer = std::function<Task<Result<NetConnPtr>>(Context ctx)>;

struct ClientOptions {
  CarrierDialer Dialer;
  std::string Protocol;
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
  bool Padding = false;
  std::chrono::steady_clock::duration StreamTimeout{};  // zero: unbounded
  BrutalOptions Brutal;
};

// Whether the least loaded session (numStreams streams, of sessions live) takes a new stream.
bool ReuseSession(size_t sessions, size_t numStreams, int64_t maxConnections, int64_t minStreams, int64_t maxStreams);

class Client : public std::enable_shared_from_this<Client> {
public:
  // "unknown protocol: <name>" for a protocol other than smux, yamux, h2mux or "".
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();

  // A stream to destination (a name or an IP with its port).
  Task<Result<NetConnPtr>> DialContext(Context ctx, Addr destination);
  // A UDP session whose datagrams carry their own addresses; destination names it.
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, Addr destination);
  // Closes every session; later dials open new ones.
  void Reset();

  size_t NumSessions() const;
  const ClientOptions& Options() const { return opt_; }

  Client(ClientOptions opt, mux::Protocol protocol);

private:
  Task<Result<NetConnPtr>> openStream(Context ctx);
  Task<Result<NetConnPtr>> openStreamBounded(Context ctx);
  Task<Result<SessionPtr>> newSession(Context ctx);
  Task<Result<void>> brutalExchange(Session& session, NetConn& carrier);
  // The session a new stream goes to, or none when a new one must be made.
  SessionPtr pick();

  ClientOptions opt_;
  mux::Protocol protocol_;
  mutable std::mutex mu_;
  std::vector<SessionPtr> sessions_;  // guarded by mu_
  Signal dialing_;                    // one-slot: one new session at a time
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace lunvo::transport::mux
