#pragma once
// DNS over TLS: stream framing inside TLS to the server's port, with a pool of at most 8 idle
// connections (newest taken first) so consecutive questions skip the handshake.

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "dns/client.h"
#include "dns/dialer.h"

namespace lunvo::dns {

using Params = std::map<std::string, std::string>;

class DnsOverTLS final : public DnsClient, public std::enable_shared_from_this<DnsOverTLS> {
public:
  static constexpr size_t kPoolSize = 8;
  DnsOverTLS(std::string host, std::string port, tunnel::DNSDialerPtr dialer, bool skip_cert_verify,
             bool disable_reuse);
  ~DnsOverTLS() override;

  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override;
  std::string Address() const override;
  // Closes every pooled connection.
  void ResetConnection() override;

  size_t PoolSizeForTest();
  int DialsForTest() const { return dials_.load(); }

private:
  using ConnPtr = std::shared_ptr<NetConn>;
  static Task<void> run(std::shared_ptr<DnsOverTLS> self, Context ctx, MsgPtr query,
                        std::shared_ptr<Channel<Result<MsgPtr>>> out);
  Task<Result<ConnPtr>> dial(Context ctx);
  void closeLater(ConnPtr c);

  std::string port_, host_;
  tunnel::DNSDialerPtr dialer_;
  bool skip_cert_verify_;
  bool disable_reuse_;
  std::mutex access_;
  std::deque<ConnPtr> connections_;  // guarded by access_; oldest at the front
  std::atomic<int> dials_{0};
};

// addr: "host:port"; "skip-cert-verify" and "disable-reuse" are read from params.
Result<std::shared_ptr<DnsOverTLS>> NewDoTClient(std::string_view addr, component::resolver::ResolverPtr r,
                                                 const Params& params, constant::ProxyAdapterPtr proxy_adapter,
                                                 std::string proxy_name);

}  // namespace lunvo::dns
