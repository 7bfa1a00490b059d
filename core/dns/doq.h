#pragma once
// DNS over QUIC: one QUIC connection per upstream (ALPN "doq"), opened on first use and shared by
// every query, each query on a stream of its own with the 2-byte length framing and id 0 on the
// wire. A connection that died under an exchange is replaced and the query retried.

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "common/base/async_lock.h"
#include "dns/client.h"
#include "dns/dialer.h"
#include "transport/quic/quic.h"

namespace lunvo::dns {

using Params = std::map<std::string, std::string>;

// Whether err (or an error it wraps) tells of a connection that ended without fault and may be
// replaced by a fresh one: a clean close (ours or the peer's), an idle time-out, a stateless
// reset. False for no error.
bool isQUICRetryError(const Error& err);

class DnsOverQUIC final : public DnsClient, public std::enable_shared_from_this<DnsOverQUIC> {
public:
  DnsOverQUIC(std::string addr, tunnel::DNSDialerPtr dialer, bool skip_cert_verify);
  ~DnsOverQUIC() override;

  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override;
  std::string Address() const override { return addr_; }
  // Closes the shared connection with code 0; the next query opens a new one.
  void ResetConnection() override;
  // Closes the shared connection (code 0) and leaves it in place.
  Result<void> Close();

  int DialsForTest() const { return dials_.load(); }

private:
  Task<Result<MsgPtr>> exchange(Context ctx, MsgPtr query);
  Task<Result<MsgPtr>> exchangeQUIC(Context ctx, dns::Msg& query);
  Task<Result<transport::quic::ConnectionPtr>> getConnection(Context ctx, bool useCached);
  Task<Result<std::unique_ptr<transport::quic::Stream>>> openStream(Context ctx, transport::quic::ConnectionPtr conn);
  Task<Result<transport::quic::ConnectionPtr>> openConnection(Context ctx);
  Task<Result<MsgPtr>> readMsg(Context ctx, transport::quic::Stream& stream);
  void closeConnWithError(const Error* err);
  bool hasConnection();
  transport::quic::Config getQUICConfig();

  std::mutex quicConfigGuard_;
  transport::quic::Config quicConfig_;  // guarded by quicConfigGuard_; replaced, never edited
  std::mutex connMu_;
  transport::quic::ConnectionPtr conn_;  // guarded by connMu_
  // Held while a connection is being opened, so exchanges that found none
  // wait for each other's opening instead of each making a handshake.
  AsyncMutex opening_;
  std::string addr_;
  tunnel::DNSDialerPtr dialer_;
  bool skip_cert_verify_;
  std::atomic<int> dials_{0};
};

// addr: "host:port"; "skip-cert-verify" (exactly "true") is read from params.
Result<std::shared_ptr<DnsOverQUIC>> NewDoQClient(std::string_view addr, component::resolver::ResolverPtr r,
                                                  const Params& params, constant::ProxyAdapterPtr proxy_adapter,
                                                  std::string proxy_name);

}  // namespace lunvo::dns
