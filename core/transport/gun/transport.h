#pragma once
// The client side of the gRPC tunnel: a Transport is one HTTP/2 connection (dialled when a
// stream needs it, redialled after a loss) on which every Dial opens one more tunnel stream; a
// Client keeps a pool of transports and places each new stream by three limits.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/async_lock.h"
#include "common/base/netconn.h"
#include "component/h2/session.h"
#include "transport/gun/gun_conn.h"
#include "transport/tls/tls.h"

namespace lunvo::transport::gun {

struct Config {
  std::string ServiceName;  // default "GunService"
  std::string UserAgent;    // empty: the default agent
  std::string Host;         // the request authority
  int PingInterval = 0;     // seconds without a frame before a keep-alive ping; 0: none
};

// "/name/Tun", or the name itself when it begins with "/".
std::string ServicePath(std::string_view service_name);
// The agent a widely used gRPC client library sends in its version 1.36.0.
inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";

// Dials the server (network and address are not used: the function knows its server).
using DialFn = std::function<Task<Result<NetConnPtr>>(Context ctx, std::string network, std::string address)>;

class Transport : public std::enable_shared_from_this<Transport> {
public:
  static std::shared_ptr<Transport> New(DialFn dial, std::optional<tls::TLSConfig> tls, Config cfg,
                                        asio::any_io_executor ex);
  ~Transport();
  // One more tunnel stream; never fails: dial, TLS and request failures show on the stream.
  NetConnPtr Dial();
  // Ends every stream and the connection; later Dials fail on their streams.
  Result<void> Close();
  int64_t Count() const { return count_.load(); }
  // How long the answer to a keep-alive ping may take before the connection counts as lost
  // and is closed (15 s, the HTTP/2 client's usual default).
  void SetPingTimeout(std::chrono::milliseconds t) { ping_timeout_ms_.store(t.count()); }
  // The HTTP/2 connection, dialled (with TLS when configured) when none can start a new call
  // now: none is alive, the server drains it (GOAWAY), or it carries as many calls as the
  // server takes at once. The connection it replaces keeps the calls it still carries.
  Task<Result<std::shared_ptr<component::h2::Session>>> Connection();

private:
  Transport() = default;
  static Task<void> pinger(std::weak_ptr<Transport> self);

  DialFn dial_;
  std::optional<tls::TLSConfig> tls_;
  Config cfg_;
  asio::any_io_executor ex_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> ping_timeout_ms_{15000};
  std::mutex mu_;
  std::shared_ptr<component::h2::Session> session_;  // guarded by mu_
  // Connections replaced while they still carried calls; guarded by mu_.
  std::vector<std::shared_ptr<component::h2::Session>> retired_;
  bool closed_ = false;                              // guarded by mu_
  std::unique_ptr<AsyncMutex> dial_mu_;  // one dial at a time
};
using TransportPtr = std::shared_ptr<Transport>;

class Client {
public:
  using Maker = std::function<TransportPtr()>;
  // Limits of 0 or less are not set.
  Client(Maker maker, int max_connections, int min_streams, int max_streams);
  ~Client();
  NetConnPtr Dial();
  // Closes every transport (joined errors); a later Dial starts a new pool.
  Result<void> Close();
  size_t Transports() const;

private:
  Maker maker_;
  int max_connections_, min_streams_, max_streams_;
  mutable std::mutex mu_;
  std::vector<TransportPtr> transports_;  // guarded by mu_, in creation order
};

// Picks the index of the transport a new stream goes to, or -1 for a new transport, from the
// open-stream counts of the pool in creation order.
int ChooseTransport(const std::vector<int64_t>& counts, int max_connections, int min_streams, int max_streams);

}  // namespace lunvo::transport::gun
