/*
 * Sends each DNS query over a TLS connection taken from a small pool, or dialed when the pool is
 * empty or reuse is off. ExchangeContext starts the work on a coroutine of its own and waits for
 * its channel or the context, so a caller can leave while the exchange finishes. A connection
 * belongs to one exchange at a time: it is out of the pool while in use and returns only after a
 * success.
 */
#include "dns/dot.h"

#include <fmt/format.h>

#include "component/ca/config.h"
#include "component/http/tls_conn.h"
#include "dns/exchange.h"

namespace lunvo::dns {

namespace {
// Only the exact text "true" counts; a missing key, "TRUE" or "1" gives false.
bool isTrue(const Params& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->second == "true";
}
}  // namespace

DnsOverTLS::DnsOverTLS(std::string host, std::string port, tunnel::DNSDialerPtr dialer, bool skip_cert_verify,
                       bool disable_reuse)
    : port_(std::move(port)),
      host_(std::move(host)),
      dialer_(std::move(dialer)),
      skip_cert_verify_(skip_cert_verify),
      disable_reuse_(disable_reuse) {}

// A running exchange holds a shared pointer to this object, so none is left here and the pool has
// only idle connections.
DnsOverTLS::~DnsOverTLS() {
  std::lock_guard lk(access_);
  for (auto& c : connections_) (void)c->Close();
}

Result<std::shared_ptr<DnsOverTLS>> NewDoTClient(std::string_view addr, component::resolver::ResolverPtr r,
                                                 const Params& params, constant::ProxyAdapterPtr proxy_adapter,
                                                 std::string proxy_name) {
  auto hp = SplitNameserver(addr);
  if (!hp) return std::unexpected(hp.error());
  return std::make_shared<DnsOverTLS>(hp->host, hp->port,
                                      newDNSDialer(std::move(r), std::move(proxy_adapter), std::move(proxy_name)),
                                      isTrue(params, "skip-cert-verify"), isTrue(params, "disable-reuse"));
}

std::string DnsOverTLS::Address() const { return fmt::format("tls://{}", JoinHostPort(host_, port_)); }

size_t DnsOverTLS::PoolSizeForTest() {
  std::lock_guard lk(access_);
  return connections_.size();
}

void DnsOverTLS::closeLater(ConnPtr c) {
  // A TLS close sends its closing message: never under the pool's lock, never in the caller.
  asio::post(c->GetExecutor(), [c] { (void)c->Close(); });
}

// With reuse off nothing enters the pool. Connections in use are not in it either, so a reset does
// not interrupt their exchanges.
void DnsOverTLS::ResetConnection() {
  if (disable_reuse_) return;
  std::deque<ConnPtr> old;
  {
    std::lock_guard lk(access_);
    old.swap(connections_);
  }
  for (auto& c : old) closeLater(std::move(c));
}

Task<Result<DnsOverTLS::ConnPtr>> DnsOverTLS::dial(Context ctx) {
  // Counts attempts, including those that fail.
  ++dials_;
  auto raw = co_await dialer_->DialContext(ctx, "tcp", JoinHostPort(host_, port_));
  if (!raw) co_return std::unexpected(raw.error());
  component::tls::Config base;
  // The configured host name, not the address dialed, is what the certificate is checked against.
  base.ServerName = host_;
  base.InsecureSkipVerify = skip_cert_verify_;
  component::ca::Option opt;
  opt.TLSConfig = base;
  auto cfg = component::ca::GetTLSConfig(opt);
  if (!cfg) {
    (void)(*raw)->Close();
    co_return std::unexpected(cfg.error());
  }
  auto hs = component::http::ClientHandshake(std::move(*raw), std::move(*cfg));
  auto tls = co_await WithContext(ctx, std::move(hs));
  if (!tls) co_return std::unexpected(tls.error());
  co_return ConnPtr(std::move(*tls));
}

Task<Result<MsgPtr>> DnsOverTLS::ExchangeContext(Context ctx, MsgPtr query) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  // Room for one result lets run deliver without waiting, even when the caller has already left.
  auto out = std::make_shared<Channel<Result<MsgPtr>>>(ex, 1);
  // The query is shared with run, which may still read it after this call has ended with the
  // context's error.
  asio::co_spawn(ex, run(shared_from_this(), ctx, query, out), logOnError);
  auto wait = ReceiveOne<Result<MsgPtr>>(out);
  auto got = co_await WithContext(ctx, std::move(wait));
  if (!got) co_return std::unexpected(got.error());
  co_return std::move(*got);
}

Task<void> DnsOverTLS::run(std::shared_ptr<DnsOverTLS> self, Context ctx, MsgPtr query,
                           std::shared_ptr<Channel<Result<MsgPtr>>> out) {
  // Each repeat has used up one pooled connection: with two stale ones, two passes fail and the
  // third dials, provided no other exchange refills the pool.
  for (;;) {
    if (auto e = ctx.Err()) {
      out->try_send(error_code{}, std::unexpected(e));
      co_return;
    }
    ConnPtr conn;
    bool pooled = false;
    if (!self->disable_reuse_) {
      std::lock_guard lk(self->access_);
      if (!self->connections_.empty()) {
        // Takes the most recently used connection, the one least likely to have been closed for
        // idleness; eviction below takes the oldest from the front.
        conn = std::move(self->connections_.back());
        self->connections_.pop_back();
        pooled = true;
      }
    }
    if (!conn) {
      auto d = co_await self->dial(ctx);
      if (!d) {
        out->try_send(error_code{}, std::unexpected(d.error()));
        co_return;
      }
      conn = std::move(*d);
    }
    // Takes no context, so an exchange already begun runs on after the caller has given up.
    auto r = co_await ExchangeStream(*conn, *query);
    if (r) {
      if (self->disable_reuse_) {
        (void)conn->Close();
      } else {
        // Declared outside the lock's scope so that the close is arranged after access_ is
        // released.
        ConnPtr evicted;
        {
          std::lock_guard lk(self->access_);
          if (self->connections_.size() >= kPoolSize) {
            evicted = std::move(self->connections_.front());
            self->connections_.pop_front();
          }
          self->connections_.push_back(std::move(conn));
        }
        if (evicted) self->closeLater(std::move(evicted));
      }
      // Sent after the connection is back in the pool, so the caller's next query can find it
      // there.
      out->try_send(error_code{}, std::move(r));
      co_return;
    }
    (void)conn->Close();
    // A pooled connection the server closed meanwhile: try the next one, silently.
    if (pooled) continue;
    // A failure on a newly dialed connection is not retried; the caller gets the error.
    out->try_send(error_code{}, std::move(r));
    co_return;
  }
}

}  // namespace lunvo::dns
