#pragma once
// The transports of DNS over HTTPS: the engine's HTTP/1.1 client, and HTTP/2 on libnghttp2
// over TLS connections that negotiated "h2" (falling back to HTTP/1.1 when the server picks
// it). Over HTTP/2 every query is a stream of its own, multiplexed on one connection; a second
// connection is opened only when the first has no room under the server's stream limit.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "component/h2/session.h"
#include "component/http/client.h"

namespace lunvo::dns {

class DohTransport {
public:
  virtual ~DohTransport() = default;
  virtual Task<Result<component::http::Response>> Do(Context ctx, component::http::Request req) = 0;
  virtual void CloseIdleConnections() = 0;
  // Ends every connection, busy or not: the transport is being replaced.
  virtual void CloseConnections() { CloseIdleConnections(); }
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

struct H2Options {
  // A connection on which nothing arrived for this long is sent a PING...
  std::chrono::steady_clock::duration read_idle_timeout = std::chrono::seconds(30);
  // ...and closed when nothing arrives for this long after it.
  std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(15);
  // A connection without a stream for this long is closed.
  std::chrono::steady_clock::duration idle_conn_timeout = std::chrono::seconds(300);
  size_t max_conns = 2;
};

class H2Transport final : public DohTransport, public std::enable_shared_from_this<H2Transport> {
public:
  // tls: the completed TLS settings with the ALPN list; h1: the settings for the HTTP/1.1
  // client used when a server does not pick "h2" (absent: such a server is an error).
  H2Transport(component::http::DialFunc dial, component::tls::Config tls,
              std::optional<component::http::ClientOptions> h1, H2Options options = {});
  ~H2Transport() override;
  Task<Result<component::http::Response>> Do(Context ctx, component::http::Request req) override;
  void CloseIdleConnections() override;
  void CloseConnections() override;
  // Whether a connection negotiated HTTP/2.
  bool UsedH2ForTest() const { return used_h2_.load(); }
  // HTTP/2 connections held now.
  size_t ConnectionsForTest();

  struct Conn;
  struct PendingDial;

private:
  // A connection with room for one more stream (its count already taken), or the dial that
  // may give one; an error when dialling failed.
  struct Pick {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<PendingDial> wait;
  };
  Pick pick();
  void release(const std::shared_ptr<Conn>& c);
  void forget(const std::shared_ptr<Conn>& c);
  static Task<void> dialTask(std::shared_ptr<H2Transport> self, std::shared_ptr<PendingDial> pending,
                             component::http::URL url);
  static Task<void> healthTask(std::weak_ptr<H2Transport> self, std::shared_ptr<Conn> c, H2Options o);

  component::http::DialFunc dial_;
  component::tls::Config tls_;
  std::optional<component::http::ClientOptions> h1_options_;
  H2Options options_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  std::shared_ptr<PendingDial> dialing_;      // guarded by mu_
  std::shared_ptr<H1Transport> h1_;           // guarded by mu_; made when a server refuses h2
  std::atomic<bool> used_h2_{false};
};

}  // namespace lunvo::dns
