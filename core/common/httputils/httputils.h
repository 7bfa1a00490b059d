#pragma once
// Small pieces shared by the transports that carry a stream inside HTTP requests: the address
// pair such a connection reports, its filling from an incoming request, and the complete
// shut-down of an HTTP client transport.

#include <optional>
#include <string_view>

#include "common/base/addr.h"

namespace lunvo::common::httputils {

class NetAddr {
public:
  Addr RemoteAddr() const { return remote_; }
  Addr LocalAddr() const { return local_; }
  void SetRemote(Addr a) { remote_ = std::move(a); }
  void SetLocal(Addr a) { local_ = std::move(a); }

private:
  Addr remote_;  // absent (invalid) until filled
  Addr local_;
};

// What an HTTP server records of a request's connection.
struct RequestAddrs {
  std::string_view remote;    // the peer's "host:port" text; empty when unknown
  std::optional<Addr> local;  // the accepting socket's address, when the server keeps it
};

// Fills the pair from a request: the remote text parsed as host and port (an IPv4-mapped
// address becomes IPv4; a port that is no number gives 0; a host that is no IP gives a TCP
// address without IP; an unsplittable text leaves the remote unchanged), the local address
// when the server kept one.
void SetAddrFromRequest(NetAddr& addr, const RequestAddrs& req);

// An HTTP client transport that may offer any of the three shut-down steps.
class RoundTripper {
public:
  virtual ~RoundTripper() = default;
};
class IdleCloser {
public:
  virtual ~IdleCloser() = default;
  virtual void CloseIdleConnections() = 0;
};
class Http2Closer {
public:
  virtual ~Http2Closer() = default;
  virtual void CloseHttp2Connections() = 0;
};
class Closer {
public:
  virtual ~Closer() = default;
  virtual Result<void> Close() = 0;
};

// Closes idle connections, then HTTP/2 connections (busy ones too), then the transport itself,
// each step only when rt offers it; the last step's error is ignored.
void CloseTransport(RoundTripper& rt);

}  // namespace lunvo::common::httputils
