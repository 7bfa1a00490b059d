#pragma once
// The pool of TrustTunnel clients behind one outbound: each client keeps its own HTTP connection
// to the same server, and new tunnels are spread over them by how many tunnels each carries.
// Clients are only added (one when the pool is made, more as the load asks) and all removed
// together by Close, after which the next tunnel starts a new first client. A client whose
// HTTP connection failed stays: its transport dials again for its next tunnel.
//
// However the limits are configured, the pool never holds more than kMaxPoolClients clients:
// limits that bound nothing (no connection limit and no per-client stream limit) would
// otherwise open one HTTP connection per concurrent tunnel.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base/async.h"
#include "common/base/error.h"
#include "common/base/netconn.h"
#include "transport/trusttunnel/client.h"
#include "transport/trusttunnel/packet_conn.h"

namespace lunvo::transport::trusttunnel {

inline constexpr size_t kMaxPoolClients = 64;
// What all three limits at zero stand for.
inline constexpr int64_t kDefaultMaxConnections = 8;
inline constexpr int64_t kDefaultMinStreams = 5;

struct PoolLimits {
  int64_t MaxConnections = 0;  // most clients (0 or less: none, beyond kMaxPoolClients)
  int64_t MinStreams = 0;      // tunnels a client carries before another is opened
  int64_t MaxStreams = 0;      // tunnels per client when MaxConnections is 0 or less
  friend bool operator==(const PoolLimits&, const PoolLimits&) = default;
};

// The limits a pool works with: all three zero give 8 connections and 5 minimum streams;
// otherwise the three as given (negative ones included).
PoolLimits EffectivePoolLimits(int64_t maxConnections, int64_t minStreams, int64_t maxStreams);

// The client a new tunnel goes to, from the loads of the clients in order of creation: the index
// of the one to use, or nothing when a new client is to be made. The least-loaded client (the
// earliest on ties) is used when it carries nothing, when the pool holds kMaxPoolClients, or as
// the limits say.
std::optional<size_t> PickClient(std::span<const int64_t> loads, const PoolLimits& limits);

// The pool over any client kind C that offers
//   int64_t Count() const                         its load
//   NetConnPtr Dial(Context, std::string)         a tunnel to "host:port", handed out at once
//   NetConnPtr OpenUdpTunnel(Context)             the byte stream of the UDP tunnel
//   Close()                                       (its result, if any, is collected)
template <class C>
class ClientPool {
public:
  using ClientPtr = std::shared_ptr<C>;
  // Makes one client; does no network work.
  using Factory = std::function<Result<ClientPtr>()>;

  // Makes the first client at once; its error is returned and no pool is made.
  static Result<std::unique_ptr<ClientPool>> New(PoolLimits limits, Factory make) {
    auto first = make();
    if (!first) return Fail(first.error());
    auto p = std::unique_ptr<ClientPool>(new ClientPool(limits, std::move(make)));
    p->clients_.push_back(std::move(*first));
    return p;
  }

  // The client for the next tunnel (a new one when the limits ask for it; its making's error
  // then, with the pool unchanged).
  Result<ClientPtr> Pick() {
    std::lock_guard lk(mu_);
    std::vector<int64_t> loads;
    loads.reserve(clients_.size());
    for (const auto& c : clients_) loads.push_back(c->Count());
    if (auto i = PickClient(loads, limits_)) return clients_[*i];
    auto c = make_();
    if (!c) return Fail(c.error());
    clients_.push_back(*c);
    return std::move(*c);
  }

  // A tunnel on the picked client; fails only when a new client was needed and its making
  // failed (the tunnel's own failures surface on its first read).
  Result<NetConnPtr> Dial(Context ctx, std::string target) {
    auto c = Pick();
    if (!c) return Fail(c.error());
    return (*c)->Dial(std::move(ctx), std::move(target));
  }

  // The UDP tunnel on the picked client, as its packet connection.
  Result<NetPacketConnPtr> ListenPacket(Context ctx) {
    auto c = Pick();
    if (!c) return Fail(c.error());
    return NetPacketConnPtr(std::make_unique<ClientPacketConn>((*c)->OpenUdpTunnel(std::move(ctx))));
  }

  // Closes every client in order and empties the pool; the pool stays usable. Tunnels already
  // open end with their own streams.
  Result<void> Close() {
    std::vector<ClientPtr> gone;
    {
      std::lock_guard lk(mu_);
      gone.swap(clients_);
    }
    std::vector<Error> errs;
    for (const auto& c : gone) {
      if constexpr (std::is_void_v<decltype(c->Close())>) {
        c->Close();
      } else if (auto r = c->Close(); !r) {
        errs.push_back(r.error());
      }
    }
    if (errs.empty()) return {};
    return Fail(Error::Join(errs));
  }

  // For inspection: the clients in order of creation.
  std::vector<ClientPtr> Clients() const {
    std::lock_guard lk(mu_);
    return clients_;
  }
  const PoolLimits& Limits() const { return limits_; }

private:
  ClientPool(PoolLimits limits, Factory make) : limits_(limits), make_(std::move(make)) {}

  const PoolLimits limits_;
  const Factory make_;
  mutable std::mutex mu_;  // guards clients_ and every pick
  std::vector<ClientPtr> clients_;
};

// The pool the outbound holds: clients made from opts under ctx (their lifetime), with the
// limits of opts.
using PoolClient = ClientPool<Client>;
Result<std::unique_ptr<PoolClient>> NewPoolClient(Context ctx, ClientOptions opts);

}  // namespace lunvo::transport::trusttunnel
