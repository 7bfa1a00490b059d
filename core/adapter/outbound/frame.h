#pragma once
// What the proxy-protocol adapters share beyond Base: the server address text, the Base
// settings taken from the common option keys, the dialer, and the stream dial every
// TCP-carrying protocol follows:
//   dial the server ("<addr> connect error: <cause>") -> the protocol's handshake over that
//   connection (StreamConnContext), bounded by the caller's context -> NewConn.
// A protocol adapter derives from StreamAdapter, fills a BaseOption with NewBaseOption, calls
// InitDialer once in its constructor and implements StreamConnContext; everything else has a
// default here or in Base.

#include <cstdint>
#include <string>
#include <string_view>

#include "adapter/outbound/base.h"
#include "component/tls/config.h"

namespace lunvo::adapter::outbound {

// "host:port"; a host holding ':' (an IPv6 literal) goes in square brackets.
std::string JoinHostPort(std::string_view host, int64_t port);

// The Base settings of a protocol adapter: the common dial keys of basic, the adapter's name,
// its server address, its kind and its udp flag.
BaseOption NewBaseOption(const BasicOption& basic, std::string name, std::string addr, constant::AdapterType tp,
                         bool udp);

// "<addr> connect error: <cause>" (the cause stays reachable through the wrapping).
Error ConnectError(std::string_view addr, const Error& cause);

class StreamAdapter : public Base {
public:
  StreamAdapter(BaseOption opt, const BasicOption& basic);

  // The protocol's client handshake over an open connection to the server (conn is owned from
  // here on: on failure it is closed); gives the connection that carries the destination's
  // bytes afterwards, possibly a wrapper around conn.
  virtual Task<Result<NetConnPtr>> StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) = 0;

  // Dials the server, runs the handshake bounded by ctx, wraps the result with NewConn.
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  // The base's answer plus "dialer-proxy".
  constant::ProxyInfo ProxyInfo() const override;

protected:
  // A TCP connection to the adapter's server through its dialer; failure is ConnectError.
  Task<Result<NetConnPtr>> DialServer(Context ctx);
  // StreamConnContext raced against ctx: when ctx ends first the handshake is cancelled, its
  // connection closed, and the result is ctx's error.
  Task<Result<NetConnPtr>> Handshake(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata);
  // A TLS client layer over conn with cfg, its handshake done; failure is ConnectError.
  Task<Result<NetConnPtr>> WrapTLS(NetConnPtr conn, const component::tls::Config& cfg);

private:
  std::string dialerProxy_;
};

}  // namespace lunvo::adapter::outbound
