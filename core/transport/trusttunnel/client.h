#pragma once
// The TrustTunnel client: every proxied TCP connection, and the one UDP multiplexing tunnel, is
// a CONNECT request with Basic proxy credentials on one long-lived HTTP/2-over-TLS (or HTTP/3)
// connection to the server. The request body carries our bytes, the response body the
// server's. Opening a tunnel costs one request and never waits for the network: Dial hands the
// connection out at once, the first read waits for the answer, and bytes written before it go
// out as the start of the request body.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"
#include "component/dialer/options.h"
#include "constant/adapter.h"
#include "transport/tls/tls.h"
#include "transport/trusttunnel/carrier.h"

namespace lunvo::transport::trusttunnel {

// The pseudo-hosts some requests name in place of a destination.
inline constexpr std::string_view kUdpHost = "_udp2";
inline constexpr std::string_view kCheckHost = "_check";
inline constexpr std::string_view kIcmpHost = "_icmp";
// User agents: TCP tunnels "windows orvane/<engine version>", the UDP tunnel and the check.
const std::string& TcpUserAgent();
inline constexpr std::string_view kUdpUserAgent = "windows _udp2";
inline constexpr std::string_view kCheckUserAgent = "windows";

// The "Proxy-Authorization" value: "Basic " and the standard base64 (padded) of "user:password".
std::string BasicAuth(std::string_view user, std::string_view password);

// Dial options of the outbound, asked at every QUIC dial.
using DialOptionsFunc = std::function<std::vector<component::dialer::Option>()>;

struct ClientOptions {
  constant::DialerPtr Dialer;  // TCP for HTTP/2, UDP sockets for HTTP/3
  DialOptionsFunc DialOptions;
  std::string Server;  // "host:port"
  std::string Username, Password;
  // Shared with the outbound: an empty ALPN list is filled in place ("h2", or "h3" with QUIC).
  std::shared_ptr<tls::TLSConfig> TLSConfig;
  bool QUIC = false;
  std::string QUICCongestionControl;
  int64_t QUICCwnd = 0;
  std::string QUICBBRProfile;
  bool HealthCheck = false;
  // Read by the pool only.
  int64_t MaxConnections = 0, MinStreams = 0, MaxStreams = 0;
  // How long the client waits without an answered tunnel before it checks the server, and how
  // long a check may take. Not an outbound option: 7 s; tests shorten it.
  std::chrono::milliseconds HealthCheckInterval{7000};
};

// The HTTP/3 carrier for opts (QUIC dial through the outbound's dialer and options, the
// congestion controller installed on every connection); fails with the TLS settings' error.
Result<CarrierPtr> NewH3CarrierFor(const ClientOptions& opts);

class Client : public std::enable_shared_from_this<Client> {
public:
  // ctx: the client's lifetime (the parent of every request's context). Fails with "require
  // alpn h2" / "require alpn h3" when the TLS ALPN list is set but lacks the protocol, or with
  // the TLS settings' own error.
  static Result<std::shared_ptr<Client>> New(Context ctx, ClientOptions opts);
  ~Client();

  // A tunnel to target ("host:port"), handed out at once; a failure to open it surfaces on its
  // first read (and on writes). ctx is not consulted: the tunnel lives under the client's.
  NetConnPtr Dial(Context ctx, std::string target);
  // The byte stream of the UDP multiplexing tunnel ("_udp2"); the datagram framing rides on it.
  NetConnPtr OpenUdpTunnel(Context ctx);
  // One "_check" request without a body, bounded by ctx: nothing for status 200, else "unexpected
  // status code: N" or the transport's error.
  Task<Result<void>> HealthCheck(Context ctx);
  // Closes the HTTP connection once idle, refuses later tunnels and ends the health check.
  // Tunnels already open run on to their own end.
  void Close();
  // Tunnels opened and not yet closed (failed ones count until closed): the client's load.
  int64_t Count() const { return count_->load(); }
  // The complete "Proxy-Authorization" value.
  const std::string& Auth() const { return auth_; }

private:
  Client() = default;
  NetConnPtr roundTrip(ConnectRequest req);
  void start();
  void rearmCheck();
  static Task<void> checkLoop(std::weak_ptr<Client> weak, Context stop);

  Context ctx_;
  std::string server_;
  std::string auth_;
  CarrierPtr carrier_;
  bool healthCheck_ = false;
  std::chrono::milliseconds checkInterval_{7000};
  std::shared_ptr<std::atomic<int64_t>> count_ = std::make_shared<std::atomic<int64_t>>(0);
  std::once_flag started_;
  // The health check: due at this steady-clock time, moved on by every answered tunnel and check.
  std::atomic<std::chrono::steady_clock::rep> checkDue_{0};
  Context checkCtx_;  // the check loop's lifetime: the client's context, ended early by Close
  Context::CancelFunc stopCheck_;
  std::atomic<bool> closed_{false};
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace lunvo::transport::trusttunnel
