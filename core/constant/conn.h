#pragma once
// The proxied connections outbounds hand back: a stream (Conn) or datagram socket (PacketConn)
// that also records the chain of proxies it passed through. Implemented by the outbound side;
// wrapped by the statistics tracker and the connection helpers.

#include <memory>
#include <string>
#include <string_view>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "constant/chain.h"
#include "constant/metadata.h"

namespace lunvo::constant {

class ProxyAdapter;

// The chain part shared by TCP and UDP connections.
class Connection {
public:
  virtual ~Connection() = default;
  // Appends the adapter's name to Chains() and its provider name (ProxyInfo) to
  // ProviderChains(), keeping the two lists the same length.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  // The proxies passed through: the carrying proxy first, the outermost group last.
  virtual Chain Chains() const = 0;
  // Whether the first name of Chains() is exactly name (false for an empty chain), asked without
  // copying the chain: the traffic counters ask it on every counted read and write, which must
  // not allocate. Layers that hold or forward the chain answer it in place.
  virtual bool ChainStartsWith(std::string_view name) const {
    const Chain c = Chains();
    return !c.empty() && c.front() == name;
  }
  // The provider name of each element of Chains(), same order ("" for configured proxies).
  virtual Chain ProviderChains() const = 0;
  // The host (name or IP, no port) the connection really talks to; the tracker copies it into
  // Metadata::RemoteDst.
  virtual std::string RemoteDestination() const = 0;
};

// A proxied TCP connection: the stream operations of NetConn plus the chain.
class Conn : public NetConn, public Connection {};
using ConnPtr = std::unique_ptr<Conn>;

// A proxied UDP socket: the datagram operations of NetPacketConn plus the chain.
class PacketConn : public NetPacketConn, public Connection {
public:
  // Resolves the metadata's destination name to an IP the way this socket's proxy needs (its
  // preferred family or its own resolver) and stores it in the metadata. The dispatcher calls
  // it for a UDP flow that has a host name but no IP.
  virtual Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) = 0;
};
using PacketConnPtr = std::unique_ptr<PacketConn>;

}  // namespace lunvo::constant
