#include "dns/doq.h"

#include <algorithm>

#include <cstring>

#include <fmt/format.h>

#include "common/pool/alloc.h"
#include "component/ca/config.h"
#include "dns/exchange.h"
#include "log/log.h"
#include "transport/quic/dial_quic.h"

namespace lunvo::dns {

namespace quic = transport::quic;

namespace {
constexpr uint64_t kNoError = 0;
constexpr uint64_t kInternalError = 1;
constexpr int kMaxRetries = 2;
// What one exchange may take, retries included.
constexpr auto kExchangeLimit = std::chrono::seconds(5);
// Address-validation tokens kept: the one server of this upstream, and a few of its tokens.
constexpr size_t kTokenOrigins = 1;
constexpr size_t kTokensPerOrigin = 10;

quic::Config newQUICConfig() {
  quic::Config c;
  c.KeepAlivePeriod = std::chrono::seconds(20);
  // A token of an earlier connection spares a server that validates addresses its Retry.
  c.Tokens = std::make_shared<quic::TokenStore>(kTokenOrigins, kTokensPerOrigin);
  // Session tickets of this upstream alone (a fresh store when the configuration is renewed).
  c.Sessions = std::make_shared<quic::SessionCache>();
  return c;
}

}  // namespace

bool isQUICRetryError(const Error& err) {
  if (!err) return false;
  // The layer reports a close by either side, with code 0 or a stateless reset, as one of its
  // fixed errors; an idle time-out as its own.
  return err.Is(quic::ErrPeerClosed()) || err.Is(quic::ErrClosedLocally()) || err.Is(quic::ErrIdleTimeout());
}

DnsOverQUIC::DnsOverQUIC(std::string addr, tunnel::DNSDialerPtr dialer, bool skip_cert_verify)
    : quicConfig_(newQUICConfig()),
      opening_(DefaultRuntime().ConnIo()),
      addr_(std::move(addr)),
      dialer_(std::move(dialer)),
      skip_cert_verify_(skip_cert_verify) {}

DnsOverQUIC::~DnsOverQUIC() { (void)Close(); }

Result<std::shared_ptr<DnsOverQUIC>> NewDoQClient(std::string_view addr, component::resolver::ResolverPtr r,
                                                  const Params& params, constant::ProxyAdapterPtr proxy_adapter,
                                                  std::string proxy_name) {
  auto it = params.find("skip-cert-verify");
  bool skip = it != params.end() && it->second == "true";
  return std::make_shared<DnsOverQUIC>(std::string(addr),
                                       newDNSDialer(std::move(r), std::move(proxy_adapter), std::move(proxy_name)),
                                       skip);
}

quic::Config DnsOverQUIC::getQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  return quicConfig_;
}

bool DnsOverQUIC::hasConnection() {
  std::lock_guard lk(connMu_);
  return conn_ != nullptr;
}

Result<void> DnsOverQUIC::Close() {
  quic::ConnectionPtr c;
  {
    std::lock_guard lk(connMu_);
    c = conn_;
  }
  if (!c) return {};
  return c->CloseWithError(kNoError, "");
}

void DnsOverQUIC::ResetConnection() { closeConnWithError(nullptr); }

void DnsOverQUIC::closeConnWithError(const Error* err) {
  quic::ConnectionPtr c;
  {
    std::lock_guard lk(connMu_);
    c = std::move(conn_);
    conn_.reset();
  }
  if (!c) return;
  if (auto r = c->CloseWithError(err ? kInternalError : kNoError, ""); !r) {
    log::Errorln("failed to close the conn: {}", r.error().message());
  }
}

Task<Result<MsgPtr>> DnsOverQUIC::ExchangeContext(Context ctx, MsgPtr query) {
  co_await QuietCancellation();
  // The exchange runs under the caller's context: a caller that gives up fails it, and a failed
  // exchange closes the shared connection (code 1) like any other failure.
  auto self = shared_from_this();
  auto [limited, cancel] = Context::WithTimeout(ctx, kExchangeLimit);
  auto r = co_await self->exchange(limited, std::move(query));
  cancel();
  co_return r;
}

Task<Result<MsgPtr>> DnsOverQUIC::exchange(Context ctx, MsgPtr query) {
  co_await QuietCancellation();
  // The wire id is 0: the copy carries it, the caller's query stays as it is.
  dns::Msg copy = *query;
  copy.hdr.id = 0;
  bool hadConnection = hasConnection();
  auto r = co_await exchangeQUIC(ctx, copy);
  for (int retries = 0; !r && hadConnection && isQUICRetryError(r.error()) && retries < kMaxRetries; ++retries) {
    log::Debugln("re-creating the QUIC connection and retrying due to {}", r.error().message());
    Error why = r.error();
    closeConnWithError(&why);
    r = co_await exchangeQUIC(ctx, copy);
  }
  if (!r) {
    Error why = r.error();
    closeConnWithError(&why);
    co_return std::unexpected(std::move(why));
  }
  (*r)->hdr.id = query->hdr.id;
  co_return std::move(*r);
}

Task<Result<MsgPtr>> DnsOverQUIC::exchangeQUIC(Context ctx, dns::Msg& query) {
  auto conn = co_await getConnection(ctx, true);
  if (!conn) co_return std::unexpected(conn.error());
  auto packed = Pack(query);
  if (!packed) co_return std::unexpected(Errorf("failed to pack DNS message for DoQ: %w", packed.error()));
  auto stream = co_await openStream(ctx, std::move(*conn));
  if (!stream) co_return std::unexpected(stream.error());
  std::vector<std::byte> framed(packed->size() + 2);
  framed[0] = std::byte(packed->size() >> 8);
  framed[1] = std::byte(packed->size() & 0xff);
  std::memcpy(framed.data() + 2, packed->data(), packed->size());
  auto w = co_await (*stream)->Write(framed);
  if (!w) co_return std::unexpected(Errorf("failed to write to a QUIC stream: %w", w.error()));
  // The end of the stream tells the server the query is complete.
  (void)(*stream)->CloseWrite();
  co_return co_await readMsg(ctx, **stream);
}

Task<Result<quic::ConnectionPtr>> DnsOverQUIC::getConnection(Context ctx, bool useCached) {
  quic::ConnectionPtr stale;
  {
    std::lock_guard lk(connMu_);
    if (conn_ && useCached) co_return conn_;
    stale = conn_;
  }
  if (stale) (void)stale->CloseWithError(kNoError, "");
  auto turn = co_await opening_.Scoped();
  if (!turn) co_return std::unexpected(errors::Canceled());
  {
    // Another exchange opened one while this one waited: share it.
    std::lock_guard lk(connMu_);
    if (conn_ && conn_ != stale) co_return conn_;
  }
  auto fresh = co_await openConnection(ctx);
  if (!fresh) co_return std::unexpected(fresh.error());
  {
    std::lock_guard lk(connMu_);
    conn_ = *fresh;
  }
  co_return std::move(*fresh);
}

Task<Result<std::unique_ptr<quic::Stream>>> DnsOverQUIC::openStream(Context ctx, quic::ConnectionPtr conn) {
  auto open = conn->OpenStream();
  auto s = co_await WithContext(ctx, std::move(open));
  if (s) co_return s;
  // The connection died under us: this query goes on a new one.
  auto fresh = co_await getConnection(ctx, false);
  if (!fresh) co_return std::unexpected(fresh.error());
  auto again = (*fresh)->OpenStream();
  co_return co_await WithContext(ctx, std::move(again));
}

// g++ 12 pairs Asio's frame allocator with the wrong delete in this ramp and warns; the frame's
// new and delete are Asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<quic::ConnectionPtr>> DnsOverQUIC::openConnection(Context ctx) {
  ++dials_;
  // A "connection" of the dialer resolves the server the way the dialer routes it.
  std::string udp = "udp";
  auto probe = co_await dialer_->DialContext(ctx, udp, addr_);
  if (!probe) co_return std::unexpected(Errorf("failed to open a QUIC connection: %w", probe.error()));
  Addr remote = (*probe)->RemoteAddr();
  (void)(*probe)->Close();
  if (!remote.IsIp()) {
    co_return Fail(fmt::format("failed to open a QUIC connection: {} is not an address", remote.String()));
  }
  AddrPort udpAddr = remote.ToAddrPort();
  auto hp = SplitNameserver(addr_);
  if (!hp) co_return std::unexpected(hp.error());
  component::tls::Config base;
  base.ServerName = hp->host;
  base.InsecureSkipVerify = skip_cert_verify_;
  base.NextProtos = {"doq"};
  component::ca::Option opt;
  opt.TLSConfig = base;
  auto tlsCfg = component::ca::GetTLSConfig(opt);
  if (!tlsCfg) co_return std::unexpected(tlsCfg.error());
  auto socket = quic::PacketDialerOf([d = dialer_](Context c, AddrPort rAddrPort) {
    return d->ListenPacket(std::move(c), "udp", rAddrPort.String());
  });
  auto r = co_await quic::DialOver(ctx, std::move(socket), udpAddr, std::move(*tlsCfg), getQUICConfig(), false);
  if (!r) {
    if (r.error().step == quic::DialOverError::Step::Socket) co_return std::unexpected(r.error().error);
    co_return std::unexpected(Errorf("opening quic connection to {}: %w", r.error().error, addr_));
  }
  co_return std::move(r->Conn);
}
#pragma GCC diagnostic pop

Task<Result<MsgPtr>> DnsOverQUIC::readMsg(Context ctx, quic::Stream& stream) {
  auto region = pool::Get(65535);
  struct Back {
    pool::Region& r;
    ~Back() { pool::Put(std::move(r)); }
  } back{region};
  auto buf = region.span().first(65535);
  // A stream hands its bytes over in as many reads as the packets that carried them: read the
  // 2-byte length, then that much, or until the stream ends or fails. Bytes read before an error
  // count; none at all is a read failure.
  size_t got = 0;
  size_t want = 2;
  while (got < want) {
    auto read = stream.Read(buf.subspan(got, want - got));
    auto n = co_await WithContext(ctx, std::move(read));
    if (!n) {
      if (got == 0) co_return std::unexpected(Errorf("reading response from {}: %w", n.error(), addr_));
      break;
    }
    if (*n == 0) break;
    got += *n;
    if (want == 2 && got >= 2) {
      want = std::min<size_t>(2 + ((size_t(uint8_t(buf[0])) << 8) | size_t(uint8_t(buf[1]))), buf.size());
    }
  }
  if (got < 2) {
    co_return std::unexpected(Errorf("unpacking response from {}: %w", Error::New("message too short"), addr_));
  }
  auto wire = std::span(reinterpret_cast<const uint8_t*>(buf.data()) + 2, got - 2);
  auto m = Unpack(wire);
  if (!m) co_return std::unexpected(Errorf("unpacking response from {}: %w", m.error(), addr_));
  co_return std::make_shared<dns::Msg>(std::move(*m));
}

}  // namespace lunvo::dns
