#pragma once
// DNS over HTTPS (and plain "http"): each query travels as a GET with "?dns=" and the message
// in unpadded URL-safe Base64, with id 0 on the wire and the caller's id restored. One HTTP
// client per upstream is made on first use and replaced after a failure.
//
// HTTP/1.1 is spoken by the engine's HTTP client and HTTP/2 by libnghttp2, chosen by ALPN;
// over HTTP/2 concurrent queries share one connection as streams of their own. HTTP/3 runs on
// the engine's QUIC layer (component/h3): allowed alone it is used without more ado; allowed
// beside HTTP/2, each new client races a QUIC handshake against a TLS one and takes HTTP/3
// when QUIC wins or TLS fails. Queries over HTTP/3 may travel as 0-RTT data.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/async_lock.h"
#include "component/http/client.h"
#include "dns/client.h"
#include "dns/dialer.h"
#include "dns/h2.h"
#include "transport/quic/h3/transport.h"
#include "transport/quic/quic.h"

namespace lunvo::dns {

// The HTTP/3 transport of an upstream: once closed, every round trip fails with
// errors::NetClosed() ("use of closed network connection").
class Http3Transport final : public DohTransport {
public:
  explicit Http3Transport(transport::quic::h3::TransportOptions o) : base_(std::move(o)) {}
  Task<Result<component::http::Response>> Do(Context ctx, component::http::Request req) override;
  void CloseIdleConnections() override;
  void CloseConnections() override { (void)Close(); }
  Result<void> Close();
  int DialsForTest() const { return base_.DialsForTest(); }
  int EarlyRequestsForTest() const { return base_.EarlyRequestsForTest(); }

private:
  transport::quic::h3::Transport base_;
  std::atomic<bool> closed_{false};
};

class DnsOverHTTPS final : public DnsClient, public std::enable_shared_from_this<DnsOverHTTPS> {
public:
  DnsOverHTTPS(component::http::URL url, std::string user_info, std::vector<std::string> http_versions,
               tunnel::DNSDialerPtr dialer, std::string printed, bool skip_cert_verify);
  ~DnsOverHTTPS() override;

  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override;
  std::string Address() const override { return addr_; }
  // Drops the client: the next exchange makes a new one.
  void ResetConnection() override;
  // Closes the current client's connections and leaves it in place; gives the error of closing
  // an HTTP/3 transport.
  Result<void> Close();

  const std::vector<std::string>& HTTPVersions() const { return http_versions_; }
  int ClientsMadeForTest() const { return clients_made_.load(); }
  // Whether the current client spoke HTTP/2 on its last new connection.
  bool UsedH2ForTest();
  // Whether the current client is an HTTP/3 one.
  bool UsesH3ForTest();
  // Queries of the current client sent as 0-RTT data (-1: no HTTP/3 client).
  int EarlyRequestsForTest();
  // QUIC connections the current client dialled (-1: no HTTP/3 client).
  int H3DialsForTest();
  // Whether the QUIC configuration was renewed (after a rejected 0-RTT).
  int QUICConfigResetsForTest() const { return quic_resets_.load(); }
  // The QUIC configuration new connections get, and its renewal.
  transport::quic::Config QUICConfigForTest() { return getQUICConfig(); }
  void ResetQUICConfigForTest() { resetQUICConfig(); }

private:
  using ClientPtr = DohTransportPtr;
  Task<Result<std::pair<ClientPtr, bool>>> getClient(Context ctx);
  Task<Result<ClientPtr>> resetClient(Context ctx, Error err);
  Task<Result<ClientPtr>> createClient(Context ctx);
  Task<Result<ClientPtr>> createTransportH3(Context ctx, component::tls::Config tls);
  Task<Result<std::string>> probeH3(Context ctx, component::tls::Config tls);
  static Task<void> probeQUIC(std::shared_ptr<DnsOverHTTPS> self, Context ctx, std::string addr,
                              component::tls::Config tls, std::shared_ptr<Channel<std::pair<int, Result<void>>>> out);
  static Task<void> probeTLS(std::shared_ptr<DnsOverHTTPS> self, Context ctx, component::tls::Config tls,
                             std::shared_ptr<Channel<std::pair<int, Result<void>>>> out);
  Task<Result<NetConnPtr>> tlsDial(Context ctx, component::tls::Config tls);
  static Task<Result<transport::quic::ConnectionPtr>> dialFor(std::weak_ptr<DnsOverHTTPS> weak, Context ctx,
                                                              std::string addr, component::tls::Config tls);
  Task<Result<transport::quic::ConnectionPtr>> dialQuic(Context ctx, std::string addr, component::tls::Config tls,
                                                        transport::quic::Config cfg);
  transport::quic::Config getQUICConfig();
  void resetQUICConfig();
  void closeClient(const ClientPtr& c);
  Task<Result<MsgPtr>> exchangeHTTPS(Context ctx, ClientPtr client, const Msg& q);

  component::http::URL url_;
  std::string authorization_;  // "Basic ..." from the URL's user information, or empty
  std::vector<std::string> http_versions_;
  tunnel::DNSDialerPtr dialer_;
  std::string addr_;
  bool skip_cert_verify_;
  std::mutex client_mu_;
  ClientPtr client_;  // guarded by client_mu_
  // Held while a client is made or replaced: exchanges that found none wait
  // for the one being made instead of each probing.
  AsyncMutex creating_;
  std::mutex quic_config_guard_;
  transport::quic::Config quic_config_;  // guarded by quic_config_guard_; replaced, never edited
  std::atomic<int> clients_made_{0};
  std::atomic<int> quic_resets_{0};
};

// url: the nameserver URL; "h3" = "true" in params allows HTTP/3 alone, prefer_h3 adds it.
Result<std::shared_ptr<DnsOverHTTPS>> NewDoHClient(std::string_view url, component::resolver::ResolverPtr r,
                                                   bool prefer_h3, const std::map<std::string, std::string>& params,
                                                   constant::ProxyAdapterPtr proxy_adapter, std::string proxy_name);

// The URL text with the password of its user information masked.
std::string RedactURL(std::string_view url);
// RFC 4648 URL-safe alphabet without padding.
std::string Base64URL(std::span<const uint8_t> data);

}  // namespace lunvo::dns
