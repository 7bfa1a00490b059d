#pragma once
// The pool of TUIC clients behind one outbound: TCP streams and UDP associations each have an
// ordered list of clients (newest first) and never share one. A request goes to the client with
// the fewest counted streams; a client at its limit gets one more try on a new client; clients
// holding nothing and not picked for more than 30 minutes are closed on a later pick.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "transport/tuic/client/client.h"

namespace lunvo::transport::tuic::client {

class PoolClient {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  PoolClient(std::shared_ptr<const ClientOption> opt, DialFunc dial, Clock now = {});

  Task<Result<NetConnPtr>> DialContext(Context ctx, const constant::Metadata& m);
  Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx);

  // For inspection: the clients of a kind, newest first.
  std::vector<ClientPtr> Clients(bool udp) const;

  static constexpr std::chrono::minutes kIdle{30};

private:
  ClientPtr getClient(bool udp);
  ClientPtr newClient(bool udp);
  std::shared_ptr<const ClientOption> opt_;
  DialFunc dial_;
  Clock now_;
  mutable std::mutex mu_[2];
  std::list<ClientPtr> clients_[2];
};

}  // namespace lunvo::transport::tuic::client
