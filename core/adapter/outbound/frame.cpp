/*
 * Implements the settings, error text and dial sequence shared by adapters that reach a server
 * over a stream. The connection moves by ownership from DialServer through Handshake into NewConn,
 * and the first failure ends the dial, so a caller never gets a half-open connection to clean up.
 */
#include "adapter/outbound/frame.h"

#include "component/http/tls_conn.h"

namespace lunvo::adapter::outbound {

std::string JoinHostPort(std::string_view host, int64_t port) {
  // The host must come without brackets, since any colon adds a pair: "::1" with port 8443 gives
  // "[::1]:8443".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

BaseOption NewBaseOption(const BasicOption& basic, std::string name, std::string addr, constant::AdapterType tp,
                         bool udp) {
  // DialerProxy has no place in this result; StreamAdapter keeps it in a member of its own for
  // ProxyInfo.
  BaseOption o;
  o.Name = std::move(name);
  o.Addr = std::move(addr);
  o.Type = tp;
  o.ProviderName = basic.ProviderName;
  o.UDP = udp;
  o.TFO = basic.TFO;
  o.MPTCP = basic.MPTCP;
  o.Interface = basic.Interface;
  o.RoutingMark = basic.RoutingMark;
  o.Prefer = basic.IPVersion;
  return o;
}

Error ConnectError(std::string_view addr, const Error& cause) {
  // The cause fills %w and the address fills the braces, so the argument order differs from the
  // order in the text.
  return Errorf("{} connect error: %w", cause, addr);
}

StreamAdapter::StreamAdapter(BaseOption opt, const BasicOption& basic)
    : Base(std::move(opt)), dialerProxy_(basic.DialerProxy) {
  // Set here so that a derived class has a dialer ready for DialServer without any work of its
  // own.
  SetDialer(basic.NewDialer(DialOptions()));
}

constant::ProxyInfo StreamAdapter::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = dialerProxy_;
  return info;
}

Task<Result<NetConnPtr>> StreamAdapter::DialServer(Context ctx) {
  auto c = co_await GetDialer()->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Fail(ConnectError(addr_, c.error()));
  co_return std::move(*c);
}

Task<Result<NetConnPtr>> StreamAdapter::Handshake(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) {
  // The handshake owns conn; when the race cancels it, its frame goes and conn closes with it.
  auto op = StreamConnContext(ctx, std::move(conn), std::move(metadata));
  co_return co_await WithContext(ctx, std::move(op));
}

Task<Result<NetConnPtr>> StreamAdapter::WrapTLS(NetConnPtr conn, const component::tls::Config& cfg) {
  auto t = co_await component::http::ClientHandshake(std::move(conn), cfg);
  if (!t) co_return Fail(ConnectError(addr_, t.error()));
  co_return std::move(*t);
}

Task<Result<constant::ConnPtr>> StreamAdapter::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto c = co_await DialServer(ctx);
  if (!c) co_return Fail(c.error());
  auto s = co_await Handshake(ctx, std::move(*c), std::move(metadata));
  // Passed on unchanged: the server address is added by DialServer and WrapTLS, not to other
  // handshake errors.
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

}  // namespace lunvo::adapter::outbound
