#pragma once
// The transports of DNS over HTTPS: the engine's HTTP/1.1 client, and HTTP/2 on libnghttp2
// over TLS connections that negotiated "h2" (falling back to HTTP/1.1 when the server picks
// it). An HTTP/2 connection carries one request at a time; up to two stay idle for reuse.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/http/client.h"

namespace lunvo::dns {

class DohTransport {
public:
  virtual ~DohTransport() = default;
  virtual Task<Result<component::http::Response>> Do(Context ctx, component::http::Request req) = 0;
  virtual void CloseIdleConnections() = 0;
};
using DohTransportPtr = std::shared_ptr<DohTransport>;

class H1Transport final : public DohTransport {
public:
  explicit H1Transport(component::http::ClientOptions o) : client_(std::move(o)) {}
  Task<Result<component::http::Response>> Do(Context ctx, component::http::Request req) override {
    co_return co_await client_.Do(std::move(ctx), std::move(req));
  }
  void CloseIdleConnections() override { client_.CloseIdleConnections(); }

private:
  component::http::Client client_;
};

class H2Conn;

class H2Transport final : public DohTransport, public std::enable_shared_from_this<H2Transport> {
public:
  // tls: the completed TLS settings with the ALPN list; h1: the settings for the HTTP/1.1
  // client used when a server does not pick "h2" (absent: such a server is an error).
  H2Transport(component::http::DialFunc dial, component::tls::Config tls,
              std::optional<component::http::ClientOptions> h1);
  ~H2Transport() override;
  Task<Result<component::http::Response>> Do(Context ctx, component::http::Request req) override;
  void CloseIdleConnections() override;
  // Whether the last connection negotiated HTTP/2.
  bool UsedH2ForTest() const { return used_h2_.load(); }

private:
  std::shared_ptr<H2Conn> takeIdle();
  void putIdle(std::shared_ptr<H2Conn> c);

  component::http::DialFunc dial_;
  component::tls::Config tls_;
  std::optional<component::http::ClientOptions> h1_options_;
  std::mutex mu_;
  std::deque<std::shared_ptr<H2Conn>> idle_;  // guarded by mu_
  std::shared_ptr<H1Transport> h1_;           // guarded by mu_; made when a server refuses h2
  std::atomic<bool> used_h2_{false};
};

}  // namespace lunvo::dns
