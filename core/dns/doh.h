#pragma once
// DNS over HTTPS (and plain "http"): each query travels as a GET with "?dns=" and the message
// in unpadded URL-safe Base64, with id 0 on the wire and the caller's id restored. One HTTP
// client per upstream is made on first use and replaced after a failure.
//
// HTTP/1.1 is spoken by the engine's HTTP client and HTTP/2 by libnghttp2, chosen by ALPN;
// over HTTP/2 concurrent queries share one connection as streams of their own.
// HTTP/3 is not in this build: "h3" is read and kept, and an upstream that allows only HTTP/3
// fails with the transport error.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "component/http/client.h"
#include "dns/h2.h"
#include "dns/client.h"
#include "dns/dialer.h"

namespace lunvo::dns {

class DnsOverHTTPS final : public DnsClient {
public:
  DnsOverHTTPS(component::http::URL url, std::string user_info, std::vector<std::string> http_versions,
               tunnel::DNSDialerPtr dialer, std::string printed, bool skip_cert_verify);
  ~DnsOverHTTPS() override;

  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override;
  std::string Address() const override { return addr_; }
  // Drops the client: the next exchange makes a new one.
  void ResetConnection() override;

  const std::vector<std::string>& HTTPVersions() const { return http_versions_; }
  int ClientsMadeForTest() const { return clients_made_.load(); }
  // Whether the current client spoke HTTP/2 on its last new connection.
  bool UsedH2ForTest();

private:
  using ClientPtr = DohTransportPtr;
  Result<std::pair<ClientPtr, bool>> getClient();
  Result<ClientPtr> resetClient(const Error& err);
  Result<ClientPtr> createClient();
  Task<Result<MsgPtr>> exchangeHTTPS(Context ctx, ClientPtr client, const Msg& q);

  component::http::URL url_;
  std::string authorization_;  // "Basic ..." from the URL's user information, or empty
  std::vector<std::string> http_versions_;
  tunnel::DNSDialerPtr dialer_;
  std::string addr_;
  bool skip_cert_verify_;
  std::mutex client_mu_;
  ClientPtr client_;  // guarded by client_mu_
  std::atomic<int> clients_made_{0};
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
